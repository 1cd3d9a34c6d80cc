"""Times the whole `skarvel` command as a user runs it, and its memory.

Every case is a fresh process with its standard output to a pipe; the cases
run in turn, one round after another, so that a change in the load of the
machine falls on all of them alike, and the median of the rounds is shown
with its ratio to the floor: the interpreter importing what a search cannot
do without (requests, click, tabulate). Wall time is what a user waits
for; processor time (user and system) is shown beside it, as it varies less
on a busy machine. The searches go to the built-in demo service, in a
temporary config and cache folder; one search before the rounds makes the
cache of reference data (its time is shown, and counted nowhere else).

Then the memory of a search whose answer holds 5000 itineraries: the peak
that tracemalloc sees during the search, as a multiple of the answer's
size, and the peak resident size of the whole command.

    python benchmarks/bench_command.py [--rounds N] [--python PATH] [--against PATH]

`--python` is the interpreter of an environment where skarvel is installed
(default: this one); its `skarvel` script is the command timed. With
`--against`, the interpreter of another install (an earlier tree, say),
only the start-up cases are timed, both installs in turn in every round
(each with its own cache folder), side by side.
"""

import argparse
import datetime
import http.server
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

try:
    import resource
except ImportError:  # not on Windows
    resource = None

ITINERARY_END = b"~" * 80
TARGETS = {
    # case: (the case it is compared with, most times as long)
    "round trip, 200 itineraries, --details": ("floor", 2.5),
    "skarvel --version": ("python -c pass", 4.0),
}
BIG_ANSWER_ITINERARIES = 5000


def day(offset: int) -> str:
    return (datetime.date.today() + datetime.timedelta(days=offset)).isoformat()


def window(first: int, days: int) -> str:
    return day(first) if days == 1 else "{}..{}".format(day(first), day(first + days - 1))


def searches():
    """(name, arguments) of the timed searches: Oslo - Rome a month ahead.
    The demo flies 8 ways a day each way, so one-way windows of 8 and 25
    days give 64 and 200 itineraries, round trips of 1 and 3 days as many."""
    trip = ["--from", "OSL", "--to", "FCO", "-r", "200"]
    shapes = [
        ("one-way, 64 itineraries", ["--depart", window(30, 8), "--one-way"]),
        ("one-way, 200 itineraries", ["--depart", window(30, 25), "--one-way"]),
        ("round trip, 64 itineraries", ["--depart", window(30, 1), "--return", window(37, 1)]),
        ("round trip, 200 itineraries", ["--depart", window(30, 3), "--return", window(37, 3)]),
    ]
    for name, dates in shapes:
        yield name, trip + dates
        yield name + ", --details", trip + dates + ["--details"]
    # Views other than the classic one, which load their own modules and not its.
    name, dates = shapes[-1]
    for view in ("list", "json"):
        yield name + ", --view " + view, trip + dates + ["--view", view]


def children_cpu_seconds():
    """Processor time of the finished children of this process so far (None where unknown)."""
    if resource is None:
        return None
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def run_once(command, env, cwd):
    """(seconds, processor seconds or None, stdout) of one run, which must succeed."""
    cpu = children_cpu_seconds()
    start = time.perf_counter()
    process = subprocess.Popen(
        command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, cwd=cwd
    )
    out, err = process.communicate()
    seconds = time.perf_counter() - start
    if process.returncode != 0:
        raise SystemExit("{} failed ({}):\n{}".format(command, process.returncode, err.decode()))
    return seconds, None if cpu is None else children_cpu_seconds() - cpu, out


def peak_rss_kib(command, env, cwd):
    """Peak resident size of one run of `command`, in KiB (None where unknown)."""
    if not hasattr(os, "wait4"):
        return None
    process = subprocess.Popen(
        command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env, cwd=cwd
    )
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = 0  # reaped here
    if status != 0:
        raise SystemExit("{} failed ({})".format(command, status))
    return usage.ru_maxrss


