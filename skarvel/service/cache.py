"""Answers kept for as long as their offers last, and one upstream search
per query however many ask it at once.

An answer is cached by its normalised query: the source and every field
of the checked `Query`, whatever order or spelling the query string had.
It is kept until the earliest `expires_at` of its offers less
`SAFETY_MARGIN`, at most the ceiling; an offer without `expires_at` lets
the answer be kept up to the ceiling. An answer without offers is kept
`EMPTY_SECONDS` at most (a route without flights stays so for a while,
and asking again costs a whole upstream search); errors are not cached:
a refused query costs nothing to refuse again and a failure of the source
should be retried, except that waiters of the same search share the
failure of the one they waited for.
"""

import concurrent.futures
import datetime
import decimal
import hashlib
import json
import threading
import time
from typing import Callable, Dict, List, Optional, Tuple

from .answer import DEFAULT_CEILING, Answer, Failed
from .query import Query, parse_query
from .store import Store

# Seconds before the earliest offer's expiry that its answer stops being served.
SAFETY_MARGIN = 30.0
# The longest an answer without offers is kept.
EMPTY_SECONDS = 30.0
# How long waiters in other processes see a search's failure.
FAILURE_SECONDS = 2.0
# How often a waiter in another process looks for the answer.
POLL_SECONDS = 0.02

# A place's date changes only at a whole quarter hour of UTC (every zone's
# offset, and every change of it, is a multiple of 15 minutes), so a query
# string is checked alike throughout one quarter hour.
QUARTER_HOUR = 900
# Query strings, and answers read from the store, remembered at most.
REMEMBERED = 4096

__all__ = [
    "DEFAULT_CEILING",
    "Answer",
    "AnswerCache",
    "CheckedQueries",
    "Failed",
    "cache_key",
    "lifetime",
]


def cache_key(source: str, query: Query) -> str:
    """The key of a query's answer: a digest of the source and the whole checked query."""
    fields: List[object] = [source]
    for value in query:
        if isinstance(value, decimal.Decimal):
            value = format(value.normalize(), "f")  # 250 and 250.00 are one price
        elif isinstance(value, datetime.date):
            value = value.isoformat()
        fields.append(value)
    text = json.dumps(fields, separators=(",", ":"), default=str)
    return "answer:" + hashlib.sha256(text.encode("utf-8")).hexdigest()


