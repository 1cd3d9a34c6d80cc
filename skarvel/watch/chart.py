"""The price of a watch over its checks as a sparkline: one character per
check, its height the price between the lowest and the highest. Block
characters where the terminal's encoding has them, ASCII otherwise."""

import decimal
from typing import List, Optional, Sequence

BLOCKS = "\u2581\u2582\u2583\u2584\u2585\u2586\u2587\u2588"
ASCII = "_.-:=+*#"
GAP = " "  # a check without a price


def sparkline(
    prices: Sequence[Optional[decimal.Decimal]], width: int, encoding: Optional[str] = None
) -> str:
    """The last `width` prices as one line; None prices as gaps."""
    marks = BLOCKS
    try:
        BLOCKS.encode(encoding or "utf-8")
    except (UnicodeEncodeError, LookupError):
        marks = ASCII
    shown = list(prices)[-max(width, 1) :]
    known = [price for price in shown if price is not None]
    if not known:
        return ""
    low, high = min(known), max(known)
    span = high - low
    line: List[str] = []
    for price in shown:
        if price is None:
            line.append(GAP)
        elif span == 0:
            line.append(marks[len(marks) // 2 - 1])
        else:
            step = int((price - low) * (len(marks) - 1) / span + decimal.Decimal("0.5"))
            line.append(marks[step])
    return "".join(line)
