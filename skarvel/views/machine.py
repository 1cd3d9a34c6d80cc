"""The views for scripts: JSON and CSV in one stable schema (the README's
"Output for scripts"). A change that could break a reader raises
SCHEMA_VERSION; new keys and columns are only ever added."""

import io
import json
import time
from typing import Callable, Dict, Iterator, List, Optional, Sequence, Tuple, cast

from ..common.jsontext import with_encoded_list
from . import Distances
from .travel import Answer, Condition, Flight, Itineraries, Itinerary, Layover, Leg, Moment

SCHEMA_VERSION = 1


def iso_utc(moment: Moment) -> str:
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(moment.epoch))


def iso_local(moment: Moment) -> Optional[str]:
    return moment.local.isoformat() if moment.known_zone else None


# The texts of an instant at its airport, kept for the instants a leg shares
# with its flights and the flights the itineraries of an answer share. An
# instant's local time follows from its zone, so these three name its texts.
TimeTexts = Dict[Tuple[int, str, Optional[str]], Dict[str, object]]
# Instants whose texts one answer keeps at most: they are made again past it.
TIMES_KEPT = 4096


def moment_json(moment: Moment, texts: Optional[TimeTexts] = None) -> Dict[str, object]:
    key = (moment.epoch, moment.airport, moment.zone)
    if texts is not None:
        kept = texts.get(key)
        if kept is not None:
            return kept
    shown: Dict[str, object] = {
        "airport": moment.airport,
        "utc": iso_utc(moment),
        "local": iso_local(moment),
        "time_zone": moment.zone,
    }
    if texts is not None:
        texts[key] = shown
    return shown


def flight_json(flight: Flight, texts: Optional[TimeTexts] = None) -> Dict[str, object]:
    return {
        "from": flight.origin,
        "from_city": flight.origin_city,
        "to": flight.destination,
        "to_city": flight.destination_city,
        "departure": moment_json(flight.departure, texts),
        "arrival": moment_json(flight.arrival, texts),
        "duration_minutes": flight.minutes,
        "flight": flight.flight,
        "airline": flight.airline,
        "flight_no": flight.flight_no,
        "operating_carrier": flight.operating_carrier,
        "operating_flight_no": flight.operating_flight_no,
    }


def layover_json(layover: Layover) -> Dict[str, object]:
    return {
        "airport": layover.airport,
        "departure_airport": layover.departure_airport,
        "minutes": layover.minutes,
        "long": layover.long,
        "overnight": layover.overnight,
        "airport_change": layover.airport_change,
    }


def leg_json(leg: Leg, texts: Optional[TimeTexts] = None) -> Dict[str, object]:
    return {
        "direction": leg.direction,
        "from": leg.origin,
        "to": leg.destination,
        "departure": moment_json(leg.departure, texts),
        "arrival": moment_json(leg.arrival, texts),
        "duration_minutes": leg.minutes,
        "stops": leg.stops,
        "day_offset": leg.day_offset,
        "carriers": leg.carriers,
        "segments": [flight_json(flight, texts) for flight in leg.flights],
        "layovers": [layover_json(layover) for layover in leg.layovers],
    }


def condition_json(condition: Optional[Condition]) -> Optional[Dict[str, object]]:
    if condition is None:
        return None
    return {
        "allowed": condition.allowed,
        "penalty_amount": condition.penalty_amount,
        "penalty_currency": condition.penalty_currency,
    }


# Shared by every record that knows nothing of its fare; never changed.
_UNKNOWN_CONDITIONS: Dict[str, object] = {
    "refund_before_departure": None,
    "change_before_departure": None,
}
_UNKNOWN_BAGGAGE: Dict[str, object] = {"checked": None, "carry_on": None}


def conditions_json(refund: Optional[Condition], change: Optional[Condition]) -> Dict[str, object]:
    if refund is None and change is None:
        return _UNKNOWN_CONDITIONS
    return {
        "refund_before_departure": condition_json(refund),
        "change_before_departure": condition_json(change),
    }


def utc_text(epoch: Optional[int]) -> Optional[str]:
    return None if epoch is None else time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(epoch))


def leg_record(leg: Leg, texts: Optional[TimeTexts] = None) -> Dict[str, object]:
    """A leg's record within its itinerary's: `leg_json` and what the fare
    gives (null: not known) on the leg and on each of its flights."""
    shown = leg_json(leg, texts)
    shown["fare_brand"] = leg.fare_brand
    shown["conditions"] = conditions_json(leg.refund, leg.change)
    for flight, segment in zip(leg.flights, cast("List[Dict[str, object]]", shown["segments"])):
        segment["cabin"] = flight.cabin
        segment["cabin_name"] = flight.cabin_name
        segment["aircraft"] = flight.aircraft
        segment["baggage"] = (
            _UNKNOWN_BAGGAGE
            if flight.checked_bags is None and flight.carry_on_bags is None
            else {"checked": flight.checked_bags, "carry_on": flight.carry_on_bags}
        )
    return shown


