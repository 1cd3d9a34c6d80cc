"""Redaction of the service URL's secrets: a URL as it may be shown, and
every text of a debug record masked by the Redactor."""

import pytest

from skarvel.common import redaction
from skarvel.common.redaction import Redactor

pytestmark = pytest.mark.usefixtures("skarvel_home")


@pytest.mark.parametrize(
    "url, redacted, location",
    [
        (
            "http://127.0.0.1:8080/search",
            "http://127.0.0.1:8080/search",
            "http://127.0.0.1:8080/search",
        ),
        (
            "https://ann:s3cret@flights.example/v2/search?token=abc&x=",
            "https://***@flights.example/v2/search?token=***&x=***",
            "https://***@flights.example/v2/search",
        ),
        (
            "http://ann@flights.example/search?abc123",
            "http://***@flights.example/search?***",
            "http://***@flights.example/search",
        ),
        (
            "http://flights.example/a@b?next=c@d",
            "http://flights.example/a@b?next=***",
            "http://flights.example/a@b",
        ),
        ("http://ann:s3cret@[::1/search", "http://***@[::1/search", "http://***@[::1/search"),
    ],
)
def test_credentials_are_masked_in_urls(url, redacted, location):
    assert redaction.redact_url(url) == redacted
    assert redaction.service_location(url) == location


def test_redactor_masks_only_the_service_urls_secrets():
    redact = Redactor()
    redact.add_url("http://ann:s3cret@127.0.0.1:9/search?token=t0k&key=t0k2&bare")
    record = (
        'http://127.0.0.1:9 "GET /search?token=t0k&key=t0k2&bare&fly_from=OSL HTTP/1.1" 200; '
        "url=http://ann:s3cret@127.0.0.1:9/search, other http://bob:pw@example.com/"
    )
    assert redact(record) == (
        'http://127.0.0.1:9 "GET /search?token=***&key=***&***&fly_from=OSL HTTP/1.1" 200; '
        "url=http://***@127.0.0.1:9/search, other http://***@example.com/"
    )
