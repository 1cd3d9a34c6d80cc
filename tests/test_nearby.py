"""Nearby airports (--nearby, --from-nearby, --to-nearby): the airports with
scheduled service around each place, searched pair by pair through the
demo and the imitation of Duffel, bounded, shown with their distances,
stored for --previous; distances are worked out here from the airport
data's coordinates."""

import json
import math
import urllib.parse

import pytest
from support.commands import assert_one_error_line, future, run
from support.terminal import Terminal

from skarvel.reference import datasets, nearby
from skarvel.service.query import BadQuery, parse_query

pytestmark = pytest.mark.usefixtures("skarvel_home")


def km_between(first, second):
    one, two = datasets.airports()[first], datasets.airports()[second]
    lat1, lon1, lat2, lon2 = map(math.radians, (one["lat"], one["lon"], two["lat"], two["lon"]))
    cosine = math.sin(lat1) * math.sin(lat2) + math.cos(lat1) * math.cos(lat2) * math.cos(
        lon2 - lon1
    )
    return 6371.0088 * math.acos(min(1.0, cosine))


# --- the airports around a place --------------------------------------------


def test_only_airports_with_scheduled_service_count():
    records = [
        {"iata": "AAA", "type": "large_airport", "scheduled_service": "TRUE"},
        {"iata": "BBB", "type": "small_airport", "scheduled_service": "TRUE"},
        {"iata": "CCC", "type": "heliport", "scheduled_service": "TRUE"},
        {"iata": "DDD", "type": "seaplane_base", "scheduled_service": "TRUE"},
        {"iata": "EEE", "type": "closed", "scheduled_service": "TRUE"},
        {"iata": "FFF", "type": "medium_airport", "scheduled_service": "FALSE"},
        {"iata": "GGG", "type": "medium_airport", "scheduled_service": ""},
        {"iata": "", "type": "large_airport", "scheduled_service": "TRUE"},
        {"iata": "hh", "type": "large_airport", "scheduled_service": "TRUE"},
    ]
    assert nearby.scheduled_codes_of(records) == {"AAA", "BBB"}


def test_the_airports_within_a_radius_nearest_first():
    found = nearby.within("OSL", 130)
    assert found[0] == ("OSL", 0.0)
    codes = [code for code, _ in found]
    # Torp and Torsby fly; Rygge, closed to airlines, has no scheduled service.
    assert set(codes) == {"OSL", "TRF", "TYF"}
    assert "TRF" in nearby.scheduled_codes() and "RYG" not in nearby.scheduled_codes()
    for code, km in found[1:]:
        assert km == pytest.approx(km_between("OSL", code), abs=0.01) and km <= 130
    assert [km for _, km in found] == sorted(km for _, km in found)
    # The next airport out is further than the radius.
    assert nearby.candidates("OSL")[len(found) - 1][1] > 130


def test_a_place_without_any_airport_in_range():
    assert nearby.within("KEF", 30) == [("KEF", 0.0)]


def test_a_city_code_measures_from_its_nearest_airport():
    found = dict(nearby.within("LON", 90))
    assert "LHR" not in found  # its own airports are the place itself
    assert found["SOU"] == pytest.approx(
        min(km_between(member, "SOU") for member in ("LHR", "LGW", "STN", "LTN", "LCY", "SEN")),
        abs=0.01,
    )


# --- through the demo --------------------------------------------------------


def search_json(args):
    result = run(["--view", "json", "-r", "200"] + args)
    assert result.exit_code == 0, result.stderr
    return result, json.loads(result.stdout)["itineraries"]


@pytest.mark.parametrize(
    "args",
    [
        ["--one-way", "--depart", future(30)],
        ["--depart", future(30), "--return", future(33)],
    ],
)
def test_every_pair_through_the_demo(args):
    result, shown = search_json(["--from", "OSL", "--to", "FCO", "--nearby", "130"] + args)
    assert "OSL, TYF, TRF (within 130 km of OSL) to FCO, CIA (within 130 km of FCO)" in (
        result.stderr
    )
    pairs = set()
    for itinerary in shown:
        first = itinerary["legs"][0]
        pairs.add((first["from"], first["to"]))
        for key, airport, place in (("from", first["from"], "OSL"), ("to", first["to"], "FCO")):
            assert itinerary["nearby"][key] == {
                "airport": airport,
                "place": place,
                "km": 0 if airport == place else round(km_between(place, airport)),
            }
        if len(itinerary["legs"]) == 2:  # back between the same two airports
            back = itinerary["legs"][1]
            assert (back["from"], back["to"]) == (first["to"], first["from"])
    # The demo searches every airport it knows: both ends vary.
    assert {one for one, _ in pairs} == {"OSL", "TYF", "TRF"}
    assert {two for _, two in pairs} == {"FCO", "CIA"}
    prices = [itinerary["price"] for itinerary in shown]
    assert prices == sorted(prices)


