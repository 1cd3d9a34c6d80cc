"""The views on the command line: one search for every view, data alone on
standard output for scripts, the price calendar, and `skarvel show`."""

import csv
import datetime
import io
import json
import os
import re
import select
import subprocess
import sys

import pytest
from support.builders import days, per_date_answer, typical_answer
from support.commands import ONE_WAY, ROUND_TRIP, UTC_NOTE, assert_one_error_line, future, run
from support.view_cases import CASES, case, leg_line, list_texts, utc_text

pytestmark = pytest.mark.usefixtures("skarvel_home")


def saved():
    with open("search_results.json", encoding="utf-8") as stream:
        return json.load(stream)


@pytest.mark.parametrize("view", ["list", "json", "csv"])
@pytest.mark.parametrize("trip", [ROUND_TRIP, ONE_WAY])
def test_every_view_makes_the_classic_request_and_saves_the_same_file(flight_service, view, trip):
    options = ["-c", "nok", "-r", "2", "-s", "duration", "--adults", "2", "--save"]
    classic = run(trip + options, flight_service)
    assert classic.exit_code == 0, classic.stderr
    classic_file = saved()
    os.remove("search_results.json")
    result = run(trip + options + ["--view", view], flight_service)
    assert result.exit_code == 0, result.stderr
    first, second = flight_service.queries
    assert second == first
    assert saved() == classic_file


def test_views_for_scripts_print_nothing_but_the_data(flight_service):
    result = run(ROUND_TRIP + ["--view", "json", "--adults", "3"], flight_service)
    assert result.exit_code == 0
    # notices (what is searched) on stderr, no banner, no progress
    assert [line[:16] for line in result.stderr.splitlines()] == ["[i] Searching OS"]
    document = json.loads(result.stdout)
    assert document["passengers"] == 3 and document["round_trip"] is True
    assert [trip["price_per_person"] for trip in document["itineraries"]] == [40, 40.33]
    result = run(ONE_WAY + ["--view", "csv"], flight_service)
    assert result.exit_code == 0 and "Searching" in result.stderr
    rows = list(csv.DictReader(io.StringIO(result.stdout)))
    assert [row["id"] for row in rows] == ["it0", "it1"]
    assert rows[0]["outbound_connections"] == "ZRH" and rows[0]["return_from"] == ""


def test_builtin_service_notice_goes_to_stderr_in_a_view_for_scripts():
    result = run(ONE_WAY + ["-r", "2", "--view", "json"])
    assert result.exit_code == 0, result.stderr
    assert json.loads(result.stdout)["demo"] is True
    assert "synthetic schedules" in result.stderr and "skarvel 0.1.0" not in result.stderr


@pytest.mark.parametrize(
    "args, reply, code, fragment",
    [
        (["--view", "json"], (503, b'{"error": "busy"}', "application/json"), 1, "busy"),
        (["--view", "csv", "-c", "xyz"], None, 2, "unknown currency code 'xyz'"),
        (["--view", "pdf"], None, 2, "Invalid value for '--view'"),
        (["--dates", "--view", "classic"], None, 2, "--dates shows the cheapest price per date"),
    ],
)
def test_failures_keep_their_exit_codes_and_leave_stdout_empty(
    flight_service, args, reply, code, fragment
):
    flight_service.reply = reply
    result = run(ROUND_TRIP + args, flight_service)
    assert result.exit_code == code
    assert result.stdout == ""
    # Beside the notices of a view for scripts (what is searched), one error line.
    assert_one_error_line(without_notices(result.stderr), fragment)


def without_notices(text):
    return "".join(line for line in text.splitlines(True) if not line.startswith("[i] "))


def write_config(skarvel_home, content):
    os.makedirs(skarvel_home, exist_ok=True)
    path = os.path.join(skarvel_home, "config.json")
    with open(path, "w") as stream:
        json.dump(content, stream)
    return path


