"""Answers from outside that try to take over the terminal, mislead the
reader, leak a secret or break a view: a hostile protocol service on
loopback and hostile saved files, next to a good itinerary that must still
be shown, in every view."""

import json
import sys

import pytest
from support.builders import days, per_date_answer, sample_answer
from support.commands import ROUND_TRIP, assert_one_error_line, future, run
from support.fake_service import FakeService
from support.hostile import HOSTILE_TEXTS, assert_clean, every_kind, hostile, spoil_texts
from support.terminal import Terminal

from skarvel.common import untrusted
from skarvel.common.redaction import Redactor
from skarvel.search import response

pytestmark = pytest.mark.usefixtures("skarvel_home")

ROUND_QUERY = {"flight_type": "round", "fly_from": "OSL", "fly_to": "FCO", "curr": "EUR"}


# ---------------------------------------------------------------------------
# One text


@pytest.mark.parametrize(
    "text, shown",
    [
        ("A\x1b[2JB", "A\ufffdB"),
        ("A\x1b[38;5;196mB", "A\ufffdB"),
        ("A\x9b2JB", "A\ufffdB"),
        ("A\x1b]0;title\x07B", "A\ufffdB"),
        ("A\x1b]0;title\x1b\\B", "A\ufffdB"),
        ("A\x9d0;title\x9cB", "A\ufffdB"),
        ("A\x1b]0;title never ended", "A\ufffd0;title never ended"),
        ("A\x9d\x9d\x9dB", "A\ufffd\ufffd\ufffdB"),
        ("A\x1bPq#0\x1b\\B", "A\ufffdB"),
        ("A\x1bXsos\x1b\\B", "A\ufffdB"),
        ("A\x1b^pm\x1b\\B", "A\ufffdB"),
        ("A\x1b_apc\x1b\\B", "A\ufffdB"),
        ("A\x1bcB", "A\ufffdB"),
        ("A\x1b(0B", "A\ufffdB"),
        ("A\x1b", "A\ufffd"),
        ("A\r\nB", "A\ufffd\ufffdB"),
        ("A\x00\x08\x7f\x85B", "A\ufffd\ufffd\ufffd\ufffdB"),
        ("\u202eAB\u202c", "\ufffdAB\ufffd"),
        ("A\u2066B\u2069", "A\ufffdB\ufffd"),
        ("A\u2028B", "A\ufffdB"),
    ],
)
def test_a_cleaned_sequence_or_character_shows_as_one_placeholder(text, shown):
    assert untrusted.clean_text(text) == shown


@pytest.mark.parametrize("text", ["Zürich", "São Paulo", "Tōkyō 東京", "תל אביב", "LH 5938", ""])
def test_clean_texts_are_kept_as_they_are(text):
    assert untrusted.clean_text(text) is text


def _unsafe_characters():
    found = []
    for code in range(sys.maxunicode + 1):
        if 0xD800 <= code <= 0xDFFF:
            continue
        character = chr(code)
        if untrusted.clean_text(character) != character:
            found.append(character)
    return found


def test_the_bytes_of_an_answer_tell_every_text_that_cleaning_changes():
    # The quick look at the bytes must never miss a character the cleaning
    # takes out, raw in UTF-8 or as a JSON escape.
    unsafe = _unsafe_characters()
    assert len(unsafe) == 0x20 + 1 + 0x20 + 3 + 2 + 5 + 4
    for character in unsafe:
        for ascii_only in (True, False):
            content = json.dumps({"cityFrom": "a" + character}, ensure_ascii=ascii_only).encode()
            assert untrusted.may_need_cleaning(content, "utf-8"), (character, content)


def test_a_clean_answer_is_not_looked_through():
    content = json.dumps(sample_answer(ROUND_QUERY), ensure_ascii=False).encode("utf-8")
    assert not untrusted.may_need_cleaning(content, "utf-8")
    assert untrusted.may_need_cleaning(content, "iso-8859-1")  # its bytes cannot tell


def test_a_secret_split_by_control_characters_is_masked():
    redact = Redactor()
    redact.add_secret("s3cret-token-42")
    clean = untrusted.text_cleaner(redact)
    assert clean("x s3cr\x1b[0met-token-42 y") == "x *** y"
    assert clean("s3cret-token-42\x1b[2J") == "***\ufffd"
    assert clean("Oslo\x07") == "Oslo\ufffd"


def test_texts_of_any_depth_are_cleaned_without_recursion():
    document = current = []
    for _ in range(100000):
        current.append([])
        current = current[0]
    current.append("\x1b[2J")
    untrusted.map_texts(document, untrusted.clean_text)
    assert current == ["\ufffd"]
    assert response.without_lone_surrogates(document) is document


# ---------------------------------------------------------------------------
# The command against a hostile service


