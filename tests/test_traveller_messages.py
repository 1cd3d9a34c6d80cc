"""The command as a traveller meets it: what it says when nothing is found,
the questions, what is searched, saves, messages that point at the fix,
pipes and colours."""

import datetime
import json
import os
import re
import subprocess
import sys
import time

import pytest
from support.commands import ONE_WAY, ROUND_TRIP, assert_one_error_line, future, run
from support.terminal import Terminal

from skarvel.cli import command as cli
from skarvel.service.demo.source import DemoSource
from skarvel.service.query import parse_query
from skarvel.trip import info
from skarvel.trip import stored as store

pytestmark = pytest.mark.usefixtures("skarvel_home")


def saved_answer():
    with open("search_results.json", encoding="utf-8") as stream:
        return json.load(stream)


# --- nothing found ---------------------------------------------------------


def test_an_empty_answer_says_so_with_what_to_try(flight_service):
    flight_service.answer({"search_id": "x", "data": []})
    result = run(ONE_WAY[:-1] + ["--one-way", "--direct"], flight_service)
    assert result.exit_code == 4
    line = result.stderr.strip()
    assert line.startswith("No flights found for OSL (Oslo) to FCO (Rome); departing ")
    assert "one-way; 1 adult; direct only." in line
    assert (
        "nearby airports or a city code" in line and "fewer filters (--direct/--max-stops)" in line
    )
    assert "[#] Publishing flight schedules....." in result.stdout


def test_a_route_nobody_flies_is_none_found_not_silence():
    # The two airports are closer than any flight goes.
    result = run(["--from", "LHR", "--to", "LGW", "--depart", future(30), "--one-way"])
    assert result.exit_code == 4
    assert result.stderr.startswith(
        "No flights found for LHR (London) to LGW (London); departing " + future(30)
    )
    assert "a wider date window (--depart {}..YYYY-MM-DD)".format(future(30)) in result.stderr


@pytest.mark.parametrize(
    "places, hint",
    [
        (("OSL", "SYD"), "nearby airports; "),
        (("FCO", "OSL"), "nearby airports or a city code (ROM for all of Rome's airports); "),
        (
            ("LHR", "JFK"),
            "nearby airports or a city code (LON for all of London's airports or NYC for all "
            "of New York's airports); ",
        ),
        (("LON", "EWR"), "a city code (NYC for all of New York's airports); "),
    ],
)
def test_no_results_suggest_the_city_codes_of_the_trips_own_places(flight_service, places, hint):
    flight_service.answer({"search_id": "x", "data": []})
    trip = ["--from", places[0], "--to", places[1], "--depart", future(30), "--one-way"]
    result = run(trip + ["--max-stops", "1"], flight_service)
    assert result.exit_code == 4
    assert hint in result.stderr, result.stderr
    for code in ("LON", "NYC", "ROM"):
        assert (code + " for all") not in result.stderr or code in hint


# --- the questions ---------------------------------------------------------


def test_prompts_check_answers_against_earlier_ones_and_ask_again(flight_service, skarvel_env):
    terminal = Terminal(["-r", "1", "--api-url", flight_service.url], skarvel_env)
    terminal.read_until("From (airport code):")
    terminal.type("osl\n")
    terminal.read_until("To (airport code):")
    terminal.type("osl\n")
    terminal.read_until("--from and --to are both OSL")
    terminal.read_until("To (airport code):")
    terminal.type("FCO\n{}\n\n\n".format(future(30)))
    terminal.read_until("Return date")
    terminal.type(future(29) + "\n")
    terminal.read_until("is before the first departure date")
    terminal.type(future(33) + "\n")
    terminal.read_until("Adults [1]:")
    terminal.type("\n")
    terminal.read_until("Children's ages")
    terminal.type("\n")
    code, shown = terminal.finish()
    assert code == 0, shown
    assert shown.count("To (airport code):") == 2 and shown.count("Return date") == 2
    assert flight_service.queries[0]["return_from"] == future(33)


def test_adults_are_not_asked_once_the_trip_is_given(flight_service, skarvel_env):
    # A previous search for three adults: its count is no default for this one.
    store.save_previous(
        info.trip_from_answers(
            dict(fly_from="BGO", fly_to="ARN", depart=future(9), one_way=True, adults=3)
        )
    )
    terminal = Terminal(ROUND_TRIP + ["-r", "1", "--api-url", flight_service.url], skarvel_env)
    code, shown = terminal.finish()
    assert code == 0, shown
    assert "Adults" not in shown
    assert flight_service.queries[0]["adults"] == "1"


def test_missing_options_are_named_at_once():
    result = run(["--return", future(9)])
    assert result.exit_code == 2
    assert_one_error_line(
        result.stderr,
        "missing --from, --to and --depart: give them as options, since standard input is not a terminal",
    )


