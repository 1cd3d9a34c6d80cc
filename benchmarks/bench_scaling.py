"""How the command's time and memory grow with the answer: searches of 10 to
5000 itineraries in each view, and `skarvel show` of the same answers saved,
against a live search of them.

An HTTP server in this process (so none of its work is the command's)
answers every search with the demo's one-way answer repeated to the size
asked, each itinerary with an id of its own: about 1.2 KB of JSON per
itinerary. Each case is a fresh process, pinned to one core, its standard
output read through a pipe, started by a small launcher that reports its
own figures (started from here, its peak would be at least this process's
size); its wall time and its peak resident size
(medians of the rounds) are shown, and a straight
line fitted to each by least squares: the fixed cost, the cost per
itinerary and R².

With `--before PYTHON` the same cases run on a second environment (say one
of the tree the change started from), round for round in turn with this
one, and both are shown side by side; without it the figures recorded on
that tree are shown beside this one's.

    python benchmarks/bench_scaling.py [--python PATH] [--before PATH] [--rounds N] [--cpu N]

At the end it runs benchmarks/bench_duffel.py's report() where that exists,
so one run prints every figure of the command's scaling.
"""

import argparse
import datetime
import http.server
import importlib.util
import inspect
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading

SIZES = (10, 100, 200, 1000, 5000)
VIEWS = ("classic", "list", "json", "csv")
SHOW = "show (classic)"
CASES = VIEWS + (SHOW,)
# The size at which the memory target and the show's targets are checked,
# and the one at which the views for scripts may be no slower than before.
LARGEST, NO_SLOWER_AT = 5000, 200
MEMORY_TIMES_ANSWER = 4.0
SHOW_TIME_RATIO = 1.05

# Measured with this script (--before) on main 34bec44, the tree the views
# for scripts reading a large answer an itinerary at a time started from:
# CPython 3.11.7, 9 rounds, pinned to core 11, load average 1.7 at the start
# and 3.7 at the end, 15 cores. Case: {itineraries: (median seconds, median
# peak KiB)}.
BEFORE_COMMIT = "34bec44"
RECORDED_BEFORE = {
    "classic": {
        10: (0.0926, 35456),
        100: (0.1022, 36240),
        200: (0.1104, 36972),
        1000: (0.1848, 43892),
        5000: (0.5663, 78652),
    },
    "list": {
        10: (0.0914, 34516),
        100: (0.0984, 35716),
        200: (0.1052, 36872),
        1000: (0.1614, 45344),
        5000: (0.4671, 83324),
    },
    "json": {
        10: (0.0911, 34564),
        100: (0.0977, 35396),
        200: (0.1042, 36084),
        1000: (0.1600, 42604),
        5000: (0.4373, 77412),
    },
    "csv": {
        10: (0.0907, 34552),
        100: (0.0958, 35276),
        200: (0.1000, 36100),
        1000: (0.1380, 42636),
        5000: (0.3403, 77392),
    },
    "show (classic)": {
        10: (0.0992, 36900),
        100: (0.1098, 37924),
        200: (0.1197, 39096),
        1000: (0.2061, 46988),
        5000: (0.6379, 96524),
    },
}


def day(offset: int) -> str:
    return (datetime.date.today() + datetime.timedelta(days=offset)).isoformat()


TRIP = ["--from", "OSL", "--to", "FCO", "--depart", "{}..{}".format(day(30), day(54)), "--one-way"]


class Answers(http.server.BaseHTTPRequestHandler):
    """Answers /N/search with the answer of N itineraries."""

    bodies = {}  # type: dict

    def do_GET(self):
        size = int(self.path.split("/")[1])
        body = self.bodies[size]
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def demo_answer(skarvel, env, cwd):
    """The demo's answer to a one-way search of 200 itineraries."""
    subprocess.run(
        [skarvel] + TRIP + ["-r", "200", "--save", "--view", "json"],
        env=env, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
    )  # fmt: skip
    with open(os.path.join(cwd, "search_results.json"), encoding="utf-8") as stream:
        return json.load(stream)


def repeated(answer, size):
    demo = answer["data"]
    itineraries = []
    for number in range(size):
        itinerary = dict(demo[number % len(demo)])
        itinerary["id"] = "{}-{}".format(itinerary["id"], number)
        itineraries.append(itinerary)
    return json.dumps(dict(answer, data=itineraries)).encode("utf-8")


