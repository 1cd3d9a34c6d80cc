"""The traveller's views of answers whose times are hard to read: across the
date line, a change of daylight saving time, overnight flights, the end of
a year, a change of airport within a connection, one-way trips.

Every answer here is written as local times at its airports and turned into
the protocol's UTC seconds with zoneinfo in this file; the views must give
back the same local times, worked out their own way.
"""

import csv
import datetime
import io
import json
import re

import click
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

try:
    import zoneinfo
except ImportError:  # before 3.9
    from backports import zoneinfo

from skarvel import protocol
from skarvel.search import response as answers
from skarvel.views import calendar, listing, machine, travel

ZONES = {
    "OSL": "Europe/Oslo",
    "FRA": "Europe/Berlin",
    "FCO": "Europe/Rome",
    "LHR": "Europe/London",
    "LGW": "Europe/London",
    "JFK": "America/New_York",
    "NRT": "Asia/Tokyo",
    "HNL": "Pacific/Honolulu",
}
UTC = datetime.timezone.utc


def epoch(airport, local, fold=0):
    """Seconds since 1970 of the wall-clock time `local` ("YYYY-MM-DD HH:MM") at `airport`."""
    naive = datetime.datetime.strptime(local, "%Y-%m-%d %H:%M")
    return int(naive.replace(tzinfo=zoneinfo.ZoneInfo(ZONES[airport]), fold=fold).timestamp())


def flight(origin, destination, departs, arrives, number, airline="LH", operator=None, back=0):
    """One segment of 'route'; a time is local text, or (text, fold) for the repeated hour."""
    departs, depart_fold = departs if isinstance(departs, tuple) else (departs, 0)
    return {
        "cityFrom": "City " + origin,
        "flyFrom": origin,
        "cityTo": "City " + destination,
        "flyTo": destination,
        "dTime": epoch(origin, departs, depart_fold),
        "aTime": epoch(destination, arrives),
        "flight_no": number,
        "airline": airline,
        "operating_carrier": operator or airline,
        "operating_flight_no": str(number),
        "return": back,
    }


def itinerary(outbound, inbound=(), price=100, currency="EUR", **extra):
    route = list(outbound) + [dict(segment, **{"return": 1}) for segment in inbound]
    routes = [[outbound[0]["flyFrom"]] + [segment["flyTo"] for segment in outbound]]
    if inbound:
        routes.append([inbound[0]["flyFrom"]] + [segment["flyTo"] for segment in inbound])
    document = {
        "id": "-".join(str(segment["flight_no"]) for segment in route),
        "flyFrom": outbound[0]["flyFrom"],
        "flyTo": outbound[-1]["flyTo"],
        "cityFrom": outbound[0]["cityFrom"],
        "cityTo": outbound[-1]["cityTo"],
        "dTime": outbound[0]["dTime"],
        "aTime": outbound[-1]["aTime"],
        "fly_duration": "0h 00m",
        "return_duration": "0h 00m" if inbound else "",
        "routes": routes,
        "price": price,
        "conversion": {currency: price, "USD": price + 10},
        "route": route,
    }
    document.update(extra)
    return document


def answer(*itineraries, currency="EUR"):
    return {"search_id": "s1", "currency": currency, "demo": False, "data": list(itineraries)}