def test_previous_with_nothing_stored_on_a_terminal_asks_the_questions(flight_service, skarvel_env):
    terminal = Terminal(["--previous", "-r", "1", "--api-url", flight_service.url], skarvel_env)
    terminal.read_until("From (airport code):")
    terminal.type("OSL\nFCO\n{}\n\ny\n\n\n".format(future(30)))
    code, shown = terminal.finish()
    assert code == 0, shown
    assert "Warning: there is no previous search to reuse yet; answer the questions below" in shown
    assert "again" not in shown


# --- what is searched ------------------------------------------------------


def test_every_search_says_what_it_searches(flight_service):
    result = run(ROUND_TRIP + ["--adults", "2", "--children", "4"], flight_service)
    assert result.exit_code == 0, result.stderr
    # The dates as given (made when the tests were collected, which may be before midnight).
    departing, returning = (
        ROUND_TRIP[ROUND_TRIP.index(option) + 1] for option in ("--depart", "--return")
    )
    expected = "[i] Searching OSL (Oslo) to FCO (Rome); departing {}; returning {}; 2 adults and 1 child (aged 4); prices are totals for all 3 passengers.....".format(
        departing, returning
    )
    assert expected in result.stdout.splitlines()
    again = run(["--previous"], flight_service)
    assert again.exit_code == 0, again.stderr
    assert expected in again.stdout.splitlines()
    assert flight_service.queries[1] == flight_service.queries[0]


@pytest.mark.parametrize(
    "args, words",
    [
        (
            ["--adults", "2", "--max-price", "2000", "-c", "nok"],
            "; 2 adults; at most 2000 NOK in all; prices are totals for both passengers.....",
        ),
        (["--max-price", "99.5"], "; 1 adult; at most 99.5 EUR in all....."),
    ],
)
def test_the_search_line_gives_the_price_limits_currency(flight_service, args, words):
    result = run(ONE_WAY + args, flight_service)
    assert result.exit_code == 0, result.stderr
    (line,) = [line for line in result.stdout.splitlines() if line.startswith("[i] Searching")]
    assert line.endswith(words), line


# --- the demo --------------------------------------------------------------


def test_the_demo_offers_nothing_that_leaves_within_two_hours():
    today = datetime.datetime.now(datetime.timezone.utc).date()
    noon = datetime.datetime(
        today.year, today.month, today.day, 13, 13, tzinfo=datetime.timezone.utc
    )
    source = DemoSource(now=noon.timestamp)
    query = parse_query(
        "fly_from=OSL&fly_to=FCO&date_from={0}&date_to={0}&flight_type=oneway&sort=date&limit=50".format(
            today
        ),
        today=today,
    )
    offers = source.search(query)
    assert all(offer.legs[0].departure >= noon.timestamp() + 2 * 3600 for offer in offers)
    # The same day seen from its morning has the earlier flights too.
    early = DemoSource(now=(noon - datetime.timedelta(hours=13)).timestamp).search(query)
    assert len(early) > len(offers)


def test_a_search_for_today_lists_nothing_already_gone():
    started = time.time()
    today = datetime.date.today().isoformat()
    result = run("--from OSL --to FCO --one-way -s date -r 50 --save --depart".split() + [today])
    assert result.exit_code in (0, 4), result.stderr
    if result.exit_code == 0:
        assert all(item["dTime"] >= started + 2 * 3600 - 5 for item in saved_answer()["data"])


# --- messages that point at the fix -----------------------------------------


@pytest.mark.parametrize(
    "args, code, line",
    [
        (
            ROUND_TRIP + ["-c", "XAU"],
            2,
            "Error: --currency: the built-in demo service has no exchange rate for XAU; choose one of ",
        ),
        (
            ["--from", "OSL", "--to", "FCO", "--depart", "2099-01-01", "--one-way"],
            2,
            "Error: --depart: 2099-01-01 is more than 3660 days ahead",
        ),
        (
            ["--from", "oslo", "--to", "FCO", "--depart", future(9), "--one-way"],
            2,
            "Error: --from: 'oslo' is not a known IATA airport or city code; did you mean OSL",
        ),
        (
            ONE_WAY + ["-c", "nokk"],
            2,
            "Error: --currency: unknown currency code 'nokk'; give an ISO 4217 code",
        ),
        (
            ["--from", "rome", "--to", "OSL", "--depart", future(9), "--one-way"],
            2,
            # CIA last where the airport data knows no other airport of the city
            re.compile(
                r"Error: --from: 'rome' is not a known IATA airport or city code; "
                r"did you mean ROM, FCO(, | or )CIA\b"
            ),
        ),
        (
            ["--from", "OSL", "--to", "london", "--depart", future(9), "--one-way"],
            2,
            "Error: --to: 'london' is not a known IATA airport or city code; did you mean LON, LHR, "
            "LGW, STN, LTN, LCY",
        ),
    ],
)
def test_input_the_command_can_check_is_refused_before_the_search(args, code, line):
    result = run(args)
    assert result.exit_code == code
    if isinstance(line, str):
        assert result.stderr.startswith(line), result.stderr
    else:
        assert line.match(result.stderr), result.stderr
    assert "127.0.0.1" not in result.stderr and "Publishing" not in result.stdout


