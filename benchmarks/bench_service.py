#!/usr/bin/env python3
"""The team service under load: requests per second and p50/p99 latency of
a cached answer, an uncached demo answer and /healthz, under 1, 50 and 200
concurrent clients, for the built-in server, waitress, and gunicorn with 4
workers sharing a Redis; then the upstream calls that 5 distinct queries
asked by 200 clients make (gunicorn and Redis, Duffel imitated on loopback).

    python benchmarks/bench_service.py [--requests 2000] [--skip-gunicorn]

Needs the `service` extra and redis-server on PATH. Every server is a
`skarvel serve` process on a free loopback port; clients are threads of
this process, each on its own keep-alive connection.
"""

import argparse
import datetime
import http.client
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from urllib.parse import urlencode

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

CLIENTS = (1, 50, 200)


def day(offset):
    return (datetime.date.today() + datetime.timedelta(days=offset)).isoformat()


def search_path(offset=30, limit=5, origin="OSL", destination="FCO"):
    return "/search?" + urlencode(
        {
            "fly_from": origin,
            "fly_to": destination,
            "date_from": day(offset),
            "date_to": day(offset),
            "flight_type": "oneway",
            "limit": limit,
        }
    )


def start(args, env, folder):
    process = subprocess.Popen(
        [sys.executable, "-m", "skarvel", "serve", "--bind", "127.0.0.1:0"] + args,
        env=env,
        cwd=folder,
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        universal_newlines=True,
        start_new_session=True,
    )
    banner = process.stdout.readline()
    found = re.search(r"127\.0\.0\.1:(\d+)/search", banner)
    if not found:
        process.kill()
        raise SystemExit("no banner from {}: {!r}".format(args, banner))
    return process, int(found.group(1))


def stop(process):
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(30)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()


def load(port, paths, clients, total):
    """`total` GETs spread over `clients` threads, each on its own
    connection; (requests per second, p50 ms, p99 ms, statuses)."""
    latencies, statuses, lock = [], {}, threading.Lock()
    per_client = max(1, total // clients)
    barrier = threading.Barrier(clients + 1)

    def client(index):
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        mine, seen = [], {}
        barrier.wait()
        for number in range(per_client):
            path = paths[(index * per_client + number) % len(paths)]
            began = time.perf_counter()
            try:
                connection.request("GET", path, headers={"Host": "127.0.0.1"})
                response = connection.getresponse()
                response.read()
                status = response.status
                if response.getheader("Connection", "").lower() == "close":
                    connection.close()
            except (OSError, http.client.HTTPException):
                status = "failed"
                connection.close()
            mine.append(time.perf_counter() - began)
            seen[status] = seen.get(status, 0) + 1
        connection.close()
        with lock:
            latencies.extend(mine)
            for status, count in seen.items():
                statuses[status] = statuses.get(status, 0) + count

    threads = [threading.Thread(target=client, args=(i,), daemon=True) for i in range(clients)]
    for thread in threads:
        thread.start()
    barrier.wait()
    began = time.perf_counter()
    for thread in threads:
        thread.join(300)
    wall = time.perf_counter() - began
    latencies.sort()
    p99 = latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))]
    return len(latencies) / wall, statistics.median(latencies) * 1000, p99 * 1000, statuses


