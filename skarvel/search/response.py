"""The service's answer checked before anything is printed or saved: every
key the parser reads, with the types and ranges it can show."""

import codecs
import json
import math
import re
from typing import Callable, List, NamedTuple, Optional, Tuple

from .. import protocol
from ..common import untrusted
from ..common.errors import InputError, ServiceError, SkarvelError
from ..common.text import one_line
from ..trip import filters
from . import itemwise, sourcing

# Longest text of a service's error message that is shown.
MAX_ERROR_TEXT = 200
# Smaller answers are decoded whole even for a view that reads their
# itineraries one at a time: decoded they take a few megabytes at most, and
# one decode costs less time than the two passes of `_read_by_itinerary`.
AT_A_TIME_BYTES = 1 << 20
# A JSON escape of a UTF-16 surrogate; only such answers can decode to text
# with a lone surrogate, which no terminal or file can take.
_SURROGATE_ESCAPE = re.compile(rb"\\u[dD][89a-fA-F]")


# The command's option for each query parameter a service may name as the
# one at fault.
OPTION_OF_PARAMETER = {
    protocol.FLY_FROM: "--from",
    protocol.FLY_TO: "--to",
    protocol.DATE_FROM: "--depart",
    protocol.DATE_TO: "--depart",
    protocol.RETURN_FROM: "--return",
    protocol.RETURN_TO: "--return",
    protocol.FLIGHT_TYPE: "--one-way",
    protocol.CURRENCY: "--currency",
    protocol.LIMIT: "--rows",
    protocol.SORT: "--sort",
    protocol.ADULTS: "--adults",
    protocol.CHILDREN: "--children",
    protocol.CHEAPEST_PER: "--dates",
    protocol.MULTI_CITY_LEGS: "--leg",
    **filters.OPTION_OF_PARAMETER,
}
# A parameter as the built-in service's sentences name it: `curr=GBP`, a
# name with an underscore (`max_price`), or any name before its quoted
# value (`adults '3'`).
_PARAMETER = re.compile(r"\b([a-z]+(?:_[a-z]+)*)(?:=([A-Za-z0-9.,:-]+)|(?= ')|\b)")


def in_options(text: str) -> str:
    """A sentence of the built-in service with the command's options in
    place of the protocol's parameters ("give max_price in GBP with
    curr=GBP" is "give --max-price in GBP with --currency GBP")."""

    def option_for(match: "re.Match[str]") -> str:
        name, value = match.group(1), match.group(2)
        option = OPTION_OF_PARAMETER.get(name)
        quoted = match.end() < len(text) and text.startswith(" '", match.end())
        if option is None or not (value or "_" in name or name == protocol.CURRENCY or quoted):
            return match.group(0)
        return "{} {}".format(option, value) if value else option

    return _PARAMETER.sub(option_for, text)


