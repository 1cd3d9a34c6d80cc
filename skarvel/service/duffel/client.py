"""HTTP with Duffel's API: the headers every request needs, gzip, one time
budget per search, one wait for the rate limit, and every failure told
apart by its HTTP status and Duffel's error code.

A failure becomes `SourceFailure` with the status the service answers
with (401 refused token, 403 token without permission, 429 rate limited,
502 Duffel failed or answered something unreadable, 504 time-out), or
`BadQuery` when Duffel's validation refused what the search asked for.
"""

import datetime
import email.utils
import json
import logging
import math
import re
import threading
import time
from typing import Any, Dict, List, Optional, Tuple

import requests

from ... import __version__
from ...common.redaction import redact_url
from ...common.text import one_line
from ..query import BadQuery
from ..sources import SourceFailure
from . import exchange, pages
from .access import DUFFEL_URL, check_base_url, check_token

API_VERSION = "v2"
OFFER_REQUESTS_PATH = "/air/offer_requests"
OFFERS_PATH = "/air/offers"
# Longest text of Duffel's own that goes into a message.
MAX_MESSAGE = 200
# A decoded answer larger than this is refused (a page of 200 offers is a
# few MB; a whole search with its offers inline can be tens of MB).
MAX_BODY_BYTES = 64 * 1024 * 1024
CONNECT_TIMEOUT = 10.0
# The least time a request needs to be worth starting after a wait.
MIN_REQUEST_SECONDS = 2.0
# Reset times given as an HTTP date have whole seconds: wait this much more.
RESET_MARGIN = 1.0
# Longer than any rate limit lasts: a later time (up to an infinite one) is told as this.
MAX_RATE_WAIT = 30 * 86400.0
# Anything shaped like a Duffel token, masked in Duffel's texts before they travel on.
TOKEN_LIKE = re.compile(r"duffel_(?:test|live)_[A-Za-z0-9_=-]*")
# Error codes of Duffel about the request skarvel builds, not the search asked for.
REQUEST_FAULTS = {
    "missing_version_header",
    "invalid_version_header",
    "unsupported_version",
    "missing_content_type_header",
    "invalid_content_type_header",
    "unsupported_format",
    "missing_data_param",
    "invalid_data_param",
    "malformed_data_param",
    "bad_request",
}

log = logging.getLogger(__name__)


def scrubbed(text: Any, limit: int = MAX_MESSAGE) -> str:
    """A text of Duffel's as one clean line, cut, with anything token-like masked."""
    return one_line(TOKEN_LIKE.sub("***", str(text)), limit)


def in_words(seconds: float) -> str:
    """ "42 seconds", "3 minutes", "2 hours": how long until one may try again."""
    seconds = max(1, int(math.ceil(min(seconds, MAX_RATE_WAIT))))
    if seconds < 120:
        return "{} second{}".format(seconds, "" if seconds == 1 else "s")
    minutes = int(math.ceil(seconds / 60.0))
    if minutes < 120:
        return "{} minutes".format(minutes)
    hours = int(math.ceil(minutes / 60.0))
    if hours < 72:
        return "{} hours".format(hours)
    return "{} days".format(int(math.ceil(hours / 24.0)))


class Deadline:
    """The time one search may take, shared by all of its requests."""

    def __init__(self, seconds: float, shown: Optional[float] = None) -> None:
        # `shown`: how messages name the time allowed (the caller's time-out).
        self.seconds = seconds if shown is None else shown
        self.end = time.monotonic() + seconds

    def remaining(self) -> float:
        return self.end - time.monotonic()


class Cancelled(Exception):
    """Another request of the same search failed; this one stops."""


def seconds_until(value: Optional[str], now: datetime.datetime) -> Optional[float]:
    """Seconds from `now` until a rate-limit header's time: a number of
    seconds, a Unix time, an HTTP date or an ISO 8601 time; None if unreadable."""
    if not value or not value.strip():
        return None
    text = value.strip()
    if re.match(r"\d+(\.\d+)?\Z", text):
        number = float(text)
        # Nobody waits a billion seconds: that large, it is a Unix time.
        return number - now.timestamp() if number >= 1e9 else number
    moment = None
    try:
        moment = email.utils.parsedate_to_datetime(text)
    except (TypeError, ValueError, IndexError):
        pass
    if moment is None:
        try:
            moment = datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))
        except ValueError:
            return None
    if moment.tzinfo is None:
        moment = moment.replace(tzinfo=datetime.timezone.utc)
    return (moment - now).total_seconds()


