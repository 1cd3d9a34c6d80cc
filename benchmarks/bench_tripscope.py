"""Time skarvel.tripscope against the same functions in plain Python.

Run with the interpreter that has skarvel installed, from the repository
root or anywhere else:

    python benchmarks/bench_tripscope.py [--repeat N]

Debug records are off the way a user normally runs the tool: the root
logger at WARNING with a NullHandler, so each logging.debug call is still
made but emits nothing.
"""

import argparse
import logging
import os
import platform
import sys
import timeit

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests"))

import pyoracle  # noqa: E402

from skarvel import tripscope  # noqa: E402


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
    args = parser.parse_args()

    root = logging.getLogger()
    root.setLevel(logging.WARNING)
    root.addHandler(logging.NullHandler())

    result = round_trip_result()
    route_plan = eight_segments()
    cases = [
        (
            "i_parser, round trip, 2+2 segments",
            lambda: tripscope.i_parser(search_result=result, round_trip=True),
            lambda: pyoracle.i_parser(search_result=result, round_trip=True),
            4.7,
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
