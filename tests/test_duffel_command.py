"""Real flights: the command with --source duffel, through the built-in
service, against the loopback imitation of Duffel (`fake_duffel`).

The tables the command prints are compared with what the served offers
say, their local times converted to UTC here with zoneinfo."""

import datetime
import decimal
import email.utils
import json
import os
import re
import subprocess
import sys
import time

import pytest
import requests
from support.commands import assert_one_error_line, run, without_utc_note
from support.fake_duffel import EXPIRED_TOKEN, LIVE_TOKEN, TOKEN

try:
    import zoneinfo
except ImportError:  # before 3.9
    from backports import zoneinfo

pytestmark = pytest.mark.usefixtures("skarvel_home")

TODAY = datetime.date.today()
UTC = datetime.timezone.utc


def day(offset):
    return (TODAY + datetime.timedelta(days=offset)).isoformat()


def search(args):
    return run(["--source", "duffel"] + list(args))


# ---------------------------------------------------------------------------
# What the offers say, and what the command printed


def tables(out):
    """Every grid table printed: a list of rows, each a list of cell texts."""
    found, rows, previous = [], [], ""
    for line in out.splitlines():
        if line.startswith("|"):
            rows.append([cell.strip() for cell in line.strip()[1:-1].split("|")])
        elif not (line.startswith("+") and not previous.startswith("+")) and rows:
            found.append(rows)
            rows = []
        previous = line
    if rows:
        found.append(rows)
    return found


def shown_time(text, zone_name):
    local = datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S")
    instant = local.replace(tzinfo=zoneinfo.ZoneInfo(zone_name)).astimezone(UTC)
    return instant.strftime("%a %d %b %H:%M")


def shown_duration(iso):
    found = re.match(r"PT(?:(\d+)H)?(?:(\d+)M)?\Z", iso)
    return "{}h {:02d}m".format(int(found.group(1) or 0), int(found.group(2) or 0))


# How null or odd fields are shown (see skarvel/service/duffel/translate.py).
CITY_WITHOUT_NAME = {"SNN": "Shannon"}
NAME_WITHOUT_CODE = {"Skylark Charter": "Skylark Charter"}


def city(place):
    return (
        place["city_name"]
        or (place["city"] or {}).get("name")
        or CITY_WITHOUT_NAME[place["iata_code"]]
    )


def carrier(airline):
    return airline["iata_code"] or NAME_WITHOUT_CODE[airline["name"]]


def number(text):
    return str(int(text)) if text and text.isdigit() else text or ""


def leg_rows(piece):
    rows = [["Airports", "Times (UTC)", "Flight", "Airline", "Operating flight", "Operated by"]]
    for segment in piece["segments"]:
        origin, destination = segment["origin"], segment["destination"]
        operator = carrier(segment["operating_carrier"])
        rows.append(
            [
                "{}({}) -> {}({})".format(
                    city(origin), origin["iata_code"], city(destination), destination["iata_code"]
                ),
                "{} -> {}".format(
                    shown_time(segment["departing_at"], origin["time_zone"]),
                    shown_time(segment["arriving_at"], destination["time_zone"]),
                ),
                number(segment["marketing_carrier_flight_number"]),
                carrier(segment["marketing_carrier"]),
                " ".join(
                    part
                    for part in (operator, number(segment["operating_carrier_flight_number"]))
                    if part
                ),
                operator,
            ]
        )
    return rows


def summary_row(piece, price):
    segments = piece["segments"]
    places = [segments[0]["origin"]["iata_code"]] + [
        s["destination"]["iata_code"] for s in segments
    ]
    return [
        " -> ".join(places),
        shown_time(segments[0]["departing_at"], segments[0]["origin"]["time_zone"]),
        shown_duration(piece["duration"]),
        shown_time(segments[-1]["arriving_at"], segments[-1]["destination"]["time_zone"]),
        price,
    ]


def expected_tables(offer, details=True):
    amount = format(decimal.Decimal(offer["total_amount"]).normalize(), "f")
    price = "{} {}".format(amount, offer["total_currency"])
    expected = []
    for number_of_slice, piece in enumerate(offer["slices"]):
        expected.append([summary_row(piece, price if number_of_slice == 0 else "x")])
        if details:
            expected.append(leg_rows(piece))
    return expected


def served_offers(fake):
    return [offer for offers in fake.offer_requests.values() for offer in offers]


