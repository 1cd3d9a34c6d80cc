"""The order of Duffel's offers for each sort of the protocol, and the
cheapest offer per date.

Duffel sorts by price (``total_amount``) and by duration
(``total_duration``) itself; the offers of several offer requests (a date
window) are merged and sorted here by the same measures. For "quality" and
"date" the candidates are the cheapest offers of each request, ordered here:

- quality: price relative to the cheapest candidate plus duration relative
  to the shortest (an offer half again as dear as the cheapest and as short
  as the shortest scores 2.5); the lower, the better;
- date: outbound departure, then return departure.

Ties go to the cheaper offer, then the shorter, the earlier, and the id.
"""

import decimal
from typing import Dict, List, Sequence, Tuple

from ..itineraries import Offer


def price(offer: Offer) -> decimal.Decimal:
    return decimal.Decimal(str(offer.price))


def seconds(offer: Offer) -> int:
    return sum(leg.seconds for leg in offer.legs)


def departures(offer: Offer) -> Tuple[int, ...]:
    return tuple(leg.departure for leg in offer.legs)


def _tie_break(offer: Offer) -> tuple:
    return (price(offer), seconds(offer), departures(offer), offer.id)


def ranked(sort: str, offers: Sequence[Offer]) -> List[Offer]:
    """`offers` best first by `sort`."""
    if not offers:
        return []
    if sort == "duration":
        return sorted(offers, key=lambda offer: (seconds(offer),) + _tie_break(offer))
    if sort == "date":
        return sorted(offers, key=lambda offer: (departures(offer),) + _tie_break(offer))
    if sort == "quality":
        cheapest = max(min(price(offer) for offer in offers), decimal.Decimal("0.01"))
        shortest = decimal.Decimal(max(min(seconds(offer) for offer in offers), 60))

        def score(offer: Offer) -> decimal.Decimal:
            return price(offer) / cheapest + decimal.Decimal(seconds(offer)) / shortest

        return sorted(offers, key=lambda offer: (score(offer),) + _tie_break(offer))
    return sorted(offers, key=_tie_break)


def cheapest_per_date(found: Dict[Tuple[str, ...], Sequence[Offer]]) -> List[Offer]:
    """The cheapest offer of each date (or date pair) that has any, carrying
    its dates, in date order."""
    chosen = []
    for dates in sorted(found):
        if found[dates]:
            chosen.append(min(found[dates], key=_tie_break)._replace(dates=dates))
    return chosen
