import json
import os

import pytest
from support import builders
from support.builders import ROUND_TRIP_INFO

from skarvel import settings, tripscope
from skarvel.common.config import Value
from skarvel.common.errors import InputError, UsageProblem
from skarvel.search import run

pytestmark = pytest.mark.usefixtures("skarvel_home")


def write_config(folder, content):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "config.json"), "w") as stream:
        stream.write(content if isinstance(content, str) else json.dumps(content))


class FakeEmbedded:
    url = "http://127.0.0.1:5/search"

    def close(self):
        pass


@pytest.fixture
def builtin(monkeypatch):
    from skarvel.service import server as service

    started = []
    monkeypatch.setattr(
        service, "start_embedded", lambda **options: started.append(1) or FakeEmbedded()
    )
    return started


@pytest.mark.parametrize(
    "override, env, config, expected",
    [
        (
            "http://a.example/s",
            "http://b.example/s",
            {"api_url": "http://c.example/s"},
            "http://a.example/s",
        ),
        (None, "http://b.example/s", {"api_url": "http://c.example/s"}, "http://b.example/s"),
        (None, None, {"api_url": "https://c.example/s"}, "https://c.example/s"),
        (None, None, {}, FakeEmbedded.url),
    ],
)
def test_endpoint_precedence(builtin, skarvel_home, monkeypatch, override, env, config, expected):
    if env:
        monkeypatch.setenv("SKARVEL_API_URL", env)
    write_config(skarvel_home, config)
    given = Value(override, "--api-url") if override else None
    with run.activate(run.Run(api_url=given)):
        assert settings.get_api_endpoints(endpoint="default") == expected
        assert settings.get_api_endpoints(endpoint="default") == expected
    assert builtin == ([1] if expected == FakeEmbedded.url else [])


@pytest.mark.parametrize(
    "url",
    [
        "ftp://example.com/search",
        "example.com/search",
        "http://",
        "file:///etc/passwd",
        "http://[::1/search",
        "http://example.com:0/search",
        "http://example.com:http/search",
        "http://:80/search",
    ],
)
def test_endpoint_must_be_http(monkeypatch, url):
    monkeypatch.setenv("SKARVEL_API_URL", url)
    with pytest.raises(InputError, match="not an http:// or https:// URL"):
        settings.get_api_endpoints(endpoint="default")


@pytest.mark.parametrize("content", ["{not json", "[1, 2]"])
def test_unreadable_config_is_a_usage_problem(skarvel_home, content):
    write_config(skarvel_home, content)
    with pytest.raises(UsageProblem, match="config.json"):
        settings.get_api_endpoints(endpoint="default")


def test_default_currency_from_config(skarvel_home):
    assert settings.default_currency().value == "EUR"
    write_config(skarvel_home, {"currency": "nok"})
    assert settings.default_currency() == (
        "nok",
        "'currency' in {}".format(os.path.join(skarvel_home, "config.json")),
    )


ROUND = ROUND_TRIP_INFO


@pytest.mark.parametrize(
    "trip, currency, rows, sort, expected",
    [
        (
            ROUND,
            "NOK",
            5,
            "duration",
            {
                "fly_from": "OSL",
                "fly_to": "FCO",
                "date_from": "2027-03-14",
                "date_to": "2027-03-16",
                "flight_type": "round",
                "return_from": "2027-03-21",
                "return_to": "2027-03-21",
                "curr": "NOK",
                "limit": 5,
                "sort": "duration",
                "adults": 2,
            },
        ),
        (
            dict(ROUND, round_trip=False, return_from=None, return_to=None, adults=1),
            "EUR",
            None,
            None,
            {
                "fly_from": "OSL",
                "fly_to": "FCO",
                "date_from": "2027-03-14",
                "date_to": "2027-03-16",
                "flight_type": "oneway",
                "curr": "EUR",
                "adults": 1,
            },
        ),
    ],
)
def test_generate_payload(trip, currency, rows, sort, expected):
    assert (
        settings.generate_payload(data=trip, currency_code=currency, fetch_rows=rows, sort=sort)
        == expected
    )


@pytest.mark.parametrize(
    "rows, sort", [(0, None), (201, None), (True, None), ("5", None), (None, "cheapest")]
)
def test_generate_payload_rejects_bad_rows_and_sort(rows, sort):
    with pytest.raises(InputError):
        settings.generate_payload(data=ROUND, currency_code="EUR", fetch_rows=rows, sort=sort)


def test_header_has_a_title_per_route_row_cell():
    segment = builders.segment(aTime=60, airline="LH", operating_carrier="LH")
    outbound, _ = tripscope.route_details(route_plan=[segment], leg="outbound")
    assert outbound[0] is settings.leg_details_header
    assert len(outbound[0]) == len(outbound[1])