def hostile_answer(query=ROUND_QUERY, change=every_kind):
    """Two itineraries: the first with every text spoiled, the second good."""
    document = sample_answer(query)
    spoil_texts(document["data"][0], change)
    document["search_id"] = change(document["search_id"])
    return document


@pytest.fixture
def hostile_service():
    with FakeService().serving() as service:
        service.answer(hostile_answer())
        yield service


def strings_of(document):
    found = []
    untrusted.map_texts(document, lambda text: found.append(text) or text)
    return found


VIEWS = [
    ["--view", "classic"],
    ["--view", "classic", "--details"],
    ["--view", "list"],
    ["--view", "list", "--details"],
    ["--view", "json"],
    ["--view", "csv"],
]


@pytest.mark.parametrize("view", VIEWS, ids=" ".join)
def test_every_view_shows_the_texts_of_a_hostile_service_cleaned(hostile_service, view):
    result = run(ROUND_TRIP + ["--save"] + view, hostile_service)
    assert result.exit_code == 0, result.stderr
    assert_clean(result.stdout)
    assert_clean(result.stderr)
    assert "\ufffd" in result.stdout  # the reader sees that something was there
    if "json" in view:
        document = json.loads(result.stdout)
        first, second = (it["id"] for it in document["itineraries"])
        assert first.startswith("i\ufffd") and first.endswith("t0") and second == "it1"
        for text in strings_of(document):
            assert_clean(text)
    else:
        assert "121" in result.stdout  # the good itinerary's price
    with open("search_results.json", encoding="utf-8") as stream:
        saved = json.load(stream)
    for text in strings_of(saved):
        assert_clean(text)


@pytest.mark.parametrize("kind", sorted(HOSTILE_TEXTS))
def test_each_kind_alone_is_cleaned_in_the_classic_tables(flight_service, kind):
    flight_service.answer(hostile_answer(change=lambda text: hostile(text, kind)))
    result = run(ROUND_TRIP + ["--details"], flight_service)
    assert result.exit_code == 0, result.stderr
    assert_clean(result.stdout)
    assert "\ufffd" in result.stdout and "| 121 EUR / 133 USD |" in result.stdout


@pytest.mark.parametrize("view", VIEWS, ids=" ".join)
def test_show_of_a_hostile_saved_file_is_cleaned(view):
    with open("trip.json", "w", encoding="utf-8") as stream:
        json.dump(hostile_answer(), stream, ensure_ascii=False)
    result = run(["show", "trip.json"] + view)
    assert result.exit_code == 0, result.stderr
    assert_clean(result.stdout)
    assert_clean(result.stderr)
    assert "\ufffd" in result.stdout


def test_the_calendar_of_a_hostile_service_is_cleaned(flight_service, monkeypatch):
    monkeypatch.setenv("COLUMNS", "80")
    dates = days(future(30), 5)
    document = per_date_answer(dates, price_of=lambda out, back: 200 + dates.index(out))
    document["currency"] = every_kind("EUR")
    for itinerary in document["data"][:2]:
        spoil_texts(itinerary)
    flight_service.answer(document)
    depart = "{}..{}".format(dates[0], dates[-1])
    args = ["--from", "OSL", "--to", "FCO", "--depart", depart, "--one-way", "--dates", "--save"]
    result = run(args, flight_service)
    assert result.exit_code == 0, result.stderr
    assert_clean(result.stdout)
    assert_clean(result.stderr)
    assert "200*" in result.stdout and "204" in result.stdout
    shown = run(["show", "--dates"])
    assert shown.exit_code == 0, shown.stderr
    assert_clean(shown.stdout)
    assert "200*" in shown.stdout


def test_the_classic_view_on_a_terminal_keeps_only_skarvels_colours(hostile_service, skarvel_env):
    args = ["--api-url", hostile_service.url] + ROUND_TRIP + ["--details"]
    code, shown = Terminal(args, dict(skarvel_env, COLUMNS="200")).finish()
    assert code == 0, shown
    assert "\x1b[36m" in shown  # the progress lines keep their colour
    assert_clean(shown, styled=True)
    assert "| 121 EUR / 133 USD |" in shown


def test_a_token_of_the_service_url_echoed_in_the_answer_is_masked_everywhere(flight_service):
    token = "tok-4f1b9a77c2"
    document = hostile_answer(change=lambda text: text + " " + token)
    document["data"][1]["cityTo"] = "Rome " + token[:4] + "\x1b[0m" + token[4:]
    flight_service.answer(document)
    url = flight_service.url + "?token=" + token
    for view in VIEWS:
        result = run(["--api-url", url] + ROUND_TRIP + ["--save", "--debug"] + view)
        assert result.exit_code == 0, result.stderr
        assert token not in result.stdout and token not in result.stderr, view
        assert "***" in result.stdout
        with open("search_results.json", encoding="utf-8") as stream:
            assert token not in stream.read()
    assert flight_service.queries[0]["token"] == token  # it was sent all the same


