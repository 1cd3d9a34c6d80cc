"""The protocol's query, checked: what every source of itineraries is asked."""

import datetime
import decimal
import re
import time
from typing import Callable, List, NamedTuple, Optional, Tuple
from urllib.parse import parse_qsl

from .. import protocol
from ..reference import datasets, places

# re.ASCII: numbers are ASCII digits only; \d alone also matches other
# scripts' digits, which int() and Decimal() then read as numbers.
DATE_PATTERN = re.compile(r"\d{4}-\d{2}-\d{2}\Z", re.ASCII)
NUMBER_PATTERN = re.compile(r"\d{1,3}\Z", re.ASCII)
CODE_PATTERN = re.compile(r"[A-Z]{3}\Z")
TIME_PATTERN = re.compile(r"([01]\d|2[0-3]):([0-5]\d)\Z", re.ASCII)
PRICE_PATTERN = re.compile(r"\d{1,9}(\.\d{1,2})?\Z", re.ASCII)
AGES_PATTERN = re.compile(r"\d{1,2}(,\d{1,2})*\Z", re.ASCII)

# A time-of-day window: first and last minute after local midnight, inclusive.
TimeWindow = Tuple[int, int]


class BadQuery(Exception):
    """A query the service refuses; the message goes back to the client,
    with the name of the parameter at fault where there is one."""

    def __init__(self, message: str, parameter: Optional[str] = None) -> None:
        super().__init__(message)
        self.message = message
        self.parameter = parameter


class LegQuery(NamedTuple):
    """One leg of a multi-city trip: its places and its departure window,
    local dates at `origin`."""

    origin: str
    destination: str
    date_from: datetime.date
    date_to: datetime.date


class Query(NamedTuple):
    """One search, as a source sees it. Dates are `datetime.date`s; the
    return window is None for one-way trips."""

    fly_from: str
    fly_to: str
    date_from: datetime.date
    date_to: datetime.date
    flight_type: str
    return_from: Optional[datetime.date] = None
    return_to: Optional[datetime.date] = None
    curr: str = protocol.DEFAULT_CURRENCY
    limit: int = protocol.DEFAULT_LIMIT
    sort: str = protocol.DEFAULT_SORT
    adults: int = protocol.DEFAULT_ADULTS
    max_stops: Optional[int] = None
    max_price: Optional[decimal.Decimal] = None
    depart_window: Optional[TimeWindow] = None
    arrive_window: Optional[TimeWindow] = None
    return_depart_window: Optional[TimeWindow] = None
    return_arrive_window: Optional[TimeWindow] = None
    cabin: Optional[str] = None
    children: Tuple[int, ...] = ()
    cheapest_per: Optional[str] = None
    bags: Optional[int] = None  # checked bags per passenger and flight, at least
    refundable: bool = False
    changeable: bool = False
    # Every leg of a multi-city trip, in order; fly_from, fly_to and the
    # dates above are then those of the first leg.
    legs: Tuple[LegQuery, ...] = ()
    # Every place of fly_from and of fly_to (nearby airports), the places
    # asked (fly_from, fly_to) first; () for one place each.
    origins: Tuple[str, ...] = ()
    destinations: Tuple[str, ...] = ()

    def place_pairs(self) -> List[Tuple[str, str]]:
        """Every (origin, destination) searched: each origin with each
        destination that makes a trip, in the order given."""
        if not self.origins and not self.destinations:
            return [(self.fly_from, self.fly_to)]
        return [
            (one, two)
            for one in self.origins or (self.fly_from,)
            for two in self.destinations or (self.fly_to,)
            if places.distinct(one, two)
        ]

    @property
    def several_places(self) -> bool:
        return len(self.origins) > 1 or len(self.destinations) > 1

    def for_pair(self, origin: str, destination: str) -> "Query":
        """The query of one origin and one destination of this one."""
        return self._replace(fly_from=origin, fly_to=destination, origins=(), destinations=())

    @property
    def round_trip(self) -> bool:
        return self.flight_type == protocol.ROUND

    @property
    def multi_city(self) -> bool:
        return self.flight_type == protocol.MULTI_CITY

    def trip_legs(self) -> Tuple[LegQuery, ...]:
        """Every leg searched, in order: one, two for a round trip, or the multi-city legs."""
        if self.multi_city:
            return self.legs
        first = LegQuery(self.fly_from, self.fly_to, self.date_from, self.date_to)
        if not self.round_trip:
            return (first,)
        back_from, back_to = self.return_dates()
        return (first, LegQuery(self.fly_to, self.fly_from, back_from, back_to))

    @property
    def passengers(self) -> int:
        return self.adults + len(self.children)

    def return_dates(self) -> Tuple[datetime.date, datetime.date]:
        """The first and last return date of a round trip, which parse_query
        always gives both."""
        assert self.return_from is not None and self.return_to is not None, "a one-way trip"
        return self.return_from, self.return_to

    def windows(self, leg: int) -> Tuple[Optional[TimeWindow], Optional[TimeWindow]]:
        """The departure and arrival windows of leg 0 (outbound) or 1 (return),
        or of any leg of a multi-city trip (the same for every leg)."""
        if leg == 0 or self.multi_city:
            return self.depart_window, self.arrive_window
        return self.return_depart_window, self.return_arrive_window


