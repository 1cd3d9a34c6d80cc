"""A time-bounded run of the parser fuzz harness (tests/fuzz_parsers.py).

SKARVEL_FUZZ_SECONDS sets the length of the run (default 3 seconds) and
SKARVEL_FUZZ_SEED its seed (default fixed, so that a run can be repeated);
`python tests/fuzz_parsers.py --seconds 600` runs it for longer.
"""

import os
import types

import fuzz_parsers
import pytest

SECONDS = float(os.environ.get("SKARVEL_FUZZ_SECONDS", "3"))
SEED = int(os.environ.get("SKARVEL_FUZZ_SEED", "20240611"))

needs_oracle = pytest.mark.skipif(
    fuzz_parsers.pyoracle is None, reason="tests/pyoracle.py is not importable"
)


def test_native_parsers_survive_random_and_hostile_input():
    report = fuzz_parsers.run(seconds=SECONDS, seed=SEED)
    print(report.summary())
    assert report.failures == [], "\n".join(report.failures[:20])
    # The generator must reach both ends: calls that go all the way through
    # and calls that fail, among them on the hostile objects' own error.
    assert report.outcomes["result"] > 0
    assert report.outcomes["Boom"] > 0
    assert {"KeyError", "TypeError"} <= set(report.outcomes)


def python_copy(**replace):
    """A fresh module running the plain Python parsers, with some of its
    functions replaced by faulty ones."""
    module = types.ModuleType("parsers_copy")
    with open(fuzz_parsers.pyoracle.__file__, encoding="utf-8") as source:
        exec(compile(source.read(), fuzz_parsers.pyoracle.__file__, "exec"), vars(module))
    for name, make_faulty in replace.items():
        setattr(module, name, make_faulty(getattr(module, name), module))
    return module


def raising_system_error(function, module):
    def faulty(*args, **kwargs):
        raise SystemError("error return without exception set")

    return faulty


def swapping_tables(function, module):
    def faulty(*args, **kwargs):
        outbound, inbound = function(*args, **kwargs)
        return outbound, inbound + [["extra"]]

    return faulty


def logging_twice(function, module):
    def faulty(*args, **kwargs):
        result = function(*args, **kwargs)
        module.logging.debug("extra record")
        return result

    return faulty


def interrupting(function, module):
    def faulty(*args, **kwargs):
        raise GeneratorExit

    return faulty


@needs_oracle
@pytest.mark.parametrize(
    "replace, expected",
    [
        ({}, None),
        ({"route_details": raising_system_error}, "system-error"),
        ({"get_ret_times": interrupting}, "base-exception"),
        ({"route_details": swapping_tables}, "results differ"),
        ({"get_ret_times": logging_twice}, "debug records differ"),
    ],
    ids=["faithful copy", "SystemError", "BaseException", "wrong result", "extra record"],
)
def test_harness_tells_faults_from_faithful_code(replace, expected):
    report = fuzz_parsers.run(seconds=60, seed=SEED, max_cases=400, module=python_copy(**replace))
    if expected is None:
        assert report.failures == [], "\n".join(report.failures[:20])
    else:
        assert any(expected in failure for failure in report.failures), report.summary()