# Each case: an answer, and per leg of its one itinerary what a traveller
# must read: local departure and arrival (ISO 8601), minutes, stops, day
# mark, and each connection as (arrives at, leaves from, minutes, long,
# overnight, airport change).
CASES = {
    "date line eastwards, arriving the day before": (
        [flight("NRT", "HNL", "2027-06-11 00:30", "2027-06-10 12:30", 51, "NH")],
        [],
        [
            (
                "2027-06-11T00:30:00+09:00",
                "2027-06-10T12:30:00-10:00",
                420,
                0,
                -1,
                [],
            )
        ],
    ),
    "date line both ways, round trip": (
        [flight("HNL", "NRT", "2027-06-20 11:00", "2027-06-21 14:00", 183, "JL")],
        [flight("NRT", "HNL", "2027-06-28 21:00", "2027-06-28 09:30", 184, "JL")],
        [
            ("2027-06-20T11:00:00-10:00", "2027-06-21T14:00:00+09:00", 480, 0, 1, []),
            ("2027-06-28T21:00:00+09:00", "2027-06-28T09:30:00-10:00", 450, 0, 0, []),
        ],
    ),
    "clocks go forward during the trip": (
        [
            flight("OSL", "FRA", "2027-03-28 00:30", "2027-03-28 03:10", 861),
            flight("FRA", "FCO", "2027-03-28 06:00", "2027-03-28 07:50", 232),
        ],
        [],
        [
            (
                "2027-03-28T00:30:00+01:00",
                "2027-03-28T07:50:00+02:00",
                380,
                1,
                0,
                [("FRA", "FRA", 170, False, False, False)],
            )
        ],
    ),
    "departure in the hour that repeats when clocks go back": (
        [flight("FRA", "OSL", ("2027-10-31 02:30", 1), "2027-10-31 04:30", 862)],
        [],
        [("2027-10-31T02:30:00+01:00", "2027-10-31T04:30:00+01:00", 120, 0, 0, [])],
    ),
    "overnight flight, round trip across the Atlantic": (
        [flight("JFK", "LHR", "2027-05-02 22:00", "2027-05-03 10:05", 100, "BA")],
        [flight("LHR", "JFK", "2027-05-09 09:00", "2027-05-09 11:55", 101, "BA")],
        [
            ("2027-05-02T22:00:00-04:00", "2027-05-03T10:05:00+01:00", 425, 0, 1, []),
            ("2027-05-09T09:00:00+01:00", "2027-05-09T11:55:00-04:00", 475, 0, 0, []),
        ],
    ),
    "new year on the way": (
        [
            flight("OSL", "LHR", "2027-12-31 17:00", "2027-12-31 18:50", 1303, "BA"),
            flight("LHR", "JFK", "2027-12-31 22:30", "2028-01-01 01:40", 117, "BA"),
        ],
        [],
        [
            (
                "2027-12-31T17:00:00+01:00",
                "2028-01-01T01:40:00-05:00",
                880,
                1,
                1,
                [("LHR", "LHR", 220, False, False, False)],
            )
        ],
    ),
    "change of airport overnight": (
        [
            flight("FCO", "LHR", "2027-07-01 19:40", "2027-07-01 21:30", 2506, "BA"),
            flight("LGW", "JFK", "2027-07-02 08:15", "2027-07-02 11:20", 2275, "BA", "IB"),
        ],
        [],
        [
            (
                "2027-07-01T19:40:00+02:00",
                "2027-07-02T11:20:00-04:00",
                1300,
                1,
                1,
                [("LHR", "LGW", 645, True, True, True)],
            )
        ],
    ),
}


def case(name):
    outbound, inbound, legs = CASES[name]
    document = answer(itinerary(outbound, inbound, price=480))
    return document, bool(inbound), legs


def utc_text(local):
    return datetime.datetime.fromisoformat(local).astimezone(UTC).isoformat().replace("+00:00", "Z")


@pytest.mark.parametrize("name", sorted(CASES))
def test_json_gives_back_local_times_minutes_and_connections(name):
    document, round_trip, legs = case(name)
    shown = json.loads(machine.render_json(travel.read_answer(document, round_trip, 2)))
    assert shown["round_trip"] is round_trip and shown["passengers"] == 2
    (trip,) = shown["itineraries"]
    assert (trip["price"], trip["currency"], trip["price_per_person"]) == (480, "EUR", 240)
    assert [leg["direction"] for leg in trip["legs"]] == ["outbound", "return"][: len(legs)]
    for leg, (departs, arrives, minutes, stops, days, connections) in zip(trip["legs"], legs):
        assert (leg["departure"]["local"], leg["arrival"]["local"]) == (departs, arrives)
        assert (leg["departure"]["utc"], leg["arrival"]["utc"]) == (
            utc_text(departs),
            utc_text(arrives),
        )
        assert leg["departure"]["time_zone"] == ZONES[leg["from"]]
        assert (leg["duration_minutes"], leg["stops"], leg["day_offset"]) == (minutes, stops, days)
        assert [
            (
                layover["airport"],
                layover["departure_airport"],
                layover["minutes"],
                layover["long"],
                layover["overnight"],
                layover["airport_change"],
            )
            for layover in leg["layovers"]
        ] == connections
        segments = leg["segments"]
        assert len(segments) == stops + 1
        assert segments[0]["departure"] == leg["departure"]
        assert segments[-1]["arrival"] == leg["arrival"]