def parse_query(query_string: str, today: Optional[datetime.date] = None) -> Query:
    """Validate a raw query string; returns the query or raises BadQuery
    with a message that names the parameter and its value."""
    if len(query_string) > protocol.MAX_QUERY_LENGTH:
        raise BadQuery(
            "The query string is longer than {} characters.".format(protocol.MAX_QUERY_LENGTH)
        )
    params = {}
    for name, value in parse_qsl(query_string, keep_blank_values=True):
        if name in params:
            raise BadQuery("Parameter '{}' is given more than once.".format(name), name)
        longest = (
            protocol.MAX_LEGS_LENGTH
            if name == protocol.MULTI_CITY_LEGS
            else protocol.MAX_VALUE_LENGTH
        )
        if len(value) > longest:
            raise BadQuery(
                "The value of parameter '{}' is longer than {} characters.".format(name, longest),
                name,
            )
        params[name] = value

    def required(name: str) -> str:
        if name not in params:
            raise BadQuery("Missing required parameter '{}'.".format(name), name)
        return params[name]

    flight_type = _choice(params, protocol.FLIGHT_TYPE, protocol.FLIGHT_TYPES, None)
    # Dates are local at the airport a leg leaves from: "today" is its date there.
    now = time.time()
    legs: Tuple[LegQuery, ...] = ()
    origins: Tuple[str, ...] = ()
    destinations: Tuple[str, ...] = ()
    if flight_type == protocol.MULTI_CITY:
        legs = _legs(params, today, now)
        fly_from, fly_to = legs[0].origin, legs[0].destination
        date_from, date_to = legs[0].date_from, legs[0].date_to
    else:
        if protocol.MULTI_CITY_LEGS in params:
            raise BadQuery(
                "legs is given for flight_type '{}'; it is for multicity.".format(flight_type),
                protocol.MULTI_CITY_LEGS,
            )
        origins = _places(protocol.FLY_FROM, required)
        destinations = _places(protocol.FLY_TO, required)
        fly_from, fly_to = origins[0], destinations[0]
        _check_route(fly_from, fly_to, protocol.FLY_FROM, protocol.FLY_TO)
        date_from, date_to = _window(
            params,
            protocol.DATE_FROM,
            protocol.DATE_TO,
            required,
            today or local_today(fly_from, now),
        )
    return_from = return_to = None
    if flight_type == protocol.MULTI_CITY and protocol.CHEAPEST_PER in params:
        raise BadQuery(
            "cheapest_per is not given for multicity: a calendar prices one or two dates.",
            protocol.CHEAPEST_PER,
        )
    if flight_type == protocol.ROUND:
        return_from, return_to = _window(
            params,
            protocol.RETURN_FROM,
            protocol.RETURN_TO,
            required,
            today or local_today(fly_to, now),
        )
        if return_to < date_from:
            raise BadQuery(
                "return_to '{}' is before date_from '{}'.".format(
                    params["return_to"], params["date_from"]
                ),
                protocol.RETURN_TO,
            )
    adults = _bounded_int(params, protocol.ADULTS, protocol.DEFAULT_ADULTS, protocol.MAX_ADULTS)
    children = _ages(params)
    if adults + len(children) > protocol.MAX_PASSENGERS:
        raise BadQuery(
            "adults '{}' and children '{}' are more than {} passengers.".format(
                adults, params[protocol.CHILDREN], protocol.MAX_PASSENGERS
            ),
            protocol.CHILDREN,
        )
    infants = sum(1 for age in children if age < protocol.INFANT_AGE)
    if infants > adults:
        raise BadQuery(
            "children '{}' has {} under {} and adults '{}' only {}: one infant per adult.".format(
                params[protocol.CHILDREN], infants, protocol.INFANT_AGE, adults, adults
            ),
            protocol.CHILDREN,
        )
    windows = {name: _time_window(params, name) for name in protocol.TIME_WINDOWS}
    if flight_type != protocol.ROUND:
        for name in (protocol.RETURN_DEPART_WINDOW, protocol.RETURN_ARRIVE_WINDOW):
            if windows[name] is not None:
                raise BadQuery("{} is given for a one-way trip.".format(name), name)
    max_stops = None
    if protocol.MAX_STOPS in params:
        raw = params[protocol.MAX_STOPS]
        # Not str.isdigit(), which also takes "²", a digit int() cannot read.
        if not (NUMBER_PATTERN.match(raw.strip()) and int(raw) <= protocol.MAX_STOPS_LIMIT):
            raise BadQuery(
                "max_stops '{}' is not a whole number from 0 to {}.".format(
                    raw, protocol.MAX_STOPS_LIMIT
                ),
                protocol.MAX_STOPS,
            )
        max_stops = int(raw)
    if len(origins) > 1 or len(destinations) > 1:
        _check_searches(origins, destinations, date_from, date_to, return_from, return_to)
    else:
        origins = destinations = ()
    return Query(
        fly_from=fly_from,
        fly_to=fly_to,
        date_from=date_from,
        date_to=date_to,
        flight_type=flight_type,
        return_from=return_from,
        return_to=return_to,
        curr=_currency(params.get(protocol.CURRENCY, protocol.DEFAULT_CURRENCY)),
        limit=_bounded_int(params, protocol.LIMIT, protocol.DEFAULT_LIMIT, protocol.MAX_LIMIT),
        sort=_choice(params, protocol.SORT, protocol.SORTS, protocol.DEFAULT_SORT),
        adults=adults,
        max_stops=max_stops,
        max_price=_price(params),
        depart_window=windows[protocol.DEPART_WINDOW],
        arrive_window=windows[protocol.ARRIVE_WINDOW],
        return_depart_window=windows[protocol.RETURN_DEPART_WINDOW],
        return_arrive_window=windows[protocol.RETURN_ARRIVE_WINDOW],
        cabin=_choice(params, protocol.CABIN, protocol.CABINS, "") or None,
        children=children,
        cheapest_per=_choice(params, protocol.CHEAPEST_PER, protocol.CHEAPEST_PER_CHOICES, "")
        or None,
        bags=_bags(params),
        refundable=_yes(params, protocol.REFUNDABLE),
        changeable=_yes(params, protocol.CHANGEABLE),
        legs=legs,
        origins=origins,
        destinations=destinations,
    )


