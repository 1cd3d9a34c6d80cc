import json
import os
import signal
import time

import pytest
import requests
from support.commands import (
    ONE_WAY,
    ROUND_TRIP,
    assert_one_error_line,
    future,
    run,
    skarvel_process,
    without_utc_note,
)

from skarvel import settings, towerdesk
from skarvel.cli import command as cli
from skarvel.search import run as run_context

pytestmark = pytest.mark.usefixtures("skarvel_home")


def test_round_trip_with_details(flight_service):
    result = run(
        ROUND_TRIP + ["--details", "-c", "nok", "-r", "2", "-s", "duration"], flight_service
    )
    assert result.exit_code == 0, result.stderr
    query = flight_service.queries[0]
    assert query == {
        "fly_from": "OSL",
        "fly_to": "FCO",
        "date_from": future(30),
        "date_to": future(30),
        "return_from": future(37),
        "return_to": future(37),
        "flight_type": "round",
        "curr": "NOK",
        "limit": "2",
        "sort": "duration",
        "adults": "1",
    }
    out = result.stdout
    assert out.count("~" * settings.max_col_length) == 2
    assert "| OSL -> ZRH -> FCO |" in out and "| 120 NOK / 133 USD |" in out
    assert "| FCO -> OSL |" in out and "| x |" in out
    assert out.count("| Airports ") == 4
    assert "City of OSL(OSL) -> Zürich(ZRH)" in out
    assert "No flight-search service configured" not in out


def test_one_way(flight_service):
    result = run(ONE_WAY, flight_service)
    assert result.exit_code == 0, result.stderr
    query = flight_service.queries[0]
    assert query["flight_type"] == "oneway" and query["date_to"] == future(32)
    assert "return_from" not in query
    assert "| x |" not in result.stdout and "Airports" not in result.stdout


def test_previous_reuses_stored_answers(flight_service, skarvel_home):
    assert run(ONE_WAY + ["--adults", "2"], flight_service).exit_code == 0
    result = run(["--previous", "-c", "USD"], flight_service)
    assert result.exit_code == 0, result.stderr
    first, second = flight_service.queries
    assert second == dict(first, curr="USD")


def test_save_writes_the_answer(flight_service):
    result = run(ONE_WAY + ["--save"], flight_service)
    assert result.exit_code == 0, result.stderr
    with open("search_results.json", encoding="utf-8") as stream:
        saved = json.load(stream)
    assert [itinerary["id"] for itinerary in saved["data"]] == ["it0", "it1"]
    assert saved["data"][0]["route"][0]["cityTo"] == "Zürich"


def test_failed_search_writes_nothing_and_keeps_stored_answers(flight_service, skarvel_home):
    assert run(ONE_WAY, flight_service).exit_code == 0
    store = os.path.join(skarvel_home, "previous_search.json")
    before = open(store).read()
    flight_service.reply = (503, b"", "text/plain")
    result = run(ROUND_TRIP + ["--save"], flight_service)
    assert result.exit_code == 1
    assert not os.path.exists("search_results.json")
    assert open(store).read() == before


def test_save_that_cannot_write_exits_3(flight_service):
    os.mkdir("search_results.json")
    result = run(ONE_WAY + ["--save"], flight_service)
    assert result.exit_code == 3
    assert_one_error_line(result.stderr, "cannot write search_results.json")
    assert os.listdir(".") == ["search_results.json"]


@pytest.mark.parametrize(
    "args, reply, code, fragment",
    [
        (ROUND_TRIP + ["-c", "xyz"], None, 2, "unknown currency code 'xyz'"),
        (
            ["--from", "OSL", "--to", "FCO", "--depart", "2027-02-30", "--one-way"],
            None,
            2,
            "--depart: '2027-02-30' is not a date",
        ),
        (["--from", "OSL", "--to", "FCO", "--one-way"], None, 2, "missing --depart"),
        (
            ROUND_TRIP[:2] + ["--to", "QQQ"],
            None,
            2,
            "'QQQ' is not a known IATA airport or city code",
        ),
        (["--previous"], None, 2, "no previous search to reuse"),
        (ROUND_TRIP + ["--sort", "cheap"], None, 2, "Invalid value for '--sort'"),
        (ROUND_TRIP + ["--bogus"], None, 2, "--bogus"),
        (
            ROUND_TRIP,
            (503, b'{"error": "busy"}', "application/json"),
            1,
            "answered 503 Service Unavailable: busy",
        ),
        (ROUND_TRIP, (200, b"<html></html>", "text/html"), 1, "not JSON"),
        (ROUND_TRIP, "truncated", 1, "broke off"),
        (ROUND_TRIP + ["--timeout", "1"], "hang", 1, "did not answer within 1 seconds"),
    ],
)
def test_failures_end_in_one_line_and_exit_code(flight_service, args, reply, code, fragment):
    flight_service.reply = reply
    started = time.monotonic()
    result = run(args, flight_service)
    assert result.exit_code == code
    assert_one_error_line(result.stderr, fragment)
    assert time.monotonic() - started < 15


@pytest.mark.parametrize(
    "url, fragment",
    [
        (None, "the connection was refused"),
        ("http://no-such-host.invalid/search", "its host name does not resolve"),
        ("ftp://127.0.0.1/search", "is not an http:// or https:// URL"),
    ],
)
def test_unreachable_service(refused_url, url, fragment):
    result = run(ROUND_TRIP + ["--api-url", url or refused_url])
    assert result.exit_code == (2 if url and url.startswith("ftp") else 1)
    assert_one_error_line(result.stderr, fragment)


def test_timeout_is_restored_after_the_search(flight_service):
    assert run(ONE_WAY + ["--timeout", "4"], flight_service).exit_code == 0
    assert towerdesk.request_timeout == settings.request_timeout == 30.0


