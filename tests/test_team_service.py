"""The service for a team: its one WSGI application under a real waitress
(and, in test_team_processes.py, as processes under waitress and gunicorn),
answering from an imitation of Duffel on loopback that counts the offer
requests it gets."""

import base64
import datetime
import json
import os
import stat
import subprocess
import sys
import time

import pytest
import requests
from support.commands import assert_one_error_line
from support.fake_duffel import TOKEN, FakeDuffel
from support.team import get_all, waitress_serving, within_a_clock_minute

from skarvel.service import cache
from skarvel.service.cache import Answer, AnswerCache, Failed, lifetime
from skarvel.service.demo.source import DemoSource
from skarvel.service.duffel.source import DuffelSource
from skarvel.service.query import BadQuery, parse_query
from skarvel.service.ratelimit import parse_rate
from skarvel.service.settings import Settings
from skarvel.service.store import MemoryStore
from skarvel.service.users import add_user, basic_credentials
from skarvel.service.wsgi import SearchApp

TODAY = datetime.datetime.now(datetime.timezone.utc).date()


def day(offset):
    return (TODAY + datetime.timedelta(days=offset)).isoformat()


def query(offset=30, **extra):
    base = {
        "fly_from": "LHR",
        "fly_to": "JFK",
        "date_from": day(offset),
        "date_to": day(offset),
        "flight_type": "oneway",
        "curr": "GBP",
    }
    base.update(extra)
    return base


@pytest.fixture
def duffel():
    fake = FakeDuffel()
    with fake.serving():
        yield fake


def duffel_app(fake, **settings):
    return SearchApp(DuffelSource(TOKEN, base_url=fake.url, timeout=20), Settings(**settings))


def auth(name, token):
    return {
        "Authorization": "Basic " + base64.b64encode("{}:{}".format(name, token).encode()).decode()
    }


# ---------------------------------------------------------------------------
# Health and metrics


def test_healthz_and_metrics_count_searches_hits_and_upstream_calls(duffel):
    app = duffel_app(duffel)
    with waitress_serving(app) as url:
        base = url[: -len("/search")]
        health = requests.get(base + "/healthz", timeout=10)
        assert health.status_code == 200
        assert health.json()["status"] == "ok"
        for _ in range(3):
            assert requests.get(url, params=query(), timeout=30).status_code == 200
        assert requests.get(url, params=dict(query(), limit="0"), timeout=30).status_code == 400
        metrics = requests.get(base + "/metrics", timeout=10)
    assert metrics.status_code == 200
    assert metrics.headers["Content-Type"].startswith("text/plain")
    counts = dict(
        line.rsplit(" ", 1) for line in metrics.text.splitlines() if not line.startswith("#")
    )
    assert float(counts["skarvel_searches_total"]) == 4
    assert float(counts["skarvel_cache_hits_total"]) == 2
    assert float(counts["skarvel_cache_misses_total"]) == 1
    assert float(counts["skarvel_upstream_calls_total"]) == 1
    assert float(counts['skarvel_refusals_total{reason="bad_request"}']) == 1
    assert len(duffel.posts) == 1
    assert TOKEN not in metrics.text


# ---------------------------------------------------------------------------
# The cache


def test_cached_answer_says_how_fresh_it_is_and_304s_what_the_client_holds(duffel):
    app = duffel_app(duffel, cache_ceiling=120.0)
    with waitress_serving(app) as url:
        first = requests.get(url, params=query(), timeout=30)
        again = requests.get(url, params=query(), timeout=30)
        held = requests.get(
            url, params=query(), headers={"If-None-Match": again.headers["ETag"]}, timeout=30
        )
        other = requests.get(
            url, params=query(), headers={"If-None-Match": '"something-else"'}, timeout=30
        )
    assert first.status_code == again.status_code == other.status_code == 200
    assert first.content == again.content == other.content
    assert first.headers["ETag"] == again.headers["ETag"]
    for answer in (first, again):
        max_age = int(answer.headers["Cache-Control"].split("max-age=")[1])
        assert answer.headers["Cache-Control"].startswith("private, ")
        assert 110 <= max_age <= 120
        assert 0 <= int(answer.headers["Age"]) <= 5
    assert held.status_code == 304 and held.content == b""
    assert len(duffel.posts) == 1


