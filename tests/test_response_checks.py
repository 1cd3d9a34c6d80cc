"""The checks of the service's answer: what a failed or unusable answer
says, and a valid answer decoded as it was sent."""

import pytest
import requests
from support.builders import ROUND_TRIP_INFO, sample_answer
from support.fake_service import broken, json_reply

from skarvel import operations
from skarvel.common.errors import ServiceError
from skarvel.search import run
from skarvel.search.response import itinerary_flaw
from skarvel.trip.questions import TripSession

pytestmark = pytest.mark.usefixtures("skarvel_home")

TRIP = ROUND_TRIP_INFO


@pytest.fixture
def answer_of(flight_service):
    def answer(reply):
        flight_service.reply = reply
        return requests.get(flight_service.url, params={"flight_type": "round"}, timeout=5)

    return answer


@pytest.mark.parametrize(
    "reply, message",
    [
        (
            json_reply({"error": "fly_to: 'XQX' is not a known airport"}, 400),
            "answered 400 Bad Request: fly_to: 'XQX' is not a known airport; check",
        ),
        ((503, b"", "text/plain"), "answered 503 Service Unavailable; try again later"),
        (
            (500, b"<html>oops</html>", "text/html"),
            "answered 500 Internal Server Error; try again later",
        ),
        ((200, b"<html>hello</html>", "text/html"), r"something that is not JSON \(text/html\)"),
        (json_reply({"results": []}), "without a 'data' list"),
        (json_reply({"data": {"a": 1}}), "without a 'data' list"),
        (
            broken(lambda d: d["data"][1].pop("routes")),
            "itinerary 2 of the answer .* lacks the key 'routes'",
        ),
        (
            broken(lambda d: d["data"][0]["route"][1].pop("flight_no")),
            "itinerary 1 .* segment 2 of 'route' without the key 'flight_no'",
        ),
        (
            broken(lambda d: d["data"][0].update(dTime="soon")),
            "itinerary 1 .* 'dTime' that is not a number",
        ),
        (
            broken(lambda d: d["data"][0].update(data=None) or d["data"].append(7)),
            "itinerary 3 .* is not an object",
        ),
    ],
)
def test_unusable_answers(answer_of, reply, message):
    with pytest.raises(ServiceError, match=message):
        operations.respose_handler(response=answer_of(reply))


def test_round_trip_answer_needs_a_return_flight(answer_of):
    session = TripSession()
    session.trip = TRIP
    with run.activate(run.Run(session=session)):
        one_way_answer = json_reply(sample_answer({"flight_type": "oneway"}))
        with pytest.raises(ServiceError, match="itinerary 1 .* 'routes' that are not 2"):
            operations.respose_handler(response=answer_of(one_way_answer))
    assert run.current().session.trip is None


def test_valid_answer_is_returned_decoded(answer_of):
    assert operations.respose_handler(response=answer_of(None)) == sample_answer(
        {"flight_type": "round"}
    )


def _popped(*keys):
    return lambda itinerary: [itinerary.pop(key) for key in keys]


def _in_segment(change):
    return lambda itinerary: change(itinerary["route"][0])


@pytest.mark.parametrize(
    "change, round_trip, flaw",
    [
        (_popped("route", "routes"), True, "lacks the key 'routes'"),
        (_popped("return_duration"), True, "lacks the key 'return_duration'"),
        (_popped("return_duration"), None, "lacks the key 'return_duration'"),
        (_popped("return_duration", "route"), False, "lacks the key 'route'"),
        (lambda it: it.update(dTime=True), True, "has a 'dTime' that is not a number"),
        (
            lambda it: it.update(aTime=2**70),
            True,
            "has a 'aTime' of {} that is not a time from 1970 to 9999".format(2**70),
        ),
        (lambda it: it.update(dTime=float(it["dTime"])), True, None),
        (
            _in_segment(lambda segment: segment.update(dTime=-1)),
            True,
            "has segment 1 of 'route' with a 'dTime' of -1 that is not a time from 1970 to 9999",
        ),
        (
            _in_segment(lambda segment: [segment.pop("airline"), segment.pop("cityTo")]),
            True,
            "has segment 1 of 'route' without the key 'cityTo'",
        ),
    ],
)
def test_the_first_flaw_of_an_itinerary_is_named(change, round_trip, flaw):
    itinerary = sample_answer({"flight_type": "round"})["data"][0]
    change(itinerary)
    assert itinerary_flaw(itinerary, round_trip) == flaw
