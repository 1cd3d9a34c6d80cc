import contextlib
import http.server
import json
import os
import select
import signal
import socket
import subprocess
import sys
import threading
import time
from urllib.parse import parse_qsl, urlsplit

import click
import pytest
from hypothesis import settings

# A suite started where Ctrl-C is ignored (a job in the background) would
# hand that on to every command it starts; the tests of Ctrl-C need the
# commands to take it as from a keyboard.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

# Property tests take their example count from a profile: "sanitized" keeps
# the instrumented run short.
settings.register_profile("default", max_examples=200)
settings.register_profile("sanitized", max_examples=30)
settings.load_profile(os.environ.get("SKARVEL_HYPOTHESIS_PROFILE", "default"))


# ---------------------------------------------------------------------------
# Companion and command fixtures: an isolated user folder and a loopback
# flight-search service whose answers each test chooses.


# What the command reads from the environment; no test sees the developer's own.
SKARVEL_VARIABLES = (
    "SKARVEL_API_URL",
    "SKARVEL_TIMEOUT",
    "SKARVEL_SOURCE",
    "DUFFEL_ACCESS_TOKEN",
    "SKARVEL_DUFFEL_URL",
)


@pytest.fixture(scope="session", autouse=True)
def reference_cache(tmp_path_factory):
    """skarvel's cache folder for the whole run, never the user's: the
    compact reference data is made once and shared by every test and the
    processes they start."""
    folder = tmp_path_factory.mktemp("cache")
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("XDG_CACHE_HOME", str(folder))
        yield folder


@pytest.fixture
def skarvel_home(tmp_path, monkeypatch):
    """A private HOME and config folder; returns skarvel's config folder."""
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.setenv("XDG_CONFIG_HOME", str(home / ".config"))
    for name in SKARVEL_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    return click.get_app_dir("skarvel")


# Trip information of a round trip for two, as session_manager returns it.
ROUND_TRIP_INFO = {
    "fly_from": "OSL",
    "fly_to": "FCO",
    "date_from": "2027-03-14",
    "date_to": "2027-03-16",
    "return_from": "2027-03-21",
    "return_to": "2027-03-21",
    "round_trip": True,
    "adults": 2,
}


def sample_answer(query):
    """A valid answer to `query` (a dict of the request's parameters): two itineraries."""
    round_trip = query.get("flight_type") == "round"
    currency = query.get("curr", "EUR")
    origin, destination = query.get("fly_from", "OSL"), query.get("fly_to", "FCO")
    base = 1800000000

    def segment(start, origin, destination, number, back, operator="LH"):
        return {
            "cityFrom": "City of " + origin,
            "flyFrom": origin,
            "cityTo": "Zürich" if destination == "ZRH" else "City of " + destination,
            "flyTo": destination,
            "dTime": start,
            "aTime": start + 3600,
            "flight_no": number,
            "airline": "LH",
            "operating_carrier": operator,
            "operating_flight_no": str(number + 1000),
            "return": back,
        }

    itineraries = []
    for index in range(2):
        start = base + index * 7200
        route = [
            segment(start, origin, "ZRH", 100 + index, 0),
            segment(start + 5400, "ZRH", destination, 200 + index, 0, operator="LX"),
        ]
        routes = [[origin, "ZRH", destination]]
        if round_trip:
            route.append(segment(start + 7 * 86400, destination, origin, 300 + index, 1))
            routes.append([destination, origin])
        itineraries.append(
            {
                "id": "it{}".format(index),
                "flyFrom": origin,
                "flyTo": destination,
                "cityFrom": "City of " + origin,
                "cityTo": "City of " + destination,
                "dTime": start,
                "aTime": start + 9000,
                "fly_duration": "2h 30m",
                "return_duration": "1h 00m" if round_trip else "",
                "routes": routes,
                "price": 120 + index,
                "conversion": {currency: 120 + index, "USD": 133},
                "route": route,
            }
        )
    return {"search_id": "ab12", "currency": currency, "demo": False, "data": itineraries}


ROUND_QUERY = {"flight_type": "round", "fly_from": "OSL", "fly_to": "FCO"}


def json_reply(document, status=200):
    """A fixed reply of the fake service: (status, body, content type)."""
    return status, json.dumps(document).encode("utf-8"), "application/json"


def broken(change, query=ROUND_QUERY):
    """A valid answer to `query` changed by `change`, as a fixed reply."""
    document = sample_answer(query)
    change(document)
    return json_reply(document)