def test_multi_city_answers_are_cached_per_trip(duffel):
    legs = ["LHR:CDG:{0}:{0}".format(day(30)), "CDG:JFK:{0}:{0}".format(day(31))]
    trips = [
        {"flight_type": "multicity", "legs": ",".join(legs + [end]), "curr": "GBP"}
        for end in ("JFK:LHR:{0}:{0}".format(day(35)), "JFK:LHR:{0}:{0}".format(day(36)))
    ]
    with waitress_serving(duffel_app(duffel)) as url:
        answers = [requests.get(url, params=trip, timeout=30) for trip in trips + trips]
    assert [answer.status_code for answer in answers] == [200] * 4
    assert answers[2].content == answers[0].content != answers[1].content == answers[3].content
    # One offer request per trip, each with its own third slice.
    assert [body["data"]["slices"][2]["departure_date"] for body in duffel.bodies()] == [
        day(35),
        day(36),
    ]


def test_nearby_answers_are_cached_per_list_of_places(duffel):
    trips = [query(fly_to="JFK,LGA"), query()]
    with waitress_serving(duffel_app(duffel)) as url:
        answers = [requests.get(url, params=trip, timeout=30) for trip in trips + trips]
    assert [answer.status_code for answer in answers] == [200] * 4
    assert answers[2].content == answers[0].content != answers[1].content == answers[3].content
    # One offer request per pair of places, each asked once.
    assert sorted(
        (piece["origin"], piece["destination"])
        for body in duffel.bodies()
        for piece in body["data"]["slices"]
    ) == [("LHR", "JFK"), ("LHR", "JFK"), ("LHR", "LGA")]


def test_errors_are_not_cached(duffel):
    duffel.fail("POST", ("error", 500, "api_error", "internal_server_error", "Oops."))
    app = duffel_app(duffel)
    with waitress_serving(app) as url:
        failed = requests.get(url, params=query(), timeout=30)
        answered = requests.get(url, params=query(), timeout=30)
    assert failed.status_code == 502 and failed.headers["Cache-Control"] == "no-store"
    assert answered.status_code == 200
    assert len(duffel.posts) == 2