# Starts the command as a child of a small process, which reports the
# command's own status, wall time and peak resident size. A command started
# from this process would count this one's resident size at the start (the
# answers it serves: some 46 MB) as its own peak: Linux keeps the larger of
# the two across exec.
LAUNCHER = r"""
import os, sys, time
start = time.perf_counter()
pid = os.fork()
if pid == 0:
    try:
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, 2)
        os.execvp(sys.argv[1], sys.argv[1:])
    finally:
        os._exit(127)
_, status, usage = os.wait4(pid, 0)
sys.stdout.close()
print(status, time.perf_counter() - start, usage.ru_maxrss, file=sys.stderr)
"""


def measure(command, env, cwd, cpu):
    """(seconds, peak resident KiB) of one run of `command`, which must succeed."""
    if cpu is not None and shutil.which("taskset"):
        command = ["taskset", "-c", str(cpu)] + command
    process = subprocess.Popen(
        [sys.executable, "-I", "-S", "-c", LAUNCHER] + command,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, cwd=cwd,
    )  # fmt: skip
    while process.stdout.read(1 << 16):
        pass
    report = process.stderr.read().decode()
    process.wait()
    process.stdout.close()
    process.stderr.close()
    status, seconds, peak = report.split()
    if int(status) != 0 or process.returncode != 0:
        raise SystemExit("{} failed (status {})".format(" ".join(command), status))
    return float(seconds), int(peak)


def fit(points):
    """(fixed, per itinerary, R²) of the least-squares line through (size, value) points."""
    xs, ys = [x for x, _ in points], [y for _, y in points]
    mx, my = statistics.mean(xs), statistics.mean(ys)
    sxx = sum((x - mx) ** 2 for x in xs)
    slope = sum((x - mx) * (y - my) for x, y in points) / sxx
    fixed = my - slope * mx
    total = sum((y - my) ** 2 for y in ys)
    residual = sum((y - fixed - slope * x) ** 2 for x, y in points)
    return fixed, slope, 1 - residual / total if total else 1.0


class Tree:
    """One environment measured: its interpreter and `skarvel` script."""

    def __init__(self, label, python, env):
        self.label = label
        self.python = python
        self.env = env
        self.skarvel = os.path.join(os.path.dirname(python), "skarvel")
        self.times = {(case, size): [] for case in CASES for size in SIZES}
        self.peaks = {(case, size): [] for case in CASES for size in SIZES}
        self.version = subprocess.run(
            [python, "-c", "import skarvel, sys; print(skarvel.__version__, sys.version.split()[0])"],
            stdout=subprocess.PIPE, check=True,
        ).stdout.decode().split()  # fmt: skip

    def commands(self, url, saved):
        """{case: command} for the answer of one size."""
        found = {view: [self.skarvel] + TRIP + ["--view", view, "--api-url", url] for view in VIEWS}
        found[SHOW] = [self.skarvel, "show", saved]
        return found

    def figures(self):
        """{(case, size): (median seconds, peak KiB)}."""
        return {
            key: (statistics.median(self.times[key]), statistics.median(self.peaks[key]))
            for key in self.times
        }


def run_all(trees, rounds, cpu, work, url_of):
    saved = {}
    for tree in trees:
        for size in SIZES:
            # The saved file of each size, as each tree's --save writes it.
            folder = os.path.join(work, "{}-{}".format(tree.label, size))
            os.makedirs(folder)
            subprocess.run(
                [tree.skarvel] + TRIP + ["--save", "--view", "json", "--api-url", url_of(size)],
                env=tree.env, cwd=folder, check=True, stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL,
            )  # fmt: skip
            saved[tree.label, size] = os.path.join(folder, "search_results.json")
    for tree in trees:  # one run each first, for the caches of reference data
        measure(tree.commands(url_of(10), saved[tree.label, 10])["json"], tree.env, work, cpu)
    for _ in range(rounds):
        for size in SIZES:
            for tree in trees:
                commands = tree.commands(url_of(size), saved[tree.label, size])
                for case in CASES:
                    seconds, peak = measure(commands[case], tree.env, work, cpu)
                    tree.times[case, size].append(seconds)
                    tree.peaks[case, size].append(peak)