@pytest.mark.parametrize(
    "env, config, args, shown",
    [
        ({"SKARVEL_VIEW": "list"}, {}, [], "list"),
        ({}, {"view": "JSON"}, [], "json"),
        ({"SKARVEL_VIEW": "csv"}, {"view": "json"}, [], "csv"),
        ({"SKARVEL_VIEW": "list"}, {}, ["--view", "classic"], "classic"),
        ({}, {"view": "json"}, ["--dates"], "json"),
        ({}, {"view": "classic"}, ["--dates"], "calendar"),
    ],
)
def test_a_default_view_from_the_environment_or_config(
    flight_service, monkeypatch, skarvel_home, env, config, args, shown
):
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    write_config(skarvel_home, config)
    # Prices per date come from the built-in demo service.
    result = run(ONE_WAY + args, None if "--dates" in args else flight_service)
    assert result.exit_code == 0, result.stderr
    out = result.stdout
    seen = {
        "list": "itineraries, local times" in out,
        "json": out.startswith('{"schema_version"'),
        "csv": out.startswith("number,id,price"),
        "classic": "| OSL -> ZRH -> FCO |" in out,
        "calendar": "Cheapest one-way OSL -> FCO" in out,
    }
    assert [view for view, there in seen.items() if there] == [shown], out


@pytest.mark.parametrize(
    "env, config, fragment",
    [
        (
            {"SKARVEL_VIEW": "lst"},
            {},
            "SKARVEL_VIEW: 'lst' is not a view; give one of classic, list",
        ),
        ({}, {"view": "table"}, "'view' in {}: 'table' is not a view"),
    ],
)
def test_a_bad_default_view_names_where_it_comes_from(
    monkeypatch, skarvel_home, env, config, fragment
):
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    path = write_config(skarvel_home, config)
    result = run(ONE_WAY)
    assert result.exit_code == 2
    assert_one_error_line(result.stderr, fragment.format(path))


@pytest.mark.parametrize(
    "args, reply, notes",
    [
        ([], None, 1),
        (["--details"], None, 1),
        (["--view", "list"], None, 0),
        (["--view", "json"], None, 0),
        ([], {"search_id": "x", "data": []}, 0),
    ],
)
def test_the_classic_tables_are_said_to_be_in_utc_once_after_them(
    flight_service, args, reply, notes
):
    if reply is not None:
        flight_service.answer(reply)
    result = run(ONE_WAY + args, flight_service)
    assert result.exit_code in (0, 4), result.stderr
    assert result.stderr.count(UTC_NOTE) == notes, result.stderr
    assert UTC_NOTE not in result.stdout
    if notes:
        assert result.stderr.strip().splitlines()[-1].startswith(UTC_NOTE)
        saved = run(ONE_WAY + ["--save"], flight_service)
        shown = run(["show"])
        assert saved.exit_code == shown.exit_code == 0, shown.stderr
        assert shown.stderr.count(UTC_NOTE) == 1


@pytest.mark.parametrize("columns, widest", [("80", 80), ("132", 132)])
def test_list_view_fits_the_terminal(flight_service, monkeypatch, columns, widest):
    monkeypatch.setenv("COLUMNS", columns)
    flight_service.answer(typical_answer({}))
    result = run(ROUND_TRIP + ["--view", "list", "--adults", "2"], flight_service)
    assert result.exit_code == 0, result.stderr
    lines = result.stdout.splitlines()
    title = "OSL -> FCO and back, 2027: 10 itineraries, local times, NOK for 2 passengers"
    lines = lines[lines.index(title) :]
    assert len(lines) == 3 + 2 * 10
    assert max(len(line) for line in lines) <= widest
    header = lines[2].split()
    assert header[2] == "Route"  # each leg's airports at any width
    if widest > 80:  # room for flight numbers
        assert header[-1] == "Flights"
        assert "LH 861, LH 232" in result.stdout and "BA 766 (SK)" in result.stdout
    else:
        assert header[-1] == "Airline"
    first, back = lines[3], lines[4]
    assert "Wed 10 Mar 07:05" in first and "FRA 1h 25m" in first and "1240 NOK" in first
    assert "Sun 21 Mar 13:30" in back and "LHR 1h 50m" in back and "avg 620" in back


