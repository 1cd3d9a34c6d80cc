"""The cost of one Duffel offer, end to end and inside the source.

A loopback imitation of Duffel (the test suite's, `tests/support/fake_duffel.py`,
each of its answers made once and sent again as it was) answers a round trip
London - New York with offers of two slices of two flights each (12 KB of
JSON per offer in its shape, gzipped as Duffel sends them), listing 20
offers in one run and 200 in the other, a page of `limit` offers at a
time. What one offer costs is the difference of the two runs over the 180
offers between them, so that start-up and the fixed costs of a search fall
out.

End to end: `skarvel --source duffel ... -r 200 --view json` run in a fresh
interpreter through the installed command's entry point (the built-in
service in the same process, as a search starts it), timed from the call
to its exit (wall and processor time; the sizes run in turn, and the
figure is the median of each round's difference), and its
tracemalloc peak in a run of its own. Inside the source, in one
interpreter: reading an offers page and gunzipping it; decoding its JSON
alone; translating its offers alone; the whole page as the source reads
it (all three); and the service's answer written from the offers.

    python benchmarks/bench_duffel.py [--rounds N] [--python PATH] [--pin CORE] [--before PATH]

With `--before PYTHON` a second environment (say one of the tree a change
started from) runs in the same rounds, in turn with this one, and its
figures are shown beside this one's; without it, the figures recorded
before are.

`report()` prints the same figures for another benchmark.
"""

import argparse
import datetime
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SUPPORT = os.path.join(os.path.dirname(HERE), "tests")
SIZES = (20, 200)
# Per offer: (microseconds, KB of peak memory), the target end to end.
TARGET = (200.0, 20.0)
# main at 3e52dae (before pages were read as they come), this benchmark with
# `--rounds 7 --pin 9` on CPython 3.11.7, x86_64, load average 0.8 1.2 1.2.
BEFORE = {
    "end to end": (294.5, 62.1),
    "end to end, processor": (292.0, None),
    "reading and gunzip": (6.0, 24.0),
    "decoding": (58.2, 50.1),
    "translation": (55.7, 3.1),
    "source, whole page": (150.6, 62.1),
    "service's answer": (28.7, 21.0),
}


def fake_timetable(fd):
    """15 ways out and 14 back, each of two flights: 210 offers a day."""

    def clock(hour, minute):
        return "{:02d}:{:02d}".format(hour, minute)

    out, back = [], []
    for n in range(15):
        hour, minute = 6 + n // 2, 30 * (n % 2)
        out.append(
            fd.Itinerary(
                (
                    fd.Flight("LHR", "BOS", clock(hour, minute), clock(hour + 7, minute), "BA",
                              str(200 + n), aircraft=("777", "Boeing 777-200")),
                    fd.Flight("BOS", "JFK", clock(hour + 9, minute), clock(hour + 10, minute),
                              "B6", str(1000 + n), "AA", "0{}".format(300 + n)),
                ),
                "{}.{:02d}".format(250 + 7 * n, n),
                "BA",
                checked=(1,),
                carry_on=1,
            )
        )  # fmt: skip
    for n in range(14):
        hour, minute = 8 + n // 2, 15 + 30 * (n % 2)
        back.append(
            fd.Itinerary(
                (
                    fd.Flight("JFK", "BOS", clock(hour, minute), clock(hour + 1, minute), "B6",
                              str(1100 + n), aircraft=("320", "Airbus A320")),
                    fd.Flight("BOS", "LHR", clock(hour + 3, minute), clock(hour - 5, minute),
                              "BA", str(240 + n), arrival_day=1),
                ),
                "{}.{:02d}".format(230 + 5 * n, n),
                "BA",
            )
        )  # fmt: skip
    return {("LHR", "JFK"): tuple(out), ("JFK", "LHR"): tuple(back)}