def report_tree(label, figures, per_itinerary_bytes):
    print()
    print("{}:".format(label))
    print("{:<16} {}".format("case", "".join("{:>17}".format("{} itin.".format(s)) for s in SIZES)))
    for case in CASES:
        cells = "".join(
            "{:>8.0f} ms {:>3.0f} MB".format(
                figures[case, size][0] * 1000, figures[case, size][1] / 1024
            )
            for size in SIZES
        )
        print("{:<16} {}".format(case, cells))
    print(
        "{:<16} {:>26} {:>8}   {:>34} {:>8}".format(
            "fitted", "time fixed + per itinerary", "R²", "peak RSS fixed + per itinerary", "R²"
        )
    )
    fits = {}
    for case in CASES:
        time_fit = fit([(size, figures[case, size][0]) for size in SIZES])
        memory_fit = fit([(size, figures[case, size][1] * 1024) for size in SIZES])
        fits[case] = time_fit, memory_fit
        print(
            "{:<16} {:>9.1f} ms + {:>6.1f} µs {:>8.4f}   {:>9.1f} MB + {:>6.2f} KB ({:>4.1f}x) {:>8.4f}".format(
                case, time_fit[0] * 1000, time_fit[1] * 1e6, time_fit[2],
                memory_fit[0] / 1e6, memory_fit[1] / 1e3, memory_fit[1] / per_itinerary_bytes,
                memory_fit[2],
            )
        )  # fmt: skip
    return fits


def report_targets(tree, figures, fits, before, answer_bytes, per_itinerary_bytes):
    print()
    print("targets, at {} itineraries (answer {:.2f} MB):".format(LARGEST, answer_bytes / 1e6))
    for view in ("json", "csv"):
        slope = fits[view][1][1]
        beyond = figures[view, LARGEST][1] * 1024 - fits[view][1][0]
        print(
            "  --view {}: memory per itinerary {:.2f} KB = {:.1f}x the answer's {:.2f} KB, "
            "peak beyond the fixed cost {:.1f} MB = {:.1f}x the answer "
            "(target at most {}x): {}".format(
                view, slope / 1e3, slope / per_itinerary_bytes, per_itinerary_bytes / 1e3,
                beyond / 1e6, beyond / answer_bytes, MEMORY_TIMES_ANSWER,
                "met" if slope <= MEMORY_TIMES_ANSWER * per_itinerary_bytes else "MISSED",
            )
        )  # fmt: skip
        if before is not None:
            now, then = figures[view, NO_SLOWER_AT][0], before[view, NO_SLOWER_AT][0]
            print(
                "  --view {} at {} itineraries: {:.0f} ms, before {:.0f} ms ({:.2f}x; "
                "target no slower): {}".format(
                    view, NO_SLOWER_AT, now * 1000, then * 1000, now / then,
                    "met" if now <= then else "MISSED",
                )
            )  # fmt: skip
    show, live = figures[SHOW, LARGEST], figures["classic", LARGEST]
    print(
        "  show: {:.0f} ms against a live search's {:.0f} ms ({:.3f}x), "
        "peak {:.1f} MB against {:.1f} MB (target no more): {}".format(
            show[0] * 1000, live[0] * 1000, show[0] / live[0],
            show[1] / 1024, live[1] / 1024, "met" if show[1] <= live[1] else "MISSED",
        )
    )  # fmt: skip
    # A machine whose speed drifts moves both medians; a show and the live
    # search run next to it in the same round share the moment.
    ratios = paired_ratios(tree)
    print(
        "  show against the live search of the same round: {:.3f}x (median of {} rounds, "
        "{:.3f}x to {:.3f}x; target at most {}x): {}".format(
            statistics.median(ratios), len(ratios), min(ratios), max(ratios), SHOW_TIME_RATIO,
            "met" if statistics.median(ratios) <= SHOW_TIME_RATIO else "MISSED",
        )
    )  # fmt: skip


def paired_ratios(tree):
    """The time of each round's show at the largest size over its live classic search's."""
    shows, lives = tree.times[SHOW, LARGEST], tree.times["classic", LARGEST]
    return [shown / live for shown, live in zip(shows, lives)]


