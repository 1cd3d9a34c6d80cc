#!/usr/bin/env python3
"""A three-leg multi-city search on the demo against a round trip of the
same size: the same rows, and every leg a three-day window.

    python benchmarks/bench_multicity.py [--runs 20]

Three measurements, each the median of `--runs`:

- the built-in service's work for one query (the query checked, the demo
  source's search, the answer's JSON), with the timetable's caches emptied
  before each run, as the first search of a route pays it;
- the same with the caches kept, as a service answering again;
- the whole command (`python -m skarvel --view json`, the built-in demo
  service started for it), a process of its own each run.

The two searches of each measurement run in turn, so that both see the
same load.

The target: the multi-city search within 1.5x the round trip's time.
"""

import argparse
import datetime
import os
import statistics
import subprocess
import sys
import tempfile
import time
from urllib.parse import urlencode

ROWS = 50
TARGET = 1.5


def day(offset: int) -> str:
    return (datetime.date.today() + datetime.timedelta(days=offset)).isoformat()


ROUND_TRIP = {
    "fly_from": "OSL",
    "fly_to": "FCO",
    "date_from": day(30),
    "date_to": day(32),
    "return_from": day(37),
    "return_to": day(39),
    "flight_type": "round",
    "limit": ROWS,
}
MULTI_CITY = {
    "flight_type": "multicity",
    "legs": ",".join(
        (
            "OSL:FCO:{}:{}".format(day(30), day(32)),
            "FCO:MAD:{}:{}".format(day(34), day(36)),
            "MAD:OSL:{}:{}".format(day(37), day(39)),
        )
    ),
    "limit": ROWS,
}
COMMANDS = {
    "round trip": ["--from", "OSL", "--to", "FCO"]
    + ["--depart", "{}..{}".format(day(30), day(32))]
    + ["--return", "{}..{}".format(day(37), day(39))],
    "multi-city": ["--leg", "OSL", "FCO", "{}..{}".format(day(30), day(32))]
    + ["--leg", "FCO", "MAD", "{}..{}".format(day(34), day(36))]
    + ["--leg", "MAD", "OSL", "{}..{}".format(day(37), day(39))],
}


def empty_caches() -> None:
    from skarvel.service.demo import fares, network, schedules

    for cached in (schedules.leg_services, network.carrier_table, fares.families_of):
        cached.cache_clear()


def service_search(params: dict) -> int:
    from skarvel.service.demo.source import DemoSource
    from skarvel.service.itineraries import answer_json
    from skarvel.service.query import parse_query

    query = parse_query(urlencode(params))
    document = answer_json(query, DemoSource().search(query), demo=True)
    return len(document["data"])


def timed_pair(first, second, runs: int, before=None):
    """Medians of `first` and `second`, run in turn so that both see the
    same load."""
    times: tuple = ([], [])
    for _ in range(runs):
        for work, kept in zip((first, second), times):
            if before is not None:
                before()
            start = time.perf_counter()
            work()
            kept.append(time.perf_counter() - start)
    return statistics.median(times[0]), statistics.median(times[1])


def command(args, folder: str, env: dict) -> None:
    subprocess.run(
        [sys.executable, "-m", "skarvel", "--view", "json", "-r", str(ROWS)] + args,
        cwd=folder,
        env=env,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        check=True,
    )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--runs", type=int, default=20)
    runs = parser.parse_args().runs
    for params in (ROUND_TRIP, MULTI_CITY):
        service_search(params)  # the reference data loaded once, outside the figures
    print("{} runs each, median; {} rows; {}".format(runs, ROWS, sys.version.split()[0]))
    print("load average before: {:.2f} {:.2f} {:.2f}".format(*os.getloadavg()))
    figures = []
    for label, before in (
        ("service search, cold timetable", empty_caches),
        ("service search, warm", None),
    ):
        trip, multi = timed_pair(
            lambda: service_search(ROUND_TRIP), lambda: service_search(MULTI_CITY), runs, before
        )
        figures.append((label, trip, multi))
    with tempfile.TemporaryDirectory() as folder:
        env = dict(os.environ, HOME=folder, XDG_CONFIG_HOME=os.path.join(folder, "config"))
        env.pop("SKARVEL_API_URL", None)
        env.pop("SKARVEL_SOURCE", None)
        for args in COMMANDS.values():
            command(args, folder, env)  # the reference data's cache made once
        trip, multi = timed_pair(
            lambda: command(COMMANDS["round trip"], folder, env),
            lambda: command(COMMANDS["multi-city"], folder, env),
            runs,
        )
        figures.append(("whole command, own process", trip, multi))
    print("{:<34} {:>12} {:>12} {:>7}".format("", "round trip", "multi-city", "ratio"))
    for label, trip, multi in figures:
        print(
            "{:<34} {:>10.1f}ms {:>10.1f}ms {:>6.2f}x{}".format(
                label,
                trip * 1000,
                multi * 1000,
                multi / trip,
                "" if multi / trip <= TARGET else "  over the {}x target".format(TARGET),
            )
        )
    print("load average after: {:.2f} {:.2f} {:.2f}".format(*os.getloadavg()))


if __name__ == "__main__":
    main()
