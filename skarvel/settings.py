"""The companion `flight_control` imports as `settings`: the service URL of
the search, its query parameters, the table layout."""

from typing import Any, Mapping, Optional

from . import protocol
from .common.errors import InputError, UsageProblem
from .search import run
from .search.currency import default_currency
from .search.endpoint import (
    API_URL_ENV,
    DEFAULT_TIMEOUT,
    TIMEOUT_ENV,
    configured_api_url,
    validate_api_url,
)
from .trip import filters, nearby

__all__ = [
    "API_URL_ENV",
    "TIMEOUT_ENV",
    "configured_api_url",
    "default_currency",
    "generate_payload",
    "get_api_endpoints",
    "leg_details_header",
    "max_col_length",
    "request_timeout",
    "validate_api_url",
]

# Width of the "~" line that closes every itinerary.
max_col_length = 80
# Seconds to wait for the service, unless the run says otherwise (--timeout).
request_timeout = DEFAULT_TIMEOUT
# One title per cell of a route row, in the row's order.
leg_details_header = [
    "Airports",
    "Times (UTC)",
    "Flight",
    "Airline",
    "Operating flight",
    "Operated by",
]


def get_api_endpoints(endpoint: str = "default") -> str:
    """URL of the flight-search service of this search.

    The configured one (see `configured_api_url`), else the built-in demo
    service, started on first use.
    """
    if endpoint != "default":
        raise UsageProblem("unknown service endpoint {!r}; only 'default' exists".format(endpoint))
    return run.current().service_url()


def generate_payload(
    data: Optional[Mapping[str, Any]] = None,
    currency_code: Optional[str] = None,
    fetch_rows: Optional[int] = None,
    sort: Optional[str] = None,
) -> dict:
    """Query parameters of one search for the trip information `data`."""
    if data is None:
        raise TypeError("generate_payload() needs the trip information as data")
    round_trip = bool(data["round_trip"])
    legs = data.get("legs")
    payload: dict
    if legs:
        payload = {
            protocol.FLIGHT_TYPE: protocol.MULTI_CITY,
            protocol.MULTI_CITY_LEGS: protocol.LEG_SEPARATOR.join(
                protocol.LEG_PART_SEPARATOR.join(
                    (leg["fly_from"], leg["fly_to"], leg["date_from"], leg["date_to"])
                )
                for leg in legs
            ),
        }
    else:
        fly_from, fly_to = data["fly_from"], data["fly_to"]
        if nearby.has_nearby(data):
            fly_from, fly_to = nearby.place_values(data)
        payload = {
            protocol.FLY_FROM: fly_from,
            protocol.FLY_TO: fly_to,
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
