"""One search of a watch: its trip searched through the same companions as
every search, the cheapest offer of the answer and its itinerary.

The watches of one run that go to the same service share one `WatchRun`
(one built-in service, started once); each search puts the watch's trip in
the run's session.
"""

import datetime
import decimal
import re
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Tuple

from .. import protocol
from ..common.config import Value
from ..common.redaction import Redactor
from ..search import driver, run
from ..trip import filters
from ..trip.questions import KnownTrip
from . import store

if TYPE_CHECKING:
    from ..trip.info import TripInfo
    from ..views import travel

# Itineraries asked of the service; the cheapest of them is the price.
ROWS = 3
EXPIRY = re.compile(r"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\Z", re.ASCII)


class WatchRun(run.Run):
    """The run of the searches of watches: it prints nothing of its own
    (no search line, no progress); its notices are kept for the caller."""

    def __init__(self, **kwargs) -> None:
        super().__init__(**kwargs)
        self.notices: List[str] = []

    def announce(self, trip: "TripInfo") -> None:
        pass

    def notice(self, text: str) -> None:
        self.notices.append(text)


def make_run(
    api_url: Optional[Value],
    source: Optional[Value],
    timeout: float,
    redact: Redactor,
    currency: Optional[str],
) -> WatchRun:
    return WatchRun(
        api_url=api_url, timeout=timeout, redact=redact, given_source=source, currency=currency
    )


def today() -> datetime.date:
    return datetime.date.today()


def departure_passed(trip: "TripInfo", on: Optional[datetime.date] = None) -> bool:
    """Whether the last departure date the trip allows is before `on` (today)."""
    return trip["date_to"] < (on or today()).isoformat()


def searchable(trip: "TripInfo", on: Optional[datetime.date] = None) -> "TripInfo":
    """The trip as it can be searched `on` (today): its windows cut to the
    dates not yet past."""
    day = (on or today()).isoformat()
    trip = dict(trip)  # type: ignore[assignment]
    if trip["date_from"] < day:
        trip["date_from"] = day
    if trip["round_trip"] and trip["return_from"] is not None and trip["return_from"] < day:
        trip["return_from"] = day
    return trip


def expiry(raw: Any) -> Optional[str]:
    """The itinerary's `expires_at`, where it has one of the protocol's form."""
    value = raw.get(protocol.EXPIRES_AT) if isinstance(raw, dict) else None
    if isinstance(value, str) and EXPIRY.match(value):
        return value
    return None


def summary(itinerary: "travel.Itinerary", expires_at: Optional[str] = None) -> Dict[str, Any]:
    """What is kept of the cheapest itinerary: route, times, carriers, offer id."""
    from ..views.machine import iso_local, iso_utc

    legs = []
    for leg in itinerary.legs:
        legs.append(
            {
                "direction": leg.direction,
                "from": leg.origin,
                "to": leg.destination,
                "departure": iso_local(leg.departure) or iso_utc(leg.departure),
                "arrival": iso_local(leg.arrival) or iso_utc(leg.arrival),
                "stops": leg.stops,
                "carriers": leg.carriers,
                "flights": [flight.flight for flight in leg.flights],
                "route": [leg.origin] + [flight.destination for flight in leg.flights]
                if leg.flights
                else [leg.origin, leg.destination],
            }
        )
    return {
        "offer_id": itinerary.id or None,
        "expires_at": expires_at,
        "route": " / ".join("-".join(leg["route"]) for leg in legs),  # type: ignore[arg-type]
        "legs": legs,
    }


def search(watch_run: WatchRun, trip: "TripInfo", currency: Optional[str]) -> store.Outcome:
    """Search `trip` in `watch_run` (active) and say what the cheapest offer costs."""
    from ..views import travel

    watch_run.session = KnownTrip(trip)
    watch_run.notices = []
    fetched = driver.fetch(currency, ROWS, protocol.DEFAULT_SORT, False, False)
    passengers = trip["adults"] + len(trip.get("children", []))
    answer = travel.read_answer(fetched.answer, bool(trip["round_trip"]), passengers)
    priced = [
        itinerary
        for itinerary in answer.itineraries
        if itinerary.price is not None and itinerary.currency
    ]
    if not priced:
        return store.Outcome(store.NOTHING, detail="no offer found")
    cheapest = min(priced, key=lambda itinerary: decimal.Decimal(str(itinerary.price)))
    return store.Outcome(
        store.PRICED,
        price=decimal.Decimal(str(cheapest.price)),
        currency=cheapest.currency,
        itinerary=summary(cheapest, expiry(fetched.answer["data"][cheapest.number - 1])),
    )


def trip_text(trip: Dict[str, Any]) -> str:
    """The trip in a few words: route, dates, passengers and filters."""

    def dates(first: Optional[str], last: Optional[str]) -> str:
        return str(first) if first == last else "{}..{}".format(first, last)

    text = "{}-{} {}".format(
        trip["fly_from"], trip["fly_to"], dates(trip["date_from"], trip["date_to"])
    )
    text += (
        " return " + dates(trip["return_from"], trip["return_to"])
        if trip["round_trip"]
        else " one-way"
    )
    people = trip["adults"] + len(trip.get("children", []))
    if people > 1:
        text += ", {} passengers".format(people)
    words = filters.filter_words(trip)
    if words:
        text += ", " + ", ".join(words)
    return text


def group_key(watch: store.Watch, source: Optional[str]) -> Tuple[Optional[str], Optional[str]]:
    """Watches searched in one run: the same source and asked currency."""
    return (source or watch.source, watch.ask_currency)
