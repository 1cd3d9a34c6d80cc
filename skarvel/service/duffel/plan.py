"""A protocol query as Duffel offer requests: one per departure date
(one-way) or per pair of departure and return dates (round trip), each with
the query's passengers, cabin, connections and time windows."""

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


def too_many_message(query: Query, count: int) -> str:
    windows = "{} to {}".format(query.date_from, query.date_to)
    kind = "departure dates"
    if query.round_trip:
        windows += " and {} to {}".format(query.return_from, query.return_to)
        kind = "pairs of departure and return dates"
    return (
        "The dates {} make {} {}, one Duffel offer request each; one search makes at most {}: "
        "narrow the dates.".format(windows, count, kind, MAX_OFFER_REQUESTS)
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
    slices = [slice_body(query.fly_from, query.fly_to, dates[0], query.windows(0))]
    if query.round_trip:
        slices.append(slice_body(query.fly_to, query.fly_from, dates[1], query.windows(1)))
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
