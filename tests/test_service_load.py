"""The built-in service under load and against hostile peers: a burst of
clients, clients that send their request slowly or not at all, more
searches than it runs at once, a Host name of another site (DNS
rebinding), and a Duffel that trickles its answer in."""

import contextlib
import datetime
import json
import os
import re
import selectors
import socket
import subprocess
import sys
import threading
import time

import pytest
import requests
from support.commands import assert_one_error_line, skarvel_process
from support.fake_duffel import TOKEN
from support.sockets import send_and_read

from skarvel.service import limits
from skarvel.service.demo.source import DemoSource
from skarvel.service.server import EmbeddedService, SearchServer

TODAY = datetime.datetime.now(datetime.timezone.utc).date()
DAY = (TODAY + datetime.timedelta(days=30)).isoformat()
QUERY = "fly_from=OSL&fly_to=FCO&date_from={0}&date_to={0}&flight_type=oneway&limit=1".format(DAY)
SEARCH = "/search?" + QUERY


def request_bytes(host="127.0.0.1", path=SEARCH):
    return "GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n".format(path, host).encode()


def start_standalone(tmp_path, *args, env=None):
    """`python -m skarvel.service` on a free loopback port; (process, port)."""
    process = subprocess.Popen(
        [sys.executable, "-m", "skarvel.service", "--port", "0"] + list(args),
        cwd=str(tmp_path),
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
    )
    banner = process.stdout.readline()
    found = re.search(r"http://127\.0\.0\.1:(\d+)/search", banner)
    if not found:
        process.kill()
        raise AssertionError("no banner: {!r} {!r}".format(banner, process.communicate()))
    return process, int(found.group(1))


@contextlib.contextmanager
def standalone(tmp_path, *args, env=None):
    process, port = start_standalone(tmp_path, *args, env=env)
    try:
        yield port
    finally:
        process.terminate()
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        process.stdout.close()
        process.stderr.close()


@contextlib.contextmanager
def embedded(**options):
    """A SearchServer on a free loopback port, serving in a thread."""
    service = EmbeddedService(SearchServer(("127.0.0.1", 0), **options))
    try:
        yield service
    finally:
        service.close()


def port_of(url):
    return int(url.split(":")[2].split("/")[0])


def exchange(port, data, timeout=10):
    """Send `data`, read the whole answer; (status, headers text, body)."""
    answer = send_and_read(port, data, timeout)
    head, _, body = answer.partition(b"\r\n\r\n")
    return int(head.split(b" ")[1]), head.decode("latin-1"), body


# ---------------------------------------------------------------------------
# A burst of clients


CLIENTS = 200
# A connection attempt the kernel drops is tried again after a second: a
# connect of a second or more means the backlog overflowed.
SYN_RETRY = 1.0


def test_two_hundred_clients_at_once(tmp_path, skarvel_env):
    with standalone(tmp_path, env=skarvel_env) as port:
        exchange(port, request_bytes())  # the first search reads the reference data
        # One thread, non-blocking sockets: the times are the kernel's, not
        # those of client threads waiting for the interpreter lock.
        selector = selectors.DefaultSelector()
        started = {}
        connected = {}
        for _ in range(CLIENTS):
            client = socket.socket()
            client.setblocking(False)
            started[client] = time.monotonic()
            client.connect_ex(("127.0.0.1", port))
            selector.register(client, selectors.EVENT_WRITE)
        deadline = time.monotonic() + 30
        while len(connected) < CLIENTS and time.monotonic() < deadline:
            for key, _ in selector.select(timeout=1):
                client = key.fileobj
                connected[client] = time.monotonic() - started[client]
                assert client.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0
                selector.unregister(client)
                client.sendall(request_bytes())
                selector.register(client, selectors.EVENT_READ, b"")
        worst = max(connected.values())
        print("worst connect of {} clients: {:.1f} ms".format(CLIENTS, worst * 1000))
        assert len(connected) == CLIENTS
        assert worst < SYN_RETRY
        # Every client is answered: a search, or 503 beyond the searches in flight.
        answers = {}
        while len(answers) < CLIENTS and time.monotonic() < deadline:
            for key, _ in selector.select(timeout=1):
                chunk = key.fileobj.recv(65536)
                if chunk:
                    selector.modify(key.fileobj, selectors.EVENT_READ, key.data + chunk)
                else:
                    answers[key.fileobj] = key.data
                    selector.unregister(key.fileobj)
                    key.fileobj.close()
        selector.close()
    statuses = [answer[9:12] for answer in answers.values()]
    assert len(answers) == CLIENTS
    assert set(statuses) <= {b"200", b"503"} and b"200" in statuses, set(statuses)
    for answer in answers.values():
        if answer[9:12] == b"503":
            assert b"\r\nRetry-After: " in answer


