"""A decoded answer as the traveller's views see it: itineraries of legs and
flights, every time both as an instant (UTC) and as the wall-clock time at
its airport, connections with their waits, stops, day marks, minutes and
prices.

The answer has passed `answers.check_answer`: its itineraries have every key
the protocol requires and their times are numbers from 1970 to 9999. Nothing
else about their values is assumed; texts from the service are made single
printable lines here, once for every view.
"""

import datetime
import functools
import math
import re
from typing import Dict, Iterator, List, NamedTuple, Optional, Sequence, Tuple, Union, overload

from .. import protocol
from ..common.text import one_line
from ..reference import zones

Number = Union[int, float]

# A wait longer than this at a connection is flagged as long.
LONG_LAYOVER_MINUTES = 6 * 60

# More bags than this is no allowance a view shows.
MAX_BAGS = 20
_AMOUNT = re.compile(r"\d{1,12}(\.\d{1,6})?\Z", re.ASCII)

OUTBOUND = "outbound"
RETURN = "return"


def leg_direction(index: int) -> str:
    """The direction of leg `index` (0 for the first) of a multi-city trip: "leg 1"."""
    return "leg {}".format(index + 1)


class Moment(NamedTuple):
    """An instant at an airport. `zone` is the airport's IANA zone, or None
    where it is unknown, and then `local` is the UTC time."""

    epoch: int
    airport: str
    zone: Optional[str]
    local: datetime.datetime

    @property
    def utc(self) -> datetime.datetime:
        return datetime.datetime.fromtimestamp(self.epoch, zones.UTC)

    @property
    def known_zone(self) -> bool:
        return self.zone is not None

    def local_date(self) -> datetime.date:
        return self.local.date()


class Flight(NamedTuple):
    """One segment of a leg."""

    origin: str
    destination: str
    origin_city: str
    destination_city: str
    departure: Moment
    arrival: Moment
    flight_no: str
    airline: str  # the marketing carrier
    operating_carrier: str
    operating_flight_no: str
    # What the fare gives on this flight; None where the answer does not say.
    cabin: Optional[str] = None
    cabin_name: Optional[str] = None
    aircraft: Optional[str] = None
    checked_bags: Optional[int] = None  # included for every passenger
    carry_on_bags: Optional[int] = None

    @property
    def minutes(self) -> int:
        return minutes_between(self.departure, self.arrival)

    @property
    def flight(self) -> str:
        return "{} {}".format(self.airline, self.flight_no).strip()


class Layover(NamedTuple):
    """The wait between two flights of a leg: from the arrival of one to the
    departure of the next, which may leave from another airport."""

    arrival: Moment
    departure: Moment

    @property
    def airport(self) -> str:
        return self.arrival.airport

    @property
    def departure_airport(self) -> str:
        return self.departure.airport

    @property
    def minutes(self) -> int:
        return minutes_between(self.arrival, self.departure)

    @property
    def long(self) -> bool:
        return self.minutes > LONG_LAYOVER_MINUTES

    @property
    def overnight(self) -> bool:
        """The next flight leaves on a later local date than the one arrived on."""
        return self.departure.local_date() > self.arrival.local_date()

    @property
    def airport_change(self) -> bool:
        return self.arrival.airport != self.departure.airport


class Condition(NamedTuple):
    """Whether a fare may be refunded or changed before departure, and the
    fee (decimal text and currency) where the answer gives one."""

    allowed: bool
    penalty_amount: Optional[str] = None
    penalty_currency: Optional[str] = None


