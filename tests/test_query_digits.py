"""Numbers are ASCII digits only: in the service's query (400 naming the
parameter, never 500) and in the command's options and variables (exit 2
naming them). Other scripts' digits, superscripts and underscores are what
int(), float(), Decimal(), str.isdigit() and \\d take besides.

Ends with a seeded fuzzer of query strings, bounded in count and time:
SKARVEL_FUZZ_SECONDS and SKARVEL_FUZZ_SEED as for tests/test_fuzz.py.
"""

import datetime
import os
import random
import time
from urllib.parse import quote, urlencode

import pytest
import requests
from support.commands import ONE_WAY, ROUND_TRIP, assert_one_error_line, make_runner, run

from skarvel.cli import command as cli
from skarvel.common.errors import InputError
from skarvel.service import server as service
from skarvel.service.query import BadQuery, Query, parse_query
from skarvel.trip import parsing

SECONDS = float(os.environ.get("SKARVEL_FUZZ_SECONDS", "3"))
SEED = int(os.environ.get("SKARVEL_FUZZ_SEED", "20240611"))
TODAY = datetime.datetime.now(datetime.timezone.utc).date()


def day(offset):
    return (TODAY + datetime.timedelta(days=offset)).isoformat()


ARABIC_INDIC = str.maketrans("0123456789", "٠١٢٣٤٥٦٧٨٩")
FULL_WIDTH = str.maketrans("0123456789", "０１２３４５６７８９")
DEVANAGARI = str.maketrans("0123456789", "०१२३४५६७८९")


def foreign(text, table=ARABIC_INDIC):
    return text.translate(table)


QUERY = {
    "fly_from": "OSL",
    "fly_to": "FCO",
    "date_from": day(30),
    "date_to": day(32),
    "flight_type": "round",
    "return_from": day(37),
    "return_to": day(38),
}

# Every numeric parameter with values that only look like numbers.
NOT_ASCII = [
    ("max_stops", "²"),
    ("max_stops", foreign("1")),
    ("limit", foreign("10")),
    ("limit", foreign("10", FULL_WIDTH)),
    ("limit", "1_0"),
    ("adults", foreign("3")),
    ("adults", foreign("2", DEVANAGARI)),
    ("max_price", foreign("1000", FULL_WIDTH)),
    ("max_price", foreign("199.90")),
    ("children", foreign("4,9")),
    ("children", "4," + foreign("9", FULL_WIDTH)),
    ("date_from", foreign(day(30))),
    ("date_to", foreign(day(32), FULL_WIDTH)),
    ("return_from", foreign(day(37))),
    ("return_to", foreign(day(38), DEVANAGARI)),
    ("depart_window", foreign("06:00-12:00")),
    ("arrive_window", "06:00-" + foreign("12:00", FULL_WIDTH)),
    ("return_depart_window", foreign("06:00-12:00")),
    ("return_arrive_window", foreign("06:00-12:00", DEVANAGARI)),
]


@pytest.mark.parametrize("name, value", NOT_ASCII)
def test_query_numbers_are_ascii_digits(name, value):
    with pytest.raises(BadQuery) as refused:
        parse_query(urlencode(dict(QUERY, **{name: value})), today=TODAY)
    assert refused.value.parameter == name
    assert value in refused.value.message


@pytest.fixture(scope="module")
def url():
    with service.start_embedded() as running:
        yield running.url


def test_service_answers_400_naming_each_parameter(url):
    for name, value in NOT_ASCII:
        response = requests.get(url, params=dict(QUERY, **{name: value}), timeout=10)
        assert response.status_code == 400, (name, value, response.text)
        assert response.json()["parameter"] == name


# ---------------------------------------------------------------------------
# The command


@pytest.mark.parametrize(
    "args, option",
    [
        (["--rows", foreign("10")], "--rows"),
        (["-r", foreign("5", FULL_WIDTH)], "--rows"),
        (["--adults", foreign("3")], "--adults"),
        (["--max-stops", "²"], "--max-stops"),
        (["--max-stops", foreign("1")], "--max-stops"),
        (["--max-price", foreign("1000", FULL_WIDTH)], "--max-price"),
        (["--children", foreign("4,9")], "--children"),
        (["--children", "4," + foreign("9", DEVANAGARI)], "--children"),
        (["--depart-time", foreign("06:00..12:00")], "--depart-time"),
        (["--arrive-time", "06:00.." + foreign("12:00", FULL_WIDTH)], "--arrive-time"),
        (["--timeout", foreign("10")], "--timeout"),
        (["--timeout", "1_0"], "--timeout"),
        (["--timeout", "1e3"], "--timeout"),
    ],
)
def test_options_take_ascii_digits_only(flight_service, args, option):
    result = run(ROUND_TRIP + args, flight_service)
    assert result.exit_code == 2, result.stderr
    assert option in result.stderr.splitlines()[-1], result.stderr
    assert "Traceback" not in result.stderr
    assert flight_service.requests == []


