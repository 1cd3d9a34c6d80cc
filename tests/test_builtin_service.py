"""The built-in flight-search service, queried over loopback."""

import datetime
import functools
import json
import re
import signal
import socket
import subprocess
import sys

import pytest
import requests

from skarvel import tripscope
from skarvel.reference import datasets as reference
from skarvel.service import server as service
from skarvel.service.demo.source import DemoSource

TODAY = datetime.datetime.now(datetime.timezone.utc).date()


def day(offset):
    return (TODAY + datetime.timedelta(days=offset)).isoformat()


ONE_WAY = {
    "fly_from": "OSL",
    "fly_to": "FCO",
    "date_from": day(30),
    "date_to": day(32),
    "flight_type": "oneway",
}
ROUND_TRIP = dict(ONE_WAY, flight_type="round", return_from=day(37), return_to=day(39))
SEGMENT_TYPES = {
    "cityFrom": str,
    "flyFrom": str,
    "cityTo": str,
    "flyTo": str,
    "dTime": int,
    "aTime": int,
    "flight_no": int,
    "airline": str,
    "operating_carrier": str,
    "operating_flight_no": str,
    "return": int,
    # What the fare gives: the demo always says.
    "cabin": str,
    "cabin_name": str,
    "aircraft": str,
    "baggage": dict,
}
DURATION = re.compile(r"(\d+)h (\d\d)m\Z")


@pytest.fixture(scope="module")
def url():
    with service.start_embedded() as running:
        yield running.url


def search(url, params):
    return requests.get(url, params=params, timeout=10)


def leg_seconds(text):
    hours, minutes = DURATION.match(text).groups()
    return int(hours) * 3600 + int(minutes) * 60


def check_leg(segments, places, window):
    assert places == [segments[0]["flyFrom"]] + [s["flyTo"] for s in segments]
    assert window[0] <= local_date(segments[0]["dTime"], segments[0]["flyFrom"]) <= window[1]
    for segment in segments:
        assert segment["dTime"] < segment["aTime"]
        assert re.match(r"[A-Z0-9]{2}\Z", segment["airline"])
        assert segment["operating_flight_no"].isdigit()
    for before, after in zip(segments, segments[1:]):
        assert before["flyTo"] == after["flyFrom"]
        layover = after["dTime"] - before["aTime"]
        assert 45 * 60 <= layover <= 4 * 3600


@pytest.mark.parametrize("query", [ONE_WAY, ROUND_TRIP], ids=["oneway", "round"])
def test_answer_carries_every_protocol_field(url, query):
    response = search(url, dict(query, curr="nok", limit=50))
    assert response.status_code == 200
    assert response.headers["Content-Type"] == "application/json; charset=utf-8"
    answer = response.json()
    assert re.match(r"[0-9a-f]+\Z", answer["search_id"])
    assert answer["currency"] == "NOK"
    assert answer["demo"] is True
    assert 0 < len(answer["data"]) <= 50
    round_trip = query["flight_type"] == "round"
    for item in answer["data"]:
        assert isinstance(item["id"], str)
        assert (item["flyFrom"], item["flyTo"]) == ("OSL", "FCO")
        assert (item["cityFrom"], item["cityTo"]) == ("Oslo", "Rome")
        assert list(item["conversion"])[0] == "NOK"
        assert set(item["conversion"]) >= {"EUR", "USD", "GBP"}
        assert item["price"] == item["conversion"]["NOK"]
        for segment in item["route"]:
            assert {k: type(v) for k, v in segment.items()} == SEGMENT_TYPES
        flags = [segment["return"] for segment in item["route"]]
        assert flags == sorted(flags)
        outbound = [s for s in item["route"] if s["return"] == 0]
        inbound = [s for s in item["route"] if s["return"] == 1]
        check_leg(outbound, item["routes"][0], (query["date_from"], query["date_to"]))
        assert (item["dTime"], item["aTime"]) == (outbound[0]["dTime"], outbound[-1]["aTime"])
        assert leg_seconds(item["fly_duration"]) == item["aTime"] - item["dTime"]
        if round_trip:
            assert len(item["routes"]) == 2
            check_leg(inbound, item["routes"][1], (query["return_from"], query["return_to"]))
            assert inbound[0]["dTime"] > outbound[-1]["aTime"]
            assert (
                leg_seconds(item["return_duration"]) == inbound[-1]["aTime"] - inbound[0]["dTime"]
            )
        else:
            assert len(item["routes"]) == 1
            assert inbound == [] and item["return_duration"] == ""
        tripscope.i_parser(search_result=item, round_trip=round_trip)