class Leg(NamedTuple):
    """One direction of an itinerary; the fare's brand and conditions on
    this leg where the answer gives them (None: not known)."""

    direction: str  # OUTBOUND or RETURN, or "leg 1", "leg 2"... of a multi-city trip
    departure: Moment
    arrival: Moment
    flights: Tuple[Flight, ...]
    stops: int
    fare_brand: Optional[str] = None
    refund: Optional[Condition] = None
    change: Optional[Condition] = None

    @property
    def origin(self) -> str:
        return self.departure.airport

    @property
    def destination(self) -> str:
        return self.arrival.airport

    @property
    def minutes(self) -> int:
        return minutes_between(self.departure, self.arrival)

    @property
    def day_offset(self) -> int:
        """Local arrival date less local departure date, in days: the "+1"."""
        return (self.arrival.local_date() - self.departure.local_date()).days

    @property
    def layovers(self) -> List[Layover]:
        return [
            Layover(before.arrival, after.departure)
            for before, after in zip(self.flights, self.flights[1:])
        ]

    @property
    def carriers(self) -> List[str]:
        """The marketing carriers, each once, in flight order."""
        seen: List[str] = []
        for flight in self.flights:
            if flight.airline and flight.airline not in seen:
                seen.append(flight.airline)
        return seen


class Itinerary(NamedTuple):
    number: int  # 1 for the first of the answer
    id: str
    legs: Tuple[Leg, ...]
    price: Optional[Number]  # all passengers, in `currency`
    currency: Optional[str]
    conversion: Dict[str, Optional[Number]]  # None where the service's amount is no number
    passengers: Optional[int]
    departure_date: Optional[str]  # set in answers asked for the cheapest per date
    return_date: Optional[str]
    # The offer's own conditions and the rest of its fare; None: not known.
    refund: Optional[Condition] = None
    change: Optional[Condition] = None
    emissions_kg: Optional[Number] = None
    expires_at: Optional[int] = None  # seconds since the epoch, UTC
    offer_id: Optional[str] = None

    @property
    def checked_bags(self) -> Optional[int]:
        """The fewest checked bags included on any flight, None if any flight does not say."""
        return _fewest(flight.checked_bags for leg in self.legs for flight in leg.flights)

    @property
    def carry_on_bags(self) -> Optional[int]:
        return _fewest(flight.carry_on_bags for leg in self.legs for flight in leg.flights)

    @property
    def price_per_person(self) -> Optional[Number]:
        if self.price is None or not self.passengers:
            return None
        share = self.price / self.passengers
        return int(share) if float(share).is_integer() else round(share, 2)


class Answer(NamedTuple):
    # A list, or `Itineraries` read one at a time (read_answer's `lazy`).
    itineraries: Sequence[Itinerary]
    round_trip: bool
    passengers: Optional[int]
    currency: Optional[str]
    search_id: Optional[str]
    demo: bool
    multi_city: bool = False


def _fewest(counts) -> Optional[int]:
    found = list(counts)
    if not found or any(count is None for count in found):
        return None
    return min(found)


def minutes_between(start: Moment, end: Moment) -> int:
    return (end.epoch - start.epoch) // 60


def text(value) -> str:
    """A value of the answer as one printable line."""
    if isinstance(value, str) and value.isprintable():
        return value
    if type(value) is int:
        return str(value)  # digits after a sign: a printable line already
    return one_line(value)


def is_amount(value) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value)


# Instants at an airport a clock keeps at most: they are worked out again past it.
MOMENTS_KEPT = 4096


class _Clock:
    """Local times of the airports of one answer; each airport's zone is
    looked up once, and each instant at an airport (the itineraries of an
    answer share their flights) worked out once."""

    def __init__(self) -> None:
        self._zones: Dict[str, Optional[str]] = {}
        self._moments: Dict[Tuple[object, str], Moment] = {}

    def zone_of(self, airport: str) -> Optional[str]:
        if airport not in self._zones:
            name = zones.airport_zone_name(airport)
            if name is not None:
                try:
                    zones.zone(name)
                except zones.UnknownZone:
                    name = None
            self._zones[airport] = name
        return self._zones[airport]

    def moment(self, epoch, airport: str) -> Moment:
        key = (epoch, airport)
        found = self._moments.get(key)
        if found is None:
            if len(self._moments) >= MOMENTS_KEPT:
                self._moments.clear()
            found = self._moments[key] = self._moment(epoch, airport)
        return found

    def _moment(self, epoch, airport: str) -> Moment:
        seconds = int(epoch)
        name = self.zone_of(airport)
        if name is not None:
            try:
                return Moment(seconds, airport, name, zones.local_time(seconds, name))
            except (OverflowError, ValueError, OSError):
                pass  # a local time past the year 9999
        return Moment(seconds, airport, None, datetime.datetime.fromtimestamp(seconds, zones.UTC))


