"""The built-in service's HTTP side: ``GET /search`` of the protocol,
answered from a source of itineraries, in JSON; every other path, method
or malformed request gets a JSON error."""

import io
import json
import selectors
import socket
import threading
import traceback
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Iterable, Optional, Tuple, cast
from urllib.parse import urlsplit

from .. import __version__, protocol
from . import limits
from .itineraries import answer_json
from .query import BadQuery, parse_query
from .sources import Source, SourceFailure, make_source

MAX_DISCARDED_BODY = 65536


def error_body(message: str, parameter: Optional[str] = None) -> dict:
    """An error answer: one sentence, and the query parameter at fault if one is."""
    body = {"error": message}
    if parameter:
        body["parameter"] = parameter
    return body


class SearchHandler(BaseHTTPRequestHandler):
    server_version = "skarvel-service/" + __version__
    sys_version = ""
    server: "SearchServer"  # the one that made the handler

    def setup(self):
        super().setup()
        # The request line and headers must all arrive within the connection's
        # time-out, however slowly they trickle in; writes get as long each.
        seconds = self.server.connection_timeout
        self.connection.settimeout(seconds)
        self.rfile.close()
        self.rfile = io.BufferedReader(limits.DeadlineReader(self.connection, seconds))

    def parse_request(self):
        if not super().parse_request():
            return False
        host = self.headers.get("Host")
        if not self.server.hosts.allows(host):
            self.send_error(403, limits.refused_host_message(host))
            return False
        return True

    def do_GET(self):
        headers = None
        try:
            status, body, headers = self.answer()
        except Exception:
            if self.server.verbose:
                traceback.print_exc()
            status, body = (
                500,
                {
                    "error": "The {} service failed while answering this request.".format(
                        self.server.source.name
                    )
                },
            )
        self.send_json(status, body, headers)

    def answer(self):
        """(status, body, extra headers or None) of the request."""
        parts = urlsplit(self.path)
        if parts.path != protocol.SEARCH_PATH:
            return (
                404,
                {
                    "error": "No such path '{}'; searches go to {}.".format(
                        parts.path[: protocol.MAX_VALUE_LENGTH], protocol.SEARCH_PATH
                    )
                },
                None,
            )
        return self.server.answer_search(parts.query)

    def refuse_method(self):
        self.close_connection = True
        self.discard_body()
        self.send_json(
            405,
            {"error": "Method {} is not allowed; use GET.".format(self.command)},
            {"Allow": "GET"},
        )

    do_POST = do_PUT = do_DELETE = do_PATCH = do_OPTIONS = refuse_method

    def discard_body(self):
        # Closing with a request body still unread makes the kernel reset
        # the connection, and the client may lose the answer.
        try:
            length = int(self.headers.get("Content-Length") or 0)
        except ValueError:
            return
        if 0 < length <= MAX_DISCARDED_BODY:
            self.rfile.read(length)

    def do_HEAD(self):
        self.close_connection = True
        self.send_response(405)
        self.send_header("Allow", "GET")
        self.send_header("Content-Length", "0")
        self.end_headers()

    def send_error(self, code, message=None, explain=None):
        # The base class calls this for requests it cannot parse or whose
        # method has no handler; answer those in JSON as well.
        self.close_connection = True
        text = message or self.responses.get(code, ("Error",))[0]
        if self.command == "HEAD":
            self.send_response(code)
            self.send_header("Content-Length", "0")
            self.end_headers()
        else:
            self.send_json(code, {"error": text})

    def send_json(self, status, body, headers=None):
        data = json.dumps(body, ensure_ascii=False).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, format, *args):
        if self.server.verbose:
            super().log_message(format, *args)


class SearchServer(ThreadingHTTPServer):
    """Serves one source until `stop()`, which ends the loop at once: the
    loop waits on the listening socket and on a wake-up socket, not on a
    polling interval."""

    daemon_threads = True
    request_queue_size = limits.LISTEN_BACKLOG

    def __init__(
        self,
        address,
        source: Optional[Source] = None,
        verbose: bool = False,
        allowed_hosts: Iterable[str] = (),
        max_searches: int = limits.MAX_SEARCHES,
        search_wait: float = limits.SEARCH_WAIT,
        connection_timeout: float = limits.CONNECTION_TIMEOUT,
    ) -> None:
        self.verbose = verbose
        self.source = source if source is not None else make_source()
        self.hosts = limits.HostNames(address[0], allowed_hosts)
        self.searches = limits.SearchSlots(max_searches, search_wait)
        self.connection_timeout = connection_timeout
        self._wake_up, self._waker = socket.socketpair()
        self._stopping = False
        if ":" in address[0]:
            self.address_family = socket.AF_INET6
        super().__init__(address, SearchHandler)

    def answer_search(self, query_string: str):
        """(status, body, extra headers or None) of the answer to a search's query string."""
        source = self.source
        try:
            query = parse_query(query_string)
            with self.searches.slot() as given:
                if not given:
                    return (
                        503,
                        error_body(self.searches.busy_message()),
                        {"Retry-After": str(limits.RETRY_AFTER)},
                    )
                # Within the slot: the offers and their JSON are what a search holds.
                answer = answer_json(query, source.search(query), demo=source.demo)
        except BadQuery as refusal:
            return 400, error_body(refusal.message, refusal.parameter), None
        except SourceFailure as failure:
            retry = failure.retry_after
            headers = {"Retry-After": str(retry)} if retry is not None else None
            return failure.status, error_body(failure.message, failure.parameter), headers
        return 200, answer, None

    @property
    def url(self) -> str:
        # An AF_INET or AF_INET6 server's address: (host, port, ...).
        host, port = cast(Tuple[str, int], self.server_address[:2])
        if ":" in host:
            host = "[{}]".format(host)
        return "http://{}:{}{}".format(host, port, protocol.SEARCH_PATH)

    def serve(self) -> None:
        with selectors.DefaultSelector() as selector:
            selector.register(self, selectors.EVENT_READ)
            selector.register(self._wake_up, selectors.EVENT_READ)
            while not self._stopping:
                for key, _ in selector.select():
                    if key.fileobj is self and not self._stopping:
                        # BaseServer's own one-request step, which typeshed leaves out.
                        self._handle_request_noblock()  # type: ignore[attr-defined]

    def stop(self) -> None:
        """Ends `serve()` (from another thread, or from a signal handler)."""
        self._stopping = True
        try:
            self._waker.send(b"\0")
        except OSError:
            pass

    def handle_error(self, request, client_address) -> None:
        # A client that went away or timed out is no fault of the service's.
        if self.verbose:
            super().handle_error(request, client_address)

    def server_close(self) -> None:
        super().server_close()
        self._wake_up.close()
        self._waker.close()
        self.source.close()


class EmbeddedService:
    """A service running in a daemon thread of this process."""

    def __init__(self, server: SearchServer) -> None:
        self._server = server
        self.url = server.url
        self._thread: Optional[threading.Thread] = threading.Thread(
            target=server.serve, name="skarvel-service", daemon=True
        )
        self._thread.start()

    def close(self) -> None:
        if self._thread is None:
            return
        self._server.stop()
        self._thread.join()
        self._server.server_close()
        self._thread = None

    def __enter__(self) -> "EmbeddedService":
        return self

    def __exit__(self, *exc_info) -> None:
        self.close()


def start_embedded(
    host: str = "127.0.0.1", port: int = 0, verbose: bool = False, source: Optional[Source] = None
):
    """Start the service on a free loopback port; returns a handle with
    ``url`` and ``close()``, usable as a context manager."""
    return EmbeddedService(SearchServer((host, port), source=source, verbose=verbose))