def by_price(offers):
    return sorted(offers, key=lambda o: (decimal.Decimal(o["total_amount"]), o["id"]))


# ---------------------------------------------------------------------------
# Searches that succeed


def test_one_way_tables_are_what_the_offers_say(duffel):
    result = search(
        ["--from", "LHR", "--to", "JFK", "--depart", day(30), "--one-way"] + ["-d", "-c", "gbp"]
    )
    assert result.exit_code == 0, result.stderr
    assert without_utc_note(result.stderr) == ""
    lines = result.stdout.splitlines()
    assert lines[1] == (
        "[i] Searching real flights with Duffel through the built-in service (test mode: offers "
        "of Duffel's test airline and airline sandboxes, not for sale)....."
    )
    assert "priced these itineraries" not in result.stdout
    offers = by_price(served_offers(duffel))
    assert len(offers) == 4
    expected = [table for offer in offers for table in expected_tables(offer)]
    assert tables(result.stdout) == expected
    # Hand-checked against the timetable: 09:50 in London in winter or summer.
    assert "London(LHR) -> Shannon(SNN)" in result.stdout
    assert "| 412.3 GBP |" in result.stdout and "| 455 GBP |" in result.stdout


def test_what_is_sent_to_duffel(duffel):
    result = search(
        [
            "--from",
            "lhr",
            "--to",
            "jfk",
            "--depart",
            day(30),
            "--one-way",
            "-r",
            "3",
            "--adults",
            "2",
        ]
    )
    assert result.exit_code == 0, result.stderr
    (post,), (get,) = duffel.posts, duffel.gets
    for record in (post, get):
        headers = record["headers"]
        assert headers["Authorization"] == "Bearer " + TOKEN
        assert headers["Duffel-Version"] == "v2"
        assert headers["Accept"] == "application/json"
        assert headers["Accept-Encoding"] == "gzip"
    assert post["headers"]["Content-Type"] == "application/json"
    assert post["path"] == "/air/offer_requests"
    assert post["params"] == {"return_offers": "false", "supplier_timeout": "20000"}
    assert duffel.bodies() == [
        {
            "data": {
                "slices": [{"origin": "LHR", "destination": "JFK", "departure_date": day(30)}],
                "passengers": [{"type": "adult"}, {"type": "adult"}],
                "max_connections": 2,
            }
        }
    ]
    (request_id,) = duffel.offer_requests
    assert get["params"] == {
        "offer_request_id": request_id,
        "sort": "total_amount",
        "limit": "3",
        "max_connections": "2",
    }
    # Two passengers pay twice the fare.
    assert "| 575.16 GBP |" in result.stdout


def test_round_trip_in_another_currency_says_so(duffel):
    args = ["--from", "LHR", "--to", "JFK", "--depart", day(30), "--return", day(37)]
    result = search(args + ["-d", "-r", "3"])
    assert result.exit_code == 0, result.stderr
    notices = [line for line in result.stdout.splitlines() if "priced these" in line]
    assert notices == [
        "[i] Duffel priced these itineraries in GBP, not EUR; skarvel converts no prices."
    ]
    offers = by_price(served_offers(duffel))[:3]
    assert tables(result.stdout) == [t for offer in offers for t in expected_tables(offer)]
    # The return flights land the next morning in London.
    assert any("ZZ 1137" in line for line in result.stdout.splitlines())
    (body,) = duffel.bodies()
    assert [s["departure_date"] for s in body["data"]["slices"]] == [day(30), day(37)]
    assert [(s["origin"], s["destination"]) for s in body["data"]["slices"]] == [
        ("LHR", "JFK"),
        ("JFK", "LHR"),
    ]


def next_clock_change(zone_name, forward=True):
    """The next date after tomorrow on which clocks in `zone_name` go forward (or back)."""
    zone = zoneinfo.ZoneInfo(zone_name)
    for offset in range(2, 400):
        date = TODAY + datetime.timedelta(days=offset)
        before = datetime.datetime.combine(date, datetime.time(0)).replace(tzinfo=zone).utcoffset()
        after = datetime.datetime.combine(date, datetime.time(12)).replace(tzinfo=zone).utcoffset()
        if (after > before) if forward else (after < before):
            return date
    raise AssertionError("no clock change within 400 days")