def _optional_text(value) -> Optional[str]:
    return text(value) if isinstance(value, str) and value.strip() else None


def _count(value) -> Optional[int]:
    if isinstance(value, int) and not isinstance(value, bool) and 0 <= value <= MAX_BAGS:
        return value
    return None


def _fare_of_flight(segment: dict) -> Tuple:
    """The fare's fields of a segment, in the order of `Flight`'s (cabin,
    cabin name, aircraft, checked and carry-on bags), each None unless it
    is what it should be."""
    cabin = segment.get(protocol.CABIN_KEY)
    baggage = segment.get(protocol.BAGGAGE)
    if not isinstance(baggage, dict):
        baggage = {}
    return (
        cabin if cabin in protocol.SEGMENT_CABINS else None,
        _optional_text(segment.get(protocol.CABIN_NAME)),
        _optional_text(segment.get(protocol.AIRCRAFT)),
        _count(baggage.get(protocol.CHECKED)),
        _count(baggage.get(protocol.CARRY_ON)),
    )


def condition(value) -> Optional[Condition]:
    if not isinstance(value, dict) or not isinstance(value.get(protocol.ALLOWED), bool):
        return None
    amount = value.get(protocol.PENALTY_AMOUNT)
    if isinstance(amount, (int, float)) and is_amount(amount):
        amount = str(amount)
    amount = amount.strip() if isinstance(amount, str) and _AMOUNT.match(amount.strip()) else None
    return Condition(
        value[protocol.ALLOWED],
        amount,
        _optional_text(value.get(protocol.PENALTY_CURRENCY)) if amount is not None else None,
    )


def conditions(value) -> Tuple[Optional[Condition], Optional[Condition]]:
    """(refund, change) of a "conditions" object."""
    if not isinstance(value, dict):
        return None, None
    return (
        condition(value.get(protocol.REFUND_BEFORE_DEPARTURE)),
        condition(value.get(protocol.CHANGE_BEFORE_DEPARTURE)),
    )


def _emissions(value) -> Optional[Number]:
    return value if is_amount(value) and value >= 0 else None


def _utc_time(value) -> Optional[int]:
    # The offers of one answer mostly share their expiry: each text is read once.
    return _utc_text_time(value) if isinstance(value, str) else None


@functools.lru_cache(maxsize=256)
def _utc_text_time(value: str) -> Optional[int]:
    try:
        moment = datetime.datetime.strptime(value.strip(), "%Y-%m-%dT%H:%M:%SZ")
    except ValueError:
        return None
    return int(moment.replace(tzinfo=zones.UTC).timestamp())


def _flight(clock: _Clock, segment: dict) -> Flight:
    origin, destination = text(segment["flyFrom"]), text(segment["flyTo"])
    fare = _fare_of_flight(segment) if protocol.BAGGAGE in segment else ()
    # By position: a named tuple takes its fields so at less cost.
    return Flight(
        origin,
        destination,
        text(segment["cityFrom"]),  # origin_city
        text(segment["cityTo"]),  # destination_city
        clock.moment(segment["dTime"], origin),
        clock.moment(segment["aTime"], destination),
        text(segment["flight_no"]),
        text(segment["airline"]),
        text(segment["operating_carrier"]),
        text(segment["operating_flight_no"]),
        *fare,
    )


def _leg_fare(itinerary: dict, index: int) -> Tuple:
    """(fare brand, refund, change) of a leg, from the answer's "legs"."""
    legs = itinerary.get(protocol.LEGS)
    if not isinstance(legs, list) or index >= len(legs) or not isinstance(legs[index], dict):
        return None, None, None
    refund, change = conditions(legs[index].get(protocol.CONDITIONS))
    return _optional_text(legs[index].get(protocol.FARE_BRAND)), refund, change


