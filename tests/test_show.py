"""`skarvel show`: a saved answer again, offline, in every view, with the
checks a fresh answer passes."""

import json
import os
import re

import click
import pytest
from support.builders import days, per_date_answer, sample_answer, typical_answer
from support.commands import (
    ONE_WAY,
    ROUND_TRIP,
    assert_one_error_line,
    future,
    run,
    skarvel_process,
)
from support.terminal import Terminal

from skarvel.common.exits import ExitStatus

pytestmark = pytest.mark.usefixtures("skarvel_home")


@pytest.mark.parametrize("trip", [ROUND_TRIP, ONE_WAY])
def test_show_prints_the_classic_tables_of_the_search_again(flight_service, trip):
    searched = run(trip + ["--details", "--save"], flight_service)
    assert searched.exit_code == 0, searched.stderr
    shown = run(["show", "--details"])
    assert shown.exit_code == 0, shown.stderr
    # The same tables and progress; the notices say what is shown, not what
    # was searched and saved.
    notice = re.compile(r"\[i\] (Searching|Answer saved|Showing the answer saved in) .*\n")
    assert "[i] Showing the answer saved in search_results.json" in shown.stdout
    assert notice.sub("", shown.stdout) == notice.sub("", searched.stdout)
    assert len(flight_service.queries) == 1  # offline: the saved file only


def test_show_in_the_other_views_and_another_file(flight_service):
    assert run(ROUND_TRIP + ["--save", "--adults", "2"], flight_service).exit_code == 0
    os.rename("search_results.json", "trip.json")
    searched = json.loads(
        run(ROUND_TRIP + ["--view", "json", "--adults", "2"], flight_service).stdout
    )
    shown = run(["show", "trip.json", "--view", "json"])
    assert shown.exit_code == 0 and shown.stderr == ""
    document = json.loads(shown.stdout)
    # a saved answer does not say how many travelled
    assert document["passengers"] is None
    for trip in searched["itineraries"]:
        trip["price_per_person"] = None
    assert document["itineraries"] == searched["itineraries"]
    listed = run(["show", "trip.json", "--view", "list"])
    assert listed.exit_code == 0 and "OSL -> FCO and back" in listed.stdout


def test_show_calendar_of_a_saved_per_date_answer():
    dates = days(future(30), 2)
    with open("search_results.json", "w", encoding="utf-8") as stream:
        json.dump(per_date_answer(dates, price_of=lambda out, back: 90), stream)
    result = run(["show", "--dates"])
    assert result.exit_code == 0, result.stderr
    assert "Cheapest: 90 EUR with --depart {}".format(dates[0]) in result.stdout
    assert "1 more at that price" in result.stdout


def write(name, content):
    with open(name, "w", encoding="utf-8") as stream:
        stream.write(content)


@pytest.mark.parametrize(
    "setup, args, fragment",
    [
        (
            None,
            ["show"],
            "search_results.json: no such file; save a search's answer with --save first",
        ),
        (
            ("search_results.json", "{not json"),
            ["show"],
            "search_results.json is not a saved answer: it is not JSON",
        ),
        (
            ("a.json", "[1, 2]"),
            ["show", "a.json"],
            "a.json is not a saved answer: it has no 'data' list",
        ),
        (
            ("a.json", json.dumps({"data": [{"id": "x"}]})),
            ["show", "a.json", "--view", "csv"],
            "itinerary 1 of the answer of a.json lacks the key 'fly_duration'; it cannot be shown",
        ),
        (
            ("a.json", json.dumps(sample_answer({"flight_type": "oneway"}))),
            ["show", "a.json", "--dates"],
            "a.json holds no prices per date: its itinerary 1 has no 'departure_date'",
        ),
        (None, ["--from", "OSL", "-r", "3", "show"], "--from, --rows do not go with show"),
    ],
)
def test_show_refuses_what_it_cannot_show(setup, args, fragment):
    if setup:
        write(*setup)
    result = run(args)
    assert result.exit_code == 2
    assert result.stdout == ""
    assert_one_error_line(result.stderr, fragment)


