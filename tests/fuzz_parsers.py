#!/usr/bin/env python3
"""Random and hostile input for the parser functions of skarvel.tripscope.

Every case calls `i_parser`, `route_details` or `get_ret_times` with values
drawn from a seeded generator: decoded-JSON-like values, search results and
route plans with keys dropped or replaced, and hostile objects whose
`__getitem__`, `__format__`, `__bool__`, `__eq__`, `__len__`, `__iter__` or
comparisons raise, dict subclasses, route lists that grow or shrink while
they are read, huge integers, NaN, infinities and deep nesting. Some cases
also rebind module names the functions look up at every call (`datetime`,
`logging`, `leg_details_header`, `route_details`, `get_ret_times`, `min`,
`max`) to odd objects, or remove them.

A case passes when the call returns or raises an ordinary exception. It
fails on SystemError (the interpreter's sign that native code returned a
result with an error set, or no result without one), on anything that is
not an Exception, and, of course, if the process dies. When the plain
Python version of the functions (tests/pyoracle.py) is importable, every
case is also run against it on a second, identical copy of the input, and
the two must agree: the same result (or the same exception type) and the
same debug records.

    python tests/fuzz_parsers.py --seconds 600 [--seed N]
    python tests/fuzz_parsers.py --case-seed N      # replay one case

Each case has its own seed, printed with any failure, so a failure is
replayed alone with --case-seed.
"""

import argparse
import collections
import math
import os
import random
import sys
import time
import warnings

import skarvel.tripscope as tripscope

# The test helpers beside this file, also when it is run from elsewhere.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from support.doubles import Recorder  # noqa: E402

try:
    import pyoracle
except ImportError:
    pyoracle = None

FUNCTIONS = ("i_parser", "route_details", "get_ret_times")
RESULT_KEYS = (
    "fly_duration",
    "routes",
    "dTime",
    "aTime",
    "conversion",
    "route",
    "return_duration",
)
MODULE_NAMES = (
    "datetime",
    "logging",
    "leg_details_header",
    "route_details",
    "get_ret_times",
    "min",
    "max",
)
HOSTILE_METHODS = (
    "__getitem__",
    "__format__",
    "__bool__",
    "__eq__",
    "__len__",
    "__iter__",
    "__lt__",
    "__gt__",
    "__index__",
    "__float__",
    "__hash__",
)
MISSING = object()


class Boom(Exception):
    """What hostile objects raise: an ordinary exception of their own."""


class Tagged(object):
    """Base of generated objects: compared by class and tag, never by identity."""

    def __init__(self, tag):
        self.tag = tag
        self.calls = 0

    def __repr__(self):
        return "<{} {}>".format(type(self).__name__, self.tag)


def short(value, limit=300):
    """repr for messages: bounded, and safe for deep or hostile values."""
    try:
        text = repr(value)
    except Exception as error:
        text = "<unprintable {}: {!r}>".format(type(value).__name__, error)
    return text if len(text) <= limit else text[:limit] + "..."


def hostile_class(method, after, result):
    """A class whose `method` raises Boom from its `after`-th call on (0:
    at once) and otherwise answers with `result`."""

    def hostile(self, *args):
        self.calls += 1
        if self.calls > after:
            raise Boom(method)
        if method == "__format__":
            return "h{}".format(self.tag)
        if method == "__iter__":
            return iter(result if isinstance(result, (list, tuple)) else [result])
        if method in ("__len__", "__index__", "__hash__"):
            return self.tag
        if method == "__float__":
            return float(self.tag)
        if method in ("__bool__", "__eq__", "__lt__", "__gt__"):
            return bool(self.tag % 2)
        return result

    namespace = {method: hostile}
    if method == "__eq__":
        namespace["__hash__"] = lambda self: self.tag
    return type("Hostile" + method.strip("_").title(), (Tagged,), namespace)