# ---------------------------------------------------------------------------
# Slow clients


def half_a_line(connection):
    connection.sendall(b"GET /sea")


def trickling(connection):
    # A byte at a time, each well within a read time-out of its own.
    for byte in request_bytes():
        connection.sendall(bytes([byte]))
        time.sleep(0.1)


@pytest.mark.parametrize("client", [half_a_line, trickling], ids=["half a line", "trickling"])
def test_slow_client_is_dropped_while_others_are_served(client):
    timeout = 1.0
    with embedded(connection_timeout=timeout) as service:
        port = port_of(service.url)
        with socket.create_connection(("127.0.0.1", port), timeout=30) as slow:
            began = time.monotonic()
            sender = threading.Thread(target=_quietly, args=(client, slow), daemon=True)
            sender.start()
            # Others are served meanwhile.
            for _ in range(3):
                assert exchange(port, request_bytes())[0] == 200
            try:
                ended = slow.recv(65536)
            except ConnectionResetError:
                ended = b""
            dropped = time.monotonic() - began
            sender.join(30)
    assert ended == b""  # closed without an answer
    assert timeout * 0.9 <= dropped < timeout + 5, dropped


def _quietly(send, connection):
    try:
        send(connection)
    except OSError:  # dropped while sending
        pass


# ---------------------------------------------------------------------------
# Searches in flight


class HeldSource(DemoSource):
    """Demo offers, each search held until released."""

    def __init__(self):
        super().__init__()
        self.release = threading.Event()
        self.running = threading.Semaphore(0)

    def search(self, query):
        self.running.release()
        self.release.wait(30)
        return super().search(query)


def test_searches_beyond_the_bound_get_503_with_retry_after():
    source = HeldSource()
    with embedded(source=source, max_searches=2, search_wait=0.2) as service:
        held = [
            threading.Thread(target=requests.get, args=(service.url + "?" + QUERY,), daemon=True)
            for _ in range(2)
        ]
        for thread in held:
            thread.start()
        for _ in held:
            assert source.running.acquire(timeout=10)
        began = time.monotonic()
        refused = requests.get(service.url + "?" + QUERY, timeout=10)
        waited = time.monotonic() - began
        assert refused.status_code == 503
        assert refused.headers["Retry-After"] == str(limits.RETRY_AFTER)
        assert "answering 2 searches already" in refused.json()["error"]
        assert 0.15 < waited < 5
        # A bad query is refused at once, without waiting for a search.
        assert requests.get(service.url + "?fly_from=OSL", timeout=10).status_code == 400
        source.release.set()
        for thread in held:
            thread.join(10)
        assert requests.get(service.url + "?" + QUERY, timeout=10).status_code == 200


# ---------------------------------------------------------------------------
# Host names (DNS rebinding)

LOOPBACK_HOSTS = [
    "localhost",
    "LOCALHOST.",
    "localhost:8080",
    "127.0.0.1",
    "127.0.0.1:1234",
    "127.3.4.5",
    "[::1]",
    "[::1]:8080",
]
OTHER_HOSTS = [
    "rebind.example",
    "rebind.example:8080",
    "127.0.0.1.rebind.example",
    "localhost.rebind.example",
    "localhost@rebind.example",
    "10.0.0.1",
    "[::1",
    "",
]


@pytest.fixture(scope="module")
def loopback_port():
    with embedded() as service:
        yield port_of(service.url)


@pytest.mark.parametrize("host", LOOPBACK_HOSTS)
def test_loopback_host_names_are_answered(loopback_port, host):
    assert exchange(loopback_port, request_bytes(host))[0] == 200


@pytest.mark.parametrize("host", OTHER_HOSTS)
def test_other_host_names_are_refused(loopback_port, host):
    status, _, body = exchange(loopback_port, request_bytes(host))
    assert status == 403
    assert json.loads(body.decode("utf-8"))["error"].startswith(
        "Host '{}' is not a name of this service".format(host)
    )


def test_request_without_host_is_answered(loopback_port):
    # HTTP/1.0 allows it; no browser leaves it out, so it is no rebinding.
    data = "GET {} HTTP/1.0\r\n\r\n".format(SEARCH).encode()
    assert exchange(loopback_port, data)[0] == 200


def test_allowed_host_names(tmp_path, skarvel_env):
    names = ["--allow-host", "skarvel.test", "--allow-host", "Other.Test."]
    with standalone(tmp_path, *names, env=skarvel_env) as p:
        for host, status in [
            ("skarvel.test", 200),
            ("SKARVEL.TEST:8080", 200),
            ("other.test", 200),
            ("localhost", 200),
            ("rebind.example", 403),
        ]:
            assert exchange(p, request_bytes(host))[0] == status, host


