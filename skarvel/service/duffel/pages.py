"""A page of offers decoded while it arrives.

A page of 200 offers is megabytes of JSON, and decoded whole it takes
several times that in objects. Here the answer's text goes through the
JSON scanner a value at a time: each item of the top-level object's
"data" list goes to a reader the moment it is decoded and is then let go;
the other members ("meta") are decoded as usual. What comes out is what
`json.loads` makes of the whole text, with "data" replaced by the reader:
the same members (the last of a repeated name), and None for anything
`json.loads` refuses (bad UTF-8, a BOM, a document that is not an object,
extra data, too deep a nesting), told only at the end, since the end may
be what is missing.
"""

import codecs
import json
from typing import Any, Callable, Dict, Optional

WHITESPACE = " \t\n\r"
# The parts of the document, in the order they come.
START, FIRST_KEY, KEY, COLON, VALUE, FIRST_ITEM, ITEM, AFTER_ITEM, AFTER_VALUE, END = range(10)


class Streamed:
    """The "data" list of a page, as the reader that took its items."""

    def __init__(self, reader: Any) -> None:
        self.reader = reader


class Failed(Exception):
    """The text is no JSON that `json.loads` takes (or no object)."""


class OfferStream:
    """Feed it the bytes of the answer; `close()` gives the decoded object
    (its "data" a `Streamed`), or None. `reader()` makes the reader of one
    "data" list, whose `add(item)` takes each item in turn."""

    def __init__(self, reader: Callable[[], Any]) -> None:
        self._reader = reader
        self._decoder = codecs.getincrementaldecoder("utf-8")()
        self._scan = json.JSONDecoder().scan_once  # type: ignore[attr-defined]
        self._text = ""
        self._pos = 0
        self._state = START
        self._fields: Dict[str, Any] = {}
        self._key = ""
        self._items: Any = None
        self._failed = False
        # The text there was from the value at the position when it last
        # needed more: tried again once as much again has come.
        self._waited = 0
        # The text the item before took: the items of a page are much alike,
        # and an item tried on less text than that is mostly cut off, its
        # text scanned for nothing. The end of the text tries it anyway.
        self._item_size = 0

    def feed(self, chunk: bytes) -> None:
        if self._failed:
            return
        try:
            self._text = self._text[self._pos :] + self._decoder.decode(chunk)
            self._pos = 0
            self._run(final=False)
        except (Failed, ValueError, RecursionError):
            self._fail()

    def close(self) -> Optional[dict]:
        if self._failed:
            return None
        try:
            self._text = self._text[self._pos :] + self._decoder.decode(b"", final=True)
            self._pos = 0
            self._run(final=True)
        except (Failed, ValueError, RecursionError):
            self._fail()
            return None
        if self._state != END:
            self._fail()
            return None
        return self._fields

    def _fail(self) -> None:
        self._failed = True
        self._text = ""
        self._fields = {}
        self._items = None

    def _value(self, final: bool, expected: int = 0) -> Any:
        """The value at the position, or `_MORE` where the text may not hold
        it all yet (or less than the `expected` size of it)."""
        text, pos = self._text, self._pos
        left = len(text) - pos
        if not final and (left < 2 * self._waited or left < expected):
            return _MORE
        try:
            value, end = self._scan(text, pos)
        except StopIteration:
            if final:
                raise Failed() from None
            self._waited = left
            return _MORE
        except json.JSONDecodeError:
            if final:
                raise
            self._waited = left
            return _MORE
        if not final and _may_go_on(value, text, end):
            self._waited = left
            return _MORE
        self._waited = 0
        self._pos = end
        return value

    def _run(self, final: bool) -> None:
        text = self._text
        size = len(text)
        while True:
            pos = self._pos
            while pos < size and text[pos] in WHITESPACE:
                pos += 1
            self._pos = pos
            if pos >= size:
                break
            char = text[pos]
            state = self._state
            if state == START:
                if char != "{":
                    raise Failed()
                self._pos, self._state = pos + 1, FIRST_KEY
            elif state in (FIRST_KEY, KEY):
                if char == "}" and state == FIRST_KEY:
                    self._pos, self._state = pos + 1, END
                    continue
                if char != '"':
                    raise Failed()
                key = self._value(final)
                if key is _MORE:
                    break
                self._key, self._state = key, COLON
            elif state == COLON:
                if char != ":":
                    raise Failed()
                self._pos, self._state = pos + 1, VALUE
            elif state == VALUE:
                if self._key == "data" and char == "[":
                    self._items = self._reader()
                    self._fields["data"] = Streamed(self._items)
                    self._pos, self._state = pos + 1, FIRST_ITEM
                    continue
                value = self._value(final)
                if value is _MORE:
                    break
                self._fields[self._key] = value
                self._state = AFTER_VALUE
            elif state in (FIRST_ITEM, ITEM):
                if char == "]" and state == FIRST_ITEM:
                    self._pos, self._state = pos + 1, AFTER_VALUE
                    continue
                item = self._value(final, self._item_size)
                if item is _MORE:
                    break
                self._item_size = self._pos - pos
                self._items.add(item)
                del item
                self._state = AFTER_ITEM
            elif state == AFTER_ITEM:
                if char not in ",]":
                    raise Failed()
                self._pos, self._state = pos + 1, ITEM if char == "," else AFTER_VALUE
            elif state == AFTER_VALUE:
                if char not in ",}":
                    raise Failed()
                self._pos, self._state = pos + 1, KEY if char == "," else END
            else:  # END: only whitespace may follow
                raise Failed()


_MORE = object()
# What may follow a number's end and still belong to it ("2.5e" of "2.5e3").
NUMBER_GOES_ON = frozenset("0123456789.eE+-")


def _may_go_on(value: Any, text: str, end: int) -> bool:
    """Whether the text after a value may be cut off within it: the scanner
    ends a number at the first character that cannot go on with it, which
    needs up to two more to tell."""
    if end >= len(text):
        return True
    if not isinstance(value, (int, float)) or isinstance(value, bool):
        return False
    return len(text) - end <= 2 and all(char in NUMBER_GOES_ON for char in text[end:])