@pytest.mark.parametrize(
    "one, other, same",
    [
        (
            "fly_from=OSL&fly_to=FCO&date_from={d}&date_to={d}&flight_type=oneway",
            "flight_type=oneway&date_to={d}&date_from={d}&fly_to=FCO&fly_from=OSL",
            True,
        ),
        (
            "fly_from=OSL&fly_to=FCO&date_from={d}&date_to={d}&flight_type=oneway",
            "fly_from=OSL&fly_to=FCO&date_from={d}&date_to={d}&flight_type=oneway&curr=EUR&limit=10&sort=price&adults=1",
            True,
        ),
        (
            "fly_from=OSL&fly_to=FCO&date_from={d}&date_to={d}&flight_type=oneway&max_price=250",
            "fly_from=OSL&fly_to=FCO&date_from={d}&date_to={d}&flight_type=oneway&max_price=250.00",
            True,
        ),
        (
            "fly_from=OSL&fly_to=FCO&date_from={d}&date_to={d}&flight_type=oneway",
            "fly_from=OSL&fly_to=FCO&date_from={d}&date_to={d}&flight_type=oneway&limit=11",
            False,
        ),
        (
            "fly_from=OSL&fly_to=FCO&date_from={d}&date_to={d}&flight_type=oneway",
            "fly_from=OSL&fly_to=FCO&date_from={d}&date_to={d}&flight_type=oneway&cabin=business",
            False,
        ),
        (
            "fly_from=OSL&fly_to=FCO&date_from={d}&date_to={d}&flight_type=oneway",
            "fly_from=OSL&fly_to=FCO&date_from={d}&date_to={d}&flight_type=oneway&curr=NOK",
            False,
        ),
        (
            "fly_from=OSL&fly_to=FCO&date_from={d}&date_to={d}&flight_type=oneway",
            "fly_from=OSL&fly_to=FCO&date_from={d}&date_to={d}&flight_type=oneway&depart_window=06:00-12:00",
            False,
        ),
        (
            "fly_from=OSL&fly_to=FCO&date_from={d}&date_to={d}&flight_type=oneway&children=4",
            "fly_from=OSL&fly_to=FCO&date_from={d}&date_to={d}&flight_type=oneway&children=5",
            False,
        ),
        # Every leg of a multi-city trip is in the key, as it is checked.
        (
            "flight_type=multicity&legs=OSL:FCO:{d}:{d},FCO:MAD:{d}:{d}",
            "flight_type=multicity&legs=osl:fco:{d}:{d},%20FCO:MAD:{d}:{d}",
            True,
        ),
        (
            "flight_type=multicity&legs=OSL:FCO:{d}:{d},FCO:MAD:{d}:{d}",
            "flight_type=multicity&legs=OSL:FCO:{d}:{d},FCO:BCN:{d}:{d}",
            False,
        ),
        # Every place of a search with nearby airports, in its order.
        (
            "fly_from=OSL,TRF&fly_to=FCO&date_from={d}&date_to={d}&flight_type=oneway",
            "fly_from=osl,%20trf&fly_to=FCO&date_from={d}&date_to={d}&flight_type=oneway",
            True,
        ),
        (
            "fly_from=OSL,TRF&fly_to=FCO&date_from={d}&date_to={d}&flight_type=oneway",
            "fly_from=OSL&fly_to=FCO&date_from={d}&date_to={d}&flight_type=oneway",
            False,
        ),
        (
            "fly_from=OSL,TRF&fly_to=FCO&date_from={d}&date_to={d}&flight_type=oneway",
            "fly_from=TRF,OSL&fly_to=FCO&date_from={d}&date_to={d}&flight_type=oneway",
            False,
        ),
    ],
)
def test_cache_key_is_the_normalised_query(one, other, same):
    d = day(30)
    first = cache.cache_key("demo", parse_query(one.format(d=d)))
    second = cache.cache_key("demo", parse_query(other.format(d=d)))
    assert (first == second) is same
    assert cache.cache_key("demo", parse_query(one.format(d=d))) != cache.cache_key(
        "other", parse_query(one.format(d=d))
    )


def test_a_query_string_checked_once_is_checked_again_when_its_day_ends(monkeypatch):
    import time

    # 23:50 UTC, London's date too in winter; the query asks for today.
    evening = datetime.datetime(2027, 1, 14, 23, 50, tzinfo=datetime.timezone.utc)
    clock = [evening.timestamp()]
    monkeypatch.setattr(time, "time", lambda: clock[0])
    asked = "fly_from=LHR&fly_to=JFK&date_from=2027-01-14&date_to=2027-01-14&flight_type=oneway"
    checked = cache.CheckedQueries("demo")
    query, key = checked.get(asked)
    assert (
        checked.get(asked) == (query, key) == (parse_query(asked), cache.cache_key("demo", query))
    )
    clock[0] += 9 * 60  # 23:59: the same quarter hour
    assert checked.get(asked)[1] == key
    clock[0] += 2 * 60  # 00:01 the next day: 14 January is past in London
    with pytest.raises(BadQuery, match="in the past"):
        checked.get(asked)


NOW = 1_900_000_000.0


def at(seconds):
    return datetime.datetime.fromtimestamp(NOW + seconds, datetime.timezone.utc).isoformat()


@pytest.mark.parametrize(
    "expiries, seconds",
    [
        ([], cache.EMPTY_SECONDS),  # no offers: briefly
        ([None], 300.0),  # no expiry given: up to the ceiling
        ([at(3600)], 300.0),  # later than the ceiling
        ([at(200)], 200.0 - cache.SAFETY_MARGIN),
        ([at(3600), at(100), None], 100.0 - cache.SAFETY_MARGIN),  # the earliest
        ([at(20)], 0.0),  # within the margin: not cached
        ([at(-60)], 0.0),  # expired
        (["soon"], 0.0),  # unreadable: not cached
        ([at(200).replace("+00:00", "Z")], 200.0 - cache.SAFETY_MARGIN),
        (["2030-03-01T10:00:00"], 0.0),  # no zone: not cached
    ],
)
def test_how_long_an_answer_is_kept(expiries, seconds):
    itineraries = [{} if e is None else {"expires_at": e} for e in expiries]
    assert lifetime(itineraries, 300.0, NOW) == pytest.approx(seconds)


