"""The team service as processes and with a shared Redis: `skarvel serve`
under a real waitress and a real gunicorn on loopback, redis-server
started in a temporary folder, and the faults the service must hold."""

import contextlib
import datetime
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest
import requests
from support.commands import assert_one_error_line
from support.fake_duffel import TOKEN, FakeDuffel
from support.team import (
    REDIS_SERVER,
    RedisServer,
    free_port,
    get_all,
    interface_address,
    service_process,
    wait_until,
    waitress_serving,
    within_a_clock_minute,
)

from skarvel.service.duffel.source import DuffelSource
from skarvel.service.redisstore import RedisStore
from skarvel.service.settings import Settings
from skarvel.service.wsgi import SearchApp

TODAY = datetime.datetime.now(datetime.timezone.utc).date()
# CI installs redis-server (.ci/run): there a missing one is a failure, not a skip.
if REDIS_SERVER is None and os.environ.get("CI"):
    raise RuntimeError("redis-server is not on PATH, though CI installs it (.ci/run)")
needs_redis = pytest.mark.skipif(
    REDIS_SERVER is None, reason="redis-server is not on PATH (Debian's package redis-server)"
)
needs_unix = pytest.mark.skipif(sys.platform == "win32", reason="gunicorn runs on Unix only")


def day(offset):
    return (TODAY + datetime.timedelta(days=offset)).isoformat()


def query(offset=30):
    return {
        "fly_from": "LHR",
        "fly_to": "JFK",
        "date_from": day(offset),
        "date_to": day(offset),
        "flight_type": "oneway",
        "curr": "GBP",
    }


@pytest.fixture
def duffel():
    fake = FakeDuffel()
    with fake.serving():
        yield fake


@pytest.fixture
def duffel_env(duffel, skarvel_env):
    return dict(skarvel_env, DUFFEL_ACCESS_TOKEN=TOKEN, SKARVEL_DUFFEL_URL=duffel.url)


@pytest.fixture
def redis(tmp_path):
    folder = tmp_path / "redis"
    folder.mkdir()
    server = RedisServer(folder).start()
    try:
        yield server
    finally:
        server.stop()


def health(url):
    return requests.get(url.replace("/search", "/healthz"), timeout=10).json()


# ---------------------------------------------------------------------------
# skarvel serve under waitress


def test_serve_refuses_other_addresses_without_users(skarvel_env, tmp_path):
    refused = subprocess.run(
        [sys.executable, "-m", "skarvel", "serve", "--bind", "0.0.0.0:0"],
        env=skarvel_env,
        cwd=str(tmp_path),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
        timeout=60,
    )
    assert refused.returncode == 2
    assert_one_error_line(refused.stderr, "--bind: 0.0.0.0 is not a loopback address")
    assert refused.stdout == ""


ADDRESS = interface_address()


@pytest.mark.skipif(
    ADDRESS is None,
    reason="this machine has no network interface with an IPv4 address other than loopback",
)
def test_anonymous_service_beyond_loopback_only_when_allowed(skarvel_env, tmp_path):
    bind = ["--bind", "{}:0".format(ADDRESS), "--source", "demo"]
    refused = subprocess.run(
        [sys.executable, "-m", "skarvel", "serve"] + bind,
        env=skarvel_env,
        cwd=str(tmp_path),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
        timeout=60,
    )
    assert refused.returncode == 2 and refused.stdout == ""
    assert_one_error_line(
        refused.stderr, "--bind: {} is not a loopback address and no users file".format(ADDRESS)
    )
    with service_process(bind + ["--allow-anonymous"], skarvel_env, tmp_path) as (process, url):
        assert url.startswith("http://{}:".format(ADDRESS))
        answer = requests.get(url, params=query(), timeout=30)
        process.send_signal(signal.SIGTERM)
        process.wait(30)
        warning = process.stderr.read()
    assert answer.status_code == 200 and answer.json()["data"]
    assert "Warning: listening on {}; other machines can".format(ADDRESS) in warning