class Generator(object):
    """Builds one case from one seed; the same seed builds an equal case."""

    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.tags = 0
        # How often a value is replaced: from clean cases that go all the
        # way through to cases that fail at the first look-up.
        self.bad = self.rng.choice((0.0, 0.01, 0.05, 0.25))

    def chance(self, p):
        return self.rng.random() < p

    def tag(self):
        self.tags += 1
        return self.tags

    # Plain values --------------------------------------------------------

    def number(self):
        rng = self.rng
        return rng.choice(
            (
                lambda: rng.randint(-(10**10), 10**10),
                lambda: rng.randint(1500000000, 1900000000),
                lambda: rng.choice((0, -1, 59, 60, -62135596800, 253402300799, 253402300800)),
                lambda: rng.choice((10**18, -(10**18), 2**63, -(2**63) - 1, 10**400)),
                lambda: rng.uniform(-1e10, 1e10),
                lambda: rng.choice(
                    (float("nan"), float("inf"), float("-inf"), -0.0, 1e300, -1e300, 119.9)
                ),
                lambda: rng.choice((True, False)),
            )
        )()

    def text(self):
        rng = self.rng
        alphabet = "abcXYZ019 ->()/%\u00e9\u4e2d\U0001f600\x00"
        return "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 12)))

    def json_value(self, depth=0):
        rng = self.rng
        kinds = ["none", "bool", "number", "text"]
        if depth < 3:
            kinds += ["list", "dict"]
        kind = rng.choice(kinds)
        if kind == "none":
            return None
        if kind == "bool":
            return rng.choice((True, False))
        if kind == "number":
            return self.number()
        if kind == "text":
            return self.text()
        if kind == "list":
            return [self.json_value(depth + 1) for _ in range(rng.randint(0, 4))]
        return {self.text(): self.json_value(depth + 1) for _ in range(rng.randint(0, 4))}

    def deep(self):
        """A list or dict nested far beyond the interpreter's recursion limit."""
        value = self.json_value(3)
        as_dict = self.chance(0.5)
        for _ in range(self.rng.choice((1500, 5000))):
            value = {"k": value} if as_dict else [value]
        return value

    def hostile(self, result=None):
        method = self.rng.choice(HOSTILE_METHODS)
        cls = hostile_class(method, self.rng.choice((0, 0, 1, 2, 5)), result)
        return cls(self.tag())

    def value(self, good):
        """Usually `good`, otherwise something else of any kind."""
        if not self.chance(self.bad):
            return good
        roll = self.rng.random()
        if roll < 0.5:
            return self.json_value()
        if roll < 0.99:
            return self.hostile(good)
        return self.deep()

    # Structured values ---------------------------------------------------

    def mapping(self, items, route=None):
        """A dict, a dict subclass, or an object that only has __getitem__."""
        roll = self.rng.random()
        if roll < 0.7:
            return dict(items)
        if roll < 0.8:
            return LoudDict(items)
        if roll < 0.9 and route is not None:
            action = self.rng.choice(("append", "clear", "pop", "insert"))
            return MutatingSegment(
                items, route, action, self.rng.choice(tuple(items) or ("return",))
            )
        return KeyedOnly(self.tag(), items, self.rng.choice((0, 1, 3, 100)))

    def segment(self, route):
        rng = self.rng
        departure = rng.randint(1500000000, 1900000000)
        items = [
            ("cityFrom", "Oslo"),
            ("flyFrom", "OSL"),
            ("cityTo", "Rome"),
            ("flyTo", "FCO"),
            ("dTime", departure),
            ("aTime", departure + rng.randint(0, 90000)),
            ("flight_no", rng.randint(1, 9999)),
            ("airline", "NX"),
            ("operating_carrier", rng.choice(("", "NX", None))),
            ("operating_flight_no", rng.choice(("", "812", None))),
            ("return", rng.choice((0, 1, 1, True, False, 2, "1", 1.0, None))),
        ]
        items = [(key, self.value(value)) for key, value in items if not self.chance(self.bad / 5)]
        rng.shuffle(items)
        return self.mapping(items, route)

    def route_plan(self):
        rng = self.rng
        route = []
        for _ in range(rng.choice((0, 1, 2, 3, 5, 20))):
            route.append(self.segment(route))
        roll = rng.random()
        if roll < 0.85:
            return route
        if roll < 0.9:
            return tuple(route)
        if roll < 0.95:
            return HostileIterable(self.tag(), route, rng.choice((0, 1, 3)))
        return self.json_value()

    def routes(self):
        rng = self.rng
        legs = [
            [self.value(self.text()) for _ in range(rng.randint(0, 4))]
            for _ in range(rng.choice((0, 1, 2, 2, 3)))
        ]
        legs = [self.value(leg) for leg in legs]
        return self.value(legs)

    def conversion(self):
        rng = self.rng
        pairs = [
            (rng.choice(("EUR", "USD", "NOK", "")), self.value(self.number()))
            for _ in range(rng.randint(0, 3))
        ]
        roll = rng.random()
        if roll < 0.8:
            return dict(pairs)
        if roll < 0.9:
            return ItemsOnly(self.tag(), [self.value(pair) for pair in pairs])
        return self.value({})

    def search_result(self):
        rng = self.rng
        route = self.route_plan()
        departure = rng.randint(1500000000, 1900000000)
        items = [
            ("fly_duration", self.value(rng.choice(("2h 35m", 9300, None)))),
            ("routes", self.routes()),
            ("dTime", self.value(departure)),
            ("aTime", self.value(departure + 9300)),
            ("conversion", self.conversion()),
            ("route", route),
            ("return_duration", self.value("3h 10m")),
        ]
        items = [(key, value) for key, value in items if not self.chance(self.bad / 5)]
        return self.mapping(items, route if isinstance(route, list) else None)

    # Module names --------------------------------------------------------

    def binding(self, name):
        """An odd object to bind to one of the module's names (MISSING: unbind it)."""
        rng = self.rng
        choices = [MISSING, None, 42, self.hostile()]
        if name == "datetime":
            choices.append(
                FakeDatetime(self.tag(), rng.choice(("text", "object", "raise", "none")))
            )
        if name == "logging":
            choices.append(Tagged(self.tag()))  # no `debug`
            choices.append(FailingLog(self.tag(), rng.choice((0, 1, 3))))
        if name in ("route_details", "get_ret_times", "min", "max"):
            choices.append(
                Returning(
                    self.tag(),
                    rng.choice(((), (1,), (1, 2), (1, 2, 3), None, "ab", self.hostile())),
                )
            )
        if name == "leg_details_header":
            choices += [[], self.hostile(), self.deep()]
        return rng.choice(choices)

    # One case ------------------------------------------------------------

    def case(self):
        """(function name, positional args, keyword args, module bindings)."""
        rng = self.rng
        name = rng.choice(FUNCTIONS)
        if name == "i_parser":
            first = self.search_result() if self.chance(0.92) else self.value(None)
            second = rng.choice((True, False, 1, 0, "", "x", None, self.hostile(True)))
        else:
            first = self.route_plan()
            second = rng.choice(("outbound", "inbound", None, self.hostile()))
        arity = 1 if name == "get_ret_times" else 2
        values = [first, second][:arity]
        roll = rng.random()
        if roll < 0.45:
            args, kwargs = values, {}
        elif roll < 0.9:
            params = (
                ("search_result", "round_trip") if name == "i_parser" else ("route_plan", "leg")
            )
            args, kwargs = [], dict(zip(params, values))
        elif roll < 0.95:
            args, kwargs = values + [None], {}  # one argument too many
        else:
            args, kwargs = values, {"unexpected": 1}
        bindings = {}
        while self.chance(0.12):
            module_name = rng.choice(MODULE_NAMES)
            bindings[module_name] = self.binding(module_name)
        return name, args, kwargs, bindings