class FakeService:
    """A loopback flight-search service whose answers each test chooses.

    `reply` is None for a valid answer (`sample_answer` of the query), a
    (status, body bytes, content type) triple for a fixed answer, "hang" for
    no answer until the test ends, "truncated" for a valid answer that
    breaks off halfway, or a function that is given the request handler and
    answers through it. `routes` maps paths to replies and takes precedence.
    Every request is recorded as (path, [(name, value), ...]).
    """

    def __init__(self, routes=None):
        self.reply = None
        self.routes = dict(routes or {})
        self.requests = []
        self.release = threading.Event()
        self.arrived = threading.Event()
        self.url = None

    @property
    def queries(self):
        return [dict(pairs) for _, pairs in self.requests]

    def answer(self, document, status=200):
        self.reply = json_reply(document, status)

    def handle(self, handler):
        parts = urlsplit(handler.path)
        pairs = parse_qsl(parts.query, keep_blank_values=True)
        self.requests.append((parts.path, pairs))
        self.arrived.set()
        reply = self.routes.get(parts.path, self.reply)
        if reply == "hang":
            self.release.wait(20)
            return
        if callable(reply):
            reply(handler)
            return
        length = None
        if reply in (None, "truncated"):
            body = json.dumps(sample_answer(dict(pairs))).encode("utf-8")
            if reply == "truncated":
                length, body = len(body), body[: len(body) // 2]
            reply = (200, body, "application/json; charset=utf-8")
        status, body, content_type = reply
        handler.send_response(status)
        handler.send_header("Content-Type", content_type)
        handler.send_header("Content-Length", str(length or len(body)))
        handler.end_headers()
        handler.wfile.write(body)
        if length:
            handler.wfile.flush()
            handler.connection.shutdown(socket.SHUT_RDWR)

    def server(self):
        """An HTTP server on a free loopback port that answers as this service."""
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                service.handle(self)

            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        server.daemon_threads = True
        return server

    @contextlib.contextmanager
    def serving(self):
        """Serves in a thread; `url` is the search URL meanwhile."""
        with running(self.server(), self.release) as server:
            self.url = "http://127.0.0.1:{}/search".format(server.server_address[1])
            yield self


@contextlib.contextmanager
def running(server, release=None):
    """Serves `server` in a thread until the block ends; `release` (an
    event) frees the answers kept waiting first."""
    thread = threading.Thread(
        target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True
    )
    thread.start()
    try:
        yield server
    finally:
        if release is not None:
            release.set()
        server.shutdown()
        server.server_close()
        thread.join(5)


def serve_routes(path):
    """Serves the routes in the JSON file `path` ({path: [status, body text]})
    until killed, printing the port first: the fake service in a process of
    its own, for tests that measure this one."""
    with open(path, encoding="utf-8") as stream:
        routes = {
            route: (status, body.encode("utf-8"), "application/json")
            for route, (status, body) in json.load(stream).items()
        }
    server = FakeService(routes).server()
    print(server.server_address[1], flush=True)
    server.serve_forever()


@pytest.fixture
def flight_service():
    with FakeService().serving() as service:
        yield service


@pytest.fixture
def refused_url():
    """A loopback URL on which nothing listens."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
    return "http://127.0.0.1:{}/search".format(port)


@pytest.fixture
def skarvel_env(skarvel_home):
    """Environment for running the command as a subprocess in the isolated home."""
    env = dict(os.environ)
    for name in SKARVEL_VARIABLES:
        env.pop(name, None)
    return env


class Terminal:
    """The command run on a pseudo-terminal that is its controlling terminal,
    so that typing ^C reaches it as SIGINT, as from a keyboard. Its standard
    output and error both go to the terminal (where prompts go depends on
    click's version)."""

    def __init__(self, args, env):
        import fcntl
        import termios

        master, slave = os.openpty()

        def take_terminal():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        self.master = master
        self.process = subprocess.Popen(
            [sys.executable, "-m", "skarvel"] + args,
            env=env,
            cwd=os.getcwd(),
            stdin=slave,
            stdout=slave,
            stderr=slave,
            preexec_fn=take_terminal,
        )
        os.close(slave)
        self.shown = b""

    def read_until(self, text, timeout=60):
        deadline = time.monotonic() + timeout
        while text.encode() not in self.shown:
            ready, _, _ = select.select([self.master], [], [], max(deadline - time.monotonic(), 0))
            if not ready:
                raise AssertionError("{!r} not shown; got {!r}".format(text, self.shown))
            try:
                self.shown += os.read(self.master, 65536)
            except OSError:  # the command ended and closed its side
                raise AssertionError("{!r} not shown; got {!r}".format(text, self.shown)) from None

    def type(self, text):
        os.write(self.master, text.encode())

    def finish(self, timeout=60):
        # Keep reading, or the command blocks once the terminal's buffer is full.
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.master], [], [], 0.1)
            if ready:
                try:
                    chunk = os.read(self.master, 65536)
                except OSError:
                    chunk = b""
                if not chunk:
                    break
                self.shown += chunk
            elif self.process.poll() is not None:
                break
        code = self.process.wait(timeout=max(deadline - time.monotonic(), 1))
        os.close(self.master)
        return code, self.shown.decode(errors="replace").replace("\r\n", "\n")