def _places(name: str, required: Callable[[str], str]) -> Tuple[str, ...]:
    """The places of fly_from or fly_to: one, or several joined by
    PLACE_SEPARATOR (nearby airports), each once."""
    texts = required(name).split(protocol.PLACE_SEPARATOR)
    found: List[str] = []
    for text in texts:

        def given(_name: str, _text: str = text) -> str:
            return _text

        code = _airport(name, given)
        if code in found:
            raise BadQuery("{} names '{}' more than once.".format(name, code), name)
        found.append(code)
    return tuple(found)


def _check_searches(
    origins: Tuple[str, ...],
    destinations: Tuple[str, ...],
    date_from: datetime.date,
    date_to: datetime.date,
    return_from: Optional[datetime.date],
    return_to: Optional[datetime.date],
) -> None:
    pairs = sum(1 for one in origins for two in destinations if places.distinct(one, two))
    dates = protocol.date_requests(date_from, date_to, return_from, return_to)
    if pairs * dates > protocol.MAX_PLACE_SEARCHES:
        raise BadQuery(
            "fly_from and fly_to make {} pairs of places, each for {} date request(s): {} "
            "searches, one query with several places at most {}.".format(
                pairs, dates, pairs * dates, protocol.MAX_PLACE_SEARCHES
            ),
            protocol.FLY_FROM if len(origins) > 1 else protocol.FLY_TO,
        )


