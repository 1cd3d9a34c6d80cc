"""Itineraries as every source makes them, and their protocol JSON.

A source answers a query with `Offer`s: legs of `Segment`s with times in
seconds since the epoch (UTC) and a price. How an offer becomes an element
of the answer's ``data`` list is decided here once, for every source.
"""

import hashlib
import json
from typing import Dict, List, NamedTuple, Optional, Sequence, Tuple, Union

from .. import protocol
from .query import Query


class Segment(NamedTuple):
    """One flight."""

    origin: str  # IATA airport codes
    destination: str
    origin_city: str
    destination_city: str
    departure: int  # seconds since the epoch, UTC
    arrival: int
    flight_no: Union[int, str]  # under the marketing carrier
    airline: str  # marketing carrier
    operating_carrier: str
    operating_flight_no: str


class Leg(NamedTuple):
    """The flights of one direction, in order; `duration` in seconds where
    the source knows it better than arrival minus departure."""

    segments: Tuple[Segment, ...]
    duration: Optional[int] = None

    @property
    def departure(self) -> int:
        return self.segments[0].departure

    @property
    def arrival(self) -> int:
        return self.segments[-1].arrival

    @property
    def seconds(self) -> int:
        return self.duration if self.duration is not None else self.arrival - self.departure

    @property
    def places(self) -> List[str]:
        return [self.segments[0].origin] + [segment.destination for segment in self.segments]


class Offer(NamedTuple):
    """One itinerary: the outbound leg, the return leg of a round trip, and
    the price of all passengers in the asked currency first, then others.
    `dates` are the ISO dates searched for, one per leg, in an answer that
    keeps the cheapest itinerary per date."""

    id: str
    legs: Tuple[Leg, ...]
    conversion: Dict[str, Union[int, float]]
    dates: Optional[Tuple[str, ...]] = None
    # Until when the source sells it at this price, "YYYY-MM-DDTHH:MM:SSZ",
    # where the source says.
    expires_at: Optional[str] = None

    @property
    def price(self) -> Union[int, float]:
        return next(iter(self.conversion.values()))

    @property
    def currency(self) -> str:
        return next(iter(self.conversion))


def readable_duration(seconds: int) -> str:
    """A leg's duration as the protocol writes it: "2h 05m"."""
    minutes = seconds // 60
    return "{}h {:02d}m".format(minutes // 60, minutes % 60)


def segment_json(segment: Segment, is_return: bool) -> dict:
    return {
        "cityFrom": segment.origin_city,
        "flyFrom": segment.origin,
        "cityTo": segment.destination_city,
        "flyTo": segment.destination,
        "dTime": segment.departure,
        "aTime": segment.arrival,
        "flight_no": segment.flight_no,
        "airline": segment.airline,
        "operating_carrier": segment.operating_carrier,
        "operating_flight_no": segment.operating_flight_no,
        "return": 1 if is_return else 0,
    }


def itinerary_json(offer: Offer) -> dict:
    outbound = offer.legs[0]
    inbound = offer.legs[1] if len(offer.legs) > 1 else None
    route = [segment_json(segment, False) for segment in outbound.segments]
    if inbound is not None:
        route += [segment_json(segment, True) for segment in inbound.segments]
    first, last = outbound.segments[0], outbound.segments[-1]
    itinerary = {
        "id": offer.id,
        "flyFrom": first.origin,
        "flyTo": last.destination,
        "cityFrom": first.origin_city,
        "cityTo": last.destination_city,
        "dTime": outbound.departure,
        "aTime": outbound.arrival,
        "fly_duration": readable_duration(outbound.seconds),
        "return_duration": readable_duration(inbound.seconds) if inbound is not None else "",
        "routes": [leg.places for leg in offer.legs],
        "price": offer.price,
        "conversion": dict(offer.conversion),
        "route": route,
    }
    if offer.dates is not None:
        for key, date in zip((protocol.DEPARTURE_DATE, protocol.RETURN_DATE), offer.dates):
            itinerary[key] = date
    if offer.expires_at is not None:
        itinerary[protocol.EXPIRES_AT] = offer.expires_at
    return itinerary


def answer_json(query: Query, offers: Sequence[Offer], demo: bool) -> dict:
    """The answer document for `query`; its currency is the one the offers
    are priced in (a source that converts none may price in another than
    the one asked for)."""
    return {
        "search_id": search_id(query),
        "currency": offers[0].currency if offers else query.curr,
        "demo": demo,
        "data": [itinerary_json(offer) for offer in offers],
    }


def search_id(query: Query) -> str:
    text = json.dumps(query._asdict(), sort_keys=True, default=str)
    return hashlib.sha256(text.encode("utf-8")).hexdigest()[:32]
