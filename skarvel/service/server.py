"""The built-in service's own HTTP server, on the standard library: the
service's WSGI application (`wsgi.SearchApp`), or another given (the
replay's), served by a threading HTTP server that bears its clients as
`limits` says (a deadline for each request's line and headers, a backlog
of connections, bounded reads).

The in-process service of a search runs on it, so that a search needs
nothing beyond the standard library and starts at once; `skarvel serve`
runs the same application under waitress or gunicorn."""

import io
import json
import os
import selectors
import socket
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Dict, Iterable, Optional, Tuple, cast

from .. import __version__, protocol
from . import limits
from .sources import Source, make_source

__all__ = ["EmbeddedService", "SearchServer", "start_embedded"]


class SearchHandler(BaseHTTPRequestHandler):
    """Hands each request to the server's WSGI application."""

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

    def run_app(self):
        path, _, query = self.path.partition("?")
        environ = {
            "REQUEST_METHOD": self.command,
            "SCRIPT_NAME": "",
            "PATH_INFO": path,
            "QUERY_STRING": query,
            "CONTENT_TYPE": self.headers.get("Content-Type", ""),
            "CONTENT_LENGTH": self.headers.get("Content-Length", ""),
            "SERVER_NAME": self.server.server_address[0],
            "SERVER_PORT": str(self.server.server_address[1]),
            "SERVER_PROTOCOL": self.request_version,
            "REMOTE_ADDR": self.client_address[0],
            "wsgi.version": (1, 0),
            "wsgi.url_scheme": "http",
            "wsgi.input": self.rfile,
            "wsgi.errors": sys.stderr,
            "wsgi.multithread": True,
            "wsgi.multiprocess": False,
            "wsgi.run_once": False,
        }
        for name, value in self.headers.items():
            key = "HTTP_" + name.upper().replace("-", "_")
            if key not in ("HTTP_CONTENT_TYPE", "HTTP_CONTENT_LENGTH") and key not in environ:
                environ[key] = value
        if self.command != "GET":
            self.close_connection = True
        started = []

        def start_response(status, headers, exc_info=None):
            started.append((status, headers))

        body = b"".join(self.server.app(environ, start_response))
        status, headers = started[0]
        code, _, reason = status.partition(" ")
        self.send_response(int(code), reason or None)
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        if body:
            self.wfile.write(body)

    do_GET = do_HEAD = do_POST = do_PUT = do_DELETE = do_PATCH = do_OPTIONS = run_app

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
        app: Optional[Any] = None,
    ) -> None:
        # `app`: a WSGI application with the `source` it serves and `close()`.
        self.verbose = verbose
        if app is None:
            from .wsgi import SearchApp, Settings

            settings = Settings(
                bind_host=address[0],
                allowed_hosts=tuple(allowed_hosts),
                max_searches=max_searches,
                search_wait=search_wait,
                verbose=verbose,
                # The service of one search keeps no answers and joins no
                # searches: each is asked once, by the one client.
                cache_ceiling=0.0,
                single_flight=False,
            )
            app = SearchApp(source if source is not None else make_source(), settings)
        self.app = app
        self.source = app.source
        self.connection_timeout = connection_timeout
        self._wake_up, self._waker = socket.socketpair()
        self._stopping = False
        if ":" in address[0]:
            self.address_family = socket.AF_INET6
        super().__init__(address, SearchHandler)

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
        self.app.close()


class _ProxyBypass:
    """Keeps the hosts of the services running in this process in `no_proxy`
    while they run, so that a proxy named by HTTP_PROXY (as on many a
    company's network) is not asked for them: it could not reach this
    process's loopback, and would be told every search."""

    VARIABLE = "no_proxy"  # read before NO_PROXY by the HTTP client

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._hosts: Dict[str, int] = {}
        self._before: Optional[str] = None

    def add(self, host: str) -> None:
        with self._lock:
            if not self._hosts:
                self._before = os.environ.get(self.VARIABLE)
            self._hosts[host] = self._hosts.get(host, 0) + 1
            self._set()

    def remove(self, host: str) -> None:
        with self._lock:
            left = self._hosts.get(host, 0) - 1
            if left > 0:
                self._hosts[host] = left
            else:
                self._hosts.pop(host, None)
            self._set()

    def _set(self) -> None:
        given = self._before
        if given is None:
            given = os.environ.get(self.VARIABLE.upper())
        if not self._hosts:
            if self._before is None:
                os.environ.pop(self.VARIABLE, None)
            else:
                os.environ[self.VARIABLE] = self._before
            return
        hosts = [entry for entry in (given or "").split(",") if entry.strip()]
        os.environ[self.VARIABLE] = ",".join(hosts + sorted(self._hosts))


_proxy_bypass = _ProxyBypass()


class EmbeddedService:
    """A service running in a daemon thread of this process, which this
    process's own requests reach directly, whatever proxy is set."""

    def __init__(self, server: SearchServer) -> None:
        self._server = server
        self.url = server.url
        self._host = cast(str, server.server_address[0])
        self._thread: Optional[threading.Thread] = threading.Thread(
            target=server.serve, name="skarvel-service", daemon=True
        )
        self._thread.start()
        _proxy_bypass.add(self._host)

    def close(self) -> None:
        if self._thread is None:
            return
        _proxy_bypass.remove(self._host)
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
