"""One search, for every view: the classic tables through `flight_control`,
or the decoded answer for the other views through the same companions.

`fetch` makes the calls `flight_control` makes, in its order and with its
arguments, so a search gives the same request, the same checks of the
answer and the same saved file whatever the view; only what it prints
differs.
"""

import datetime
import logging
from typing import TYPE_CHECKING, Callable, NamedTuple, Optional

from .. import operations, protocol, settings, utils
from ..common.errors import UsageProblem

if TYPE_CHECKING:
    from ..trip.info import TripInfo
from . import run

SAVED_FILE_NAME = "search_results.json"
# The progress lines of a search, as `flight_control` shows them.
PROGRESS = {
    "start": (("[i] Initializing program.....", "cyan"), ("[i] Preparing airbase.....", "cyan")),
    "request": (
        ("[i] Getting ready for take off.....", "cyan"),
        ("[i] Requesting to take off.....", "cyan"),
    ),
    "answered": (("[#] Cleared for takeoff.....", "green"),),
    "publish": (("[#] Publishing flight schedules.....", "green"),),
}

Progress = Callable[[str, str], None]


def classic(currency, rows, sort, details, previous, save):
    """Run one search and print the classic tables; its parameters are what
    --debug shows as the input."""
    from .. import towerdesk

    run.native_timeout(run.current().timeout)
    towerdesk.flight_control(
        currency_code=currency,
        number_of_rows=rows,
        do_sort=sort,
        show_details=details,
        search_param=previous,
        save_search_results=save,
    )


class Fetched(NamedTuple):
    trip: "TripInfo"  # the trip information the companions resolved
    answer: dict  # the decoded, checked answer


def quiet(text: str, colour: str) -> None:
    """Progress shown nowhere."""


def fetch(
    currency: Optional[str],
    rows: int,
    sort: str,
    previous: bool,
    save: bool,
    per_date: bool = False,
    progress: Progress = quiet,
    started: bool = False,
) -> Fetched:
    """Search and return the trip and the decoded answer, printing nothing
    but `progress`. `per_date` asks for the cheapest itinerary of each
    departure date (or pair of dates) of the trip's windows instead of the
    best `rows`. `started`: the first progress lines were shown already."""
    if not started:
        _show(progress, "start")
    for name, value in (
        ("currency", currency),
        ("rows", rows),
        ("sort", sort),
        ("previous", previous),
        ("save", save),
        ("per_date", per_date),
    ):
        logging.debug("{} Input: {}".format(name, value))
    valid_currency = utils.currency_validator(value=currency)
    trip = operations.session_manager(use_prev_search=previous)
    endpoint = settings.get_api_endpoints(endpoint="default")
    if per_date:
        rows = dates_to_price(trip)
    payload = settings.generate_payload(
        data=trip, currency_code=valid_currency, fetch_rows=rows, sort=sort
    )
    if per_date:
        payload[protocol.CHEAPEST_PER] = "date"
    _show(progress, "request")
    logging.debug("Making API call.....")
    import requests

    response = requests.get(endpoint, params=payload, timeout=run.current().timeout)
    logging.debug("Status code: {}".format(response.status_code))
    answer = operations.respose_handler(response=response)
    _show(progress, "answered")
    if save:
        operations.write_file(data_stream=answer, file_name=SAVED_FILE_NAME)
    _show(progress, "publish")
    return Fetched(trip, answer)


def _show(progress: Progress, step: str) -> None:
    for text, colour in PROGRESS[step]:
        progress(text, colour)


def _days(first: str, last: str) -> int:
    start, end = (datetime.date.fromisoformat(day) for day in (first, last))
    return (end - start).days + 1


def dates_to_price(trip: "TripInfo") -> int:
    """How many departure dates (one-way) or pairs of departure and return
    dates (round trip, the return not before the departure) the trip's
    windows hold; UsageProblem if one search cannot answer them all."""
    first = datetime.date.fromisoformat(trip["date_from"])
    departures = _days(trip["date_from"], trip["date_to"])
    if trip["round_trip"]:
        return_from, return_to = trip["return_from"], trip["return_to"]
        assert return_from is not None and return_to is not None  # set on every round trip
        back_first = datetime.date.fromisoformat(return_from)
        back_days = _days(return_from, return_to)
        count = 0
        for offset in range(departures):
            day = first + datetime.timedelta(days=offset)
            latest = back_first + datetime.timedelta(days=back_days - 1)
            earliest = max(back_first, day)
            count += max((latest - earliest).days + 1, 0)
        what = "pairs of departure and return dates"
        shorten = "--depart or --return"
    else:
        count = departures
        what = "departure dates"
        shorten = "--depart"
    if count > protocol.MAX_LIMIT:
        raise UsageProblem(
            "--dates: the trip's windows hold {} {}, more than the {} one search can price; "
            "shorten {}".format(count, what, protocol.MAX_LIMIT, shorten)
        )
    return max(count, protocol.MIN_LIMIT)
