"""Time skarvel.tripscope against the same functions in plain Python.

Run with the interpreter that has skarvel installed, from the repository
root or anywhere else:

    python benchmarks/bench_tripscope.py [--repeat N]
    python benchmarks/bench_tripscope.py --callgrind [--calls N]

Debug records are off the way a user normally runs the tool: the root
logger at WARNING with a NullHandler, so each logging.debug call is still
made but emits nothing.

--callgrind counts instructions instead of time, for the round-trip case:
each side runs under valgrind's callgrind once for N calls and once for
none, each in an interpreter of its own, and the difference divided by N
is the cost of one call. It needs valgrind on PATH (the project does not
depend on it) and says so, exiting 0, when it is missing.
"""

import argparse
import logging
import os
import platform
import re
import shutil
import subprocess
import sys
import tempfile
import timeit

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests"))

import pyoracle  # noqa: E402

from skarvel import tripscope  # noqa: E402

# The time ratio the round-trip case must reach, and the ratio it must
# reach in instructions: within 5% of the time target (4.465, rounded up).
ROUND_TRIP_TARGET = 4.7
ROUND_TRIP_INSTRUCTION_BOUND = 4.47


def segment(city_from, fly_from, city_to, fly_to, departure, flight_no, is_return):
    return {
        "cityFrom": city_from,
        "flyFrom": fly_from,
        "cityTo": city_to,
        "flyTo": fly_to,
        "dTime": departure,
        "aTime": departure + 7200,
        "flight_no": flight_no,
        "airline": "SK",
        "operating_carrier": "LH" if flight_no % 2 else "",
        "operating_flight_no": str(flight_no + 3000) if flight_no % 2 else "",
        "return": is_return,
    }


def round_trip_result():
    out = 1774000000
    back = out + 6 * 86400
    return {
        "fly_duration": "5h 10m",
        "return_duration": "4h 55m",
        "routes": [["OSL", "FRA", "FCO"], ["FCO", "MUC", "OSL"]],
        "dTime": out,
        "aTime": out + 18600,
        "conversion": {"EUR": 212, "USD": 231.5, "NOK": 2480},
        "route": [
            segment("Oslo", "OSL", "Frankfurt", "FRA", out, 1201, 0),
            segment("Frankfurt", "FRA", "Rome", "FCO", out + 10800, 322, 0),
            segment("Rome", "FCO", "Munich", "MUC", back, 1877, 1),
            segment("Munich", "MUC", "Oslo", "OSL", back + 10200, 3304, 1),
        ],
    }


def eight_segments():
    start = 1774000000.5
    return [
        segment("Oslo", "OSL", "Rome", "FCO", start + i * 9000, 100 + i, i >= 4) for i in range(8)
    ]


def quiet_logging():
    root = logging.getLogger()
    root.setLevel(logging.WARNING)
    root.addHandler(logging.NullHandler())


def round_trip_call(side):
    """The benchmark's round-trip call on one side, "native" or "python"."""
    module = tripscope if side == "native" else pyoracle
    result = round_trip_result()
    return lambda: module.i_parser(search_result=result, round_trip=True)


def run_calls(side, calls):
    """The body of one callgrind run: the set-up, one call to warm the
    caches and look-ups, then `calls` calls. Only the difference between two
    such runs is used, so the start-up and the warm-up drop out."""
    quiet_logging()
    call = round_trip_call(side)
    call()
    for _ in range(calls):
        call()


def callgrind_instructions(side, calls):
    """Instructions of the whole interpreter run with `calls` calls."""
    with tempfile.TemporaryDirectory() as folder:
        out = os.path.join(folder, "callgrind.out")
        command = [
            "valgrind",
            "--tool=callgrind",
            f"--callgrind-out-file={out}",
            sys.executable,
            os.path.abspath(__file__),
            "--run-calls",
            side,
            str(calls),
        ]
        # One hash seed for every run, so that dict and set layouts (and with
        # them the counts) do not change from run to run.
        env = dict(os.environ, PYTHONHASHSEED="0")
        done = subprocess.run(command, capture_output=True, text=True, env=env)
        if done.returncode != 0:
            sys.exit(f"valgrind failed ({done.returncode}):\n{done.stderr}")
        with open(out) as counts:
            for line in counts:
                if line.startswith("summary:") or line.startswith("totals:"):
                    return int(line.split()[1])
        match = re.search(r"Collected : (\d+)", done.stderr)
        if match:
            return int(match.group(1))
    sys.exit("callgrind wrote no instruction count")


