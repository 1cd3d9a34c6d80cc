"""Repeated calls of the native functions must not keep memory or references.

Each case calls a function many thousands of times, on good input and on
input that makes it fail, after a warm-up that fills the interpreter's own
caches. Three measures, each with a bound that noise stays far below and a
leak of one object or one reference per call exceeds:

- the memory still allocated afterwards, by tracemalloc;
- the reference counts of the inputs and of the shared header row;
- on a debug interpreter, the interpreter's total reference count
  (sys.gettotalrefcount), when the modules were compiled for it; elsewhere
  that check skips.
"""

import datetime
import gc
import json
import os
import subprocess
import sys
import tracemalloc
import types
import warnings

import pytest
from support import builders

import skarvel.towerdesk as towerdesk
import skarvel.tripscope as tripscope

CALLS = 3000
SERVER_CALLS = 300
WARM_UP = 200
# A leaked float is 24 bytes, the smallest object a call could lose.
BYTES_PER_CALL = 8
BASE_BYTES = 32 * 1024


def counts_references(module):
    """Whether the compiled module keeps the debug interpreter's total
    reference count: built without its ref-debug configuration, every
    object it creates or frees skews the total and the figure means nothing."""
    with open(module.__file__, "rb") as binary:
        image = binary.read()
    return any(name in image for name in (b"_Py_RefTotal", b"_Py_IncRefTotal", b"_Py_IncRef"))


TOTAL_REFCOUNT = getattr(sys, "gettotalrefcount", None)
if TOTAL_REFCOUNT is None:
    NO_TOTAL_REASON = "not a debug interpreter: sys.gettotalrefcount is missing"
elif not (counts_references(tripscope) and counts_references(towerdesk)):
    TOTAL_REFCOUNT = None
    NO_TOTAL_REASON = "the modules were built without the debug interpreter's reference counting"
else:
    NO_TOTAL_REASON = None

HEADER = ["Airports", "Times (UTC)", "Flight", "Airline", "Operating flight", "Operated by"]


class Boom(Exception):
    pass


class BadFormat(object):
    def __format__(self, spec):
        raise Boom("format")


class BadBool(object):
    def __bool__(self):
        raise Boom("bool")


class BadEq(object):
    def __eq__(self, other):
        raise Boom("eq")

    __hash__ = object.__hash__


class LateDict(dict):
    """A dict subclass whose lookups go through Python code."""

    def __getitem__(self, key):
        return dict.__getitem__(self, key)


class GrowingSegment(dict):
    """Appends a copy of itself to its route list the first time it is read."""

    def __init__(self, items, route):
        dict.__init__(self, items)
        self.route = route

    def __getitem__(self, key):
        if key == "return" and len(self.route) < 4:
            self.route.append(dict(self))
        return dict.__getitem__(self, key)


class LaterDatetime(datetime.datetime):
    """Not the standard class, so the times go through Python calls."""


def segment(departure, back, **changes):
    keys = dict(
        dTime=departure,
        aTime=departure + 9300,
        flight_no=812,
        airline="NX",
        operating_carrier="NX",
        operating_flight_no="812",
    )
    keys.update(changes)
    return builders.segment(back=back, **keys)


def search_result(**changes):
    item = {
        "fly_duration": "2h 35m",
        "routes": [["OSL", "FCO"], ["FCO", "OSL"]],
        "dTime": 1700000000,
        "aTime": 1700009300,
        "conversion": {"EUR": 120, "USD": 133.5},
        "route": [segment(1700000000, 0), segment(1700600000, 1), segment(1700610000, 1)],
        "return_duration": "2h 40m",
    }
    item.update(changes)
    return item


def without(mapping, key):
    mapping = dict(mapping)
    del mapping[key]
    return mapping


def growing_route():
    route = []
    route.append(GrowingSegment(segment(1700000000, 0), route))
    route.append(segment(1700600000, 1))
    return route