def _leg(clock: _Clock, direction: str, flights: List[Flight], itinerary: dict, index: int) -> Leg:
    places = itinerary["routes"][index] if index < len(itinerary["routes"]) else []
    if flights:
        fare = _leg_fare(itinerary, index) if protocol.LEGS in itinerary else ()
        return Leg(
            direction,
            flights[0].departure,
            flights[-1].arrival,
            tuple(flights),
            len(flights) - 1,
            *fare,
        )
    # An outbound leg without flights in 'route': its ends and times are the itinerary's own.
    destination = text(places[-1]) if places else text(itinerary.get("flyTo", ""))
    return Leg(
        direction,
        _departure_without_flights(clock, itinerary, places),
        clock.moment(itinerary["aTime"], destination),
        (),
        max(len(places) - 2, 0),
    )


def _departure_without_flights(clock: _Clock, itinerary: dict, places: list) -> Moment:
    origin = text(places[0]) if places else text(itinerary.get("flyFrom", ""))
    return clock.moment(itinerary["dTime"], origin)


def _price(itinerary: dict, currency: Optional[str]) -> Tuple[Optional[Number], Optional[str]]:
    """The total price and its currency: the first of 'conversion', the asked currency."""
    for code, amount in itinerary["conversion"].items():
        if is_amount(amount):
            return amount, text(code)
        break
    if is_amount(itinerary.get("price")) and currency:
        return itinerary["price"], currency
    return None, None


def _date(value) -> Optional[str]:
    if isinstance(value, str):
        try:
            return datetime.datetime.strptime(value, protocol.DATE_FORMAT).date().isoformat()
        except ValueError:
            pass
    return None


def itinerary(
    clock: _Clock,
    number: int,
    raw: dict,
    round_trip: bool,
    passengers: Optional[int],
    currency: Optional[str],
    multi_city: bool = False,
) -> Itinerary:
    if multi_city:
        # Checked: every flight names its leg, in order, each leg with a flight.
        by_leg: List[List[Flight]] = [[] for _ in raw["routes"]]
        for segment in raw["route"]:
            by_leg[int(segment[protocol.SEGMENT_LEG])].append(_flight(clock, segment))
        legs = [
            _leg(clock, leg_direction(index), found, raw, index)
            for index, found in enumerate(by_leg)
        ]
    else:
        flights: Dict[str, List[Flight]] = {OUTBOUND: [], RETURN: []}
        for segment in raw["route"]:
            flights[RETURN if segment["return"] == 1 else OUTBOUND].append(_flight(clock, segment))
        legs = [_leg(clock, OUTBOUND, flights[OUTBOUND], raw, 0)]
        if round_trip:
            legs.append(_leg(clock, RETURN, flights[RETURN], raw, 1))
    price, price_currency = _price(raw, currency)
    refund, change = conditions(raw.get(protocol.CONDITIONS))
    return Itinerary(
        number=number,
        id=text(raw.get("id", "")),
        legs=tuple(legs),
        price=price,
        currency=price_currency,
        conversion={
            text(code): amount if is_amount(amount) else None
            for code, amount in raw["conversion"].items()
        },
        passengers=passengers,
        departure_date=_date(raw.get(protocol.DEPARTURE_DATE)),
        return_date=_date(raw.get(protocol.RETURN_DATE)) if round_trip else None,
        refund=refund,
        change=change,
        emissions_kg=_emissions(raw.get(protocol.EMISSIONS_KG)),
        expires_at=_utc_time(raw.get(protocol.EXPIRES_AT)),
        offer_id=_optional_text(raw.get(protocol.OFFER_ID)),
    )


def kinds_of(answer: dict) -> Tuple[bool, bool]:
    """Whether a checked answer holds round trips (a flight of it is a return
    flight) and whether it holds multi-city trips (its flights name their
    legs), its flights looked at once."""
    # Plain loops: every flight of a one-way answer of thousands of
    # itineraries is looked at before the answer is shown.
    round_trip = multi_city = False
    for raw in answer["data"]:
        route = raw.get("route") if isinstance(raw, dict) else None
        if isinstance(route, list):
            for segment in route:
                if isinstance(segment, dict):
                    round_trip = round_trip or segment.get("return") == 1
                    multi_city = multi_city or protocol.SEGMENT_LEG in segment
            if round_trip and multi_city:
                break
    return round_trip, multi_city