def rate_limit_wait(headers, now: Optional[datetime.datetime] = None) -> Optional[float]:
    """How long to wait before asking again after a 429, or None if Duffel did not say.

    Retry-After first (Duffel is not known to send it), then ratelimit-reset.
    """
    now = now or datetime.datetime.now(datetime.timezone.utc)
    retry_after = seconds_until(headers.get("Retry-After"), now)
    if retry_after is not None:
        return min(max(retry_after, 0.0), MAX_RATE_WAIT)
    reset = seconds_until(headers.get("ratelimit-reset"), now)
    if reset is not None:
        return min(max(reset, 0.0) + RESET_MARGIN, MAX_RATE_WAIT)
    return None


class BearerToken(requests.auth.AuthBase):
    """The token as an Authorization header; as the request's own auth it
    also keeps a ~/.netrc entry from replacing it."""

    def __init__(self, token: str) -> None:
        self._token = token

    def __call__(self, request):
        request.headers["Authorization"] = "Bearer " + self._token
        return request

    def __repr__(self) -> str:
        return "BearerToken(***)"


class Answer:
    """One HTTP answer of Duffel: status, headers and the decoded JSON (or None)."""

    def __init__(self, status: int, reason: str, headers, body: Optional[Any]) -> None:
        self.status = status
        self.reason = reason
        self.headers = headers
        self.body = body

    def errors(self) -> List[dict]:
        found = self.body.get("errors") if isinstance(self.body, dict) else None
        return [item for item in found if isinstance(item, dict)] if isinstance(found, list) else []