class Answer(http.server.BaseHTTPRequestHandler):
    body = b""

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(self.body)))
        self.end_headers()
        self.wfile.write(self.body)

    def log_message(self, *args):
        pass


# Runs in the measured interpreter: one search of the big answer under
# tracemalloc, through the installed command's entry point, after the
# modules and the reference data are loaded (their memory is no part of
# the answer's).
MEMORY_PROBE = """
import json, os, sys, tracemalloc
from skarvel.cli import command as cli
from skarvel.reference import datasets as reference
import skarvel.towerdesk
reference.airports(); reference.currency_code("EUR")
url, args = sys.argv[1], json.loads(sys.argv[2])
sys.argv = ["skarvel"] + args + ["--api-url", url]
try:
    from skarvel.cli.launch import main
except ImportError:  # a version before skarvel.launch
    main = cli.main
with open(os.devnull, "w", encoding="utf-8") as output:
    sys.stdout = output
    tracemalloc.start()
    try:
        main()
    except SystemExit as exit:
        code = exit.code
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    sys.stdout = sys.__stdout__
print(json.dumps({"code": code, "peak": peak}))
"""


# Runs in the measured interpreter: the built-in service started, asked
# once (as a search asks it) and stopped, again and again.
SERVICE_PROBE = """
import json, statistics, sys, time
import requests
start = time.perf_counter()
from skarvel.service import server as service
imported = time.perf_counter() - start
starts, stops = [], []
for _ in range(int(sys.argv[1])):
    start = time.perf_counter()
    running = service.start_embedded()
    started = time.perf_counter()
    requests.get(running.url.replace("/search", "/"), timeout=10)
    stopping = time.perf_counter()
    running.close()
    starts.append(started - start)
    stops.append(time.perf_counter() - stopping)
print(json.dumps([imported, statistics.median(starts), statistics.median(stops), max(stops)]))
"""


def service_times(python, rounds, env, cwd):
    """(import, median start, median stop, longest stop) of the built-in service, in seconds."""
    probe = subprocess.run(
        [python, "-c", SERVICE_PROBE, str(rounds)], env=env, cwd=cwd, check=True,
        stdout=subprocess.PIPE,
    )  # fmt: skip
    return json.loads(probe.stdout.decode())