def test_answer_is_never_served_after_its_end():
    kept = AnswerCache(MemoryStore(), 300.0)
    kept.keep("k", Answer(200, b"{}", {}, NOW - 10, NOW + 5))
    assert kept.lookup("k", NOW) is not None
    assert kept.lookup("k", NOW + 5) is None


def test_answer_whose_offers_expire_soon_is_not_cached(duffel, monkeypatch):
    soon = int(time.time()) + 10
    monkeypatch.setattr("skarvel.service.duffel.translate.utc_epoch", lambda raw: soon)
    app = duffel_app(duffel)
    with waitress_serving(app) as url:
        answers = [requests.get(url, params=query(), timeout=30) for _ in range(2)]
    assert [a.status_code for a in answers] == [200, 200]
    assert answers[0].headers["Cache-Control"] == "no-store"
    assert len(duffel.posts) == 2


# ---------------------------------------------------------------------------
# One upstream search per query


def test_hundred_identical_searches_make_one_offer_request(duffel):
    duffel.fail("POST", ("slow", 1.0))
    app = duffel_app(duffel)
    with waitress_serving(app, threads=100) as url:
        answers = get_all([url], [query()] * 100)
    assert [getattr(a, "status_code", a) for a in answers] == [200] * 100
    assert len({a.content for a in answers}) == 1
    assert len(duffel.posts) == 1
    assert app.metrics.value("upstream_calls") == 1


def test_five_queries_asked_by_twenty_clients_each_make_five_offer_requests(duffel):
    duffel.fail("POST", *[("slow", 1.0)] * 5)
    app = duffel_app(duffel, max_searches=8)
    with waitress_serving(app, threads=100) as url:
        answers = get_all([url], [query(30 + i % 5) for i in range(100)])
    assert [getattr(a, "status_code", a) for a in answers] == [200] * 100
    assert len(duffel.posts) == 5
    assert sorted(b["data"]["slices"][0]["departure_date"] for b in duffel.bodies()) == [
        day(30 + i) for i in range(5)
    ]


def test_waiters_of_a_failed_search_get_its_failure(duffel):
    # The one, slow offer request fails once it is answered.
    duffel.fail("POST", ("slow", 1.0))
    app = duffel_app(duffel)
    failing = {"done": False}
    real = DuffelSource.search

    def fails_once(self, q):
        result = real(self, q)
        if not failing["done"]:
            failing["done"] = True
            from skarvel.service.sources import SourceFailure

            raise SourceFailure("Duffel failed: broken.", status=502)
        return result

    app.source.search = fails_once.__get__(app.source)
    with waitress_serving(app, threads=40) as url:
        answers = get_all([url], [query()] * 30, timeout=30)
    statuses = [getattr(a, "status_code", a) for a in answers]
    assert statuses == [502] * 30
    assert all(a.json()["error"] == "Duffel failed: broken." for a in answers)
    assert len(duffel.posts) == 1


def test_single_flight_shares_a_failure_in_one_process():
    flights = AnswerCache(MemoryStore())

    def fail():
        raise Failed(Answer(502, b"{}", {}))

    with pytest.raises(Failed):
        flights.single_flight("k", fail, 1.0)
    # No flight is left behind: the next caller leads again.
    answer, ran = flights.single_flight("k", lambda: Answer(200, b"{}", {}), 1.0)
    assert ran and answer.status == 200


# ---------------------------------------------------------------------------
# Users


@pytest.fixture
def users_file(tmp_path):
    return str(tmp_path / "users.json")


def test_users_file_keeps_salted_hashes_only(users_file):
    alice = add_user(users_file, "alice")
    bob = add_user(users_file, "bob")
    text = open(users_file).read()
    assert alice not in text and bob not in text
    assert stat.S_IMODE(os.stat(users_file).st_mode) == 0o600
    entries = json.loads(text)["users"]
    assert entries["alice"]["salt"] != entries["bob"]["salt"]
    assert entries["alice"]["kdf"] == "pbkdf2_sha256" and entries["alice"]["iterations"] >= 100000
    assert alice != bob and len(alice) >= 40