def test_synthetic_schedules_look_real(url):
    items = search(url, dict(ROUND_TRIP, limit=200)).json()["data"]
    segments = [s for item in items for s in item["route"]]
    assert {len(r) for item in items for r in item["routes"]} == {2, 3}
    assert any(s["operating_carrier"] != s["airline"] for s in segments)
    assert len({s["airline"] for s in segments}) > 2
    assert len({s["dTime"] % 86400 for s in segments}) > 5


def test_same_query_same_answer(url):
    first = search(url, dict(ROUND_TRIP, limit=30))
    second = search(url, dict(ROUND_TRIP, limit=30))
    # Offers expire a fixed time after they are made: the two searches may
    # fall in different seconds.
    expiry = re.compile(rb'"expires_at": "[^"]*"')
    assert expiry.sub(b"", first.content) == expiry.sub(b"", second.content)
    assert expiry.search(first.content)


def test_adults_multiply_the_price(url):
    one = search(url, dict(ONE_WAY, limit=1)).json()["data"][0]
    three = search(url, dict(ONE_WAY, limit=1, adults=3)).json()["data"][0]
    assert one["id"] == three["id"]
    assert abs(three["conversion"]["EUR"] - 3 * one["conversion"]["EUR"]) <= 2


@pytest.mark.parametrize("limit, expected", [(1, 1), (7, 7), (200, 200)])
def test_limit(url, limit, expected):
    query = dict(ROUND_TRIP, date_to=day(60), return_to=day(90), limit=limit)
    assert len(search(url, query).json()["data"]) == expected


def trip_seconds(item):
    total = item["aTime"] - item["dTime"]
    if item["return_duration"]:
        total += leg_seconds(item["return_duration"])
    return total


@pytest.mark.parametrize("query", [ONE_WAY, ROUND_TRIP], ids=["oneway", "round"])
@pytest.mark.parametrize("sort", ["price", "duration", "quality", "date"])
def test_sort(url, query, sort):
    items = search(url, dict(query, sort=sort, limit=60)).json()["data"]
    assert len(items) > 10
    prices = [item["conversion"]["EUR"] for item in items]
    durations = [trip_seconds(item) for item in items]
    if sort == "price":
        assert prices == sorted(prices)
    elif sort == "duration":
        assert durations == sorted(durations)
    elif sort == "date":
        assert [i["dTime"] for i in items] == sorted(i["dTime"] for i in items)
    else:
        # A blend of both: a later itinerary is never cheaper and shorter,
        # and the order is neither the cheapest-first nor the
        # shortest-first one.
        for i in range(len(items)):
            for j in range(i + 1, len(items)):
                assert not (prices[j] < prices[i] and durations[j] < durations[i])
        ids = [item["id"] for item in items]
        for other in ("price", "duration"):
            answer = search(url, dict(query, sort=other, limit=60)).json()
            assert ids != [item["id"] for item in answer["data"]]


def test_default_sort_is_price_and_unknown_parameters_are_ignored(url):
    plain = search(url, ONE_WAY).json()
    extra = search(url, dict(ONE_WAY, sort="price", limit=10, colour="blue")).json()
    assert len(plain["data"]) == 10
    assert plain["data"] == extra["data"]
    lower = dict(ONE_WAY, fly_from="osl", fly_to="fco")
    assert search(url, lower).json()["data"] == plain["data"]


LONG = "A" * 65


@pytest.mark.parametrize(
    "change, message",
    [
        ({"fly_from": "XXX"}, "fly_from 'XXX' is not a known airport code"),
        ({"fly_to": "ROME"}, "fly_to 'ROME' is not a three-letter"),
        ({"fly_from": None}, "Missing required parameter 'fly_from'"),
        ({"flight_type": None}, "Missing required parameter 'flight_type'"),
        ({"fly_to": "osl"}, "fly_from and fly_to are both 'OSL'"),
        ({"date_from": "2027-02-30"}, "date_from '2027-02-30' is not a date"),
        ({"date_to": "20270314"}, "date_to '20270314' is not a date"),
        ({"date_from": day(-1)}, "date_from '{}' is in the past".format(day(-1))),
        ({"date_to": day(29)}, "date_to '{}' is before date_from '{}'".format(day(29), day(30))),
        ({"date_to": day(30 + 366)}, "is longer than 366 days"),
        ({"date_to": day(5000), "date_from": day(4900)}, "days ahead"),
        ({"return_from": None}, "Missing required parameter 'return_from'"),
        (
            {"return_from": day(20), "return_to": day(25)},
            "return_to '{}' is before date_from".format(day(25)),
        ),
        ({"return_to": "soon"}, "return_to 'soon' is not a date"),
        ({"flight_type": "multi"}, "flight_type 'multi' is not one of round"),
        ({"sort": "cheapest"}, "sort 'cheapest' is not one of price"),
        ({"limit": "0"}, "limit '0' is not a whole number from 1 to 200"),
        ({"limit": "201"}, "limit '201' is not a whole number from 1 to 200"),
        ({"limit": "1e2"}, "limit '1e2' is not a whole number"),
        ({"limit": "-5"}, "limit '-5' is not a whole number"),
        ({"adults": "10"}, "adults '10' is not a whole number from 1 to 9"),
        ({"curr": "XYZ"}, "curr 'XYZ' is not an ISO 4217 currency code"),
        ({"curr": "EURO"}, "curr 'EURO' is not an ISO 4217 currency code"),
        ({"curr": "XAU"}, "curr 'XAU' has no demo exchange rate"),
        ({"fly_from": LONG}, "'fly_from' is longer than 64 characters"),
        ({"note": LONG}, "'note' is longer than 64 characters"),
        ({"limit": ["5", "6"]}, "Parameter 'limit' is given more than once"),
        (
            {"pad{}".format(n): "x" * 60 for n in range(40)},
            "query string is longer than 2048 characters",
        ),
    ],
)
def test_bad_query_is_refused(url, change, message):
    query = dict(ROUND_TRIP)
    query.update(change)
    query = {k: v for k, v in query.items() if v is not None}
    response = search(url, query)
    assert response.status_code == 400
    assert message in response.json()["error"]


