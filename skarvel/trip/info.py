"""Trip information: the checked trip answers of one search as a dict of
plain JSON values, so that it can be stored for --previous as it is and
sent as query parameters; made from the answers, and back. The filters are
optional keys, absent from answers stored by older versions."""

import datetime
from typing import TYPE_CHECKING, Any, Dict, List, Optional, cast

from .. import protocol
from ..reference import places
from . import nearby
from .filters import FILTER_KEYS, filter_words, parse_filters
from .parsing import (
    WINDOW_SEPARATOR,
    check_passengers,
    check_return,
    check_route,
    parse_adults,
    parse_airport,
    parse_legs,
    parse_window,
)

if TYPE_CHECKING:
    from typing_extensions import TypedDict

    class TripLeg(TypedDict):
        """One leg of a multi-city trip."""

        fly_from: str
        fly_to: str
        date_from: str
        date_to: str

    class _Trip(TypedDict):
        fly_from: str
        fly_to: str
        date_from: str  # YYYY-MM-DD
        date_to: str
        return_from: Optional[str]  # None for a one-way trip
        return_to: Optional[str]
        round_trip: bool
        adults: int

    class TripInfo(_Trip, total=False):
        """Trip information; the filters and children only where given."""

        max_stops: int
        max_price: str  # decimal text, never a float
        cabin: str
        children: List[int]  # ages
        depart_time: str  # "HH:MM..HH:MM"
        arrive_time: str
        return_time: str
        return_arrive_time: str
        bags: int  # checked bags per passenger on every flight, at least
        refundable: bool  # only True, where given
        changeable: bool
        from_nearby: int  # km: the airports around fly_from are searched too
        to_nearby: int
        # A multi-city trip: every leg in order; fly_from and the dates
        # above are then the first leg's, fly_to the last leg's destination.
        legs: List[TripLeg]

else:
    TripInfo = Dict

# The answers a trip is made from, None where not (yet) given: the keys of
# the questions (`questions.TripSession.QUESTIONS`) and of the filters.
TripAnswers = Dict[str, Any]


def trip_from_answers(answers: TripAnswers, today: Optional[datetime.date] = None) -> "TripInfo":
    """Trip information from complete answers (the keys of `TripSession.QUESTIONS`, and the filters)."""
    if answers.get("legs"):
        return _multi_city_trip(answers, today)
    fly_from = parse_airport(answers["fly_from"], "--from")
    fly_to = parse_airport(answers["fly_to"], "--to")
    check_route(fly_from, fly_to)
    date_from, date_to = parse_window(answers["depart"], "--depart", today)
    round_trip = not answers["one_way"]
    return_from = return_to = None
    if round_trip:
        return_from, return_to = parse_window(answers["return"], "--return", today)
        check_return(return_from, date_from)
    adults = parse_adults(answers.get("adults", protocol.DEFAULT_ADULTS))
    trip: "TripInfo" = {
        "fly_from": fly_from,
        "fly_to": fly_to,
        "date_from": date_from,
        "date_to": date_to,
        "return_from": return_from,
        "return_to": return_to,
        "round_trip": round_trip,
        "adults": adults,
    }
    trip.update(cast("TripInfo", parse_filters(answers, round_trip)))
    check_passengers(adults, trip.get("children", []))
    if nearby.has_nearby(trip):
        nearby.check_bound(trip)
    return trip


def _multi_city_trip(answers: TripAnswers, today: Optional[datetime.date]) -> "TripInfo":
    legs = parse_legs(answers["legs"], today)
    adults = parse_adults(answers.get("adults", protocol.DEFAULT_ADULTS))
    trip: "TripInfo" = {
        "fly_from": legs[0]["fly_from"],
        "fly_to": legs[-1]["fly_to"],
        "date_from": legs[0]["date_from"],
        "date_to": legs[0]["date_to"],
        "return_from": None,
        "return_to": None,
        "round_trip": False,
        "adults": adults,
    }
    trip.update(cast("TripInfo", parse_filters(answers, False, multi_city=True)))
    trip["legs"] = cast("List[TripLeg]", legs)
    check_passengers(adults, trip.get("children", []))
    return trip


def is_multi_city(trip) -> bool:
    return bool(trip.get("legs"))


def window_text(first: str, last: str) -> str:
    return first if first == last else first + WINDOW_SEPARATOR + last


def answers_from_trip(trip: "TripInfo") -> TripAnswers:
    """The answers that give `trip` again (for defaults and stored searches)."""
    round_trip = trip["round_trip"]
    if not isinstance(round_trip, bool):
        raise TypeError("round_trip is not true or false")
    answers: TripAnswers
    if trip.get("legs"):
        answers = {key: None for key in ("fly_from", "fly_to", "depart", "return", "one_way")}
        answers["legs"] = [
            [leg["fly_from"], leg["fly_to"], window_text(leg["date_from"], leg["date_to"])]
            for leg in trip["legs"]
        ]
        answers["adults"] = trip["adults"]
        for key in FILTER_KEYS:
            answers[key] = trip.get(key)
        return answers
    answers = {
        "fly_from": trip["fly_from"],
        "fly_to": trip["fly_to"],
        "depart": window_text(trip["date_from"], trip["date_to"]),
        "return": window_text(trip["return_from"] or "", trip["return_to"] or "")
        if round_trip
        else None,
        "one_way": not round_trip,
        "adults": trip["adults"],
    }
    for key in FILTER_KEYS:
        answers[key] = trip.get(key)
    return answers


def describe(trip: "TripInfo", currency: Optional[str] = None) -> str:
    """One line saying what is searched: places, dates, passengers, filters
    (a price limit in `currency`, where known)."""
    if trip.get("legs"):
        parts = [
            ", ".join(
                "{} ({}) to {} ({}) departing {}".format(
                    leg["fly_from"],
                    places.place_name(leg["fly_from"]),
                    leg["fly_to"],
                    places.place_name(leg["fly_to"]),
                    _dates_text(leg["date_from"], leg["date_to"]),
                )
                for leg in trip["legs"]
            ),
            "multi-city",
        ]
        return "; ".join(parts + _people_and_filters(trip, currency))
    parts = [
        nearby.ends_text(trip)
        if nearby.has_nearby(trip)
        else "{} ({}) to {} ({})".format(
            trip["fly_from"],
            places.place_name(trip["fly_from"]),
            trip["fly_to"],
            places.place_name(trip["fly_to"]),
        )
    ]
    parts.append("departing " + _dates_text(trip["date_from"], trip["date_to"]))
    if trip["round_trip"]:
        parts.append("returning " + _dates_text(trip["return_from"] or "", trip["return_to"] or ""))
    else:
        parts.append("one-way")
    return "; ".join(parts + _people_and_filters(trip, currency))


def _people_and_filters(trip: "TripInfo", currency: Optional[str]) -> List[str]:
    parts = []
    adults, children = trip["adults"], trip.get("children", [])
    people = ["{} adult{}".format(adults, "" if adults == 1 else "s")]
    if children:
        people.append(
            "{} child{} (aged {})".format(
                len(children),
                "" if len(children) == 1 else "ren",
                ", ".join(str(age) for age in children),
            )
        )
    parts.append(" and ".join(people))
    filters = filter_words(trip, currency)
    if filters:
        parts.append(", ".join(filters))
    return parts


def _dates_text(first: str, last: str) -> str:
    return first if first == last else "{} to {}".format(first, last)


def passengers(trip: "TripInfo") -> int:
    return trip["adults"] + len(trip.get("children", []))