# ---------------------------------------------------------------------------
# Values no view can show truthfully


def _set(path, value):
    def change(document):
        target = document["data"][0]
        for key in path[:-1]:
            target = target[key]
        target[path[-1]] = value

    return change


def _times(path, departure_shift, arrival_shift):
    def change(document):
        target = document["data"][0]
        for key in path:
            target = target[key]
        target["dTime"] += departure_shift
        target["aTime"] += arrival_shift

    return change


def _deep(depth):
    value = current = []
    for _ in range(depth):
        current.append([])
        current = current[0]
    return value


UNSHOWABLE = [
    ("nan price", _set(("conversion", "EUR"), float("nan")), "an amount of nan"),
    ("infinite price", _set(("conversion", "USD"), float("inf")), "an amount of inf"),
    ("negative price", _set(("conversion", "EUR"), -100), "a negative amount (-100)"),
    ("negative price text", _set(("conversion", "EUR"), "-100"), "a negative amount"),
    ("huge price", _set(("conversion", "EUR"), int("9" * 400)), "an amount of 400 digits"),
    ("nan 'price'", _set(("price",), float("nan")), "a 'price' that is an amount of nan"),
    ("negative duration", _set(("fly_duration",), "-17h 00m"), "a negative 'fly_duration'"),
    ("leg out of order", _times((), 0, -86400), "arrives before it departs"),
    ("flight out of order", _times(("route", 0), 7200, 0), "segment 1 of 'route' arriving"),
    (
        "connection out of order",
        _times(("route", 1), -7200, -7200),
        "segment 2 of 'route' leaving before the flight before it lands",
    ),
    ("deep city", _set(("cityFrom",), _deep(900)), "a 'cityFrom' that is not a text"),
    (
        "deep flight number",
        _set(("route", 0, "flight_no"), {"a": _deep(900)}),
        "segment 1 of 'route' with a 'flight_no' that is not a text",
    ),
]


def _unshowable_answer(change):
    document = sample_answer(ROUND_QUERY)
    change(document)
    return document


@pytest.mark.parametrize("view", ["classic", "json"])
@pytest.mark.parametrize(
    "change, reason", [case[1:] for case in UNSHOWABLE], ids=[case[0] for case in UNSHOWABLE]
)
def test_an_itinerary_no_view_can_show_is_left_out(flight_service, change, reason, view):
    flight_service.answer(_unshowable_answer(change))
    result = run(ROUND_TRIP + ["--debug", "--view", view], flight_service)
    assert result.exit_code == 0, result.stderr
    assert "itinerary 1 of the answer of" in result.stderr and reason in result.stderr
    if view == "json":
        assert [it["id"] for it in json.loads(result.stdout)["itineraries"]] == ["it1"]
    else:
        assert "| 121 EUR / 133 USD |" in result.stdout
        assert "120 EUR" not in result.stdout and "nan" not in result.stdout
        assert "-17h" not in result.stdout


@pytest.mark.parametrize(
    "change, reason", [case[1:] for case in UNSHOWABLE], ids=[case[0] for case in UNSHOWABLE]
)
def test_an_answer_of_nothing_showable_is_one_error_line(flight_service, change, reason):
    document = _unshowable_answer(change)
    document["data"] = document["data"][:1]
    flight_service.answer(document)
    result = run(ROUND_TRIP, flight_service)
    assert result.exit_code == 1
    assert_one_error_line(result.stderr, "no itinerary can be shown: itinerary 1 of the answer")
    assert reason in result.stderr


@pytest.mark.parametrize(
    "change, reason", [case[1:] for case in UNSHOWABLE], ids=[case[0] for case in UNSHOWABLE]
)
@pytest.mark.parametrize("view", ["classic", "list", "json"])
def test_show_of_a_file_of_nothing_showable_names_the_file(change, reason, view):
    document = _unshowable_answer(change)
    document["data"] = document["data"][:1]
    with open("trip.json", "w", encoding="utf-8") as stream:
        stream.write(json.dumps(document))
    result = run(["show", "trip.json", "--view", view])
    assert result.exit_code == 2, result.stderr
    assert_one_error_line(result.stderr, "trip.json")
    assert reason in result.stderr and "unexpected" not in result.stderr


@pytest.mark.parametrize("view", ["classic", "list", "json", "csv"])
def test_show_of_a_deeply_nested_file_shows_its_itineraries(view):
    document = sample_answer(ROUND_QUERY)
    document["notes"] = _deep(900)
    with open("trip.json", "w", encoding="utf-8") as stream:
        stream.write(json.dumps(document))
    result = run(["show", "trip.json", "--view", view])
    assert result.exit_code == 0, result.stderr
    assert "121" in result.stdout