@pytest.mark.parametrize(
    "address, allowed, host, answered",
    [
        ("0.0.0.0", (), "anything.example", True),
        ("::", (), "anything.example", True),
        ("0.0.0.0", ("flights.lan",), "anything.example", False),
        ("0.0.0.0", ("flights.lan",), "flights.lan:8080", True),
        ("192.0.2.7", ("flights.lan",), "192.0.2.7:8080", True),
        ("::1", (), "[::1]:80", True),
        ("::1", (), "rebind.example", False),
    ],
)
def test_which_names_an_address_answers(address, allowed, host, answered):
    # Only loopback may be listened on here; the choice itself is checked.
    assert limits.HostNames(address, allowed).allows(host) is answered


# ---------------------------------------------------------------------------
# A Duffel that trickles its answer in


class TricklingServer:
    """Loopback HTTP that answers every request a byte at a time, each byte
    well within any read time-out: after `head` (sent at once) it trickles
    `rest`, for at most `seconds`."""

    def __init__(self, head, rest, seconds=60):
        self.head, self.rest, self.seconds = head, rest, seconds
        self.stop = threading.Event()
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.listener.settimeout(0.2)
        self.url = "http://127.0.0.1:{}".format(self.listener.getsockname()[1])
        self.connections = 0
        self.thread = threading.Thread(target=self.serve, daemon=True)

    def serve(self):
        while not self.stop.is_set():
            try:
                connection, _ = self.listener.accept()
            except socket.timeout:
                continue
            self.connections += 1
            threading.Thread(target=self.trickle, args=(connection,), daemon=True).start()

    def trickle(self, connection):
        end = time.monotonic() + self.seconds
        try:
            connection.settimeout(5)
            connection.recv(65536)  # the request, whatever it is
            connection.sendall(self.head)
            for byte in self.rest:
                if self.stop.wait(0.3) or time.monotonic() > end:
                    break
                connection.sendall(bytes([byte]))
        except OSError:
            pass  # the service cut the exchange off
        finally:
            connection.close()

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc_info):
        self.stop.set()
        self.thread.join(5)
        self.listener.close()


LONG_BODY = b'{"data": {"id": "orq_0000Trickle", "slices": []}}' + b" " * 1000
TRICKLES = {
    "status line": (b"", b"HTTP/1.1 201 Created\r\n" + b"X-Padding: " + b"x" * 1000),
    "headers": (b"HTTP/1.1 201 Created\r\n", b"Content-Type: application/json\r\n" * 100),
    "body": (
        b"HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: "
        + str(len(LONG_BODY)).encode()
        + b"\r\n\r\n",
        LONG_BODY,
    ),
}
UPSTREAM_TIMEOUT = 3


@pytest.mark.parametrize("part", sorted(TRICKLES))
def test_trickling_duffel_is_cut_off_at_the_timeout(part, tmp_path, skarvel_env):
    head, rest = TRICKLES[part]
    with TricklingServer(head, rest) as duffel:
        env = dict(skarvel_env, DUFFEL_ACCESS_TOKEN=TOKEN, SKARVEL_DUFFEL_URL=duffel.url)
        with standalone(
            tmp_path, "--source", "duffel", "--timeout", str(UPSTREAM_TIMEOUT), env=env
        ) as port:
            began = time.monotonic()
            status, _, body = exchange(port, request_bytes(), timeout=60)
            took = time.monotonic() - began
        assert duffel.connections >= 1
    print("the service answered {} after {:.1f} s".format(status, took))
    assert status == 504, body
    assert json.loads(body.decode("utf-8"))["error"] == "Duffel did not answer within 3 seconds."
    assert took < UPSTREAM_TIMEOUT + 3


def test_command_against_a_trickling_duffel_ends_within_its_timeout(skarvel_env):
    head, rest = TRICKLES["status line"]
    with TricklingServer(head, rest) as duffel:
        env = dict(skarvel_env, DUFFEL_ACCESS_TOKEN=TOKEN, SKARVEL_DUFFEL_URL=duffel.url)
        args = ["--source", "duffel", "--timeout", str(UPSTREAM_TIMEOUT)]
        args += ["--from", "LHR", "--to", "JFK", "--depart", DAY, "--one-way"]
        began = time.monotonic()
        process = skarvel_process(args, env)
        try:
            out, err = process.communicate(timeout=60)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        took = time.monotonic() - began
    print("the command ended after {:.1f} s".format(took))
    assert process.returncode == 1, err
    assert_one_error_line(err, "Duffel did not answer within 3 seconds")
    assert took < UPSTREAM_TIMEOUT + 5
    assert os.listdir(".") == []
