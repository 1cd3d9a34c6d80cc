"""A hostile Duffel on loopback: one malformed offer among good ones, a
token echoed in the offers, absurd rate-limit waits and a redirect that
carries the token. The good offers must still be shown."""

import copy
import decimal
import json
import re
import time

import pytest
from support.commands import assert_one_error_line, future, run
from support.fake_duffel import TOKEN, FakeDuffel
from support.hostile import assert_clean, every_kind

pytestmark = pytest.mark.usefixtures("skarvel_home")

SEARCH = ["--source", "duffel", "--from", "LHR", "--to", "JFK", "--depart", future(30), "--one-way"]


class HostileDuffel(FakeDuffel):
    """The imitation of Duffel with the first offer of every page changed by
    `spoil`, and faults of its own: ("redirect", location)."""

    def __init__(self, spoil=None):
        super().__init__()
        self.spoil = spoil
        self.spoiled_ids = []

    def list_offers(self, params):
        document = super().list_offers(params)
        if self.spoil is not None and document["data"]:
            first = copy.deepcopy(document["data"][0])
            self.spoiled_ids.append(first["id"])
            self.spoil(first)
            document["data"] = [first] + document["data"][1:]
        return document

    def broken(self, handler, fault):
        if isinstance(fault, tuple) and fault[0] == "redirect":
            handler.send_response(302)
            handler.send_header("Location", fault[1])
            handler.send_header("Content-Length", "0")
            handler.end_headers()
            return True
        return super().broken(handler, fault)


@pytest.fixture
def hostile_duffel(monkeypatch):
    fake = HostileDuffel()
    with fake.serving():
        monkeypatch.setenv("DUFFEL_ACCESS_TOKEN", TOKEN)
        monkeypatch.setenv("SKARVEL_DUFFEL_URL", fake.url)
        yield fake


def _segment(offer, index=0):
    return offer["slices"][0]["segments"][index]


def _set_segment(key, value):
    def spoil(offer):
        _segment(offer)[key] = value

    return spoil


def _set_slice(key, value):
    def spoil(offer):
        offer["slices"][0][key] = value

    return spoil


def _offset(text):
    def spoil(offer):
        _segment(offer)["departing_at"] = _segment(offer)["departing_at"][:19] + text

    return spoil


def _swap_times(offer):
    segment = _segment(offer)
    segment["departing_at"], segment["arriving_at"] = (
        segment["arriving_at"],
        segment["departing_at"],
    )
    offer["slices"][0]["duration"] = None  # arrival minus departure: negative


def _set_offer(key, value):
    def spoil(offer):
        offer[key] = value

    return spoil


MALFORMED = [
    ("flight number of 5000 digits", _set_segment("marketing_carrier_flight_number", "9" * 5000)),
    ("operating flight number of 5000 digits", _set_segment("operating_carrier_flight_number", "7" * 5000)),
    ("duration of 400 digits", _set_slice("duration", "PT" + "9" * 400 + "H")),
    ("duration of a year", _set_slice("duration", "P400D")),
    ("offset +99:99", _offset("+99:99")),
    ("offset -24:00", _offset("-24:00")),
    ("departure in 1900", _set_segment("departing_at", "1900-01-01T10:00:00")),
    ("departure in year 1 west of UTC", _offset("0001-01-01T00:00:00-05:00"[19:]) ),
    ("arrival at the end of 9999", _set_segment("arriving_at", "9999-12-31T23:59:00")),
    ("arrival before departure", _swap_times),
    ("price nan", _set_offer("total_amount", "nan")),
    ("price inf", _set_offer("total_amount", "inf")),
    ("price -100", _set_offer("total_amount", "-100")),
    ("price as a number", _set_offer("total_amount", 1e400)),
]  # fmt: skip