def test_the_day_clocks_go_forward(duffel):
    change = next_clock_change("Europe/London").isoformat()
    result = search(
        ["--from", "LHR", "--to", "CDG", "--depart", change, "--one-way", "-d", "-c", "gbp"]
    )
    assert result.exit_code == 0, result.stderr
    (offer,) = served_offers(duffel)
    assert tables(result.stdout) == expected_tables(offer)
    # 06:00 in London that morning is already summer time: 05:00 UTC, and
    # 08:15 in Paris is 06:15 UTC.
    shown = datetime.date.fromisoformat(change).strftime("%a %d %b")
    assert "{} 05:00 -> {} 06:15".format(shown, shown) in result.stdout


def test_across_the_date_line(duffel):
    args = [
        "--from",
        "AKL",
        "--to",
        "HNL",
        "--depart",
        day(40),
        "--return",
        day(47),
        "-d",
        "-c",
        "gbp",
    ]
    result = search(args)
    assert result.exit_code == 0, result.stderr
    (offer,) = served_offers(duffel)
    assert tables(result.stdout) == expected_tables(offer)
    # Leaves Auckland at 23:00 and lands in Honolulu (UTC-10 all year) at
    # 09:30 by the clock of the same date: 19:30 UTC, the date it left in UTC.
    outbound = tables(result.stdout)[0][0]
    assert outbound[3].endswith(" 19:30") and outbound[1][:10] == outbound[3][:10]
    assert outbound[1][-5:] in ("10:00", "11:00")  # 23:00 at UTC+13 in summer, +12 in winter
    # Home: leaves at 14:25 (00:25 UTC the next day) and lands two dates later by the clock.
    back = offer["slices"][1]["segments"][0]
    assert (
        back["arriving_at"][:10]
        == (datetime.date.fromisoformat(day(47)) + datetime.timedelta(days=1)).isoformat()
    )


@pytest.mark.parametrize("sort", ["price", "duration", "quality", "date"])
def test_date_window_is_one_offer_request_per_date(duffel, sort):
    args = ["--from", "LHR", "--to", "JFK", "--depart", day(30) + ".." + day(32), "--one-way"]
    result = search(args + ["-c", "gbp", "-r", "5", "-s", sort])
    assert result.exit_code == 0, result.stderr
    assert sorted(b["data"]["slices"][0]["departure_date"] for b in duffel.bodies()) == [
        day(30),
        day(31),
        day(32),
    ]
    pages = {get["params"]["offer_request_id"]: get["params"] for get in duffel.gets}
    assert len(pages) == 3
    for params in pages.values():
        assert params["sort"] == {"duration": "total_duration"}.get(sort, "total_amount")
        assert params["limit"] == ("5" if sort in ("price", "duration") else "200")
    rows = [table[0] for table in tables(result.stdout)]
    offers = served_offers(duffel)

    def seconds(offer):
        return sum(leg_seconds(piece["duration"]) for piece in offer["slices"])

    def departure(offer):
        first = offer["slices"][0]["segments"][0]
        local = datetime.datetime.strptime(first["departing_at"], "%Y-%m-%dT%H:%M:%S")
        return local.replace(tzinfo=zoneinfo.ZoneInfo(first["origin"]["time_zone"]))

    def ties(offer):
        return (decimal.Decimal(offer["total_amount"]), seconds(offer), departure(offer))

    if sort == "quality":
        # Price and duration each relative to the best: 389.99 over 7h50
        # scores below 287.58 over 12h55 and 412.30 over 8h05.
        assert rows[0][4] == "389.99 GBP" and rows[0][2] == "7h 50m"
        return
    key = {
        "price": ties,
        "duration": lambda o: (seconds(o),) + ties(o),
        "date": lambda o: (departure(o),) + ties(o),
    }[sort]
    expected = [
        expected_tables(offer, details=False)[0][0] for offer in sorted(offers, key=key)[:5]
    ]
    assert rows == expected


def leg_seconds(iso):
    found = re.match(r"PT(?:(\d+)H)?(?:(\d+)M)?\Z", iso)
    return int(found.group(1) or 0) * 3600 + int(found.group(2) or 0) * 60


def test_no_offers_is_none_found_not_an_error(duffel):
    result = search(["--from", "PVD", "--to", "RAI", "--depart", day(20), "--one-way", "--save"])
    assert result.exit_code == 4, result.stderr
    assert tables(result.stdout) == []
    assert result.stderr.startswith(
        "No flights found for PVD (Providence) to RAI (Praia); departing "
    )
    assert "Error" not in result.stderr
    with open("search_results.json", encoding="utf-8") as stream:
        saved = json.load(stream)
    assert saved["data"] == [] and saved["demo"] is False