def test_the_list_says_how_far_and_previous_searches_it_again():
    args = ["--from", "OSL", "--to", "FCO", "--depart", future(30), "--one-way"]
    result = run(args + ["--from-nearby", "130", "--view", "list", "-r", "200", "--direct"])
    assert result.exit_code == 0, result.stderr
    assert "to FCO (Rome)" in result.stdout
    line = next(line for line in result.stdout.splitlines() if line.startswith("Nearby"))
    assert "TRF {} km".format(round(km_between("OSL", "TRF"))) in line
    assert line.endswith("from OSL.")
    again = run(["--previous", "--view", "json", "-r", "200"])
    assert again.exit_code == 0, again.stderr
    assert "(within 130 km of OSL)" in again.stderr and "direct only" in again.stderr
    used = {item["legs"][0]["from"] for item in json.loads(again.stdout)["itineraries"]}
    assert used <= {"OSL", "TYF", "TRF"} and len(used) > 1


def test_nearby_in_the_classic_view_and_nothing_around():
    result = run(
        ["--from", "KEF", "--to", "FCO", "--depart", future(30), "--one-way", "--nearby", "30"]
    )
    assert result.exit_code == 0, result.stderr
    assert "KEF (Reykjavik; no other airport within 30 km) to FCO, CIA (within 30 km" in (
        result.stdout
    )


def test_the_questions_at_a_terminal_keep_to_one_trip(skarvel_env):
    # The radius holds for the places asked; no multi-city question.
    terminal = Terminal(["-r", "2", "--view", "list", "--to-nearby", "40"], skarvel_env)
    terminal.answer(
        (
            ("From (airport code):", "OSL"),
            ("To (airport code):", "FCO"),
            ("Departure date", future(30)),
            ("One-way trip? [y/N]:", "y"),
            ("Adults [1]:", ""),
            ("Children's ages", ""),
        )
    )
    code, shown = terminal.finish()
    assert code == 0, shown
    assert "Multi-city trip?" not in shown
    assert "OSL (Oslo) to FCO, CIA (within 40 km of FCO)" in shown


def test_a_stored_multi_city_trip_takes_no_radius():
    legs = ["--leg", "OSL", "FCO", future(30), "--leg", "FCO", "OSL", future(34)]
    assert run(legs + ["-r", "1", "--view", "list"]).exit_code == 0
    result = run(["--previous", "--nearby", "50", "--view", "list"])
    assert result.exit_code == 2
    assert_one_error_line(result.stderr, "--nearby: nearby airports are not searched for a multi")


def test_without_the_scheduled_airports_nearby_is_refused(monkeypatch):
    monkeypatch.setattr(nearby.cache, "source_files", lambda *_: None)
    nearby.scheduled_codes.cache_clear()
    nearby.candidates.cache_clear()
    try:
        result = run(
            ["--from", "OSL", "--to", "FCO", "--depart", future(30), "--one-way"]
            + ["--nearby", "130"]
        )
    finally:
        nearby.scheduled_codes.cache_clear()
        nearby.candidates.cache_clear()
    assert result.exit_code == 2
    assert_one_error_line(result.stderr, "--nearby: which airports have scheduled passenger")


# --- the bound ---------------------------------------------------------------


@pytest.mark.parametrize(
    "args, fragment",
    [
        # 3 x 2 pairs, each for 3 x 1 pairs of dates: 18 searches.
        (
            ["--depart", future(30) + ".." + future(32), "--return", future(40), "--nearby", "130"],
            "--nearby 130: 6 pairs of airports, each for 3 pairs of dates, make 18 searches, at "
            "most 14 in one search; the widest radius that fits: --nearby 121 (OSL, TYF (within "
            "121 km of OSL) to FCO, CIA (within 121 km of FCO))",
        ),
        (
            ["--depart", future(30) + ".." + future(44), "--one-way", "--from-nearby", "130"],
            "no nearby airport fits with these dates: narrow the date windows or drop "
            "--from-nearby",
        ),
    ],
)
def test_past_the_bound_is_refused_with_what_fits(args, fragment):
    result = run(["--from", "OSL", "--to", "FCO"] + args)
    assert result.exit_code == 2
    assert fragment in result.stderr.strip().splitlines()[-1], result.stderr


