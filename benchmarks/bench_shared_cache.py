"""Two installs of skarvel sharing one cache folder, run in turn.

Each run is one search of the built-in demo (`skarvel` of each install's
environment, a fresh process, output to a pipe), the installs alternating,
all with the same $XDG_CACHE_HOME. For every run it prints the wall time and
which cache files were written (made, or rewritten: a new inode or
modification time), then the files the folder holds. Two installs that
rebuild each other's reference data show a rewrite and a few hundred
milliseconds more at every switch.

    python benchmarks/bench_shared_cache.py --python A/bin/python --python B/bin/python [--runs N]
"""

import argparse
import datetime
import os
import shutil
import statistics
import subprocess
import tempfile
import time


def files_of(folder):
    """{name: (inode, modification time)} of the files in `folder`."""
    try:
        names = os.listdir(folder)
    except FileNotFoundError:
        return {}
    found = {}
    for name in names:
        status = os.stat(os.path.join(folder, name))
        found[name] = (status.st_ino, status.st_mtime_ns)
    return found


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--python", action="append", required=True, help="an install's python (twice)"
    )
    parser.add_argument("--runs", type=int, default=10, help="runs in all, alternating (10)")
    options = parser.parse_args()
    if len(options.python) != 2:
        parser.error("give --python twice")
    work = tempfile.mkdtemp(prefix="bench-shared-cache-")
    caches = os.path.join(work, "cache", "skarvel")
    env = dict(os.environ)
    for name in ("SKARVEL_API_URL", "SKARVEL_TIMEOUT", "PYTHONPATH"):
        env.pop(name, None)
    env.update(
        XDG_CONFIG_HOME=os.path.join(work, "config"), XDG_CACHE_HOME=os.path.join(work, "cache")
    )
    depart = (datetime.date.today() + datetime.timedelta(days=30)).isoformat()
    trip = ["--from", "OSL", "--to", "FCO", "--depart", depart, "--one-way", "-r", "20"]
    commands = [
        [os.path.join(os.path.dirname(python), "skarvel")] + trip for python in options.python
    ]
    print("load average {}".format(" ".join("{:.1f}".format(x) for x in os.getloadavg())))
    times = {0: [], 1: []}
    try:
        for number in range(options.runs):
            which = number % 2
            before = files_of(caches)
            start = time.perf_counter()
            subprocess.run(
                commands[which], env=env, cwd=work, check=True,
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            )  # fmt: skip
            seconds = time.perf_counter() - start
            after = files_of(caches)
            written = sorted(name for name, key in after.items() if before.get(name) != key)
            if number >= 2:
                times[which].append(seconds)
            print(
                "run {:>2}, install {}: {:6.0f} ms; written: {}".format(
                    number + 1, "AB"[which], seconds * 1000, ", ".join(written) or "nothing"
                )
            )
        print("files in the folder: {}".format(", ".join(sorted(files_of(caches)))))
        for which in (0, 1):
            if times[which]:
                print(
                    "install {} after the first two runs: median {:.0f} ms ({})".format(
                        "AB"[which], statistics.median(times[which]) * 1000, options.python[which]
                    )
                )
        print("load average {}".format(" ".join("{:.1f}".format(x) for x in os.getloadavg())))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