class CheckedQueries:
    """The checked query and cache key of each query string asked in this
    quarter hour: a cache hit need not check its query string again."""

    def __init__(self, source: str) -> None:
        self.source = source
        self._quarter = -1
        self._known: Dict[str, Tuple[Query, str]] = {}

    def get(self, query_string: str) -> Tuple[Query, str]:
        """(query, key); BadQuery as `parse_query` raises it."""
        quarter = int(time.time() // QUARTER_HOUR)
        known = self._known
        if quarter != self._quarter or len(known) >= REMEMBERED:
            known = self._known = {}
            self._quarter = quarter
        found = known.get(query_string)
        if found is not None:
            return found
        query = parse_query(query_string)
        found = (query, cache_key(self.source, query))
        if int(time.time() // QUARTER_HOUR) == quarter:  # checked within that quarter hour
            known[query_string] = found
        return found


def parse_instant(text: object) -> Optional[float]:
    """Epoch seconds of an ISO 8601 time with a zone (`Z` or an offset), or None."""
    if not isinstance(text, str) or not 10 <= len(text) <= 40:
        return None
    value = text.strip()
    if value.endswith(("Z", "z")):
        value = value[:-1] + "+00:00"
    if "." in value:  # fromisoformat before 3.11 takes 3 or 6 digits of a fraction only
        whole, _, rest = value.partition(".")
        digits = "".join(c for c in rest if c.isdigit() and c.isascii())
        value = whole + rest[len(digits) :]
    try:
        moment = datetime.datetime.fromisoformat(value)
    except ValueError:
        return None
    if moment.tzinfo is None:
        return None
    return moment.timestamp()


def lifetime(itineraries: List[dict], ceiling: float, now: float) -> float:
    """Seconds an answer with these itineraries may be served: 0 for not at all."""
    if not itineraries:
        return min(EMPTY_SECONDS, ceiling)
    seconds = ceiling
    for itinerary in itineraries:
        raw = itinerary.get("expires_at") if isinstance(itinerary, dict) else None
        if raw is None:
            continue  # no expiry given: up to the ceiling
        end = parse_instant(raw)
        if end is None:
            return 0.0  # an expiry that cannot be read: not cached
        seconds = min(seconds, end - SAFETY_MARGIN - now)
    return max(seconds, 0.0)


class AnswerCache:
    """Fresh answers by key, in a store, and the single flight of each search."""

    def __init__(self, store: Store, ceiling: float = DEFAULT_CEILING) -> None:
        self.store = store
        self.ceiling = ceiling
        self._lock = threading.Lock()
        self._flights: Dict[str, "concurrent.futures.Future[Answer]"] = {}
        # The answer last read of each key, with the stored bytes it was read
        # from: a store in memory gives the same bytes again while it keeps them.
        self._read: Dict[str, Tuple[bytes, Optional[Answer]]] = {}

    def lookup(self, key: str, now: Optional[float] = None) -> Optional[Answer]:
        data = self.store.get(key)
        if data is None:
            return None
        read = self._read.get(key)
        if read is not None and read[0] is data:
            answer = read[1]
        else:
            answer = Answer.load(data)
            if len(self._read) >= REMEMBERED:
                self._read = {}
            self._read[key] = (data, answer)
        now = time.time() if now is None else now
        if answer is None or answer.expires <= now:
            return None
        return answer

    def keep(self, key: str, answer: Answer) -> None:
        seconds = answer.expires - time.time()
        if seconds > 0:
            self.store.put(key, answer.dump(), seconds)

    def single_flight(
        self, key: str, search: Callable[[], Answer], wait: float
    ) -> Tuple[Answer, bool]:
        """The answer of `search` for `key`, run once however many ask at
        once, here and (with a shared store) in other processes; with
        whether this caller ran it. Raises `Failed` for an error answer,
        to every waiter, and TimeoutError after `wait` seconds of waiting."""
        with self._lock:
            future = self._flights.get(key)
            leading = future is None
            if future is None:
                future = self._flights[key] = concurrent.futures.Future()
        if not leading:
            try:
                return future.result(timeout=wait), False
            except concurrent.futures.TimeoutError:
                raise TimeoutError() from None
        try:
            answer, ran = self._lead(key, search, wait)
        except BaseException as error:
            future.set_exception(error)
            raise
        else:
            future.set_result(answer)
            return answer, ran
        finally:
            with self._lock:
                del self._flights[key]

    def _lead(self, key: str, search: Callable[[], Answer], wait: float) -> Tuple[Answer, bool]:
        if not self.store.shared:
            return self.run(key, search), True
        lock, failure = "lock:" + key, "failure:" + key
        end = time.monotonic() + wait
        while True:
            if self.store.add(lock, b"1", wait):
                try:
                    return self.run(key, search, failure), True
                finally:
                    self.store.delete(lock)
            # Another process searches: its answer or failure, or its lock gone.
            while self.store.get(lock) is not None:
                found = self._settled(key, failure)
                if found is not None:
                    return found, False
                if time.monotonic() >= end:
                    raise TimeoutError()
                time.sleep(POLL_SECONDS)
            # The lock is gone: the leader's answer, or its failure.
            found = self._settled(key, failure)
            if found is not None:
                return found, False
            if self.store.problem() is not None:
                return self.run(key, search), True  # the store is gone: search alone
            if time.monotonic() >= end:
                raise TimeoutError()

    def _settled(self, key: str, failure: str) -> Optional[Answer]:
        """The answer another process's search left under `key`, or None;
        Failed with its failure where it failed."""
        found = self.lookup(key)
        if found is not None:
            return found
        data = self.store.get(failure)
        failed = Answer.load(data) if data is not None else None
        if failed is not None:
            raise Failed(failed)
        return None

    def run(self, key: str, search: Callable[[], Answer], failure: str = "") -> Answer:
        """The answer of `search`, kept while it is fresh; a failure kept at
        `failure` for waiters elsewhere."""
        try:
            answer = search()
        except Failed as failed:
            if failure:
                self.store.put(failure, failed.answer.dump(), FAILURE_SECONDS)
            raise
        if answer.expires > answer.stored:
            self.keep(key, answer)
        return answer