def start_fake(count_holder):
    """The imitation serving at most `count_holder[0]` offers per offer request."""
    if SUPPORT not in sys.path:
        sys.path.insert(0, SUPPORT)
    from support import fake_duffel as fd

    fd.TIMETABLE.update(fake_timetable(fd))

    class Listing(fd.FakeDuffel):
        """The imitation, each answer made once and then sent again as it
        was (gzipped where asked), so that its own work is no part of the
        figures; an offer request lists at most `count_holder[0]` offers."""

        answers: dict = {}

        def handle(self, handler, method):
            length = int(handler.headers.get("Content-Length") or 0)
            raw = handler.rfile.read(length) if length else b""
            gzipped = "gzip" in (handler.headers.get("Accept-Encoding") or "")
            key = (method, handler.path, raw, gzipped, count_holder[0])
            if key not in self.answers:
                self.answers[key] = self.made(handler, method, raw, gzipped)
            # One write: a head sent apart from its body waits for a delayed ACK.
            handler.wfile.write(self.answers[key])

        def made(self, handler, method, raw, gzipped):
            parts = fd.urlsplit(handler.path)
            params = dict(fd.parse_qsl(parts.query, keep_blank_values=True))
            if method == "POST":
                status, document = 201, self.create(params, raw)
                request_id = document["data"]["id"]
                with self.lock:
                    self.offer_requests[request_id] = self.offer_requests[request_id][
                        : count_holder[0]
                    ]
            else:
                status, document = 200, self.list_offers(params)
            body = fd.json.dumps(document).encode("utf-8")
            headers = [("Content-Type", "application/json; charset=utf-8")]
            if gzipped:
                body = fd.gzip.compress(body)
                headers.append(("Content-Encoding", "gzip"))
            headers += list(self.rate_headers().items())
            headers.append(("Content-Length", str(len(body))))
            head = "HTTP/1.1 {} {}\r\n".format(status, "Created" if status == 201 else "OK")
            head += "".join("{}: {}\r\n".format(name, value) for name, value in headers)
            return (head + "\r\n").encode("latin-1") + body

    fake = Listing()
    serving = fake.serving()
    serving.__enter__()
    return fake, serving, fd.TOKEN


# Runs in the measured interpreter: one search through the installed
# command's entry point, timed or traced (not both: tracing slows it).
COMMAND_PROBE = """
import json, os, resource, sys, time, tracemalloc
mode, args = sys.argv[1], json.loads(sys.argv[2])
sys.argv = ["skarvel"] + args
try:
    from skarvel.cli.launch import main
except ImportError:  # a tree of another layout: its installed command's entry point
    from importlib.metadata import entry_points
    main = next(e for e in entry_points(group="console_scripts") if e.name == "skarvel").load()
with open("answer.json", "w", encoding="utf-8") as output:
    sys.stdout = output
    if mode == "memory":
        tracemalloc.start()
    usage = resource.getrusage(resource.RUSAGE_SELF)
    start = time.perf_counter()
    try:
        main()
    except SystemExit as exit:
        code = exit.code
    seconds = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_SELF)
    cpu = after.ru_utime + after.ru_stime - usage.ru_utime - usage.ru_stime
    peak = tracemalloc.get_traced_memory()[1] if mode == "memory" else 0
    sys.stdout = sys.__stdout__
with open("answer.json", encoding="utf-8") as output:
    shown = len(json.load(output)["itineraries"]) if code in (0, None) else 0
print(json.dumps({"code": code, "seconds": seconds, "cpu": cpu, "peak": peak, "shown": shown}))
"""

# Runs in the measured interpreter: one offer request, then its page of
# offers read again and again, each part timed and traced apart: reading
# and gunzip alone, decoding alone (json.loads of the whole text before
# pages were read as they come, the page stream since), translation alone,
# the source's whole page (all three as the source does them), and the
# service's answer written from the offers.
SOURCE_PROBE = r"""
import gc, json, statistics, sys, time, tracemalloc
from skarvel.service.duffel import client as duffel_client, translate
from skarvel.service import itineraries
from skarvel.service.query import parse_query
try:
    from skarvel.service.duffel import pages
except ImportError:  # before pages were read as they come
    pages = None
url, token, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
body, query_text = json.loads(sys.argv[4]), sys.argv[5]
session = duffel_client.DuffelClient(token, url)
deadline = lambda: duffel_client.Deadline(60.0)
created = session.create_offer_request(body, 10000, deadline())
params = {"offer_request_id": created["id"], "sort": "total_amount", "limit": "200",
          "max_connections": "1"}
query = parse_query(query_text)

def read():
    response = session.session.request("GET", url + duffel_client.OFFERS_PATH, params=params,
                                       auth=session._auth, stream=True)
    try:
        return duffel_client.read_body(response, deadline())
    finally:
        response.close()

content = read()
raw_offers = json.loads(content.decode("utf-8"))["data"]

class Dropped:
    def add(self, item):
        pass

def decode():
    if pages is None:
        return json.loads(content.decode("utf-8"))
    stream = pages.OfferStream(Dropped)
    for start in range(0, len(content), 65536):
        stream.feed(content[start:start + 65536])
    return stream.close()

def translation():
    return translate.offers(raw_offers, 2)

def whole_page():
    if pages is None:
        page, after = session.list_offers(params, deadline())
        return translate.offers(page, 2)
    page, after = session.list_offers(params, deadline(), None, lambda: translate.Page(2, {}))
    return page.readable, page.left_out

offers = whole_page()[0]
assert len(offers) == len(raw_offers)

def answer():
    if hasattr(itineraries, "answer_bytes"):
        return itineraries.answer_bytes(query, offers, False)
    from skarvel.service.wsgi import json_bytes
    return json_bytes(itineraries.answer_json(query, offers, False))

parts = {"reading and gunzip": read, "decoding": decode, "translation": translation,
         "source, whole page": whole_page, "service's answer": answer}
seconds, peaks = {}, {}
for name, run in parts.items():
    times = []
    for _ in range(rounds):
        gc.collect()
        start = time.perf_counter()
        result = run()
        times.append(time.perf_counter() - start)
        del result
    gc.collect()
    tracemalloc.start()
    result = run()
    peaks[name] = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    del result
    seconds[name] = statistics.median(times)
print(json.dumps({"seconds": seconds, "peaks": peaks, "bytes": len(content)}))
"""


