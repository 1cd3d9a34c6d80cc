"""The store in Redis (redis-py), shared by every worker and host that
points at the same server.

Redis going away leaves the service answering: the cache reads nothing
and keeps nothing, each search runs alone, and rate limits and the
source's budget count in this process's memory instead; `/healthz` says
"degraded" and one line goes to stderr. Every call tries Redis again once
`RETRY_SECONDS` have passed, so the store is back as soon as Redis is."""

import sys
import threading
import time
from typing import Optional

from .store import MemoryStore, Store

# Seconds a call to Redis may take before the store counts as gone.
SOCKET_SECONDS = 0.5
# How long after a failure calls skip Redis before trying it again.
RETRY_SECONDS = 1.0
PREFIX = "skarvel:"


class RedisStore(Store):
    shared = True

    def __init__(self, url: str, prefix: str = PREFIX) -> None:
        import redis

        self._errors = (redis.RedisError, OSError)
        self._client = redis.Redis.from_url(
            url, socket_timeout=SOCKET_SECONDS, socket_connect_timeout=SOCKET_SECONDS
        )
        self._prefix = prefix
        self._fallback = MemoryStore()
        self._lock = threading.Lock()
        self._problem: Optional[str] = None
        self._retry_at = 0.0
        # Shown without the URL's password.
        self._shown = url.split("@")[-1] if "@" in url else url.split("://", 1)[-1]

    def _call(self, method, *args):
        """(True, the result) of a call to Redis, or (False, None) while it is gone."""
        with self._lock:
            if self._problem is not None and time.monotonic() < self._retry_at:
                return False, None
        try:
            call = getattr(self._client, method) if isinstance(method, str) else method
            result = call(*args)
        except self._errors as error:
            self._failed(error)
            return False, None
        with self._lock:
            if self._problem is not None:
                self._problem = None
                _say("Redis at {} is back; the cache is shared again.".format(self._shown))
        return True, result

    def _failed(self, error: BaseException) -> None:
        with self._lock:
            self._retry_at = time.monotonic() + RETRY_SECONDS
            if self._problem is None:
                self._problem = "Redis at {} cannot be reached ({})".format(
                    self._shown, type(error).__name__
                )
                _say("Warning: {}; answering uncached until it is back.".format(self._problem))

    def _key(self, key: str) -> str:
        return self._prefix + key

    def get(self, key: str) -> Optional[bytes]:
        if key.startswith(("rate:", "upstream")):
            ok, value = self._call("get", self._key(key))
            return value if ok else self._fallback.get(key)
        return self._call("get", self._key(key))[1]

    def put(self, key: str, value: bytes, seconds: float) -> None:
        ok, _ = self._call("set", self._key(key), value, None, max(1, int(seconds * 1000)))
        if not ok and key.startswith("upstream"):
            self._fallback.put(key, value, seconds)

    def add(self, key: str, value: bytes, seconds: float) -> bool:
        ok, result = self._call(
            "set", self._key(key), value, None, max(1, int(seconds * 1000)), True
        )
        return bool(result) if ok else True  # Redis gone: search alone

    def delete(self, key: str) -> None:
        self._call("delete", self._key(key))

    def increment(self, key: str, seconds: float) -> int:
        ok, count = self._call(self._increment, self._key(key), seconds)
        return int(count) if ok else self._fallback.increment(key, seconds)

    def _increment(self, key: str, seconds: float) -> int:
        # The key names its window, so setting its lifetime again moves no window.
        pipe = self._client.pipeline()
        pipe.incr(key)
        pipe.expire(key, max(1, int(seconds)))
        return pipe.execute()[0]

    def problem(self) -> Optional[str]:
        with self._lock:
            problem, retry = self._problem, time.monotonic() >= self._retry_at
        if problem is not None and retry:
            self._call("ping")
            with self._lock:
                problem = self._problem
        return problem

    def close(self) -> None:
        try:
            self._client.close()
        except self._errors:
            pass


def _say(line: str) -> None:
    try:
        sys.stderr.write(line + "\n")
        sys.stderr.flush()
    except (OSError, ValueError):
        pass
