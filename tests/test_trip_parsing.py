"""Trips read from what the traveller gives: date windows and the answers
as the trip information of a search."""

import datetime

import pytest
from support.builders import ROUND_TRIP_INFO

from skarvel.common.errors import InputError
from skarvel.trip import info, parsing

pytestmark = pytest.mark.usefixtures("skarvel_home")

TODAY = datetime.date(2027, 3, 1)


ANSWERS = {
    "fly_from": "osl",
    "fly_to": "FCO",
    "depart": "2027-03-14..2027-03-16",
    "return": "2027-03-21",
    "one_way": False,
    "adults": 2,
}


TRIP = ROUND_TRIP_INFO


@pytest.mark.parametrize(
    "text, expected",
    [
        ("2027-03-14", ("2027-03-14", "2027-03-14")),
        ("2027-03-14..2027-03-16", ("2027-03-14", "2027-03-16")),
        (" 2027-03-01 ", ("2027-03-01", "2027-03-01")),
    ],
)
def test_date_windows(text, expected):
    assert parsing.parse_window(text, "--depart", TODAY) == expected


@pytest.mark.parametrize(
    "text, message",
    [
        ("2027-13-01", "is not a date"),
        ("14.03.2027", "is not a date"),
        ("2027-03-14..", "is not a date"),
        ("2027-03-16..2027-03-14", "ends before it starts"),
        ("2027-02-28", "is in the past"),
    ],
)
def test_bad_dates(text, message):
    with pytest.raises(InputError, match=message) as error:
        parsing.parse_window(text, "--depart", TODAY)
    assert str(error.value).startswith("--depart:")


def test_trip_from_answers():
    assert info.trip_from_answers(ANSWERS, TODAY) == TRIP
    one_way = dict(ANSWERS, one_way=True, adults=1)
    assert info.trip_from_answers(one_way, TODAY) == dict(
        TRIP, return_from=None, return_to=None, round_trip=False, adults=1
    )


@pytest.mark.parametrize(
    "change, message",
    [
        ({"fly_to": "XQX"}, "--to: 'XQX' is not a known IATA airport or city code"),
        ({"fly_to": "osl"}, "both OSL"),
        ({"return": "2027-03-13"}, "--return: 2027-03-13 is before the first departure date"),
        ({"adults": 10}, "--adults: 10 is not a number of passengers"),
    ],
)
def test_bad_answers(change, message):
    with pytest.raises(InputError, match=message):
        info.trip_from_answers(dict(ANSWERS, **change), TODAY)