@pytest.mark.parametrize(
    "option, table",
    [("--depart", ARABIC_INDIC), ("--depart", FULL_WIDTH), ("--return", DEVANAGARI)],
)
def test_dates_take_ascii_digits_only(flight_service, option, table):
    args = list(ROUND_TRIP)
    position = args.index(option) + 1
    args[position] = foreign(args[position], table)
    result = run(args, flight_service)
    assert result.exit_code == 2, result.stderr
    assert_one_error_line(result.stderr, "{}: {!r} is not a date".format(option, args[position]))
    assert flight_service.requests == []


@pytest.mark.parametrize("value", [foreign("10"), foreign("10", FULL_WIDTH), "1_0"])
def test_timeout_variable_is_named(flight_service, monkeypatch, value):
    monkeypatch.setenv("SKARVEL_TIMEOUT", value)
    result = make_runner().invoke(cli.main, ONE_WAY + ["--api-url", flight_service.url])
    assert result.exit_code == 2, result.stderr
    assert_one_error_line(
        result.stderr,
        "the environment variable SKARVEL_TIMEOUT: must be a number of seconds above 0",
    )
    assert flight_service.requests == []


@pytest.mark.parametrize("value", ["10", " 10 ", "2.5", ".5"])
def test_timeout_still_takes_plain_seconds(flight_service, monkeypatch, value):
    monkeypatch.setenv("SKARVEL_TIMEOUT", value)
    result = make_runner().invoke(cli.main, ONE_WAY + ["--api-url", flight_service.url])
    assert result.exit_code == 0, result.stderr


@pytest.mark.parametrize(
    "parse, value",
    [
        (parsing.parse_adults, foreign("2")),
        (parsing.parse_max_stops, "²"),
        (parsing.parse_children, foreign("4,9")),
    ],
)
def test_typed_answers_take_ascii_digits_only(parse, value):
    # What a terminal's prompts and the stored answers go through.
    with pytest.raises(InputError):
        parse(value)


def test_standalone_service_options(tmp_path):
    import subprocess
    import sys

    for args in (["--port", foreign("8080")], ["--timeout", foreign("10")]):
        result = subprocess.run(
            [sys.executable, "-m", "skarvel.service"] + args,
            cwd=str(tmp_path),
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            universal_newlines=True,
            timeout=30,
        )
        assert result.returncode == 2, result.stderr
        assert "Invalid value for '{}'".format(args[0]) in result.stderr
        assert "Traceback" not in result.stderr


# ---------------------------------------------------------------------------
# The query fuzzer

NUMERIC = (
    "limit",
    "adults",
    "max_stops",
    "max_price",
    "children",
    "date_from",
    "date_to",
    "return_from",
    "return_to",
    "depart_window",
    "arrive_window",
    "return_depart_window",
    "return_arrive_window",
)
OTHERS = ("fly_from", "fly_to", "flight_type", "curr", "sort", "cabin", "cheapest_per")
GOOD = dict(
    QUERY,
    curr="EUR",
    limit="5",
    sort="price",
    adults="2",
    max_stops="1",
    max_price="900",
    children="4",
    depart_window="06:00-22:00",
    arrive_window="00:00-23:59",
    return_depart_window="05:00-23:00",
    return_arrive_window="00:00-23:59",
    cabin="economy",
)
ODD_DIGITS = ("٠١٢٣٤٥٦٧٨٩", "０１２３４５６７８９", "०१२३४५६७८९", "²³¹", "𝟎𝟏𝟐𝟑", "①②③")
PIECES = (
    "",
    " ",
    "\t",
    "\u00a0",
    "-",
    "+",
    "_",
    ".",
    ",",
    ":",
    "..",
    "e5",
    "0x1f",
    "nan",
    "inf",
    "Infinity",
    "9" * 20,
    "\x00",
    "%",
    "%ff",
    "&",
    "=",
    "é",
    "\u202e",
    "\ud800",
)