def _check_route(origin: str, destination: str, origin_name: str, destination_name: str) -> None:
    if not places.distinct(origin, destination):
        raise BadQuery(
            "{} and {} are both '{}'; choose two different airports.".format(
                origin_name, destination_name, origin
            ),
            destination_name,
        )


def _legs(params: dict, today: Optional[datetime.date], now: float) -> Tuple[LegQuery, ...]:
    """The legs of a multi-city query, each checked, and each leaving no
    earlier than the one before it."""
    name = protocol.MULTI_CITY_LEGS
    for single in (
        protocol.FLY_FROM,
        protocol.FLY_TO,
        protocol.DATE_FROM,
        protocol.DATE_TO,
        protocol.RETURN_FROM,
        protocol.RETURN_TO,
    ):
        if single in params:
            raise BadQuery(
                "{} is given for flight_type 'multicity', whose legs are in legs.".format(single),
                single,
            )
    if name not in params:
        raise BadQuery("Missing required parameter 'legs' for flight_type 'multicity'.", name)
    texts = params[name].split(protocol.LEG_SEPARATOR)
    if not protocol.MIN_LEGS <= len(texts) <= protocol.MAX_LEGS:
        raise BadQuery(
            "legs '{}' has {} leg(s); a multi-city trip has {}.".format(
                params[name], len(texts), protocol.range_text(protocol.MIN_LEGS, protocol.MAX_LEGS)
            ),
            name,
        )
    legs: List[LegQuery] = []
    for number, text in enumerate(texts, 1):
        parts = text.strip().split(protocol.LEG_PART_SEPARATOR)
        label = "leg {}".format(number)
        if len(parts) != 4:
            raise BadQuery(
                "legs: {} '{}' is not of the form FROM:TO:YYYY-MM-DD:YYYY-MM-DD.".format(
                    label, text
                ),
                name,
            )
        values = dict(zip(("from", "to", "first", "last"), parts))
        given = {label + " " + key: value for key, value in values.items()}

        def part(key: str, _given=given) -> str:
            return _given[key]

        try:
            origin = _airport(label + " from", part)
            destination = _airport(label + " to", part)
            _check_route(origin, destination, label + " from", label + " to")
            first, last = _window(
                given,
                label + " first",
                label + " last",
                part,
                today or local_today(origin, now),
            )
        except BadQuery as exc:
            raise BadQuery("legs: " + exc.message, name) from None
        if legs and first < legs[-1].date_from:
            raise BadQuery(
                "legs: {} leaves from {}, before leg {}'s first date {}.".format(
                    label, first.isoformat(), number - 1, legs[-1].date_from.isoformat()
                ),
                name,
            )
        legs.append(LegQuery(origin, destination, first, last))
    return tuple(legs)


def _bags(params: dict) -> Optional[int]:
    if protocol.BAGS not in params:
        return None
    raw = params[protocol.BAGS]
    if not (NUMBER_PATTERN.match(raw.strip()) and int(raw) <= protocol.MAX_BAGS):
        raise BadQuery(
            "bags '{}' is not a whole number from 0 to {}.".format(raw, protocol.MAX_BAGS),
            protocol.BAGS,
        )
    return int(raw)


def _yes(params: dict, name: str) -> bool:
    if name not in params:
        return False
    if params[name].strip() != protocol.YES:
        raise BadQuery("{} '{}' is not {}.".format(name, params[name], protocol.YES), name)
    return True


def local_today(place: str, now: float) -> datetime.date:
    """The first date not yet past at a place (its first airport): its date
    there, or the UTC date where that is earlier, so that a client whose
    clock is behind the place's is not refused a date still its today
    (what already left is left out anyway). UTC where its zone is unknown."""
    # Imported here: the command has the zones already when its in-process
    # service starts, and the service's import stays small.
    from ..reference import zones

    utc = datetime.datetime.fromtimestamp(now, datetime.timezone.utc).date()
    return min(utc, zones.airport_time(now, places.airports_of(place)[0]).date())


def _choice(params: dict, name: str, allowed, default):
    if name not in params:
        if default is None:
            raise BadQuery("Missing required parameter '{}'.".format(name), name)
        return default
    value = params[name].strip().lower()
    if value not in allowed:
        raise BadQuery(
            "{} '{}' is not one of {}.".format(name, params[name], ", ".join(allowed)), name
        )
    return value