class LoudDict(dict):
    """A dict subclass whose lookups go through Python code."""

    def __getitem__(self, key):
        return dict.__getitem__(self, key)

    def __repr__(self):
        return "LoudDict"


class MutatingSegment(dict):
    """A segment that changes the route list it sits in when `key` is read."""

    def __init__(self, items, route, action, key):
        dict.__init__(self, items)
        self.route, self.action, self.key, self.done = route, action, key, 0

    def __getitem__(self, key):
        if key == self.key and self.done < 3:
            self.done += 1
            if self.action == "append":
                self.route.append(dict(self))
            elif self.action == "clear":
                del self.route[:]
            elif self.action == "pop" and self.route:
                self.route.pop()
            elif self.action == "insert":
                self.route.insert(0, {})
        return dict.__getitem__(self, key)

    def __repr__(self):
        return "MutatingSegment"


class KeyedOnly(Tagged):
    """Only subscription, and it stops working after `budget` lookups."""

    def __init__(self, tag, items, budget):
        Tagged.__init__(self, tag)
        self.items, self.budget = dict(items), budget

    def __getitem__(self, key):
        self.calls += 1
        if self.calls > self.budget:
            raise Boom("__getitem__")
        return self.items[key]


class HostileIterable(Tagged):
    """Iterates over `items`, then raises after `after` of them."""

    def __init__(self, tag, items, after):
        Tagged.__init__(self, tag)
        self.items, self.after = items, after

    def __iter__(self):
        for index, item in enumerate(self.items):
            if index >= self.after:
                raise Boom("__iter__")
            yield item