@needs_unix
@pytest.mark.skipif(
    ADDRESS is None,
    reason="this machine has no network interface with an IPv4 address other than loopback",
)
def test_gunicorn_run_by_hand_without_users_answers_on_loopback_only(skarvel_env, tmp_path):
    # gunicorn's -b beyond loopback, SKARVEL_BIND left at its loopback default:
    # a client naming a loopback Host must still be refused there.
    log = []
    with gunicorn_line(skarvel_env, tmp_path, ADDRESS, bind_env=False, log=log) as url:
        beyond = requests.get(url, params=query(), headers={"Host": "localhost"}, timeout=30)
    anonymous = {"SKARVEL_ALLOW_ANONYMOUS": "1"}
    with gunicorn_line(skarvel_env, tmp_path, ADDRESS, anonymous) as url:
        allowed = requests.get(url, params=query(), timeout=30)
    with gunicorn_line(skarvel_env, tmp_path) as url:
        loopback = requests.get(url, params=query(), timeout=30)
    assert beyond.status_code == 403
    assert "no users file and was reached at {}".format(ADDRESS) in beyond.json()["error"]
    assert "skarvel service: This service has no users file" in log[0]
    assert "Traceback" not in log[0]
    assert (allowed.status_code, loopback.status_code) == (200, 200)


@pytest.mark.parametrize(
    "args, message",
    [
        (["--bind", "localhost"], "--bind: 'localhost' is not HOST:PORT"),
        (["--rate", "lots"], "--rate: 'lots' is not a rate"),
        (["--redis", "http://x"], "--redis: the Redis URL must start with"),
        (["--users", "missing.json"], "--users: cannot read the users file missing.json"),
        (["--workers", "2"], "--workers: only gunicorn runs several workers"),
    ],
)
def test_serve_refuses_bad_settings_in_one_line(args, message, skarvel_env, tmp_path):
    refused = subprocess.run(
        [sys.executable, "-m", "skarvel", "serve", "--bind", "127.0.0.1:0"] + args,
        env=skarvel_env,
        cwd=str(tmp_path),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
        timeout=60,
    )
    assert refused.returncode == 2, refused.stderr
    assert_one_error_line(refused.stderr, message)