# (name, function, make the keyword arguments afresh, expected exception or None)
PARSER_CASES = [
    (
        "i_parser one way",
        "i_parser",
        lambda: dict(search_result=search_result(), round_trip=False),
        None,
    ),
    (
        "i_parser round trip",
        "i_parser",
        lambda: dict(search_result=search_result(), round_trip=True),
        None,
    ),
    (
        "i_parser dict subclass",
        "i_parser",
        lambda: dict(search_result=LateDict(search_result()), round_trip=True),
        None,
    ),
    (
        "i_parser float times",
        "i_parser",
        lambda: dict(
            search_result=search_result(dTime=1700000000.75, aTime=17e8), round_trip=False
        ),
        None,
    ),
    (
        "i_parser missing key",
        "i_parser",
        lambda: dict(search_result=without(search_result(), "aTime"), round_trip=False),
        KeyError,
    ),
    (
        "i_parser missing return_duration",
        "i_parser",
        lambda: dict(search_result=without(search_result(), "return_duration"), round_trip=True),
        KeyError,
    ),
    (
        "i_parser text time",
        "i_parser",
        lambda: dict(search_result=search_result(dTime="soon"), round_trip=False),
        TypeError,
    ),
    (
        "i_parser huge time",
        "i_parser",
        lambda: dict(search_result=search_result(aTime=10**30), round_trip=False),
        OverflowError,
    ),
    (
        "i_parser NaN time",
        "i_parser",
        lambda: dict(search_result=search_result(dTime=float("nan")), round_trip=False),
        ValueError,
    ),
    (
        "i_parser conversion None",
        "i_parser",
        lambda: dict(search_result=search_result(conversion=None), round_trip=False),
        AttributeError,
    ),
    (
        "i_parser place not a text",
        "i_parser",
        lambda: dict(search_result=search_result(routes=[["OSL", 7]]), round_trip=False),
        TypeError,
    ),
    (
        "i_parser no return segment",
        "i_parser",
        lambda: dict(search_result=search_result(route=[segment(1700000000, 0)]), round_trip=True),
        ValueError,
    ),
    (
        "i_parser hostile duration",
        "i_parser",
        lambda: dict(search_result=search_result(fly_duration=BadFormat()), round_trip=False),
        Boom,
    ),
    (
        "i_parser hostile round_trip",
        "i_parser",
        lambda: dict(search_result=search_result(), round_trip=BadBool()),
        Boom,
    ),
    ("i_parser None", "i_parser", lambda: dict(search_result=None, round_trip=None), TypeError),
    (
        "route_details",
        "route_details",
        lambda: dict(route_plan=search_result()["route"], leg="outbound"),
        None,
    ),
    (
        "route_details growing list",
        "route_details",
        lambda: dict(route_plan=growing_route(), leg=None),
        None,
    ),
    (
        "route_details without return",
        "route_details",
        lambda: dict(route_plan=[without(segment(1700000000, 0), "return")]),
        KeyError,
    ),
    (
        "route_details hostile flag",
        "route_details",
        lambda: dict(route_plan=[segment(1700000000, BadBool())]),
        Boom,
    ),
    (
        "route_details hostile cell",
        "route_details",
        lambda: dict(route_plan=[segment(1700000000, 0, airline=BadFormat())]),
        Boom,
    ),
    (
        "route_details bad time",
        "route_details",
        lambda: dict(route_plan=[segment(1700000000, 0, aTime=float("inf"))]),
        OverflowError,
    ),
    ("route_details None", "route_details", lambda: dict(route_plan=None), TypeError),
    ("get_ret_times", "get_ret_times", lambda: dict(route_plan=search_result()["route"]), None),
    ("get_ret_times empty", "get_ret_times", lambda: dict(route_plan=[]), ValueError),
    (
        "get_ret_times hostile flag",
        "get_ret_times",
        lambda: dict(route_plan=[segment(1, BadEq())]),
        Boom,
    ),
    (
        "get_ret_times incomparable",
        "get_ret_times",
        lambda: dict(route_plan=[segment(1, 1), segment(2, 1, dTime="2")]),
        TypeError,
    ),
    (
        "get_ret_times no dTime",
        "get_ret_times",
        lambda: dict(route_plan=[without(segment(1, 1), "dTime")]),
        KeyError,
    ),
]


def quiet_logging(monkeypatch, module):
    """The module's `logging`, replaced by one whose debug() drops the record."""
    monkeypatch.setattr(module, "logging", types.SimpleNamespace(debug=lambda message: None))


def outcome(function, kwargs, expected):
    if expected is None:
        return function(**kwargs)
    with pytest.raises(expected):
        function(**kwargs)


def values_in(kwargs):
    """The objects the caller keeps: every list, dict and value in the input."""
    seen = []
    stack = list(kwargs.values())
    while stack:
        value = stack.pop()
        if any(value is other for other in seen):
            continue
        seen.append(value)
        if isinstance(value, dict):
            stack.extend(value.values())
        elif isinstance(value, (list, tuple)):
            stack.extend(value)
    return seen


def immortal(value):
    """From 3.12 on, objects such as None, True and small ints are immortal:
    the interpreter no longer counts their references, while code built with
    older headers still moves the figure, so it says nothing about leaks."""
    is_immortal = getattr(sys, "_is_immortal", None)
    if is_immortal is not None:
        return is_immortal(value)
    return sys.version_info >= (3, 12) and sys.getrefcount(value) >= 1 << 30


