"""Where the service keeps what outlives a request: cached answers, locks
of searches in progress and the counts of rate limits.

`MemoryStore` keeps them in this process; `RedisStore` (in `redisstore`)
in a Redis server shared by every worker and host pointing at it. Both
answer the same few calls, with times in seconds."""

import threading
import time
from typing import Dict, Optional, Tuple


class Store:
    """What the cache, the single-flight lock and the rate limits need."""

    # Whether the store is shared with other processes.
    shared = False

    def get(self, key: str) -> Optional[bytes]:
        raise NotImplementedError

    def put(self, key: str, value: bytes, seconds: float) -> None:
        raise NotImplementedError

    def add(self, key: str, value: bytes, seconds: float) -> bool:
        """Put `value` if `key` holds nothing; whether it did."""
        raise NotImplementedError

    def delete(self, key: str) -> None:
        raise NotImplementedError

    def increment(self, key: str, seconds: float) -> int:
        """Add one to the count at `key` (made to last `seconds` when new); the new count."""
        raise NotImplementedError

    def problem(self) -> Optional[str]:
        """Why the store is not working now, or None."""
        return None

    def close(self) -> None:
        pass


class MemoryStore(Store):
    """A store in this process's memory; entries expire by the monotonic clock."""

    # Entries kept at most; the ones nearest their end go first beyond it.
    MAX_ENTRIES = 4096

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._entries: Dict[str, Tuple[float, object]] = {}

    def _live(self, key: str, now: float):
        entry = self._entries.get(key)
        if entry is None:
            return None
        if entry[0] <= now:
            del self._entries[key]
            return None
        return entry

    def _set(self, key: str, value: object, seconds: float, now: float) -> None:
        if len(self._entries) >= self.MAX_ENTRIES and key not in self._entries:
            for old in [k for k, (end, _) in self._entries.items() if end <= now]:
                del self._entries[old]
            if len(self._entries) >= self.MAX_ENTRIES:
                del self._entries[min(self._entries, key=lambda k: self._entries[k][0])]
        self._entries[key] = (now + seconds, value)

    def get(self, key: str) -> Optional[bytes]:
        with self._lock:
            entry = self._live(key, time.monotonic())
            return entry[1] if entry is not None else None

    def put(self, key: str, value: bytes, seconds: float) -> None:
        with self._lock:
            self._set(key, value, seconds, time.monotonic())

    def add(self, key: str, value: bytes, seconds: float) -> bool:
        with self._lock:
            now = time.monotonic()
            if self._live(key, now) is not None:
                return False
            self._set(key, value, seconds, now)
            return True

    def delete(self, key: str) -> None:
        with self._lock:
            self._entries.pop(key, None)

    def increment(self, key: str, seconds: float) -> int:
        with self._lock:
            now = time.monotonic()
            entry = self._live(key, now)
            if entry is None:
                self._set(key, 1, seconds, now)
                return 1
            count = int(entry[1]) + 1
            self._entries[key] = (entry[0], count)
            return count