@pytest.mark.parametrize("spoil", [case[1] for case in MALFORMED], ids=[c[0] for c in MALFORMED])
@pytest.mark.parametrize("view", ["classic", "json"])
def test_one_malformed_offer_is_left_out_and_the_others_are_shown(hostile_duffel, spoil, view):
    hostile_duffel.spoil = spoil
    result = run(SEARCH + ["--debug", "--view", view])
    assert result.exit_code == 0, result.stderr
    (spoiled,) = hostile_duffel.spoiled_ids
    assert "Duffel offer {} left out".format(spoiled) in result.stderr
    good = [
        offer
        for offers in hostile_duffel.offer_requests.values()
        for offer in offers
        if offer["id"] != spoiled
    ]
    assert len(good) == 3
    if view == "json":
        document = json.loads(result.stdout)
        assert sorted(it["id"] for it in document["itineraries"]) == sorted(o["id"] for o in good)
        for itinerary in document["itineraries"]:
            assert itinerary["price"] >= 0
            assert all(leg["duration_minutes"] >= 0 for leg in itinerary["legs"])
    else:
        for offer in good:
            amount = format(decimal.Decimal(offer["total_amount"]).normalize(), "f")
            assert "| {} GBP |".format(amount) in result.stdout
        assert "nan" not in result.stdout and "inf " not in result.stdout
        assert not re.search(r"-\d+h", result.stdout)


def test_a_token_and_control_characters_echoed_in_the_offers_never_leave(hostile_duffel):
    def spoil(offer):
        segment = _segment(offer)
        segment["origin"]["city_name"] = every_kind("London " + TOKEN)
        segment["marketing_carrier"]["name"] = TOKEN
        segment["marketing_carrier"]["iata_code"] = None
        segment["destination"]["city_name"] = "New York " + TOKEN[:20] + "\x1b[0m" + TOKEN[20:]
        offer["id"] = "off_" + TOKEN

    hostile_duffel.spoil = spoil
    for view in ("classic", "list", "json", "csv"):
        result = run(SEARCH + ["-d", "--save", "--debug", "--view", view])
        assert result.exit_code == 0, result.stderr
        assert TOKEN not in result.stdout and TOKEN not in result.stderr, view
        assert TOKEN[12:30] not in result.stdout, view
        assert_clean(result.stdout)
        with open("search_results.json", encoding="utf-8") as stream:
            saved = stream.read()
        assert TOKEN not in saved and TOKEN[12:30] not in saved
        assert view == "csv" or "London" in result.stdout


@pytest.mark.parametrize(
    "headers",
    [
        {"Retry-After": "9" * 400},
        {"Retry-After": "1" + "0" * 20},
        {"ratelimit-reset": "9" * 400},
    ],
    ids=["400 nines", "a hundred billion years", "reset of 400 nines"],
)
def test_a_rate_limit_wait_that_cannot_fit_is_reported_at_once(hostile_duffel, headers):
    hostile_duffel.fail("POST", ("rate_limited", headers))
    started = time.monotonic()
    result = run(SEARCH)
    assert time.monotonic() - started < 20
    assert result.exit_code == 1
    assert_one_error_line(result.stderr, "rate limit for this token is reached")
    assert "try again in 30 days" in result.stderr
    assert len(hostile_duffel.posts) == 1


def test_a_redirect_is_reported_without_the_token(hostile_duffel):
    location = "https://elsewhere.example/air?token={}&x=1#{}".format(TOKEN, TOKEN)
    hostile_duffel.fail("POST", ("redirect", location))
    result = run(SEARCH + ["--debug"])
    assert result.exit_code == 1
    assert "Duffel answered 302" in result.stderr and "a redirect to https://elsewhere" in (
        result.stderr
    )
    assert TOKEN not in result.stderr and TOKEN[12:30] not in result.stderr
    hostile_duffel.fail("POST", ("redirect", location))
    result = run(SEARCH)
    assert result.exit_code == 1
    assert_one_error_line(result.stderr, "a redirect to https://elsewhere.example/air?token=***")
    assert TOKEN[12:30] not in result.stderr
