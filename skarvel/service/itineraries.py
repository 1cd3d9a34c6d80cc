"""Itineraries as every source makes them, and their protocol JSON.

A source answers a query with `Offer`s: legs of `Segment`s with times in
seconds since the epoch (UTC) and a price. How an offer becomes an element
of the answer's ``data`` list is decided here once, for every source.
"""

import datetime
import hashlib
import json
from typing import Dict, List, NamedTuple, Optional, Sequence, Tuple, Union

from .. import protocol
from ..common.jsontext import with_encoded_list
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
    # What the fare gives on this flight; None where the source does not say.
    cabin: Optional[str] = None  # one of protocol.SEGMENT_CABINS
    cabin_name: Optional[str] = None  # the airline's own name of it
    aircraft: Optional[str] = None
    # Bags included for every passenger: the smallest number over them.
    checked_bags: Optional[int] = None
    carry_on_bags: Optional[int] = None


class Condition(NamedTuple):
    """Whether a fare may be refunded (or changed) before departure, and
    for what fee; the penalty is decimal text, None where not given."""

    allowed: bool
    penalty_amount: Optional[str] = None
    penalty_currency: Optional[str] = None


class Conditions(NamedTuple):
    """A fare's conditions; None where the source does not know one."""

    refund: Optional[Condition] = None
    change: Optional[Condition] = None


UNKNOWN_CONDITIONS = Conditions()


class Leg(NamedTuple):
    """The flights of one direction, in order; `duration` in seconds where
    the source knows it better than arrival minus departure. The fare brand
    and conditions are the leg's own where the source sells it apart."""

    segments: Tuple[Segment, ...]
    duration: Optional[int] = None
    fare_brand: Optional[str] = None
    conditions: Conditions = UNKNOWN_CONDITIONS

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
    # The conditions of the whole offer (a leg's own are on the leg).
    conditions: Conditions = UNKNOWN_CONDITIONS
    emissions_kg: Optional[Union[int, float]] = None
    expires_at: Optional[int] = None  # seconds since the epoch, UTC
    offer_id: Optional[str] = None  # the source's own id, to book it there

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


def segment_json(segment: Segment, is_return: bool, leg: Optional[int] = None) -> dict:
    """A flight as the protocol writes it; `leg` the index of its leg in a
    multi-city answer (None otherwise)."""
    found = {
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
        protocol.CABIN_KEY: segment.cabin,
        protocol.CABIN_NAME: segment.cabin_name,
        protocol.AIRCRAFT: segment.aircraft,
        protocol.BAGGAGE: {
            protocol.CHECKED: segment.checked_bags,
            protocol.CARRY_ON: segment.carry_on_bags,
        },
    }
    if leg is not None:
        found[protocol.SEGMENT_LEG] = leg
    return found


def condition_json(condition: Optional[Condition]) -> Optional[dict]:
    if condition is None:
        return None
    return {
        protocol.ALLOWED: condition.allowed,
        protocol.PENALTY_AMOUNT: condition.penalty_amount,
        protocol.PENALTY_CURRENCY: condition.penalty_currency,
    }


def conditions_json(conditions: Conditions) -> dict:
    return {
        protocol.REFUND_BEFORE_DEPARTURE: condition_json(conditions.refund),
        protocol.CHANGE_BEFORE_DEPARTURE: condition_json(conditions.change),
    }


def utc_text(epoch: Optional[int]) -> Optional[str]:
    """An instant as the protocol writes it: "2027-03-14T09:30:00Z"."""
    if epoch is None:
        return None
    moment = datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc)
    return moment.strftime("%Y-%m-%dT%H:%M:%SZ")


RouteFlight = Tuple[Segment, bool, Optional[int]]


def _route_json(offer: Offer, multi_city: bool) -> List[RouteFlight]:
    """(segment, whether it is a return flight, the index of its leg or
    None) of each flight of the itinerary's "route", in order."""
    if multi_city:
        return [
            (segment, False, index)
            for index, leg in enumerate(offer.legs)
            for segment in leg.segments
        ]
    route: List[RouteFlight] = [(segment, False, None) for segment in offer.legs[0].segments]
    if len(offer.legs) > 1:
        route += [(segment, True, None) for segment in offer.legs[1].segments]
    return route


