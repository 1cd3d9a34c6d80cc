"""gunicorn's threaded worker, with each request's head read in the
worker's event loop rather than in a thread:

    gunicorn -k skarvel.service.gunicorn_worker.HeadBufferingWorker -w 4 skarvel.service.wsgi:app

The plain `gthread` worker hands a connection to a thread as soon as its
first bytes arrive, and the thread then reads the rest of the request
line and headers blocking: a few clients trickling their headers a byte
at a time hold every thread, and nobody else is answered. This worker
keeps a connection in its poller, gathering what arrives without
blocking, until the head (and a small body of known length) is all
there; only then does a thread take it, parsing from what was gathered.
A client whose head has not arrived within `HEAD_SECONDS` of its first
byte (or of its connection) is answered 408 and closed; a head longer
than `MAX_HEAD_BYTES` is answered 431. Kept-alive connections go through
the same gathering for each of their requests.

TLS connections, and cleartext HTTP/2 known beforehand where gunicorn is
set to take it, are handed over as the plain worker does (their first
bytes are read in the thread): terminate TLS in a proxy in front.
"""

import collections
import inspect
import os
import re
import selectors
import socket
import time
from functools import partial
from typing import Deque, Dict, Optional

from gunicorn.workers.gthread import ThreadWorker

from . import limits

# Seconds a client has to send its request line and headers, however slowly.
HEAD_SECONDS = limits.CONNECTION_TIMEOUT
# The longest request line and headers gathered: more is answered 431.
MAX_HEAD_BYTES = 16384 + 4096
# A body of known length up to this is gathered with the head; a longer or
# chunked one is read by the thread, as the plain worker does.
MAX_GATHERED_BODY = 65536
CHUNK = 65536
CONTENT_LENGTH = re.compile(rb"^content-length[ \t]*:[ \t]*(\d{1,12})[ \t]*\r?$", re.I | re.M)
EXPECT = re.compile(rb"^expect[ \t]*:", re.I | re.M)

# gunicorn 23, the last release for Python before 3.10, calls
# finish_request(fs) in the thread that ran the request and leaves a body the
# application did not read for the next request to skip; later releases call
# finish_request(conn, fs) in the event loop, having read that body.
FINISHES_IN_THREAD = len(inspect.signature(ThreadWorker.finish_request).parameters) == 2


def leading_blank_lines(data: bytes) -> int:
    """How many bytes of blank lines come before the request line: clients
    may send some, and they are not handed on to the parser."""
    return len(data) - len(data.lstrip(b"\r\n"))


def head_end(data: bytes) -> Optional[int]:
    """The offset just past the head's blank line, or None if it has not arrived."""
    start = leading_blank_lines(data)
    ends = [
        found + len(mark)
        for mark in (b"\r\n\r\n", b"\n\n")
        for found in (data.find(mark, start),)
        if found >= 0
    ]
    return min(ends) if ends else None


def request_complete(data: bytes) -> bool:
    """Whether `data` holds a whole head, and the body of known length that
    follows it where that is small enough to gather."""
    end = head_end(data)
    if end is None:
        return False
    head = data[:end]
    found = CONTENT_LENGTH.search(head)
    if found is None or EXPECT.search(head):
        # No body, a chunked one (read by the thread), or a client waiting
        # for "100 Continue" before it sends its body.
        return True
    length = int(found.group(1))
    return length > MAX_GATHERED_BODY or len(data) - end >= length


def body_read(parser) -> bool:
    """Reads what the application left of the request's body, so that the
    parser's buffer starts at the next request; False if that failed or the
    rest is longer than MAX_GATHERED_BODY (later gunicorns read as much),
    and the connection has to close."""
    read = 0
    try:
        while read <= MAX_GATHERED_BODY:
            data = parser.mesg.body.read(8192)
            if not data:
                return True
            read += len(data)
    except Exception:
        pass
    return False


def refusal(status: str, message: str) -> bytes:
    body = '{{"error": "{}"}}'.format(message).encode("ascii")
    return (
        "HTTP/1.1 {}\r\nConnection: close\r\nContent-Type: application/json; charset=utf-8\r\n"
        "Content-Length: {}\r\n\r\n".format(status, len(body)).encode("ascii")
        + body
    )


TOO_SLOW = refusal(
    "408 Request Timeout",
    "The request's line and headers took longer than {:g} seconds.".format(HEAD_SECONDS),
)
TOO_LONG = refusal(
    "431 Request Header Fields Too Large",
    "The request's line and headers are longer than {} bytes.".format(MAX_HEAD_BYTES),
)


