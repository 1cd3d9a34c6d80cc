#!/usr/bin/env python3
"""The standalone service under many concurrent clients: how long the
slowest connect takes and how many requests a second it answers.

    python benchmarks/bench_service_load.py --clients 200 --requests 5

Starts `python -m skarvel.service --port 0` (the demo source), then
`--clients` threads that each connect and send a one-way search of one
day `--requests` times, all at once; prints the connect times (median,
99th percentile, worst), the statuses and the requests per second.
"""

import argparse
import datetime
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time


def query_path() -> str:
    day = (datetime.date.today() + datetime.timedelta(days=30)).isoformat()
    return "/search?fly_from=OSL&fly_to=FCO&date_from={0}&date_to={0}&flight_type=oneway&limit=1".format(
        day
    )


def client(port, path, count, start, connects, statuses, lock):
    request = "GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n".format(
        path, port
    ).encode("ascii")
    start.wait()
    for _ in range(count):
        began = time.monotonic()
        with socket.create_connection(("127.0.0.1", port), timeout=60) as sock:
            connected = time.monotonic() - began
            sock.sendall(request)
            answer = b""
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                answer += chunk
        status = answer[9:12].decode("ascii", "replace")
        with lock:
            connects.append(connected)
            statuses[status] = statuses.get(status, 0) + 1


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--clients", type=int, default=200)
    parser.add_argument("--requests", type=int, default=5, help="per client")
    parser.add_argument("--python", default=sys.executable)
    options = parser.parse_args(argv)
    with tempfile.TemporaryDirectory() as folder:
        service = subprocess.Popen(
            [options.python, "-m", "skarvel.service", "--port", "0"],
            cwd=folder,
            stdout=subprocess.PIPE,
            universal_newlines=True,
            env=dict(os.environ),
        )
        try:
            port = int(re.search(r":(\d+)/search", service.stdout.readline()).group(1))
            path = query_path()
            # The first query reads the reference data: not part of the figures.
            client(port, path, 1, _set(), [], {}, threading.Lock())
            connects, statuses, lock = [], {}, threading.Lock()
            start = threading.Event()
            threads = [
                threading.Thread(
                    target=client,
                    args=(port, path, options.requests, start, connects, statuses, lock),
                )
                for _ in range(options.clients)
            ]
            for thread in threads:
                thread.start()
            began = time.monotonic()
            start.set()
            for thread in threads:
                thread.join()
            elapsed = time.monotonic() - began
        finally:
            service.terminate()
            service.wait(10)
    connects.sort()
    print(
        "{} clients x {} requests: {:.0f} requests/s; connect median {:.1f} ms, "
        "99th percentile {:.1f} ms, worst {:.1f} ms; statuses {}".format(
            options.clients,
            options.requests,
            len(connects) / elapsed,
            statistics.median(connects) * 1000,
            connects[int(len(connects) * 0.99) - 1] * 1000,
            connects[-1] * 1000,
            statuses,
        )
    )
    return 0


def _set():
    event = threading.Event()
    event.set()
    return event


if __name__ == "__main__":
    sys.exit(main())
