"""Hostile texts for the tests of answers from outside: control characters
of every kind, and a check that none of them reached an output."""

import re

# One text of each kind a terminal would act on or show misleadingly.
HOSTILE_TEXTS = {
    "csi": "\x1b[2J\x1b[1;1H",
    "csi_8bit": "\x9b2J",
    "osc_bel": "\x1b]0;pwned-title\x07",
    "osc_st": "\x1b]8;;http://127.0.0.1/\x1b\\link\x1b]8;;\x1b\\",
    "osc_8bit": "\x9d0;pwned-title\x9c",
    "dcs": "\x1bPq#0;2;0;0;0\x1b\\",
    "sos": "\x1bXsos-text\x1b\\",
    "pm": "\x1b^pm-text\x1b\\",
    "apc": "\x1b_apc-text\x1b\\",
    "dcs_8bit": "\x90dcs-text\x9c",
    "esc_char": "\x1bc\x1b7\x1b(0",
    "lone_esc": "\x1b",
    "c0": "".join(chr(code) for code in range(0x20) if code != 0x1B),
    "del": "\x7f",
    "c1": "".join(chr(code) for code in range(0x80, 0xA0)),
    "line_break": "\r\n| forged | row |\r\n",
    "backspaces": "\b\b\b\bFREE",
    "bidi": "\u202a\u202b\u202c\u202d\u202e",
    "isolates": "\u2066\u2067\u2068\u2069",
    "marks_and_separators": "\u200e\u200f\u061c\u2028\u2029",
}
# The payloads of string sequences, which must go with their sequence.
PAYLOADS = ("pwned-title", "sos-text", "pm-text", "apc-text", "dcs-text")

# What may be left in an output: line ends (and tabs nowhere), and nothing
# else below the space or among the format characters above.
_UNSAFE = re.compile(
    "[\x00-\x09\x0b-\x1f\x7f-\x9f\u061c\u200e\u200f\u2028\u2029\u202a-\u202e\u2066-\u2069]"
)
# skarvel's own colours and styles.
SGR = re.compile(r"\x1b\[[0-9;]*m")


def hostile(text, kind="osc_bel"):
    """`text` with a hostile text of `kind` inside."""
    return text[:1] + HOSTILE_TEXTS[kind] + text[1:]


def every_kind(text):
    """`text` with one hostile text of every kind inside."""
    return text[:1] + "".join(HOSTILE_TEXTS.values()) + text[1:]


def spoil_texts(itinerary, change=every_kind):
    """Every text of an itinerary of the protocol changed by `change`: its
    own, its places, its currency codes and its flights' (flight numbers as texts)."""
    for key in ("id", "flyFrom", "flyTo", "cityFrom", "cityTo"):
        itinerary[key] = change(str(itinerary[key]))
    itinerary["routes"] = [[change(place) for place in leg] for leg in itinerary["routes"]]
    itinerary["conversion"] = {
        change(code): amount for code, amount in itinerary["conversion"].items()
    }
    for segment in itinerary["route"]:
        for key in (
            "cityFrom",
            "flyFrom",
            "cityTo",
            "flyTo",
            "flight_no",
            "airline",
            "operating_carrier",
            "operating_flight_no",
        ):
            segment[key] = change(str(segment[key]))
    return itinerary


def unsafe_in(text, styled=False):
    """The unsafe characters left in an output (skarvel's own colours taken
    out first where `styled`)."""
    if styled:
        text = SGR.sub("", text)
    return sorted(set(_UNSAFE.findall(text)))


def assert_clean(text, styled=False):
    found = unsafe_in(text, styled)
    assert not found, "unsafe characters {!r} in {!r}".format(found, text[:2000])
    for payload in PAYLOADS:
        assert payload not in text, text[:2000]
