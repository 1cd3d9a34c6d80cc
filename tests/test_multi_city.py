"""Multi-city trips: --leg given two to six times, through the demo and the
imitation of Duffel, shown leg by leg, stored for --previous and shown
again; every time is worked out here with zoneinfo from the UTC instants
the service answered, and from the local times the fake Duffel served."""

import datetime
import decimal
import json
import os
import urllib.parse

import pytest
from support.commands import assert_one_error_line, future, run
from support.fake_duffel import utc_of
from support.terminal import Terminal

from skarvel.service.query import BadQuery, parse_query

try:
    import zoneinfo
except ImportError:  # before 3.9
    from backports import zoneinfo

pytestmark = pytest.mark.usefixtures("skarvel_home")

UTC = datetime.timezone.utc
ZONES = {
    "OSL": "Europe/Oslo",
    "FCO": "Europe/Rome",
    "MAD": "Europe/Madrid",
    "HND": "Asia/Tokyo",
    "SFO": "America/Los_Angeles",
    "SYD": "Australia/Sydney",
}
THREE_LEGS = [("OSL", "FCO", future(30)), ("FCO", "MAD", future(34)), ("MAD", "OSL", future(38))]


def leg_args(legs):
    return [part for leg in legs for part in ("--leg",) + tuple(leg)]


def utc(text):
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=UTC)


def assert_times_are_the_zones(moment):
    """The local time shown is the UTC instant at the airport's zone, by zoneinfo."""
    local = utc(moment["utc"]).astimezone(zoneinfo.ZoneInfo(ZONES[moment["airport"]]))
    assert moment["local"] == local.isoformat(), moment


def assert_legs_chain(itinerary, legs):
    """The legs in the order asked, each leaving on its date at its origin,
    after the one before has landed; every flight in local and UTC time."""
    shown = itinerary["legs"]
    assert [leg["direction"] for leg in shown] == ["leg {}".format(n + 1) for n in range(len(legs))]
    assert [(leg["from"], leg["to"]) for leg in shown] == [leg[:2] for leg in legs]
    for leg, (origin, _, date) in zip(shown, legs):
        departure = utc(leg["departure"]["utc"]).astimezone(zoneinfo.ZoneInfo(ZONES[origin]))
        assert departure.date().isoformat() == date
        for flight in leg["segments"]:
            assert_times_are_the_zones(flight["departure"])
            assert_times_are_the_zones(flight["arrival"])
    for before, after in zip(shown, shown[1:]):
        assert utc(after["departure"]["utc"]) > utc(before["arrival"]["utc"])


# --- through the demo ------------------------------------------------------


def test_three_legs_through_the_demo_in_every_view_and_again(skarvel_home):
    args = leg_args(THREE_LEGS) + ["--direct", "-r", "5", "--view", "json", "--save"]
    result = run(args)
    assert result.exit_code == 0, result.stderr
    document = json.loads(result.stdout)
    assert document["multi_city"] is True and document["round_trip"] is False
    itineraries = document["itineraries"]
    assert len(itineraries) == 5
    for itinerary in itineraries:
        assert_legs_chain(itinerary, THREE_LEGS)
    prices = [itinerary["price"] for itinerary in itineraries]
    assert prices == sorted(prices)
    # Priced as a whole: one price, and the legs sold in one fare family (the
    # last part of each leg's id).
    with open("search_results.json") as saved:
        answer = json.load(saved)
    for shown, raw in zip(itineraries, answer["data"]):
        assert shown["price"] == raw["price"] == raw["conversion"]["EUR"]
        assert len({part.rsplit("-", 1)[1] for part in raw["id"].split("_")}) == 1
        assert [segment["leg"] for segment in raw["route"]] == [0, 1, 2]
        assert {segment["return"] for segment in raw["route"]} == {0}

    # Stored for --previous: the same query again, in the list view.
    again = run(["--previous", "-r", "5"])
    assert again.exit_code == 0, again.stderr
    assert "[i] A multi-city trip is shown in the list view" in again.stderr
    assert "OSL -> FCO -> MAD -> OSL" in again.stdout
    with open(os.path.join(skarvel_home, "previous_search.json")) as stored:
        kept = json.load(stored)
    assert kept["format"] == 2
    assert [(leg["fly_from"], leg["fly_to"], leg["date_from"]) for leg in kept["trip"]["legs"]] == [
        tuple(leg) for leg in THREE_LEGS
    ]

    # The saved answer shown again, leg by leg.
    csv_view = run(["show", "--view", "csv"])
    assert csv_view.exit_code == 0, csv_view.stderr
    header, first = [line.split(",") for line in csv_view.stdout.splitlines()[:2]]
    row = dict(zip(header, first))
    assert [row["leg{}_from".format(n)] + row["leg{}_to".format(n)] for n in (1, 2, 3)] == [
        "OSLFCO",
        "FCOMAD",
        "MADOSL",
    ]
    assert "outbound_from" not in header
    listed = run(["show"])
    assert listed.exit_code == 0, listed.stderr
    assert "[i] A multi-city trip is shown in the list view" in listed.stderr
    for route in ("OSL-FCO", "FCO-MAD", "MAD-OSL"):
        assert route in listed.stdout
    classic = run(["show", "--view", "classic"])
    assert classic.exit_code == 2
    assert_one_error_line(classic.stderr, "give --view list")