class DuffelClient:
    """Duffel's offer requests and offers, through one requests Session."""

    def __init__(
        self, token: str, base_url: str = DUFFEL_URL, session: Optional[requests.Session] = None
    ) -> None:
        self._auth = BearerToken(check_token(token))
        self.base_url = check_base_url(base_url)
        self.session = session or requests.Session()
        self.session.headers.update(
            {
                "Duffel-Version": API_VERSION,
                "Accept": "application/json",
                "Accept-Encoding": "gzip",
                "User-Agent": "skarvel/" + __version__,
            }
        )
        exchange.mount(self.session)
        self._closed = threading.Event()

    def create_offer_request(
        self, body: dict, supplier_timeout_ms: int, deadline: Deadline, stop=None
    ) -> dict:
        """The offer request made for `body`; its offers are listed apart."""
        answer = self.call(
            "POST",
            OFFER_REQUESTS_PATH,
            {"return_offers": "false", "supplier_timeout": str(supplier_timeout_ms)},
            body,
            deadline,
            stop,
        )
        data = answer.body.get("data") if isinstance(answer.body, dict) else None
        if not isinstance(data, dict) or not isinstance(data.get("id"), str):
            raise SourceFailure("Duffel answered the search without an offer request id.", 502)
        return data

    def list_offers(
        self, params: Dict[str, str], deadline: Deadline, stop=None, reader=None
    ) -> Tuple[Any, Optional[str]]:
        """One page of offers and the cursor of the next one (None on the last).
        With `reader` (which makes an object taking each offer in its `add`),
        the offers go to it as they are decoded and the page is that object."""
        answer = self.call("GET", OFFERS_PATH, params, None, deadline, stop, reader)
        body = answer.body if isinstance(answer.body, dict) else {}
        data = body.get("data")
        if isinstance(data, pages.Streamed):
            data = data.reader
        elif not isinstance(data, list):
            raise SourceFailure("Duffel answered the list of offers without a 'data' list.", 502)
        meta = body.get("meta")
        after = meta.get("after") if isinstance(meta, dict) else None
        return data, after if isinstance(after, str) and after else None

    def call(
        self,
        method: str,
        path: str,
        params: Dict[str, str],
        body: Optional[dict],
        deadline: Deadline,
        stop=None,
        reader=None,
    ) -> Answer:
        """A successful answer, waiting once for the rate limit where the wait fits."""
        answer = self.send(method, path, params, body, deadline, stop, reader)
        if answer.status == 429:
            wait = rate_limit_wait(answer.headers)
            if wait is not None and wait + MIN_REQUEST_SECONDS <= deadline.remaining():
                log.debug("Duffel's rate limit is reached; waiting %.1f seconds, once", wait)
                if self._closed.wait(wait) or (stop is not None and stop.is_set()):
                    raise Cancelled()
                answer = self.send(method, path, params, body, deadline, stop, reader)
        if 200 <= answer.status < 300:
            if not isinstance(answer.body, dict):
                raise SourceFailure(
                    "Duffel answered {} {} without a JSON object.".format(
                        answer.status, scrubbed(answer.reason, 40)
                    ),
                    502,
                )
            return answer
        raise failure(answer)

    def send(
        self,
        method: str,
        path: str,
        params: Dict[str, str],
        body: Optional[dict],
        deadline: Deadline,
        stop=None,
        reader=None,
    ) -> Answer:
        if self._closed.is_set() or (stop is not None and stop.is_set()):
            raise Cancelled()
        remaining = deadline.remaining()
        if remaining <= 0:
            raise timed_out(deadline)
        headers = {"Content-Type": "application/json"} if body is not None else {}
        try:
            # The read time-out bounds each wait for bytes; the exchange, the whole.
            with exchange.Exchange(remaining) as watched:
                try:
                    response = self.session.request(
                        method,
                        self.base_url + path,
                        params=params,
                        data=json.dumps(body).encode("utf-8") if body is not None else None,
                        headers=headers,
                        auth=self._auth,
                        timeout=(min(CONNECT_TIMEOUT, remaining), remaining),
                        allow_redirects=False,
                        stream=True,
                    )
                    # A successful JSON answer is decoded as it comes, where a
                    # reader takes its "data" (pages of offers are large).
                    stream = (
                        pages.OfferStream(reader)
                        if reader is not None
                        and 200 <= response.status_code < 300
                        and is_json(response)
                        else None
                    )
                    try:
                        content = read_body(response, deadline, stream)
                    finally:
                        response.close()
                except Exception:
                    if watched.expired:
                        raise timed_out(deadline) from None
                    raise
            # Cut off in its headers, an answer can look whole without its end.
            if watched.expired:
                raise timed_out(deadline)
        except requests.exceptions.Timeout:
            raise timed_out(deadline) from None
        except requests.exceptions.ContentDecodingError:
            raise SourceFailure("Duffel's answer could not be decompressed (gzip).", 502) from None
        except requests.exceptions.ChunkedEncodingError:
            raise SourceFailure(
                "Duffel's answer broke off before its end; the connection was cut: try again "
                "in a moment.",
                502,
            ) from None
        except requests.exceptions.SSLError:
            raise SourceFailure(
                "Cannot reach Duffel at {}: the secure connection failed; check that the "
                "system's date and certificates are right and that no proxy intercepts the "
                "connection, then try again.".format(self.base_url),
                502,
            ) from None
        except requests.exceptions.ConnectionError:
            if self._closed.is_set():
                raise Cancelled() from None
            raise SourceFailure(
                "Cannot reach Duffel at {}: the connection failed; check the network connection "
                "(and HTTPS_PROXY, if one is needed), then try again.".format(self.base_url),
                502,
            ) from None
        except requests.exceptions.RequestException as exc:
            raise SourceFailure(
                "The request to Duffel failed ({}).".format(exc.__class__.__name__), 502
            ) from None
        log.debug(
            "Duffel %s %s: %s (request id %s, rate limit %s of %s left)",
            method,
            path,
            response.status_code,
            response.headers.get("x-request-id", "-"),
            response.headers.get("ratelimit-remaining", "-"),
            response.headers.get("ratelimit-limit", "-"),
        )
        return Answer(
            response.status_code,
            response.reason or "",
            response.headers,
            stream.close() if stream is not None else decode(response, content),
        )

    def close(self) -> None:
        self._closed.set()
        self.session.close()


def read_body(response, deadline: Deadline, stream=None) -> bytes:
    """The whole (decompressed) body, within the search's time and a size
    bound; with `stream`, each piece goes to it instead and none is kept."""
    chunks, size = [], 0
    for chunk in response.iter_content(65536):
        size += len(chunk)
        if size > MAX_BODY_BYTES:
            raise SourceFailure(
                "Duffel's answer is larger than {} MB; narrow the search.".format(
                    MAX_BODY_BYTES // (1024 * 1024)
                ),
                502,
            )
        if deadline.remaining() <= 0:
            raise timed_out(deadline)
        if stream is None:
            chunks.append(chunk)
        else:
            stream.feed(chunk)
    return b"".join(chunks)


def is_json(response) -> bool:
    return "json" in (response.headers.get("Content-Type") or "").lower()


