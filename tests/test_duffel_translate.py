"""Duffel's answers as itineraries: real captured offers, odd and broken
fields, and the small rules of the source (durations, waits, addresses,
time budgets)."""

import datetime
import json

import pytest
from support.captures import capture

from skarvel.service import itineraries
from skarvel.service.duffel.source import client, plan, supplier_timeout_ms, translate
from skarvel.service.itineraries import Offer, Segment, itinerary_json

UTC = datetime.timezone.utc


def at(text):
    """Seconds since the epoch of a UTC time written "2022-04-16 08:50"."""
    moment = datetime.datetime.strptime(text, "%Y-%m-%d %H:%M").replace(tzinfo=UTC)
    return int(moment.timestamp())


def flight(origin, destination, departs, arrives, number, airline, operator, operated, cities):
    return Segment(
        origin,
        destination,
        cities[0],
        cities[1],
        at(departs),
        at(arrives),
        number,
        airline,
        operator,
        operated,
    )


LON, NYC = "London", "New York"
# Worked out by hand from the captures' local times and the UTC offsets of
# their dates: London +1, Shannon +1, Istanbul +3, Casablanca +0 (Ramadan),
# Brussels and Munich +2, New York -4 in April; New York -5, Denver -7,
# Austin -6 in March.
CAPTURED = {
    "duffelhq-ruby-lhr-jfk.json": [
        (
            [
                flight("LHR", "SNN", "2022-04-16 08:50", "2022-04-16 10:20", 381, "EI", "EI", "381", (LON, "Shannon")),
                flight("SNN", "JFK", "2022-04-16 11:50", "2022-04-16 19:20", 111, "EI", "EI", "111", ("Shannon", NYC)),
            ],
            "10h 30m",
            {"GBP": 658.5},
        ),
        (
            [
                flight("LHR", "IST", "2022-04-16 17:20", "2022-04-16 21:05", 1972, "TK", "TK", "1972", (LON, "Istanbul")),
                flight("IST", "JFK", "2022-04-17 04:45", "2022-04-17 15:20", 3, "TK", "TK", "3", ("Istanbul", NYC)),
            ],
            "22h 00m",
            {"GBP": 698.61},
        ),
        (
            [
                flight("LHR", "CMN", "2022-04-16 17:10", "2022-04-16 21:35", 801, "AT", "AT", "801", (LON, "Casablanca")),
                flight("CMN", "JFK", "2022-04-17 15:50", "2022-04-17 22:40", 200, "AT", "AT", "200", ("Casablanca", NYC)),
            ],
            "29h 30m",
            {"GBP": 585.97},
        ),
        (
            [
                flight("LHR", "BRU", "2022-04-16 05:50", "2022-04-16 07:00", 2104, "SN", "SN", "2104", (LON, "Brussels")),
                flight("BRU", "JFK", "2022-04-16 08:35", "2022-04-16 17:00", 9929, "UA", "SN", "501", ("Brussels", NYC)),
            ],
            "11h 10m",
            {"GBP": 1504.77},
        ),
        (
            [
                flight("LHR", "MUC", "2022-04-16 05:55", "2022-04-16 07:45", 2483, "LH", "LH", "2483", (LON, "Munich")),
                flight("MUC", "JFK", "2022-04-16 10:35", "2022-04-16 19:35", 8871, "UA", "LH", "410", ("Munich", NYC)),
            ],
            "13h 40m",
            {"GBP": 1505.47},
        ),
    ],
    "airheartdev-go-jfk-aus.json": [
        (
            [flight("JFK", "AUS", "2022-03-05 01:46", "2022-03-05 06:15", 1295, "B6", "B6", "1295", (NYC, "Austin"))],
            "4h 29m",
            {"USD": 228.6},
        ),
        (
            # Operated by American, whose flight number the answer leaves null.
            [flight("JFK", "AUS", "2022-03-04 22:29", "2022-03-05 02:46", 4391, "B6", "AA", "", (NYC, "Austin"))],
            "4h 17m",
            {"USD": 228.6},
        ),
        (
            [
                flight("JFK", "SLC", "2022-03-04 21:44", "2022-03-05 03:09", 667, "DL", "DL", "667", (NYC, "Salt Lake City")),
                flight("SLC", "AUS", "2022-03-05 04:11", "2022-03-05 06:59", 2227, "DL", "DL", "2227", ("Salt Lake City", "Austin")),
            ],
            "9h 15m",
            {"USD": 427.6},
        ),
    ],
}  # fmt: skip