def test_legs_across_the_date_line(skarvel_home):
    legs = [("HND", "SFO", future(40)), ("SFO", "SYD", future(45)), ("SYD", "HND", future(52))]
    result = run(leg_args(legs) + ["--direct", "-r", "3", "--view", "json"])
    assert result.exit_code == 0, result.stderr
    for itinerary in json.loads(result.stdout)["itineraries"]:
        assert_legs_chain(itinerary, legs)
        east, west, _ = itinerary["legs"]
        # Eastward over the date line the clock lands earlier than it left;
        # westward it lands one or two dates later.
        left = datetime.datetime.fromisoformat(east["departure"]["local"])
        landed = datetime.datetime.fromisoformat(east["arrival"]["local"])
        assert landed.replace(tzinfo=None) < left.replace(tzinfo=None)
        assert east["day_offset"] == (landed.date() - left.date()).days <= 0
        landed = datetime.datetime.fromisoformat(west["arrival"]["local"])
        left = datetime.datetime.fromisoformat(west["departure"]["local"])
        assert west["day_offset"] == (landed.date() - left.date()).days >= 1


# --- through the imitation of Duffel ---------------------------------------


def test_three_legs_through_duffel_are_one_offer_request(duffel):
    legs = [("LHR", "CDG", future(30)), ("CDG", "JFK", future(31)), ("JFK", "LHR", future(35))]
    result = run(["--source", "duffel", "-c", "gbp", "-r", "50", "--view", "json"] + leg_args(legs))
    assert result.exit_code == 0, result.stderr
    (body,) = duffel.bodies()
    assert [
        (piece["origin"], piece["destination"], piece["departure_date"])
        for piece in body["data"]["slices"]
    ] == legs
    served = {offer["id"]: offer for offers in duffel.offer_requests.values() for offer in offers}
    shown = json.loads(result.stdout)["itineraries"]
    assert len(shown) == len(served) > 1
    for itinerary in shown:
        offer = served[itinerary["offer_id"]]
        assert decimal.Decimal(str(itinerary["price"])) == decimal.Decimal(offer["total_amount"])
        assert [leg["direction"] for leg in itinerary["legs"]] == ["leg 1", "leg 2", "leg 3"]
        for leg, piece in zip(itinerary["legs"], offer["slices"]):
            flights = leg["segments"]
            assert len(flights) == len(piece["segments"])
            for flight, segment in zip(flights, piece["segments"]):
                for moment, key, place in (
                    (flight["departure"], "departing_at", segment["origin"]["iata_code"]),
                    (flight["arrival"], "arriving_at", segment["destination"]["iata_code"]),
                ):
                    local = datetime.datetime.fromisoformat(segment[key])
                    expected = utc_of(place, local)
                    assert moment["utc"] == expected.strftime("%Y-%m-%dT%H:%M:%SZ")
                    assert (
                        moment["local"]
                        == expected.astimezone(zoneinfo.ZoneInfo(moment["time_zone"])).isoformat()
                    )
                    assert moment["local"][:16] == segment[key][:16]
        for before, after in zip(itinerary["legs"], itinerary["legs"][1:]):
            assert after["departure"]["utc"] > before["arrival"]["utc"]
    prices = [decimal.Decimal(str(itinerary["price"])) for itinerary in shown]
    assert prices == sorted(prices)


