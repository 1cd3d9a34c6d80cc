"""The JSON text of an answer read a member at a time: the members of its
top-level object in order, and the elements of an array among them one by
one, each decoded on its own by the json module's own scanner and let go,
so that the whole document is never held decoded.

It reads only what `json.loads` reads the same way: a text that is one
object, with the json module's whitespace around its tokens. Anything else
(another top level, an error of syntax anywhere, a value nested so deeply
that decoding it whole might fail where its parts did not) is `NotRead`,
and the caller decodes the text whole, as it would have without this.
"""

import array
import json
import re
from typing import Callable, Iterator, Optional, Sequence, Tuple, overload

# The whitespace the json module skips between tokens.
_WHITESPACE = re.compile(r"[ \t\n\r]*")
# Nesting up to which a value decodes alike on its own and inside the
# document (whose object and array add two levels), whatever the stack:
# far below the interpreter's recursion limit. A deeper value is left to the
# whole decode, which fails or not as it always did.
SAFE_DEPTH = 200

_scan = json.JSONDecoder().scan_once  # type: ignore[attr-defined]


def _skipped(text: str, at: int) -> int:
    """Where the whitespace at `at` ends."""
    return _WHITESPACE.match(text, at).end()  # type: ignore[union-attr]  # it matches ""


class NotRead(Exception):
    """The text is not read a member at a time: decode it whole."""


def _depth(value) -> int:
    """How deeply a decoded value nests, without recursion."""
    deepest = 0
    pending = [(value, 1)]
    while pending:
        node, depth = pending.pop()
        deepest = max(deepest, depth)
        items = node.values() if isinstance(node, dict) else node
        pending.extend((item, depth + 1) for item in items if isinstance(item, (dict, list)))
    return deepest


class Scanner:
    """A pass over the top-level object of `text`: `keys()` gives each
    member's key, after which the caller reads its value with `value()`, or
    with `elements()` where `at_array()`; `finish()` checks that nothing but
    whitespace follows the object. Every flaw is NotRead."""

    def __init__(self, text: str) -> None:
        self.text = text
        self.at = _skipped(text, 0)
        if not text.startswith("{", self.at):
            raise NotRead()
        self.at += 1

    def _skip(self) -> None:
        self.at = _skipped(self.text, self.at)

    def _decode(self):
        """The value at the scanner, decoded; the scanner after it."""
        start = self.at
        try:
            value, self.at = _scan(self.text, start)
        except (StopIteration, ValueError, RecursionError):
            raise NotRead() from None
        # A value has at least two characters for each level it nests.
        if (
            self.at - start > 2 * SAFE_DEPTH
            and isinstance(value, (dict, list))
            and self.text.count("{", start, self.at) + self.text.count("[", start, self.at)
            > SAFE_DEPTH
            and _depth(value) > SAFE_DEPTH
        ):
            raise NotRead()
        return value

    def keys(self) -> Iterator[str]:
        self._skip()
        if self.text.startswith("}", self.at):
            self.at += 1
            return
        while True:
            if not self.text.startswith('"', self.at):
                raise NotRead()
            key = self._decode()
            self._skip()
            if not self.text.startswith(":", self.at):
                raise NotRead()
            self.at += 1
            self._skip()
            yield key
            self._skip()
            if self.text.startswith(",", self.at):
                self.at += 1
                self._skip()
            elif self.text.startswith("}", self.at):
                self.at += 1
                return
            else:
                raise NotRead()

    def at_array(self) -> bool:
        return self.text.startswith("[", self.at)

    def value(self):
        return self._decode()

    def elements(self) -> Iterator[Tuple[int, object]]:
        """(where it starts, the value decoded) of each element of the array
        at the scanner, in order."""
        self.at += 1
        self._skip()
        if self.text.startswith("]", self.at):
            self.at += 1
            return
        while True:
            start = self.at
            yield start, self._decode()
            self._skip()
            if self.text.startswith(",", self.at):
                self.at += 1
                self._skip()
            elif self.text.startswith("]", self.at):
                self.at += 1
                return
            else:
                raise NotRead()

    def finish(self) -> None:
        self._skip()
        if self.at != len(self.text):
            raise NotRead()


class Elements(Sequence[dict]):
    """Chosen elements of an array of a JSON text that a Scanner read, each
    decoded again when it is asked for and kept by nobody; `change` is
    applied to each as it is decoded (the cleaning its texts need)."""

    def __init__(
        self, text: str, starts: Sequence[int], change: Optional[Callable[[dict], dict]] = None
    ) -> None:
        self._text = text
        self._starts = array.array("q", starts)
        self._change = change

    def __len__(self) -> int:
        return len(self._starts)

    def _at(self, start: int) -> dict:
        value = _scan(self._text, start)[0]
        return self._change(value) if self._change is not None else value

    @overload
    def __getitem__(self, index: int) -> dict: ...

    @overload
    def __getitem__(self, index: slice) -> Sequence[dict]: ...

    def __getitem__(self, index):
        if isinstance(index, slice):
            return [self._at(start) for start in self._starts[index]]
        return self._at(self._starts[index])

    def __iter__(self) -> Iterator[dict]:
        for start in self._starts:
            yield self._at(start)
