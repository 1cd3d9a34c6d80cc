"""Each answer of a trip (places, dates, passengers, filter values) checked
on its own or against the answers it depends on; InputError names the
option at fault."""

import datetime
import decimal
import re
from typing import List, Optional, Tuple, cast

from .. import protocol
from ..common import numerals
from ..common.errors import InputError
from ..reference import places

WINDOW_SEPARATOR = ".."
# ASCII digits only: \d alone also matches the digits of other scripts.
TIME_PATTERN = re.compile(r"([01]?\d|2[0-3]):([0-5]\d)\Z", re.ASCII)
PRICE_PATTERN = re.compile(r"\d{1,9}(\.\d{1,2})?\Z", re.ASCII)


def parse_airport(text, option: str) -> str:
    """Upper-case code of a known airport or metropolitan area, or InputError
    naming `text`, with the codes of places whose name matches it."""
    code = text.strip().upper() if isinstance(text, str) else ""
    if len(code) == 3 and places.is_place(code):
        return code
    found = places.suggestions(text) if isinstance(text, str) else []
    if found:
        hint = "did you mean {}?".format(_alternatives(found))
    else:
        hint = "give three letters such as OSL or FCO, or a city code such as LON"
    raise InputError(
        "{}: {!r} is not a known IATA airport or city code; {}".format(option, text, hint)
    )


def _alternatives(codes: List[str]) -> str:
    if len(codes) == 1:
        return codes[0]
    return "{} or {}".format(", ".join(codes[:-1]), codes[-1])


def _parse_date(text: str, option: str) -> datetime.date:
    try:
        if not text.strip().isascii():  # strptime takes other digits on some versions
            raise ValueError(text)
        return datetime.datetime.strptime(text.strip(), protocol.DATE_FORMAT).date()
    except ValueError:
        raise InputError(
            "{}: {!r} is not a date; give YYYY-MM-DD or a window YYYY-MM-DD..YYYY-MM-DD".format(
                option, text
            )
        ) from None


def parse_window(text, option: str, today: Optional[datetime.date] = None) -> Tuple[str, str]:
    """(first, last) ISO dates of a date or a window "first..last", from
    `today` on (`datetime.date.min` to take past dates as well)."""
    if not isinstance(text, str):
        raise InputError("{}: {!r} is not a date".format(option, text))
    today = today or datetime.date.today()
    horizon = max(today, datetime.date.today()) + datetime.timedelta(days=protocol.MAX_DAYS_AHEAD)
    first_text, separator, last_text = text.partition(WINDOW_SEPARATOR)
    first = _parse_date(first_text, option)
    last = _parse_date(last_text, option) if separator else first
    if last < first:
        raise InputError("{}: the window {!r} ends before it starts".format(option, text))
    if first < today:
        raise InputError(
            "{}: {} is in the past; give a date from today on".format(option, first.isoformat())
        )
    if (last - first).days + 1 > protocol.MAX_WINDOW_DAYS:
        raise InputError(
            "{}: the window {!r} is longer than {} days".format(
                option, text, protocol.MAX_WINDOW_DAYS
            )
        )
    if last > horizon:
        raise InputError(
            "{}: {} is more than {} days ahead; nobody sells flights that far out".format(
                option, last.isoformat(), protocol.MAX_DAYS_AHEAD
            )
        )
    return first.isoformat(), last.isoformat()


def parse_adults(value, option: str = "--adults") -> int:
    try:
        adults = numerals.whole_number(value) if isinstance(value, str) else int(value)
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


def parse_children(value, option: str = "--children") -> List[int]:
    """Ages from "4,9" (or a list of ages, as stored)."""
    if value is None or value == "" or value == []:
        return []
    texts = value.split(",") if isinstance(value, str) else value
    try:
        ages = [numerals.whole_number(age) if isinstance(age, str) else int(age) for age in texts]
    except (TypeError, ValueError, AttributeError):
        ages = None
    if not ages or any(age is None or age < 0 or age > protocol.MAX_CHILD_AGE for age in ages):
        raise InputError(
            "{}: {!r} is not a list of ages from 0 to {}, such as 4,9".format(
                option, value, protocol.MAX_CHILD_AGE
            )
        )
    return cast(List[int], ages)  # every age checked above


def parse_time_window(text, option: str) -> str:
    """A time-of-day window "06:00..12:00" as it is stored ("06:00..12:00", zero-padded)."""
    first, separator, last = (
        text.strip().partition(WINDOW_SEPARATOR) if isinstance(text, str) else ("", "", "")
    )
    times = [TIME_PATTERN.match(part.strip()) for part in (first, last)]
    if not separator or not all(times):
        raise InputError(
            "{}: {!r} is not a time window; give HH:MM..HH:MM, local to the airport, such as 06:00..12:00".format(
                option, text
            )
        )
    start, end = (
        "{:02d}:{}".format(int(found.group(1)), found.group(2)) for found in times if found
    )
    if end < start:
        raise InputError(
            "{}: the window {!r} ends before it starts; windows over midnight are not supported".format(
                option, text
            )
        )
    return start + WINDOW_SEPARATOR + end


def parse_max_price(text, option: str = "--max-price") -> str:
    """A positive amount with at most two decimals, as text (no float rounding)."""
    cleaned = text.strip() if isinstance(text, str) else str(text)
    if not PRICE_PATTERN.match(cleaned) or decimal.Decimal(cleaned) <= 0:
        raise InputError(
            "{}: {!r} is not an amount above 0, such as 250 or 199.90".format(option, text)
        )
    return cleaned


