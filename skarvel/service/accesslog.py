"""One line per request: who asked what, whether the cache answered, and
how long the source took. Plain text or JSON lines; never a token, a
password or an Authorization header, and query values only of the
protocol's own parameters."""

import json
import sys
import threading
import time
from typing import IO, Optional
from urllib.parse import parse_qsl

from .. import protocol
from ..common.text import one_line

KNOWN = frozenset(
    getattr(protocol, name)
    for name in (
        "FLY_FROM FLY_TO DATE_FROM DATE_TO RETURN_FROM RETURN_TO FLIGHT_TYPE CURRENCY LIMIT "
        "SORT ADULTS MAX_STOPS MAX_PRICE CABIN CHILDREN CHEAPEST_PER"
    ).split()
) | frozenset(protocol.TIME_WINDOWS)
MAX_QUERY = 512


def shown_query(query_string: str) -> str:
    """The query string with the values of parameters the protocol does not
    know masked: a client may send anything there."""
    try:
        pairs = parse_qsl(query_string[: protocol.MAX_QUERY_LENGTH], keep_blank_values=True)
    except ValueError:
        return "***"
    shown = "&".join(
        "{}={}".format(name[:32], value if name in KNOWN else "***") for name, value in pairs
    )
    return one_line(shown, MAX_QUERY)


class AccessLog:
    def __init__(self, json_lines: bool = False, stream: Optional[IO[str]] = None) -> None:
        self.json_lines = json_lines
        self.stream = stream
        self._lock = threading.Lock()

    def write(
        self,
        client: str,
        user: Optional[str],
        method: str,
        path: str,
        query: str,
        status: int,
        seconds: float,
        cache: Optional[str],
        upstream_seconds: Optional[float],
        upstream_status: Optional[int],
    ) -> None:
        record = {
            "time": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
            "client": client,
            "user": user,
            "method": one_line(method, 16),
            "path": one_line(path, 128),
            "query": shown_query(query),
            "status": status,
            "ms": round(seconds * 1000, 1),
            "cache": cache,
            "upstream_ms": None if upstream_seconds is None else round(upstream_seconds * 1000, 1),
            "upstream_status": upstream_status,
        }
        if self.json_lines:
            line = json.dumps(record, ensure_ascii=False)
        else:
            line = " ".join(
                "{}={}".format(key, "-" if value is None else value)
                for key, value in record.items()
            )
        stream = self.stream or sys.stderr
        with self._lock:
            try:
                stream.write(line + "\n")
                stream.flush()
            except (OSError, ValueError):
                pass