class ItemsOnly(Tagged):
    """A conversion mapping that only has `items`, returning odd pairs."""

    def __init__(self, tag, pairs):
        Tagged.__init__(self, tag)
        self.pairs = pairs

    def items(self):
        return self.pairs


class FakeDatetime(Tagged):
    """Bound in place of the datetime class."""

    def __init__(self, tag, mode):
        Tagged.__init__(self, tag)
        self.mode = mode

    def utcfromtimestamp(self, value):
        if self.mode == "raise":
            raise Boom("utcfromtimestamp")
        return FakeInstant(self.tag, self.mode)


class FakeInstant(Tagged):
    def __init__(self, tag, mode):
        Tagged.__init__(self, tag)
        self.mode = mode

    def strftime(self, pattern):
        if self.mode == "text":
            return "fake " + pattern
        if self.mode == "none":
            return None
        return hostile_class("__format__", 1, None)(self.tag)


class FailingLog(Tagged):
    def __init__(self, tag, after):
        Tagged.__init__(self, tag)
        self.after = after

    def debug(self, message):
        self.calls += 1
        if self.calls > self.after:
            raise Boom("debug")


class Returning(Tagged):
    """A callable that returns `result` whatever it is given."""

    def __init__(self, tag, result):
        Tagged.__init__(self, tag)
        self.result = result

    def __call__(self, *args, **kwargs):
        return self.result


# Running cases ----------------------------------------------------------------

Outcome = collections.namedtuple("Outcome", "kind value records")


def invoke(module, name, args, kwargs, bindings):
    """Calls module.name with the bindings in place; restores the module after."""
    saved = {}
    recorder = Recorder()
    names = dict(bindings)
    names.setdefault("logging", recorder)
    namespace = vars(module)
    for key, value in names.items():
        saved[key] = namespace.get(key, MISSING)
        if value is MISSING:
            namespace.pop(key, None)
        else:
            namespace[key] = value
    try:
        function = saved[name] if name in saved and saved[name] is not MISSING else namespace[name]
        try:
            return Outcome("result", function(*args, **kwargs), recorder.records)
        except SystemError as error:
            return Outcome("system-error", error, recorder.records)
        except RecursionError as error:
            return Outcome("exception", error, recorder.records)
        except Exception as error:  # every ordinary exception is a valid outcome
            return Outcome("exception", error, recorder.records)
        except BaseException as error:  # noqa: B036 - reported, never expected
            if isinstance(error, KeyboardInterrupt):
                raise
            return Outcome("base-exception", error, recorder.records)
    finally:
        for key, value in saved.items():
            if value is MISSING:
                namespace.pop(key, None)
            else:
                namespace[key] = value


def same(a, b, depth=0):
    """Structural equality that never calls a generated object's own methods."""
    if isinstance(a, Tagged) and isinstance(b, Tagged):
        # hostile classes are made afresh for every copy of a case
        return type(a).__name__ == type(b).__name__ and a.tag == b.tag
    if type(a) is not type(b):
        return False
    if depth > 50:
        return True  # deep nesting is built the same way on both sides
    if isinstance(a, float):
        return (math.isnan(a) and math.isnan(b)) or a == b
    if isinstance(a, (str, int, bool, type(None))):
        return a == b
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y, depth + 1) for x, y in zip(a, b))
    if type(a) is dict or type(a) is LoudDict:
        return same(
            sorted(a.items(), key=lambda item: short(item[0])),
            sorted(b.items(), key=lambda item: short(item[0])),
            depth + 1,
        )
    return True  # MutatingSegment, hostile classes built per case: same class is enough


def check_shape(name, result, header):
    """What a normal call must return, or a description of what is wrong."""
    if name == "route_details":
        if not (
            type(result) is tuple and len(result) == 2 and all(type(t) is list for t in result)
        ):
            return "route_details returned {!r}".format(type(result))
        if any(not table or table[0] is not header for table in result):
            return "a leg table does not start with the header object"
        rows = [row for table in result for row in table[1:]]
        if any(type(row) is not list or len(row) != 6 for row in rows):
            return "a route row is not a list of six cells"
    elif name == "get_ret_times":
        if not (type(result) is tuple and len(result) == 2):
            return "get_ret_times returned {!r}".format(type(result))
    elif not (
        type(result) is tuple
        and len(result) == 4
        and type(result[0]) is list
        and len(result[0]) == 5
    ):
        return "i_parser returned {!r}".format(type(result))
    return None


