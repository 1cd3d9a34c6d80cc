"""What the fares give, end to end: bags, cabin, aircraft, brand,
conditions, emissions and expiry from Duffel (the loopback imitation and
the real captures) and from the demo, through the protocol into every
view and the saved answers; the --bags, --refundable and --changeable
filters against them; the demo's dates as local dates."""

import csv
import datetime
import io
import json

import pytest
import requests
from support.captures import capture
from support.commands import assert_one_error_line, run

from skarvel.reference import zones
from skarvel.service.demo.source import OFFER_MINUTES, DemoSource
from skarvel.service.duffel import translate
from skarvel.service.itineraries import Condition, Conditions, itinerary_json
from skarvel.service.query import parse_query
from skarvel.views import listing, travel

pytestmark = pytest.mark.usefixtures("skarvel_home")

TODAY = datetime.date.today()


def day(offset):
    return (TODAY + datetime.timedelta(days=offset)).isoformat()


def ask(url, **params):
    base = {
        "fly_from": "CDG",
        "fly_to": "JFK",
        "date_from": day(30),
        "date_to": day(30),
        "flight_type": "oneway",
        "curr": "GBP",
    }
    base.update(params)
    return requests.get(url, params=base, timeout=30)


def cond(allowed, amount=None, currency=None):
    return {"allowed": allowed, "penalty_amount": amount, "penalty_currency": currency}


# The fake's CDG-JFK fares (tests/support/fake_duffel.py), one adult:
# price: (checked, carry-on, brand, the offer's conditions, the leg's conditions).
NONE = {"refund_before_departure": None, "change_before_departure": None}
FARES = {
    300: (
        0,
        1,
        "Light",
        {"refund_before_departure": cond(True, "50.00", "GBP"), "change_before_departure": cond(True)},
        {"refund_before_departure": None, "change_before_departure": cond(False)},
    ),
    350: (
        1,
        1,
        "Standard",
        {"refund_before_departure": cond(False), "change_before_departure": cond(True, "75.00", "GBP")},
        NONE,
    ),
    400: (2, None, None, NONE, NONE),
    450: (
        2,
        None,
        "Flex",
        {"refund_before_departure": cond(True, "0.00", "GBP"), "change_before_departure": None},
        NONE,
    ),
}  # fmt: skip


def test_duffel_fares_reach_the_protocol(duffel, duffel_service):
    answer = ask(duffel_service)
    assert answer.status_code == 200, answer.text
    data = answer.json()["data"]
    assert [item["price"] for item in data] == sorted(FARES)
    for item in data:
        checked, carry_on, brand, conditions, leg_conditions = FARES[item["price"]]
        (segment,) = item["route"]
        assert segment["baggage"] == {"checked": checked, "carry_on": carry_on}
        assert (segment["cabin"], segment["cabin_name"]) == ("economy", "Economy")
        assert segment["aircraft"] == "Boeing 777-300"
        assert item["conditions"] == conditions
        assert item["legs"] == [{"fare_brand": brand, "conditions": leg_conditions}]
        assert item["emissions_kg"] == 512
        assert item["offer_id"].startswith("off_") and item["offer_id"] == item["id"]
        assert item["expires_at"].endswith("Z")


@pytest.mark.parametrize(
    "params, prices",
    [
        ({}, [300, 350, 400, 450]),
        ({"bags": "0"}, [300, 350, 400, 450]),
        ({"bags": "1"}, [350, 400, 450]),
        ({"bags": "2"}, [400, 450]),
        ({"bags": "3"}, []),
        # Two passengers: the fewest bags of the two count, and a passenger
        # whose bags are not given leaves the offer's unknown.
        ({"bags": "1", "adults": "2"}, [700, 800]),
        ({"bags": "2", "adults": "2"}, []),
        # The offer's conditions count, not the slice's; unknown never passes.
        ({"refundable": "1"}, [300, 450]),
        ({"changeable": "1"}, [300, 350]),
        ({"refundable": "1", "changeable": "1", "bags": "0"}, [300]),
    ],
)
def test_fare_filters_on_duffel_offers(duffel, duffel_service, params, prices):
    answer = ask(duffel_service, **params)
    assert answer.status_code == 200, answer.text
    assert [item["price"] for item in answer.json()["data"]] == prices
    # Duffel has no such search field: the offers are judged here.
    (body,) = duffel.bodies()
    assert set(body["data"]) == {"slices", "passengers", "max_connections"}


