"""Display times made by skarvel.tripscope against datetime itself.

Every instant goes through route_details (the times cell), get_ret_times and
i_parser, and must give the text that
datetime.utcfromtimestamp(t).strftime("%a %d %b %H:%M") gives, or raise the
same exception with the same message.
"""

import calendar
import importlib.util
import locale
import math
import os
import random
import shutil
import subprocess
import time
import warnings
from datetime import datetime

import pytest
from support import builders

from skarvel import tripscope

PATTERN = "%a %d %b %H:%M"
FIRST_SECOND = -62135596800  # 0001-01-01 00:00:00 UTC
LAST_SECOND = 253402300799  # 9999-12-31 23:59:59 UTC


class Seconds(int):
    pass


class FractionalSeconds(float):
    pass


def outcome(function, *args):
    # utcfromtimestamp is deprecated from 3.12 on; only its results count here.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        try:
            return "ok", function(*args)
        except Exception as error:
            return type(error), str(error)


def reference(instant):
    return outcome(lambda: datetime.utcfromtimestamp(instant).strftime(PATTERN))


def segment(instant, is_return=0):
    return builders.segment(dTime=instant, aTime=instant, back=is_return)


def through_route_details(instant):
    return outcome(lambda: tripscope.route_details([segment(instant)])[0][1][1])


def through_get_ret_times(instant):
    return outcome(lambda: tripscope.get_ret_times([segment(instant, 1)]))


def through_i_parser(instant):
    result = {
        "fly_duration": "1h",
        "routes": [["OSL"]],
        "dTime": instant,
        "aTime": instant,
        "conversion": {},
        "route": [],
    }
    return outcome(lambda: tripscope.i_parser(result, False)[0][1])


def check(instants):
    for instant in instants:
        expected = reference(instant)
        if expected[0] == "ok":
            text = expected[1]
            wanted = [("ok", text + " -> " + text), ("ok", (text, text)), ("ok", text)]
        else:
            wanted = [expected] * 3
        got = [
            through_route_details(instant),
            through_get_ret_times(instant),
            through_i_parser(instant),
        ]
        assert got == wanted, repr(instant)


def boundary_instants():
    values = [
        0,
        59,
        60,
        -1,
        -60,
        -61,
        0.0,
        -0.0,
        59.9999995,
        59.9999994,
        119.9,
        -0.0000005,
        -0.0000004,
        -0.5,
        0.9999995,
        0.9999994,
        1e-7,
        -1e-7,
        86399.9999996,
        951782400,
        951868800,
        4107542400,
        -2208988800,
        1774000000.5,
    ]
    for minute in (0, 1, 60, 1440, 10**6, -(10**6), 27000000):
        second = minute * 60
        for offset in (
            -0.0000006,
            -0.0000005,
            -0.0000004,
            0.0000004,
            0.0000005,
            0.0000006,
            -1,
            59,
            59.5,
            59.9999995,
            59.99999949,
        ):
            values.append(second + offset)
    values += [
        FIRST_SECOND,
        FIRST_SECOND - 1,
        FIRST_SECOND + 59,
        LAST_SECOND,
        LAST_SECOND + 1,
        LAST_SECOND - 59,
        float(FIRST_SECOND),
        float(FIRST_SECOND) - 1,
        float(LAST_SECOND),
        LAST_SECOND + 0.5,
        LAST_SECOND + 0.9999,
        float(LAST_SECOND + 1),
        FIRST_SECOND - 0.5,
    ]
    return values


def odd_instants():
    return [
        math.nan,
        -math.nan,
        math.inf,
        -math.inf,
        10**20,
        -(10**20),
        2**63,
        2**63 - 1,
        -(2**63),
        -(2**63) - 1,
        10**400,
        1e300,
        -1e300,
        1e19,
        True,
        False,
        Seconds(61),
        Seconds(-1),
        FractionalSeconds(119.9),
        FractionalSeconds(math.nan),
        "0",
        None,
        b"0",
        1j,
        [0],
    ]


def random_instants(seed, count):
    rng = random.Random(seed)
    values = []
    for _ in range(count):
        values.append(rng.randint(FIRST_SECOND, LAST_SECOND))
        values.append(rng.uniform(FIRST_SECOND, LAST_SECOND))
        values.append(rng.randint(-4 * 10**9, 4 * 10**9))
        # Microsecond halves, where rounding half to even decides the minute.
        values.append(
            rng.randint(-(10**9), 10**9) * 60
            + rng.choice((-1, 59))
            + (rng.randint(0, 999999) + 0.5) / 1e6
        )
        values.append(rng.uniform(-1e10, 1e10))
    return values


@pytest.mark.parametrize(
    "instants", [boundary_instants(), odd_instants()], ids=["boundaries", "odd values"]
)
def test_fixed_instants(instants):
    check(instants)


def test_random_instants():
    check(random_instants(seed=20240601, count=1000))