def callgrind_main(calls, bound):
    if shutil.which("valgrind") is None:
        print("valgrind is not on PATH: no instruction counts (nothing else to do)")
        return
    print(
        f"Python {platform.python_version()} ({platform.python_implementation()}),"
        f" callgrind, {calls} calls against none"
    )
    per_call = {}
    for side in ("native", "python"):
        with_calls = callgrind_instructions(side, calls)
        without = callgrind_instructions(side, 0)
        per_call[side] = (with_calls - without) / calls
    ratio = per_call["python"] / per_call["native"]
    verdict = "met" if ratio >= bound else "MISSED"
    print(f"{'case':<36} {'native':>12} {'python':>12} {'ratio':>7} {'bound':>7}")
    print(
        f"{'i_parser, round trip, 2+2 segments':<36} {per_call['native']:12,.0f}"
        f" {per_call['python']:12,.0f} {ratio:6.2f}x {bound:6.2f}x {verdict}"
    )
    print(f"(bound: within 5% of the {ROUND_TRIP_TARGET}x time target)")


def best_per_call(native, plain, repeat):
    """Best time per call of each; the repeats alternate so that a busy
    moment of the machine hits both sides alike."""
    timers = [timeit.Timer(native), timeit.Timer(plain)]
    numbers = [timer.autorange()[0] for timer in timers]
    best = [float("inf"), float("inf")]
    for _ in range(repeat):
        for side, timer in enumerate(timers):
            best[side] = min(best[side], timer.timeit(numbers[side]) / numbers[side])
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--repeat", type=int, default=15, help="repeats; the best is kept (default 15)"
    )
    parser.add_argument(
        "--callgrind",
        action="store_true",
        help="count instructions of the round-trip case under callgrind instead of timing",
    )
    parser.add_argument(
        "--calls", type=int, default=2000, help="calls per callgrind run (default 2000)"
    )
    parser.add_argument("--run-calls", nargs=2, metavar=("SIDE", "N"), help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.run_calls:
        run_calls(args.run_calls[0], int(args.run_calls[1]))
        return
    if args.callgrind:
        if args.calls < 1:
            parser.error("--calls must be at least 1")
        callgrind_main(args.calls, ROUND_TRIP_INSTRUCTION_BOUND)
        return

    quiet_logging()

    result = round_trip_result()
    route_plan = eight_segments()
    cases = [
        (
            "i_parser, round trip, 2+2 segments",
            lambda: tripscope.i_parser(search_result=result, round_trip=True),
            lambda: pyoracle.i_parser(search_result=result, round_trip=True),
            ROUND_TRIP_TARGET,
        ),
        (
            "route_details, 8 segments",
            lambda: tripscope.route_details(route_plan=route_plan, leg="outbound"),
            lambda: pyoracle.route_details(route_plan=route_plan, leg="outbound"),
            7.0,
        ),
    ]
    print(
        f"Python {platform.python_version()} ({platform.python_implementation()}), best of {args.repeat}"
    )
    print(f"{'case':<36} {'native':>10} {'python':>10} {'ratio':>7} {'target':>7}")
    for name, native, plain, target in cases:
        assert native() == plain(), name
        native_time, plain_time = best_per_call(native, plain, args.repeat)
        ratio = plain_time / native_time
        verdict = "met" if ratio >= target else "MISSED"
        print(
            f"{name:<36} {native_time * 1e6:8.2f}us {plain_time * 1e6:8.2f}us {ratio:6.2f}x"
            f" {target:5.1f}x {verdict}"
        )


if __name__ == "__main__":
    main()