@pytest.mark.parametrize(
    "params, parameter",
    [({"bags": "4"}, "bags"), ({"bags": "-1"}, "bags"), ({"refundable": "yes"}, "refundable")],
)
def test_fare_filters_refused_by_the_service(duffel_service, params, parameter):
    answer = ask(duffel_service, **params)
    assert answer.status_code == 400
    assert answer.json()["parameter"] == parameter


CDG_JFK = ["--source", "duffel", "--from", "CDG", "--to", "JFK", "--depart", day(30)]
CDG_JFK += ["--one-way", "-c", "gbp"]


def test_the_command_s_fare_filters_are_stored_and_shown(duffel):
    result = run(CDG_JFK + ["--view", "json", "--bags", "1", "--refundable"])
    assert result.exit_code == 0, result.stderr
    (itinerary,) = json.loads(result.stdout)["itineraries"]
    assert itinerary["price"] == 450
    assert itinerary["conditions"]["refund_before_departure"] == cond(True, "0.00", "GBP")
    assert itinerary["conditions"]["change_before_departure"] is None
    (leg,) = itinerary["legs"]
    assert leg["fare_brand"] == "Flex"
    assert leg["segments"][0]["baggage"] == {"checked": 2, "carry_on": None}
    assert "1 checked bag included, refundable" in result.stderr
    again = run(["--source", "duffel", "--previous", "-c", "gbp", "--view", "csv"])
    assert again.exit_code == 0, again.stderr
    (row,) = csv.DictReader(io.StringIO(again.stdout))
    assert row["price"] == "450"
    assert (row["checked_bags"], row["carry_on_bags"]) == ("2", "")
    assert (row["refundable"], row["changeable"]) == ("yes", "")
    assert (row["refund_penalty"], row["change_penalty"]) == ("0.00 GBP", "")
    assert (row["fare_brand"], row["emissions_kg"]) == ("Flex", "512")


def view_lines(stdout):
    """The list view's lines, from its title on (the progress lines come first)."""
    lines = stdout.splitlines()
    return lines[next(n for n, line in enumerate(lines) if line.startswith("CDG -> JFK")) :]


def test_list_view_marks_each_fare_and_fits_80_columns(duffel):
    result = run(CDG_JFK + ["--view", "list"])
    assert result.exit_code == 0, result.stderr
    lines = view_lines(result.stdout)
    assert max(len(line) for line in lines) <= 80
    header = next(line for line in lines if line.startswith("#"))
    fare = header.index("Fare")
    marks = [line[fare : fare + 3] for line in lines if line[:1].isdigit()]
    # Bags, then change and refund: allowed, not allowed (-) or unknown (?).
    assert marks == ["0CR", "1C-", "2??", "2?R"]
    assert listing.FARE_LEGEND in lines


def test_list_details_show_brand_cabin_aircraft_bags_and_penalties(duffel):
    result = run(CDG_JFK + ["--view", "list", "--details"])
    assert result.exit_code == 0, result.stderr
    text = "\n".join(view_lines(result.stdout))
    assert max(len(line) for line in text.splitlines()) <= 80
    assert "Change allowed, refund for 50.00 GBP; 512 kg CO2" in text
    assert "Outbound: Light (on this leg: change not allowed, refund unknown)" in text
    assert "Change for 75.00 GBP, refund not allowed" in text
    assert "Change unknown, refund free" in text
    assert "Outbound: brand unknown" in text
    assert "AF 6 CDG-JFK: Economy, Boeing 777-300, bags 0 checked, 1 carry-on" in text
    assert "AF 12 CDG-JFK: Economy, Boeing 777-300, bags 2 checked, ? carry-on" in text


@pytest.mark.parametrize("args, option", [(["--bags", "4"], "--bags"), (["--bags", "x"], "--bags")])
def test_bad_bags_is_one_line_naming_the_option(args, option):
    result = run(["--from", "OSL", "--to", "FCO", "--depart", day(30), "--one-way"] + args)
    assert result.exit_code == 2
    assert_one_error_line(result.stderr, option)


# ---------------------------------------------------------------------------
# The real captures: conditions all null, bags mostly not listed.

