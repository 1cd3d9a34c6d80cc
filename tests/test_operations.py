import datetime
import errno
import json
import os
import stat

import click.testing
import pytest
import requests
from support.builders import ROUND_TRIP_INFO, sample_answer
from support.fake_service import broken, json_reply

from skarvel import operations
from skarvel.common.errors import InputError, ServiceError, StorageError, UsageProblem
from skarvel.search import run
from skarvel.trip import parsing as trips
from skarvel.trip import stored as store
from skarvel.trip.questions import TripSession

pytestmark = pytest.mark.usefixtures("skarvel_home")

TODAY = datetime.date(2027, 3, 1)
ANSWERS = {
    "fly_from": "osl",
    "fly_to": "FCO",
    "depart": "2027-03-14..2027-03-16",
    "return": "2027-03-21",
    "one_way": False,
    "adults": 2,
}
TRIP = ROUND_TRIP_INFO


@pytest.mark.parametrize(
    "text, expected",
    [
        ("2027-03-14", ("2027-03-14", "2027-03-14")),
        ("2027-03-14..2027-03-16", ("2027-03-14", "2027-03-16")),
        (" 2027-03-01 ", ("2027-03-01", "2027-03-01")),
    ],
)
def test_date_windows(text, expected):
    assert trips.parse_window(text, "--depart", TODAY) == expected


@pytest.mark.parametrize(
    "text, message",
    [
        ("2027-13-01", "is not a date"),
        ("14.03.2027", "is not a date"),
        ("2027-03-14..", "is not a date"),
        ("2027-03-16..2027-03-14", "ends before it starts"),
        ("2027-02-28", "is in the past"),
    ],
)
def test_bad_dates(text, message):
    with pytest.raises(InputError, match=message) as error:
        trips.parse_window(text, "--depart", TODAY)
    assert str(error.value).startswith("--depart:")


def test_trip_from_answers():
    assert trips.trip_from_answers(ANSWERS, TODAY) == TRIP
    one_way = dict(ANSWERS, one_way=True, adults=1)
    assert trips.trip_from_answers(one_way, TODAY) == dict(
        TRIP, return_from=None, return_to=None, round_trip=False, adults=1
    )


@pytest.mark.parametrize(
    "change, message",
    [
        ({"fly_to": "XQX"}, "--to: 'XQX' is not a known IATA airport or city code"),
        ({"fly_to": "osl"}, "both OSL"),
        ({"return": "2027-03-13"}, "--return: 2027-03-13 is before the first departure date"),
        ({"adults": 10}, "--adults: 10 is not a number of passengers"),
    ],
)
def test_bad_answers(change, message):
    with pytest.raises(InputError, match=message):
        trips.trip_from_answers(dict(ANSWERS, **change), TODAY)


def future(days):
    return (datetime.date.today() + datetime.timedelta(days=days)).isoformat()


def given(**answers):
    base = {"fly_from": "OSL", "fly_to": "FCO", "depart": future(30), "return": future(37)}
    base.update(answers)
    return {key: value for key, value in base.items() if value is not None}


@pytest.mark.parametrize(
    "answers, option",
    [
        (given(fly_from=None), "--from"),
        (given(fly_to=None), "--to"),
        (given(depart=None), "--depart"),
        (given(**{"return": None}), "--return (or --one-way)"),
    ],
)
def test_missing_answer_without_terminal_names_the_option(answers, option):
    session = TripSession(answers, interactive=False)
    with pytest.raises(
        UsageProblem, match="missing " + option.replace("(", r"\(").replace(")", r"\)")
    ):
        session.resolve(use_prev_search=False)


def test_one_way_needs_no_return_and_adults_default_to_one():
    session = TripSession(given(one_way=True, **{"return": None}), interactive=False)
    trip = session.resolve(use_prev_search=False)
    assert (trip["round_trip"], trip["return_from"], trip["adults"]) == (False, None, 1)


def test_return_and_one_way_exclude_each_other():
    with pytest.raises(UsageProblem, match="exclude each other"):
        TripSession(given(one_way=True), interactive=False).resolve(use_prev_search=False)


def test_answers_are_stored_only_on_commit_and_reused(skarvel_home):
    session = TripSession(given(), interactive=False)
    trip = session.resolve(use_prev_search=False)
    assert not os.path.exists(store.store_path())
    session.commit()
    assert stat.S_IMODE(os.stat(store.store_path()).st_mode) == 0o600
    reused = TripSession(interactive=False)
    assert reused.resolve(use_prev_search=True) == trip


def write_store(content):
    os.makedirs(os.path.dirname(store.store_path()), exist_ok=True)
    with open(store.store_path(), "w") as stream:
        stream.write(content if isinstance(content, str) else json.dumps(content))


@pytest.mark.parametrize(
    "content, message",
    [
        (None, "no previous search"),
        ('{"format": 1, "trip": {', "is corrupt"),
        ({"fly_from": "OSL"}, "another format"),
        ({"format": 0, "trip": TRIP}, "another format"),
        ({"format": 1, "trip": {"fly_from": "OSL"}}, "incomplete"),
        (
            {"format": 1, "trip": dict(TRIP, date_from="2020-01-01", date_to="2020-01-01")},
            "is in the past",
        ),
        ("directory", "cannot read"),
    ],
)
def test_unusable_store_says_how_to_go_on(content, message):
    if content == "directory":
        os.makedirs(store.store_path())
    elif content is not None:
        write_store(content)
    with pytest.raises(UsageProblem, match=message) as error:
        TripSession(interactive=False).resolve(use_prev_search=True)
    assert "run without --previous" in str(error.value)


