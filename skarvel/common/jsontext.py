"""JSON text of an object written around a list whose items are encoded
already (the shared parts of an answer, each encoded once)."""

from typing import Callable, Iterable


def with_encoded_list(
    encode: Callable[[object], str], before: dict, key: str, items: Iterable[str], after: dict
) -> str:
    """`encode` of `before`, then `key` holding the list of `items` (each
    the JSON of one), then `after`: byte for byte `encode` of the whole
    object, for an encoder with its own separators (", " and ": ")."""
    head = encode(before)[:-1]
    tail = encode(after)[1:]
    return "".join(
        (
            head,
            ", " if before else "",
            encode(key),
            ": [",
            ", ".join(items),
            "], " if after else "]",
            tail,
        )
    )
