"""The protocol's optional filters, judged the same way for every source.

A source that can narrow its search by a filter itself (an upstream API's
own parameter) does so; every source then keeps only what passes here, so
an answer never holds an itinerary that a filter excludes.
"""

import decimal
from typing import Optional

from ..reference import zones
from .itineraries import Condition, Leg, Offer
from .query import Query, TimeWindow


def local_minutes(epoch: int, airport: str) -> int:
    """Minutes after local midnight of an instant at an airport."""
    local = zones.airport_time(epoch, airport)
    return local.hour * 60 + local.minute


def in_window(epoch: int, airport: str, window: Optional[TimeWindow]) -> bool:
    if window is None:
        return True
    return window[0] <= local_minutes(epoch, airport) <= window[1]


def leg_passes(
    query: Query,
    leg_index: int,
    stops: int,
    departure: int,
    origin: str,
    arrival: int,
    destination: str,
) -> bool:
    """Whether one leg (0 outbound, 1 return) passes the stop limit and its time windows."""
    if query.max_stops is not None and stops > query.max_stops:
        return False
    depart_window, arrive_window = query.windows(leg_index)
    return in_window(departure, origin, depart_window) and in_window(
        arrival, destination, arrive_window
    )


def leg_of_offer_passes(query: Query, leg_index: int, leg: Leg) -> bool:
    first, last = leg.segments[0], leg.segments[-1]
    return leg_passes(
        query,
        leg_index,
        len(leg.segments) - 1,
        first.departure,
        first.origin,
        last.arrival,
        last.destination,
    )


def price_passes(query: Query, price) -> bool:
    return query.max_price is None or decimal.Decimal(str(price)) <= query.max_price


def fare_passes(
    query: Query,
    checked_bags: Optional[int],
    refund: Optional[Condition],
    change: Optional[Condition],
) -> bool:
    """Whether a fare passes the bag and condition filters: `checked_bags`
    the fewest included for a passenger on any flight, the conditions the
    offer's own; what is not known passes none of them."""
    if query.bags is not None and (checked_bags is None or checked_bags < query.bags):
        return False
    if query.refundable and (refund is None or not refund.allowed):
        return False
    if query.changeable and (change is None or not change.allowed):
        return False
    return True


def fewest_checked_bags(offer: Offer) -> Optional[int]:
    """The fewest checked bags an offer includes on any of its flights, None
    if any flight does not say."""
    counts = [segment.checked_bags for leg in offer.legs for segment in leg.segments]
    if any(count is None for count in counts):
        return None
    return min(count for count in counts if count is not None)


def offer_passes(query: Query, offer: Offer) -> bool:
    return (
        price_passes(query, offer.price)
        and fare_passes(
            query, fewest_checked_bags(offer), offer.conditions.refund, offer.conditions.change
        )
        and all(leg_of_offer_passes(query, index, leg) for index, leg in enumerate(offer.legs))
    )