def test_show_a_damaged_round_trip_names_the_itinerary():
    document = sample_answer({"flight_type": "round"})
    del document["data"][1]["route"][2]  # the only return flight
    write("search_results.json", json.dumps(document))
    result = run(["show"])
    assert result.exit_code == 2
    assert_one_error_line(
        result.stderr, "itinerary 2 of the answer of search_results.json has no return flight"
    )


@pytest.mark.parametrize("unbuffered", [None, "1"])
def test_output_for_a_reader_that_leaves_early_ends_quietly(skarvel_env, unbuffered):
    # Unbuffered, the text layer drops what a write cut short by the closed
    # pipe leaves: the views write whole, and see the pipe's error then.
    skarvel_env.pop("PYTHONUNBUFFERED", None)
    if unbuffered:
        skarvel_env["PYTHONUNBUFFERED"] = unbuffered
    document = sample_answer({"flight_type": "round"})
    document["data"] = document["data"] * 2000
    write("search_results.json", json.dumps(document))
    for view in ("csv", "json", "list", "classic"):
        process = skarvel_process(["show", "--view", view], skarvel_env)
        process.stdout.readline()
        process.stdout.close()
        error = process.stderr.read()
        process.stderr.close()
        assert process.wait(timeout=60) == ExitStatus.BROKEN_PIPE, view
        assert "Error" not in error and "Traceback" not in error and "Exception" not in error, error


@pytest.mark.parametrize(
    "args, styled",
    [
        (["show", "--view", "list", "--color"], True),
        (["--color", "show", "--view", "list"], True),
        (["show", "--view", "list"], False),
        (["--color", "show", "--view", "list", "--no-color"], False),
    ],
)
def test_show_takes_color_and_no_color_after_it_too(args, styled):
    write("search_results.json", json.dumps(typical_answer({})))
    result = run(args)  # a pipe: no colour unless asked for
    assert result.exit_code == 0, result.stderr
    assert ("\x1b[" in result.stdout) is styled
    assert "FRA 1h 25m" in click.unstyle(result.stdout)


@pytest.mark.parametrize("no_color, styled", [(None, True), ("1", False)])
def test_colour_on_a_terminal_unless_no_color(skarvel_env, no_color, styled):
    document = typical_answer({})
    for key in ("dTime", "aTime"):  # a long wait at FRA
        document["data"][0]["route"][1][key] += 7 * 3600
    write("search_results.json", json.dumps(document))
    env = dict(skarvel_env, COLUMNS="80")
    env.pop("NO_COLOR", None)
    if no_color:
        env["NO_COLOR"] = no_color
    code, shown = Terminal(["show", "--view", "list"], env).finish()
    assert code == 0, shown
    assert ("\x1b[" in shown) is styled
    assert "FRA 8h 25m" in click.unstyle(shown) and "long" in shown
    piped = skarvel_process(["show", "--view", "list"], dict(env, NO_COLOR=""))
    out, _ = piped.communicate(timeout=60)
    assert "\x1b[" not in out and "FRA 8h 25m" in out


@pytest.mark.parametrize(
    "spoil, checks, shown",
    [
        (None, 1, 2),  # the replay's client takes the answer checked of the same bytes
        (lambda document: document["data"][0].update(cityFrom="Oslo\x1b[2J"), 2, 2),  # cleaned
        (lambda document: document["data"][1].update(price=-1), 2, 1),  # one left out
    ],
)
def test_show_checks_the_saved_bytes_once_where_they_are_shown_as_they_are(
    monkeypatch, spoil, checks, shown
):
    from skarvel.search import response

    document = sample_answer({"flight_type": "round"})
    if spoil is not None:
        spoil(document)
    write("search_results.json", json.dumps(document, indent=2))
    checked = []
    check_answer = response.check_answer

    def counted(*args, **kwargs):
        checked.append(args[1])
        return check_answer(*args, **kwargs)

    monkeypatch.setattr(response, "check_answer", counted)
    result = run(["show"])
    assert result.exit_code == 0, result.stderr
    assert result.stdout.count("~" * 80) == shown  # the end of each itinerary's tables
    assert len(checked) == checks, checked


