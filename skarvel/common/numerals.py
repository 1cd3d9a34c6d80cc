"""Numbers as people type them into skarvel: ASCII digits only.

Python's `int()`, `float()`, `Decimal()`, `str.isdigit()` and the regular
expression `\\d` also take other scripts' digits (Arabic-Indic `٣`,
full-width `１０`), superscripts (`²`, for `isdigit()` only) and
underscores (`1_0`); a query parameter, an option or an environment
variable must not, so every number of the command and the service is
matched here first.
"""

import math
import re
from typing import Optional

WHOLE = re.compile(r"[0-9]+\Z", re.ASCII)
# A number of seconds: digits with an optional fraction, no sign, exponent or name.
SECONDS = re.compile(r"([0-9]+(\.[0-9]*)?|\.[0-9]+)\Z", re.ASCII)


def whole_number(text: str) -> Optional[int]:
    """The whole number that `text` spells in ASCII digits (spaces around
    allowed), else None."""
    cleaned = text.strip() if isinstance(text, str) else ""
    return int(cleaned) if WHOLE.match(cleaned) else None


def seconds(text: str) -> Optional[float]:
    """The number of seconds that `text` spells (`30`, `2.5`), above 0 and
    finite, else None."""
    cleaned = text.strip() if isinstance(text, str) else ""
    if not SECONDS.match(cleaned):
        return None
    value = float(cleaned)
    return value if 0 < value < math.inf else None


def digits_hint(text: object) -> str:
    """What a message about a number adds where `text` holds characters
    outside ASCII, such as another script's digits."""
    return " in the digits 0-9" if isinstance(text, str) and not text.isascii() else ""