def test_live_token_says_so(duffel, monkeypatch):
    monkeypatch.setenv("DUFFEL_ACCESS_TOKEN", LIVE_TOKEN)
    result = run(["--from", "ORK", "--to", "LHR", "--depart", day(10), "--one-way", "-c", "gbp"])
    assert result.exit_code == 0, result.stderr
    assert (
        "(live mode: real airline offers; each search counts for the token's search-to-book ratio)"
        in result.stdout
    )


def test_token_in_the_config_file_and_duffel_without_source(duffel, skarvel_home, monkeypatch):
    monkeypatch.delenv("DUFFEL_ACCESS_TOKEN")
    os.makedirs(skarvel_home)
    with open(os.path.join(skarvel_home, "config.json"), "w") as stream:
        json.dump({"duffel_token": TOKEN}, stream)
    result = run(["--from", "ORK", "--to", "LHR", "--depart", day(10), "--one-way"])
    assert result.exit_code == 0, result.stderr
    assert "Searching real flights with Duffel" in result.stdout
    # The demo on request.
    result = run(
        ["--from", "ORK", "--to", "LHR", "--depart", day(10), "--one-way", "--source", "demo"]
    )
    assert "synthetic schedules" in result.stdout and len(duffel.posts) == 1


# ---------------------------------------------------------------------------
# The protocol's filters and cheapest_per, through the service


def ask(url, **params):
    base = {
        "fly_from": "LHR",
        "fly_to": "JFK",
        "date_from": day(30),
        "date_to": day(30),
        "flight_type": "oneway",
        "curr": "GBP",
    }
    base.update(params)
    return requests.get(url, params=base, timeout=30)


def test_filters_become_duffel_fields(duffel, duffel_service):
    answer = ask(
        duffel_service,
        flight_type="round",
        return_from=day(37),
        return_to=day(37),
        max_stops="0",
        cabin="premium",
        adults="2",
        children="9,1",
        depart_window="08:00-10:00",
        return_arrive_window="05:00-07:00",
    )
    assert answer.status_code == 200, answer.text
    (body,) = duffel.bodies()
    assert body["data"] == {
        "slices": [
            {
                "origin": "LHR",
                "destination": "JFK",
                "departure_date": day(30),
                "departure_time": {"from": "08:00", "to": "10:00"},
            },
            {
                "origin": "JFK",
                "destination": "LHR",
                "departure_date": day(37),
                "arrival_time": {"from": "05:00", "to": "07:00"},
            },
        ],
        "passengers": [{"type": "adult"}, {"type": "adult"}, {"age": 9}, {"age": 1}],
        "max_connections": 0,
        "cabin_class": "premium_economy",
    }
    assert duffel.gets[0]["params"]["max_connections"] == "0"
    ids = [item["id"] for item in answer.json()["data"]]
    # Direct, leaving 08:00-10:00 and back by 06:35: the ZZ and BA outbound flights, ZZ 1137 home.
    assert len(ids) == 2
    for item in answer.json()["data"]:
        assert [len(route) for route in item["routes"]] == [2, 2]
        assert item["route"][-1]["flight_no"] == 1137


def test_the_command_s_filters_reach_duffel_and_are_stored(duffel):
    trip = ["--from", "LHR", "--to", "JFK", "--depart", day(30), "--one-way", "-c", "gbp"]
    filters = ["--direct", "--cabin", "business", "--children", "4", "--depart-time", "8:00..10:00"]
    result = search(trip + filters + ["--max-price", "2000"])
    assert result.exit_code in (0, 4), result.stderr
    (body,) = duffel.bodies()
    assert body["data"]["max_connections"] == 0 and body["data"]["cabin_class"] == "business"
    assert body["data"]["passengers"] == [{"type": "adult"}, {"age": 4}]
    assert body["data"]["slices"][0]["departure_time"] == {"from": "08:00", "to": "10:00"}
    again = search(["--previous", "-c", "gbp"])
    assert again.exit_code == result.exit_code, again.stderr
    assert duffel.bodies()[-1]["data"] == body["data"]