class HeadBufferingWorker(ThreadWorker):
    """`gthread` whose threads only ever take a request whose head is all there."""

    def __init__(self, *args, **kwargs) -> None:
        super().__init__(*args, **kwargs)
        # Connections gathering a head, oldest first, with their deadlines.
        self.gathering: Dict[object, float] = collections.OrderedDict()
        # TLS, and HTTP/2 known beforehand, read their first bytes in the
        # thread: such connections are handed over as the plain worker does.
        self.handed_at_once = bool(self.cfg.is_ssl) or getattr(
            self.cfg, "http2_cleartext", None
        ) in ("prior-knowledge", "both")

    def enqueue_req(self, conn) -> None:
        if self.handed_at_once or getattr(conn, "head_ready", False):
            conn.head_ready = False  # its next request is gathered again
            conn.data_ready = True  # no wait for a first byte in the thread
            super().enqueue_req(conn)
            return
        # Bytes the parser read ahead of a request just answered (a
        # pipelined request) are the start of the next head.
        parser = getattr(conn, "parser", None)
        pending = b""
        if parser is not None:
            pending = parser.unreader.buf.getvalue()
            parser.unreader.buf.seek(0)
            parser.unreader.buf.truncate()
        conn.head = bytearray(pending)
        if request_complete(bytes(conn.head)):
            self._hand_over(conn)
            return
        conn.sock.setblocking(False)
        self.gathering[conn] = time.monotonic() + HEAD_SECONDS
        self._register(conn.sock, partial(self._on_head_bytes, conn))

    def _on_head_bytes(self, conn, sock) -> None:
        try:
            data = conn.sock.recv(CHUNK)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            data = b""
        if not data:
            self._drop(conn)
            return
        conn.head += data
        if request_complete(bytes(conn.head)):
            self._unregister(conn.sock)
            del self.gathering[conn]
            self._hand_over(conn)
        elif len(conn.head) > MAX_HEAD_BYTES:
            self._drop(conn, TOO_LONG)

    def _hand_over(self, conn) -> None:
        # gunicorn 23 answers a blank line before the request line with 400.
        del conn.head[: leading_blank_lines(bytes(conn.head))]
        conn.head_ready = True
        self.enqueue_req(conn)

    def handle(self, conn):
        head = getattr(conn, "head", None)
        if head:
            conn.head = None
            conn.init()
            conn.parser.unreader.unread(bytes(head))
        result = super().handle(conn)
        if FINISHES_IN_THREAD and result[0] and not body_read(conn.parser):
            return (False, conn)
        return result

    def murder_keepalived(self, *args, **kwargs) -> None:
        super().murder_keepalived(*args, **kwargs)
        force = bool(kwargs.get("force") or (args and args[0])) or not self.alive
        now = time.monotonic()
        while self.gathering:
            conn, deadline = next(iter(self.gathering.items()))
            if deadline > now and not force:
                break
            self._drop(conn, TOO_SLOW if deadline <= now else None)

    def _drop(self, conn, answer: Optional[bytes] = None) -> None:
        if self.gathering.pop(conn, None) is not None:
            self._unregister(conn.sock)
        if answer is not None:
            try:
                conn.sock.send(answer)
                conn.sock.shutdown(socket.SHUT_WR)
            except OSError:
                pass
        self.nr_conns -= 1
        conn.close()

    if FINISHES_IN_THREAD:
        # The next request may already be in the parser's buffer, where the
        # poller cannot see it: such connections go back to the event loop
        # through a queue and a pipe that wakes it, as later releases do.

        def run(self) -> None:
            self.read_ahead: Deque[object] = collections.deque()
            self.wake_from, self.wake_to = os.pipe()
            for end in (self.wake_from, self.wake_to):
                os.set_blocking(end, False)
            self._register(self.wake_from, self._on_read_ahead)
            super().run()

        def finish_request(self, fs) -> None:
            if not fs.cancelled() and fs.exception() is None and self.alive:
                keepalive, conn = fs.result()
                if keepalive and conn.parser.unreader.buf.getvalue():
                    self.read_ahead.append(conn)
                    try:
                        os.write(self.wake_to, b"\0")
                    except OSError:
                        pass  # the pipe is full, so the loop is woken anyway
                    return
            super().finish_request(fs)

        def _on_read_ahead(self, fd) -> None:
            try:
                os.read(self.wake_from, 4096)
            except OSError:
                pass
            while self.read_ahead:
                self.enqueue_req(self.read_ahead.popleft())

    # Older workers change their poller from threads too, under their lock.

    def _register(self, sock, callback) -> None:
        lock = getattr(self, "_lock", None)
        if lock is None:
            self.poller.register(sock, selectors.EVENT_READ, callback)
        else:
            with lock:
                self.poller.register(sock, selectors.EVENT_READ, callback)

    def _unregister(self, sock) -> None:
        lock = getattr(self, "_lock", None)
        try:
            if lock is None:
                self.poller.unregister(sock)
            else:
                with lock:
                    self.poller.unregister(sock)
        except (KeyError, ValueError, OSError):
            pass