@pytest.mark.parametrize(
    "windows, requests, refused",
    [
        ((future(30) + ".." + future(31), future(31), future(35)), 2, None),
        # 4 x 4 dates of the first legs: 16 offer requests, more than 14.
        (
            (future(30) + ".." + future(33), future(40) + ".." + future(43), future(50)),
            0,
            "16 choices of the legs' dates need as many Duffel offer requests",
        ),
    ],
)
def test_duffel_windows_within_the_bound(duffel, windows, requests, refused):
    places = [("LHR", "CDG"), ("CDG", "JFK"), ("JFK", "LHR")]
    legs = [pair + (window,) for pair, window in zip(places, windows)]
    result = run(["--source", "duffel", "-c", "gbp", "--view", "json"] + leg_args(legs))
    assert len(duffel.bodies()) == requests
    if refused:
        assert result.exit_code == 2
        error = result.stderr.strip().splitlines()[-1]
        assert error.startswith("Error: " + refused) and error.endswith("check --leg"), error
    else:
        assert result.exit_code == 0, result.stderr
        dates = sorted(
            tuple(piece["departure_date"] for piece in body["data"]["slices"])
            for body in duffel.bodies()
        )
        assert dates == [(future(30), future(31), future(35)), (future(31), future(31), future(35))]


# --- at a terminal ---------------------------------------------------------


def test_the_questions_of_a_multi_city_trip_check_each_leg(skarvel_env, skarvel_home):
    terminal = Terminal(["-r", "2"], skarvel_env)
    terminal.answer(
        (
            ("From (airport code):", "OSL"),
            ("To (airport code):", "FCO"),
            ("Departure date", future(30)),
            ("Multi-city trip? [y/N]:", "maybe"),
            ("is no answer to this", "y"),
            ("Leg 2 from (airport code) [FCO]:", ""),
            ("Leg 2 to (airport code):", "fco"),
            ("--leg 2: FCO and FCO are the same place", "MAD"),
            ("Leg 2 date", "2020-01-01"),
            ("--leg 2: 2020-01-01 is in the past", future(34)),
            ("Another leg? [y/N]:", "y"),
            ("Leg 3 from (airport code) [MAD]:", ""),
            ("Leg 3 to (airport code):", "OSL"),
            ("Leg 3 date", future(31)),
            ("--leg 3: {} is before leg 2's date {}".format(future(31), future(34)), future(38)),
            ("Another leg? [y/N]:", ""),
            ("Adults [1]:", ""),
            ("Children's ages", ""),
        )
    )
    code, shown = terminal.finish()
    assert code == 0, shown
    assert "[i] A multi-city trip is shown in the list view" in shown
    assert "OSL -> FCO -> MAD -> OSL" in shown
    assert "One-way trip?" not in shown and "Return date" not in shown
    with open(os.path.join(skarvel_home, "previous_search.json")) as stored:
        legs = json.load(stored)["trip"]["legs"]
    assert [(leg["fly_from"], leg["fly_to"], leg["date_from"]) for leg in legs] == [
        tuple(leg) for leg in THREE_LEGS
    ]
    # The next time, the stored trip's first leg and kind are the defaults.
    terminal = Terminal(["-r", "2"], skarvel_env)
    terminal.read_until("From (airport code) [OSL]:")
    terminal.type("\n\n\n")
    terminal.read_until("Multi-city trip? [Y/n]:")
    terminal.type("\x03")
    code, _ = terminal.finish()
    assert code == 130


@pytest.mark.parametrize("args", [["--view", "classic", "-r", "1"], ["watch", "add"]])
def test_no_multi_city_question_where_it_could_not_be_shown(watch_data, skarvel_env, args):
    terminal = Terminal(args, skarvel_env)
    terminal.read_until("From (airport code):")
    terminal.type("OSL\nFCO\n{}\n".format(future(30)))
    terminal.read_until("One-way trip?")
    terminal.type("\x03")
    _, shown = terminal.finish()
    assert "Multi-city" not in shown


# --- errors ----------------------------------------------------------------

TWO = leg_args(THREE_LEGS[:2])


@pytest.mark.parametrize(
    "args, fragment",
    [
        (TWO + ["--from", "OSL", "--one-way"], "--leg and --from, --one-way exclude each other"),
        (leg_args(THREE_LEGS[:1]), "--leg: a multi-city trip has 2 to 6 legs, not 1"),
        (leg_args(THREE_LEGS * 3)[:28], "2 to 6 legs, not 7"),
        (
            leg_args([THREE_LEGS[1], THREE_LEGS[0]]),
            "--leg 2: {} is before leg 1's date {}".format(future(30), future(34)),
        ),
        (leg_args([("OSL", "XQX", future(30)), THREE_LEGS[1]]), "--leg 1: 'XQX' is not a known"),
        (
            leg_args([THREE_LEGS[0], ("ROM", "FCO", future(34))]),
            "--leg 2: ROM and FCO are the same",
        ),
        (leg_args([THREE_LEGS[0], ("FCO", "MAD", "soon")]), "--leg 2: 'soon' is not a date"),
        (TWO + ["--view", "classic"], "cannot show a multi-city trip; give --view list"),
        (TWO + ["--dates"], "a multi-city trip has a date per leg, so search it without --dates"),
        (TWO + ["--return-time", "08:00..12:00"], "--return-time: a multi-city trip has no return"),
        (TWO + ["--previous"], "--previous reuses the stored trip answers"),
    ],
)
def test_wrong_legs_end_in_one_line(args, fragment):
    result = run(args)
    assert result.exit_code == 2, result.stdout
    assert_one_error_line(result.stderr, fragment)


