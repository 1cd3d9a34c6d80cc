"""Small helpers for texts shown to people."""

import unicodedata
from typing import Optional


def one_line(text, limit: Optional[int] = None) -> str:
    """`text` as one printable line: control characters and line breaks become
    spaces, runs of spaces one; longer than `limit` characters it is cut with "..."."""
    cleaned = "".join(" " if unicodedata.category(char)[0] in "CZ" else char for char in str(text))
    cleaned = " ".join(cleaned.split())
    if limit is not None and len(cleaned) > limit:
        cleaned = cleaned[: max(limit - 3, 0)].rstrip() + "..."
    return cleaned