def test_a_city_trip_in_a_pipe_names_each_legs_airports(monkeypatch):
    monkeypatch.setenv("COLUMNS", "80")
    trip = ["--from", "LON", "--to", "NYC", "--depart", future(30), "--return", future(37)]
    result = run(trip + ["--view", "list", "--adults", "2", "--children", "4,9"])
    assert result.exit_code == 0, result.stderr
    lines = result.stdout.splitlines()
    header = next(index for index, line in enumerate(lines) if line.split()[:2] == ["#", "Price"])
    assert max(len(line) for line in lines[header:]) <= 80
    # A leg's line names its airports; a narrow one may put its times under it.
    legs = [line for line in lines[header + 1 :] if re.search(r"\b[A-Z]{3}-[A-Z]{3}\b", line)]
    assert len(legs) == 2 * 10
    london, new_york = {"LHR", "LGW", "STN", "LTN", "LCY", "SEN"}, {"JFK", "EWR", "LGA"}
    for index, line in enumerate(legs):
        (route,) = re.findall(r"\b([A-Z]{3})-([A-Z]{3})\b", line)
        origin, destination = route if index % 2 == 0 else route[::-1]
        assert origin in london and destination in new_york, line
    # Two adults and two children: the price of one is an average, and says so.
    assert legs[1].split()[0] == "avg" and " each" not in result.stdout


def test_one_way_calendar(flight_service, monkeypatch):
    monkeypatch.setenv("COLUMNS", "80")
    dates = days(future(30), 10)
    prices = {date: 200 + index for index, date in enumerate(dates)}
    prices[dates[3]] = 150
    prices[dates[5]] = None
    flight_service.answer(per_date_answer(dates, price_of=lambda out, back: prices[out]))
    depart = "{}..{}".format(dates[0], dates[-1])
    result = run(
        ["--from", "OSL", "--to", "FCO", "--depart", depart, "--one-way", "--dates"], flight_service
    )
    assert result.exit_code == 0, result.stderr
    (query,) = flight_service.queries
    assert query["cheapest_per"] == "date" and query["limit"] == "10"
    out = result.stdout
    cheapest = datetime.date.fromisoformat(dates[3])
    assert "150*" in out and out.count("*") == 2  # the cell and the legend
    assert (
        "Cheapest: 150 EUR with --depart {} ({})".format(dates[3], cheapest.strftime("%a")) in out
    )
    lines = out.splitlines()
    lines = lines[lines.index("Cheapest one-way OSL -> FCO, EUR") :]
    # rows of weeks from Monday: each date above its price, a day without flights "-"
    assert lines[1].startswith("Departure dates ") and lines[4].split("|")[1].strip() == "Mon"
    date_line = next(i for i, line in enumerate(lines) if cheapest.strftime("%d %b") in line)
    column = lines[date_line].index(cheapest.strftime("%d %b"))
    assert lines[date_line + 1][column:].startswith("150*")
    gone = datetime.date.fromisoformat(dates[5]).strftime("%d %b")
    gone_line = next(i for i, line in enumerate(lines) if gone in line)
    assert lines[gone_line + 1][lines[gone_line].index(gone) :].startswith("-")
    assert max(len(line) for line in lines) <= 80


def test_round_trip_calendar_departures_by_returns(flight_service, monkeypatch):
    monkeypatch.setenv("COLUMNS", "80")
    departures, returns = days(future(30), 3), days(future(31), 9)
    flight_service.answer(
        per_date_answer(
            departures,
            returns,
            lambda out, back: 300 if (out, back) == (departures[1], returns[4]) else 400,
        )
    )
    window = "{}..{}"
    args = [
        "--from", "OSL", "--to", "FCO",
        "--depart", window.format(departures[0], departures[-1]),
        "--return", window.format(returns[0], returns[-1]),
        "--adults", "2", "--dates",
    ]  # fmt: skip
    result = run(args, flight_service)
    assert result.exit_code == 0, result.stderr
    (query,) = flight_service.queries
    # each return date from the departure on: 9 + 9 + 8 pairs
    assert query["cheapest_per"] == "date" and query["limit"] == "26"
    out = result.stdout
    assert "\nCheapest round trip OSL -> FCO, EUR for 2 passengers\n" in out
    assert "Cheapest: 300 EUR with --depart {} --return {}".format(departures[1], returns[4]) in out
    assert out.count("300*") == 1 and out.count("400") == 25
    # nine return columns do not fit 80 columns: the grid is cut in two blocks
    assert out.count("| Depart") == 2
    calendar = out[out.index("Cheapest round trip") :]
    assert max(len(line) for line in calendar.splitlines()) <= 80


