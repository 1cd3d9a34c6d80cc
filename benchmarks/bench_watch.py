"""Times `skarvel watch check` of many watches against the built-in demo
service, per watch, beside one plain search, in the same process and run.

Both go through the command (`skarvel.cli.command.main`) in this process:
a plain search is `skarvel ... --source demo --view json` (the lightest
view; its output is thrown away), and the check is `skarvel watch check
--source demo --quiet` of WATCHES watches on as many trips, in a fresh
watch database in a temporary folder. The rounds alternate between the two,
so that a change in the machine's load falls on both alike; the medians are
shown, and the check's time per watch as a multiple of a plain search's.

    python benchmarks/bench_watch.py [--watches N] [--rounds N]
"""

import argparse
import contextlib
import datetime
import io
import os
import platform
import statistics
import sys
import tempfile
import time

TARGET_RATIO = 1.5
DESTINATIONS = ["FCO", "ARN", "CPH", "LHR", "CDG", "AMS", "MAD", "BCN", "FRA", "MUC"]


def day(offset: int) -> str:
    return (datetime.date.today() + datetime.timedelta(days=offset)).isoformat()


def trips(count: int):
    """`count` one-way trips from Oslo: ten destinations, on different dates."""
    for number in range(count):
        yield ["--from", "OSL", "--to", DESTINATIONS[number % len(DESTINATIONS)]] + [
            "--depart",
            day(20 + number // len(DESTINATIONS)),
            "--one-way",
        ]


def invoke(args) -> int:
    from skarvel.cli.command import main

    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        return main.main(args, prog_name="skarvel", standalone_mode=False)


def plain_searches(count: int) -> float:
    """Seconds per plain search, over `count` searches of the watched trips."""
    start = time.perf_counter()
    for trip in trips(count):
        code = invoke(trip + ["--source", "demo", "--view", "json"])
        assert code == 0, code
    return (time.perf_counter() - start) / count


def watch_check(count: int) -> float:
    """Seconds per watch of one `watch check` of `count` watches."""
    start = time.perf_counter()
    code = invoke(["watch", "check", "--source", "demo", "--quiet"])
    assert code in (0, 10), code
    return (time.perf_counter() - start) / count


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--watches", type=int, default=50)
    parser.add_argument("--rounds", type=int, default=5)
    options = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        for name in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"):
            os.environ[name] = os.path.join(folder, name.lower())
        for name in ("SKARVEL_API_URL", "SKARVEL_SOURCE", "DUFFEL_ACCESS_TOKEN"):
            os.environ.pop(name, None)
        # The watches, each checked once as `watch add` does; and the
        # reference cache made: neither is timed.
        for trip in trips(options.watches):
            code = invoke(["watch", "add"] + trip + ["--source", "demo"])
            assert code == 0, code
        plain, checked = [], []
        for _ in range(options.rounds):
            plain.append(plain_searches(options.watches))
            checked.append(watch_check(options.watches))
    search = statistics.median(plain)
    per_watch = statistics.median(checked)
    ratio = per_watch / search
    load = os.getloadavg() if hasattr(os, "getloadavg") else None
    print(
        "Python {} on {} ({} cores, load average {})".format(
            platform.python_version(),
            platform.machine(),
            os.cpu_count(),
            " ".join("{:.2f}".format(value) for value in load) if load else "unknown",
        )
    )
    print("{} watches, {} rounds, medians:".format(options.watches, options.rounds))
    print("  plain search (--view json):  {:7.2f} ms per search".format(search * 1000))
    print("  watch check:                 {:7.2f} ms per watch".format(per_watch * 1000))
    print(
        "  ratio {:.2f} (target under {}): {}".format(
            ratio, TARGET_RATIO, "met" if ratio < TARGET_RATIO else "NOT met"
        )
    )
    sys.exit(0 if ratio < TARGET_RATIO else 1)


if __name__ == "__main__":
    main()