def _airport(name: str, required: Callable[[str], str]) -> str:
    raw = required(name)
    code = raw.strip().upper()
    if not CODE_PATTERN.match(code):
        raise BadQuery("{} '{}' is not a three-letter IATA airport code.".format(name, raw), name)
    if not places.is_place(code):
        raise BadQuery("{} '{}' is not a known airport code.".format(name, raw), name)
    return code


def _iso_date(name: str, required: Callable[[str], str]) -> datetime.date:
    raw = required(name)
    if DATE_PATTERN.match(raw.strip()):
        try:
            return datetime.date(*(int(part) for part in raw.strip().split("-")))
        except ValueError:
            pass
    raise BadQuery("{} '{}' is not a date of the form YYYY-MM-DD.".format(name, raw), name)


def _window(params: dict, first_name: str, last_name: str, required, today: datetime.date):
    first = _iso_date(first_name, required)
    last = _iso_date(last_name, required)
    if first < today:
        raise BadQuery(
            "{} '{}' is in the past (today is {}).".format(
                first_name, params[first_name], today.isoformat()
            ),
            first_name,
        )
    if last < first:
        raise BadQuery(
            "{} '{}' is before {} '{}'.".format(
                last_name, params[last_name], first_name, params[first_name]
            ),
            last_name,
        )
    if (last - first).days + 1 > protocol.MAX_WINDOW_DAYS:
        raise BadQuery(
            "The window from {} '{}' to {} '{}' is longer than {} days.".format(
                first_name,
                params[first_name],
                last_name,
                params[last_name],
                protocol.MAX_WINDOW_DAYS,
            ),
            last_name,
        )
    if (last - today).days > protocol.MAX_DAYS_AHEAD:
        raise BadQuery(
            "{} '{}' is more than {} days ahead.".format(
                last_name, params[last_name], protocol.MAX_DAYS_AHEAD
            ),
            last_name,
        )
    return first, last


def _currency(raw: str) -> str:
    code = raw.strip().upper()
    known = datasets.currency_code(code) if CODE_PATTERN.match(code) else None
    if known is None:
        raise BadQuery("curr '{}' is not an ISO 4217 currency code.".format(raw), protocol.CURRENCY)
    return known


def _bounded_int(params: dict, name: str, default: int, highest: int) -> int:
    if name not in params:
        return default
    raw = params[name]
    if NUMBER_PATTERN.match(raw.strip()) and 1 <= int(raw) <= highest:
        return int(raw)
    raise BadQuery("{} '{}' is not a whole number from 1 to {}.".format(name, raw, highest), name)


def _time_window(params: dict, name: str) -> Optional[TimeWindow]:
    if name not in params:
        return None
    raw = params[name]
    first, separator, last = raw.strip().partition(protocol.TIME_WINDOW_SEPARATOR)
    first_time, last_time = (TIME_PATTERN.match(text) for text in (first, last))
    if not separator or first_time is None or last_time is None:
        raise BadQuery(
            "{} '{}' is not a time window of the form HH:MM-HH:MM.".format(name, raw), name
        )
    start, end = (
        int(found.group(1)) * 60 + int(found.group(2)) for found in (first_time, last_time)
    )
    if end < start:
        raise BadQuery("{} '{}' ends before it starts.".format(name, raw), name)
    return start, end


def _price(params: dict) -> Optional[decimal.Decimal]:
    if protocol.MAX_PRICE not in params:
        return None
    raw = params[protocol.MAX_PRICE]
    if not PRICE_PATTERN.match(raw.strip()) or decimal.Decimal(raw.strip()) <= 0:
        raise BadQuery(
            "max_price '{}' is not an amount above 0 with at most two decimals.".format(raw),
            protocol.MAX_PRICE,
        )
    return decimal.Decimal(raw.strip())


def _ages(params: dict) -> Tuple[int, ...]:
    if protocol.CHILDREN not in params or not params[protocol.CHILDREN].strip():
        return ()
    raw = params[protocol.CHILDREN]
    ages = (
        tuple(int(age) for age in raw.strip().split(",")) if AGES_PATTERN.match(raw.strip()) else ()
    )
    if not ages or max(ages) > protocol.MAX_CHILD_AGE:
        raise BadQuery(
            "children '{}' is not a list of ages from 0 to {}, such as 4,9.".format(
                raw, protocol.MAX_CHILD_AGE
            ),
            protocol.CHILDREN,
        )
    return ages
