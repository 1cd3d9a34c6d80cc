"""Duffel offers as the service's own `Offer`s.

Segment times come as local wall-clock times without an offset; each is
read in the time zone of its own airport (the place's ``time_zone``) and
kept as seconds since the epoch. A leg's duration is the slice's own
ISO 8601 duration where it has one. What may be null gets a fixed
treatment, so that no answer Duffel gives can crash the translation:

- a city: the place's ``city_name``, else its city's name, else the
  airport data's city, else the airport's name, else its code;
- a carrier's IATA code: its name instead;
- an operating carrier: the marketing carrier;
- a flight number: digits become a number without the zero padding
  (``"0109"`` is flight 109); anything else stays its text, and a
  missing operating flight number is "" (the table then shows the
  operating carrier alone);
- a time zone: the airport data's zone for the code.

- what the fare gives (cabin, bags, brand, conditions, emissions, the
  expiry): null wherever it is not what it should be. A passenger's bags
  of a type are counted from the entries of that type in ``baggages``; no
  entry of the type (as in ``baggages: []``) is not known, and so null,
  while an entry of quantity 0 is 0. A flight's bags are the smallest
  count over its passengers, null if any passenger's is null.

An offer that still cannot be read (no slices, no price, a time that is
not a time) raises `Unreadable`, naming what is wrong.
"""

import datetime
import decimal
import re
from typing import Any, Dict, List, Optional, Tuple, Union

from ... import protocol
from ...common import untrusted
from ...reference import datasets, zones
from ..itineraries import Condition, Conditions, Leg, Offer, Segment
from .client import TOKEN_LIKE

DURATION = re.compile(
    r"P(?:(?P<weeks>\d+)W)?(?:(?P<days>\d+)D)?"
    r"(?:T(?:(?P<hours>\d+)H)?(?:(?P<minutes>\d+)M)?(?:(?P<seconds>\d+(?:\.\d+)?)S)?)?\Z"
)
LOCAL_TIME = re.compile(
    r"(\d{4})-(\d\d)-(\d\d)[T ](\d\d):(\d\d)(?::(\d\d)(?:\.\d+)?)?"
    r"(?P<offset>Z|[+-]\d\d:?\d\d)?\Z"
)
AMOUNT = re.compile(r"\d{1,12}(\.\d{1,6})?\Z")
CURRENCY = re.compile(r"[A-Z]{3}\Z")
# Longer than any flight number (four digits and a letter or two).
MAX_FLIGHT_NUMBER = 8
# A leg, connections included, takes less than this; a duration past it
# is not a duration of a flight (and past some digits no number at all).
MAX_LEG_SECONDS = 14 * 86400
MAX_DURATION_DIGITS = 9


class Unreadable(ValueError):
    """An offer that cannot become an itinerary."""


def duration_seconds(text: Optional[str]) -> Optional[int]:
    """Seconds of an ISO 8601 duration ("PT1H21M", "PT02H26M", "P1DT2H"), or
    None for null, years or months (of no fixed length) and anything else."""
    if not isinstance(text, str):
        return None
    found = DURATION.match(text.strip().upper())
    if not found or text.strip().upper() in ("P", "PT"):
        return None
    parts = found.groupdict()
    if any(len(value.partition(".")[0]) > MAX_DURATION_DIGITS for value in parts.values() if value):
        raise Unreadable("a duration {!r} longer than any flight".format(_short(text)))
    seconds = float(parts["seconds"] or 0)
    for name, size in (("weeks", 604800), ("days", 86400), ("hours", 3600), ("minutes", 60)):
        seconds += int(parts[name] or 0) * size
    return int(seconds)


def amount(text: Any) -> decimal.Decimal:
    """A price given as decimal text ("287.58")."""
    if not isinstance(text, str) or not AMOUNT.match(text.strip()):
        raise Unreadable("a total_amount of {!r} that is not an amount".format(text))
    return decimal.Decimal(text.strip())


def json_number(value: decimal.Decimal) -> Union[int, float]:
    """An amount as the protocol writes it: a whole number, or a float whose
    shortest form is the amount's ("412.30" is 412.3)."""
    return int(value) if value == value.to_integral_value() else float(value)


def flight_number(text: Any) -> Union[int, str]:
    if isinstance(text, int) and not isinstance(text, bool):
        return text
    if not isinstance(text, str):
        return ""
    text = _masked(text.strip())
    if len(text) > MAX_FLIGHT_NUMBER:
        raise Unreadable("a flight number {!r} that is not a flight number".format(_short(text)))
    return int(text) if text.isdigit() and text.isascii() else text


