"""A protocol query as Duffel offer requests: one per departure date
(one-way), per pair of departure and return dates (round trip) or per
choice of one date for each leg of a multi-city trip (each leg's date not
before the one before it), each with the query's passengers, cabin,
connections and time windows, and one slice per leg."""

import datetime
from typing import Dict, List, Optional, Tuple

from ... import protocol
from ..query import BadQuery, Query, TimeWindow

# The most offer requests one search makes; a date window that needs more is refused.
MAX_OFFER_REQUESTS = 14
# The most connections per slice Duffel takes (0, 1 or 2); also sent when
# the query sets no limit, since Duffel's own default may be lower.
MAX_CONNECTIONS = 2
CABIN_CLASSES = {
    "economy": "economy",
    "premium": "premium_economy",
    "business": "business",
    "first": "first",
}

Dates = Tuple[datetime.date, ...]


def days(first: datetime.date, last: datetime.date) -> List[datetime.date]:
    return [first + datetime.timedelta(days=n) for n in range((last - first).days + 1)]


def date_plan(query: Query) -> List[Dates]:
    """The dates of each offer request, in date order; BadQuery past the bound."""
    if query.multi_city:
        return multi_city_plan(query)
    departures = days(query.date_from, query.date_to)
    plan: List[Dates]
    if not query.round_trip:
        plan = [(day,) for day in departures]
    else:
        returns = days(*query.return_dates())
        plan = [(out, back) for out in departures for back in returns if back >= out]
    if len(plan) > MAX_OFFER_REQUESTS:
        raise BadQuery(too_many_message(query, len(plan)), _widest_window(query))
    return plan


def _chained_count(windows: List[List[datetime.date]]) -> int:
    """How many choices of one date per window there are, each date not
    before the one chosen for the window before it."""
    counts = {day: 1 for day in windows[0]}
    for window in windows[1:]:
        counts = {day: sum(n for before, n in counts.items() if before <= day) for day in window}
    return sum(counts.values())


def multi_city_plan(query: Query) -> List[Dates]:
    windows = [days(leg.date_from, leg.date_to) for leg in query.legs]
    count = _chained_count(windows)
    if count > MAX_OFFER_REQUESTS:
        widest = max(range(len(windows)), key=lambda index: (len(windows[index]), -index))
        raise BadQuery(
            "{} choices of the legs' dates need as many Duffel offer requests, one search at "
            "most {}: narrow the legs' windows (leg {} has {} dates).".format(
                count, MAX_OFFER_REQUESTS, widest + 1, len(windows[widest])
            ),
            protocol.MULTI_CITY_LEGS,
        )
    plan: List[Dates] = [()]
    for window in windows:
        plan = [dates + (day,) for dates in plan for day in window if not dates or day >= dates[-1]]
    return plan


def _requests(departures: List[datetime.date], returns: Optional[List[datetime.date]]) -> int:
    if returns is None:
        return len(departures)
    return sum(1 for out in departures for back in returns if back >= out)


def windows_that_fit(
    departures: List[datetime.date], returns: Optional[List[datetime.date]]
) -> List[List[datetime.date]]:
    """Departure windows, one after the other, that together cover every
    date of `departures` and each fit one search with all of `returns`
    (None for one-way); [] where a single departure date does not fit."""
    parts: List[List[datetime.date]] = []
    start = 0
    while start < len(departures):
        end = start + 1
        if _requests(departures[start:end], returns) > MAX_OFFER_REQUESTS:
            return []
        while end < len(departures) and (
            _requests(departures[start : end + 1], returns) <= MAX_OFFER_REQUESTS
        ):
            end += 1
        parts.append(departures[start:end])
        start = end
    return parts


def _window(dates: List[datetime.date]) -> str:
    first, last = dates[0].isoformat(), dates[-1].isoformat()
    return first if first == last else "{}..{}".format(first, last)


# The most searches a refusal lists: its line stays short enough to be shown whole.
MAX_PROPOSED = 2


def proposal(query: Query) -> str:
    """What to search instead: the departure window cut into windows that fit
    (the returns as they are), else a return window that fits."""
    departures = days(query.date_from, query.date_to)
    returns = days(*query.return_dates()) if query.round_trip else None
    parts = windows_that_fit(departures, returns)
    if parts:
        listed = ", then ".join(_window(part) for part in parts[:MAX_PROPOSED])
        if len(parts) > MAX_PROPOSED:
            listed += ", and {} more".format(len(parts) - MAX_PROPOSED)
        if returns is None:
            return "search departures {}".format(listed)
        return "search departures {}, each returning {}".format(listed, _window(returns))
    # A return window too wide for even one departure date: the first
    # departure date with as many of the returns as fit.
    assert returns is not None
    fitting = [back for back in returns if back >= departures[0]][:MAX_OFFER_REQUESTS]
    return "search at most {} return dates, such as {} returning {}".format(
        MAX_OFFER_REQUESTS, _window(departures[:1]), _window(fitting)
    )


def too_many_message(query: Query, count: int) -> str:
    kind = "pairs of dates" if query.round_trip else "departure dates"
    return "{} {} need as many Duffel offer requests, one search at most {}: {}.".format(
        count, kind, MAX_OFFER_REQUESTS, proposal(query)
    )


def _widest_window(query: Query) -> str:
    if query.round_trip:
        return_from, return_to = query.return_dates()
        if return_to - return_from > query.date_to - query.date_from:
            return protocol.RETURN_TO
    return protocol.DATE_TO


def clock(minutes: int) -> str:
    return "{:02d}:{:02d}".format(minutes // 60, minutes % 60)


def time_window(window: Optional[TimeWindow]) -> Optional[dict]:
    return None if window is None else {"from": clock(window[0]), "to": clock(window[1])}


def slice_body(origin: str, destination: str, day: datetime.date, windows) -> dict:
    body: Dict[str, object] = {
        "origin": origin,
        "destination": destination,
        "departure_date": day.isoformat(),
    }
    departure, arrival = (time_window(window) for window in windows)
    if departure is not None:
        body["departure_time"] = departure
    if arrival is not None:
        body["arrival_time"] = arrival
    return body


def connections(query: Query) -> int:
    return MAX_CONNECTIONS if query.max_stops is None else min(query.max_stops, MAX_CONNECTIONS)


def offer_request_body(query: Query, dates: Dates) -> dict:
    """The body of ``POST /air/offer_requests`` for one date (or date pair)."""
    slices = [
        slice_body(leg.origin, leg.destination, day, query.windows(index))
        for index, (leg, day) in enumerate(zip(query.trip_legs(), dates))
    ]
    passengers: List[Dict[str, object]] = [{"type": "adult"} for _ in range(query.adults)]
    passengers += [{"age": age} for age in query.children]
    data: Dict[str, object] = {
        "slices": slices,
        "passengers": passengers,
        "max_connections": connections(query),
    }
    if query.cabin is not None:
        data["cabin_class"] = CABIN_CLASSES[query.cabin]
    return {"data": data}
