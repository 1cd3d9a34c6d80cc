"""One answer of the service as the cache keeps it and a search's failure
as its waiters get it; apart from the cache, which a service of one user
does without."""

import hashlib
import json
from typing import Dict, NamedTuple, Optional

# The longest an answer is kept, in seconds, unless configured otherwise.
DEFAULT_CEILING = 300.0


def etag_of(body: bytes) -> str:
    return '"{}"'.format(hashlib.sha256(body).hexdigest()[:32])


class Answer(NamedTuple):
    """An answer of the service: status, JSON body, and for a cacheable
    answer when it was made and until when it may be served (epoch seconds)."""

    status: int
    body: bytes
    headers: Dict[str, str]
    stored: float = 0.0
    expires: float = 0.0

    @property
    def etag(self) -> str:
        # Made once with the answer (`etag_of`), not at every hit.
        return self.headers.get("ETag") or etag_of(self.body)

    def dump(self) -> bytes:
        meta = {
            "status": self.status,
            "headers": self.headers,
            "stored": self.stored,
            "expires": self.expires,
        }
        return json.dumps(meta).encode("ascii") + b"\n" + self.body

    @classmethod
    def load(cls, data: bytes) -> "Optional[Answer]":
        """The answer `dump` made, or None for anything else."""
        head, newline, body = data.partition(b"\n")
        if not newline:
            return None
        try:
            meta = json.loads(head.decode("ascii"))
            return cls(
                int(meta["status"]),
                body,
                {str(k): str(v) for k, v in meta["headers"].items()},
                float(meta["stored"]),
                float(meta["expires"]),
            )
        except (ValueError, KeyError, TypeError, AttributeError, UnicodeDecodeError):
            return None


class Failed(Exception):
    """A search that ended in an error answer, shared with its waiters."""

    def __init__(self, answer: Answer) -> None:
        super().__init__(answer.status)
        self.answer = answer