def test_debug_shows_input_records_and_traceback(flight_service):
    flight_service.reply = (500, b"", "text/plain")
    result = run(ONE_WAY + ["--debug", "-r", "3"], flight_service)
    assert result.exit_code == 1
    assert "rows Input: 3" in result.stderr and "previous Input: False" in result.stderr
    assert "Traceback" in result.stderr
    assert result.stderr.strip().splitlines()[-1].startswith("Error: ")


def test_help_lists_every_option():
    result = run(["--help"])
    assert result.exit_code == 0
    for option in [
        "--currency",
        "-c",
        "--rows",
        "-r",
        "--sort",
        "-s",
        "--details",
        "-d",
        "--previous",
        "-p",
        "--save",
        "--debug",
        "--api-url",
        "SKARVEL_API_URL",
        "--timeout",
        "SKARVEL_TIMEOUT",
        "--source",
        "SKARVEL_SOURCE",
        "--version",
        "--from",
        "--to",
        "--depart",
        "--return",
        "--one-way",
        "--adults",
        "--children",
        "--direct",
        "--max-stops",
        "--max-price",
        "--depart-time",
        "--arrive-time",
        "--return-time",
        "--return-arrive-time",
        "--cabin",
        "--color",
        "--no-color",
        "--view",
        "--dates",
    ]:
        assert option in result.stdout
    # every option but --version and --help states its default
    stated = [param for param in cli.main.params if param.name != "version"]
    assert result.stdout.count("default:") == len(stated)


def test_subprocess_search_and_failure(flight_service, skarvel_env):
    env = dict(skarvel_env, SKARVEL_API_URL=flight_service.url)
    out, err = skarvel_process(ROUND_TRIP + ["--details"], env).communicate(timeout=60)
    assert "| OSL -> ZRH -> FCO |" in out and without_utc_note(err) == ""
    flight_service.reply = (404, b'{"error": "no such path"}', "application/json")
    process = skarvel_process(ONE_WAY, env)
    out, err = process.communicate(timeout=60)
    assert process.returncode == 1
    assert_one_error_line(err, "answered 404 Not Found: no such path")


def test_interrupt_during_request_exits_130(flight_service, skarvel_env):
    from skarvel.trip import info
    from skarvel.trip import stored as store

    store.save_previous(
        info.trip_from_answers(
            {
                "fly_from": "BGO",
                "fly_to": "ARN",
                "depart": future(9),
                "return": None,
                "one_way": True,
            }
        )
    )
    with open(store.store_path(), "rb") as stream:
        stored = stream.read()
    flight_service.reply = "hang"
    process = skarvel_process(ONE_WAY + ["--save", "--api-url", flight_service.url], skarvel_env)
    assert flight_service.arrived.wait(30)
    process.send_signal(signal.SIGINT)
    out, err = process.communicate(timeout=30)
    assert process.returncode == 130
    assert_one_error_line(err, "interrupted")
    assert os.listdir(".") == []
    with open(store.store_path(), "rb") as stream:
        assert stream.read() == stored


def test_builtin_demo_service(skarvel_env):
    process = skarvel_process(ROUND_TRIP + ["--details", "-r", "3"], skarvel_env)
    out, err = process.communicate(timeout=120)
    assert process.returncode == 0, err
    lines = out.splitlines()
    notices = [line for line in lines if "[i] No flight-search service configured" in line]
    assert len(notices) == 1 and "synthetic" in notices[0] and "not real flights" in notices[0]
    assert out.count("~" * settings.max_col_length) == 3
    assert "Operated by" in out


def test_builtin_service_stops_after_the_search(monkeypatch):
    from skarvel.service import server as service

    started = []

    def start_and_record(**options):
        started.append(real_start(**options))
        return started[-1]

    real_start = service.start_embedded
    monkeypatch.setattr(service, "start_embedded", start_and_record)
    result = run(ONE_WAY + ["-r", "1"])
    assert result.exit_code == 0, result.stderr
    assert "synthetic schedules" in result.stdout
    assert run_context.current().url is None and not run_context.current().builtin
    with pytest.raises(requests.exceptions.ConnectionError):
        requests.get(started[0].url, timeout=2)


def test_a_search_after_a_failed_one_starts_clean(flight_service, monkeypatch):
    from skarvel.service import server as service

    started, timeouts = [], []
    real_start, real_get = service.start_embedded, requests.get
    monkeypatch.setattr(
        service,
        "start_embedded",
        lambda **options: started.append(real_start(**options)) or started[-1],
    )
    monkeypatch.setattr(
        requests,
        "get",
        lambda *args, **kwargs: timeouts.append(kwargs["timeout"]) or real_get(*args, **kwargs),
    )

    flight_service.reply = (500, b"", "text/plain")
    failed = run(ROUND_TRIP + ["--timeout", "4", "-r", "3"], flight_service)
    assert failed.exit_code == 1
    fresh = run_context.current()
    assert (fresh.url, fresh.api_url, fresh.session.trip, fresh.timeout) == (
        None,
        None,
        None,
        settings.request_timeout,
    )
    assert towerdesk.request_timeout == settings.request_timeout

    # No URL given this time: the built-in service, not the failed search's.
    second = run(ONE_WAY + ["-r", "1"])
    assert second.exit_code == 0, second.stderr
    assert len(flight_service.queries) == 1 and len(started) == 1
    assert timeouts == [4.0, settings.request_timeout]
    assert "synthetic schedules" in second.stdout and "| x |" not in second.stdout
    with pytest.raises(requests.exceptions.ConnectionError):
        real_get(started[0].url, timeout=2)