# Per offer: (checked bags of each flight, brand, aircraft, emissions).
CAPTURED = {
    "duffelhq-ruby-lhr-jfk.json": [
        ([None, None], None, ["Airbus A321neo", "Airbus A321neo"], 306),
        ([None, None], None, ["Boeing 777-300ER", "Boeing 787-9"], 778),
        ([None, None], None, ["Boeing 737-800 (winglets)/BBJ2", "Boeing 787-9"], 479),
        ([1, 1], "Economy", ["Airbus A320", "Airbus A330-300"], 354),
        ([1, 1], "Economy", ["Airbus A320neo", "Airbus A340-600"], 823),
    ],
    "airheartdev-go-jfk-aus.json": [
        ([None], "Blue Basic", ["Airbus A320"], 114),
        ([None], "Economy", ["Boeing 737-800"], 116),
        ([None, None], "Main Cabin", ["Boeing 757-200 (winglets)", "Airbus A319"], 257),
    ],
}


@pytest.mark.parametrize("name", sorted(CAPTURED))
def test_captured_fares(name):
    page = capture(name)
    offers, left_out = translate.offers(page["data"], 1)
    assert left_out == {}
    for offer, raw, (bags, brand, aircraft, emissions) in zip(offers, page["data"], CAPTURED[name]):
        (leg,) = offer.legs
        assert [segment.checked_bags for segment in leg.segments] == bags
        assert [segment.carry_on_bags for segment in leg.segments] == [None] * len(bags)
        assert [segment.aircraft for segment in leg.segments] == aircraft
        assert {(s.cabin, s.cabin_name) for s in leg.segments} == {("economy", "Economy")}
        assert (leg.fare_brand, offer.emissions_kg) == (brand, emissions)
        assert offer.conditions == leg.conditions == Conditions(None, None)
        assert offer.offer_id == raw["id"]
        expires = datetime.datetime.fromtimestamp(offer.expires_at, datetime.timezone.utc)
        assert expires.strftime("%Y-%m-%dT%H:%M:%S") == raw["expires_at"][:19]
        # Unknown is shown as unknown, never as "not allowed".
        shown = travel.read_answer({"data": [itinerary_json(offer)]}, False).itineraries[0]
        assert listing.fare_cell(shown) == "{}??".format(bags[0] if bags[0] is not None else "?")
        assert "Change unknown, refund unknown" in listing.fare_details(shown)[0]


@pytest.mark.parametrize(
    "raw, bags",
    [
        ([{"type": "checked", "quantity": 0}], 0),
        ([{"type": "checked", "quantity": 1}, {"type": "checked", "quantity": 1}], 2),
        ([{"type": "carry_on", "quantity": 1}], None),
        ([{"type": "checked", "quantity": "1"}], None),
        ([{"type": "checked", "quantity": True}], None),
        ([{"type": "checked", "quantity": 500}], None),
        ("none", None),
    ],
)
def test_checked_bags_of_odd_shapes(raw, bags):
    assert translate.bags_of([{"baggages": raw}], "checked") == bags


def checked(*quantities):
    return {"baggages": [{"type": "checked", "quantity": quantity} for quantity in quantities]}


@pytest.mark.parametrize(
    "passengers, bags",
    [
        ([checked(2), checked(1), checked(3)], 1),
        ([checked(2), checked()], None),
        ([checked(2), "a passenger"], None),
        ([], None),
        ([checked(15, 15)], 30),
        ([checked(1, -1, 3)], None),
        ([{"baggages": [{"type": "carry_on", "quantity": "x"}] + checked(1)["baggages"]}], 1),
    ],
)
def test_checked_bags_of_several_passengers_and_entries(passengers, bags):
    assert translate.bags_of(passengers, "checked") == bags


@pytest.mark.parametrize(
    "raw, condition",
    [
        (None, None),
        ({"allowed": None}, None),
        ({"allowed": "true"}, None),
        ({"allowed": False}, Condition(False)),
        (
            {"allowed": True, "penalty_amount": "12.5", "penalty_currency": "eur"},
            Condition(True, "12.5", "EUR"),
        ),
        ({"allowed": True, "penalty_amount": "-3", "penalty_currency": "X"}, Condition(True)),
    ],
)
def test_conditions_of_odd_shapes(raw, condition):
    assert translate.condition(raw) == condition


# ---------------------------------------------------------------------------
# The demo's fare families and dates

NOW = datetime.datetime(2027, 1, 4, 12, 0, tzinfo=datetime.timezone.utc).timestamp()


def demo(query_string):
    source = DemoSource(now=lambda: NOW)
    query = parse_query(query_string, today=datetime.date(2027, 1, 4))
    return [itinerary_json(offer) for offer in source.search(query)]


def one_way(origin, destination, date, extra=""):
    return demo(
        "fly_from={}&fly_to={}&date_from={}&date_to={}&flight_type=oneway&limit=200{}".format(
            origin, destination, date, date, extra
        )
    )