class Cases:
    """Query strings from one seed: a good query with values replaced by
    others' digits, odd pieces, or parts of other values."""

    def __init__(self, seed):
        self.random = random.Random(seed)

    def value(self, name):
        pick = self.random.random()
        good = GOOD.get(name, "")
        if pick < 0.3 and any(c.isdigit() for c in good):
            # Some of its digits in another script: must be refused.
            digits = self.random.choice(ODD_DIGITS)
            chars = [
                self.random.choice(digits) if c.isdigit() and self.random.random() < 0.5 else c
                for c in good
            ]
            if chars == list(good):
                chars[next(i for i, c in enumerate(good) if c.isdigit())] = digits[0]
            return "".join(chars), True
        if pick < 0.7:
            pieces = [
                self.random.choice(PIECES + (good,)) for _ in range(self.random.randint(1, 4))
            ]
            return "".join(pieces), False
        if pick < 0.85:
            return str(self.random.randint(-5, 400)), False
        return good, False

    def case(self):
        params = dict(GOOD)
        foreign_in = set()
        for name in self.random.sample(NUMERIC + OTHERS, self.random.randint(1, 4)):
            action = self.random.random()
            if action < 0.1:
                params.pop(name, None)
                continue
            value, odd = self.value(name)
            params[name] = value
            if odd:
                foreign_in.add(name)
        if self.random.random() < 0.5:
            params.pop("cheapest_per", None)
        pairs = list(params.items())
        if self.random.random() < 0.05:
            pairs.append(self.random.choice(pairs))  # a parameter twice
        # Lone surrogates too: bytes that are not UTF-8 once decoded.
        text = "&".join(
            quote(name, safe="") + "=" + quote(value.encode("utf-8", "surrogatepass"), safe="")
            for name, value in pairs
        )
        return text, foreign_in


def outcome(query_string, foreign_in):
    """None if the parser did right by the query, else what went wrong."""
    try:
        parsed = parse_query(query_string, today=TODAY)
    except BadQuery as refused:
        if not isinstance(refused.message, str) or not refused.message:
            return "a refusal without a message"
        return None
    except Exception as exc:  # the service would answer 500
        return "{}: {}".format(type(exc).__name__, exc)
    if not isinstance(parsed, Query):
        return "not a Query: {!r}".format(parsed)
    if foreign_in:
        return "took {} with digits of another script".format(sorted(foreign_in))
    for number in (parsed.limit, parsed.adults, parsed.max_stops) + parsed.children:
        if number is not None and not isinstance(number, int):
            return "a number that is not an int: {!r}".format(number)
    return "accepted"


def test_query_fuzzer_never_fails_and_refuses_other_digits():
    cases = Cases(SEED)
    deadline = time.monotonic() + SECONDS
    failures, accepted, refused, count = [], 0, 0, 0
    while time.monotonic() < deadline and count < 20000:
        count += 1
        query_string, foreign_in = cases.case()
        found = outcome(query_string, foreign_in)
        if found == "accepted":
            accepted += 1
        elif found is None:
            refused += 1
        else:
            failures.append("{}: {}".format(query_string, found))
    print("{} queries: {} accepted, {} refused".format(count, accepted, refused))
    assert failures == [], "\n".join(failures[:20])
    # The generator must reach both ends.
    assert accepted > 0 and refused > 0


def test_query_fuzzer_over_http_never_answers_500(url):
    cases = Cases(SEED + 1)
    deadline = time.monotonic() + max(SECONDS, 3.0)
    statuses = {}
    bad = []
    with requests.Session() as session:
        for _ in range(300):
            if time.monotonic() > deadline:
                break
            query_string, foreign_in = cases.case()
            response = session.get(url + "?" + query_string, timeout=30)
            statuses[response.status_code] = statuses.get(response.status_code, 0) + 1
            if response.status_code not in (200, 400) or (
                foreign_in and response.status_code != 400
            ):
                bad.append("{} {}: {}".format(response.status_code, query_string, response.text))
            assert response.headers["Content-Type"].startswith("application/json")
    print("statuses:", statuses)
    assert bad == [], "\n".join(bad[:10])
    assert statuses.get(200, 0) > 0 and statuses.get(400, 0) > 0