def trickle(port, stop, cut_off=None):
    """Send a request's headers a byte at a time until `stop`; set
    `cut_off` where the service closes the connection first."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=30) as connection:
            for byte in b"GET /search HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"y" * 400:
                if stop.is_set():
                    return
                connection.sendall(bytes([byte]))
                time.sleep(0.1)
    except OSError:
        if cut_off is not None:
            cut_off.set()


GUNICORN = os.path.join(os.path.dirname(sys.executable), "gunicorn")
# The documented command line of gunicorn that bears slow clients.
GUNICORN_LINE = [GUNICORN, "-k", "skarvel.service.gunicorn_worker.HeadBufferingWorker"]


@contextlib.contextmanager
def gunicorn_line(env, cwd, address="127.0.0.1", settings=(), bind_env=True, log=None):
    """`gunicorn -k ... -w 1 skarvel.service.wsgi:app` on a free port of
    `address`, with the environment's `settings` (and SKARVEL_BIND naming
    that port unless not `bind_env`); yields its /search URL, and its
    stderr into `log`."""
    port = free_port()
    bind = "{}:{}".format(address, port)
    settings = dict(settings, SKARVEL_BIND=bind) if bind_env else dict(settings)
    process = subprocess.Popen(
        GUNICORN_LINE + ["-w", "1", "-b", bind, "skarvel.service.wsgi:app"],
        env=dict(env, SKARVEL_SOURCE="demo", **settings),
        cwd=str(cwd),
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        universal_newlines=True,
    )
    url = "http://{}/search".format(bind)
    try:
        assert wait_until(lambda: health_status(url) is not None, 20)
        yield url
    finally:
        process.terminate()
        _, err = process.communicate(timeout=30)
        if log is not None:
            log.append(err)


@contextlib.contextmanager
def serving_by(way, env, cwd):
    """The demo service run `way`; yields its /search URL."""
    if way == "gunicorn command line":
        with gunicorn_line(env, cwd) as url:
            yield url
        return
    args = ["--bind", "127.0.0.1:0", "--source", "demo"]
    if way == "skarvel serve --server gunicorn":
        args += ["--server", "gunicorn", "--workers", "1"]
    with service_process(args, env, cwd) as (_, url):
        yield url


SERVING_WAYS = [
    "skarvel serve",  # waitress
    pytest.param("skarvel serve --server gunicorn", marks=needs_unix),
    pytest.param("gunicorn command line", marks=needs_unix),
]


@pytest.mark.parametrize("way", SERVING_WAYS)
def test_two_hundred_trickling_clients_leave_others_answered(way, duffel_env, tmp_path):
    with serving_by(way, duffel_env, tmp_path) as url:
        port = int(url.split(":")[2].split("/")[0])
        stop = threading.Event()
        slow = [
            threading.Thread(target=trickle, args=(port, stop), daemon=True) for _ in range(200)
        ]
        for thread in slow:
            thread.start()
        time.sleep(1.5)  # every slow client connected and trickling
        try:
            started = time.monotonic()
            # Within 2 s, or requests gives up.
            answer = requests.get(url, params=query(), timeout=2)
            answered = time.monotonic() - started
            healthy = requests.get(url.replace("/search", "/healthz"), timeout=2)
        finally:
            stop.set()
            for thread in slow:
                thread.join(30)
    print("{}: answered in {:.3f} s beside 200 trickling clients".format(way, answered))
    assert answer.status_code == 200 and healthy.json()["status"] == "ok"


@needs_unix
def test_gunicorn_cuts_off_a_client_too_slow_with_its_headers(duffel_env, tmp_path):
    with serving_by("gunicorn command line", duffel_env, tmp_path) as url:
        port = int(url.split(":")[2].split("/")[0])
        stop, cut_off = threading.Event(), threading.Event()
        slow = threading.Thread(target=trickle, args=(port, stop, cut_off), daemon=True)
        slow.start()
        # 40 s of headers at this pace; the service allows 10 s.
        closed = cut_off.wait(25)
        stop.set()
        slow.join(30)
    assert closed


def test_sigterm_drains_the_searches_in_flight(duffel, duffel_env, tmp_path):
    duffel.fail("POST", ("slow", 2.0))
    with service_process(["--bind", "127.0.0.1:0", "--source", "duffel"], duffel_env, tmp_path) as (
        process,
        url,
    ):
        answers = []
        asking = threading.Thread(
            target=lambda: answers.append(requests.get(url, params=query(), timeout=30))
        )
        asking.start()
        assert wait_until(lambda: len(duffel.posts) == 1, 10)
        process.send_signal(signal.SIGTERM)
        asking.join(30)
        code = process.wait(30)
        with pytest.raises(requests.ConnectionError):
            requests.get(url, params=query(31), timeout=5)
    assert code == 0
    assert [a.status_code for a in answers] == [200]


# ---------------------------------------------------------------------------
# Redis


def redis_app(fake, url, **settings):
    source = DuffelSource(TOKEN, base_url=fake.url, timeout=20)
    return SearchApp(source, Settings(redis_url=url, **settings), RedisStore(url))


@needs_redis
def test_two_hosts_share_the_cache_and_the_single_flight(duffel, redis):
    duffel.fail("POST", ("slow", 1.0))
    one, other = redis_app(duffel, redis.url), redis_app(duffel, redis.url)
    with waitress_serving(one, threads=60) as first, waitress_serving(other, threads=60) as second:
        answers = get_all([first, second], [query()] * 100)
        later = requests.get(second, params=query(), timeout=30)
        assert health(first)["status"] == "ok" and health(first)["store"] == "redis"
    assert [getattr(a, "status_code", a) for a in answers] == [200] * 100
    assert len({a.content for a in answers}) == 1
    assert len(duffel.posts) == 1
    assert later.status_code == 200 and int(later.headers["Age"]) >= 0
    assert one.metrics.value("upstream_calls") + other.metrics.value("upstream_calls") == 1


@needs_redis
def test_a_failure_reaches_the_waiters_on_another_host(duffel, redis):
    duffel.fail("POST", ("slow", 1.0))
    one, other = redis_app(duffel, redis.url), redis_app(duffel, redis.url)
    from skarvel.service.sources import SourceFailure

    def failing(query):
        time.sleep(1.0)
        raise SourceFailure("The source failed: broken.", status=502)

    one.source.search = failing  # type: ignore[method-assign]
    other.source.search = failing  # type: ignore[method-assign]
    with waitress_serving(one) as first, waitress_serving(other) as second:
        answers = get_all([first, second], [query()] * 20, timeout=30)
    assert [getattr(a, "status_code", a) for a in answers] == [502] * 20
    calls = one.metrics.value("upstream_calls") + other.metrics.value("upstream_calls")
    assert calls == 1


def alternate_searches(first, second):
    """The statuses of three distinct searches asked of two hosts in turn."""
    return [
        requests.get(url, params=query(30 + i), timeout=30).status_code
        for i, url in enumerate([first, second, first])
    ]


@needs_redis
def test_rate_limits_and_budget_are_shared_through_redis(duffel, redis):
    one = redis_app(duffel, redis.url, rate=2)
    other = redis_app(duffel, redis.url, rate=2)
    with waitress_serving(one) as first, waitress_serving(other) as second:
        within_a_clock_minute()
        statuses = alternate_searches(first, second)
    assert statuses == [200, 200, 429]


@needs_redis
def test_upstream_budget_and_pause_are_shared_through_redis(duffel, redis):
    import email.utils

    one = redis_app(duffel, redis.url, upstream_rate=2)
    other = redis_app(duffel, redis.url, upstream_rate=2)
    with waitress_serving(one) as first, waitress_serving(other) as second:
        within_a_clock_minute()
        budget = alternate_searches(first, second)
    budget_posts = len(duffel.posts)
    # A fresh Redis database: the same two hosts, and the source's 429.
    url = redis.url[: -len("/0")] + "/1"
    one, other = redis_app(duffel, url), redis_app(duffel, url)
    reset = email.utils.formatdate(time.time() + 120, usegmt=True)
    duffel.fail("POST", ("rate_limited", {"ratelimit-reset": reset}))
    with waitress_serving(one) as first, waitress_serving(other) as second:
        limited = requests.get(first, params=query(40), timeout=30)
        paused = requests.get(second, params=query(41), timeout=30)
    assert budget == [200, 200, 503] and budget_posts == 2
    assert limited.status_code == 429 and len(duffel.posts) == budget_posts + 1
    assert paused.status_code == 503 and 60 <= int(paused.headers["Retry-After"]) <= 121


@needs_redis
def test_redis_going_away_leaves_the_service_answering_and_it_comes_back(duffel, redis, capfd):
    app = redis_app(duffel, redis.url)
    with waitress_serving(app) as url:
        assert requests.get(url, params=query(), timeout=30).status_code == 200
        redis.stop()
        during = [requests.get(url, params=query(), timeout=30) for _ in range(2)]
        degraded = health(url)
        redis.start()  # the same port
        assert wait_until(lambda: health(url)["status"] == "ok", 10)
        after = [requests.get(url, params=query(), timeout=30) for _ in range(2)]
    assert [a.status_code for a in during] == [200, 200]
    assert all("Traceback" not in a.text for a in during)
    assert degraded["status"] == "degraded" and "Redis" in degraded["degraded"]["store"]
    # Uncached while Redis was gone; cached again once it is back.
    assert len(duffel.posts) == 1 + 2 + 1
    assert [a.status_code for a in after] == [200, 200]
    err = capfd.readouterr().err
    assert "cannot be reached" in err and "is back" in err and "Traceback" not in err


# ---------------------------------------------------------------------------
# gunicorn


def workers_of(pid):
    path = "/proc/{0}/task/{0}/children".format(pid)
    with open(path) as stream:
        return [int(child) for child in stream.read().split()]


@needs_unix
@needs_redis
def test_gunicorn_workers_share_redis_and_a_killed_worker_is_replaced(
    duffel, duffel_env, redis, tmp_path
):
    duffel.fail("POST", *[("slow", 1.0)] * 6)
    args = [
        "--bind",
        "127.0.0.1:0",
        "--source",
        "duffel",
        "--server",
        "gunicorn",
        "--workers",
        "4",
        "--threads",
        "32",
        "--redis",
        redis.url,
    ]
    with service_process(args, duffel_env, tmp_path) as (process, url):
        assert wait_until(lambda: len(workers_of(process.pid)) == 4, 20)
        identical = get_all([url], [query()] * 100)
        assert len(duffel.posts) == 1
        five = get_all([url], [query(31 + i % 5) for i in range(100)])
        assert len(duffel.posts) == 6
        # A worker killed while clients keep asking: only its own requests fail.
        victim = workers_of(process.pid)[0]
        results = []
        stop = threading.Event()

        def keep_asking():
            with requests.Session() as session:
                while not stop.is_set() and len(results) < 2000:
                    try:
                        results.append(session.get(url, params=query(), timeout=10).status_code)
                    except requests.RequestException:
                        results.append("failed")

        askers = [threading.Thread(target=keep_asking, daemon=True) for _ in range(8)]
        for thread in askers:
            thread.start()
        time.sleep(0.5)
        os.kill(victim, signal.SIGKILL)
        assert wait_until(
            lambda: len(workers_of(process.pid)) == 4 and victim not in workers_of(process.pid),
            20,
        )
        time.sleep(0.5)
        stop.set()
        for thread in askers:
            thread.join(30)
        after = requests.get(url, params=query(), timeout=10)
    assert [getattr(a, "status_code", a) for a in identical + five] == [200] * 200
    failed = [status for status in results if status != 200]
    # At most the requests in flight on the killed worker: one per asker.
    assert len(failed) <= len(askers), failed
    assert results.count(200) > len(results) // 2
    assert after.status_code == 200
    assert len(duffel.posts) == 6


@needs_unix
def test_gunicorn_sigterm_drains_the_searches_in_flight(duffel, duffel_env, tmp_path):
    duffel.fail("POST", ("slow", 2.0))
    args = ["--bind", "127.0.0.1:0", "--source", "duffel", "--server", "gunicorn", "--workers", "2"]
    with service_process(args, duffel_env, tmp_path) as (process, url):
        answers = []
        asking = threading.Thread(
            target=lambda: answers.append(requests.get(url, params=query(), timeout=30))
        )
        asking.start()
        assert wait_until(lambda: len(duffel.posts) == 1, 10)
        process.send_signal(signal.SIGTERM)
        asking.join(30)
        code = process.wait(40)
    assert code == 0
    assert [a.status_code for a in answers] == [200]


@needs_unix
def test_gunicorn_runs_the_application_of_the_environment(skarvel_env, tmp_path):
    port = free_port()
    gunicorn = os.path.join(os.path.dirname(sys.executable), "gunicorn")
    command = [gunicorn, "-k", "gthread", "-w", "1", "-b", "127.0.0.1:{}".format(port)]
    env = dict(skarvel_env, SKARVEL_BIND="127.0.0.1:{}".format(port), SKARVEL_RATE_LIMIT="1/min")
    wrong = dict(env, SKARVEL_RATE_LIMIT="lots")
    url = "http://127.0.0.1:{}/search".format(port)
    answers = {}
    for name, environment in (("right", env), ("wrong", wrong)):
        process = subprocess.Popen(
            command + ["skarvel.service.wsgi:app"],
            env=environment,
            cwd=str(tmp_path),
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            universal_newlines=True,
        )
        try:
            assert wait_until(lambda: health_status(url) is not None, 20)
            within_a_clock_minute()
            answers[name] = [requests.get(url, params=query(30 + i), timeout=30) for i in range(2)]
        finally:
            process.terminate()
            _, err = process.communicate(timeout=30)
        answers[name + " log"] = err
    assert [a.status_code for a in answers["right"]] == [200, 429]
    assert [a.status_code for a in answers["wrong"]] == [500, 500]
    assert "skarvel service: SKARVEL_RATE_LIMIT: 'lots' is not a rate" in answers["wrong log"]
    assert "Traceback" not in answers["wrong log"]


def health_status(url):
    try:
        return requests.get(url.replace("/search", "/healthz"), timeout=2).status_code
    except requests.RequestException:
        return None


def exchange(port, data, answers=1):
    """Send `data` on one connection; the status lines of the first `answers` answers."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as connection:
        connection.sendall(data)
        received = b""
        while received.count(b"HTTP/1.1 ") < answers:
            chunk = connection.recv(65536)
            if not chunk:
                break
            received += chunk
    return [status.decode() for status in re.findall(rb"HTTP/1\.1 (\d{3}) ", received)]


