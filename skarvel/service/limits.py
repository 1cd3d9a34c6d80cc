"""What the service bears from its clients: how many may wait to connect,
how long a client may take to send its request, how many searches run at
once, and which `Host` names it answers on a loopback address.

A page in a browser can reach a service on loopback by DNS rebinding: a
name of the page's own that later resolves to 127.0.0.1. The browser then
sends that name as `Host`, so a service listening on loopback answers only
loopback names (`localhost`, 127.0.0.0/8, ::1) and the names it is given.
"""

import contextlib
import functools
import io
import socket
import threading
import time
from typing import Iterable, Iterator, Optional
from urllib.parse import urlsplit

# Connections the kernel keeps waiting to be accepted (socket.listen's
# backlog; Linux caps it at net.core.somaxconn): a burst of a few hundred
# clients connects at once instead of waiting for SYN retries.
LISTEN_BACKLOG = 1024
# Seconds a client has to send its request line and headers, however
# slowly; also the longest one write of the answer may wait for the client.
CONNECTION_TIMEOUT = 10.0
# Searches answered at the same time; each holds its offers and their JSON
# (tens of MB for a year-long window), and the demo's work holds the GIL.
MAX_SEARCHES = 8
# How long a query waits for a free search before it gets 503.
SEARCH_WAIT = 2.0
# Retry-After of that 503, in seconds.
RETRY_AFTER = 2


class DeadlineReader(io.RawIOBase):
    """The reading side of a socket that times out once `seconds` have
    passed since it was made, however the bytes trickle in."""

    def __init__(self, sock: socket.socket, seconds: float) -> None:
        super().__init__()
        self._sock = sock
        self._seconds = seconds
        self._end = time.monotonic() + seconds

    def readable(self) -> bool:
        return True

    def readinto(self, buffer) -> int:
        left = self._end - time.monotonic()
        if left <= 0:
            raise socket.timeout("the request took longer than {:g} seconds".format(self._seconds))
        self._sock.settimeout(left)
        try:
            return self._sock.recv_into(buffer)
        finally:
            self._sock.settimeout(self._seconds)  # for the writes of the answer


class SearchSlots:
    """At most `count` searches at once; a query waits `wait` seconds for one."""

    def __init__(self, count: int, wait: float) -> None:
        self.count = count
        self.wait = wait
        self._free = threading.BoundedSemaphore(count)

    @contextlib.contextmanager
    def slot(self) -> Iterator[bool]:
        """Whether a search may run now; held until the block ends."""
        given = self._free.acquire(timeout=self.wait)
        try:
            yield given
        finally:
            if given:
                self._free.release()

    def busy_message(self) -> str:
        return "The service is answering {} searches already; try again in {} seconds.".format(
            self.count, RETRY_AFTER
        )


@functools.lru_cache(maxsize=256)  # the few names clients send, for every request
def is_loopback_name(name: str) -> bool:
    if name == "localhost":
        return True
    # Only a request with a Host to check needs it; the built-in service of
    # every search starts without it.
    import ipaddress

    try:
        return ipaddress.ip_address(name).is_loopback
    except ValueError:
        return False


NOT_LOOPBACK = (
    "This service has no users file and was reached at {}, not on loopback; give it "
    "SKARVEL_USERS_FILE (skarvel serve add-user) or SKARVEL_ALLOW_ANONYMOUS=1."
)


def local_address(environ: dict) -> Optional[str]:
    """The address of this machine that a request reached, where the server
    tells (gunicorn hands over the connection's socket); None elsewhere."""
    sock = environ.get("gunicorn.socket")
    # A Unix socket is reached from this machine only.
    if sock is None or getattr(sock, "family", None) not in (socket.AF_INET, socket.AF_INET6):
        return None
    try:
        address = sock.getsockname()[0]
    except (OSError, IndexError, TypeError):
        return None
    if not isinstance(address, str):
        return None
    address = address.split("%", 1)[0].lower()
    if address.startswith("::ffff:") and "." in address:
        address = address[len("::ffff:") :]  # IPv4 reached on an IPv6 socket
    return address


def host_name(header: str) -> Optional[str]:
    """The name of a Host header without its port, lower case, without a
    final dot; None where it is not a host."""
    try:
        name = urlsplit("//" + header.strip()).hostname
    except ValueError:
        return None
    return name.rstrip(".") if name else None


class HostNames:
    """The Host names a service listening on `address` answers."""

    def __init__(self, address: str, allowed: Iterable[str] = ()) -> None:
        self.names = {host_name(name) or name.strip().lower() for name in allowed}
        address = address.strip("[]").lower()  # a name or an IP address, as listened on
        # Elsewhere than on loopback clients use whatever name reaches the
        # machine; only names given say which.
        self.checked = is_loopback_name(address) or bool(self.names)
        if self.names:
            self.names.add(address)

    def allows(self, header: Optional[str]) -> bool:
        if not self.checked or header is None:
            # No browser leaves Host out; HTTP/1.0 clients may.
            return True
        name = host_name(header)
        return name is not None and (name in self.names or is_loopback_name(name))


def refused_host_message(header: Optional[str]) -> str:
    shown = (header or "")[:64]
    return (
        "Host '{}' is not a name of this service; it answers loopback names (localhost, "
        "127.0.0.1, [::1]) and those given with --allow-host.".format(shown)
    )