@pytest.mark.parametrize("name", sorted(CAPTURED))
def test_captured_offers(name):
    page = capture(name)
    offers, left_out = translate.offers(page["data"], 1)
    assert left_out == {}
    assert [offer.id for offer in offers] == [raw["id"] for raw in page["data"]]
    for offer, (segments, duration, conversion) in zip(offers, CAPTURED[name]):
        # The flights; what their fares give is checked in test_fares.py.
        assert [s[:10] for s in offer.legs[0].segments] == [s[:10] for s in segments]
        itinerary = itinerary_json(offer)
        assert itinerary["fly_duration"] == duration and itinerary["return_duration"] == ""
        assert (
            itinerary["conversion"] == conversion
            and itinerary["price"] == list(conversion.values())[0]
        )
        assert itinerary["routes"] == [[segments[0].origin] + [s.destination for s in segments]]


def test_a_captured_offer_as_a_round_trip():
    # No return trip was captured: the outbound of one offer and the return of
    # another, as Duffel shapes a two-slice offer.
    page = capture("duffelhq-ruby-lhr-jfk.json")
    raw = dict(page["data"][0], slices=[page["data"][0]["slices"][0], page["data"][1]["slices"][0]])
    offer = translate.offer(raw, 2)
    itinerary = itinerary_json(offer)
    assert [segment["return"] for segment in itinerary["route"]] == [0, 0, 1, 1]
    assert itinerary["return_duration"] == "22h 00m"
    assert translate.offers([raw], 1)[1] == {
        raw["id"]: "offer {} with 2 slice(s) for a search of 1".format(raw["id"])
    }


def good_offer():
    page = capture("airheartdev-go-jfk-aus.json")
    return json.loads(json.dumps(page["data"][0]))


def change(offer, path, value):
    target = offer
    for key in path[:-1]:
        target = target[key]
    if value is KeyError:
        del target[path[-1]]
    else:
        target[path[-1]] = value
    return offer


SEGMENT = ("slices", 0, "segments", 0)


@pytest.mark.parametrize(
    "path, value, reason",
    [
        (("slices",), [], "with 0 slice(s)"),
        (("slices",), None, "with no slice(s)"),
        (("total_amount",), "12,50", "a total_amount of '12,50' that is not an amount"),
        (("total_amount",), None, "a total_amount of None"),
        (("total_currency",), "pounds", "a total_currency of 'POUNDS'"),
        (("slices", 0, "segments"), [], "a slice without segments"),
        (
            SEGMENT + ("departing_at",),
            "tomorrow",
            "a time 'tomorrow' at JFK that is not a date and time",
        ),
        (SEGMENT + ("arriving_at",), "2022-02-30T10:00:00", "a time '2022-02-30T10:00:00' at AUS"),
        (SEGMENT + ("origin", "iata_code"), None, "a segment origin without an IATA code"),
        (SEGMENT + ("marketing_carrier",), None, "without a carrier"),
        (
            SEGMENT + ("origin", "time_zone"),
            "Mars/Olympus_Mons",
            "unknown time zone 'Mars/Olympus_Mons'",
        ),
    ],
)
def test_unreadable_offers_are_left_out_with_the_reason(path, value, reason):
    offer = change(good_offer(), path, value)
    readable, left_out = translate.offers([offer, good_offer()], 1)
    assert len(readable) == 1
    assert reason in left_out[offer["id"]]