def _before_legs(itinerary: Itinerary) -> Dict[str, object]:
    return {
        "number": itinerary.number,
        "id": itinerary.id,
        "price": itinerary.price,
        "currency": itinerary.currency,
        "price_per_person": itinerary.price_per_person,
        "conversion": itinerary.conversion,
        "departure_date": itinerary.departure_date,
        "return_date": itinerary.return_date,
    }


def _after_legs(itinerary: Itinerary) -> Dict[str, object]:
    return {
        "conditions": conditions_json(itinerary.refund, itinerary.change),
        "emissions_kg": itinerary.emissions_kg,
        "expires_at": utc_text(itinerary.expires_at),
        "offer_id": itinerary.offer_id,
    }


def itinerary_json(itinerary: Itinerary, texts: Optional[TimeTexts] = None) -> Dict[str, object]:
    """The itinerary's record; `texts` keeps the texts of its instants for
    the next itineraries of the same answer (never changed once made)."""
    if texts is None:
        texts = {}
    elif len(texts) > TIMES_KEPT:
        texts.clear()
    record = _before_legs(itinerary)
    record["legs"] = [leg_record(leg, texts) for leg in itinerary.legs]
    record.update(_after_legs(itinerary))
    return record


# The JSON of each leg one answer's records hold, by the leg: the
# itineraries of an answer share their legs, and a leg's record follows
# from its fields alone (texts, whole numbers and instants, each of one
# type). Legs kept at most: their texts are made again past it.
LegTexts = Dict[Leg, str]
LEGS_KEPT = 4096
# Itineraries written before the legs' texts are given up where none is shared.
LEGS_TRIED = 32


def _itinerary_text(
    itinerary: Itinerary,
    encode: Callable[[object], str],
    texts: TimeTexts,
    legs: LegTexts,
    distances: Optional[Distances],
) -> str:
    """`encode` of the itinerary's record (with its nearby airports where
    `distances` are given), written from the JSON of its legs."""
    if len(texts) > TIMES_KEPT:
        texts.clear()
    if len(legs) > LEGS_KEPT:
        legs.clear()
    shown = []
    for leg in itinerary.legs:
        found = legs.get(leg)
        if found is None:
            found = legs[leg] = encode(leg_record(leg, texts))
        shown.append(found)
    after = _with_nearby(_after_legs(itinerary), itinerary, distances)
    return with_encoded_list(encode, _before_legs(itinerary), "legs", shown, after)


def _head(answer: Answer) -> Dict[str, object]:
    return {
        "schema_version": SCHEMA_VERSION,
        "search_id": answer.search_id,
        "currency": answer.currency,
        "demo": answer.demo,
        "round_trip": answer.round_trip,
        "multi_city": answer.multi_city,
        "passengers": answer.passengers,
    }


def nearby_json(itinerary: Itinerary, distances: Distances) -> Dict[str, object]:
    """Which airport of each end searched around the itinerary uses, and how
    far it is from the place asked (null for an end not searched around)."""
    found: Dict[str, object] = {}
    if not itinerary.legs:
        return {"from": None, "to": None}
    first = itinerary.legs[0]
    for key, airport, end in (
        ("from", first.origin, distances[0]),
        ("to", first.destination, distances[1]),
    ):
        place = end.get(airport)
        found[key] = (
            None
            if place is None
            else {"airport": airport, "place": place[0], "km": int(round(place[1]))}
        )
    return found


def answer_json(answer: Answer, distances: Optional[Distances] = None) -> Dict[str, object]:
    document = _head(answer)
    document["itineraries"] = [
        _with_nearby(itinerary_json(itinerary), itinerary, distances)
        for itinerary in answer.itineraries
    ]
    return document


def _with_nearby(
    shown: Dict[str, object], itinerary: Itinerary, distances: Optional[Distances]
) -> Dict[str, object]:
    if distances is not None:
        shown["nearby"] = nearby_json(itinerary, distances)
    return shown


def render_json(answer: Answer, distances: Optional[Distances] = None) -> str:
    return "".join(json_parts(answer, distances))


def json_parts(answer: Answer, distances: Optional[Distances] = None) -> Iterator[str]:
    """The JSON document of `answer_json` in parts, each itinerary made as
    it is written: on a line of its own, readable a line at a time, and
    written by the JSON encoder's fast path (an indented document is
    written by its slow one)."""
    head = json.dumps(_head(answer), ensure_ascii=False)
    yield head[:-1] + ', "itineraries": '
    if not answer.itineraries:
        yield "[]}"
        return
    # A record holds no container twice on one path: nothing to check for cycles.
    encode = json.JSONEncoder(ensure_ascii=False, check_circular=False).encode
    texts: TimeTexts = {}
    legs: Optional[LegTexts] = {}
    looked_up = 0
    before = "[\n"
    for number, itinerary in enumerate(answer.itineraries, 1):
        if legs is None:
            record = _with_nearby(itinerary_json(itinerary, texts), itinerary, distances)
            yield before + encode(record)
        else:
            yield before + _itinerary_text(itinerary, encode, texts, legs, distances)
            looked_up += len(itinerary.legs)
            # An answer whose first itineraries share no leg is written a
            # record at a time: a leg's text kept costs two encodings more.
            if number == LEGS_TRIED and len(legs) == looked_up:
                legs = None
        before = ",\n"
    yield "\n]}"