def parse_max_stops(value, option: str = "--max-stops") -> int:
    try:
        stops = numerals.whole_number(value) if isinstance(value, str) else int(value)
    except (TypeError, ValueError):
        stops = None
    if stops is None or isinstance(value, bool) or not 0 <= stops <= protocol.MAX_STOPS_LIMIT:
        raise InputError(
            "{}: {!r} is not a number of stops from 0 to {}".format(
                option, value, protocol.MAX_STOPS_LIMIT
            )
        )
    return stops


def parse_bags(value, option: str = "--bags") -> int:
    try:
        bags = numerals.whole_number(value) if isinstance(value, str) else int(value)
    except (TypeError, ValueError):
        bags = None
    if bags is None or isinstance(value, bool) or not 0 <= bags <= protocol.MAX_BAGS:
        raise InputError(
            "{}: {!r} is not a number of checked bags from 0 to {}".format(
                option, value, protocol.MAX_BAGS
            )
        )
    return bags


def parse_radius(value, option: str) -> int:
    """A radius of nearby airports, in whole kilometres."""
    try:
        km = numerals.whole_number(value) if isinstance(value, str) else int(value)
    except (TypeError, ValueError):
        km = None
    if km is None or isinstance(value, bool) or not 1 <= km <= protocol.MAX_NEARBY_KM:
        raise InputError(
            "{}: {!r} is not a radius in kilometres from {}".format(
                option, value, protocol.range_text(1, protocol.MAX_NEARBY_KM)
            )
        )
    return km


def parse_yes(value, option: str) -> bool:
    """A yes/no filter as stored: True only (False is the filter not given)."""
    if value is not True:
        raise InputError("{}: {!r} is not true; leave the filter out instead".format(option, value))
    return True


def parse_cabin(value, option: str = "--cabin") -> str:
    cabin = value.strip().lower() if isinstance(value, str) else ""
    if cabin not in protocol.CABINS:
        raise InputError(
            "{}: {!r} is not a cabin; choose one of {}".format(
                option, value, ", ".join(protocol.CABINS)
            )
        )
    return cabin


def check_passengers(adults: int, children: List[int]) -> None:
    if adults + len(children) > protocol.MAX_PASSENGERS:
        raise InputError(
            "--adults and --children: {} adults and {} children are more than {} passengers".format(
                adults, len(children), protocol.MAX_PASSENGERS
            )
        )
    infants = sum(1 for age in children if age < protocol.INFANT_AGE)
    if infants > adults:
        raise InputError(
            "--children: {} children under {} need as many adults to sit on (--adults is {})".format(
                infants, protocol.INFANT_AGE, adults
            )
        )


def check_route(fly_from: str, fly_to: str) -> None:
    if fly_from == fly_to:
        raise InputError("--from and --to are both {}; give two different places".format(fly_to))
    shared = sorted(set(places.airports_of(fly_from)) & set(places.airports_of(fly_to)))
    if shared:
        raise InputError(
            "--from {} and --to {} share {}; give two different places".format(
                fly_from, fly_to, ", ".join(shared)
            )
        )


def check_return(return_from: str, date_from: str) -> None:
    if return_from < date_from:
        raise InputError(
            "--return: {} is before the first departure date {}".format(return_from, date_from)
        )


def leg_option(number: int) -> str:
    """How messages name the option of one leg of a multi-city trip."""
    return "--leg {}".format(number)


def parse_leg(
    leg, number: int, previous_first: Optional[str] = None, today: Optional[datetime.date] = None
) -> dict:
    """One leg (FROM, TO, DATE or window) as stored: its places and window,
    its first date not before `previous_first`, the first date of the leg
    before it."""
    option = leg_option(number)
    if not isinstance(leg, (list, tuple)) or len(leg) != 3:
        raise InputError(
            "{}: {!r} is not a leg; give FROM TO DATE, such as OSL FCO 2027-03-14".format(
                option, leg
            )
        )
    fly_from = parse_airport(leg[0], option)
    fly_to = parse_airport(leg[1], option)
    check_leg_places(fly_from, fly_to, number)
    date_from, date_to = parse_window(leg[2], option, today)
    if previous_first is not None and date_from < previous_first:
        raise InputError(
            "{}: {} is before leg {}'s date {}; give the legs in travel order".format(
                option, date_from, number - 1, previous_first
            )
        )
    return {"fly_from": fly_from, "fly_to": fly_to, "date_from": date_from, "date_to": date_to}


def check_leg_places(fly_from: str, fly_to: str, number: int) -> None:
    if fly_from == fly_to or set(places.airports_of(fly_from)) & set(places.airports_of(fly_to)):
        raise InputError(
            "{}: {} and {} are the same place; give two different places".format(
                leg_option(number), fly_from, fly_to
            )
        )


def parse_legs(legs, today: Optional[datetime.date] = None) -> List[dict]:
    """Every leg of a multi-city trip, checked in order."""
    if not isinstance(legs, (list, tuple)) or not (
        protocol.MIN_LEGS <= len(legs) <= protocol.MAX_LEGS
    ):
        count = len(legs) if isinstance(legs, (list, tuple)) else 0
        raise InputError(
            "--leg: a multi-city trip has {} legs, not {}; give --leg FROM TO DATE for each".format(
                protocol.range_text(protocol.MIN_LEGS, protocol.MAX_LEGS), count
            )
        )
    parsed: List[dict] = []
    for number, leg in enumerate(legs, 1):
        previous = parsed[-1]["date_from"] if parsed else None
        parsed.append(parse_leg(leg, number, previous, today))
    return parsed