def multi_city_of(answer: dict) -> bool:
    """Whether a checked answer holds multi-city trips: its flights name their legs."""
    return kinds_of(answer)[1]


def read_answer(
    answer: dict,
    round_trip: bool,
    passengers: Optional[int] = None,
    multi_city: bool = False,
    lazy: bool = False,
) -> Answer:
    """The travel model of a checked answer; `passengers` where the search
    knows them; `multi_city` for the legs of a multi-city answer. `lazy`:
    each itinerary is read when it is asked for and kept by nobody, for a
    view that shows them one after another (`Itineraries`)."""
    currency = answer.get("currency") if isinstance(answer.get("currency"), str) else None
    currency = text(currency) if currency else None
    itineraries = Itineraries(answer["data"], round_trip, passengers, currency, multi_city)
    if lazy and itineraries:
        # The first read loads the reference data, here as when all are read
        # at once: what --debug records of it comes in the same order.
        itineraries[0]
    if not currency:
        # The first itinerary's currency, as read_itinerary gives it.
        currency = next(
            (found for found in (_price(raw, None)[1] for raw in answer["data"]) if found), None
        )
    search_id = answer.get("search_id")
    return Answer(
        itineraries=itineraries if lazy else list(itineraries),
        round_trip=round_trip,
        passengers=passengers,
        currency=currency,
        search_id=text(search_id) if isinstance(search_id, str) else None,
        demo=answer.get("demo") is True,
        multi_city=multi_city,
    )


class Itineraries(Sequence[Itinerary]):
    """The itineraries of a checked answer, each read from it when asked for.
    The local times of its airports are worked out once for them all."""

    def __init__(
        self,
        data: list,
        round_trip: bool,
        passengers: Optional[int],
        currency: Optional[str],
        multi_city: bool,
    ) -> None:
        self._data = data
        self._clock = _Clock()
        self._shape = (round_trip, passengers, currency, multi_city)

    def __len__(self) -> int:
        return len(self._data)

    @overload
    def __getitem__(self, index: int) -> Itinerary: ...

    @overload
    def __getitem__(self, index: slice) -> List[Itinerary]: ...

    def __getitem__(self, index):
        if isinstance(index, slice):
            return [self[number] for number in range(len(self))[index]]
        if index < 0:
            index += len(self)
        if not 0 <= index < len(self):
            raise IndexError("no itinerary {}".format(index))
        return itinerary(self._clock, index + 1, self._data[index], *self._shape)

    def __iter__(self) -> Iterator[Itinerary]:
        for number, raw in enumerate(self._data, 1):
            yield itinerary(self._clock, number, raw, *self._shape)

    def departures(self, index: int) -> List[datetime.date]:
        """The local date of departure of leg `index` (0 or 1) of every
        itinerary that has it, as `Leg.departure` gives it, without reading
        the rest of the itineraries. Not for multi-city answers."""
        round_trip = self._shape[0]
        if index > 0 and not round_trip:
            return []
        clock, found = self._clock, []
        back = index > 0
        # The itineraries of an answer share their flights: each departure's
        # date is worked out once.
        days: Dict[Tuple[object, str], datetime.date] = {}
        for raw in self._data:
            segment = None
            for each in raw["route"]:
                if (each["return"] == 1) is back:
                    segment = each
                    break
            if segment is not None:
                key = (segment["dTime"], text(segment["flyFrom"]))
                day = days.get(key)
                if day is None:
                    day = days[key] = clock.moment(*key).local_date()
                found.append(day)
            else:
                routes = raw["routes"]
                moment = _departure_without_flights(
                    clock, raw, routes[index] if index < len(routes) else []
                )
                found.append(moment.local_date())
        return found

    def leg_counts(self) -> List[int]:
        """How many legs each itinerary has, as `Itinerary.legs` gives them."""
        round_trip, _, _, multi_city = self._shape
        if multi_city:
            return [len(raw["routes"]) for raw in self._data]
        return [2 if round_trip else 1] * len(self._data)

    def expiries(self) -> List[Optional[int]]:
        """When each itinerary's offer expires (`Itinerary.expires_at`)."""
        return [_utc_time(raw.get(protocol.EXPIRES_AT)) for raw in self._data]
