"""Filters end to end: through the command to the built-in demo service and
back, each result checked against the filter independently."""

import datetime
import json

import pytest
from support.commands import assert_one_error_line, future, run

try:
    import zoneinfo
except ImportError:
    from backports import zoneinfo

import airportsdata

pytestmark = pytest.mark.usefixtures("skarvel_home")

TRIP = "--from OSL --to FCO --depart {}..{} --return {}".format(
    future(30), future(31), future(37)
).split()
AIRPORTS = airportsdata.load("IATA")


def search(*args):
    result = run(TRIP + ["-r", "60", "--save"] + list(args))
    assert result.exit_code == 0, result.stderr
    with open("search_results.json", encoding="utf-8") as stream:
        return json.load(stream)["data"]


def legs(itinerary):
    outbound = [segment for segment in itinerary["route"] if segment["return"] == 0]
    inbound = [segment for segment in itinerary["route"] if segment["return"] == 1]
    return outbound, inbound


def local_minutes(epoch, airport):
    local = datetime.datetime.fromtimestamp(epoch, zoneinfo.ZoneInfo(AIRPORTS[airport]["tz"]))
    return local.hour * 60 + local.minute


def test_direct_and_max_stops():
    everything = search()
    assert any(len(leg) > 1 for item in everything for leg in legs(item))
    for args in (["--direct"], ["--max-stops", "0"]):
        direct = search(*args)
        assert direct and all(len(leg) == 1 for item in direct for leg in legs(item))


def test_max_price_is_the_total_in_the_asked_currency():
    prices = sorted(item["price"] for item in search("-c", "NOK"))
    limit = prices[len(prices) // 2]
    cheap = search("-c", "NOK", "--max-price", str(limit))
    assert cheap and all(item["price"] <= limit for item in cheap)
    assert len(cheap) < len(prices)


def test_time_windows_are_local_to_each_airport():
    found = search(
        "--depart-time",
        "06:00..10:59",
        "--arrive-time",
        "08:00..14:00",
        "--return-time",
        "15:00..21:00",
    )
    assert found
    for item in found:
        outbound, inbound = legs(item)
        assert 6 * 60 <= local_minutes(outbound[0]["dTime"], outbound[0]["flyFrom"]) <= 10 * 60 + 59
        assert 8 * 60 <= local_minutes(outbound[-1]["aTime"], outbound[-1]["flyTo"]) <= 14 * 60
        assert 15 * 60 <= local_minutes(inbound[0]["dTime"], inbound[0]["flyFrom"]) <= 21 * 60


def test_cabin_and_children_change_the_price_of_the_same_flights():
    economy = {item["id"]: item["price"] for item in search("--direct")}
    business = {item["id"]: item["price"] for item in search("--direct", "--cabin", "business")}
    family = {item["id"]: item["price"] for item in search("--direct", "--children", "4,9")}
    shared = set(economy) & set(business) & set(family)
    assert shared
    for key in shared:
        assert business[key] > 3 * economy[key]
        assert economy[key] < family[key] < 3 * economy[key]


def test_filters_are_stored_and_reused_and_can_be_replaced(flight_service):
    first = run(
        TRIP + ["--direct", "--children", "4", "--depart-time", "6:00..12:00"], flight_service
    )
    assert first.exit_code == 0, first.stderr
    again = run(["--previous"], flight_service)
    assert again.exit_code == 0, again.stderr
    changed = run(["--previous", "--max-stops", "1", "--cabin", "first"], flight_service)
    assert changed.exit_code == 0, changed.stderr
    one, two, three = flight_service.queries
    assert (
        one["max_stops"] == "0" and one["children"] == "4" and one["depart_window"] == "06:00-12:00"
    )
    assert two == one
    assert three == dict(one, max_stops="1", cabin="first")


@pytest.mark.parametrize(
    "args, fragment",
    [
        (["--direct", "--max-stops", "1"], "--direct and --max-stops 1 exclude each other"),
        (["--max-stops", "4"], "'4' is not a whole number from 0 to 3"),
        (["--max-price", "0"], "--max-price: '0' is not an amount above 0"),
        (["--max-price", "12.345"], "--max-price: '12.345' is not an amount above 0"),
        (
            ["--depart-time", "12:00..06:00"],
            "--depart-time: the window '12:00..06:00' ends before it starts",
        ),
        (
            ["--arrive-time", "noon"],
            "--arrive-time: 'noon' is not a time window; give HH:MM..HH:MM",
        ),
        (["--children", "4,19"], "--children: '4,19' is not a list of ages from 0 to 17"),
        (["--children", "1,1", "--adults", "1"], "2 children under 2 need as many adults"),
        (
            ["--adults", "8", "--children", "3,5"],
            "8 adults and 2 children are more than 9 passengers",
        ),
        (["--cabin", "coach"], "Invalid value for '--cabin'"),
    ],
)
def test_bad_filters_are_refused_before_the_search(args, fragment):
    result = run(TRIP + args)
    assert result.exit_code == 2
    assert_one_error_line(result.stderr, fragment)
    assert "Publishing" not in result.stdout


def test_a_return_filter_on_a_one_way_trip_is_refused():
    one_way = "--from OSL --to FCO --one-way --return-time 06:00..09:00 --depart".split()
    result = run(one_way + [future(30)])
    assert result.exit_code == 2
    assert_one_error_line(result.stderr, "--return-time: a one-way trip has no return flight")