def test_the_radius_proposed_fits():
    dates = ["--depart", future(30) + ".." + future(32), "--return", future(40)]
    result = run(["--from", "OSL", "--to", "FCO", "--nearby", "121", "--view", "json"] + dates)
    assert result.exit_code == 0, result.stderr


# --- through the imitation of Duffel -----------------------------------------


def test_one_offer_request_per_pair_of_places_and_dates(duffel):
    dates = ["--depart", future(30) + ".." + future(31), "--return", future(35)]
    args = ["--source", "duffel", "-c", "gbp", "--view", "json", "-r", "50"]
    result = run(args + ["--from", "LHR", "--to", "JFK", "--to-nearby", "20"] + dates)
    assert result.exit_code == 0, result.stderr
    asked = sorted(
        tuple(
            (piece["origin"], piece["destination"], piece["departure_date"])
            for piece in body["data"]["slices"]
        )
        for body in duffel.bodies()
    )
    assert asked == sorted(
        ((origin, end, out), (end, origin, future(35)))
        for origin in ("LHR",)
        for end in ("JFK", "LGA")
        for out in (future(30), future(31))
    )
    shown = json.loads(result.stdout)["itineraries"]
    assert shown and all(item["nearby"]["from"] is None for item in shown)
    assert {item["nearby"]["to"]["airport"] for item in shown} <= {"JFK", "LGA"}


# --- errors ------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, fragment",
    [
        (
            ["--leg", "OSL", "FCO", future(30), "--leg", "FCO", "OSL", future(34)]
            + ["--nearby", "50"],
            "--leg and --nearby exclude each other",
        ),
        (
            ["--leg", "OSL", "FCO", future(30), "--leg", "FCO", "OSL", future(34)]
            + ["--to-nearby", "50"],
            "--leg and --to-nearby exclude each other",
        ),
        (
            ["--from", "OSL", "--to", "FCO", "--nearby", "50", "--from-nearby", "20"],
            "--nearby and --from-nearby exclude each other",
        ),
        (["--from", "OSL", "--to", "FCO", "--nearby", "0"], "'0' is not a whole number from 1"),
        (["--from", "OSL", "--to", "FCO", "--to-nearby", "501"], "to 500"),
    ],
)
def test_wrong_nearby_options_end_in_one_line(args, fragment):
    result = run(args)
    assert result.exit_code == 2
    assert_one_error_line(result.stderr, fragment)


def query(**given):
    params = {
        "fly_from": "OSL",
        "fly_to": "FCO",
        "date_from": future(30),
        "date_to": future(30),
        "flight_type": "oneway",
    }
    params.update(given)
    return urllib.parse.urlencode(params)


@pytest.mark.parametrize(
    "given, fragment",
    [
        ({"fly_from": "OSL,XQZ"}, "fly_from 'XQZ' is not a known airport code"),
        ({"fly_from": "OSL,TRF,OSL"}, "fly_from names 'OSL' more than once"),
        ({"fly_from": "OSL,"}, "fly_from '' is not a three-letter IATA airport code"),
        (
            {"fly_from": "OSL,TRF", "date_to": future(37)},
            "2 pairs of places, each for 8 date request(s): 16 searches",
        ),
    ],
)
def test_the_places_parameters_are_checked(given, fragment):
    with pytest.raises(BadQuery) as refused:
        parse_query(query(**given))
    assert fragment in refused.value.message


def test_the_pairs_of_several_places():
    one = parse_query(query())
    several = parse_query(query(fly_from="OSL,TRF", fly_to="FCO,CIA"))
    assert one.place_pairs() == [("OSL", "FCO")] and one.origins == ()
    assert several.place_pairs() == [("OSL", "FCO"), ("OSL", "CIA"), ("TRF", "FCO"), ("TRF", "CIA")]
    # A pair of one place twice is no trip: LHR is one of LON's airports.
    london = parse_query(query(fly_from="LHR,STN", fly_to="FCO,LON"))
    assert london.place_pairs() == [("LHR", "FCO"), ("STN", "FCO")]