@pytest.mark.parametrize(
    "path, value, check",
    [
        # Null where the captures have null, or could: each has its treatment.
        (SEGMENT + ("aircraft",), None, lambda s: s.flight_no == 1295),
        (
            SEGMENT + ("operating_carrier",),
            None,
            lambda s: (s.operating_carrier, s.operating_flight_no) == ("B6", "1295"),
        ),
        (
            SEGMENT + ("marketing_carrier", "iata_code"),
            None,
            lambda s: s.airline == "JetBlue Airways",
        ),
        (SEGMENT + ("marketing_carrier_flight_number",), "95X", lambda s: s.flight_no == "95X"),
        (SEGMENT + ("marketing_carrier_flight_number",), None, lambda s: s.flight_no == ""),
        (
            SEGMENT + ("operating_carrier_flight_number",),
            "0095",
            lambda s: s.operating_flight_no == "95",
        ),
        (SEGMENT + ("origin", "city_name"), None, lambda s: s.origin_city == "New York"),
        (SEGMENT + ("origin", "city"), None, lambda s: s.origin_city == "New York"),
        (
            SEGMENT + ("destination", "city_name"),
            KeyError,
            lambda s: s.destination_city == "Austin",
        ),
        # No time zone: the airport data's own zone for JFK.
        (SEGMENT + ("origin", "time_zone"), None, lambda s: s.departure == at("2022-03-05 01:46")),
        # An offset given with the time settles the instant by itself.
        (
            SEGMENT + ("departing_at",),
            "2022-03-04T20:46:00-05:00",
            lambda s: s.departure == at("2022-03-05 01:46"),
        ),
    ],
)
def test_null_and_odd_fields_have_a_treatment(path, value, check):
    offer = change(good_offer(), path, value)
    if path[-1] == "city_name" and value is None:
        offer["slices"][0]["segments"][0]["origin"]["city"] = None
    readable, left_out = translate.offers([offer], 1)
    assert left_out == {}
    assert check(readable[0].legs[0].segments[0])


def test_null_slice_duration_is_arrival_minus_departure():
    offer = translate.offer(change(good_offer(), ("slices", 0, "duration"), None), 1)
    assert itinerary_json(offer)["fly_duration"] == "4h 29m"


@pytest.mark.parametrize(
    "text, seconds",
    [
        ("PT1H21M", 4860),
        ("PT9H", 32400),
        ("PT02H26M", 8760),
        ("P1DT2H", 93600),
        ("PT45S", 45),
        ("pt3h", 10800),
        ("P1W", 604800),
        (None, None),
        ("", None),
        ("PT", None),
        ("P1M", None),
        ("1H", None),
    ],
)
def test_durations(text, seconds):
    assert translate.duration_seconds(text) == seconds


@pytest.mark.parametrize(
    "text, number",
    [
        ("0109", 109),
        ("1136", 1136),
        (" 77 ", 77),
        ("SK12A", "SK12A"),
        ("\u0663", "\u0663"),
        (None, ""),
        ("", ""),
    ],
)
def test_flight_numbers(text, number):
    assert translate.flight_number(text) == number


NOW = datetime.datetime(2026, 3, 14, 9, 20, tzinfo=UTC)


@pytest.mark.parametrize(
    "headers, wait",
    [
        ({"Retry-After": "30"}, 30.0),
        ({"Retry-After": "Sat, 14 Mar 2026 09:21:00 GMT", "ratelimit-reset": "999"}, 60.0),
        ({"ratelimit-reset": "Sat, 14 Mar 2026 09:21:00 GMT"}, 61.0),
        ({"ratelimit-reset": str(int(NOW.timestamp()) + 20)}, 21.0),
        ({"ratelimit-reset": "2026-03-14T09:20:40Z"}, 41.0),
        ({"ratelimit-reset": "12"}, 13.0),
        ({"ratelimit-reset": "Sat, 14 Mar 2026 09:00:00 GMT"}, 1.0),  # already past
        ({"ratelimit-reset": "soon"}, None),
        ({}, None),
    ],
)
def test_rate_limit_waits(headers, wait):
    assert client.rate_limit_wait(headers, NOW) == wait