def test_every_search_needs_a_listed_users_token(users_file):
    token = add_user(users_file, "alice")
    app = SearchApp(DemoSource(), Settings(users_file=users_file))
    with waitress_serving(app) as url:
        base = url[: -len("/search")]
        refused = [
            requests.get(url, params=query(), headers=headers, timeout=30)
            for headers in (
                {},
                auth("alice", token + "x"),
                auth("mallory", token),
                {"Authorization": "Bearer " + token},
                {"Authorization": "Basic !!!"},
            )
        ]
        right = requests.get(url, params=query(), headers=auth("alice", token), timeout=30)
        again = requests.get(url, params=query(), headers=auth("alice", token), timeout=30)
        health = requests.get(base + "/healthz", timeout=10)
    for answer in refused:
        assert answer.status_code == 401
        assert answer.headers["WWW-Authenticate"].startswith("Basic realm=")
        assert answer.content == refused[0].content
        assert token not in answer.text
    assert right.status_code == 200 and again.status_code == 200
    assert health.status_code == 200  # health checks need no user
    assert app.metrics.value("refusals", "unauthorized") == 5


def test_a_removed_user_is_refused_at_once(users_file, tmp_path, skarvel_env):
    token = add_user(users_file, "alice")
    app = SearchApp(DemoSource(), Settings(users_file=users_file))
    with waitress_serving(app) as url:
        assert requests.get(url, params=query(), headers=auth("alice", token), timeout=30).ok
        removed = subprocess.run(
            [
                sys.executable,
                "-m",
                "skarvel",
                "serve",
                "remove-user",
                "alice",
                "--users",
                users_file,
            ],
            env=skarvel_env,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            universal_newlines=True,
            timeout=60,
        )
        assert removed.returncode == 0, removed.stderr
        after = requests.get(url, params=query(), headers=auth("alice", token), timeout=30)
    assert after.status_code == 401


@pytest.mark.parametrize(
    "header, expected",
    [
        ("Basic " + base64.b64encode(b"alice:s:e:cret").decode(), ("alice", "s:e:cret")),
        ("basic " + base64.b64encode(b"alice:").decode(), ("alice", "")),
        ("Basic " + base64.b64encode(b"no colon").decode(), None),
        ("Basic " + base64.b64encode(b"\xff\xfe:x").decode(), None),
        ("Basic " + "A" * 600, None),
        ("Digest abc", None),
        ("", None),
        (None, None),
    ],
)
def test_basic_credentials(header, expected):
    assert basic_credentials(header) == expected


def run_skarvel(args, env, timeout=60):
    return subprocess.run(
        [sys.executable, "-m", "skarvel"] + args,
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
        timeout=timeout,
    )


def test_user_commands(users_file, skarvel_env):
    added = run_skarvel(["serve", "add-user", "alice", "--users", users_file], skarvel_env)
    assert added.returncode == 0, added.stderr
    token = added.stdout.strip()
    assert len(token) >= 40 and token not in added.stderr
    assert token not in open(users_file).read()
    run_skarvel(["serve", "add-user", "bob", "--users", users_file], skarvel_env)
    listed = run_skarvel(["serve", "list-users", "--users", users_file], skarvel_env)
    assert listed.stdout.split() == ["alice", "bob"] and token not in listed.stdout
    twice = run_skarvel(["serve", "add-user", "alice", "--users", users_file], skarvel_env)
    assert twice.returncode == 2
    assert_one_error_line(twice.stderr, "--users: user 'alice' is already in")
    bad = run_skarvel(["serve", "add-user", "al:ice", "--users", users_file], skarvel_env)
    assert bad.returncode == 2
    assert_one_error_line(bad.stderr, "--users: 'al:ice' is not a user name")
    gone = run_skarvel(["serve", "remove-user", "carol", "--users", users_file], skarvel_env)
    assert gone.returncode == 2
    assert_one_error_line(gone.stderr, "--users: user 'carol' is not in")


