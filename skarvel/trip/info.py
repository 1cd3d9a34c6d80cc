"""Trip information: the checked trip answers of one search as a dict of
plain JSON values, so that it can be stored for --previous as it is and
sent as query parameters; made from the answers, and back. The filters are
optional keys, absent from answers stored by older versions."""

import datetime
from typing import Optional

from .. import protocol
from ..reference import places
from .filters import FILTER_KEYS, filter_words, parse_filters
from .parsing import (
    WINDOW_SEPARATOR,
    check_passengers,
    check_return,
    check_route,
    parse_adults,
    parse_airport,
    parse_window,
)


def trip_from_answers(answers: dict, today: Optional[datetime.date] = None) -> dict:
    """Trip information from complete answers (the keys of `TripSession.QUESTIONS`, and the filters)."""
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
    trip = {
        "fly_from": fly_from,
        "fly_to": fly_to,
        "date_from": date_from,
        "date_to": date_to,
        "return_from": return_from,
        "return_to": return_to,
        "round_trip": round_trip,
        "adults": adults,
    }
    trip.update(parse_filters(answers, round_trip))
    check_passengers(adults, trip.get("children", []))
    return trip


def window_text(first: str, last: str) -> str:
    return first if first == last else first + WINDOW_SEPARATOR + last


def answers_from_trip(trip: dict) -> dict:
    """The answers that give `trip` again (for defaults and stored searches)."""
    round_trip = trip["round_trip"]
    if not isinstance(round_trip, bool):
        raise TypeError("round_trip is not true or false")
    answers = {
        "fly_from": trip["fly_from"],
        "fly_to": trip["fly_to"],
        "depart": window_text(trip["date_from"], trip["date_to"]),
        "return": window_text(trip["return_from"], trip["return_to"]) if round_trip else None,
        "one_way": not round_trip,
        "adults": trip["adults"],
    }
    for key in FILTER_KEYS:
        answers[key] = trip.get(key)
    return answers


def describe(trip: dict) -> str:
    """One line saying what is searched: places, dates, passengers, filters."""
    parts = [
        "{} ({}) to {} ({})".format(
            trip["fly_from"],
            places.place_name(trip["fly_from"]),
            trip["fly_to"],
            places.place_name(trip["fly_to"]),
        )
    ]
    parts.append("departing " + _dates_text(trip["date_from"], trip["date_to"]))
    if trip["round_trip"]:
        parts.append("returning " + _dates_text(trip["return_from"], trip["return_to"]))
    else:
        parts.append("one-way")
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
    filters = filter_words(trip)
    if filters:
        parts.append(", ".join(filters))
    return "; ".join(parts)


def _dates_text(first: str, last: str) -> str:
    return first if first == last else "{} to {}".format(first, last)


def passengers(trip: dict) -> int:
    return trip["adults"] + len(trip.get("children", []))