@pytest.mark.parametrize(
    "url, usable",
    [
        ("https://api.duffel.com", "https://api.duffel.com"),
        ("https://duffel.example.net/api/", "https://duffel.example.net/api"),
        ("http://127.0.0.1:8080", "http://127.0.0.1:8080"),
        ("http://127.8.9.10", "http://127.8.9.10"),
        ("http://[::1]:9000", "http://[::1]:9000"),
        ("http://localhost:9000", "http://localhost:9000"),
        ("http://api.duffel.com", None),
        ("http://10.0.0.1", None),
        ("http://127.0.0.1.example.com", None),
        ("ftp://127.0.0.1", None),
        ("https://user:secret@api.duffel.com", None),
        ("https://api.duffel.com?x=1", None),
        ("https://", None),
        ("https://api.duffel.com:0", None),
        ("api.duffel.com", None),
    ],
)
def test_base_urls_that_may_carry_the_token(url, usable):
    if usable is None:
        with pytest.raises(ValueError):
            client.check_base_url(url)
    else:
        assert client.check_base_url(url) == usable


@pytest.mark.parametrize(
    "timeout, requests, milliseconds",
    [(30, 1, 20000), (30, 5, 20000), (30, 6, 10000), (30, 14, 6666), (3, 1, 2000), (120, 1, 60000)],
)
def test_supplier_timeout_fits_the_time_out(timeout, requests, milliseconds):
    assert supplier_timeout_ms(timeout, requests) == milliseconds


def test_time_windows_and_cabins_in_duffel_form():
    assert plan.time_window((6 * 60, 12 * 60 + 5)) == {"from": "06:00", "to": "12:05"}
    assert plan.time_window(None) is None
    assert set(plan.CABIN_CLASSES.values()) == {"economy", "premium_economy", "business", "first"}


def test_messages_never_carry_a_token():
    text = "Token duffel_test_Abc-12_= is bad\n" + "x" * 300
    assert client.scrubbed(text) == ("Token *** is bad " + "x" * 300)[:197] + "..."
    assert "secret" not in repr(client.BearerToken("secret"))


def test_offer_keeps_its_one_currency():
    offer = translate.offer(good_offer(), 1)
    assert isinstance(offer, Offer) and offer.currency == "USD" and offer.price == 228.6


@pytest.mark.parametrize(
    "given, kept",
    [
        ("2027-03-14T10:42:14.545052Z", "2027-03-14T10:42:14Z"),
        ("2027-03-14T12:42:14+02:00", "2027-03-14T10:42:14Z"),
        ("2027-03-14T10:42:14", None),  # no zone: not a moment
        ("soon", None),
        (None, None),
        (1800000000, None),
    ],
)
def test_an_offers_expiry_is_kept_in_utc(given, kept):
    assert itineraries.utc_text(translate.utc_epoch(given)) == kept


@pytest.mark.parametrize("name", sorted(CAPTURED))
def test_a_captured_page_read_as_it_arrives_translates_the_same(name):
    from skarvel.service.duffel import pages

    page = capture(name)
    expected = translate.offers(page["data"], 1)
    data = json.dumps(page).encode("utf-8")
    for size in (1, 100, 4096, len(data)):
        stream = pages.OfferStream(lambda: translate.Page(1))
        for start in range(0, len(data), size):
            stream.feed(data[start : start + size])
        found = stream.close()
        read = found["data"].reader
        assert (read.readable, read.left_out) == expected
        assert {key: value for key, value in found.items() if key != "data"} == {
            key: value for key, value in page.items() if key != "data"
        }