def test_refusals_of_the_builtin_service_name_it_and_the_option(monkeypatch):
    from skarvel.service.query import BadQuery

    def refuse(self, query):
        raise BadQuery("sort 'price' is not possible today.", "sort")

    monkeypatch.setattr(DemoSource, "search", refuse)
    result = run(ONE_WAY)
    assert result.exit_code == 2
    assert_one_error_line(
        result.stderr,
        "the built-in demo service answered 400 Bad Request: --sort 'price' is not possible today; "
        "check --sort",
    )
    assert ".;" not in result.stderr and "127.0.0.1" not in result.stderr


def test_a_wrong_service_path_points_at_the_url(flight_service):
    flight_service.reply = (404, b'{"error": "No such path."}', "application/json")
    result = run(ONE_WAY, flight_service)
    assert result.exit_code == 1
    assert_one_error_line(
        result.stderr,
        "answered 404 Not Found: No such path; check the path of the service URL (--api-url)",
    )


@pytest.mark.parametrize(
    "args, env, fragment",
    [
        (
            ["--timeout", "0"],
            {},
            "Invalid value for '--timeout': must be a number of seconds above 0",
        ),
        (
            [],
            {"SKARVEL_TIMEOUT": "0"},
            "Invalid value for the environment variable SKARVEL_TIMEOUT: must be",
        ),
        (
            [],
            {"SKARVEL_TIMEOUT": "abc"},
            "SKARVEL_TIMEOUT: must be a number of seconds above 0, such as 30 or 2.5, not 'abc'",
        ),
        (
            ["-r", "abc"],
            {},
            "Invalid value for '--rows' / '-r': 'abc' is not a whole number from 1 to 200",
        ),
        (
            [],
            {"SKARVEL_API_URL": "htp://x"},
            "SKARVEL_API_URL: the service URL 'htp://x' is not an http://",
        ),
        (["--api-url", "htp://x"], {}, "--api-url: the service URL 'htp://x' is not an http://"),
    ],
)
def test_bad_values_name_where_they_come_from(monkeypatch, args, env, fragment):
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    result = run(ONE_WAY + args)
    assert result.exit_code == 2
    assert_one_error_line(result.stderr, fragment)
    if not env:
        assert "env var" not in result.stderr and "environment" not in result.stderr


@pytest.mark.parametrize(
    "config, fragment",
    [
        ({"api_url": "htp://x"}, "'api_url' in {}: the service URL 'htp://x' is not an http://"),
        ({"currency": "XQZ"}, "'currency' in {}: unknown currency code 'XQZ'"),
        ({"currency": 7}, "'currency' in {}: 7 is not a text"),
    ],
)
def test_bad_config_values_name_the_file_and_key(skarvel_home, config, fragment):
    os.makedirs(skarvel_home)
    path = os.path.join(skarvel_home, "config.json")
    with open(path, "w") as stream:
        json.dump(config, stream)
    result = run(ONE_WAY)
    assert result.exit_code == 2
    assert_one_error_line(result.stderr, fragment.format(path))


@pytest.mark.parametrize(
    "config, warnings",
    [
        (
            {"curency": "NOK"},
            ["'curency' in {} is no setting of skarvel and is ignored; did you mean 'currency'?"],
        ),
        (
            {"API_URL": "x", "veiw": "list"},
            [
                "'API_URL' in {} is no setting of skarvel and is ignored; did you mean 'api_url'?",
                "'veiw' in {} is no setting of skarvel and is ignored; did you mean 'view'?",
            ],
        ),
        ({"colour": True}, ["'colour' in {} is no setting of skarvel and is ignored"]),
        ({"currency": "NOK", "source": "demo"}, []),
    ],
)
def test_unknown_config_keys_are_named_with_the_nearest_known_one(
    flight_service, skarvel_home, config, warnings
):
    os.makedirs(skarvel_home)
    path = os.path.join(skarvel_home, "config.json")
    with open(path, "w") as stream:
        json.dump(config, stream)
    result = run(ONE_WAY, flight_service)
    assert result.exit_code == 0, result.stderr
    shown = [line for line in result.stderr.splitlines() if line.startswith("Warning: ")]
    assert shown == ["Warning: " + warning.format(path) for warning in warnings]


