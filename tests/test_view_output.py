"""Every view's output, byte for byte, against what the views printed before
the views for scripts wrote each itinerary as it was made and `show` served
its saved file as it is: searches and `show` of the same answers (one-way,
round trip, multi-city, prices per date, hostile texts, offers left out or
expired, an empty answer, a bad itinerary late in the answer), in every
view, with the exit code and standard error.

The answers come from the demo service (data/demo_answers.json); the
outputs were recorded from the views of that time, in
data/view_outputs.json.gz, by

    RECORD_VIEW_OUTPUTS=1 pytest -n 0 tests/test_view_output.py
"""

import copy
import functools
import gzip
import json
import os
import re

import pytest
from support.builders import answer, itinerary
from support.commands import run
from support.fake_service import json_reply
from support.hostile import spoil_texts
from support.view_cases import CASES

HERE = os.path.dirname(os.path.abspath(__file__))
ANSWERS_FILE = os.path.join(HERE, "data", "demo_answers.json")
OUTPUTS_FILE = os.path.join(HERE, "data", "view_outputs.json.gz")
# Times on the saved files, for the notice of expired offers.
SAVED_AT = 1798761600  # 2027-01-01 00:00 UTC


ROUND = ["--from", "OSL", "--to", "FCO", "--depart", "2028-06-01..2028-06-03"]
ROUND += ["--return", "2028-06-08..2028-06-09", "-r", "60"]
ONE_WAY = ["--from", "JFK", "--to", "NRT", "--depart", "2028-10-30..2028-11-02", "--one-way"]
ONE_WAY += ["-r", "40"]
MULTI = ["--leg", "OSL", "FCO", "2028-03-25", "--leg", "FCO", "MAD", "2028-03-28"]
MULTI += ["--leg", "MAD", "OSL", "2028-04-02", "-r", "12"]
DATES = ["--from", "LHR", "--to", "JFK", "--depart", "2028-06-01..2028-06-04"]
DATES += ["--return", "2028-06-10..2028-06-11", "--dates"]

# (arguments of a search, of the `show` of its answer) for each view.
VIEWS = [
    ([], []),
    (["--details"], ["--details"]),
    (["--view", "list"], ["--view", "list"]),
    (["--view", "list", "--details"], ["--view", "list", "--details"]),
    (["--view", "json"], ["--view", "json"]),
    (["--view", "csv"], ["--view", "csv"]),
]
# Sorting and filters change the request; the views must show the answer the same.
FILTERED = [
    (["--view", "json", "-s", "duration", "--max-stops", "1", "--bags", "1"], None),
    (["-s", "date", "--refundable", "--view", "csv"], None),
    (["-s", "quality", "--direct"], None),
]
PER_DATE = [
    ([], ["--dates"]),
    (["--view", "list"], ["--view", "list", "--dates"]),
    (["--view", "json"], ["--view", "json", "--dates"]),
    (["--view", "csv"], ["--view", "csv"]),
]


def answers():
    """(name, document, trip arguments) of every answer shown."""
    with open(ANSWERS_FILE, encoding="utf-8") as stream:
        demo = json.load(stream)
    yield "round", demo["round"], ROUND
    yield "one-way, some expired", demo["oneway"], ONE_WAY
    yield "multi-city", demo["multi"], MULTI
    yield "per date", demo["dates"], DATES
    hostile = copy.deepcopy(demo["round"])
    hostile["data"] = hostile["data"][:3]
    for trip in hostile["data"]:
        spoil_texts(trip)
    hostile["search_id"] = "\x1b]0;title\x07s"
    yield "hostile texts", hostile, ROUND
    left_out = copy.deepcopy(demo["oneway"])
    left_out["data"][2]["price"] = -5
    left_out["data"][2]["conversion"] = {"EUR": -5}
    yield "an offer left out", left_out, ONE_WAY
    late = copy.deepcopy(demo["round"])
    del late["data"][-1]["route"][0]["aTime"]
    yield "a bad itinerary last", late, ROUND
    yield "empty", dict(demo["round"], data=[]), ROUND
    cases = [(outbound, inbound) for outbound, inbound, _ in CASES.values()]
    yield (
        "hard times, one-way",
        answer(*(itinerary(out) for out, back in cases if not back)),
        (ONE_WAY),
    )
    yield (
        "hard times, round trips",
        answer(*(itinerary(out, back) for out, back in cases if back)),
        (ROUND),
    )


