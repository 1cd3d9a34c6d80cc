"""Settings of a search: the service URL, the query parameters, the table layout."""

from typing import Optional
from urllib.parse import urlsplit

from . import protocol
from .common import config
from .common.config import Value
from .common.errors import InputError, UsageProblem
from .common.redaction import redact_url
from .trip import filters

API_URL_ENV = "SKARVEL_API_URL"
TIMEOUT_ENV = "SKARVEL_TIMEOUT"

# Width of the "~" line that closes every itinerary.
max_col_length = 80
# Seconds to wait for the service, unless the run says otherwise (--timeout).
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


def default_currency() -> Value:
    """The currency used when none is asked for: the config file's, else EUR."""
    return config.text_value("currency") or Value(protocol.DEFAULT_CURRENCY, "the default")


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
    for found in (given, config.env_value(API_URL_ENV), config.file_value("api_url")):
        if found is not None and found.value:
            validate_api_url(found)
            return found
    return None


def get_api_endpoints(endpoint: str = "default") -> str:
    """URL of the flight-search service of this search.

    The configured one (see `configured_api_url`), else the built-in demo
    service, started on first use.
    """
    if endpoint != "default":
        raise UsageProblem("unknown service endpoint {!r}; only 'default' exists".format(endpoint))
    from .search import run

    return run.current().service_url()


def generate_payload(
    data: Optional[dict] = None,
    currency_code: Optional[str] = None,
    fetch_rows: Optional[int] = None,
    sort: Optional[str] = None,
) -> dict:
    """Query parameters of one search for the trip information `data`."""
    round_trip = bool(data["round_trip"])
    payload = {
        protocol.FLY_FROM: data["fly_from"],
        protocol.FLY_TO: data["fly_to"],
        protocol.DATE_FROM: data["date_from"],
        protocol.DATE_TO: data["date_to"],
        protocol.FLIGHT_TYPE: protocol.ROUND if round_trip else protocol.ONE_WAY,
    }
    if round_trip:
        payload[protocol.RETURN_FROM] = data["return_from"]
        payload[protocol.RETURN_TO] = data["return_to"]
    if currency_code is not None:
        payload[protocol.CURRENCY] = currency_code
    if fetch_rows is not None:
        if (
            isinstance(fetch_rows, bool)
            or not isinstance(fetch_rows, int)
            or not protocol.MIN_LIMIT <= fetch_rows <= protocol.MAX_LIMIT
        ):
            raise InputError(
                "the number of rows must be a whole number from {}, not {!r}".format(
                    protocol.range_text(protocol.MIN_LIMIT, protocol.MAX_LIMIT), fetch_rows
                )
            )
        payload[protocol.LIMIT] = fetch_rows
    if sort is not None:
        if sort not in protocol.SORTS:
            raise InputError(
                "cannot sort by {!r}; choose one of {}".format(sort, ", ".join(protocol.SORTS))
            )
        payload[protocol.SORT] = sort
    if data.get("adults") is not None:
        payload[protocol.ADULTS] = data["adults"]
    payload.update(filters.filter_payload(data))
    return payload
