"""What came from outside (a service's answer, a saved file), made safe to
show before any view sees it.

Every text of a decoded answer, keys included, loses what a terminal would
take as a command or that would change what the traveller reads: an escape
sequence (CSI, OSC, DCS, SOS, PM, APC, or ESC and one character, in their
7-bit and 8-bit forms) becomes one U+FFFD, and so does every other C0 or C1
control character, DEL, a line or paragraph separator and every
bidirectional mark, embedding, override and isolate. The secrets the run
knows (a token, URL credentials) are masked as well. Texts without any of
these are kept as they are, so a clean answer shows exactly as before.

Values no view can show truthfully (a price that is not a finite amount of
zero or more, a negative duration, an arrival before its departure) leave
their itinerary out, with a debug record saying why.
"""

import logging
import math
import re
from typing import Callable, List, Optional, Tuple

from .. import protocol

log = logging.getLogger(__name__)

PLACEHOLDER = "\ufffd"

# Characters that may not reach a terminal on their own.
_UNSAFE_CHARACTERS = (
    "\x00-\x1f\x7f-\x9f"  # C0, DEL, C1
    "\u061c\u200e\u200f"  # bidirectional marks
    "\u2028\u2029"  # line and paragraph separators
    "\u202a-\u202e"  # embeddings and overrides
    "\u2066-\u2069"  # isolates
)
_UNSAFE = re.compile("[" + _UNSAFE_CHARACTERS + "]")
# A whole escape sequence, as far as a terminal would read it.
_SEQUENCE = re.compile(
    r"(?:\x1b\[|\x9b)[\x30-\x3f]*[\x20-\x2f]*[\x40-\x7e]?"  # CSI
    # OSC, DCS, SOS, PM and APC strings up to their end; one without an end
    # loses its introducer only (and is read in linear time: its text holds
    # no other introducer).
    r"|(?:\x1b[\]PX^_]|[\x90\x98\x9d\x9e\x9f])[^\x07\x1b\x90\x98\x9c-\x9f]*(?:\x07|\x1b\\|\x9c)"
    r"|\x1b[\x20-\x2f]*[\x30-\x7e]?"  # ESC, intermediates and a final
)
# In an answer's UTF-8 bytes: where a decoded text may hold an unsafe
# character, raw or as a JSON escape (a backslash before "b", "f", "n", "r",
# "t" or "u" and the code point). Raw C0 characters cannot stand inside a
# JSON string.
_UNSAFE_IN_JSON = re.compile(
    rb"\\[bfnrt]"
    rb"|\\u(?:00[0189][0-9a-fA-F]|007[fF]|061[cC]|200[eEfF]|202[89a-eA-E]|206[6-9])"
    rb"|\x7f|\xc2[\x80-\x9f]|\xd8\x9c|\xe2\x80[\x8e\x8f\xa8-\xae]|\xe2\x81[\xa6-\xa9]"
)


# The bytes a match of _UNSAFE_IN_JSON starts with.
_UNSAFE_FIRST_BYTES = (b"\\", b"\x7f", b"\xc2", b"\xd8", b"\xe2")


def _unsafe_in_json(content: bytes) -> bool:
    # The pattern is searched for from the first byte it could start at:
    # most answers hold none of them, and finding a byte is many times
    # faster than trying the pattern at every one.
    found = [at for at in (content.find(first) for first in _UNSAFE_FIRST_BYTES) if at >= 0]
    return bool(found) and _UNSAFE_IN_JSON.search(content, min(found)) is not None


def clean_text(text: str) -> str:
    """`text` with every escape sequence and unsafe character shown as U+FFFD."""
    if not _UNSAFE.search(text):
        return text
    return _UNSAFE.sub(PLACEHOLDER, _SEQUENCE.sub(PLACEHOLDER, text))


def stripped(text: str) -> str:
    """`text` with every escape sequence and unsafe character taken out."""
    return _UNSAFE.sub("", _SEQUENCE.sub("", text))


def text_cleaner(redact=None) -> Callable[[str], str]:
    """The cleaning of one text: unsafe characters, then the secrets `redact`
    (a Redactor) knows. A secret that control characters split is found
    with them taken out, and masked in the text without them."""
    if redact is None or not redact.has_secrets():
        return clean_text

    def clean(text: str) -> str:
        if redact.holds_secret(text):
            return redact(clean_text(text))
        cleaned = clean_text(text)
        if cleaned is not text:
            bare = stripped(text)
            if redact.holds_secret(bare):
                return redact(bare)
        return cleaned

    return clean


def may_need_cleaning(content: bytes, encoding: Optional[str], redact=None) -> bool:
    """Whether the decoded JSON of `content` (in `encoding`) may hold a text
    that cleaning changes; True where the bytes cannot tell."""
    if (encoding or "utf-8").lower().replace("_", "-") not in ("utf-8", "utf8", "ascii"):
        return True
    if _unsafe_in_json(content):
        return True
    if redact is None or not redact.has_secrets():
        return False
    # Without an escape every decoded text stands as it is in the bytes.
    if b"\\" in content:
        return True
    return redact.holds_secret(content.decode("utf-8", "replace"))