def measure(action, calls, watched):
    """Runs `action` `calls` times after a warm-up, in two rounds; returns
    the bytes still allocated, the change of each watched reference count
    and the change of the total reference count (None on a release
    interpreter), each the smaller of the two rounds: a leak shows in both,
    while a cache of the interpreter or a library that fills up or is
    emptied during one round does not."""
    watched = [value for value in watched if not immortal(value)]
    with warnings.catch_warnings():
        # From 3.12 on utcfromtimestamp warns at every call, and pytest keeps
        # every warning it sees: that would be the test's memory, not ours.
        warnings.simplefilter("ignore", DeprecationWarning)
        for _ in range(WARM_UP):
            action()
        first = _measure(action, calls, watched)
        second = _measure(action, calls, watched)
    grown = min(first[0], second[0])
    changed = [min(a, b, key=abs) for a, b in zip(first[1], second[1])]
    total = None if first[2] is None else min(first[2], second[2])
    return grown, changed, total


def _measure(action, calls, watched):
    gc.collect()
    total_refcount = TOTAL_REFCOUNT
    tracemalloc.start()
    try:
        gc.collect()
        before = tracemalloc.get_traced_memory()[0]
        counts = [sys.getrefcount(value) for value in watched]
        total = total_refcount() if total_refcount else None
        for _ in range(calls):
            action()
        gc.collect()
        total = total_refcount() - total if total_refcount else None
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    after = [sys.getrefcount(value) for value in watched]  # taken as `counts` was
    changed = [new - old for new, old in zip(after, counts)]
    return grown, changed, total


def check(grown, changed, total, calls):
    assert grown < calls * BYTES_PER_CALL + BASE_BYTES, "{} bytes still held after {} calls".format(
        grown, calls
    )
    # Values such as True, 5 or "EUR" are shared with the rest of the process
    # and may move by a few; a leaked reference moves by one per call.
    assert all(abs(change) < calls // 10 for change in changed), (
        "reference counts changed by {}".format(changed)
    )
    if total is not None:
        assert total < calls // 4, "total reference count grew by {} in {} calls".format(
            total, calls
        )


@pytest.fixture
def parsers(monkeypatch):
    quiet_logging(monkeypatch, tripscope)
    return tripscope


@pytest.mark.parametrize(
    "name, function, make_kwargs, expected", PARSER_CASES, ids=[c[0] for c in PARSER_CASES]
)
def test_parser_calls_hold_nothing(parsers, name, function, make_kwargs, expected):
    native = getattr(parsers, function)
    kwargs = make_kwargs()  # the same input every time: its counts must not move
    outcome(native, kwargs, expected)
    watched = values_in(kwargs) + [parsers.leg_details_header]
    check(*measure(lambda: outcome(native, kwargs, expected), CALLS, watched), calls=CALLS)


@pytest.mark.parametrize(
    "name, function, make_kwargs, expected",
    PARSER_CASES[:4] + PARSER_CASES[15:17],
    ids=[c[0] for c in PARSER_CASES[:4] + PARSER_CASES[15:17]],
)
def test_parser_calls_hold_nothing_with_rebound_names(
    parsers, monkeypatch, name, function, make_kwargs, expected
):
    # A `datetime` other than the standard class and a header of our own.
    monkeypatch.setattr(parsers, "datetime", LaterDatetime)
    monkeypatch.setattr(parsers, "leg_details_header", list(HEADER))
    native = getattr(parsers, function)
    kwargs = make_kwargs()
    outcome(native, kwargs, expected)
    watched = values_in(kwargs) + [parsers.leg_details_header, LaterDatetime]
    check(*measure(lambda: outcome(native, kwargs, expected), CALLS, watched), calls=CALLS)


def test_fresh_inputs_are_freed(parsers):
    # Inputs made and dropped on every call, results dropped too.
    def action():
        parsers.i_parser(search_result=search_result(), round_trip=True)
        with pytest.raises(KeyError):
            parsers.i_parser(search_result=without(search_result(), "routes"))

    check(*measure(action, CALLS, [parsers.leg_details_header]), calls=CALLS)


# flight_control against a loopback service -------------------------------


def answer(round_trip):
    result = search_result()
    if not round_trip:
        result["route"] = [segment(1700000000, 0)]
    return {"data": [result, search_result()] if round_trip else [result]}