# --- saving ----------------------------------------------------------------


def test_save_says_where_and_that_it_replaced_an_older_answer(flight_service):
    first = run(ONE_WAY + ["--save"], flight_service)
    assert first.exit_code == 0, first.stderr
    path = os.path.abspath("search_results.json")
    assert "[i] Answer saved in {}.....".format(path) in first.stdout.splitlines()
    second = run(ONE_WAY + ["--save"], flight_service)
    assert (
        "[i] Answer saved in {}, replacing the older one.....".format(path)
        in second.stdout.splitlines()
    )


def test_a_failed_save_still_shows_the_results(flight_service):
    os.mkdir("search_results.json")
    result = run(ONE_WAY + ["--save"], flight_service)
    assert result.exit_code == 3
    assert result.stdout.count("| OSL -> ZRH -> FCO |") == 2
    assert_one_error_line(result.stderr, "cannot write search_results.json")


# --- pipes, colours, help --------------------------------------------------


def test_a_reader_that_goes_away_ends_the_command_quietly(skarvel_env):
    command = [sys.executable, "-m", "skarvel"] + ROUND_TRIP + ["-r", "200", "-d"]
    pipeline = subprocess.Popen(
        command, env=skarvel_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE
    )
    head = subprocess.run(
        ["head", "-2"], stdin=pipeline.stdout, stdout=subprocess.PIPE, timeout=120
    )
    pipeline.stdout.close()
    err = pipeline.stderr.read().decode()
    pipeline.stderr.close()
    assert pipeline.wait(timeout=120) == 141
    assert err == ""
    assert head.stdout.decode().splitlines()[0].startswith("skarvel ")


def test_a_reader_of_json_that_goes_away_ends_with_141_even_unbuffered(skarvel_env):
    # 200 itineraries are more than a pipe holds (CSV of them is not: `show` tries that).
    command = [sys.executable, "-m", "skarvel"] + ROUND_TRIP + ["-r", "200", "--view", "json"]
    env = dict(skarvel_env, PYTHONUNBUFFERED="1")
    pipeline = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    head = subprocess.run(
        ["head", "-c", "100"], stdin=pipeline.stdout, stdout=subprocess.PIPE, timeout=120
    )
    pipeline.stdout.close()
    err = pipeline.stderr.read().decode()
    pipeline.stderr.close()
    assert pipeline.wait(timeout=120) == 141, err
    assert "Error" not in err and "Traceback" not in err
    assert len(head.stdout) == 100


ANSI = re.compile("\x1b\\[")


@pytest.mark.parametrize(
    "args, env, coloured",
    [
        ([], {}, True),
        ([], {"NO_COLOR": "1"}, False),
        (["--no-color"], {}, False),
        (["--color"], {"NO_COLOR": "1"}, True),
    ],
)
def test_colours_follow_no_color_and_the_option(flight_service, monkeypatch, args, env, coloured):
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    from support.commands import make_runner

    result = make_runner().invoke(
        cli.main, ONE_WAY + args + ["--api-url", flight_service.url], color=True
    )
    assert result.exit_code == 0, result.stderr
    assert bool(ANSI.search(result.stdout)) is coloured


def test_help_keeps_dates_and_windows_whole(monkeypatch):
    monkeypatch.setenv("COLUMNS", "60")
    result = run(["--help"])
    for line in result.stdout.splitlines():
        assert not re.search(r"(YYYY-(MM-)?|HH:|\.\.)$", line.rstrip()), line
        assert not re.match(r"\s*(MM-DD|DD\b|MM\b|\.\.)", line), line


def test_city_codes_search_every_airport_of_the_city():
    result = run(
        ["--from", "LON", "--to", "NYC", "--depart", future(30), "--one-way", "-r", "60", "--save"]
    )
    assert result.exit_code == 0, result.stderr
    answer = saved_answer()["data"]
    assert {item["flyFrom"] for item in answer} <= {"LHR", "LGW", "STN", "LTN", "LCY", "SEN"}
    assert {item["flyTo"] for item in answer} <= {"JFK", "EWR", "LGA"}
    assert len({item["flyFrom"] for item in answer} | {item["flyTo"] for item in answer}) > 2
    assert "[i] Searching LON (London) to NYC (New York);" in result.stdout


def test_city_and_airport_of_the_same_city_are_one_place():
    result = run(["--from", "LON", "--to", "LHR", "--depart", future(30), "--one-way"])
    assert result.exit_code == 2
    assert_one_error_line(result.stderr, "--from LON and --to LHR share LHR")