def _short(text: str) -> str:
    return text if len(text) <= 40 else text[:37] + "..."


def _masked(text: str) -> str:
    # A token that Duffel echoes goes no further than here, even split by
    # control characters (which the client cleans anyway).
    if "duffel_" not in text:
        return text
    return TOKEN_LIKE.sub("***", untrusted.stripped(text))


def _text(value: Any) -> Optional[str]:
    if not isinstance(value, str):
        return None
    value = value.strip()
    if not value:
        return None
    return value if "duffel_" not in value else _masked(value)


def carrier_code(airline: Any) -> Optional[str]:
    if not isinstance(airline, dict):
        return None
    return _text(airline.get("iata_code")) or _text(airline.get("name"))


def place_code(place: Any, what: str) -> str:
    code = _text(place.get("iata_code")) if isinstance(place, dict) else None
    if code is None:
        raise Unreadable("a {} without an IATA code".format(what))
    return code.upper()


def city_name(place: dict, code: str) -> str:
    city = place.get("city")
    found = _text(place.get("city_name")) or (
        _text(city.get("name")) if isinstance(city, dict) else None
    )
    if found is None and datasets.is_airport(code):
        found = datasets.city_of(code)
    return found or _text(place.get("name")) or code


def zone_name(place: dict, code: str) -> str:
    name = _text(place.get("time_zone")) or zones.airport_zone_name(code)
    if name is None:
        raise Unreadable("airport {} without a time zone".format(code))
    return name


# The seconds of each distinct (local time, time zone, airport) of one
# answer, or the reason it cannot be read: most offers of an answer share
# their flights.
Times = Dict[Tuple[str, Optional[str], str], Union[int, str]]


def epoch(text: Any, place: dict, code: str, times: Optional[Times] = None) -> int:
    """Seconds since the epoch of a time local to the airport `place`."""
    zone = place.get("time_zone")
    if times is None or type(text) is not str or not (zone is None or type(zone) is str):
        return _checked_epoch(text, place, code)
    key = (text, zone, code)
    found = times.get(key)
    if found is None:
        try:
            found = _checked_epoch(text, place, code)
        except Unreadable as exc:
            found = str(exc)
        times[key] = found
    if type(found) is str:
        raise Unreadable(found)
    return found  # type: ignore[return-value]


def _checked_epoch(text: Any, place: dict, code: str) -> int:
    found = LOCAL_TIME.match(text.strip()) if isinstance(text, str) else None
    if not found:
        raise Unreadable(
            "a time {!r} at {} that is not a date and time".format(_short(str(text)), code)
        )
    seconds = _epoch(found, text, place, code)
    if not 0 <= seconds <= protocol.LATEST_TIME:
        raise Unreadable("a time {!r} at {} outside 1970 to 9999".format(text, code))
    return seconds


def _epoch(found, text: str, place: dict, code: str) -> int:
    try:
        year, month, day, hour, minute, second = (int(part or 0) for part in found.groups()[:6])
        local = datetime.datetime(year, month, day, hour, minute, second)
    except ValueError:
        raise Unreadable(
            "a time {!r} at {} that is not a date and time".format(text, code)
        ) from None
    offset = found.group("offset")
    if offset:  # never seen; an explicit offset settles the instant by itself
        sign = -1 if offset[0] == "-" else 1
        digits = offset[1:].replace(":", "") if offset != "Z" else "0000"
        hours, minutes = int(digits[:2]), int(digits[2:])
        if hours > 23 or minutes > 59:
            raise Unreadable("a time {!r} at {} with an offset of no time zone".format(text, code))
        delta = datetime.timedelta(hours=hours, minutes=minutes)
        aware = local.replace(tzinfo=datetime.timezone(sign * delta))
        try:
            return int(aware.timestamp())
        except (OverflowError, ValueError):
            raise Unreadable("a time {!r} at {} outside 1970 to 9999".format(text, code)) from None
    try:
        return zones.to_epoch(local, zone_name(place, code))
    except (zones.UnknownZone, OverflowError, OSError, ValueError) as exc:
        raise Unreadable("a time {!r} at {}: {}".format(text, code, exc)) from None