def runs():
    """(key, document, arguments, whether it is a `show`) of every run."""
    for name, document, trip in answers():
        views = PER_DATE if trip is DATES else VIEWS + FILTERED if trip is ROUND else VIEWS
        for search, show in views:
            args = trip + search
            yield " ".join([name, "|"] + args), document, args, False
            if show is not None:
                yield " ".join([name, "| show"] + show), document, ["show"] + show, True


def outcome(document, args, show, service):
    """[exit code, stdout, stderr] of one run, the current folder's path left out."""
    service.reply = json_reply(document)
    if show:
        with open("search_results.json", "w", encoding="utf-8") as stream:
            json.dump(document, stream, indent=2, ensure_ascii=False)
        os.utime("search_results.json", (SAVED_AT, SAVED_AT))
        result = run(args)
    else:
        result = run(args, service)
    shown = [result.stdout, result.stderr]
    for varying, fixed in ((os.getcwd(), "<cwd>"), (service.url, "<service>")):
        shown = [text.replace(varying, fixed) for text in shown]
    return [result.exit_code] + shown


RUNS = list(runs())


# Set to record the outputs of this tree's views instead of checking them.
RECORD = os.environ.get("RECORD_VIEW_OUTPUTS") == "1"


@pytest.fixture(scope="module")
def recorded():
    if RECORD:
        outputs = {}
        yield outputs
        with gzip.open(OUTPUTS_FILE, "wt", encoding="utf-8") as stream:
            json.dump(outputs, stream, ensure_ascii=False, sort_keys=True)
        return
    with gzip.open(OUTPUTS_FILE, "rt", encoding="utf-8") as stream:
        yield json.load(stream)


@pytest.fixture
def columns(monkeypatch):
    monkeypatch.setenv("COLUMNS", "100")


@pytest.mark.usefixtures("skarvel_home", "columns")
@pytest.mark.parametrize(
    "key, document, args, show",
    [pytest.param(key, document, args, show, id=key) for key, document, args, show in RUNS],
)
def test_every_view_prints_what_it_printed(recorded, flight_service, key, document, args, show):
    shown = outcome(document, args, show, flight_service)
    if RECORD:
        recorded[key] = shown
    expected = recorded[key]
    assert shown == [expected[0]] + [zones_as_installed(text) for text in expected[1:]]


# The JSON view names each airport's time zone as the installed airport data
# gives it, and releases of that data move airports between zones of the same
# offsets (DTW from America/New_York to America/Detroit).
AIRPORT_ZONE = re.compile(
    r'("airport": "([A-Z]{3})", "utc": "[^"]*", "local": "[^"]*", "time_zone": ")([^"]*)"'
)


def installed_zone(code):
    from skarvel.reference import zones

    return zones.airport_zone_name(code)  # the zone the views name


def zones_as_installed(text):
    """`text` as recorded, with each airport's recorded zone replaced by the
    installed data's where the two name zones that agree on every offset."""
    return AIRPORT_ZONE.sub(_zone_as_installed, text)


def _zone_as_installed(match):
    recorded, installed = match.group(3), installed_zone(match.group(2))
    if installed is None or installed == recorded or not same_offsets(recorded, installed):
        return match.group(0)
    return match.group(1) + installed + '"'


@functools.lru_cache(maxsize=None)
def same_offsets(first, second):
    """Whether two zones give the same UTC offset throughout the answers' years."""
    import datetime

    from skarvel.reference import zones

    try:
        one, other = zones.zone(first), zones.zone(second)
    except zones.UnknownZone:
        return False
    start = datetime.datetime(2026, 1, 1, tzinfo=datetime.timezone.utc)
    for hours in range(0, 4 * 366 * 24, 6):
        moment = start + datetime.timedelta(hours=hours)
        if moment.astimezone(one).utcoffset() != moment.astimezone(other).utcoffset():
            return False
    return True