def test_the_replay_serves_the_bytes_it_is_given_as_they_are():
    import requests

    from skarvel.service.replay import start_replay

    document = sample_answer({"flight_type": "round"})
    content = json.dumps(document, indent=3, ensure_ascii=False).encode("utf-8") + b"\n\n"
    with start_replay(content=content) as service:
        assert requests.get(service.url, timeout=10).content == content
        again = requests.get(service.url, timeout=10)  # let go once served: they may be large
        assert again.status_code == 410 and "served already" in again.json()["error"]
    with start_replay(document) as service:
        for _ in range(2):
            assert requests.get(service.url, timeout=10).json() == document


@pytest.mark.parametrize(
    "method, path, headers, status, allow",
    [
        ("GET", "/search?fly_from=OSL", {"Host": "evil.example"}, 403, None),  # a rebound name
        ("GET", "/healthz", {}, 404, None),
        ("POST", "/search", {}, 405, "GET"),
    ],
)
def test_the_replay_refuses_what_is_not_its_one_search(method, path, headers, status, allow):
    import requests

    from skarvel.service.replay import start_replay

    with start_replay(content=b'{"data": []}') as service:
        url = service.url.rsplit("/", 1)[0] + path
        refused = requests.request(method, url, headers=headers, timeout=10)
        assert refused.status_code == status and refused.headers.get("Allow") == allow
        assert refused.json()["error"]
        # Still there for the one search it serves.
        assert requests.get(service.url, timeout=10).content == b'{"data": []}'


@pytest.mark.parametrize(
    "mark, served, taken",
    [
        ("ours", b"", True),  # the bytes read, from the replay given the run's mark
        ("another", b"", False),
        (None, b"", False),  # a replay given no mark
        ("ours", b"\n", False),  # more than the bytes read
    ],
)
def test_the_replay_client_takes_the_checked_answer_only_of_its_own_replay(mark, served, taken):
    import requests

    from skarvel.cli import show
    from skarvel.service.replay import MARK_HEADER, start_replay

    document = sample_answer({"flight_type": "round"})
    content = json.dumps(document, indent=2).encode("utf-8")
    saved = show.Saved(document, True, None, False, len(content))
    replay_run = show.ReplayRun("search_results.json", saved, (MARK_HEADER, "ours"))
    with start_replay(content=content + served, mark=mark) as service:
        response = requests.get(service.url, timeout=10)
    assert response.status_code == 200
    assert (replay_run.checked_answer(response) is document) is taken
    assert replay_run.checked_answer(response) is None  # once: then the answer is let go


def test_a_file_changed_once_show_has_read_it_changes_nothing_shown(monkeypatch):
    from skarvel.cli import show

    document = sample_answer({"flight_type": "round"})
    write("search_results.json", json.dumps(document, indent=2))
    expected = run(["show"])
    assert expected.exit_code == 0, expected.stderr
    spoilt = json.loads(json.dumps(document))
    spoilt["data"][0]["cityFrom"] = "Oslo\x1b[2J"
    read_saved = show.read_saved

    def then_changed(path, *args, **kwargs):
        saved = read_saved(path, *args, **kwargs)
        write(path, json.dumps(spoilt, indent=2))  # another answer, once read
        return saved

    monkeypatch.setattr(show, "read_saved", then_changed)
    shown = run(["show"])
    assert shown.exit_code == 0, shown.stderr
    assert shown.stdout == expected.stdout and "\x1b[2J" not in shown.stdout
