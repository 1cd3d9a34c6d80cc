"""Where a search goes: the service URL the user configured, checked."""

from typing import Optional
from urllib.parse import urlsplit

from ..common import config
from ..common.config import Value
from ..common.errors import InputError
from ..common.redaction import redact_url

API_URL_ENV = "SKARVEL_API_URL"
API_URL_KEY = "api_url"
TIMEOUT_ENV = "SKARVEL_TIMEOUT"
# Seconds to wait for the service, unless the run says otherwise (--timeout).
DEFAULT_TIMEOUT = 30.0


def validate_api_url(url: Value) -> str:
    """The URL of `url` if it is an http or https URL with a host, else InputError naming its origin."""
    try:
        parts = urlsplit(url.value) if isinstance(url.value, str) else None
        usable = (
            parts is not None
            and parts.scheme in ("http", "https")
            and bool(parts.hostname)
            and (parts.port is None or parts.port > 0)
        )
    except ValueError:  # a bad IPv6 literal, a port that is not a number or out of range
        usable = False
    if not usable:
        raise InputError(
            "{}: the service URL {!r} is not an http:// or https:// URL; "
            "give one like http://127.0.0.1:8080/search".format(url.origin, redact_url(url.value))
        )
    return url.value


def configured_api_url(given: Optional[Value] = None) -> Optional[Value]:
    """The service URL the user configured, checked, or None if they configured none.

    In order: `given` (the command line's --api-url), $SKARVEL_API_URL,
    "api_url" in the config file.
    """
    for found in (given, config.env_value(API_URL_ENV), config.file_value(API_URL_KEY)):
        if found is not None and found.value:
            validate_api_url(found)
            return found
    return None