def memory(python, skarvel, env, cwd):
    """Memory of one search of a 5000-itinerary answer made from the demo's own."""
    trip = ["--from", "OSL", "--to", "FCO", "--depart", window(30, 25), "--one-way"]
    subprocess.run(
        [skarvel] + trip + ["-r", "200", "--save"], env=env, cwd=cwd, check=True,
        stdout=subprocess.DEVNULL,
    )  # fmt: skip
    with open(os.path.join(cwd, "search_results.json"), encoding="utf-8") as stream:
        answer = json.load(stream)
    demo = answer["data"]
    itineraries = []
    for number in range(BIG_ANSWER_ITINERARIES):
        itinerary = dict(demo[number % len(demo)])
        itinerary["id"] = "{}-{}".format(itinerary["id"], number)
        itineraries.append(itinerary)
    Answer.body = json.dumps(dict(answer, data=itineraries)).encode("utf-8")
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Answer)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    url = "http://127.0.0.1:{}/search".format(server.server_address[1])
    try:
        probe = subprocess.run(
            [python, "-c", MEMORY_PROBE, url, json.dumps(trip)],
            env=env, cwd=cwd, check=True, stdout=subprocess.PIPE,
        )  # fmt: skip
        result = json.loads(probe.stdout.decode())
        if result["code"] not in (0, None):
            raise SystemExit("the search of the big answer failed ({})".format(result["code"]))
        peak = result["peak"]
        rss = peak_rss_kib([skarvel] + trip + ["--api-url", url], env, cwd)
    finally:
        server.shutdown()
        server.server_close()
    return len(Answer.body), peak, rss


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=10, help="runs of each case (10)")
    parser.add_argument("--python", default=sys.executable, help="interpreter with skarvel")
    parser.add_argument("--against", help="interpreter of another install, compared")
    options = parser.parse_args()
    python = options.python
    skarvel = os.path.join(os.path.dirname(python), "skarvel")
    if not os.path.exists(skarvel):
        skarvel = shutil.which("skarvel") or skarvel
    if options.against:
        compare(options.against, python, options.rounds)
        return
    work = tempfile.mkdtemp(prefix="bench-command-")
    env = dict(os.environ)
    for name in ("SKARVEL_API_URL", "SKARVEL_TIMEOUT", "PYTHONPATH"):
        env.pop(name, None)
    env.update(
        XDG_CONFIG_HOME=os.path.join(work, "config"), XDG_CACHE_HOME=os.path.join(work, "cache")
    )
    timed_searches = [(name, [skarvel] + args) for name, args in searches()]
    cases = [
        ("floor", [python, "-c", "import requests, click, tabulate"]),
        ("python -c pass", [python, "-c", "pass"]),
        ("skarvel --version", [skarvel, "--version"]),
        ("skarvel --help", [skarvel, "--help"]),
    ] + timed_searches
    try:
        report(python, skarvel, cases, dict(timed_searches), options.rounds, env, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


# The cases of start-up that `--against` compares: what loads before a view
# is shown, and each view.
STARTUP_CASES = (
    ("skarvel --help", ["--help"]),
    ("one-way, 200 itineraries", None),
    ("round trip, 200 itineraries", None),
    ("round trip, 200 itineraries, --view list", None),
    ("round trip, 200 itineraries, --view json", None),
)


def compare(first, second, rounds):
    """Medians of the start-up cases of two installs timed in turn."""
    work = tempfile.mkdtemp(prefix="bench-command-")
    by_name = dict(searches())
    installs = []
    for number, python in enumerate((first, second)):
        env = dict(os.environ)
        for name in ("SKARVEL_API_URL", "SKARVEL_TIMEOUT", "PYTHONPATH"):
            env.pop(name, None)
        home = os.path.join(work, str(number))
        env.update(
            XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_CACHE_HOME=os.path.join(home, "cache")
        )
        skarvel = os.path.join(os.path.dirname(os.path.abspath(python)), "skarvel")
        cases = [(name, [skarvel] + (args or by_name[name])) for name, args in STARTUP_CASES]
        installs.append((env, cases))
    print("load average {}".format(" ".join("{:.1f}".format(x) for x in os.getloadavg())))
    try:
        for env, cases in installs:  # each makes its cache of reference data
            run_once(cases[1][1], env, work)
        times = [{name: [] for name, _ in STARTUP_CASES} for _ in installs]
        cpu = [{name: [] for name, _ in STARTUP_CASES} for _ in installs]
        for _ in range(rounds):
            for index, _case in enumerate(STARTUP_CASES):
                for install, (env, cases) in enumerate(installs):
                    name, command = cases[index]
                    seconds, processor, _ = run_once(command, env, work)
                    times[install][name].append(seconds)
                    cpu[install][name].append(processor or 0.0)
        print(
            "{:<42} {:>17} {:>17} {:>9}".format(
                "case (median wall; processor)", "--against", "--python", "change"
            )
        )
        for name, _ in STARTUP_CASES:
            walls = [statistics.median(times[install][name]) * 1000 for install in (0, 1)]
            cpus = [statistics.median(cpu[install][name]) * 1000 for install in (0, 1)]
            print(
                "{:<42} {:>7.1f}; {:>5.1f} ms {:>7.1f}; {:>5.1f} ms {:>+6.1f} ms".format(
                    name, walls[0], cpus[0], walls[1], cpus[1], walls[1] - walls[0]
                )
            )
        print("{} rounds; --against {}, --python {}; load average {}".format(
            rounds, first, second, " ".join("{:.1f}".format(x) for x in os.getloadavg())))  # fmt: skip
    finally:
        shutil.rmtree(work, ignore_errors=True)


def report(python, skarvel, cases, timed_searches, rounds, env, work):
    version = subprocess.run(
        [python, "-c", "import skarvel, sys; print(skarvel.__version__, sys.version.split()[0])"],
        stdout=subprocess.PIPE, env=env, cwd=work, check=True,
    ).stdout.decode().split()  # fmt: skip
    print(
        "skarvel {} on CPython {}, {} {}, {} cores, load average {}".format(
            version[0], version[1], platform.system(), platform.machine(), os.cpu_count(),
            " ".join("{:.1f}".format(load) for load in os.getloadavg()),
        )
    )  # fmt: skip
    first = run_once(next(iter(timed_searches.values())), env, work)[0]
    print("first search, reference data cache made: {:.0f} ms".format(first * 1000))
    times = {name: [] for name, _ in cases}
    cpu_times = {name: [] for name, _ in cases}
    counts = {}
    for _ in range(rounds):
        for name, command in cases:
            seconds, cpu, out = run_once(command, env, work)
            times[name].append(seconds)
            cpu_times[name].append(cpu)
            if name in timed_searches:
                counts.setdefault(name, out.count(ITINERARY_END) or "")
    medians = {name: statistics.median(values) for name, values in times.items()}
    cpu_medians = {
        name: statistics.median(values) if None not in values else None
        for name, values in cpu_times.items()
    }
    floor, cpu_floor = medians["floor"], cpu_medians["floor"]
    print()
    print("wall: from start to exit; processor: user and system time of the process")
    print(
        "{:<40} {:>11} {:>9} {:>9} {:>7} {:>11} {:>7}".format(
            "case", "itineraries", "median", "min", "/floor", "processor", "/floor"
        )
    )
    for name, _ in cases:
        cpu = cpu_medians[name]
        print(
            "{:<40} {:>11} {:>6.0f} ms {:>6.0f} ms {:>6.2f}x {:>8} {:>7}".format(
                name, counts.get(name, ""), medians[name] * 1000, min(times[name]) * 1000,
                medians[name] / floor,
                "" if cpu is None else "{:.0f} ms".format(cpu * 1000),
                "" if cpu is None else "{:.2f}x".format(cpu / cpu_floor),
            )
        )  # fmt: skip
    print()
    for name, (base, most) in TARGETS.items():
        ratio = medians[name] / medians[base]
        cpu = cpu_medians[name]
        print(
            "{}: {:.2f}x {} (target at most {}x): {}{}".format(
                name, ratio, base, most, "met" if ratio <= most else "MISSED",
                "" if cpu is None else "; in processor time {:.2f}x".format(
                    cpu / cpu_medians[base]
                ),
            )
        )  # fmt: skip
    imported, started, stopped, longest = service_times(python, 20, env, work)
    print()
    print(
        "built-in service: import {:.1f} ms, start {:.1f} ms, stop {:.2f} ms "
        "(longest {:.2f} ms), median of 20".format(
            imported * 1000, started * 1000, stopped * 1000, longest * 1000
        )
    )
    body, peak, rss = memory(python, skarvel, env, work)
    print()
    print(
        "{} itineraries, answer {:.1f} MB: tracemalloc peak {:.1f} MB = {:.1f}x the answer; "
        "peak resident size of the command {}".format(
            BIG_ANSWER_ITINERARIES, body / 1e6, peak / 1e6, peak / body,
            "{:.0f} MB".format(rss / 1024) if rss else "unknown",
        )
    )  # fmt: skip
    print("{} rounds; load average {}".format(rounds, " ".join(
        "{:.1f}".format(load) for load in os.getloadavg())))  # fmt: skip


if __name__ == "__main__":
    main()