@pytest.mark.parametrize("path", ["/", "/search/x", "/etc/passwd"])
def test_other_paths_are_not_found(url, path):
    response = requests.get(url.replace("/search", path), timeout=10)
    assert response.status_code == 404
    assert "/search" in response.json()["error"]


@pytest.mark.parametrize("method", ["POST", "PUT", "DELETE", "PATCH", "OPTIONS", "HEAD"])
def test_other_methods_are_not_allowed(url, method):
    response = requests.request(method, url, params=ONE_WAY, data="x=1", timeout=10)
    assert response.status_code == 405
    assert response.headers["Allow"] == "GET"
    if method != "HEAD":
        assert method in response.json()["error"]


def test_handler_failure_answers_500(url, monkeypatch):
    def broken(self, query):
        raise RuntimeError("boom")

    monkeypatch.setattr(DemoSource, "search", broken)
    response = search(url, ONE_WAY)
    assert response.status_code == 500
    assert "failed" in response.json()["error"]
    monkeypatch.undo()
    assert search(url, ONE_WAY).status_code == 200


def test_embedded_service_stops_on_close():
    with service.start_embedded() as running:
        assert running.url.startswith("http://127.0.0.1:")
        assert search(running.url, ONE_WAY).status_code == 200
    with pytest.raises(requests.ConnectionError):
        search(running.url, ONE_WAY)
    running.close()  # a second close is harmless


def test_service_starts_and_stops_without_reading_reference_data(monkeypatch):
    def unneeded():
        raise AssertionError("reference data read before a query needs it")

    monkeypatch.setattr(reference, "airports", unneeded)
    monkeypatch.setattr(reference, "currencies", unneeded)
    with service.start_embedded() as running:
        other_path = running.url.replace("/search", "/other")
        assert requests.get(other_path, timeout=10).status_code == 404
        assert search(running.url, ONE_WAY).status_code == 500  # the first query reads it


def start_standalone(tmp_path, *args):
    # Run from an empty folder so that the source tree does not shadow
    # the installed package.
    return subprocess.Popen(
        [sys.executable, "-m", "skarvel.service"] + list(args),
        cwd=str(tmp_path),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
    )


@pytest.mark.parametrize("flag", ["-h", "--help"])
def test_standalone_service_gives_its_help(tmp_path, flag):
    out, err = start_standalone(tmp_path, flag).communicate(timeout=60)
    assert out.startswith("Usage: python -m skarvel.service [OPTIONS]") and "--port" in out, err
    assert err == ""


@pytest.mark.parametrize("stop, exit_code", [(signal.SIGTERM, 0), (signal.SIGINT, 130)])
def test_standalone_service_answers_until_stopped(tmp_path, stop, exit_code):
    process = start_standalone(tmp_path, "--port", "0")
    try:
        banner = process.stdout.readline()
        found = re.search(r"http://127\.0\.0\.1:\d+/search", banner)
        assert found, banner
        response = search(found.group(0), ONE_WAY)
        assert response.status_code == 200
        assert response.json()["demo"] is True
        process.send_signal(stop)
        assert process.wait(timeout=10) == exit_code
        assert "Traceback" not in process.stderr.read()
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        process.stdout.close()
        process.stderr.close()


def test_standalone_service_reports_a_busy_port(tmp_path):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        port = taken.getsockname()[1]
        process = start_standalone(tmp_path, "--port", str(port))
        out, err = process.communicate(timeout=20)
    assert process.returncode == 1
    assert err.startswith("Error: cannot listen on 127.0.0.1:{}".format(port))
    assert "Traceback" not in err


