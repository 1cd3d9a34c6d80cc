"""One HTTP exchange with Duffel cut off at a deadline, however slowly
Duffel sends.

requests' read time-out bounds each wait for bytes, not the exchange: an
answer that trickles in a byte at a time (its status line, its headers or
its body) never times out. Here the connection each request takes from
urllib3's pool is watched while the exchange lasts, and at the deadline its
socket is shut down, which ends any read in progress at once; the caller
asks `expired` to tell that from a failure of Duffel's.
"""

import functools
import socket
import threading
from typing import List, Optional

import requests

# While a connection is still being made at the deadline (it has no socket
# yet), look again this often; the connect time-out bounds that wait.
RECHECK_SECONDS = 0.1

_current = threading.local()


class Exchange:
    """The deadline of the requests made in this thread inside the block."""

    def __init__(self, seconds: float) -> None:
        self.seconds = max(seconds, 0.0)
        self.expired = False
        self._connections: List[object] = []
        self._lock = threading.Lock()
        self._done = False
        self._timer: Optional[threading.Timer] = None

    def __enter__(self) -> "Exchange":
        self._outer = getattr(_current, "exchange", None)
        _current.exchange = self
        self._arm(self.seconds)
        return self

    def __exit__(self, *exc_info) -> None:
        with self._lock:
            self._done = True
            if self._timer is not None:
                self._timer.cancel()
        _current.exchange = self._outer

    def watch(self, connection) -> None:
        with self._lock:
            self._connections.append(connection)
            expired = self.expired
        if expired:
            _shut(connection)

    def _arm(self, seconds: float) -> None:
        timer = threading.Timer(seconds, self._expire)
        timer.daemon = True
        self._timer = timer
        timer.start()

    def _expire(self) -> None:
        with self._lock:
            if self._done:
                return
            self.expired = True
            connections = list(self._connections)
        waiting = [connection for connection in connections if not _shut(connection)]
        with self._lock:
            if waiting and not self._done:
                self._arm(RECHECK_SECONDS)


def _shut(connection) -> bool:
    """Shut the socket of `connection` down; False if it has none yet."""
    sock = getattr(connection, "sock", None)
    if sock is None:
        return False
    try:
        # The plain socket's own shutdown, under TLS too: SSLSocket's would
        # drop its TLS state under the thread reading from it.
        socket.socket.shutdown(sock, socket.SHUT_RDWR)
    except (OSError, TypeError, ValueError):
        pass
    return True


@functools.lru_cache(maxsize=None)
def _watched(pool_class):
    """`pool_class` (one of urllib3's connection pools) handing each
    connection it gives out to the exchange of the thread."""
    if getattr(pool_class, "watched", False):
        return pool_class

    # A subclass of the pool class met at run time, which mypy cannot see.
    class Watched(pool_class):  # type: ignore[valid-type,misc]
        watched = True

        def _get_conn(self, *args, **kwargs):
            connection = super()._get_conn(*args, **kwargs)
            exchange = getattr(_current, "exchange", None)
            if exchange is not None:
                exchange.watch(connection)
            return connection

    Watched.__name__ = Watched.__qualname__ = "Watched" + pool_class.__name__
    return Watched


def _watch_pools(manager) -> None:
    classes = getattr(manager, "pool_classes_by_scheme", None)
    if isinstance(classes, dict):
        manager.pool_classes_by_scheme = {
            scheme: _watched(pool_class) for scheme, pool_class in classes.items()
        }


class WatchedAdapter(requests.adapters.HTTPAdapter):
    """requests' adapter whose connections exchanges can cut off."""

    def init_poolmanager(self, *args, **kwargs):
        super().init_poolmanager(*args, **kwargs)
        _watch_pools(self.poolmanager)

    def proxy_manager_for(self, *args, **kwargs):
        manager = super().proxy_manager_for(*args, **kwargs)
        _watch_pools(manager)
        return manager


def mount(session: requests.Session) -> None:
    """Make every request of `session` watchable by an `Exchange`."""
    for prefix in ("https://", "http://"):
        session.mount(prefix, WatchedAdapter())