def test_command_searches_with_the_credentials_in_its_service_url(users_file, skarvel_env):
    token = add_user(users_file, "alice")
    app = SearchApp(DemoSource(), Settings(users_file=users_file))
    trip = ["--from", "OSL", "--to", "FCO", "--depart", day(30), "--one-way", "--view", "json"]
    with waitress_serving(app) as url:
        good = url.replace("http://", "http://alice:{}@".format(token))
        bad = url.replace("http://", "http://alice:{}@".format(token[::-1]))
        found = run_skarvel(trip + ["--api-url", good], skarvel_env)
        refused = run_skarvel(trip + ["--api-url", bad, "--debug"], skarvel_env)
    assert found.returncode == 0, found.stderr
    assert json.loads(found.stdout)
    assert refused.returncode == 1
    assert "401" in refused.stderr and "credentials" in refused.stderr
    for output in (found.stdout, found.stderr, refused.stdout, refused.stderr):
        assert token not in output and token[::-1] not in output


# ---------------------------------------------------------------------------
# Rate limits


@pytest.mark.parametrize(
    "text, count",
    [
        ("30/min", 30),
        ("5", 5),
        (" 2 / minute ", 2),
        ("0/min", None),
        ("x", None),
        ("3/hour", None),
        ("١٢/min", None),
    ],
)
def test_parse_rate(text, count):
    if count is None:
        with pytest.raises(ValueError):
            parse_rate(text)
    else:
        assert parse_rate(text) == count


def test_rate_limit_per_user_counts_no_cache_hits(users_file, skarvel_env):
    alice, bob = add_user(users_file, "alice"), add_user(users_file, "bob")
    app = SearchApp(DemoSource(), Settings(users_file=users_file, rate=2))
    with waitress_serving(app) as url:
        within_a_clock_minute()
        ask = lambda who, offset: requests.get(  # noqa: E731
            url, params=query(offset), headers=auth(*who), timeout=30
        )
        first = [ask(("alice", alice), 30), ask(("alice", alice), 31)]
        hits = [ask(("alice", alice), 30) for _ in range(3)]
        over = ask(("alice", alice), 32)
        other_user = ask(("bob", bob), 33)
        trip = ["--from", "LHR", "--to", "JFK", "--depart", day(34), "--one-way"]
        command = run_skarvel(
            trip + ["--api-url", url.replace("http://", "http://alice:{}@".format(alice))],
            skarvel_env,
        )
    assert [a.status_code for a in first + hits] == [200] * 5
    assert over.status_code == 429
    wait = int(over.headers["Retry-After"])
    assert 1 <= wait <= 60
    assert "at most 2 a minute" in over.json()["error"]
    assert other_user.status_code == 200
    assert command.returncode == 1
    assert_one_error_line(command.stderr, "429")
    assert "try again in" in command.stderr and alice not in command.stderr


def test_anonymous_clients_are_limited_by_address():
    app = SearchApp(DemoSource(), Settings(rate=1))
    with waitress_serving(app) as url:
        within_a_clock_minute()
        statuses = [
            requests.get(url, params=query(30 + i), timeout=30).status_code for i in range(2)
        ]
    assert statuses == [200, 429]


def test_upstream_429_pauses_every_search_until_its_reset(duffel):
    import email.utils
    import time

    reset = email.utils.formatdate(time.time() + 120, usegmt=True)
    duffel.fail("POST", ("rate_limited", {"ratelimit-reset": reset}))
    app = duffel_app(duffel)
    with waitress_serving(app) as url:
        limited = requests.get(url, params=query(30), timeout=60)
        others = [requests.get(url, params=query(31 + i), timeout=30) for i in range(3)]
    assert limited.status_code == 429
    assert len(duffel.posts) == 1  # the others were not sent
    for answer in others:
        assert answer.status_code == 503
        assert 60 <= int(answer.headers["Retry-After"]) <= 121


