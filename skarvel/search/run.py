"""The one run context: what a search needs beyond the arguments of
`flight_control`.

The companions keep the signatures `flight_control` calls them with, so
what they need of the run in progress (the trip session, the service URL,
the time-out) lives here, in one object: the command makes one `Run`, makes
it current for its search with `activate()`, and leaving that block resets
everything, the built-in service included. Outside such a block a default
run serves, as for `flight_control` called on its own.
"""

import contextlib
import os
import sys
from typing import TYPE_CHECKING, Iterator, Optional

import click

from ..common.config import Value
from ..common.errors import ServiceError, StorageError
from ..common.redaction import Redactor, service_location
from ..service.spec import Choice

if TYPE_CHECKING:
    from ..service.server import EmbeddedService
    from ..service.sources import Source
    from ..trip.info import TripInfo
from ..trip import info
from ..trip.questions import TripSession
from . import endpoint, sourcing


class Run:
    """One search: its trip session, its service and how long to wait for it.

    `api_url` is the URL given for this run (the command line's --api-url);
    without one the configured service is used, else the built-in one,
    answering from the source `given_source` names (--source), else the
    configured one (`sourcing`). `currency` is the currency asked for.
    """

    def __init__(
        self,
        api_url: Optional[Value] = None,
        timeout: float = endpoint.DEFAULT_TIMEOUT,
        session: Optional[TripSession] = None,
        redact: Optional[Redactor] = None,
        given_source: Optional[Value] = None,
        currency: Optional[str] = None,
    ) -> None:
        self.api_url = api_url
        self.timeout = timeout
        self.session = session if session is not None else TripSession()
        self.redact = redact if redact is not None else Redactor()
        self.given_source = given_source
        self.currency = currency
        self.url: Optional[str] = None
        self.builtin = False
        # The source of the built-in service, and how it was chosen, once it runs.
        self.source: Optional["Source"] = None
        self.choice: Optional[Choice] = None
        self._embedded: Optional["EmbeddedService"] = None
        # Progress and notices go to stderr where stdout is data only.
        self.notices_to_stderr = False
        # A failed save is reported after the results are shown (the command
        # sets this); otherwise it ends the search at once.
        self.defer_save_errors = False
        self.save_error: Optional[StorageError] = None
        # Itineraries in the service's answer, once it has come.
        self.found: Optional[int] = None
        # The view shows each itinerary once, in turn, and nothing saves the
        # answer: its itineraries may be read from the service's text one at
        # a time (response.check_response) instead of decoded all at once.
        self.itinerary_at_a_time = False

    def service_url(self) -> str:
        """The URL searches go to; the built-in service is started on first need."""
        if self.url is None:
            configured = endpoint.configured_api_url(self.api_url)
            if configured is not None:
                self.redact.add_url(configured.value)
                self.url = configured.value
            else:
                self.url = self._start_builtin()
        return self.url

    def _start_builtin(self) -> str:
        try:
            from ..service import server
        except ImportError as exc:
            raise ServiceError(
                "no flight-search service is configured and the built-in one is unavailable ({}); "
                "give one with --api-url or {}".format(exc, endpoint.API_URL_ENV)
            ) from None
        from ..service.sources import make_source

        choice = sourcing.choose(self.given_source, self.redact)
        self.source = make_source(
            choice.name, **sourcing.spec_of(choice).options(choice, self.timeout)
        )
        embedded = self._embedded = server.start_embedded(source=self.source)
        self.builtin = True
        self.choice = choice
        return embedded.url

    def builtin_source(self) -> Optional[str]:
        """The name of the built-in service's source, if the built-in service answers."""
        return self.choice.name if self.builtin and self.choice is not None else None

    def service_name(self, url: Optional[str] = None) -> str:
        """How messages name the service: the built-in one by that name (its
        port is gone once the run ends), any other by its URL, secrets masked."""
        if self.builtin and (url is None or url.startswith(self.url or "")):
            assert self.choice is not None
            return sourcing.spec_of(self.choice).builtin_name
        location = service_location(url or self.url)
        return (
            "the flight-search service at " + location if location else "the flight-search service"
        )

    def notice(self, text: str) -> None:
        """A progress line of the run, "[i] ...": with the search's own
        messages, or on stderr where stdout holds data only."""
        click.secho(text, fg="cyan", err=self.notices_to_stderr)

    def announce(self, trip: "TripInfo") -> None:
        """Say what is searched, before anything is asked of the service."""
        line = "[i] Searching " + info.describe(trip, self.currency)
        count = info.passengers(trip)
        if count > 1:
            line += "; prices are totals for {} passengers".format(
                "both" if count == 2 else "all {}".format(count)
            )
        self.notice(line + ".....")

    def saved(self, file_name: str, replaced: bool) -> None:
        path = os.path.abspath(file_name)
        self.notice(
            "[i] Answer saved in {}{}.....".format(
                path, ", replacing the older one" if replaced else ""
            )
        )

    def round_trip(self) -> Optional[bool]:
        """Whether the trip being searched is a round trip; None before it is known."""
        trip = self.session.trip
        return bool(trip["round_trip"]) if trip else None

    def multi_city_legs(self) -> int:
        """The legs of the multi-city trip being searched, 0 for another trip."""
        trip = self.session.trip
        return len(trip.get("legs") or ()) if trip else 0

    def checked_answer(self, response) -> Optional[dict]:
        """The answer of the service's `response` where this run knows it
        decoded and checked already, or None: it is decoded and checked."""
        return None

    def close(self) -> None:
        embedded, self._embedded = self._embedded, None
        if embedded is not None:
            embedded.close()


_current = Run()


def current() -> Run:
    return _current


@contextlib.contextmanager
def activate(run: Run) -> Iterator[Run]:
    """Make `run` the current run for the block; afterwards a fresh default run is."""
    global _current
    reset()
    _current = run
    native_timeout(run.timeout)
    try:
        yield run
    finally:
        native_timeout(endpoint.DEFAULT_TIMEOUT)
        reset()


def native_timeout(seconds: float) -> None:
    """flight_control reads its time-out from its own module at each call:
    set it there if the module is loaded (only the classic view loads it,
    and sets it from the current run then)."""
    towerdesk = sys.modules.get("skarvel.towerdesk")
    if towerdesk is not None:
        towerdesk.request_timeout = seconds  # type: ignore[attr-defined]


def reset() -> None:
    """Close the current run and start afresh."""
    global _current
    ended, _current = _current, Run()
    ended.close()