def test_filters_are_checked_again_where_duffel_ignores_them(duffel, duffel_service, monkeypatch):
    from support import fake_duffel

    monkeypatch.setattr(fake_duffel, "window_passes", lambda window, local: True)
    answer = ask(duffel_service, depart_window="09:00-10:00", max_price="420")
    assert answer.status_code == 200, answer.text
    # 08:25 (BA) and 13:05 are out of the window, 09:50 (EI, 287.58) and 09:20 (ZZ, 412.30) in.
    assert [item["price"] for item in answer.json()["data"]] == [287.58, 412.3]
    answer = ask(duffel_service, max_price="300")
    assert [item["price"] for item in answer.json()["data"]] == [287.58]


def test_price_limit_in_another_currency_is_refused(duffel, duffel_service):
    answer = ask(duffel_service, curr="EUR", max_price="400")
    assert answer.status_code == 400
    assert answer.json()["parameter"] == "max_price"
    assert "Duffel prices these offers in GBP" in answer.json()["error"]


def test_cheapest_per_date(duffel, duffel_service):
    answer = ask(
        duffel_service,
        flight_type="round",
        date_to=day(31),
        return_from=day(37),
        return_to=day(38),
        cheapest_per="date",
    )
    assert answer.status_code == 200, answer.text
    data = answer.json()["data"]
    assert len(duffel.posts) == 4
    assert [(item["departure_date"], item["return_date"]) for item in data] == [
        (day(30), day(37)),
        (day(30), day(38)),
        (day(31), day(37)),
        (day(31), day(38)),
    ]
    # The cheapest of each: EI out (287.58), BA home (350.00).
    assert {item["price"] for item in data} == {637.58}
    assert answer.json()["currency"] == "GBP"


def test_too_many_offer_requests_are_refused(duffel, duffel_service):
    answer = ask(
        duffel_service, flight_type="round", date_to=day(33), return_from=day(37), return_to=day(40)
    )
    assert answer.status_code == 400 and duffel.posts == []
    assert answer.json()["parameter"] == "date_to"
    assert "16 pairs of dates need as many Duffel offer requests" in answer.json()["error"]
    assert "at most 14" in answer.json()["error"]


# ---------------------------------------------------------------------------
# Failures: one line, an exit code, no file, and never the token


