"""The service's answer checked before anything is printed or saved: every
key the parser reads, with the types and ranges it can show."""

import math
import re
from typing import Optional

from . import builtin_failures, protocol, utils
from .errors import ServiceError

# Longest text of a service's error message that is shown.
MAX_ERROR_TEXT = 200
# A JSON escape of a UTF-16 surrogate; only such answers can decode to text
# with a lone surrogate, which no terminal or file can take.
_SURROGATE_ESCAPE = re.compile(rb"\\u[dD][89a-fA-F]")


def check_response(response, service: str, round_trip: Optional[bool], run=None) -> dict:
    """The decoded answer of an HTTP response from `service` (its name in
    messages); ServiceError if it is an error or unusable. `round_trip` is
    None when the kind of trip is not known; `run` is the search's run."""
    status = response.status_code
    if status >= 400:
        failure = builtin_failures.duffel_failure(response, run)
        raise failure or ServiceError(error_status_message(response, service))
    try:
        answer = response.json()
    except ValueError:
        content_type = utils.one_line(
            response.headers.get("Content-Type") or "no content type", MAX_ERROR_TEXT
        )
        raise ServiceError(
            "{} answered something that is not JSON ({}); check that --api-url points "
            "to a flight-search service".format(service, content_type)
        ) from None
    except RecursionError:
        raise ServiceError(
            "{} answered JSON nested too deeply to read; try again or use another service".format(
                service
            )
        ) from None
    if _SURROGATE_ESCAPE.search(response.content):
        answer = without_lone_surrogates(answer)
    check_answer(answer, service, round_trip)
    return answer


def error_status_message(response, service: str) -> str:
    status = response.status_code
    detail = service_error_text(response)
    advice = (
        "check the search's answers"
        if status < 500
        else "try again later or use another service with --api-url"
    )
    reason = utils.one_line(response.reason or "", MAX_ERROR_TEXT)
    return "{} answered {} {}{}; {}".format(
        service, status, reason, ": " + detail if detail else "", advice
    ).replace(" :", ":")


def service_error_text(response) -> str:
    """The service's own sentence about an error, cleaned and cut, or ""."""
    try:
        body = response.json()
    except (ValueError, RecursionError):
        return ""
    if isinstance(body, dict) and isinstance(body.get("error"), str):
        return utils.one_line(body["error"], MAX_ERROR_TEXT)
    return ""


def check_answer(answer, service: str, round_trip: Optional[bool]) -> None:
    """ServiceError naming the first flaw of a decoded answer, if any."""
    if not isinstance(answer, dict) or not isinstance(answer.get("data"), list):
        raise ServiceError(
            "{} answered without a 'data' list of itineraries; check that --api-url points "
            "to a flight-search service".format(service)
        )
    for number, itinerary in enumerate(answer["data"], 1):
        problem = _itinerary_problem(itinerary, round_trip)
        if problem:
            raise ServiceError(
                "itinerary {} of the answer of {} {}".format(number, service, problem)
            )


def without_lone_surrogates(value):
    if isinstance(value, str):
        return value.encode("utf-16", "surrogatepass").decode("utf-16", "replace")
    if isinstance(value, list):
        return [without_lone_surrogates(item) for item in value]
    if isinstance(value, dict):
        return {
            without_lone_surrogates(key): without_lone_surrogates(item)
            for key, item in value.items()
        }
    return value


def _is_number(value) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _time_problem(value, key: str) -> Optional[str]:
    """Why `value` cannot be the time `key` (seconds since 1970, UTC), or None."""
    if not _is_number(value):
        return "a {!r} that is not a number".format(key)
    if not (math.isfinite(value) and 0 <= value <= protocol.LATEST_TIME):
        return "a {!r} of {!r} that is not a time from 1970 to 9999".format(key, value)
    return None


def _itinerary_problem(itinerary, round_trip: Optional[bool]) -> Optional[str]:
    """What makes one itinerary unreadable, or None."""
    if not isinstance(itinerary, dict):
        return "is not an object"
    keys = protocol.ITINERARY_KEYS + (protocol.ROUND_TRIP_KEYS if round_trip is not False else ())
    for key in keys:
        if key not in itinerary:
            return "lacks the key {!r}".format(key)
    for key in ("dTime", "aTime"):
        problem = _time_problem(itinerary[key], key)
        if problem:
            return "has " + problem
    routes = itinerary["routes"]
    legs = 2 if round_trip else 1
    if (
        not isinstance(routes, list)
        or len(routes) < legs
        or not all(
            isinstance(places, list) and all(isinstance(place, str) for place in places)
            for places in routes[:legs]
        )
    ):
        return "has 'routes' that are not {} list(s) of airport codes".format(legs)
    if not isinstance(itinerary["conversion"], dict):
        return "has a 'conversion' that is not an object"
    route = itinerary["route"]
    if not isinstance(route, list):
        return "has a 'route' that is not a list"
    for number, segment in enumerate(route, 1):
        if not isinstance(segment, dict):
            return "has segment {} of 'route' that is not an object".format(number)
        for key in protocol.SEGMENT_KEYS:
            if key not in segment:
                return "has segment {} of 'route' without the key {!r}".format(number, key)
        for key in ("dTime", "aTime"):
            problem = _time_problem(segment[key], key)
            if problem:
                return "has segment {} of 'route' with {}".format(number, problem)
    if round_trip and not any(segment["return"] == 1 for segment in route):
        return "has no return flight in 'route'"
    return None