def test_prompts_ask_again_after_bad_input_and_offer_previous_answers():
    previous = dict(
        TRIP, date_from=future(10), date_to=future(10), return_from=future(12), return_to=future(12)
    )
    write_store({"format": 1, "trip": previous})
    typed = "\n".join(["XQX", "osl", "", future(30), "", future(33), "3"]) + "\n"
    runner = click.testing.CliRunner()
    with runner.isolation(input=typed) as outputs:
        trip = TripSession(interactive=True).resolve(use_prev_search=False)
    shown = outputs[0].getvalue().decode()
    assert "From (airport code) [OSL]:" in shown
    assert "'XQX' is not a known IATA airport or city code" in shown
    assert trip == {
        "fly_from": "OSL",
        "fly_to": "FCO",
        "date_from": future(30),
        "date_to": future(30),
        "return_from": future(33),
        "return_to": future(33),
        "round_trip": True,
        "adults": 3,
    }


@pytest.fixture
def answer_of(flight_service):
    def answer(reply):
        flight_service.reply = reply
        return requests.get(flight_service.url, params={"flight_type": "round"}, timeout=5)

    return answer


@pytest.mark.parametrize(
    "reply, message",
    [
        (
            json_reply({"error": "fly_to: 'XQX' is not a known airport"}, 400),
            "answered 400 Bad Request: fly_to: 'XQX' is not a known airport; check",
        ),
        ((503, b"", "text/plain"), "answered 503 Service Unavailable; try again later"),
        (
            (500, b"<html>oops</html>", "text/html"),
            "answered 500 Internal Server Error; try again later",
        ),
        ((200, b"<html>hello</html>", "text/html"), r"something that is not JSON \(text/html\)"),
        (json_reply({"results": []}), "without a 'data' list"),
        (json_reply({"data": {"a": 1}}), "without a 'data' list"),
        (
            broken(lambda d: d["data"][1].pop("routes")),
            "itinerary 2 of the answer .* lacks the key 'routes'",
        ),
        (
            broken(lambda d: d["data"][0]["route"][1].pop("flight_no")),
            "itinerary 1 .* segment 2 of 'route' without the key 'flight_no'",
        ),
        (
            broken(lambda d: d["data"][0].update(dTime="soon")),
            "itinerary 1 .* 'dTime' that is not a number",
        ),
        (
            broken(lambda d: d["data"][0].update(data=None) or d["data"].append(7)),
            "itinerary 3 .* is not an object",
        ),
    ],
)
def test_unusable_answers(answer_of, reply, message):
    with pytest.raises(ServiceError, match=message):
        operations.respose_handler(response=answer_of(reply))


def test_round_trip_answer_needs_a_return_flight(answer_of):
    session = TripSession()
    session.trip = TRIP
    with run.activate(run.Run(session=session)):
        one_way_answer = json_reply(sample_answer({"flight_type": "oneway"}))
        with pytest.raises(ServiceError, match="itinerary 1 .* 'routes' that are not 2"):
            operations.respose_handler(response=answer_of(one_way_answer))
    assert run.current().session.trip is None


def test_valid_answer_is_returned_decoded(answer_of):
    assert operations.respose_handler(response=answer_of(None)) == sample_answer(
        {"flight_type": "round"}
    )


def leftovers(folder):
    return sorted(name for name in os.listdir(folder) if name != "search_results.json")


def test_write_file_replaces_whole_file(tmp_path):
    target = tmp_path / "work" / "search_results.json"
    target.write_text("old")
    answer = sample_answer({"fly_to": "ZRH"})
    operations.write_file(data_stream=answer, file_name="search_results.json")
    assert json.loads(target.read_text(encoding="utf-8")) == answer
    assert "Zürich" in target.read_text(encoding="utf-8")
    assert leftovers(str(target.parent)) == []


def disk_full(fd):
    raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))


@pytest.mark.parametrize(
    "data, patch, message",
    [
        ({"data": [object()]}, None, "not JSON"),
        ({"data": []}, disk_full, "No space left on device"),
    ],
)
def test_failed_write_keeps_previous_file(tmp_path, monkeypatch, data, patch, message):
    target = tmp_path / "work" / "search_results.json"
    target.write_text("previous")
    if patch:
        monkeypatch.setattr(os, "fsync", patch)
    with pytest.raises(StorageError, match=message):
        operations.write_file(data_stream=data, file_name="search_results.json")
    assert target.read_text() == "previous"
    assert leftovers(str(target.parent)) == []


def test_write_into_removed_current_folder_is_a_storage_error(tmp_path):
    os.rmdir(str(tmp_path / "work"))
    with pytest.raises(
        StorageError, match="cannot write search_results.json.*No such file or directory"
    ):
        operations.write_file(data_stream={"data": []}, file_name="search_results.json")