def _before_route(offer: Offer, multi_city: bool) -> dict:
    outbound = offer.legs[0]
    inbound = offer.legs[1] if len(offer.legs) > 1 and not multi_city else None
    first, last = outbound.segments[0], outbound.segments[-1]
    return {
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
    }


def _after_route(offer: Offer) -> dict:
    after = {
        protocol.CONDITIONS: conditions_json(offer.conditions),
        protocol.EMISSIONS_KG: offer.emissions_kg,
        protocol.EXPIRES_AT: utc_text(offer.expires_at),
        protocol.OFFER_ID: offer.offer_id,
        protocol.LEGS: [
            {
                protocol.FARE_BRAND: leg.fare_brand,
                protocol.CONDITIONS: conditions_json(leg.conditions),
            }
            for leg in offer.legs
        ],
    }
    if offer.dates is not None:
        for key, date in zip((protocol.DEPARTURE_DATE, protocol.RETURN_DATE), offer.dates):
            after[key] = date
    return after


def itinerary_json(offer: Offer, multi_city: bool = False) -> dict:
    """The protocol's itinerary of `offer`: the outbound leg and the return,
    or with `multi_city` every leg in order (none of them a return)."""
    itinerary = _before_route(offer, multi_city)
    itinerary["route"] = [segment_json(*flight) for flight in _route_json(offer, multi_city)]
    itinerary.update(_after_route(offer))
    return itinerary


def answer_json(query: Query, offers: Sequence[Offer], demo: bool) -> dict:
    """The answer document for `query`; its currency is the one the offers
    are priced in (a source that converts none may price in another than
    the one asked for)."""
    return {
        "search_id": search_id(query),
        "currency": offers[0].currency if offers else query.curr,
        "demo": demo,
        "data": [itinerary_json(offer, query.multi_city) for offer in offers],
    }


# json.dumps(..., ensure_ascii=False) without a new encoder for each itinerary.
_encode = json.JSONEncoder(ensure_ascii=False).encode


# The JSON of each flight of one answer, by the flight, its fields' types,
# whether it is a return flight and its leg's index: the offers of an answer
# share their flights. Flights kept at most: made again past it.
SegmentTexts = Dict[tuple, str]
SEGMENTS_KEPT = 4096


def _segment_text(flight: RouteFlight, texts: SegmentTexts) -> str:
    segment = flight[0]
    types = tuple(map(type, segment))
    if float in types:  # 0.0 and -0.0 are equal, and written apart
        return _encode(segment_json(*flight))
    key = (flight, types)
    found = texts.get(key)
    if found is None:
        if len(texts) >= SEGMENTS_KEPT:
            texts.clear()
        found = texts[key] = _encode(segment_json(*flight))
    return found


def _itinerary_text(offer: Offer, multi_city: bool, texts: SegmentTexts) -> str:
    """`itinerary_json(offer)` encoded, written from the JSON of its flights."""
    route = [_segment_text(flight, texts) for flight in _route_json(offer, multi_city)]
    return with_encoded_list(
        _encode, _before_route(offer, multi_city), "route", route, _after_route(offer)
    )


def answer_bytes(query: Query, offers: Sequence[Offer], demo: bool) -> bytes:
    """The UTF-8 JSON of `answer_json`, byte for byte, written one itinerary
    at a time: only the offers and the bytes are held, never every
    itinerary's objects or the encoder's pieces of the whole document."""
    document = answer_json(query, (), demo)
    del document["data"]
    if offers:
        document["currency"] = offers[0].currency
    head = _encode(document)
    texts: SegmentTexts = {}
    pieces = [_itinerary_text(offer, query.multi_city, texts).encode("utf-8") for offer in offers]
    return b"".join((head[:-1].encode("utf-8"), b', "data": [', b", ".join(pieces), b"]}"))


def search_id(query: Query) -> str:
    text = json.dumps(query._asdict(), sort_keys=True, default=str)
    return hashlib.sha256(text.encode("utf-8")).hexdigest()[:32]