def day(offset: int) -> str:
    return (datetime.date.today() + datetime.timedelta(days=offset)).isoformat()


def search_args():
    return ["--source", "duffel", "--from", "LHR", "--to", "JFK", "--depart", day(40),
            "--return", day(47), "-r", "200", "--view", "json", "--max-stops", "1", "--currency", "GBP"]  # fmt: skip


def service_query():
    """The built-in service's query of `search_args()`."""
    return (
        "fly_from=LHR&fly_to=JFK&date_from={0}&date_to={0}&return_from={1}&return_to={1}"
        "&flight_type=round&curr=GBP&limit=200&max_stops=1".format(day(40), day(47))
    )


def offer_request_body():
    return {
        "data": {
            "slices": [
                {"origin": "LHR", "destination": "JFK", "departure_date": day(40)},
                {"origin": "JFK", "destination": "LHR", "departure_date": day(47)},
            ],
            "passengers": [{"type": "adult"}],
            "cabin_class": "economy",
            "max_connections": 1,
        }
    }


def probe(interpreter, code, args, env, cwd):
    """The JSON line `code` prints, run by `interpreter` (a command: a list)."""
    result = subprocess.run(
        interpreter + ["-c", code] + args, env=env, cwd=cwd,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
    )  # fmt: skip
    if result.returncode != 0:
        raise SystemExit("the probe failed:\n" + result.stderr.decode(errors="replace"))
    return json.loads(result.stdout.decode())


def measure(pythons, rounds, pin=None):
    """For each interpreter of `pythons`: ({part: (µs per offer, KB of peak
    memory per offer)}, the answer's KB per offer). The end-to-end runs of
    all of them take turns, round after round; the parts inside the source
    are left out for a tree whose source does not have them."""
    work = tempfile.mkdtemp(prefix="bench-duffel-")
    count = [SIZES[0]]
    fake, serving, token = start_fake(count)
    env = dict(os.environ)
    for name in ("SKARVEL_API_URL", "SKARVEL_TIMEOUT", "PYTHONPATH", "SKARVEL_SOURCE"):
        env.pop(name, None)
    env.update(
        XDG_CONFIG_HOME=os.path.join(work, "config"),
        XDG_CACHE_HOME=os.path.join(work, "cache"),
        XDG_DATA_HOME=os.path.join(work, "data"),
        DUFFEL_ACCESS_TOKEN=token,
        SKARVEL_DUFFEL_URL=fake.url,
    )
    prefix = ["taskset", "-c", str(pin)] if pin is not None else []
    args = search_args()
    times = {(python, size): [] for python in pythons for size in SIZES}
    cpus = {(python, size): [] for python in pythons for size in SIZES}
    peaks, inside = {}, {}

    def search(python, mode):
        result = probe(prefix + [python], COMMAND_PROBE, [mode, json.dumps(args)], env, work)
        if result["code"] not in (0, None):
            raise SystemExit("the search failed ({})".format(result["code"]))
        if result["shown"] != count[0]:
            raise SystemExit("{} itineraries shown of {}".format(result["shown"], count[0]))
        return result

    try:
        for python in pythons:
            search(python, "time")  # the reference data's cache
        # The sizes (and the trees) in turn, round after round: what one
        # offer costs is the median of each round's difference, which a
        # machine whose speed drifts from minute to minute moves far less
        # than the difference of two medians taken minutes apart.
        for _ in range(rounds):
            for python in pythons:
                for size in SIZES:
                    count[0] = size
                    result = search(python, "time")
                    times[python, size].append(result["seconds"])
                    cpus[python, size].append(result["cpu"])
        for python in pythons:
            for size in SIZES:
                count[0] = size
                peaks[python, size] = search(python, "memory")["peak"]
                try:
                    inside[python, size] = probe(
                        prefix + [python], SOURCE_PROBE,
                        [fake.url, token, str(max(rounds, 5)), json.dumps(offer_request_body()),
                         service_query()], env, work,
                    )  # fmt: skip
                except SystemExit:
                    if python == pythons[0]:
                        raise
    finally:
        serving.__exit__(None, None, None)
        shutil.rmtree(work, ignore_errors=True)
    span = float(SIZES[1] - SIZES[0])
    small, large = SIZES

    def per(big, little):
        return (big - little) / span

    def paired(figures, python):
        return statistics.median(
            per(big, little) for big, little in zip(figures[python, large], figures[python, small])
        )

    results = []
    for python in pythons:
        parts = {
            "end to end": (
                paired(times, python) * 1e6,
                per(peaks[python, large], peaks[python, small]) / 1e3,
            ),
            "end to end, processor": (paired(cpus, python) * 1e6, None),
        }
        offer_kb = None
        if (python, large) in inside and (python, small) in inside:
            big, little = inside[python, large], inside[python, small]
            for part in big["seconds"]:
                parts[part] = (
                    per(big["seconds"][part], little["seconds"][part]) * 1e6,
                    per(big["peaks"][part], little["peaks"][part]) / 1e3,
                )
            offer_kb = per(big["bytes"], little["bytes"]) / 1e3
        results.append((parts, offer_kb))
    return results


