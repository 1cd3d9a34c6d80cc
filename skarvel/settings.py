"""Configuration: the service URL, query parameters, table layout and limits."""

import json
import os
import re
from urllib.parse import urlsplit, urlunsplit

import click

from .errors import InputError, ServiceError, UsageProblem

APP_NAME = "skarvel"
CONFIG_FILE_NAME = "config.json"
API_URL_ENV = "SKARVEL_API_URL"
DEFAULT_CURRENCY = "EUR"
SORT_CHOICES = ("price", "duration", "quality", "date")
MAX_ROWS = 200

# Width of the "~" line that closes every itinerary.
max_col_length = 80
# Seconds to wait for the service; the command line rebinds it (--timeout).
request_timeout = 30.0
# One title per cell of a route row, in the row's order.
leg_details_header = [
    "Airports",
    "Times (UTC)",
    "Flight",
    "Airline",
    "Operating flight",
    "Operated by",
]

# Set by the command line (--api-url, or the URL of the built-in service it
# started); takes precedence over the environment and the config file.
api_url_override = None

_USERINFO = re.compile(r"[^/\s@]+@")


def config_dir():
    return click.get_app_dir(APP_NAME)


def config_path():
    return os.path.join(config_dir(), CONFIG_FILE_NAME)


def load_config():
    """The user's config file as a dict; {} when there is none."""
    path = config_path()
    try:
        with open(path, encoding="utf-8") as stream:
            config = json.load(stream)
    except FileNotFoundError:
        return {}
    except (OSError, ValueError) as exc:
        raise UsageProblem(
            "cannot read the config file {}: {}; fix or remove it".format(path, _reason(exc))
        )
    if not isinstance(config, dict):
        raise UsageProblem(
            "the config file {} must hold a JSON object; fix or remove it".format(path)
        )
    return config


def default_currency():
    """The currency used when none is asked for: the config file's, else EUR."""
    currency = load_config().get("currency", DEFAULT_CURRENCY)
    if not isinstance(currency, str):
        raise UsageProblem(
            "the config file {} has a currency that is not a text: {!r}".format(config_path(), currency)
        )
    return currency


def validate_api_url(url):
    """Return `url` if it is an http or https URL with a host, else raise."""
    try:
        parts = urlsplit(url) if isinstance(url, str) else None
        usable = (parts is not None and parts.scheme in ("http", "https")
                  and bool(parts.hostname) and (parts.port is None or parts.port > 0))
    except ValueError:  # a bad IPv6 literal, a port that is not a number or out of range
        usable = False
    if not usable:
        raise InputError(
            "the service URL {!r} is not an http:// or https:// URL; "
            "give one like http://127.0.0.1:8080/search".format(redact_url(url))
        )
    return url


def redact_url(url):
    """`url` with its user name, password and query values masked as ***."""
    if not isinstance(url, str):
        return url
    try:
        parts = urlsplit(url)
    except ValueError:
        return _USERINFO.sub("***@", url)
    netloc = parts.netloc
    if "@" in netloc:
        netloc = "***@" + netloc.rpartition("@")[2]
    query = "&".join(_masked_parameter(part) for part in parts.query.split("&")) if parts.query else ""
    return urlunsplit((parts.scheme, netloc, parts.path, query, parts.fragment))


def _masked_parameter(part):
    name, equals, _ = part.partition("=")
    return name + "=***" if equals else "***"


def service_location(url):
    """Scheme, host and path of a service URL for messages, credentials masked, no query."""
    if not url:
        return ""
    redacted = redact_url(url)
    try:
        parts = urlsplit(redacted)
    except ValueError:
        return redacted
    return "{}://{}{}".format(parts.scheme, parts.netloc, parts.path)


def configured_api_url():
    """The service URL the user configured, or None if they configured none."""
    if api_url_override:
        return validate_api_url(api_url_override)
    from_env = os.environ.get(API_URL_ENV)
    if from_env:
        return validate_api_url(from_env)
    from_file = load_config().get("api_url")
    if from_file:
        return validate_api_url(from_file)
    return None


def get_api_endpoints(endpoint="default"):
    """URL of the flight-search service.

    In order: the command line's choice, $SKARVEL_API_URL, "api_url" in the
    config file, else the built-in demo service, started on first use.
    """
    if endpoint != "default":
        raise UsageProblem("unknown service endpoint {!r}; only 'default' exists".format(endpoint))
    url = configured_api_url()
    if url is not None:
        return url
    return _builtin_service_url()


def _builtin_service_url():
    try:
        from . import service
    except ImportError as exc:
        raise ServiceError(
            "no flight-search service is configured and the built-in one is unavailable ({}); "
            "give one with --api-url or {}".format(exc, API_URL_ENV)
        )
    # Started once per process and left running in its daemon thread; the
    # command line starts and stops its own instance instead.
    global api_url_override
    api_url_override = service.start_embedded().url
    return api_url_override


def generate_payload(data=None, currency_code=None, fetch_rows=None, sort=None):
    """Query parameters of one search for the trip information `data`."""
    round_trip = bool(data["round_trip"])
    payload = {
        "fly_from": data["fly_from"],
        "fly_to": data["fly_to"],
        "date_from": data["date_from"],
        "date_to": data["date_to"],
        "flight_type": "round" if round_trip else "oneway",
    }
    if round_trip:
        payload["return_from"] = data["return_from"]
        payload["return_to"] = data["return_to"]
    if currency_code is not None:
        payload["curr"] = currency_code
    if fetch_rows is not None:
        if isinstance(fetch_rows, bool) or not isinstance(fetch_rows, int) or not 1 <= fetch_rows <= MAX_ROWS:
            raise InputError("the number of rows must be a whole number from 1 to {}, not {!r}".format(MAX_ROWS, fetch_rows))
        payload["limit"] = fetch_rows
    if sort is not None:
        if sort not in SORT_CHOICES:
            raise InputError("cannot sort by {!r}; choose one of {}".format(sort, ", ".join(SORT_CHOICES)))
        payload["sort"] = sort
    if data.get("adults") is not None:
        payload["adults"] = data["adults"]
    return payload


def _reason(exc):
    if isinstance(exc, OSError) and exc.strerror:
        return exc.strerror
    return str(exc)
