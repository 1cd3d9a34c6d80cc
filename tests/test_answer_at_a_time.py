"""A large answer for the views for scripts, read and checked an itinerary
at a time: whatever the service sends, the same answer, the same failure
and the same debug records as the answer decoded whole; decoded whole
where the text is not one this reads."""

import json
import logging

import pytest
import requests
from support.builders import ROUND_QUERY, sample_answer
from support.commands import ROUND_TRIP, run

from skarvel.common.errors import ServiceError
from skarvel.search import itemwise, response
from skarvel.search import run as runs

pytestmark = pytest.mark.usefixtures("skarvel_home")


def trips(count=4):
    """A round-trip answer of `count` itineraries, each with an id of its own."""
    document = sample_answer(ROUND_QUERY)
    first = document["data"][0]
    document["data"] = [dict(first, id="trip-{}".format(number)) for number in range(count)]
    return document


def body(document, **dumps) -> bytes:
    return json.dumps(document, **dumps).encode("utf-8")


def changed(change, count=4):
    document = trips(count)
    change(document)
    return body(document)


def members(*pairs) -> bytes:
    """An object of the (key, value) pairs in order, keys repeated as given."""
    return ("{" + ", ".join(json.dumps(k) + ": " + json.dumps(v) for k, v in pairs) + "}").encode()


def nested(depth):
    return "[" * depth + "]" * depth


GOOD = trips()["data"]
BAD = [dict(GOOD[0], routes="none")]
JSON = "application/json"
UTF8 = "application/json; charset=utf-8"

# (what, the body, its content type or None for none, read an itinerary at a time)
CASES = [
    ("plain", body(trips()), JSON, True),
    ("with the charset", body(trips()), UTF8, True),
    ("indented, every whitespace", body(trips(), indent="\t").replace(b"\n", b"\r\n "), JSON, True),
    ("compact", body(trips(), separators=(",", ":")), JSON, True),
    ("no itineraries", body({"data": []}), JSON, True),
    ("two data keys, the last wins", members(("data", BAD), ("currency", "EUR"), ("data", GOOD)), JSON, True),
    ("two data keys, the last one bad", members(("data", GOOD), ("data", BAD)), JSON, True),
    ("two data keys, the last not a list", members(("data", GOOD), ("data", {"a": 1})), JSON, True),
    ("data not a list", body({"data": {"a": 1}}), JSON, True),
    ("no data", body({"results": []}), JSON, True),
    ("an empty object", b"{ }", JSON, True),
    ("a bad itinerary late", changed(lambda d: d["data"][-1].pop("routes"), 6), JSON, True),
    ("a bad segment late", changed(lambda d: d["data"][-1]["route"][0].update(dTime="x"), 6), JSON, True),
    ("one left out", changed(lambda d: d["data"][2].update(price=-5)), JSON, True),
    ("every one left out", changed(lambda d: [t.update(price=-5) for t in d["data"]]), JSON, True),
    ("left out, then a bad one", changed(lambda d: (d["data"][0].update(price=-5), d["data"][3].pop("route"))), JSON, True),
    ("NaN and Infinity", changed(lambda d: (d["data"][0].update(price=float("nan")), d["data"][1]["conversion"].update(USD=float("inf")))), JSON, True),
    ("texts to clean", changed(lambda d: d["data"][1].update(cityTo="Rome\x1b[2J\u202e", id="a\x07")), JSON, True),
    ("a lone surrogate", body(trips()).replace(b'"trip-1"', b'"trip-\\ud800"'), JSON, True),
    ("bytes that are not UTF-8, said to be", body(trips()).replace(b"trip-2", b"trip-\xff"), UTF8, True),
    # The whole decode, as before:
    ("a bad itinerary, then bad JSON", changed(lambda d: d["data"][1].pop("routes"))[:-1], JSON, False),
    ("data after the object", body(trips()) + b" 1", JSON, False),
    ("a trailing comma", body(trips())[:-2] + b",]}", JSON, False),
    ("a top-level key to clean", members(("da\x07ta", GOOD), ("data", GOOD)), JSON, False),
    ("a top level that is a list", body([trips()]), JSON, False),
    ("UTF-8 with a mark", b"\xef\xbb\xbf" + body(trips()), JSON, False),
    ("UTF-8 with a mark, no content type", b"\xef\xbb\xbf" + body(trips()), None, False),
    ("UTF-16", json.dumps(trips()).encode("utf-16-le"), None, False),
    ("not UTF-8, no content type", body(trips()).replace(b"trip-2", b"trip-\xe9"), None, False),
    ("Latin-1", body(trips()).replace(b"trip-2", b"trip-\xe9"), "application/json; charset=latin-1", False),
    ("nested too deeply", body(trips()).replace(b'"trip-3"', nested(100000).encode()), JSON, False),
    ("nested deeper than read so", body(trips()).replace(b'"trip-3"', nested(300).encode()), JSON, False),
    ("not JSON", b"<html>hello</html>", "text/html", False),
]  # fmt: skip