def test_a_stored_multi_city_trip_refused_where_it_cannot_be_shown():
    assert run(TWO + ["-r", "1"]).exit_code == 0
    for args, fragment in (
        (["--view", "classic"], "give --view list"),
        (["--dates"], "search it without --dates"),
    ):
        result = run(["--previous"] + args)
        assert result.exit_code == 2
        assert fragment in result.stderr.splitlines()[-1], result.stderr


# --- the protocol ----------------------------------------------------------


def legs_query(legs, **more):
    params = dict(flight_type="multicity", legs=legs, **more)
    return urllib.parse.urlencode(params)


LEGS = "OSL:FCO:{0}:{0},FCO:MAD:{1}:{1}".format(future(30), future(34))


@pytest.mark.parametrize(
    "query, fragment",
    [
        (legs_query("OSL:FCO:{0}:{0}".format(future(30))), "has 1 leg(s)"),
        (legs_query("OSL-FCO-{0},FCO:MAD:{0}:{0}".format(future(30))), "leg 1 'OSL-FCO-"),
        (
            legs_query("OSL:FCO:{1}:{1},FCO:MAD:{0}:{0}".format(future(30), future(34))),
            "leg 2 leaves from {}, before leg 1's first date".format(future(30)),
        ),
        (legs_query(LEGS.replace("MAD", "FCO", 1)), "leg 2 from and leg 2 to are both 'FCO'"),
        (legs_query(LEGS, fly_from="OSL"), "fly_from is given for flight_type 'multicity'"),
        (legs_query(LEGS, cheapest_per="date"), "cheapest_per is not given for multicity"),
        ("flight_type=multicity", "Missing required parameter 'legs'"),
        (
            urllib.parse.urlencode(
                dict(fly_from="OSL", fly_to="FCO", date_from=future(3), date_to=future(3))
            )
            + "&flight_type=oneway&legs="
            + LEGS,
            "legs is given for flight_type 'oneway'",
        ),
    ],
)
def test_the_legs_parameter_is_checked(query, fragment):
    with pytest.raises(BadQuery) as refused:
        parse_query(query)
    assert fragment in refused.value.message
    assert refused.value.parameter in ("legs", "fly_from", "cheapest_per")


# --- answers that cannot be multi-city trips --------------------------------


def demo_answer():
    from skarvel.service.demo.source import DemoSource
    from skarvel.service.itineraries import answer_json

    query = parse_query(legs_query(LEGS, limit="1", max_stops="0"))
    return answer_json(query, DemoSource().search(query), demo=True)


def set_legs(itinerary, legs):
    for segment, leg in zip(itinerary["route"], legs):
        segment["leg"] = leg


@pytest.mark.parametrize(
    "spoil, legs, problem",
    [
        (lambda it: it["routes"].append(["MAD", "OSL"]), 2, "has 3 'routes' for a search of 2"),
        (lambda it: set_legs(it, [0, 1.5]), 0, "whose 'leg' is not a leg of 'routes'"),
        (lambda it: set_legs(it, [0, float("inf")]), 0, "whose 'leg' is not a leg of 'routes'"),
        (lambda it: set_legs(it, [0, "1"]), 2, "whose 'leg' is not a leg of 'routes'"),
        (lambda it: set_legs(it, [1, 0]), 2, "out of the order of the legs"),
        (lambda it: set_legs(it, [0, 0]), 0, "has a leg without flights"),
        (lambda it: it["route"][1].pop("leg"), 2, "whose 'leg' is not a leg"),
    ],
)
def test_a_multi_city_answer_is_checked_leg_by_leg(spoil, legs, problem):
    from skarvel.common.errors import ServiceError
    from skarvel.search.response import check_answer

    answer = demo_answer()
    check_answer(answer, "the service", False, 2)  # as answered, it passes
    (itinerary,) = answer["data"]
    assert len(itinerary["route"]) == 2  # direct flights: one per leg
    spoil(itinerary)
    with pytest.raises(ServiceError, match=problem):
        check_answer(answer, "the service", False, legs)
