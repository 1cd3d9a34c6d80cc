#!/usr/bin/env python3
"""What nearby airports cost: a one-way search on the demo, OSL to FCO,
alone and with --nearby 130 (three airports at one end, two at the other:
six pairs), and the scheduled airports read from the package against read
from their cached copy.

    python benchmarks/bench_nearby.py [--runs 15]

Each figure is the median of `--runs`:

- the whole command (`python -m skarvel --view json`, the built-in demo
  service started for it), a process of its own each run, both searches in
  turn so that both see the same load, the cache folder made beforehand;
- in one process: the codes of the airports with scheduled service from
  airports-py's data file, and from skarvel's cached copy.
"""

import argparse
import datetime
import os
import statistics
import subprocess
import sys
import tempfile
import time


def day(offset: int) -> str:
    return (datetime.date.today() + datetime.timedelta(days=offset)).isoformat()


SEARCH = ["--from", "OSL", "--to", "FCO", "--depart", day(30), "--one-way", "-r", "50"]


def command_seconds(args, env) -> float:
    started = time.perf_counter()
    subprocess.run(
        [sys.executable, "-m", "skarvel", "--view", "json"] + args,
        env=env,
        check=True,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    return time.perf_counter() - started


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=15)
    runs = parser.parse_args().runs
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, HOME=home, XDG_CACHE_HOME=os.path.join(home, "cache"))
        env["XDG_CONFIG_HOME"] = os.path.join(home, "config")
        for key in ("SKARVEL_API_URL", "SKARVEL_SOURCE", "DUFFEL_ACCESS_TOKEN"):
            env.pop(key, None)
        command_seconds(SEARCH + ["--nearby", "130"], env)  # makes the cached copies
        alone, nearby = [], []
        for _ in range(runs):
            alone.append(command_seconds(SEARCH, env))
            nearby.append(command_seconds(SEARCH + ["--nearby", "130"], env))
        os.environ["XDG_CACHE_HOME"] = env["XDG_CACHE_HOME"]
        from skarvel.reference import cache
        from skarvel.reference import nearby as places

        source = cache.source_files(places.PACKAGE, places.DATA_FILE)
        fresh, cached = [], []
        for _ in range(runs):
            started = time.perf_counter()
            places._fresh(source)
            fresh.append(time.perf_counter() - started)
            places.scheduled_codes.cache_clear()
            started = time.perf_counter()
            places.scheduled_codes()
            cached.append(time.perf_counter() - started)
    print("Python {}, {} runs, medians".format(sys.version.split()[0], runs))
    print("command, OSL to FCO one-way:       {:7.1f} ms".format(1000 * statistics.median(alone)))
    print(
        "command, with --nearby 130 (6 pairs): {:7.1f} ms".format(1000 * statistics.median(nearby))
    )
    print(
        "scheduled airports from the package:  {:7.1f} ms".format(1000 * statistics.median(fresh))
    )
    print(
        "scheduled airports from the cache:    {:7.1f} ms".format(1000 * statistics.median(cached))
    )


if __name__ == "__main__":
    main()
