"""The servers `skarvel serve` runs the application under: the built-in
standard-library one, waitress (the default: pure Python, every platform)
and gunicorn with threaded workers (Linux and other Unix systems) that
read each request's head before a thread takes it (`gunicorn_worker`).

Each bears clients as `limits` says: bounded request line, headers and
body, a backlog of connections, a time-out for each connection, and (in
the application) at most `max_searches` searches at once. SIGTERM stops
accepting and lets the requests in flight end first."""

import signal
import sys
import threading
import time
from typing import Callable

from . import limits

SERVERS = ("waitress", "gunicorn", "builtin")
# The longest request line, header block and body a client may send.
MAX_REQUEST_LINE = 4094
MAX_HEADER_BYTES = 16384
MAX_BODY_BYTES = 65536
MAX_HEADER_FIELDS = 64
# Connections one waitress process holds at once (slow clients hold one each).
CONNECTION_LIMIT = 2000
# How long SIGTERM waits for the requests in flight.
DRAIN_SECONDS = 30.0
# gunicorn's worker: threads that slow clients cannot hold.
WORKER_CLASS = "skarvel.service.gunicorn_worker.HeadBufferingWorker"


class ServerMissing(Exception):
    """The server chosen is not installed."""


def missing(name: str) -> ServerMissing:
    return ServerMissing(
        "--server {}: {} is not installed; pip install 'skarvel[service]'".format(name, name)
    )


def available(name: str) -> bool:
    import importlib.util

    return importlib.util.find_spec(name) is not None


def make_waitress(app: Callable, host: str, port: int, threads: int, connection_timeout: float):
    """A waitress server of `app` bearing its clients as `limits` says; not yet serving."""
    try:
        from waitress.server import create_server
    except ImportError:
        raise missing("waitress") from None
    return create_server(
        app,
        host=host,
        port=port,
        threads=threads,
        backlog=limits.LISTEN_BACKLOG,
        channel_timeout=int(max(1, connection_timeout)),
        connection_limit=CONNECTION_LIMIT,
        max_request_header_size=MAX_HEADER_BYTES,
        max_request_body_size=MAX_BODY_BYTES,
        expose_tracebacks=False,
        ident="skarvel-service",
        clear_untrusted_proxy_headers=True,
    )


def serve_waitress(server, stopping: threading.Event, drain: float = DRAIN_SECONDS) -> None:
    """Run `server` until `stopping` is set; then stop accepting and let the
    requests in flight end, for `drain` seconds at most."""
    from waitress import wasyncore

    while not stopping.is_set():
        wasyncore.loop(timeout=0.2, map=server._map, count=1)
    server.accepting = False
    server.del_channel()
    server.socket.close()
    end = time.monotonic() + drain
    while time.monotonic() < end and _busy(server._map):
        wasyncore.loop(timeout=0.05, map=server._map, count=1)
    for channel in list(server._map.values()):
        try:
            channel.close()
        except OSError:
            pass
    server.task_dispatcher.shutdown(timeout=5)


def run_waitress(
    app_factory: Callable[[], Callable],
    host: str,
    port: int,
    threads: int,
    on_ready: Callable[[str, int], None],
    connection_timeout: float = limits.CONNECTION_TIMEOUT,
) -> None:
    """Serve under waitress until SIGTERM or Ctrl-C; the requests in flight end first."""
    app = app_factory()
    server = make_waitress(app, host, port, threads, connection_timeout)
    stopping = threading.Event()

    def stop(signum, frame):
        stopping.set()

    previous = signal.signal(signal.SIGTERM, stop)
    on_ready(host, server.effective_port)
    try:
        serve_waitress(server, stopping)
    finally:
        signal.signal(signal.SIGTERM, previous)
        close = getattr(app, "close", None)
        if close is not None:
            close()


def _busy(channels: dict) -> bool:
    for channel in list(channels.values()):
        if getattr(channel, "requests", None) or getattr(channel, "total_outbufs_len", 0):
            return True
    return False


def run_gunicorn(
    app_factory: Callable[[], Callable],
    host: str,
    port: int,
    threads: int,
    workers: int,
    on_ready: Callable[[str, int], None],
    connection_timeout: float = limits.CONNECTION_TIMEOUT,
    search_timeout: float = 30.0,
) -> None:
    """Serve under gunicorn's threaded workers until SIGTERM (graceful) or Ctrl-C."""
    try:
        from gunicorn.app.base import BaseApplication
    except ImportError:
        raise missing("gunicorn") from None

    bind = "[{}]:{}".format(host, port) if ":" in host else "{}:{}".format(host, port)

    def when_ready(arbiter):
        address = arbiter.LISTENERS[0].sock.getsockname()
        on_ready(host, address[1])

    class Application(BaseApplication):
        def load_config(self):
            settings = {
                "bind": [bind],
                "workers": workers,
                "threads": threads,
                # gthread, with each request's head gathered before a thread takes it.
                "worker_class": WORKER_CLASS,
                "backlog": limits.LISTEN_BACKLOG,
                "keepalive": 5,
                # A worker silent this long is killed and replaced.
                "timeout": int(search_timeout + 30),
                "graceful_timeout": int(DRAIN_SECONDS),
                "limit_request_line": MAX_REQUEST_LINE,
                "limit_request_fields": MAX_HEADER_FIELDS,
                "limit_request_field_size": 8190,
                "worker_connections": CONNECTION_LIMIT,
                "when_ready": when_ready,
                "accesslog": None,
                "errorlog": "-",
                "loglevel": "warning",
                "proc_name": "skarvel-service",
            }
            for key, value in settings.items():
                self.cfg.set(key, value)

        def load(self):
            # In each worker, after the fork: its own connections to the
            # source and the store.
            return app_factory()

    Application().run()


def run_builtin(
    app_factory: Callable[[], Callable],
    host: str,
    port: int,
    on_ready: Callable[[str, int], None],
    verbose: bool = False,
) -> None:
    """Serve on the standard library's threading server until SIGTERM or Ctrl-C."""
    from .server import SearchServer

    app = app_factory()
    server = SearchServer((host, port), verbose=verbose, app=app)

    def stop(signum, frame):
        server.stop()

    previous = signal.signal(signal.SIGTERM, stop)
    on_ready(host, server.server_address[1])
    try:
        server.serve()
    finally:
        signal.signal(signal.SIGTERM, previous)
        server.server_close()


def default_server() -> str:
    return "waitress" if available("waitress") else "builtin"


def flush() -> None:
    try:
        sys.stdout.flush()
    except (OSError, ValueError):
        pass


__all__ = [
    "SERVERS",
    "ServerMissing",
    "default_server",
    "run_builtin",
    "run_gunicorn",
    "run_waitress",
]
