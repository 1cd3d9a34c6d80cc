"""When a price is worth announcing: the target reached, or a drop of at
least the watch's threshold below the lowest price seen so far; and never
again at the same or a higher price than one already announced."""

import decimal
from typing import List, Optional

TARGET = "target"
DROP = "drop"

DEFAULT_DROP_PERCENT = decimal.Decimal(5)
HUNDRED = decimal.Decimal(100)


def judge(
    price: decimal.Decimal,
    lowest: Optional[decimal.Decimal],
    announced: Optional[decimal.Decimal],
    below: Optional[decimal.Decimal],
    drop_percent: decimal.Decimal,
) -> List[str]:
    """Why `price` is announced (TARGET, DROP or both), or [] if it is not.

    `lowest` is the lowest price of the earlier checks (None before the
    first), `announced` the lowest price announced so far, `below` the
    target, `drop_percent` the threshold of a drop.
    """
    if announced is not None and price >= announced:
        return []
    reasons = []
    if below is not None and price <= below:
        reasons.append(TARGET)
    if lowest is not None and price <= lowest * (HUNDRED - drop_percent) / HUNDRED:
        reasons.append(DROP)
    return reasons


def percent_below(price: decimal.Decimal, lowest: decimal.Decimal) -> decimal.Decimal:
    """How far `price` is below `lowest`, in percent (one decimal)."""
    if lowest <= 0:
        return decimal.Decimal(0)
    return ((lowest - price) * HUNDRED / lowest).quantize(decimal.Decimal("0.1"))
