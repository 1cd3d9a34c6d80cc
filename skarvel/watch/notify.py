"""Webhooks: a drop POSTed as JSON to the watch's `--notify` URL, with a
time-out and one retry. The URL may carry credentials: messages name it
only as `service_location` writes it."""

import decimal
from typing import Any, Dict, Optional
from urllib.parse import urlsplit

from ..common.errors import InputError
from ..common.redaction import service_location

# Seconds to connect and to wait for the answer, per attempt.
CONNECT_SECONDS = 5.0
ANSWER_SECONDS = 10.0
ATTEMPTS = 2  # the first and one retry


def check_url(url: str, option: str = "--notify") -> str:
    """`url` if it is an http(s) URL with a host; InputError naming `option` otherwise."""
    try:
        parts = urlsplit(url.strip())
        host = parts.hostname
    except ValueError:
        parts, host = None, None
    if parts is None or parts.scheme.lower() not in ("http", "https") or not host:
        raise InputError(
            "{}: {!r} is not a webhook URL; give an http:// or https:// URL with a host".format(
                option, service_location(url) or url[:40]
            )
        )
    return url.strip()


def number(value: Optional[decimal.Decimal]) -> Any:
    """An amount for JSON: a whole number, or a number with its decimals."""
    if value is None:
        return None
    return int(value) if value == value.to_integral_value() else float(value)


def post(url: str, payload: Dict[str, Any]) -> Optional[str]:
    """POST `payload` as JSON to `url`; None when it was taken (2xx), else
    why not, in words that do not show the URL's credentials."""
    import requests

    where = service_location(url)
    problem = None
    for _ in range(ATTEMPTS):
        try:
            answer = requests.post(
                url,
                json=payload,
                timeout=(CONNECT_SECONDS, ANSWER_SECONDS),
                allow_redirects=False,
                headers={"User-Agent": "skarvel-watch"},
            )
        except requests.exceptions.Timeout:
            problem = "the webhook at {} did not answer in time".format(where)
            continue
        except requests.exceptions.RequestException as exc:
            problem = "cannot reach the webhook at {} ({})".format(where, type(exc).__name__)
            continue
        if 200 <= answer.status_code < 300:
            return None
        problem = "the webhook at {} answered with status {}".format(where, answer.status_code)
        if answer.status_code < 500 and answer.status_code not in (408, 429):
            break  # asking again would be refused again
    return problem