def test_demo_sells_each_flight_in_fare_families_cheapest_first():
    found = one_way("OSL", "FCO", "2027-03-14")
    by_flight = {}
    for item in found:
        flights = tuple(segment["flight_no"] for segment in item["route"])
        by_flight.setdefault(flights, []).append(item)
    assert found[0]["route"][0]["baggage"]["checked"] == min(
        item["route"][0]["baggage"]["checked"] for item in found
    )
    for family in by_flight.values():
        assert 2 <= len(family) <= 3
        assert [item["price"] for item in family] == sorted(item["price"] for item in family)
        bags = [item["route"][0]["baggage"]["checked"] for item in family]
        assert bags == sorted(bags) and bags[-1] == 2
        brands = [item["legs"][0]["fare_brand"] for item in family]
        assert len(set(brands)) == len(brands)
        dearest = family[-1]["conditions"]
        assert dearest["refund_before_departure"]["allowed"] is True
        for item in family:
            assert item["expires_at"] == "2027-01-04T12:{:02d}:00Z".format(OFFER_MINUTES)
            assert item["emissions_kg"] > 0
            assert {segment["cabin"] for segment in item["route"]} == {"economy"}


@pytest.mark.parametrize(
    "extra, check",
    [
        ("&bags=1", lambda item: item["route"][0]["baggage"]["checked"] >= 1),
        ("&refundable=1", lambda item: item["conditions"]["refund_before_departure"]["allowed"]),
        ("&changeable=1", lambda item: item["conditions"]["change_before_departure"]["allowed"]),
    ],
)
def test_demo_fare_filters(extra, check):
    everything = one_way("OSL", "FCO", "2027-03-14")
    kept = one_way("OSL", "FCO", "2027-03-14", extra)
    assert kept and len(kept) < len(everything)
    assert all(check(item) for item in kept)
    assert [item["id"] for item in kept] == [item["id"] for item in everything if check(item)]


def test_demo_emissions_grow_with_the_cabin_and_the_passengers():
    economy = one_way("OSL", "FCO", "2027-03-14")[0]
    business = one_way("OSL", "FCO", "2027-03-14", "&cabin=business")[0]
    two = one_way("OSL", "FCO", "2027-03-14", "&adults=2")[0]
    assert economy["id"] == two["id"]
    assert two["emissions_kg"] in (
        2 * economy["emissions_kg"] - 1,
        2 * economy["emissions_kg"],
        2 * economy["emissions_kg"] + 1,
    )
    assert business["emissions_kg"] > economy["emissions_kg"]
    assert {segment["cabin"] for segment in business["route"]} == {"business"}


def local_date(epoch, airport):
    return zones.airport_time(epoch, airport).date().isoformat()


@pytest.mark.parametrize(
    "origin, destination, date",
    [
        # Sydney is 11 hours ahead of UTC in October: its morning is the UTC day before.
        ("SYD", "LAX", "2027-10-30"),
        ("SYD", "LAX", "2027-10-31"),
        # New York's evening is the next UTC day.
        ("JFK", "LHR", "2027-01-23"),
        ("JFK", "LHR", "2027-01-24"),
        # Across the date line, both ways.
        ("AKL", "HNL", "2027-05-10"),
        ("HNL", "AKL", "2027-05-10"),
        # The days clocks change in Europe and in the United States.
        ("LHR", "JFK", "2027-03-28"),
        ("LHR", "JFK", "2027-10-31"),
        ("JFK", "LHR", "2027-03-14"),
        ("JFK", "LHR", "2027-11-07"),
    ],
)
def test_demo_dates_are_local_dates_of_the_origin(origin, destination, date):
    found = one_way(origin, destination, date)
    assert found
    assert {local_date(item["dTime"], item["flyFrom"]) for item in found} == {date}
    # The calendar's cheapest of that date is the plain search's cheapest.
    (cheapest,) = demo(
        "fly_from={}&fly_to={}&date_from={}&date_to={}&flight_type=oneway&limit=1"
        "&cheapest_per=date".format(origin, destination, date, date)
    )
    assert cheapest["departure_date"] == date
    assert (cheapest["id"], cheapest["price"]) == (found[0]["id"], found[0]["price"])


def test_a_demo_round_trip_returns_on_the_local_return_date():
    found = demo(
        "fly_from=LHR&fly_to=JFK&date_from=2027-01-17&date_to=2027-01-17&flight_type=round"
        "&return_from=2027-01-24&return_to=2027-01-24&limit=50"
    )
    assert found
    for item in found:
        back = [segment for segment in item["route"] if segment["return"] == 1]
        assert local_date(back[0]["dTime"], back[0]["flyFrom"]) == "2027-01-24"
        assert local_date(item["dTime"], item["flyFrom"]) == "2027-01-17"