UTC_TIME = re.compile(r"(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(?:\.\d+)?Z\Z")
BAG_TYPES = ("checked", "carry_on")
# More bags than this of a type is no allowance but a fault.
MAX_BAGS = 20


def cabin_of(passengers: Any) -> Tuple[Optional[str], Optional[str]]:
    """The cabin class and its marketing name of the passengers of a segment:
    the first passenger's (they fly in one cabin)."""
    first = passengers[0] if isinstance(passengers, list) and passengers else None
    if not isinstance(first, dict):
        return None, None
    cabin = _text(first.get("cabin_class"))
    cabin = cabin.lower() if cabin else None
    return (
        cabin if cabin in protocol.SEGMENT_CABINS else None,
        _text(first.get("cabin_class_marketing_name")),
    )


def bags_of(passengers: Any, kind: str) -> Optional[int]:
    """The bags of `kind` included for every passenger of a segment."""
    if not isinstance(passengers, list) or not passengers:
        return None
    fewest: Optional[int] = None
    for passenger in passengers:
        baggages = passenger.get("baggages") if isinstance(passenger, dict) else None
        if not isinstance(baggages, list):
            return None
        count: Optional[int] = None
        for bag in baggages:
            if not isinstance(bag, dict) or bag.get("type") != kind:
                continue
            quantity = bag.get("quantity")
            if not (isinstance(quantity, int) and not isinstance(quantity, bool)):
                return None
            if not 0 <= quantity <= MAX_BAGS:
                return None
            count = quantity if count is None else count + quantity
        if count is None:
            return None
        fewest = count if fewest is None or count < fewest else fewest
    return fewest


def condition(raw: Any) -> Optional[Condition]:
    if not isinstance(raw, dict) or not isinstance(raw.get("allowed"), bool):
        return None
    penalty = raw.get("penalty_amount")
    penalty = (
        penalty.strip() if isinstance(penalty, str) and AMOUNT.match(penalty.strip()) else None
    )
    currency = raw.get("penalty_currency")
    currency = currency.strip().upper() if isinstance(currency, str) else None
    return Condition(
        raw["allowed"], penalty, currency if currency and CURRENCY.match(currency) else None
    )


def conditions(raw: Any) -> Conditions:
    if not isinstance(raw, dict):
        return Conditions()
    return Conditions(
        condition(raw.get("refund_before_departure")), condition(raw.get("change_before_departure"))
    )


def emissions(raw: Any) -> Optional[Union[int, float]]:
    if isinstance(raw, int) and not isinstance(raw, bool) and raw >= 0:
        return raw
    if isinstance(raw, str) and AMOUNT.match(raw.strip()):
        return json_number(decimal.Decimal(raw.strip()))
    return None


def utc_epoch(raw: Any) -> Optional[int]:
    """Seconds since the epoch of a UTC time ("2021-12-21T15:25:13.168398Z")."""
    found = UTC_TIME.match(raw.strip()) if isinstance(raw, str) and len(raw) <= 40 else None
    try:
        if found is not None:
            year, month, day, hour, minute, second = (int(part) for part in found.groups())
            moment = datetime.datetime(year, month, day, hour, minute, second, tzinfo=zones.UTC)
        elif isinstance(raw, str) and len(raw) <= 40:
            # Another offset than Z, as ISO 8601 allows; a time without one is no moment.
            moment = datetime.datetime.fromisoformat(raw.strip())
            if moment.tzinfo is None:
                return None
        else:
            return None
    except ValueError:
        return None
    seconds = int(moment.timestamp())
    return seconds if 0 <= seconds <= protocol.LATEST_TIME else None


def segment(raw: Any, times: Optional[Times] = None) -> Segment:
    if not isinstance(raw, dict):
        raise Unreadable("a segment that is not an object")
    # Decoded JSON of any shape: place_code takes only an object with a code.
    origin: Any = raw.get("origin")
    destination: Any = raw.get("destination")
    origin_code = place_code(origin, "segment origin")
    destination_code = place_code(destination, "segment destination")
    marketing = carrier_code(raw.get("marketing_carrier"))
    if marketing is None:
        raise Unreadable("a segment {}-{} without a carrier".format(origin_code, destination_code))
    operating = carrier_code(raw.get("operating_carrier")) or marketing
    operating_number = flight_number(raw.get("operating_carrier_flight_number"))
    departure = epoch(raw.get("departing_at"), origin, origin_code, times)
    arrival = epoch(raw.get("arriving_at"), destination, destination_code, times)
    if arrival < departure:
        raise Unreadable(
            "a segment {}-{} that arrives before it departs".format(origin_code, destination_code)
        )
    passengers = raw.get("passengers")
    cabin, cabin_name = cabin_of(passengers)
    aircraft = raw.get("aircraft")
    # By position, in the order of Segment's fields.
    return Segment(
        origin_code,
        destination_code,
        city_name(origin, origin_code),
        city_name(destination, destination_code),
        departure,
        arrival,
        flight_number(raw.get("marketing_carrier_flight_number")),
        marketing,
        operating,
        str(operating_number),
        cabin,
        cabin_name,
        _text(aircraft.get("name")) if isinstance(aircraft, dict) else None,
        bags_of(passengers, "checked"),
        bags_of(passengers, "carry_on"),
    )