ONE_WAY = ["--from", "LHR", "--to", "JFK", "--depart", day(30), "--one-way", "-c", "gbp"]
NOISY = "Field 'departure_date' \x1b[31mmust\x1b[0m be\nafter today " + "y" * 400
HTML_SERVER = (
    "error",
    500,
    "api_error",
    "internal_server_error",
    "Something went wrong on our side.",
)
FAILURES = [
    # (faults of POST, faults of GET, extra options, exit code, what the line says)
    (
        [
            (
                "error",
                401,
                "authentication_error",
                "expired_access_token",
                "The access token you provided has expired.",
            )
        ],
        [],
        [],
        2,
        "DUFFEL_ACCESS_TOKEN: Duffel refused the access token: The access token you provided has expired (expired_access_token); put a valid Duffel access token there",
    ),
    (
        [
            (
                "error",
                403,
                "authentication_error",
                "insufficient_permissions",
                "The token lacks a permission.",
            )
        ],
        [],
        [],
        2,
        "DUFFEL_ACCESS_TOKEN: Duffel's access token may not search offers: The token lacks a permission (insufficient_permissions)",
    ),
    (
        [("error", 422, "validation_error", "invalid_date", NOISY)],
        [],
        [],
        2,
        "Duffel refused the search: Field 'departure_date' [31mmust [0m be after today yyy",
    ),
    (
        [
            (
                "error",
                400,
                "invalid_request_error",
                "unsupported_version",
                "The version v1 is no longer supported.",
            )
        ],
        [],
        [],
        1,
        "Duffel refused skarvel's request: The version v1 is no longer supported (unsupported_version)",
    ),
    (
        [("rate_limited", {"Retry-After": "120"})],
        [],
        [],
        1,
        "Duffel's rate limit for this token is reached (rate_limit_exceeded); try again in 2 minutes",
    ),
    (
        [("rate_limited", {"Retry-After": "1"}), ("rate_limited", {"Retry-After": "1"})],
        [],
        [],
        1,
        "try again in 1 second",
    ),
    (
        [("rate_limited", {"ratelimit-reset": None})],
        [],
        [],
        1,
        "try again in a minute (Duffel gave no time)",
    ),
    (
        [HTML_SERVER],
        [],
        [],
        1,
        "Duffel failed: Something went wrong on our side (internal_server_error); try again later",
    ),
    (
        ["html_502"],
        [],
        [],
        1,
        "Duffel failed: 502 Bad Gateway (not JSON: an HTML page); try again later",
    ),
    (
        [("error", 503, "api_error", "service_unavailable", "Down for maintenance")],
        [],
        [],
        1,
        "Duffel failed: Down for maintenance",
    ),
    (
        [("error", 504, "api_error", "gateway_timeout", "Timed out")],
        [],
        [],
        1,
        "Duffel timed out: Timed out (gateway_timeout); try again later or raise --timeout",
    ),
    (
        [("slow", 20)],
        [],
        ["--timeout", "3"],
        1,
        "Duffel did not answer within 3 seconds; try again later or raise --timeout",
    ),
    (
        [],
        [],
        ["-c", "eur", "--max-price", "400"],
        2,
        "--max-price is in EUR but Duffel prices these offers in GBP, and skarvel converts no "
        "prices; give --max-price in GBP with --currency GBP; check --max-price",
    ),
    (
        ["truncated"],
        [],
        [],
        1,
        "Duffel's answer broke off before its end; the connection was cut: try again in a moment",
    ),
    (
        ["hang_up"],
        [],
        [],
        1,
        ": the connection failed; check the network connection (and HTTPS_PROXY, if one is "
        "needed), then try again",
    ),
    (["not_json"], [], [], 1, "Duffel answered 200 OK without a JSON object"),
    (["broken_gzip"], [], [], 1, "Duffel's answer could not be decompressed (gzip)"),
    ([], [HTML_SERVER], [], 1, "Duffel failed: Something went wrong on our side"),
    ([], [("slow", 20)], ["--timeout", "3"], 1, "Duffel did not answer within 3 seconds"),
    (
        [],
        [],
        ["--depart", day(30) + ".." + day(50)],
        2,
        "21 departure dates need as many Duffel offer requests, one search at most 14: "
        "search departures {}..{}, then {}..{}; check --depart".format(
            day(30), day(43), day(44), day(50)
        ),
    ),
]


@pytest.mark.parametrize(
    "depart, back, proposed",
    [
        (
            (30, 33),
            (37, 41),
            "20 pairs of dates need as many Duffel offer requests, one search at most 14: search "
            "departures {}..{}, then {}..{}, each returning {}..{}; check --return".format(
                day(30), day(31), day(32), day(33), day(37), day(41)
            ),
        ),
        (
            (30, 30),
            (31, 50),
            "20 pairs of dates need as many Duffel offer requests, one search at most 14: search "
            "at most 14 return dates, such as {} returning {}..{}; check --return".format(
                day(30), day(31), day(44)
            ),
        ),
    ],
)
def test_round_trip_dates_past_the_bound_are_refused_with_searches_that_fit(
    duffel, depart, back, proposed
):
    windows = ["--depart", "{}..{}".format(day(depart[0]), day(depart[1]))]
    windows += ["--return", "{}..{}".format(day(back[0]), day(back[1]))]
    result = search(["--from", "LHR", "--to", "JFK", "-c", "gbp", "--dates"] + windows)
    assert result.exit_code == 2
    assert_one_error_line(result.stderr, proposed)
    assert duffel.posts == []


def assert_no_token(result, *paths):
    shown = result.stdout + result.stderr
    for secret in (TOKEN, TOKEN[12:], EXPIRED_TOKEN):
        assert secret not in shown
        for path in paths:
            if os.path.exists(path):
                with open(path, encoding="utf-8") as stream:
                    assert secret not in stream.read()


@pytest.mark.parametrize("debug", [False, True], ids=["plain", "debug"])
@pytest.mark.parametrize("posts, gets, extra, code, fragment", FAILURES)
def test_failures_end_in_one_line_without_the_token(
    duffel, skarvel_home, debug, posts, gets, extra, code, fragment
):
    duffel.fail("POST", *posts)
    duffel.fail("GET", *gets)
    result = search(ONE_WAY + extra + ["--save"] + (["--debug"] if debug else []))
    assert result.exit_code == code, result.stderr
    if debug:
        assert "Traceback" in result.stderr
        last = result.stderr.strip().splitlines()[-1]
        assert last.startswith("Error: ") and fragment in last, last
    else:
        assert_one_error_line(result.stderr, fragment)
    assert not os.path.exists("search_results.json")
    assert_no_token(result, os.path.join(skarvel_home, "previous_search.json"))