def test_examples_in_the_default_locale():
    assert through_route_details(0) == ("ok", "Thu 01 Jan 00:00 -> Thu 01 Jan 00:00")
    assert through_route_details(59.9999995) == ("ok", "Thu 01 Jan 00:01 -> Thu 01 Jan 00:01")
    assert through_route_details(-1) == ("ok", "Wed 31 Dec 23:59 -> Wed 31 Dec 23:59")
    assert through_route_details(119.9)[1].startswith("Thu 01 Jan 00:01")


def test_native_conversion_gives_no_deprecation_warning():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert tripscope.get_ret_times([segment(1774000000, 1), segment(1774000000.25, 1)])


def test_rebound_datetime_is_used(monkeypatch):
    calls = []

    class Instant:
        def __init__(self, value):
            self.value = value

        def strftime(self, pattern):
            calls.append(("strftime", self.value, pattern))
            return "<{}>".format(self.value)

    class FakeDatetime:
        @staticmethod
        def utcfromtimestamp(value):
            calls.append(("utcfromtimestamp", value))
            return Instant(value)

    monkeypatch.setattr(tripscope, "datetime", FakeDatetime)
    assert tripscope.route_details([segment(0)])[0][1][1] == "<0> -> <0>"
    assert calls == [("utcfromtimestamp", 0), ("strftime", 0, PATTERN)] * 2


# Time locales with names outside ASCII: Latin-1 ("Mär", "Do"), and beyond
# it (Cyrillic; CJK, where %b carries a leading blank).
LOCALES = {
    "de_DE.UTF-8": ("Do", "Mär"),
    "ru_RU.UTF-8": ("Чт", "мар"),
    "ja_JP.UTF-8": ("木", " 3月"),
}


@pytest.fixture(scope="session")
def time_locales(tmp_path_factory):
    """The names of LOCALES this machine can switch to.

    Locales the system lacks are compiled into a folder of this test run,
    which glibc searches through LOCPATH (all of them then, since that
    folder replaces the system's archive), so that runs side by side never
    write the system's locale archive at the same time."""
    saved_path = os.environ.get("LOCPATH")

    def usable(name):
        try:
            locale.setlocale(locale.LC_TIME, name)
            return True
        except locale.Error:
            return False
        finally:
            locale.setlocale(locale.LC_TIME, "C")

    available = [name for name in LOCALES if usable(name)]
    if len(available) < len(LOCALES) and shutil.which("localedef") is not None:
        folder = tmp_path_factory.mktemp("locales")
        for name in LOCALES:
            subprocess.run(
                ["localedef", "-i", name.split(".")[0], "-f", "UTF-8", str(folder / name)],
                stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL,
                check=False,
            )
        os.environ["LOCPATH"] = str(folder)
        compiled = [name for name in LOCALES if usable(name)]
        if len(compiled) >= len(available):
            available = compiled
        else:
            _restore_locpath(saved_path)
    yield available
    _restore_locpath(saved_path)


def _restore_locpath(saved_path):
    if saved_path is None:
        os.environ.pop("LOCPATH", None)
    else:
        os.environ["LOCPATH"] = saved_path


@pytest.mark.parametrize("name", sorted(LOCALES))
def test_names_follow_the_time_locale(time_locales, name):
    if name not in time_locales:
        pytest.skip(
            "locale {} is not installed and could not be generated here (localedef and Debian's "
            "locales package provide it)".format(name)
        )
    saved = locale.setlocale(locale.LC_TIME)
    locale.setlocale(locale.LC_TIME, name)
    try:
        # Thursday 5 March 2026: names that are not ASCII, not English.
        march = calendar.timegm((2026, 3, 5, 12, 30, 0))
        weekday, month = LOCALES[name]
        assert reference(march)[1].startswith("{} 05 {}".format(weekday, month))
        check([march, 0, -1] + random_instants(seed=7, count=200))
        # The start-up comparison of the writer holds in this locale too.
        text = reference(march)[1]
        assert fresh_tripscope().route_details([segment(march)])[0][1][1] == text + " -> " + text
    finally:
        locale.setlocale(locale.LC_TIME, saved)


def fresh_tripscope():
    """A new instance of the module: its start-up runs again, in the current locale."""
    spec = importlib.util.spec_from_file_location(tripscope.__name__, tripscope.__file__)
    instance = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(instance)
    return instance


def test_import_fails_when_the_writer_and_strftime_disagree(monkeypatch):
    # The display-time writer is compared with time.strftime at start-up;
    # an interpreter whose strftime wrote other text must refuse the module
    # rather than let the fast path print something else.
    real = time.strftime
    monkeypatch.setattr(time, "strftime", lambda pattern, fields: real(pattern, fields).upper())
    with pytest.raises(ImportError) as error:
        fresh_tripscope()
    message = str(error.value)
    assert message.startswith(
        "display times disagree for 0 seconds since the epoch with the pattern '%a %d %b %H:%M': "
    )
    assert message.endswith(
        "the writer gives 'Thu 01 Jan 00:00', wcsftime 'Thu 01 Jan 00:00' and "
        "time.strftime 'THU 01 JAN 00:00'"
    )
    monkeypatch.undo()
    assert fresh_tripscope().get_ret_times([segment(0, 1)]) == ("Thu 01 Jan 00:00",) * 2