def cells(line):
    """The cells of a line of the list view (columns are two spaces or more apart)."""
    return [cell for cell in re.split(r"\s{2,}", line.strip()) if cell]


def in_order(found, wanted):
    rest = iter(found)
    return all(any(cell == want for cell in rest) for want in wanted)


def list_texts(departs, arrives, days, year):
    """How the list view must write a leg's departure and arrival."""
    departure = datetime.datetime.fromisoformat(departs)
    arrival = datetime.datetime.fromisoformat(arrives)
    mark = "{:+d}".format(days) if days else ""
    return (
        departure.strftime("%a %d %b" + (" %Y" if year else "") + " %H:%M"),
        arrival.strftime("%H:%M") + mark,
    )


@pytest.mark.parametrize("name", sorted(CASES))
def test_list_shows_local_times_day_marks_and_connections(name):
    document, round_trip, legs = case(name)
    text = click.unstyle(
        listing.render(travel.read_answer(document, round_trip, 1), "AAA", "BBB", width=80)
    )
    years = {leg[0][:4] for leg in legs} | {leg[1][:4] for leg in legs}
    for departs, arrives, minutes, stops, days, connections in legs:
        depart_text, arrive_text = list_texts(departs, arrives, days, len(years) > 1)
        lines = text.splitlines()
        (index,) = [index for index, line in enumerate(lines) if depart_text in line]
        line = lines[index]
        wanted = [depart_text, arrive_text, "{}h {:02d}m".format(*divmod(minutes, 60)), str(stops)]
        assert in_order(cells(line), wanted), line
        for airport, leaves, wait, long, overnight, change in connections:
            place = airport if airport == leaves else "{}->{}".format(airport, leaves)
            assert "{} {}h {:02d}m".format(place, *divmod(wait, 60)) in line
            flags = [
                word
                for word, on in [
                    ("airport change", change),
                    ("overnight", overnight),
                    ("long", long),
                ]
                if on
            ]
            # Beside the connection, or under it where the line would be too long.
            beside = "({})".format(", ".join(flags)) in line
            under = [other.strip() for other in lines[index + 1 : index + 1 + len(flags)]]
            assert beside or [cells(other)[-1] for other in under] == ["! " + f for f in flags]
    assert ("2027" in text.splitlines()[0]) is (len(years) == 1)
    assert max(len(line) for line in text.splitlines()) <= 80


@pytest.mark.parametrize("name", sorted(CASES))
def test_csv_row_per_itinerary(name):
    document, round_trip, legs = case(name)
    rows = list(
        csv.DictReader(io.StringIO(machine.render_csv(travel.read_answer(document, round_trip))))
    )
    assert len(rows) == 1
    (row,) = rows
    for prefix, (departs, arrives, minutes, stops, _, connections) in zip(
        ("outbound_", "return_"), legs
    ):
        assert row[prefix + "departure_local"] == departs
        assert row[prefix + "arrival_utc"] == utc_text(arrives)
        assert row[prefix + "duration_minutes"] == str(minutes)
        assert row[prefix + "stops"] == str(stops)
        assert row[prefix + "connections"] == " ".join(c[0] for c in connections)
        assert row[prefix + "layover_minutes"] == " ".join(str(c[2]) for c in connections)
    if not round_trip:
        assert all(row[name] == "" for name in row if name.startswith("return_"))
    assert row["price_per_person"] == ""  # passengers unknown


# Whatever the values the checks leave alone, every view shows an answer
# that passes them.
ANY = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats() | st.text(max_size=8),
    lambda inner: (
        st.lists(inner, max_size=3) | st.dictionaries(st.text(max_size=3), inner, max_size=3)
    ),
    max_leaves=6,
)
AIRPORT = st.sampled_from(sorted(ZONES) + ["ZZZ", "KIX", "CXI"]) | ANY
TIME = st.integers(0, protocol.LATEST_TIME) | st.sampled_from([0.5, float(protocol.LATEST_TIME)])