def check_response(response, service: str, round_trip: Optional[bool], run=None) -> dict:
    """The decoded answer of an HTTP response from `service` (its name in
    messages); an error if it is an error status or unusable. `round_trip` is
    None when the kind of trip is not known; `run` is the search's run, which
    knows whether the service is skarvel's own."""
    status = response.status_code
    if status >= 400:
        raise error_for_status(response, service, run)
    checked = run.checked_answer(response) if run is not None else None
    if checked is not None:
        return checked
    if run is not None and run.itinerary_at_a_time and not run.builtin:
        streamed = _read_by_itinerary(response, service, round_trip, run)
        if streamed is not None:
            return streamed
    try:
        answer = response.json()
    except ValueError:
        content_type = one_line(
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
    encoding = getattr(response, "encoding", None)
    answer = clean_decoded(answer, response.content, encoding, run.redact if run else None)
    check_answer(answer, service, round_trip, run.multi_city_legs() if run else 0)
    leave_out_unshowable(answer, service)
    return answer


class Cleaning(NamedTuple):
    """What the texts decoded from an answer's bytes may need."""

    surrogates: bool  # lone surrogates taken out
    texts: bool  # control characters and secrets


def cleaning_of(content: bytes, encoding: Optional[str] = None, redact=None) -> Cleaning:
    return Cleaning(
        _has_surrogate_escape(content),
        untrusted.may_need_cleaning(content, encoding or json.detect_encoding(content), redact),
    )


def _has_surrogate_escape(content: bytes) -> bool:
    # From the first escape on: finding it is many times faster than trying
    # the pattern at every byte, and most answers hold none.
    first = content.find(b"\\u")
    return first >= 0 and _SURROGATE_ESCAPE.search(content, first) is not None


def clean_decoded(
    answer,
    content: Optional[bytes],
    encoding: Optional[str] = None,
    redact=None,
    cleaning: Optional[Cleaning] = None,
):
    """The decoded JSON `answer` of `content` with its texts fit for a
    terminal and a file: no lone surrogates, no control characters, none of
    the secrets `redact` knows. `cleaning`: what `cleaning_of` found in
    `content` already."""
    if cleaning is None:
        assert content is not None
        cleaning = cleaning_of(content, encoding, redact)
    if cleaning.surrogates:
        answer = without_lone_surrogates(answer)
    if cleaning.texts:
        answer = untrusted.map_texts(answer, untrusted.text_cleaner(redact))
    return answer


def leave_out_unshowable(answer: dict, service: str) -> None:
    """Takes the itineraries no view can show truthfully out of a checked
    answer; ServiceError if that leaves none of several."""
    reasons = untrusted.leave_out_unshowable(answer, service)
    if reasons and not answer["data"]:
        raise _none_shown(reasons)


def _none_shown(reasons: List[str]) -> ServiceError:
    return ServiceError(
        "no itinerary can be shown: {}{}".format(
            one_line(reasons[0], MAX_ERROR_TEXT),
            " ({} more left out)".format(len(reasons) - 1) if len(reasons) > 1 else "",
        )
    )


def plain_text(response) -> Optional[str]:
    """The text `response.json()` decodes where its body is UTF-8 without a
    mark, read as requests reads it; None for any other body (another
    encoding, one requests would guess, or bytes that are not UTF-8 where
    requests would guess again), or where requests decodes it otherwise
    than with the json module."""
    from requests import models

    if getattr(models, "complexjson", None) is not json:  # simplejson where it is installed
        return None
    content = response.content
    encoding = response.encoding
    if not content:
        return None
    if encoding is None:
        from requests.utils import guess_json_utf

        if len(content) <= 3 or guess_json_utf(content) != "utf-8":
            return None
        try:
            return content.decode("utf-8")
        except UnicodeDecodeError:
            return None
    try:
        if codecs.lookup(encoding).name != "utf-8":
            return None
    except LookupError:
        return None
    return str(content, encoding, errors="replace")


class _FirstPass:
    """What the first pass over the itineraries of one 'data' array found:
    where each kept one starts, why each other was left out, and the first
    flaw, after which the rest are only read."""

    def __init__(self, service: str, round_trip: Optional[bool], legs: int) -> None:
        self.service = service
        self.round_trip = round_trip
        self.legs = legs
        self.number = 0
        self.starts: List[int] = []
        self.reasons: List[str] = []
        self.flaw: Optional[str] = None

    def take(self, start: int, itinerary) -> None:
        self.number += 1
        if self.flaw is not None:
            return
        problem = itinerary_flaw(itinerary, self.round_trip, self.legs)
        if problem:
            self.flaw = "itinerary {} of the answer of {} {}".format(
                self.number, self.service, problem
            )
            return
        reason = untrusted.left_out_reason(self.number, itinerary, self.service)
        if reason is None:
            self.starts.append(start)
        else:
            self.reasons.append(reason)


def _read_by_itinerary(response, service: str, round_trip: Optional[bool], run) -> Optional[dict]:
    """The checked answer of `response` with its itineraries read one at a
    time from its text (`itemwise.Elements`), each cleaned and checked in a
    first pass as the whole answer would be, in the same order and with
    the same failures; None where the text is not read so (the answer is
    decoded whole then)."""
    if len(response.content) < AT_A_TIME_BYTES:
        return None
    text = plain_text(response)
    if text is None:
        return None
    cleaning = cleaning_of(response.content, response.encoding, run.redact)
    clean: Optional[Callable] = None
    if cleaning.surrogates or cleaning.texts:

        def clean(value):
            return clean_decoded(value, None, redact=run.redact, cleaning=cleaning)

    legs = run.multi_city_legs()
    answer: dict = {}
    try:
        scanner = itemwise.Scanner(text)
        for key in scanner.keys():
            # A key that cleaning changes could stand for another one.
            if clean is not None and clean(key) != key:
                return None
            if key == "data" and scanner.at_array():
                found = _FirstPass(service, round_trip, legs)
                for start, itinerary in scanner.elements():
                    found.take(start, clean(itinerary) if clean is not None else itinerary)
                answer[key] = found
            else:
                value = scanner.value()
                answer[key] = clean(value) if clean is not None else value
        scanner.finish()
    except itemwise.NotRead:
        return None
    first = answer.get("data")
    if not isinstance(first, _FirstPass):
        check_answer(answer, service, round_trip, legs)  # fails as for any answer without a list
        raise AssertionError("an answer without a 'data' list passed its check")
    if first.flaw is not None:
        raise ServiceError(first.flaw)
    untrusted.log_left_out(first.reasons)
    if first.reasons and not first.starts:
        raise _none_shown(first.reasons)
    answer["data"] = itemwise.Elements(text, first.starts, clean)
    return answer


def error_for_status(response, service: str, run=None) -> SkarvelError:
    """The failure an error status stands for, with a hint that follows its cause."""
    status = response.status_code
    text, parameter = service_error(response)
    option = OPTION_OF_PARAMETER.get(parameter or "")
    builtin = run is not None and run.builtin
    if builtin:
        text = in_options(text)
    if run is not None and run.builtin_source() is not None:
        failure = sourcing.spec_of(run.choice).failure(response, run, text, option)
        if failure is not None:
            return failure
    hint: Optional[str]
    if status in (400, 422):
        hint = "check {}".format(option) if option else "check the trip's answers and options"
    elif status in (404, 405):
        hint = "check the path of the service URL (--api-url)"
    elif status in (401, 403):
        hint = "check the credentials in the service URL (--api-url)"
    elif status == 429:
        hint = retry_hint(response, text)
    elif status >= 500:
        hint = "try again later or use another service with --api-url"
    else:
        hint = "check --api-url"
    reason = one_line(response.reason or "", MAX_ERROR_TEXT)
    message = "{} answered {} {}{}{}".format(
        service, status, reason, ": " + text if text else "", "; " + hint if hint else ""
    ).replace(" :", ":")
    # The built-in service refuses only what the user asked for.
    if builtin and status in (400, 422):
        return InputError(message)
    return ServiceError(message)


RETRY_SECONDS = re.compile(r"[0-9]{1,6}\Z")


def retry_hint(response, text: str) -> Optional[str]:
    """When to search again after 429 Too Many Requests: nothing more where
    the service's own sentence says so, else its Retry-After in seconds."""
    if "try again" in text.lower():
        return None
    retry_after = (response.headers.get("Retry-After") or "").strip()
    if RETRY_SECONDS.match(retry_after) and int(retry_after) > 0:
        seconds = int(retry_after)
        return "try again in {} second{}".format(seconds, "" if seconds == 1 else "s")
    return "wait a minute and try again"


def service_error(response) -> Tuple[str, Optional[str]]:
    """The service's own sentence about an error, cleaned and cut, and the
    query parameter it names as the one at fault; ("", None) where it has none."""
    try:
        body = response.json()
    except (ValueError, RecursionError):
        return "", None
    if not isinstance(body, dict) or not isinstance(body.get("error"), str):
        return "", None
    # A sentence of its own ends in a full stop; ours goes on after a semicolon.
    text = one_line(body["error"], MAX_ERROR_TEXT)
    if text.endswith(".") and not text.endswith(".."):
        text = text[:-1]
    parameter = body.get("parameter")
    return text, parameter if isinstance(parameter, str) else None


def check_answer(answer, service: str, round_trip: Optional[bool], legs: int = 0) -> None:
    """ServiceError naming the first flaw of a decoded answer, if any; `legs`
    the legs of a multi-city search (0 for another, or not known: then the
    answer's own "leg" keys are checked where it has them)."""
    if not isinstance(answer, dict) or not isinstance(answer.get("data"), list):
        raise ServiceError(
            "{} answered without a 'data' list of itineraries; check that --api-url points "
            "to a flight-search service".format(service)
        )
    for number, itinerary in enumerate(answer["data"], 1):
        problem = itinerary_flaw(itinerary, round_trip, legs)
        if problem:
            raise ServiceError(
                "itinerary {} of the answer of {} {}".format(number, service, problem)
            )


def itinerary_flaw(itinerary, round_trip: Optional[bool], legs: int = 0) -> Optional[str]:
    """What makes one itinerary of an answer unreadable, or None (see check_answer)."""
    problem = _itinerary_problem(itinerary, round_trip)
    if problem is None and (legs or _has_leg_keys(itinerary)):
        problem = _multi_city_problem(itinerary, legs)
    return problem


def _has_leg_keys(itinerary: dict) -> bool:
    return any(protocol.SEGMENT_LEG in segment for segment in itinerary["route"])


def _multi_city_problem(itinerary: dict, legs: int) -> Optional[str]:
    """What makes the itinerary of a multi-city answer unreadable, or None:
    every flight names its leg, the legs in order, each with a flight."""
    routes = itinerary["routes"]
    if legs and len(routes) != legs:
        return "has {} 'routes' for a search of {} legs".format(len(routes), legs)
    if not protocol.MIN_LEGS <= len(routes) <= protocol.MAX_LEGS:
        return "has {} 'routes', not the {} legs of a multi-city trip".format(
            len(routes), protocol.range_text(protocol.MIN_LEGS, protocol.MAX_LEGS)
        )
    seen: List[int] = []
    for number, segment in enumerate(itinerary["route"], 1):
        leg = segment.get(protocol.SEGMENT_LEG)
        if not _is_number(leg) or not 0 <= leg < len(routes) or leg != int(leg):
            return "has segment {} of 'route' whose {!r} is not a leg of 'routes'".format(
                number, protocol.SEGMENT_LEG
            )
        if seen and leg < seen[-1]:
            return "has segment {} of 'route' out of the order of the legs".format(number)
        if not seen or leg != seen[-1]:
            seen.append(int(leg))
    if len(seen) != len(routes):
        return "has a leg without flights in 'route'"
    return None


def _without_lone_surrogate(text: str) -> str:
    if text.isascii():
        return text
    fixed = text.encode("utf-16", "surrogatepass").decode("utf-16", "replace")
    return text if fixed == text else fixed


def without_lone_surrogates(value):
    """Decoded JSON with every lone surrogate replaced, however deep it is."""
    return untrusted.map_texts(value, _without_lone_surrogate)


def _is_number(value) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _time_problem(value, key: str) -> Optional[str]:
    """Why `value` cannot be the time `key` (seconds since 1970, UTC), or None."""
    if not _is_number(value):
        return "a {!r} that is not a number".format(key)
    if not (math.isfinite(value) and 0 <= value <= protocol.LATEST_TIME):
        return "a {!r} of {!r} that is not a time from 1970 to 9999".format(key, value)
    return None


# What every itinerary has (with ROUND_TRIP_KEYS where it may be a round
# trip), and every segment of its route, looked up at once: the first one
# missing is named after a key at a time.
_ITINERARY_KEYS = frozenset(protocol.ITINERARY_KEYS)
_ROUND_TRIP_ITINERARY_KEYS = frozenset(protocol.ITINERARY_KEYS + protocol.ROUND_TRIP_KEYS)
_SEGMENT_KEYS = frozenset(protocol.SEGMENT_KEYS)


def _is_time(value) -> bool:
    """A whole number of seconds from 1970 to 9999: what `_time_problem`
    finds nothing wrong with, the usual case told apart at once."""
    return type(value) is int and 0 <= value <= protocol.LATEST_TIME


def _itinerary_problem(itinerary, round_trip: Optional[bool]) -> Optional[str]:
    """What makes one itinerary unreadable, or None."""
    if not isinstance(itinerary, dict):
        return "is not an object"
    if not itinerary.keys() >= (
        _ITINERARY_KEYS if round_trip is False else _ROUND_TRIP_ITINERARY_KEYS
    ):
        keys = protocol.ITINERARY_KEYS + (
            protocol.ROUND_TRIP_KEYS if round_trip is not False else ()
        )
        for key in keys:
            if key not in itinerary:
                return "lacks the key {!r}".format(key)
    for key in ("dTime", "aTime"):
        if not _is_time(itinerary[key]):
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
        if not segment.keys() >= _SEGMENT_KEYS:
            for key in protocol.SEGMENT_KEYS:
                if key not in segment:
                    return "has segment {} of 'route' without the key {!r}".format(number, key)
        for key in ("dTime", "aTime"):
            if not _is_time(segment[key]):
                problem = _time_problem(segment[key], key)
                if problem:
                    return "has segment {} of 'route' with {}".format(number, problem)
    if round_trip and not any(segment["return"] == 1 for segment in route):
        return "has no return flight in 'route'"
    return None
