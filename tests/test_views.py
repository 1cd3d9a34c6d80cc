"""The traveller's views of answers whose times are hard to read: across the
date line, a change of daylight saving time, overnight flights, the end of
a year, a change of airport within a connection, one-way trips.

Every answer here is written as local times at its airports and turned into
the protocol's UTC seconds with zoneinfo in this file; the views must give
back the same local times, worked out their own way.
"""

import copy
import csv
import datetime
import io
import json
import re

import click
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from support.builders import UTC, ZONES, answer, epoch, flight, itinerary
from support.view_cases import CASES, case, leg_line, list_texts, utc_text

from skarvel import protocol
from skarvel.search import response as answers
from skarvel.views import calendar, listing, machine, travel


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
        index = leg_line(lines, depart_text)
        line = lines[index]
        shown = depart_text if depart_text in line else depart_text.rsplit(" ", 1)[0]
        wanted = [shown, arrive_text, "{}h {:02d}m".format(*divmod(minutes, 60))]
        # The stops: a column of their own, or "direct" where the table is narrow.
        wanted.append(str(stops) if "Stops" in lines[2] else "direct" if stops == 0 else "")
        assert in_order(cells(line), [want for want in wanted if want]), line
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
    assert shown == records_encoded(answer)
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


@settings(deadline=None)
@given(answers_that_pass())
def test_itineraries_read_when_asked_for_are_the_ones_read_at_once(case):
    document, round_trip = case
    answers.check_answer(document, "the service", round_trip)
    whole = travel.read_answer(document, round_trip, 2)
    lazy = travel.read_answer(document, round_trip, 2, lazy=True)
    assert isinstance(lazy.itineraries, travel.Itineraries)
    assert lazy._replace(itineraries=list(lazy.itineraries)) == whole
    assert machine.render_json(lazy) == machine.render_json(whole)
    assert machine.render_csv(lazy) == machine.render_csv(whole)
    # What `show` reads of them without the rest.
    for index in (0, 1):
        assert lazy.itineraries.departures(index) == [
            it.legs[index].departure.local_date()
            for it in whole.itineraries
            if len(it.legs) > index
        ]
    assert lazy.itineraries.expiries() == [it.expires_at for it in whole.itineraries]
    assert lazy.itineraries.leg_counts() == [len(it.legs) for it in whole.itineraries]
    if whole.itineraries:
        assert lazy.itineraries[-1] == whole.itineraries[-1]
        assert lazy.itineraries[1:] == whole.itineraries[1:]
    with pytest.raises(IndexError):
        lazy.itineraries[len(whole.itineraries)]


def records_encoded(answer, distances=None):
    """The JSON view's document written from each itinerary's whole record."""
    encode = json.JSONEncoder(ensure_ascii=False).encode
    document = machine.answer_json(answer, distances)
    itineraries = document.pop("itineraries")
    if not itineraries:
        return encode(dict(document, itineraries=[]))
    lines = ",\n".join(encode(record) for record in itineraries)
    return encode(document)[:-1] + ', "itineraries": [\n' + lines + "\n]}"


@pytest.mark.parametrize("tried", [1, 2, machine.LEGS_TRIED])
@pytest.mark.parametrize("kept", [0, 1, 3])
def test_instants_worked_out_again_past_what_an_answer_keeps(monkeypatch, kept, tried):
    # Flights shared by several itineraries, with the clock's and the JSON
    # view's kept instants and legs emptied at every few of them; a leg
    # that differs from a kept one only in its fare is its own.
    itineraries = [itinerary(*CASES[name][:2], price=100) for name in sorted(CASES)]
    rebranded = copy.deepcopy(itineraries[0])
    rebranded[protocol.LEGS] = [{protocol.FARE_BRAND: "Flex", protocol.CONDITIONS: None}]
    rebranded["route"][0][protocol.BAGGAGE] = {protocol.CHECKED: 2, protocol.CARRY_ON: None}
    document = answer(*(itineraries * 3), rebranded, itineraries[0])
    expected = machine.render_json(travel.read_answer(document, False, 2, lazy=True))
    whole = travel.read_answer(document, False, 2)
    distances = ({itineraries[0]["flyFrom"]: ("The town", 40.4)}, {})
    assert expected == records_encoded(whole)
    assert machine.render_json(whole, distances) == records_encoded(whole, distances)
    monkeypatch.setattr(travel, "MOMENTS_KEPT", kept)
    monkeypatch.setattr(machine, "TIMES_KEPT", kept)
    monkeypatch.setattr(machine, "LEGS_KEPT", kept)
    # The legs' texts given up after the first `tried` itineraries share none.
    monkeypatch.setattr(machine, "LEGS_TRIED", tried)
    assert machine.render_json(travel.read_answer(document, False, 2, lazy=True)) == expected
    assert machine.render_json(whole, distances) == records_encoded(whole, distances)
