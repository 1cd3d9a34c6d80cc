"""The parts of a team's service, really started on loopback and stopped
again: the application under waitress in a thread of the test, the
service as a process (`skarvel serve`), and redis-server in a temporary
folder."""

import contextlib
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

import requests

REDIS_SERVER = shutil.which("redis-server")


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def interface_address():
    """An IPv4 address of this machine's own that is not loopback, or None:
    the source address of a route out (a UDP socket connects without
    sending anything)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        try:
            sock.connect(("192.0.2.254", 9))  # TEST-NET-1: routed, never reached
            address = sock.getsockname()[0]
        except OSError:
            return None
    if address.startswith("127.") or address == "0.0.0.0":
        return None
    try:
        with socket.socket() as probe:
            probe.bind((address, 0))
    except OSError:
        return None
    return address


def wait_until(check, seconds=10.0, step=0.05):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if check():
            return True
        time.sleep(step)
    return check()


def within_a_clock_minute(seconds=20.0):
    """Wait, if need be, until `seconds` are left of the clock minute: the
    service counts its rate limits in clock minutes, so requests counted
    together must not straddle the turn of one."""
    left = 60.0 - time.time() % 60.0
    if left < seconds:
        time.sleep(left + 0.05)


@contextlib.contextmanager
def waitress_serving(app, threads=32, connection_timeout=10.0):
    """`app` under a real waitress on a free loopback port, in a thread; its /search URL."""
    from skarvel.service import serving

    server = serving.make_waitress(app, "127.0.0.1", 0, threads, connection_timeout)
    stopping = threading.Event()
    thread = threading.Thread(
        target=serving.serve_waitress, args=(server, stopping, 5.0), daemon=True
    )
    thread.start()
    try:
        yield "http://127.0.0.1:{}/search".format(server.effective_port)
    finally:
        stopping.set()
        thread.join(20)
        app.close()


@contextlib.contextmanager
def service_process(args, env, cwd, command=None):
    """`skarvel serve ARGS` (or `command`) as a process; yields (process, /search URL)."""
    command = command or [sys.executable, "-m", "skarvel", "serve"]
    process = subprocess.Popen(
        command + list(args),
        env=env,
        cwd=str(cwd),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
        start_new_session=True,
    )
    try:
        banner = process.stdout.readline()
        found = re.search(r"(http://[^\s/]+:\d+/search)", banner)
        if not found:
            process.kill()
            raise AssertionError("no banner: {!r} {!r}".format(banner, process.communicate(10)))
        yield process, found.group(1)
    finally:
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(20)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait(10)
        process.stdout.close()
        process.stderr.close()


class RedisServer:
    """redis-server on a free loopback port, its data in `folder`, nothing saved."""

    def __init__(self, folder, port=None):
        self.folder = folder
        self.port = port or free_port()
        self.process = None

    @property
    def url(self):
        return "redis://127.0.0.1:{}/0".format(self.port)

    def start(self):
        self.process = subprocess.Popen(
            [
                REDIS_SERVER,
                "--port",
                str(self.port),
                "--bind",
                "127.0.0.1",
                "--dir",
                str(self.folder),
                "--save",
                "",
                "--appendonly",
                "no",
            ],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        if not wait_until(self.answers, 10):
            self.stop()
            raise AssertionError("redis-server did not start on port {}".format(self.port))
        return self

    def answers(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=1) as sock:
                sock.sendall(b"PING\r\n")
                return sock.recv(16).startswith(b"+PONG")
        except OSError:
            return False

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(10)
        self.process = None


def get_all(urls, params_list, headers=None, timeout=60):
    """GET each (url, params) at once from its own thread; the responses in order."""
    results = [None] * len(params_list)
    start = threading.Barrier(len(params_list))

    def ask(index):
        with requests.Session() as session:
            try:
                start.wait(30)
            except threading.BrokenBarrierError:
                pass
            try:
                results[index] = session.get(
                    urls[index % len(urls)],
                    params=params_list[index],
                    headers=headers,
                    timeout=timeout,
                )
            except requests.RequestException as error:
                results[index] = error

    threads = [
        threading.Thread(target=ask, args=(i,), daemon=True) for i in range(len(params_list))
    ]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout + 30)
    return results
