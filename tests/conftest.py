import contextlib
import http.server
import json
import os
import socket
import threading
from urllib.parse import parse_qsl, urlsplit

import click
import pytest
from hypothesis import settings

# Property tests take their example count from a profile: "sanitized" keeps
# the instrumented run short.
settings.register_profile("default", max_examples=200)
settings.register_profile("sanitized", max_examples=30)
settings.load_profile(os.environ.get("SKARVEL_HYPOTHESIS_PROFILE", "default"))


# ---------------------------------------------------------------------------
# Companion and command fixtures: an isolated user folder and a loopback
# flight-search service whose answers each test chooses.


@pytest.fixture
def skarvel_home(tmp_path, monkeypatch):
    """A private HOME and config folder; returns skarvel's config folder."""
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.setenv("XDG_CONFIG_HOME", str(home / ".config"))
    for name in ("SKARVEL_API_URL", "SKARVEL_TIMEOUT"):
        monkeypatch.delenv(name, raising=False)
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    return click.get_app_dir("skarvel")


def sample_answer(query):
    """A valid answer to `query` (a dict of the request's parameters): two itineraries."""
    round_trip = query.get("flight_type") == "round"
    currency = query.get("curr", "EUR")
    origin, destination = query.get("fly_from", "OSL"), query.get("fly_to", "FCO")
    base = 1800000000

    def segment(start, origin, destination, number, back, operator="LH"):
        return {
            "cityFrom": "City of " + origin, "flyFrom": origin,
            "cityTo": "Zürich" if destination == "ZRH" else "City of " + destination, "flyTo": destination,
            "dTime": start, "aTime": start + 3600, "flight_no": number, "airline": "LH",
            "operating_carrier": operator, "operating_flight_no": str(number + 1000), "return": back,
        }

    itineraries = []
    for index in range(2):
        start = base + index * 7200
        route = [segment(start, origin, "ZRH", 100 + index, 0),
                 segment(start + 5400, "ZRH", destination, 200 + index, 0, operator="LX")]
        routes = [[origin, "ZRH", destination]]
        if round_trip:
            route.append(segment(start + 7 * 86400, destination, origin, 300 + index, 1))
            routes.append([destination, origin])
        itineraries.append({
            "id": "it{}".format(index), "flyFrom": origin, "flyTo": destination,
            "cityFrom": "City of " + origin, "cityTo": "City of " + destination,
            "dTime": start, "aTime": start + 9000, "fly_duration": "2h 30m",
            "return_duration": "1h 00m" if round_trip else "", "routes": routes,
            "price": 120 + index, "conversion": {currency: 120 + index, "USD": 133},
            "route": route,
        })
    return {"search_id": "ab12", "currency": currency, "demo": False, "data": itineraries}


class FlightService:
    """What the loopback service answers next; set `reply` to change it.

    `reply` is None for a valid answer, a (status, body bytes, content type)
    triple for a fixed answer, "hang" for no answer until the test ends,
    "truncated" for a valid answer that breaks off halfway, or a function
    that is given the request handler and answers through it.
    """

    def __init__(self):
        self.reply = None
        self.queries = []
        self.release = threading.Event()
        self.arrived = threading.Event()
        self.url = None


@contextlib.contextmanager
def serving(handler):
    """Serves `handler` on a free loopback port in a thread; yields the
    search URL and stops the server afterwards."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    thread.start()
    try:
        yield "http://127.0.0.1:{}/search".format(server.server_address[1])
    finally:
        server.shutdown()
        server.server_close()
        thread.join(5)


@pytest.fixture
def flight_service():
    service = FlightService()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            query = dict(parse_qsl(urlsplit(self.path).query))
            service.queries.append(query)
            service.arrived.set()
            reply = service.reply
            if reply == "hang":
                service.release.wait(20)
                return
            if callable(reply):
                reply(self)
                return
            length = None
            if reply in (None, "truncated"):
                body = json.dumps(sample_answer(query)).encode("utf-8")
                if reply == "truncated":
                    length, body = len(body), body[: len(body) // 2]
                reply = (200, body, "application/json; charset=utf-8")
            status, body, content_type = reply
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(length or len(body)))
            self.end_headers()
            self.wfile.write(body)
            if length:
                self.wfile.flush()
                self.connection.shutdown(socket.SHUT_RDWR)

        def log_message(self, *args):
            pass

    with serving(Handler) as url:
        service.url = url
        yield service
        service.release.set()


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
    env.pop("SKARVEL_API_URL", None)
    env.pop("SKARVEL_TIMEOUT", None)
    return env


# ---------------------------------------------------------------------------
# flight_control fixtures: a loopback service that records every request and
# answers with whatever status and body the test sets.


class RecordingService:
    def __init__(self):
        self.status = 200
        self.body = {"data": []}
        self.requests = []  # (path, [(name, value), ...]) per request
        self.url = None


@pytest.fixture
def recording_service():
    service = RecordingService()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            parts = urlsplit(self.path)
            service.requests.append((parts.path, parse_qsl(parts.query, keep_blank_values=True)))
            body = json.dumps(service.body).encode("utf-8")
            self.send_response(service.status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    with serving(Handler) as url:
        service.url = url
        yield service


@pytest.fixture
def closed_port_url(refused_url):
    """A loopback URL whose port was just released, so connecting is refused."""
    return refused_url