class Report(object):
    def __init__(self, seed):
        self.seed = seed
        self.cases = 0
        self.outcomes = collections.Counter()
        self.compared = 0
        self.failures = []

    def summary(self):
        parts = [
            "seed {}".format(self.seed),
            "{} cases".format(self.cases),
            "{} compared with the Python version".format(self.compared),
        ]
        parts += ["{} {}".format(count, kind) for kind, count in sorted(self.outcomes.items())]
        parts.append("{} failures".format(len(self.failures)))
        return ", ".join(parts)


def run_case(case_seed, report, oracle=pyoracle, module=tripscope):
    name, args, kwargs, bindings = Generator(case_seed).case()
    header = bindings.get("leg_details_header", vars(module).get("leg_details_header", MISSING))
    native = invoke(module, name, args, kwargs, bindings)
    report.cases += 1
    if native.kind == "result":
        report.outcomes["result"] += 1
    else:
        report.outcomes[type(native.value).__name__] += 1

    def fail(what):
        report.failures.append("case seed {}: {}: {}".format(case_seed, name, what))

    if native.kind in ("system-error", "base-exception"):
        fail("{}: {}".format(native.kind, short(native.value)))
        return
    if native.kind == "result" and not bindings and header is not MISSING:
        problem = check_shape(name, native.value, header)
        if problem:
            fail(problem)
    if oracle is None:
        return
    # The same case again, built afresh, for the Python version.
    name, args, kwargs, bindings = Generator(case_seed).case()
    expected = invoke(oracle, name, args, kwargs, bindings)
    report.compared += 1
    if native.kind != expected.kind:
        fail(
            "native {} {}, Python {} {}".format(
                native.kind, short(native.value), expected.kind, short(expected.value)
            )
        )
    elif native.kind == "exception" and type(native.value) is not type(expected.value):
        fail("native raised {}, Python {}".format(short(native.value), short(expected.value)))
    elif native.kind == "result" and not same(native.value, expected.value):
        fail(
            "results differ: native {}, Python {}".format(
                short(native.value), short(expected.value)
            )
        )
    elif not same(native.records, expected.records):
        fail(
            "debug records differ: native {}, Python {}".format(
                short(native.records), short(expected.records)
            )
        )


def run(seconds=5.0, seed=None, max_cases=None, oracle=pyoracle, out=None, module=tripscope):
    """Runs cases until `seconds` have passed (or `max_cases` ran)."""
    if seed is None:
        seed = random.SystemRandom().getrandbits(32)
    report = Report(seed)
    master = random.Random(seed)
    deadline = time.monotonic() + seconds
    limit = sys.getrecursionlimit()
    with warnings.catch_warnings():
        # utcfromtimestamp warns from 3.12 on, at every call when under pytest
        warnings.simplefilter("ignore", DeprecationWarning)
        while time.monotonic() < deadline and (max_cases is None or report.cases < max_cases):
            run_case(master.getrandbits(64), report, oracle, module)
            if sys.getrecursionlimit() != limit:
                sys.setrecursionlimit(limit)
            if out and report.cases % 5000 == 0:
                out(report.summary())
    return report


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=10.0, help="how long to run (default 10)")
    parser.add_argument("--seed", type=int, help="master seed (default: random, printed)")
    parser.add_argument("--cases", type=int, help="stop after this many cases")
    parser.add_argument("--case-seed", type=int, help="run only the case with this seed")
    parser.add_argument(
        "--no-oracle", action="store_true", help="do not compare with tests/pyoracle.py"
    )
    options = parser.parse_args(argv)
    oracle = None if options.no_oracle else pyoracle
    if options.case_seed is not None:
        report = Report(None)
        run_case(options.case_seed, report, oracle)
        print(
            short(Generator(options.case_seed).case(), 2000) if report.failures else "case passed"
        )
    else:
        print(
            "fuzz_parsers: seed {}".format(options.seed)
            if options.seed is not None
            else "fuzz_parsers: random seed"
        )
        report = run(options.seconds, options.seed, options.cases, oracle, out=print)
    if oracle is None and not options.no_oracle:
        print("fuzz_parsers: tests/pyoracle.py not importable; results not compared")
    for failure in report.failures[:50]:
        print("FAIL", failure)
    print("fuzz_parsers:", report.summary())
    return 1 if report.failures else 0


if __name__ == "__main__":
    sys.exit(main())