def test_calendar_needs_a_service_that_prices_each_date(flight_service):
    result = run(ROUND_TRIP + ["--dates"], flight_service)  # a plain answer, without dates
    assert result.exit_code == 1
    assert_one_error_line(result.stderr, "without 'departure_date', so it does not price each date")


@pytest.mark.parametrize(
    "args, fragment",
    [
        (
            ["--depart", future(30) + ".." + future(250), "--one-way"],
            "the trip's windows hold 221 departure dates, more than the 200",
        ),
        (
            [
                "--depart",
                future(30) + ".." + future(44),
                "--return",
                future(45) + ".." + future(59),
            ],
            "hold 225 pairs of departure and return dates, more than the 200 one search can "
            "price; shorten --depart or --return",
        ),
    ],
)
def test_calendar_of_more_dates_than_one_search_prices(flight_service, args, fragment):
    result = run(["--from", "OSL", "--to", "FCO", "--dates"] + args, flight_service)
    assert result.exit_code == 2 and flight_service.queries == []
    assert_one_error_line(result.stderr, fragment)


def test_calendar_views_for_scripts_carry_the_dates(flight_service):
    dates = days(future(30), 3)
    flight_service.answer(per_date_answer(dates))
    depart = "{}..{}".format(dates[0], dates[-1])
    result = run(
        [
            "--from",
            "OSL",
            "--to",
            "FCO",
            "--depart",
            depart,
            "--one-way",
            "--dates",
            "--view",
            "json",
        ],
        flight_service,
    )
    assert result.exit_code == 0, result.stderr
    assert [trip["departure_date"] for trip in json.loads(result.stdout)["itineraries"]] == dates


@pytest.mark.parametrize("name", sorted(CASES))
def test_classic_stays_in_utc_where_the_list_is_local(flight_service, name):
    document, round_trip, legs = case(name)
    flight_service.answer(document)
    trip = ROUND_TRIP if round_trip else ONE_WAY
    classic = run(trip, flight_service)
    listed = run(trip + ["--view", "list"], flight_service)
    assert classic.exit_code == listed.exit_code == 0, classic.stderr + listed.stderr
    years = {leg[0][:4] for leg in legs} | {leg[1][:4] for leg in legs}
    for departs, arrives, _, _, day_offset, _ in legs:
        utc = datetime.datetime.fromisoformat(utc_text(departs).replace("Z", "+00:00"))
        assert "| {} |".format(utc.strftime("%a %d %b %H:%M")) in classic.stdout
        depart_text, arrive_text = list_texts(departs, arrives, day_offset, len(years) > 1)
        lines = listed.stdout.splitlines()
        assert "  {}  ".format(arrive_text) in lines[leg_line(lines, depart_text)]


def test_questions_of_a_view_for_scripts_stay_off_its_output(flight_service, skarvel_env):
    """Asked on a terminal, answered there; the data alone in the pipe."""
    master, slave = os.openpty()
    env = dict(skarvel_env, SKARVEL_API_URL=flight_service.url)
    process = subprocess.Popen(
        [sys.executable, "-m", "skarvel", "--view", "json", "--depart", future(30), "--one-way"],
        env=env,
        stdin=slave,
        stdout=subprocess.PIPE,
        stderr=slave,
    )
    os.close(slave)
    shown = b""
    for question, answer in (("From (airport code)", "OSL"), ("To (airport code)", "FCO")):
        while question.encode() not in shown:
            ready, _, _ = select.select([master], [], [], 30)
            assert ready, shown
            shown += os.read(master, 4096)
        os.write(master, answer.encode() + b"\n")
    out, _ = process.communicate(timeout=60)
    os.close(master)
    assert process.returncode == 0
    assert [trip["id"] for trip in json.loads(out.decode())["itineraries"]] == ["it0", "it1"]