def test_one_wait_for_the_rate_limit(duffel):
    duffel.fail("POST", ("rate_limited", {"Retry-After": "1"}))
    reset = email.utils.formatdate(time.time() + 1, usegmt=True)
    duffel.fail("GET", ("rate_limited", {"ratelimit-reset": reset}))
    result = search(ONE_WAY + ["-r", "1"])
    assert result.exit_code == 0, result.stderr
    assert len(duffel.posts) == 2 and len(duffel.gets) == 2
    assert "| 287.58 GBP |" in result.stdout


def test_every_other_request_stops_after_one_failure(duffel):
    duffel.fail(
        "POST",
        (
            "error",
            401,
            "authentication_error",
            "access_token_not_found",
            "The access token used is not valid.",
        ),
    )
    duffel.tokens.clear()
    result = search(ONE_WAY[:4] + ["--depart", day(30) + ".." + day(43), "--one-way"])
    assert result.exit_code == 2
    assert_one_error_line(result.stderr, "DUFFEL_ACCESS_TOKEN: Duffel refused the access token")
    # Fourteen dates, five at a time: the first round fails and no other starts.
    assert duffel.gets == [] and len(duffel.posts) <= 5


@pytest.mark.parametrize("debug", [False, True], ids=["plain", "debug"])
def test_a_good_search_shows_and_keeps_no_token(duffel, skarvel_home, debug):
    result = search(ONE_WAY + ["--save", "-d"] + (["--debug"] if debug else []))
    assert result.exit_code == 0, result.stderr
    if debug:
        assert "/air/offer_requests" in result.stderr
    assert_no_token(
        result, "search_results.json", os.path.join(skarvel_home, "previous_search.json")
    )
    with open("search_results.json", encoding="utf-8") as stream:
        assert len(json.load(stream)["data"]) == 4


@pytest.mark.parametrize(
    "env, config, code, fragment",
    [
        (
            {"DUFFEL_ACCESS_TOKEN": None},
            None,
            2,
            "--source: the Duffel source needs an access token; put one in DUFFEL_ACCESS_TOKEN or as 'duffel_token' in ",
        ),
        (
            {"DUFFEL_ACCESS_TOKEN": "duffel_test_nope"},
            None,
            2,
            "DUFFEL_ACCESS_TOKEN: Duffel refused the access token: The access token used is not valid (access_token_not_found)",
        ),
        (
            {"DUFFEL_ACCESS_TOKEN": None},
            {"duffel_token": "duffel_test_nope"},
            2,
            "'duffel_token' in ",
        ),
        ({"DUFFEL_ACCESS_TOKEN": None}, {"duffel_token": 42}, 2, "'duffel_token' in "),
        (
            {"DUFFEL_ACCESS_TOKEN": "two words"},
            None,
            2,
            "DUFFEL_ACCESS_TOKEN: the Duffel access token is not a token",
        ),
        (
            {"SKARVEL_DUFFEL_URL": "http://192.0.2.1:8080"},
            None,
            2,
            "SKARVEL_DUFFEL_URL: 'http://192.0.2.1:8080' must be an https:// URL, or http:// to a loopback address",
        ),
        (
            {"SKARVEL_DUFFEL_URL": "ftp://127.0.0.1"},
            None,
            2,
            "SKARVEL_DUFFEL_URL: 'ftp://127.0.0.1' must be an https:// URL",
        ),
        (
            {"SKARVEL_DUFFEL_URL": "https://user:pw@host"},
            None,
            2,
            "is not a URL of the form https://host[:port][/path]",
        ),
        (
            {"SKARVEL_SOURCE": "real"},
            None,
            2,
            "SKARVEL_SOURCE: 'real' is not a source; choose demo or duffel",
        ),
        ({}, {"source": "real"}, 2, "'source' in "),
    ],
)
def test_settings_at_fault_are_named(
    duffel, skarvel_home, monkeypatch, env, config, code, fragment
):
    for name, value in env.items():
        if value is None:
            monkeypatch.delenv(name, raising=False)
        else:
            monkeypatch.setenv(name, value)
    if config is not None:
        os.makedirs(skarvel_home)
        with open(os.path.join(skarvel_home, "config.json"), "w") as stream:
            json.dump(config, stream)
    args = (
        ONE_WAY
        if "SKARVEL_SOURCE" in env or config and "source" in config
        else ["--source", "duffel"] + ONE_WAY
    )
    result = run(args)
    assert result.exit_code == code
    assert_one_error_line(result.stderr, fragment)
    assert "nope" not in result.stderr and "two words" not in result.stderr