def map_texts(document, change: Callable[[str], str]):
    """`document` (decoded JSON) with `change` applied to every text, keys
    included, changed in place; without recursion, however deep it is."""
    if isinstance(document, str):
        return change(document)
    pending: List[object] = [document]
    while pending:
        node = pending.pop()
        if isinstance(node, list):
            for index, item in enumerate(node):
                if isinstance(item, str):
                    changed = change(item)
                    if changed is not item:
                        node[index] = changed
                elif isinstance(item, (list, dict)):
                    pending.append(item)
        elif isinstance(node, dict):
            if any(isinstance(key, str) and change(key) is not key for key in node):
                items = list(node.items())
                node.clear()
                for key, item in items:
                    node[change(key) if isinstance(key, str) else key] = item
            for key, item in node.items():
                if isinstance(item, str):
                    changed = change(item)
                    if changed is not item:
                        node[key] = changed
                elif isinstance(item, (list, dict)):
                    pending.append(item)
    return document


# ---------------------------------------------------------------------------
# Values no view can show


# Larger than any price of a trip, and still exact as a float.
MAX_AMOUNT = 1e12
_NEGATIVE_DURATION = re.compile(r"\s*-")


def amount_problem(value) -> Optional[str]:
    """Why `value`, an amount of the answer, cannot be shown as a price, or
    None. Texts that read as numbers are judged as those numbers; other texts
    and null are left to the views, which show them as unknown."""
    if isinstance(value, bool) or value is None:
        return None
    if isinstance(value, str):
        try:
            number = float(value)
        except ValueError:
            return None
    elif isinstance(value, (int, float)):
        try:
            number = float(value)
        except OverflowError:
            return "an amount of {} digits".format(len(str(abs(value))))
    else:
        return None
    if not math.isfinite(number):
        return "an amount of {}".format(number)
    if number < 0:
        return "a negative amount ({})".format(_short(value))
    if number > MAX_AMOUNT:
        return "an amount larger than any price ({})".format(_short(value))
    return None


def _short(value) -> str:
    text = str(value)
    return text if len(text) <= 40 else text[:37] + "..."


def _times(item: dict) -> Tuple[float, float]:
    """Departure and arrival of a checked itinerary or segment: numbers."""
    return item["dTime"], item["aTime"]


# Keys whose values the views show as they are, as texts.
_SHOWN_KEYS = ("id", "flyFrom", "flyTo", "cityFrom", "cityTo", "fly_duration", "return_duration")
_SHOWN_SEGMENT_KEYS = tuple(
    key for key in protocol.SEGMENT_KEYS if key not in ("dTime", "aTime", "return")
)


def _container_in(item: dict, keys: Tuple[str, ...]) -> Optional[str]:
    for key in keys:
        if isinstance(item.get(key), (list, dict)):
            return key
    return None


def itinerary_problem(itinerary: dict) -> Optional[str]:
    """Why a checked itinerary cannot be shown truthfully, or None."""
    key = _container_in(itinerary, _SHOWN_KEYS)
    if key:
        return "has a {!r} that is not a text".format(key)
    problem = amount_problem(itinerary.get("price"))
    if problem:
        return "has a 'price' that is " + problem
    for code, value in itinerary["conversion"].items():
        problem = amount_problem(value)
        if problem:
            return "has a 'conversion' to {} that is {}".format(_short(code), problem)
    for key in ("fly_duration", "return_duration"):
        value = itinerary.get(key)
        if isinstance(value, str) and _NEGATIVE_DURATION.match(value):
            return "has a negative {!r} ({})".format(key, _short(value))
    departure, arrival = _times(itinerary)
    if arrival < departure:
        return "arrives before it departs"
    previous: dict = {}
    for number, segment in enumerate(itinerary["route"], 1):
        key = _container_in(segment, _SHOWN_SEGMENT_KEYS)
        if key:
            return "has segment {} of 'route' with a {!r} that is not a text".format(number, key)
        departure, arrival = _times(segment)
        if arrival < departure:
            return "has segment {} of 'route' arriving before it departs".format(number)
        if previous.get("return") == segment.get("return") and departure < previous["aTime"]:
            return "has segment {} of 'route' leaving before the flight before it lands".format(
                number
            )
        previous = segment
    return None


def left_out_reason(number: int, itinerary: dict, service: str) -> Optional[str]:
    """Why itinerary `number` (checked) of the answer of `service` is left
    out, or None where it can be shown."""
    problem = itinerary_problem(itinerary)
    if problem is None:
        return None
    return "itinerary {} of the answer of {} {}".format(number, service, problem)


def log_left_out(reasons: List[str]) -> None:
    for reason in reasons:
        log.debug("Left out: %s", reason)


def leave_out_unshowable(answer: dict, service: str) -> List[str]:
    """Takes out of `answer` (checked) the itineraries no view can show
    truthfully; returns why each was left out, in the answer's order."""
    kept, reasons = [], []
    for number, itinerary in enumerate(answer["data"], 1):
        reason = left_out_reason(number, itinerary, service)
        if reason is None:
            kept.append(itinerary)
        else:
            reasons.append(reason)
    log_left_out(reasons)
    if reasons:
        answer["data"] = kept
    return reasons