# ---------------------------------------------------------------------------
# Saved answers


def saved_document(expires_at):
    found = one_way("OSL", "FCO", "2027-03-14")[:2]
    for item in found:
        item["expires_at"] = expires_at
    return {"search_id": "x", "currency": "EUR", "demo": True, "data": found}


@pytest.mark.parametrize(
    "expires_at, said",
    [("2020-01-01T10:00:00Z", True), ("9999-01-01T00:00:00Z", False), (None, False)],
)
def test_show_says_when_saved_offers_have_expired(tmp_path, expires_at, said):
    path = tmp_path / "old.json"
    path.write_text(json.dumps(saved_document(expires_at)), encoding="utf-8")
    result = run(["show", str(path), "--view", "json"])
    assert result.exit_code == 0, result.stderr
    expired = [line for line in result.stderr.splitlines() if "expired" in line]
    if said:
        (line,) = expired
        assert (
            "were fetched on" in line
            and "its offers have expired (at 2020-01-01 10:00 UTC)" in line
        )
    else:
        assert expired == []
    # Saved answers keep every fare field.
    shown = json.loads(result.stdout)["itineraries"][0]
    assert shown["expires_at"] == expires_at
    assert shown["legs"][0]["segments"][0]["baggage"]["checked"] == 0


@pytest.mark.parametrize(
    "origin, destination, accepted",
    [("HNL", "AKL", True), ("AKL", "HNL", False), ("NYC", "LON", True), ("LON", "NYC", False)],
)
def test_today_is_the_date_at_the_airport_a_leg_leaves(monkeypatch, origin, destination, accepted):
    from skarvel.service import query as query_module

    # 02:00 UTC on 10 May: still the 9th in Honolulu and New York, the 10th in
    # Auckland and London.
    now = datetime.datetime(2027, 5, 10, 2, 0, tzinfo=datetime.timezone.utc).timestamp()
    monkeypatch.setattr(query_module.time, "time", lambda: now)
    text = "fly_from={}&fly_to={}&date_from=2027-05-09&date_to=2027-05-09&flight_type=oneway"
    if accepted:
        assert parse_query(text.format(origin, destination)).date_from == datetime.date(2027, 5, 9)
    else:
        with pytest.raises(query_module.BadQuery, match="in the past .today is 2027-05-10"):
            parse_query(text.format(origin, destination))
    # The return leaves from the destination.
    back = "fly_from={}&fly_to={}&date_from=2027-05-10&date_to=2027-05-10&flight_type=round"
    back += "&return_from=2027-05-09&return_to=2027-05-10"
    if accepted:
        with pytest.raises(query_module.BadQuery, match="return_from"):
            parse_query(back.format(origin, destination))
    else:
        assert parse_query(back.format(origin, destination)).return_from == datetime.date(
            2027, 5, 9
        )


def test_a_date_over_at_the_airport_but_not_in_utc_is_not_refused(monkeypatch):
    from skarvel.service import query as query_module

    # 23:30 UTC on 9 May is already the 10th in Auckland; a client whose clock
    # says the 9th asks for it, and gets what has not left (nothing), not a refusal.
    now = datetime.datetime(2027, 5, 9, 23, 30, tzinfo=datetime.timezone.utc).timestamp()
    monkeypatch.setattr(query_module.time, "time", lambda: now)
    text = "fly_from=AKL&fly_to=HNL&date_from=2027-05-09&date_to=2027-05-09&flight_type=oneway"
    assert parse_query(text).date_from == datetime.date(2027, 5, 9)
    text = text.replace("2027-05-09", "2027-05-08")
    with pytest.raises(query_module.BadQuery, match="in the past .today is 2027-05-09"):
        parse_query(text)


@pytest.mark.parametrize("sort", ["date", "duration"])
def test_a_flight_s_fare_families_come_cheapest_first_in_every_sort(sort):
    found = one_way("OSL", "FCO", "2027-03-14", "&sort=" + sort)

    def flights(item):
        return [(segment["flight_no"], segment["dTime"]) for segment in item["route"]]

    pairs = [(a, b) for a, b in zip(found, found[1:]) if flights(a) == flights(b)]
    assert pairs
    assert all(a["price"] < b["price"] for a, b in pairs)