def version_of(python):
    return (
        subprocess.run(
            [python, "-c", "import skarvel, sys; print(skarvel.__version__, sys.version.split()[0])"],
            stdout=subprocess.PIPE, check=True,
        ).stdout.decode().split()
    )  # fmt: skip


def report(python=sys.executable, rounds=5, pin=None, before=None) -> None:
    """Print the per-offer figures of `python`'s skarvel beside those of the
    interpreter `before` (measured in the same run, in turn), or beside the
    figures recorded before."""
    version = version_of(python)
    pythons = [python] + ([before] if before else [])
    results = measure(pythons, rounds, pin)
    parts, offer_kb = results[0]
    if before:
        previous = results[1][0]
        label = "{} ({})".format(before, " on CPython ".join(version_of(before)))
    else:
        previous = BEFORE
        label = "the figures recorded before"
    print(
        "Duffel, per offer ({} against {} offers of {:.1f} KB, `-r 200 --view json`): skarvel {} "
        "on CPython {}, {} {}, {}, load average {}".format(
            SIZES[0], SIZES[1], offer_kb or 0.0, version[0], version[1], platform.system(),
            platform.machine(), "pinned to core {}".format(pin) if pin is not None else "unpinned",
            " ".join("{:.1f}".format(load) for load in os.getloadavg()),
        )
    )  # fmt: skip
    print("before: {}".format(label))
    print(
        "{:<22} {:>10} {:>10}   {:>10} {:>10}".format("", "µs", "KB peak", "µs before", "KB before")
    )
    for part, (micro, kb) in parts.items():
        earlier = previous.get(part, (None, None))
        print(
            "{:<22} {:>10.1f} {:>10}   {:>10} {:>10}".format(
                part, micro, "" if kb is None else "{:.1f}".format(kb),
                "" if earlier[0] is None else "{:.1f}".format(earlier[0]),
                "" if earlier[1] is None else "{:.1f}".format(earlier[1]),
            )
        )  # fmt: skip
    micro, kb = parts["end to end"]
    print(
        "end to end: {:.0f} µs and {:.1f} KB per offer (target at most {:.0f} µs and {:.0f} KB): {}".format(
            micro, kb, TARGET[0], TARGET[1],
            "met" if micro <= TARGET[0] and kb <= TARGET[1] else "MISSED",
        )
    )  # fmt: skip


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=5, help="timed runs of each size (5)")
    parser.add_argument("--python", default=sys.executable, help="interpreter with skarvel")
    parser.add_argument(
        "--pin", type=int, default=None, help="run the measured interpreter on this core"
    )
    parser.add_argument(
        "--before", default=None, help="interpreter of the tree to compare with, in the same run"
    )
    options = parser.parse_args()
    # The probes run in a folder of their own; a link (a virtual
    # environment's interpreter) is kept as it is.
    before = os.path.abspath(options.before) if options.before else None
    report(os.path.abspath(options.python), options.rounds, options.pin, before)


if __name__ == "__main__":
    main()