# path -> (status, body)
ANSWERS = {
    "/round": (200, json.dumps(answer(True)).encode()),
    "/oneway": (200, json.dumps(answer(False)).encode()),
    "/empty": (200, b'{"data": []}'),
    "/no-data": (200, b'{"currency": "EUR"}'),
    "/broken-itinerary": (200, json.dumps({"data": [without(search_result(), "dTime")]}).encode()),
    "/not-json": (200, b"<html>busy</html>"),
    "/error": (500, b'{"message": "internal error"}'),
}


# The service runs in a process of its own, so that what its request
# threads allocate and free is not counted with the calls being measured.
SERVICE = "import sys; sys.path.insert(0, sys.argv[1]); from support.fake_service import serve_routes; serve_routes(sys.argv[2])"


@pytest.fixture(scope="module")
def service(tmp_path_factory):
    answers = tmp_path_factory.mktemp("service") / "answers.json"
    answers.write_text(
        json.dumps({path: [status, body.decode()] for path, (status, body) in ANSWERS.items()})
    )
    tests = os.path.dirname(os.path.abspath(__file__))
    process = subprocess.Popen(
        [sys.executable, "-c", SERVICE, tests, str(answers)], stdout=subprocess.PIPE
    )
    try:
        port = int(process.stdout.readline())
        yield "http://127.0.0.1:{}".format(port)
    finally:
        process.terminate()
        process.wait(timeout=30)
        process.stdout.close()


class Checked(Exception):
    """What the stand-in answer handler raises for an error status."""


def handle_response(response=None):
    if response.status_code >= 400:
        raise Checked(response.status_code)
    return response.json()


@pytest.fixture
def control(monkeypatch):
    """flight_control with quiet stand-ins for output and companions;
    returns a function that points it at a path of the service."""
    nothing = lambda *args, **kwargs: None  # noqa: E731
    monkeypatch.setattr(
        towerdesk, "click", types.SimpleNamespace(secho=nothing, style=lambda text, fg=None: text)
    )
    monkeypatch.setattr(towerdesk, "print", nothing, raising=False)
    monkeypatch.setattr(towerdesk, "tabulate", lambda rows, tablefmt=None: "table")
    monkeypatch.setattr(towerdesk, "logging", types.SimpleNamespace(debug=nothing))
    monkeypatch.setattr(towerdesk, "currency_validator", lambda value=None: value)
    monkeypatch.setattr(towerdesk, "respose_handler", handle_response)
    monkeypatch.setattr(towerdesk, "write_file", lambda data_stream=None, file_name=None: None)
    monkeypatch.setattr(
        towerdesk,
        "generate_payload",
        lambda data=None, currency_code=None, fetch_rows=None, sort=None: {"curr": currency_code},
    )
    monkeypatch.setattr(towerdesk, "request_timeout", 10)
    monkeypatch.setattr(towerdesk, "max_col_length", 40)
    quiet_logging(monkeypatch, tripscope)

    def point(url, round_trip):
        trip = {"round_trip": round_trip}
        monkeypatch.setattr(towerdesk, "session_manager", lambda use_prev_search=None: trip)
        monkeypatch.setattr(towerdesk, "get_api_endpoints", lambda endpoint=None: url)
        return trip

    return point


FLIGHT_CASES = [
    ("round trip", "/round", True, None),
    ("one way", "/oneway", False, None),
    ("empty data", "/empty", True, None),
    ("no data", "/no-data", True, KeyError),
    ("broken itinerary", "/broken-itinerary", True, KeyError),
    ("not JSON", "/not-json", True, ValueError),
    ("error status", "/error", True, Checked),
    ("refused", None, True, Exception),
]


@pytest.mark.parametrize(
    "name, path, round_trip, expected", FLIGHT_CASES, ids=[c[0] for c in FLIGHT_CASES]
)
def test_flight_control_calls_hold_nothing(
    service, control, refused_url, name, path, round_trip, expected
):
    url = service + path if path else refused_url
    trip = control(url, round_trip)
    arguments = dict(
        currency_code="EUR",
        number_of_rows=5,
        do_sort="price",
        show_details=True,
        search_param=False,
        save_search_results=True,
    )

    def action():
        if expected is None:
            assert towerdesk.flight_control(**arguments) is None
        else:
            with pytest.raises(expected):
                towerdesk.flight_control(**arguments)

    action()
    watched = [trip, url, tripscope.leg_details_header] + list(arguments.values())
    check(*measure(action, SERVER_CALLS, watched), calls=SERVER_CALLS)


def test_total_refcount_is_measured_on_a_debug_interpreter():
    if NO_TOTAL_REASON:
        pytest.skip(NO_TOTAL_REASON)
    kwargs = dict(search_result=search_result(), round_trip=True)
    grown, changed, total = measure(lambda: tripscope.i_parser(**kwargs), CALLS, [])
    assert total is not None and total < CALLS // 4