LEG_COLUMNS = (
    "from",
    "to",
    "departure_local",
    "arrival_local",
    "departure_utc",
    "arrival_utc",
    "duration_minutes",
    "stops",
    "connections",
    "layover_minutes",
    "carriers",
)


def csv_columns(legs: Sequence[str]) -> Tuple[str, ...]:
    """The header, with the columns of each leg under its prefix."""
    return (
        ("number", "id", "price", "currency", "price_per_person", "departure_date", "return_date")
        + tuple("{}_{}".format(leg, name) for leg in legs for name in LEG_COLUMNS)
        + FARE_COLUMNS
    )


FARE_COLUMNS = (
    "checked_bags",
    "carry_on_bags",
    "refundable",
    "changeable",
    "refund_penalty",
    "change_penalty",
    "emissions_kg",
    "fare_brand",
    "expires_at",
)
CSV_COLUMNS = csv_columns(("outbound", "return"))
# Lists inside one field.
LIST_SEPARATOR = " "


def _leg_fields(leg: Optional[Leg]) -> List[object]:
    if leg is None:
        return [""] * len(LEG_COLUMNS)
    layovers = leg.layovers
    return [
        leg.origin,
        leg.destination,
        iso_local(leg.departure) or "",
        iso_local(leg.arrival) or "",
        iso_utc(leg.departure),
        iso_utc(leg.arrival),
        leg.minutes,
        leg.stops,
        LIST_SEPARATOR.join(layover.airport for layover in layovers),
        LIST_SEPARATOR.join(str(layover.minutes) for layover in layovers),
        LIST_SEPARATOR.join(leg.carriers),
    ]


def _blank(value) -> object:
    return "" if value is None else value


def _allowed(condition: Optional[Condition]) -> str:
    """ "yes", "no", or "" where not known."""
    return "" if condition is None else "yes" if condition.allowed else "no"


def _penalty(condition: Optional[Condition]) -> str:
    """ "60.00 EUR" where a fee is given."""
    if condition is None or condition.penalty_amount is None:
        return ""
    return "{} {}".format(condition.penalty_amount, condition.penalty_currency or "").strip()


def _fare_fields(itinerary: Itinerary) -> List[object]:
    brands = [leg.fare_brand or "" for leg in itinerary.legs]
    return [
        _blank(itinerary.checked_bags),
        _blank(itinerary.carry_on_bags),
        _allowed(itinerary.refund),
        _allowed(itinerary.change),
        _penalty(itinerary.refund),
        _penalty(itinerary.change),
        _blank(itinerary.emissions_kg),
        LIST_SEPARATOR.join(brands) if any(brands) else "",
        _blank(utc_text(itinerary.expires_at)),
    ]


def render_csv(answer: Answer) -> str:
    return "".join(csv_parts(answer))


def csv_parts(answer: Answer) -> Iterator[str]:
    """The CSV of `answer` in parts, a line each: its header, then each
    itinerary's row as it is made, after a line end."""
    import csv  # for this view only

    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")

    def line(fields) -> str:
        # A row without its line end: the lines are joined, the last one ends
        # where the output does.
        writer.writerow(fields)
        made = out.getvalue()
        out.seek(0)
        out.truncate()
        return made[:-1]

    # A multi-city answer: columns leg1_from... for as many legs as its longest trip.
    prefixes = (
        ["leg{}".format(n + 1) for n in range(max(legs_of(answer)))]
        if answer.multi_city and answer.itineraries
        else ["outbound", "return"]
    )
    yield line(csv_columns(prefixes) if answer.multi_city else CSV_COLUMNS)
    for itinerary in answer.itineraries:
        legs = list(itinerary.legs) + [None] * (len(prefixes) - len(itinerary.legs))
        yield "\n" + line(
            [
                itinerary.number,
                itinerary.id,
                _blank(itinerary.price),
                _blank(itinerary.currency),
                _blank(itinerary.price_per_person),
                _blank(itinerary.departure_date),
                _blank(itinerary.return_date),
            ]
            + [field for leg in legs for field in _leg_fields(leg)]
            + _fare_fields(itinerary)
        )


def legs_of(answer: Answer) -> List[int]:
    """How many legs each itinerary has, without reading them where they are read lazily."""
    if isinstance(answer.itineraries, Itineraries):
        return answer.itineraries.leg_counts()
    return [len(itinerary.legs) for itinerary in answer.itineraries]
