"""The trip answers of a search (airports, dates, passengers) checked and
turned into trip information, and back."""

import datetime
from typing import Optional, Tuple

from . import protocol, reference
from .errors import InputError

WINDOW_SEPARATOR = ".."


def parse_airport(text, option: str) -> str:
    """Upper-case IATA code of a known airport, or InputError naming `text`."""
    code = text.strip().upper() if isinstance(text, str) else ""
    if len(code) != 3 or not reference.is_airport(code):
        raise InputError(
            "{}: {!r} is not a known IATA airport code; give three letters such as OSL or FCO".format(
                option, text
            )
        )
    return code


def _parse_date(text: str, option: str) -> datetime.date:
    try:
        return datetime.datetime.strptime(text.strip(), protocol.DATE_FORMAT).date()
    except ValueError:
        raise InputError(
            "{}: {!r} is not a date; give YYYY-MM-DD or a window YYYY-MM-DD..YYYY-MM-DD".format(
                option, text
            )
        ) from None


def parse_window(text, option: str, today: Optional[datetime.date] = None) -> Tuple[str, str]:
    """(first, last) ISO dates of a date or a window "first..last"."""
    if not isinstance(text, str):
        raise InputError("{}: {!r} is not a date".format(option, text))
    first_text, separator, last_text = text.partition(WINDOW_SEPARATOR)
    first = _parse_date(first_text, option)
    last = _parse_date(last_text, option) if separator else first
    if last < first:
        raise InputError("{}: the window {!r} ends before it starts".format(option, text))
    if first < (today or datetime.date.today()):
        raise InputError(
            "{}: {} is in the past; give a date from today on".format(option, first.isoformat())
        )
    return first.isoformat(), last.isoformat()


def parse_adults(value, option: str = "--adults") -> int:
    try:
        adults = int(value)
    except (TypeError, ValueError):
        adults = None
    if (
        adults is None
        or isinstance(value, bool)
        or not protocol.MIN_ADULTS <= adults <= protocol.MAX_ADULTS
    ):
        raise InputError(
            "{}: {!r} is not a number of passengers from {}".format(
                option, value, protocol.range_text(protocol.MIN_ADULTS, protocol.MAX_ADULTS)
            )
        )
    return adults


def trip_from_answers(answers: dict, today: Optional[datetime.date] = None) -> dict:
    """Trip information from complete answers (the keys of `TripSession.QUESTIONS`)."""
    fly_from = parse_airport(answers["fly_from"], "--from")
    fly_to = parse_airport(answers["fly_to"], "--to")
    if fly_from == fly_to:
        raise InputError(
            "--from and --to are both {}; give two different airports".format(fly_from)
        )
    date_from, date_to = parse_window(answers["depart"], "--depart", today)
    round_trip = not answers["one_way"]
    return_from = return_to = None
    if round_trip:
        return_from, return_to = parse_window(answers["return"], "--return", today)
        if return_from < date_from:
            raise InputError(
                "--return: {} is before the first departure date {}".format(return_from, date_from)
            )
    return {
        "fly_from": fly_from,
        "fly_to": fly_to,
        "date_from": date_from,
        "date_to": date_to,
        "return_from": return_from,
        "return_to": return_to,
        "round_trip": round_trip,
        "adults": parse_adults(answers.get("adults", protocol.DEFAULT_ADULTS)),
    }


def window_text(first: str, last: str) -> str:
    return first if first == last else first + WINDOW_SEPARATOR + last


def answers_from_trip(trip: dict) -> dict:
    """The answers that give `trip` again (for defaults and stored searches)."""
    round_trip = trip["round_trip"]
    if not isinstance(round_trip, bool):
        raise TypeError("round_trip is not true or false")
    return {
        "fly_from": trip["fly_from"],
        "fly_to": trip["fly_to"],
        "depart": window_text(trip["date_from"], trip["date_to"]),
        "return": window_text(trip["return_from"], trip["return_to"]) if round_trip else None,
        "one_way": not round_trip,
        "adults": trip["adults"],
    }