def leg(raw: Any, times: Optional[Times] = None) -> Leg:
    segments = raw.get("segments") if isinstance(raw, dict) else None
    if not isinstance(segments, list) or not segments:
        raise Unreadable("a slice without segments")
    flights = tuple(segment(item, times) for item in segments)
    for before, after in zip(flights, flights[1:]):
        if after.departure < before.arrival:
            raise Unreadable(
                "a connection at {} that leaves before the flight before it lands".format(
                    before.destination
                )
            )
    duration = duration_seconds(raw.get("duration"))
    if duration is not None and duration > MAX_LEG_SECONDS:
        raise Unreadable("a slice duration {!r} longer than any flight".format(raw["duration"]))
    return Leg(
        flights, duration, _text(raw.get("fare_brand_name")), conditions(raw.get("conditions"))
    )


def price(raw: dict) -> Tuple[str, decimal.Decimal]:
    """(currency, total amount) of an offer."""
    currency = raw.get("total_currency")
    currency = currency.strip().upper() if isinstance(currency, str) else ""
    if not CURRENCY.match(currency):
        raise Unreadable("a total_currency of {!r} that is not a currency code".format(currency))
    return currency, amount(raw.get("total_amount"))


def offer(
    raw: Any, legs: int, dates: Optional[Tuple[str, ...]] = None, times: Optional[Times] = None
) -> Offer:
    """The itinerary of one Duffel offer that should have `legs` slices."""
    if not isinstance(raw, dict):
        raise Unreadable("an offer that is not an object")
    slices = raw.get("slices")
    if not isinstance(slices, list) or len(slices) != legs:
        raise Unreadable(
            "offer {} with {} slice(s) for a search of {}".format(
                raw.get("id"), len(slices) if isinstance(slices, list) else "no", legs
            )
        )
    currency, total = price(raw)
    return Offer(
        id=_masked(str(raw.get("id") or "")),
        legs=tuple(leg(item, times) for item in slices),
        conversion={currency: json_number(total)},
        dates=dates,
        conditions=conditions(raw.get("conditions")),
        emissions_kg=emissions(raw.get("total_emissions_kg")),
        expires_at=utc_epoch(raw.get("expires_at")),
        offer_id=_text(raw.get("id")),
    )


class Page:
    """The offers of one page, read one at a time as they come: the readable
    ones, and why each other one was left out (by id)."""

    def __init__(self, legs: int, times: Optional[Times] = None) -> None:
        self.legs = legs
        self.times: Times = {} if times is None else times
        self.readable: List[Offer] = []
        self.left_out: Dict[str, str] = {}
        self.count = 0

    def add(self, raw: Any) -> None:
        self.count += 1
        try:
            self.readable.append(offer(raw, self.legs, times=self.times))
        except Unreadable as exc:
            self.left_out[_offer_name(raw, self.count)] = str(exc)
        except (ArithmeticError, LookupError, TypeError, ValueError, RecursionError) as exc:
            # A flaw not foreseen above still leaves out only its own offer.
            self.left_out[_offer_name(raw, self.count)] = "{}: {}".format(
                exc.__class__.__name__, _short(str(exc))
            )


def offers(
    raw_offers: List[Any], legs: int, times: Optional[Times] = None
) -> Tuple[List[Offer], Dict[str, str]]:
    """The readable offers of a page, and why each other one was left out (by id)."""
    page = Page(legs, times)
    for raw in raw_offers:
        page.add(raw)
    return page.readable, page.left_out


def _offer_name(raw: Any, number: int) -> str:
    name = raw.get("id") if isinstance(raw, dict) else None
    return _short(_masked(str(name or "#{}".format(number))))