@pytest.fixture
def outcome(flight_service, monkeypatch, caplog):
    """The outcome of the check of one body, read an itinerary at a time or
    not: (the answer or the failure, debug records, whether it was decoded whole)."""
    monkeypatch.setattr(response, "AT_A_TIME_BYTES", 0)
    decoded = []
    whole = requests.Response.json

    def counted(self, **kwargs):
        decoded.append(1)
        return whole(self, **kwargs)

    monkeypatch.setattr(requests.Response, "json", counted)

    def check(content, content_type, at_a_time):
        def reply(handler):
            handler.send_response(200)
            if content_type is not None:
                handler.send_header("Content-Type", content_type)
            handler.send_header("Content-Length", str(len(content)))
            handler.end_headers()
            handler.wfile.write(content)

        flight_service.reply = reply
        got = requests.get(flight_service.url, timeout=5)
        current = runs.Run()
        current.itinerary_at_a_time = at_a_time
        del decoded[:]
        caplog.clear()
        with caplog.at_level(logging.DEBUG), runs.activate(current):
            try:
                answer = response.check_response(got, "the service", True, current)
            except ServiceError as failure:
                result = ("failed", str(failure))
            else:
                data = answer["data"]
                assert isinstance(data, itemwise.Elements) != bool(decoded)
                result = ("answer", dict(answer, data=list(data)), data[-1] if data else None)
        return result, [record.getMessage() for record in caplog.records], bool(decoded)

    return check


@pytest.mark.parametrize(
    "content, content_type, at_a_time",
    [case[1:] for case in CASES],
    ids=[case[0] for case in CASES],
)
def test_the_same_outcome_as_the_whole_decode(outcome, content, content_type, at_a_time):
    result, records, _ = outcome(content, content_type, False)
    assert outcome(content, content_type, True) == (result, records, not at_a_time)


def test_the_itineraries_are_decoded_again_at_each_reading(outcome, monkeypatch):
    first = outcome(body(trips()), JSON, True)[0]
    assert first[0] == "answer" and first[1]["data"] == trips()["data"]
    got = requests.Response()
    got.status_code, got.encoding = 200, "utf-8"
    got._content = changed(lambda d: d["data"][0].update(cityFrom="\x1b]0;x\x07Oslo"))
    current = runs.Run()
    current.itinerary_at_a_time = True
    answer = response.check_response(got, "the service", True, current)
    itineraries = answer["data"]
    assert itineraries[0] is not itineraries[0]
    assert itineraries[0]["cityFrom"] == "\ufffdOslo" == list(itineraries)[0]["cityFrom"]
    assert itineraries[1:3] == trips()["data"][1:3]


LARGE = 1200  # itineraries: more than response.AT_A_TIME_BYTES of JSON


@pytest.mark.parametrize("view", ["json", "csv"])
def test_a_large_answer_shows_as_when_decoded_whole(flight_service, view):
    """--save decodes the answer whole; without it a large one is read an itinerary at a time."""
    flight_service.reply = (200, changed(lambda d: d["data"][5].update(price=-1), LARGE), JSON)
    assert len(flight_service.reply[1]) > response.AT_A_TIME_BYTES
    options = ROUND_TRIP + ["--view", view]
    saving, at_a_time = run(options + ["--save"], flight_service), run(options, flight_service)
    assert (saving.exit_code, at_a_time.exit_code) == (0, 0), at_a_time.stderr
    assert at_a_time.stdout == saving.stdout
    assert at_a_time.stdout.count("trip-") == LARGE - 1


@pytest.mark.parametrize("view", ["json", "csv"])
def test_a_large_answer_with_a_bad_itinerary_late_prints_no_data(flight_service, view):
    flight_service.reply = (200, changed(lambda d: d["data"][-1].pop("route"), LARGE), JSON)
    result = run(ROUND_TRIP + ["--view", view], flight_service)
    assert result.exit_code != 0 and result.stdout == ""
    assert "itinerary {} of the answer".format(LARGE) in result.stderr
    assert "lacks the key 'route'" in result.stderr