def get(path="/healthz", extra=b""):
    return "GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n".format(path).encode() + extra + b"\r\n"


@needs_unix
def test_gunicorn_worker_gathers_every_kind_of_request(duffel_env, tmp_path):
    cases = [
        ("one request", get(), 1, ["200"]),
        ("two pipelined", get() + get("/nowhere"), 2, ["200", "404"]),
        ("a body of known length", b"POST /search HTTP/1.1\r\nHost: 127.0.0.1\r\n"
         b"Content-Length: 5\r\n\r\nabcde" + get(), 2, ["405", "200"]),
        ("a chunked body", b"POST /search HTTP/1.1\r\nHost: 127.0.0.1\r\n"
         b"Transfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n" + get(), 2, ["405", "200"]),
        ("blank lines first", b"\r\n" + get(), 1, ["200"]),
        ("a head too long", get(extra=b"X-Long: " + b"y" * 30000 + b"\r\n"), 1, ["431"]),
    ]  # fmt: skip
    with serving_by("gunicorn command line", duffel_env, tmp_path) as url:
        port = int(url.split(":")[2].split("/")[0])
        got = {name: exchange(port, data, count) for name, data, count, _ in cases}
        with requests.Session() as session:  # one kept-alive connection
            kept = [
                session.get(url, params=query(30 + i), timeout=10).status_code for i in range(3)
            ]
    assert got == {name: statuses for name, _, _, statuses in cases}
    assert kept == [200, 200, 200]