def uncached_paths(count):
    # Distinct queries: dates, lengths of the answer and routes vary.
    routes = [("OSL", "FCO"), ("LHR", "JFK"), ("CDG", "BCN"), ("ARN", "AMS")]
    paths = []
    for i in range(count):
        origin, destination = routes[i % len(routes)]
        paths.append(search_path(20 + (i // 4) % 300, 1 + (i // 1200) % 200, origin, destination))
    return paths


def bench_server(name, args, env, folder, total, fresh_offset):
    process, port = start(args, env, folder)
    rows = []
    try:
        warm = search_path(10)
        load(port, [warm], 1, 2)  # cached from here on
        # Every worker reads the reference data at its first query: warm
        # them all before measuring.
        load(port, [warm], 50, 400)
        for clients in CLIENTS:
            for kind in ("cached", "uncached", "healthz"):
                if kind == "cached":
                    paths = [warm]
                elif kind == "healthz":
                    paths = ["/healthz"]
                else:
                    # Distinct per run: the offset shifts the dates of each run.
                    paths = uncached_paths(total)
                    fresh_offset[0] += 1
                    paths = [p + "&adults={}".format(1 + fresh_offset[0] % 9) for p in paths]
                count = total if kind != "uncached" else max(clients, total // 4)
                rps, p50, p99, statuses = load(port, paths, clients, count)
                rows.append((name, kind, clients, rps, p50, p99, statuses))
                print(
                    "{:<22} {:<9} {:>4} clients  {:>8.0f} req/s  p50 {:>7.2f} ms  p99 {:>8.2f} ms  {}".format(
                        name, kind, clients, rps, p50, p99, statuses
                    ),
                    flush=True,
                )
    finally:
        stop(process)
    return rows


def upstream_count(env, folder, redis_url):
    from support.fake_duffel import TOKEN, FakeDuffel

    fake = FakeDuffel()
    with fake.serving():
        fake.fail("POST", *[("slow", 0.5)] * 5)
        duffel_env = dict(env, DUFFEL_ACCESS_TOKEN=TOKEN, SKARVEL_DUFFEL_URL=fake.url)
        args = ["--source", "duffel", "--server", "gunicorn", "--workers", "4", "--threads", "64"]
        args += ["--redis", redis_url]
        process, port = start(args, duffel_env, folder)
        try:
            paths = [
                "/search?" + urlencode({
                    "fly_from": "LHR", "fly_to": "JFK", "date_from": day(30 + i),
                    "date_to": day(30 + i), "flight_type": "oneway", "curr": "GBP",
                })
                for i in range(5)
            ]  # fmt: skip
            rps, p50, p99, statuses = load(port, paths, 200, 200)
        finally:
            stop(process)
        return len(fake.posts), statuses


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--requests", type=int, default=2000, help="per cached/healthz run")
    parser.add_argument("--skip-gunicorn", action="store_true")
    options = parser.parse_args(argv)
    folder = tempfile.mkdtemp(prefix="bench-service-")
    env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(folder, "config"))
    for name in ("SKARVEL_API_URL", "SKARVEL_SOURCE", "DUFFEL_ACCESS_TOKEN", "SKARVEL_REDIS_URL"):
        env.pop(name, None)
    print(
        "Python {} on {} CPUs, load average {:.1f} {:.1f} {:.1f}".format(
            sys.version.split()[0], os.cpu_count(), *os.getloadavg()
        )
    )
    common = ["--source", "demo", "--upstream-rate", "999999/min", "--threads", "16"]
    redis = None
    rows = []
    offset = [0]
    try:
        rows += bench_server("built-in", common + ["--server", "builtin"], env, folder,
                             options.requests, offset)  # fmt: skip
        rows += bench_server("waitress", common + ["--server", "waitress"], env, folder,
                             options.requests, offset)  # fmt: skip
        if not options.skip_gunicorn:
            from support.team import RedisServer

            if shutil.which("redis-server") is None:
                raise SystemExit("redis-server is not on PATH")
            os.mkdir(os.path.join(folder, "redis"))
            redis = RedisServer(os.path.join(folder, "redis")).start()
            rows += bench_server(
                "gunicorn 4w + Redis",
                common + ["--server", "gunicorn", "--workers", "4", "--redis", redis.url],
                env, folder, options.requests, offset,
            )  # fmt: skip
            # A database of its own: the runs above spent this minute's budget.
            posts, statuses = upstream_count(env, folder, redis.url[: -len("/0")] + "/1")
            print(
                "5 distinct queries asked by 200 clients (gunicorn 4 workers + Redis): "
                "{} upstream offer requests (target 5); statuses {}".format(posts, statuses)
            )
    finally:
        if redis is not None:
            redis.stop()
        shutil.rmtree(folder, ignore_errors=True)
    by = {(name, kind, clients): p99 for name, kind, clients, _, _, p99, _ in rows}
    for name in sorted({row[0] for row in rows}):
        ratio = by[(name, "cached", 50)] / by[(name, "healthz", 50)]
        print(
            "{}: cached p99 / healthz p99 at 50 clients = {:.2f} (target <= 3)".format(name, ratio)
        )
    print(json.dumps({"rows": len(rows)}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