def test_bad_query_message_is_one_json_sentence_naming_the_parameter(url):
    body = search(url, dict(ONE_WAY, fly_to="QQQ")).content
    assert json.loads(body.decode("utf-8")) == {
        "error": "fly_to 'QQQ' is not a known airport code.",
        "parameter": "fly_to",
    }


@functools.lru_cache(maxsize=None)
def airport_zone(airport):
    import airportsdata

    try:
        import zoneinfo
    except ImportError:
        from backports import zoneinfo

    return zoneinfo.ZoneInfo(airportsdata.load("IATA")[airport]["tz"])


def local_date(epoch, airport):
    return datetime.datetime.fromtimestamp(epoch, airport_zone(airport)).date().isoformat()


def test_cheapest_per_date_one_way(url):
    window = dict(ONE_WAY, date_from=day(30), date_to=day(36), limit=200)
    cheapest = search(url, dict(window, cheapest_per="date")).json()["data"]
    everything = search(url, window).json()["data"]
    dates = [item["departure_date"] for item in cheapest]
    assert dates == sorted(set(dates)) and set(dates) <= {day(n) for n in range(30, 37)}
    for item in cheapest:
        assert local_date(item["dTime"], item["flyFrom"]) == item["departure_date"]
        # No itinerary of the whole answer leaving that local date is cheaper.
        same_day = [
            other["price"]
            for other in everything
            if local_date(other["dTime"], other["flyFrom"]) == item["departure_date"]
        ]
        assert all(item["price"] <= price for price in same_day)


def test_cheapest_per_date_round_trip_is_a_grid_of_pairs(url):
    query = dict(
        ROUND_TRIP,
        date_from=day(30),
        date_to=day(32),
        return_from=day(33),
        return_to=day(35),
        cheapest_per="date",
        limit=200,
    )
    cells = [
        (item["departure_date"], item["return_date"]) for item in search(url, query).json()["data"]
    ]
    assert cells == sorted(set(cells))
    assert len(cells) >= 6 and {first for first, _ in cells} <= {day(30), day(31), day(32)}


def test_city_codes_are_places_of_the_query(url):
    answer = search(url, dict(ONE_WAY, fly_from="LON", fly_to="ROM", limit=80)).json()["data"]
    assert {item["flyFrom"] for item in answer} <= {"LHR", "LGW", "STN", "LTN", "LCY", "SEN"}
    assert {item["flyTo"] for item in answer} <= {"FCO", "CIA"}
    refused = search(url, dict(ONE_WAY, fly_from="LON", fly_to="LHR"))
    assert refused.status_code == 400 and refused.json()["parameter"] == "fly_to"


class _Proxy:
    """A proxy on loopback that refuses every request it is asked to pass on,
    and keeps what it was asked."""

    def __init__(self):
        import http.server
        import threading

        asked = self.asked = []

        class Refusing(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                asked.append(self.path)
                self.send_response(502)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Refusing)
        self.url = "http://127.0.0.1:{}".format(self.server.server_address[1])
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def test_a_proxy_set_for_the_network_is_not_asked_for_the_in_process_services(skarvel_env):
    from support.commands import skarvel_process

    proxy = _Proxy()
    try:
        env = dict(skarvel_env, HTTP_PROXY=proxy.url, http_proxy=proxy.url, NO_PROXY="example.com")
        trip = ["--from", "OSL", "--to", "FCO", "--depart", day(30), "--one-way"]
        for args in (trip + ["--save"], trip + ["--view", "json"], ["show"]):
            process = skarvel_process(args, env)
            out, err = process.communicate(timeout=120)
            assert process.returncode == 0, err
            assert "Error" not in err
        assert proxy.asked == []
    finally:
        proxy.close()


def test_no_proxy_names_the_running_services_and_is_given_back(monkeypatch):
    import os

    bypass = service._ProxyBypass()  # the one of this process counts the fixtures' services too
    monkeypatch.delenv("no_proxy", raising=False)
    monkeypatch.setenv("NO_PROXY", "example.com, .internal")
    bypass.add("127.0.0.1")
    bypass.add("127.0.0.1")
    bypass.add("::1")
    assert os.environ["no_proxy"] == "example.com, .internal,127.0.0.1,::1"
    bypass.remove("127.0.0.1")
    bypass.remove("::1")
    assert os.environ["no_proxy"] == "example.com, .internal,127.0.0.1"  # one still runs
    bypass.remove("127.0.0.1")
    assert "no_proxy" not in os.environ and os.environ["NO_PROXY"] == "example.com, .internal"
    monkeypatch.setenv("no_proxy", "")
    bypass.add("127.0.0.1")
    assert os.environ["no_proxy"] == "127.0.0.1"
    bypass.remove("127.0.0.1")
    assert os.environ["no_proxy"] == ""