@st.composite
def segments(draw, back):
    return {
        "cityFrom": draw(ANY),
        "flyFrom": draw(AIRPORT),
        "cityTo": draw(ANY),
        "flyTo": draw(AIRPORT),
        "dTime": draw(TIME),
        "aTime": draw(TIME),
        "flight_no": draw(ANY),
        "airline": draw(ANY),
        "operating_carrier": draw(ANY),
        "operating_flight_no": draw(ANY),
        "return": back if back is not None else draw(ANY),
    }


@st.composite
def answers_that_pass(draw):
    round_trip = draw(st.booleans())
    data = []
    for _ in range(draw(st.integers(0, 3))):
        route = draw(st.lists(segments(0 if round_trip else None), max_size=3))
        if round_trip:
            route += draw(st.lists(segments(1), min_size=1, max_size=2))
        places = st.lists(st.text(max_size=4), min_size=0, max_size=3)
        data.append(
            {
                "id": draw(ANY),
                "dTime": draw(TIME),
                "aTime": draw(TIME),
                "fly_duration": draw(ANY),
                "return_duration": draw(ANY),
                "routes": [draw(places) for _ in range(2 if round_trip else 1)],
                "price": draw(ANY),
                "conversion": draw(st.dictionaries(st.text(max_size=4), ANY, max_size=3)),
                "route": route,
                "departure_date": draw(st.sampled_from(["2027-01-01", "2027-02-30", None, 7])),
                "return_date": draw(st.sampled_from(["2027-01-03", "x", None])),
            }
        )
    return {
        "currency": draw(ANY),
        "search_id": draw(ANY),
        "demo": draw(ANY),
        "data": data,
    }, round_trip


@settings(deadline=None)  # the first examples load the airport and zone data
@given(answers_that_pass())
def test_every_view_shows_any_answer_that_passes_the_checks(case):
    document, round_trip = case
    answers.check_answer(document, "the service", round_trip)
    answer = travel.read_answer(document, round_trip, 2)
    listing.render(answer, "OSL", "FCO", details=True, width=80)
    shown = machine.render_json(answer)

    def refuse(constant):
        raise AssertionError("{} is not JSON".format(constant))

    assert json.loads(shown, parse_constant=refuse) == machine.answer_json(answer)
    list(csv.reader(io.StringIO(machine.render_csv(answer))))
    try:
        calendar.render(answer, "OSL", "FCO")
    except calendar.NotPerDate:
        pass


def test_an_airport_without_a_known_zone_is_shown_in_utc():
    outbound = [flight("OSL", "FRA", "2027-03-10 07:00", "2027-03-10 09:05", 1)]
    # ZZZ is in no airport table: its times are given, and shown, in UTC.
    unknown = dict(outbound[0], flyFrom="FRA", flyTo="ZZZ", flight_no=2)
    unknown["dTime"] = epoch("FRA", "2027-03-10 10:00")
    unknown["aTime"] = int(datetime.datetime(2027, 3, 10, 13, 30, tzinfo=UTC).timestamp())
    answer_ = travel.read_answer(answer(itinerary(outbound + [unknown])), False)
    (leg,) = json.loads(machine.render_json(answer_))["itineraries"][0]["legs"]
    assert leg["arrival"] == {
        "airport": "ZZZ",
        "utc": "2027-03-10T13:30:00Z",
        "local": None,
        "time_zone": None,
    }
    text = click.unstyle(listing.render(answer_, "OSL", "ZZZ"))
    assert "Times at ZZZ are in UTC: the time zone of that airport is unknown." in text
    assert in_order(cells(text.splitlines()[-1]), ["Wed 10 Mar 07:00", "13:30 UTC", "7h 30m"])


def test_list_of_a_new_year_and_a_change_of_airport_fits_80_columns():
    names = ["change of airport overnight", "new year on the way"]
    document = answer(*[itinerary(*CASES[name][:2], price=1480) for name in names])
    text = click.unstyle(listing.render(travel.read_answer(document, False, 2), "A", "B", width=80))
    lines = text.splitlines()
    assert max(len(line) for line in lines) <= 80
    # the years on the dates; where a line has no room, the time goes under its date
    row = lines.index(next(line for line in lines if "Fri 31 Dec 2027" in line))
    assert "17:00" in lines[row] + lines[row + 1]
    assert "01:40+1" in lines[row] and "14h 40m" in lines[row]