def test_api_url_wins_over_the_source(duffel, flight_service):
    result = run(["--source", "duffel", "--api-url", flight_service.url] + ONE_WAY)
    assert result.exit_code == 0, result.stderr
    assert duffel.posts == [] and len(flight_service.queries) == 1
    assert "Duffel" not in result.stdout
    assert without_utc_note(result.stderr) == (
        "Warning: --source is not used: the search goes to the service given by --api-url\n"
    )


# ---------------------------------------------------------------------------
# The service on its own


def test_standalone_service_answers_from_duffel(duffel, skarvel_env):
    env = dict(skarvel_env, DUFFEL_ACCESS_TOKEN=TOKEN, SKARVEL_DUFFEL_URL=duffel.url)
    standalone = subprocess.Popen(
        [sys.executable, "-m", "skarvel.service", "--source", "duffel", "--port", "0"],
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
    )
    try:
        banner = standalone.stdout.readline()
        assert banner.startswith("Flight search with real offers from Duffel (test mode:"), banner
        url = re.search(r"on (http://\S+)", banner).group(1)
        answer = ask(url)
        assert answer.status_code == 200 and answer.json()["currency"] == "GBP"
        assert len(answer.json()["data"]) == 4
    finally:
        standalone.terminate()
        standalone.wait(10)
    no_token = dict(env)
    del no_token["DUFFEL_ACCESS_TOKEN"]
    refused = subprocess.run(
        [sys.executable, "-m", "skarvel.service", "--source", "duffel", "--port", "0"],
        env=no_token,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
        timeout=60,
    )
    assert refused.returncode == 2
    assert_one_error_line(refused.stderr, "--source: the Duffel source needs an access token")


def test_offers_that_cannot_be_read(duffel, monkeypatch):
    from support import fake_duffel

    real = fake_duffel.offers_for

    def with_broken_prices(*args):
        offers = real(*args)
        for offer in offers[1:]:
            offer["total_currency"] = "pounds"
        return offers

    monkeypatch.setattr(fake_duffel, "offers_for", with_broken_prices)
    result = search(ONE_WAY + ["--debug"])
    # The readable one is shown; the others are left out, said only in the debug records.
    assert result.exit_code == 0, result.stderr
    assert len(tables(result.stdout)) == 1
    assert (
        result.stderr.count("left out: a total_currency of 'POUNDS' that is not a currency code")
        == 3
    )

    def all_broken(*args):
        offers = real(*args)
        for offer in offers:
            offer["slices"][0]["segments"][0]["departing_at"] = "soon"
        return offers

    monkeypatch.setattr(fake_duffel, "offers_for", all_broken)
    result = search(ONE_WAY)
    assert result.exit_code == 1
    assert_one_error_line(
        result.stderr,
        "Duffel answered offers that cannot be read (4 of them; the first: a time 'soon' at LHR",
    )


def test_ctrl_c_while_duffel_is_slow_ends_at_once(duffel, skarvel_env):
    import signal

    from support.commands import skarvel_process

    duffel.fail("POST", *[("slow", 30)] * 3)
    env = dict(skarvel_env, DUFFEL_ACCESS_TOKEN=TOKEN, SKARVEL_DUFFEL_URL=duffel.url)
    process = skarvel_process(ONE_WAY[:5] + [day(30) + ".." + day(32), "--one-way", "--save"], env)
    deadline = time.monotonic() + 30
    while len(duffel.posts) < 3 and time.monotonic() < deadline:
        time.sleep(0.05)
    interrupted = time.monotonic()
    process.send_signal(signal.SIGINT)
    out, err = process.communicate(timeout=30)
    assert process.returncode == 130
    assert_one_error_line(err, "interrupted; nothing was saved")
    # Nothing waits for the requests still out at Duffel.
    assert time.monotonic() - interrupted < 5
    assert os.listdir(".") == []