def test_upstream_budget_is_shared_by_every_user(duffel):
    app = duffel_app(duffel, upstream_rate=2)
    with waitress_serving(app) as url:
        within_a_clock_minute()
        statuses = [
            requests.get(url, params=query(30 + i), timeout=30).status_code for i in range(3)
        ]
    assert statuses == [200, 200, 503]
    assert len(duffel.posts) == 2


# ---------------------------------------------------------------------------
# Bounded requests and logs


def test_bounded_requests_under_waitress():
    app = SearchApp(DemoSource(), Settings())
    from skarvel.service import serving

    with waitress_serving(app) as url:
        long_query = requests.get(url + "?fly_from=" + "A" * 3000, timeout=10)
        huge_header = requests.get(url, params=query(), headers={"X-Big": "x" * 20000}, timeout=10)
        body = requests.post(url, data=b"x" * 1000, timeout=10)
        bad_host = requests.get(url, params=query(), headers={"Host": "evil.example"}, timeout=10)
    assert long_query.status_code == 400
    assert huge_header.status_code in (400, 431)
    assert body.status_code == 405 and body.headers["Allow"] == "GET"
    assert bad_host.status_code == 403
    assert serving.MAX_HEADER_BYTES < 20000


def test_access_log_lines_name_user_query_and_cache_and_no_secret(users_file, capfd):
    token = add_user(users_file, "alice")
    app = SearchApp(DemoSource(), Settings(users_file=users_file, access_log="json"))
    with waitress_serving(app) as url:
        for _ in range(2):
            requests.get(url, params=query(), headers=auth("alice", token), timeout=30)
        requests.get(
            url,
            params=dict(query(), token="s3cr3t-in-query"),
            headers=auth("alice", "wrong"),
            timeout=30,
        )
    lines = [
        json.loads(line) for line in capfd.readouterr().err.splitlines() if line.startswith("{")
    ]
    assert [(entry["user"], entry["status"], entry["cache"]) for entry in lines] == [
        ("alice", 200, "miss"),
        ("alice", 200, "hit"),
        (None, 401, None),
    ]
    assert lines[0]["upstream_status"] == 200 and lines[0]["upstream_ms"] is not None
    assert "fly_from=LHR" in lines[0]["query"]
    text = json.dumps(lines)
    assert token not in text and "s3cr3t-in-query" not in text and "wrong" not in text


def test_no_answer_header_log_line_or_metric_carries_a_token(users_file, duffel, capfd):
    token = add_user(users_file, "alice")
    duffel.fail("POST", ("error", 401, "authentication_error", "invalid_token", "Bad token."))
    app = duffel_app(duffel, users_file=users_file, access_log="json", verbose=True)
    with waitress_serving(app) as url:
        base = url[: -len("/search")]
        answers = [
            requests.get(url, params=query(30 + i), headers=auth("alice", token), timeout=30)
            for i in range(2)  # the source refuses its token, then answers
        ]
        answers += [
            requests.get(url, params=query(31), headers=auth("alice", token), timeout=30),
            requests.get(url, params=query(32), headers=auth("alice", token + "x"), timeout=30),
            requests.get(base + "/healthz", timeout=10),
            requests.get(base + "/metrics", timeout=10),
        ]
    seen = capfd.readouterr()
    assert [a.status_code for a in answers] == [401, 200, 200, 401, 200, 200]
    text = seen.out + seen.err
    for answer in answers:
        text += answer.text + json.dumps(dict(answer.headers))
    assert TOKEN not in text and token not in text


def test_command_takes_the_credentials_from_netrc(users_file, skarvel_env):
    token = add_user(users_file, "alice")
    home = skarvel_env["HOME"]
    netrc = os.path.join(home, ".netrc")
    with open(netrc, "w") as stream:
        stream.write("machine 127.0.0.1 login alice password {}\n".format(token))
    os.chmod(netrc, 0o600)
    app = SearchApp(DemoSource(), Settings(users_file=users_file))
    trip = ["--from", "OSL", "--to", "FCO", "--depart", day(30), "--one-way", "--view", "json"]
    with waitress_serving(app) as url:
        found = run_skarvel(trip + ["--api-url", url], skarvel_env)
    assert found.returncode == 0, found.stderr
    assert json.loads(found.stdout) and token not in found.stdout + found.stderr
