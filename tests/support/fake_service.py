"""The fake flight-search service: a loopback HTTP server whose answers
each test chooses, in a thread of the test or in a process of its own."""

import contextlib
import http.server
import json
import socket
import threading
from urllib.parse import parse_qsl, urlsplit

from .builders import ROUND_QUERY, sample_answer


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