def load() -> str:
    return " ".join("{:.1f}".format(value) for value in os.getloadavg())


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--python", default=sys.executable, help="interpreter with skarvel")
    parser.add_argument("--before", help="interpreter of the tree to compare with")
    parser.add_argument("--rounds", type=int, default=5, help="runs of each case (5)")
    parser.add_argument("--cpu", type=int, default=None, help="core to pin the command to")
    options = parser.parse_args()
    # The commands run in a folder of their own: paths given relative to this one.
    # (Links are kept: a virtual environment's interpreter is one.)
    options.python = os.path.abspath(options.python)
    if options.before:
        options.before = os.path.abspath(options.before)
    work = tempfile.mkdtemp(prefix="bench-scaling-")
    env = dict(os.environ)
    for name in ("SKARVEL_API_URL", "SKARVEL_TIMEOUT", "SKARVEL_VIEW", "PYTHONPATH"):
        env.pop(name, None)
    env["XDG_CONFIG_HOME"] = os.path.join(work, "config")

    def env_of(label):
        # A cache folder each: two installs in one would make each other's
        # reference data again at every switch.
        return dict(env, XDG_CACHE_HOME=os.path.join(work, "cache-" + label))

    trees = [Tree("this", options.python, env_of("this"))]
    if options.before:
        trees.append(Tree("before", options.before, env_of("before")))
    if options.cpu is not None and hasattr(os, "sched_setaffinity"):
        # This process serves the answers: on other cores than the command's.
        os.sched_setaffinity(0, (os.sched_getaffinity(0) - {options.cpu}) or {options.cpu})
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Answers)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    port = server.server_address[1]
    try:
        answer = demo_answer(trees[0].skarvel, trees[0].env, work)
        for size in SIZES:
            Answers.bodies[size] = repeated(answer, size)
        answer_bytes = len(Answers.bodies[LARGEST])
        per_itinerary_bytes = (answer_bytes - len(Answers.bodies[10])) / (LARGEST - 10)
        print(
            "skarvel {} on CPython {}, {} {}, {} cores; command pinned to core {}; "
            "load average {}".format(
                trees[0].version[0], trees[0].version[1], platform.system(),
                platform.machine(), os.cpu_count(), options.cpu, load(),
            )
        )  # fmt: skip
        print(
            "answers of the demo's one-way itineraries repeated: {:.2f} KB per itinerary, "
            "{} rounds".format(per_itinerary_bytes / 1e3, options.rounds)
        )
        run_all(
            trees, options.rounds, options.cpu, work,
            lambda size: "http://127.0.0.1:{}/{}/search".format(port, size),
        )  # fmt: skip
    finally:
        server.shutdown()
        server.server_close()
        shutil.rmtree(work, ignore_errors=True)
    figures = trees[0].figures()
    if len(trees) > 1:
        before = trees[1].figures()
        before_label = "before: {} (CPython {})".format(options.before, trees[1].version[1])
    else:
        before = {
            (case, size): value
            for case, sizes in RECORDED_BEFORE.items()
            for size, value in sizes.items()
        }
        before_label = "before: recorded on main {} (see RECORDED_BEFORE)".format(BEFORE_COMMIT)
    fits = report_tree("this tree ({})".format(options.python), figures, per_itinerary_bytes)
    if before is not None:
        report_tree(before_label, before, per_itinerary_bytes)
    report_targets(trees[0], figures, fits, before, answer_bytes, per_itinerary_bytes)
    if len(trees) > 1:
        ratios = paired_ratios(trees[1])
        print(
            "  before, show against the live search of the same round: {:.3f}x "
            "({:.3f}x to {:.3f}x)".format(statistics.median(ratios), min(ratios), max(ratios))
        )
    if len(trees) > 1:
        print()
        print("before, to record: {}".format(json.dumps(
            {case: {size: before[case, size] for size in SIZES} for case in CASES}
        )))  # fmt: skip
    print("load average at the end {}".format(load()))
    duffel = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bench_duffel.py")
    if os.path.exists(duffel):
        spec = importlib.util.spec_from_file_location("bench_duffel", duffel)
        module = importlib.util.module_from_spec(spec)
        assert spec.loader is not None
        spec.loader.exec_module(module)
        # The same interpreter and core, where its report() takes them.
        given = {"python": options.python, "pin": options.cpu}
        accepted = inspect.signature(module.report).parameters
        print()
        module.report(**{name: value for name, value in given.items() if name in accepted})


if __name__ == "__main__":
    main()
