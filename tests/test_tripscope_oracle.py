"""skarvel.tripscope against the plain-Python functions of pyoracle.

Both get the same generated itineraries, valid and broken, and must agree on
the result (values and the type of every cell), on the debug records, on
the order in which values are read and formatted, and on the exception's
type and message.
"""

import warnings
from collections.abc import Mapping

import pyoracle
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from support import builders
from support.doubles import Recorder

from skarvel import tripscope
from skarvel.protocol import SEGMENT_KEYS

journal = []


class Hostile:
    """A value whose chosen hook raises; every hook it uses is journalled."""

    def __init__(self, fails):
        self.fails = fails

    def _hook(self, name):
        journal.append(("hook", name, id(self)))
        if name == self.fails:
            raise RuntimeError("{} refused".format(name))

    def __format__(self, spec):
        self._hook("format")
        return "hostile"

    def __bool__(self):
        self._hook("bool")
        return True

    def __eq__(self, other):
        self._hook("eq")
        return True

    __hash__ = object.__hash__

    def __getitem__(self, key):
        self._hook("getitem")
        raise KeyError(key)

    def __repr__(self):
        return "Hostile({!r})".format(self.fails)


class Label(str):
    def __format__(self, spec):
        journal.append(("format", str(self)))
        return "<" + self + ">"


class Number(int):
    pass


class Record(Mapping):
    """A mapping that is not a dict and journals every key read."""

    def __init__(self, data):
        self.data = data

    def __getitem__(self, key):
        journal.append(("read", key))
        return self.data[key]

    def __iter__(self):
        return iter(self.data)

    def __len__(self):
        return len(self.data)


class Plan:
    """An iterable that is not a list; a fresh pass each time."""

    def __init__(self, items):
        self.items = items

    def __iter__(self):
        journal.append(("iter",))
        return iter(self.items)


class Pairs:
    """A conversion whose items() gives what it was built with."""

    def __init__(self, pairs):
        self.pairs = pairs

    def items(self):
        return self.pairs


instants = st.one_of(
    st.integers(-62135596800, 253402300799),
    st.floats(-62135596800, 253402300799, allow_nan=False),
    st.integers(-(10**20), 10**20),
    st.floats(allow_nan=True, allow_infinity=True),
    st.sampled_from([True, False, Number(3600), "0", None]),
)
cells = st.one_of(
    st.text(max_size=6),
    st.integers(-(10**6), 10**6),
    st.floats(allow_nan=False, width=32),
    st.sampled_from([None, True, False, Label("LX"), Number(812)]),
    st.builds(Hostile, st.sampled_from(["format", "bool", "eq", "none"])),
)
flags = st.one_of(
    st.sampled_from([0, 1, 2, True, False, 1.0, 0.0, None, "", "1", Number(1)]),
    st.builds(Hostile, st.sampled_from(["bool", "eq", "none"])),
)


@st.composite
def segments(draw):
    data = {}
    for key in SEGMENT_KEYS:
        if key in ("dTime", "aTime"):
            data[key] = draw(instants)
        elif key == "return":
            data[key] = draw(flags)
        else:
            data[key] = draw(cells)
    if draw(st.integers(0, 9)) == 0:
        del data[draw(st.sampled_from(SEGMENT_KEYS))]
    kind = draw(st.integers(0, 9))
    if kind == 0:
        return Record(data)
    if kind == 1:
        return draw(st.sampled_from([None, 5, "text", Hostile("getitem")]))
    return data


@st.composite
def route_plans(draw):
    items = draw(st.lists(segments(), max_size=5))
    kind = draw(st.integers(0, 9))
    if kind == 0:
        return Plan(items)
    if kind == 1:
        return tuple(items)
    if kind == 2:
        return draw(st.sampled_from([None, 7]))
    return items


places = st.lists(st.one_of(st.text(max_size=4), st.sampled_from([Label("ZRH"), 3])), max_size=3)
conversions = st.one_of(
    st.dictionaries(st.sampled_from(["EUR", "USD", "NOK", Label("CHF")]), cells, max_size=3),
    st.builds(
        Pairs,
        st.lists(
            st.one_of(
                st.tuples(cells, cells),
                st.tuples(cells),
                st.tuples(cells, cells, cells),
                st.just(4),
            ),
            max_size=3,
        ),
    ),
    st.sampled_from([None, 3]),
)
RESULT_KEYS = ("fly_duration", "routes", "dTime", "aTime", "conversion", "route", "return_duration")


@st.composite
def search_results(draw):
    data = {
        "fly_duration": draw(cells),
        "routes": draw(st.one_of(st.lists(places, max_size=3), st.sampled_from([None, "ab"]))),
        "dTime": draw(instants),
        "aTime": draw(instants),
        "conversion": draw(conversions),
        "route": draw(route_plans()),
        "return_duration": draw(cells),
    }
    if draw(st.integers(0, 5)) == 0:
        del data[draw(st.sampled_from(RESULT_KEYS))]
    kind = draw(st.integers(0, 9))
    if kind == 0:
        return Record(data)
    if kind == 1:
        return draw(st.sampled_from([None, 0, Hostile("getitem")]))
    return data


