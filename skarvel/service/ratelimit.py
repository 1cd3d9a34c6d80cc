"""How often clients may search, and how often the service may ask its source.

A client (a user, or an address where the service is anonymous) may run
`per_minute` searches in each minute of the clock; answers from the cache
are not counted. The source is asked at most `per_minute` times a minute
for the whole service (every worker sharing a store shares the budget),
and not at all while the source has said to wait (its own 429)."""

import math
import re
import time
from typing import Optional

from .store import Store

PATTERN = re.compile(r"\s*(\d{1,6})\s*(?:/\s*(?:min|minute|m))?\s*\Z", re.ASCII)
WINDOW = 60
PAUSE_KEY = "upstream:pause"


def parse_rate(text: str) -> int:
    """The count of `N/min` (or `N`); ValueError if it is not one."""
    match = PATTERN.match(text)
    if not match or int(match.group(1)) < 1:
        raise ValueError("{!r} is not a rate such as 30/min (1 or more a minute)".format(text))
    return int(match.group(1))


def _window_left(now: float) -> int:
    return max(1, int(math.ceil(WINDOW - now % WINDOW)))


class RateLimit:
    """At most `per_minute` counted requests per key in each clock minute."""

    def __init__(self, store: Store, per_minute: int, prefix: str) -> None:
        self.store = store
        self.per_minute = per_minute
        self.prefix = prefix

    def take(self, key: str, now: Optional[float] = None) -> Optional[int]:
        """None if one more is allowed now (and counts it), else the seconds to wait."""
        now = time.time() if now is None else now
        window = int(now // WINDOW)
        count = self.store.increment("{}:{}:{}".format(self.prefix, window, key), WINDOW + 5)
        if count <= self.per_minute:
            return None
        return _window_left(now)


class UpstreamBudget:
    """The requests the whole service may send its source, and its pauses."""

    def __init__(self, store: Store, per_minute: Optional[int]) -> None:
        self.store = store
        self.limit = RateLimit(store, per_minute, "upstream") if per_minute else None

    def pause(self, seconds: float) -> None:
        """The source said to wait `seconds`: no one asks it before then."""
        if seconds > 0:
            until = time.time() + seconds
            self.store.put(PAUSE_KEY, "{:.3f}".format(until).encode("ascii"), seconds)

    def paused(self) -> Optional[int]:
        """Seconds left of a pause, or None."""
        data = self.store.get(PAUSE_KEY)
        if data is None:
            return None
        try:
            left = float(data.decode("ascii")) - time.time()
        except ValueError:
            return None
        return int(math.ceil(left)) if left > 0 else None

    def take(self) -> Optional[int]:
        """None if the source may be asked now (and counts it), else the seconds to wait."""
        wait = self.paused()
        if wait is not None:
            return wait
        return self.limit.take("all") if self.limit is not None else None