def decode(response, content: bytes) -> Optional[Any]:
    """The JSON of an answer, or None if it is not JSON (an HTML error page, say)."""
    if not is_json(response):
        return None
    try:
        return json.loads(content.decode("utf-8"))
    except (ValueError, RecursionError):
        return None


def timed_out(deadline: Deadline) -> SourceFailure:
    return SourceFailure(
        "Duffel did not answer within {:g} seconds.".format(round(deadline.seconds, 1)), 504
    )


# Where a validation error of Duffel points (its source.pointer) -> the query parameter.
POINTED_PARAMETERS = (
    (re.compile(r"/slices/0/(departure_date)"), "date_from"),
    (re.compile(r"/slices/1/(departure_date)"), "return_from"),
    (re.compile(r"/slices/0/departure_time"), "depart_window"),
    (re.compile(r"/slices/0/arrival_time"), "arrive_window"),
    (re.compile(r"/slices/1/departure_time"), "return_depart_window"),
    (re.compile(r"/slices/1/arrival_time"), "return_arrive_window"),
    (re.compile(r"/slices/\d+/origin"), "fly_from"),
    (re.compile(r"/slices/\d+/destination"), "fly_to"),
    (re.compile(r"/passengers/\d+/age"), "children"),
    (re.compile(r"/passengers"), "adults"),
    (re.compile(r"/cabin_class"), "cabin"),
    (re.compile(r"/max_connections"), "max_stops"),
)


def pointed_parameter(error: dict) -> Optional[str]:
    source = error.get("source")
    pointer = source.get("pointer") if isinstance(source, dict) else None
    if not isinstance(pointer, str):
        field = source.get("field") if isinstance(source, dict) else None
        pointer = "/" + field if isinstance(field, str) else ""
    for pattern, parameter in POINTED_PARAMETERS:
        if pattern.match(pointer):
            return parameter
    return None


def describe(answer: Answer) -> str:
    """Duffel's own words about an error answer: its first error's message and code."""
    errors = answer.errors()
    if not errors:
        return "{} {}".format(answer.status, scrubbed(answer.reason, 40)) + (
            "" if answer.body is not None else " (not JSON: {})".format(content_kind(answer))
        )
    first = errors[0]
    message = first.get("message") or first.get("title") or "no message"
    code = first.get("code")
    text = scrubbed(message).rstrip(".")
    return text + (" ({})".format(scrubbed(code, 60)) if isinstance(code, str) and code else "")


def content_kind(answer: Answer) -> str:
    kind = (answer.headers.get("Content-Type") or "").split(";")[0].strip()
    return "an HTML page" if kind == "text/html" else scrubbed(kind or "no content type", 60)


def failure(answer: Answer) -> Exception:
    """The exception for an error answer of Duffel."""
    status = answer.status
    errors = answer.errors()
    first = errors[0] if errors else {}
    code = first.get("code") if isinstance(first.get("code"), str) else ""
    kind = first.get("type") if isinstance(first.get("type"), str) else ""
    said = describe(answer)
    if status == 401:
        return SourceFailure("Duffel refused the access token: {}.".format(said), 401)
    if status == 403:
        return SourceFailure("Duffel's access token may not search offers: {}.".format(said), 403)
    if status == 429:
        wait = rate_limit_wait(answer.headers)
        when = (
            "try again in {}".format(in_words(wait))
            if wait is not None
            else "try again in a minute (Duffel gave no time)"
        )
        # Duffel's own text says no more than its code; the time to wait matters.
        failure = SourceFailure(
            "Duffel's rate limit for this token is reached ({}); {}.".format(
                scrubbed(code or "rate_limit_exceeded", 60), when
            ),
            429,
        )
        failure.retry_after = int(math.ceil(wait)) if wait is not None else None
        return failure
    if (
        status in (400, 422)
        and code not in REQUEST_FAULTS
        and (status == 422 or kind == "validation_error")
    ):
        return BadQuery("Duffel refused the search: {}.".format(said), pointed_parameter(first))
    if status == 504:
        return SourceFailure("Duffel timed out: {}.".format(said), 504)
    if status >= 500:
        return SourceFailure("Duffel failed: {}; try again later.".format(said), 502)
    if 300 <= status < 400:
        location = answer.headers.get("Location")
        return SourceFailure(
            "Duffel answered {} {}, a redirect{}.".format(
                status,
                scrubbed(answer.reason, 40),
                " to " + scrubbed(redact_url(location), 120) if location else "",
            ),
            502,
        )
    return SourceFailure("Duffel refused skarvel's request: {}.".format(said), 502)