def shape(value, header):
    """The value with the type of everything in it; the header row by identity."""
    if value is header:
        return "<header>"
    if isinstance(value, (list, tuple)):
        return type(value).__name__, [shape(item, header) for item in value]
    if isinstance(value, (str, int, float)) or value is None:
        return type(value).__name__, repr(value)
    return type(value).__name__, id(value)


def run(module, name, args, monkeypatch):
    recorder = Recorder()
    monkeypatch.setattr(module, "logging", recorder)
    del journal[:]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        try:
            result = ("ok", shape(getattr(module, name)(*args), module.leg_details_header))
        except Exception as error:
            result = (type(error), str(error))
    return result, recorder.records, list(journal)


def agree(name, args, monkeypatch):
    native = run(tripscope, name, args, monkeypatch)
    oracle = run(pyoracle, name, args, monkeypatch)
    assert native == oracle
    assert native[0][0] is not SystemError


EXAMPLES = settings(deadline=None, suppress_health_check=[HealthCheck.too_slow], derandomize=True)


@pytest.fixture(scope="module")
def patch():
    with pytest.MonkeyPatch.context() as monkeypatch:
        yield monkeypatch


@EXAMPLES
@given(plan=route_plans(), leg=st.sampled_from(["outbound", "inbound", None, 3]))
def test_route_details(patch, plan, leg):
    agree("route_details", (plan, leg), patch)


@EXAMPLES
@given(plan=route_plans())
def test_get_ret_times(patch, plan):
    agree("get_ret_times", (plan,), patch)


@EXAMPLES
@given(result=search_results(), round_trip=flags)
def test_i_parser(patch, result, round_trip):
    agree("i_parser", (result, round_trip), patch)


def valid_round_trip():
    def segment(start, back):
        return builders.segment(
            dTime=start,
            aTime=start + 7200.5,
            flight_no=812,
            operating_carrier="",
            operating_flight_no="",
            back=back,
        )

    return {
        "fly_duration": "2h",
        "return_duration": 3,
        "routes": [["OSL", "FCO"], ["FCO", "OSL"]],
        "dTime": 1774000000,
        "aTime": 1774007200.9,
        "conversion": {"EUR": 120, "USD": 133.5},
        "route": [segment(1774000000, 0), segment(1774600000, 1), segment(1774500000, True)],
    }


@pytest.mark.parametrize("round_trip", [True, False])
def test_valid_itinerary_agrees(patch, round_trip):
    # Guards the property tests above against a generator that only ever
    # produces failures.
    native = run(tripscope, "i_parser", (valid_round_trip(), round_trip), patch)
    assert native[0][0] == "ok"
    assert native == run(pyoracle, "i_parser", (valid_round_trip(), round_trip), patch)


class Seconds(int):
    def __lt__(self, other):
        journal.append(("lt", int(self), other))
        return int(self) < other

    def __gt__(self, other):
        journal.append(("gt", int(self), other))
        return int(self) > other


# The interpreter's own min and max over exact ints and floats run inside
# get_ret_times; equal values keep the first (its text shows in the debug
# record), NaN stays where it compares false, and anything else, or another
# min or max, is called.
@pytest.mark.parametrize(
    "times",
    [
        [60],
        [120, 60],
        [60, 60.0],
        [60.0, 60],
        [1.5, 1, 2],
        [float("nan"), 60],
        [60, float("nan")],
        [2**70, 60],
        [True, 60],
        [Seconds(120), 60],
        [60, Seconds(60)],
        [],
    ],
)
@pytest.mark.parametrize("rebound", [False, True])
def test_earliest_and_latest_times(monkeypatch, times, rebound):
    if rebound:
        for module in (tripscope, pyoracle):
            monkeypatch.setattr(module, "min", lambda values: sorted(values)[0], raising=False)
    plan = [{"return": 1, "dTime": time, "aTime": time} for time in times]
    agree("get_ret_times", (plan,), monkeypatch)


class Stamp:
    """A datetime stand-in that journals each conversion."""

    @staticmethod
    def utcfromtimestamp(seconds):
        journal.append(("utcfromtimestamp", seconds))
        return Label("t{}".format(seconds))


# i_parser keeps one table of each route_details call; the rows of the other
# are still read in full, so a fault or a hook in one of them shows in the
# call that drops it as it does in the plain version.
@pytest.mark.parametrize("back", [0, 1])
@pytest.mark.parametrize(
    "change",
    [
        {"cityTo": KeyError},
        {"operating_carrier": KeyError},
        {"airline": Label("LX")},
        {"flight_no": Hostile("format")},
        {"flight_no": 10**5000},
        {"flight_no": Number(812), "operating_flight_no": 2**70},
        {"dTime": float("inf")},
        {"aTime": "0"},
        {"return": Hostile("bool")},
        {"return": KeyError},
    ],
)
@pytest.mark.parametrize("rebound", [False, True])
def test_rows_of_the_table_left_out(monkeypatch, back, change, rebound):
    if rebound:
        for module in (tripscope, pyoracle):
            monkeypatch.setattr(module, "datetime", Stamp)
    result = valid_round_trip()
    faulty = result["route"][1 if back else 0]
    for key, value in change.items():
        if value is KeyError:
            del faulty[key]
        else:
            faulty[key] = value
    agree("i_parser", (result, True), monkeypatch)