def test_the_answer_written_an_itinerary_at_a_time_is_the_same_bytes():
    from skarvel.service.demo.source import DemoSource
    from skarvel.service.query import parse_query
    from skarvel.service.wsgi import json_bytes

    day = (datetime.date.today() + datetime.timedelta(days=30)).isoformat()
    back = (datetime.date.today() + datetime.timedelta(days=33)).isoformat()
    round_trip = parse_query(
        "fly_from=OSL&fly_to=FCO&date_from={0}&date_to={0}&return_from={1}&return_to={1}"
        "&flight_type=round&curr=NOK&limit=20".format(day, back)
    )
    multi_city = parse_query(
        "legs=OSL:FCO:{0}:{0},FCO:CDG:{1}:{1}&flight_type=multicity&curr=EUR&limit=5".format(
            day, back
        )
    )
    captured = [translate.offer(raw, 1) for raw in capture("duffelhq-ruby-lhr-jfk.json")["data"]]
    cases = [
        (round_trip, DemoSource().search(round_trip), True),
        (multi_city, DemoSource().search(multi_city), True),
        (round_trip, captured, False),
        (round_trip, [], False),
    ]
    assert all(offers for _, offers, _ in cases[:3])
    for query, offers, demo in cases:
        expected = json_bytes(itineraries.answer_json(query, offers, demo))
        assert itineraries.answer_bytes(query, offers, demo) == expected


@pytest.mark.parametrize("kept", [0, 1, itineraries.SEGMENTS_KEPT])
def test_flights_an_answer_shares_are_written_as_each_offer_has_them(monkeypatch, kept):
    from skarvel.service.query import parse_query
    from skarvel.service.wsgi import json_bytes

    day = (datetime.date.today() + datetime.timedelta(days=30)).isoformat()
    query = parse_query(
        "fly_from=LHR&fly_to=JFK&date_from={0}&date_to={0}&return_from={0}&return_to={0}"
        "&flight_type=round&curr=GBP".format(day)
    )
    first = flight("LHR", "SNN", "2022-04-16 08:50", "2022-04-16 10:20", 381, "EI", "EI", "381", (LON, "Shannon"))  # fmt: skip
    # Equal to a flight before it, but not of its types: 381 and 381.0,
    # a flight number as text, 0.0 and -0.0, 1 and True.
    floating = first._replace(flight_no=381.0)
    texts = first._replace(flight_no="381")
    zero, minus_zero = first._replace(checked_bags=0.0), first._replace(checked_bags=-0.0)
    one, true = first._replace(carry_on_bags=1), first._replace(carry_on_bags=True)
    back = first._replace(origin="JFK", destination="LHR")

    def offer(outbound, inbound, price):
        legs = (itineraries.Leg((outbound,)), itineraries.Leg((inbound,)))
        return Offer(str(price), legs, {"GBP": price})

    offers = [
        offer(first, back, 100),
        offer(back, first, 101),  # the same flight as a return
        offer(floating, back, 102),
        offer(texts, back, 103),
        offer(zero, back, 104),
        offer(minus_zero, back, 105),
        offer(one, back, 106),
        offer(true, back, 107),
        offer(first, back, 108),
    ]
    monkeypatch.setattr(itineraries, "SEGMENTS_KEPT", kept)
    content = itineraries.answer_bytes(query, offers, False)
    assert content == json_bytes(itineraries.answer_json(query, offers, False))
    written = json.loads(content)["data"]
    assert [shown["route"][0]["flight_no"] for shown in written[2:4]] == [381.0, "381"]
    bags = [shown["route"][0]["baggage"]["checked"] for shown in written[4:6]]
    assert json.dumps(bags) == "[0.0, -0.0]"
    assert [shown["route"][0]["baggage"]["carry_on"] for shown in written[6:8]] == [1, True]
