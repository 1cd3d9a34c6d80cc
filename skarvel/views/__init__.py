"""The traveller's views of a search: the classic tables of `flight_control`
(the default), a list with one line per leg in local times, JSON and CSV for
scripts, and a price calendar of the cheapest date.

Every view runs the same search (`skarvel.search`); the classic one prints
as it always has, the others render the decoded answer through the travel
model (`travel`). For the views for scripts nothing but the data goes to
standard output.
"""

import datetime
from typing import NamedTuple, Optional

import click

from .. import utils
from ..common.errors import ServiceError, UsageProblem
from ..search import driver as searching
from ..search import run
from ..trip import parsing as trips
from . import calendar, listing, machine, terminal, travel

CLASSIC = "classic"
LIST = "list"
JSON = "json"
CSV = "csv"
VIEWS = (CLASSIC, LIST, JSON, CSV)
FOR_SCRIPTS = (JSON, CSV)
# --dates without --view.
CALENDAR = "calendar"


view_option = click.option(
    "--view",
    type=click.Choice(VIEWS, case_sensitive=False),
    help="How to show the itineraries: the classic tables, a list with one line per leg "
    "in local times, or JSON or CSV for scripts (data alone on standard output).",
    show_default="classic; the calendar with --dates",
)
dates_option = click.option(
    "--dates",
    is_flag=True,
    help="The cheapest price of each departure date (round trips: each pair of dates) of "
    "the windows, as a calendar; --view list, json or csv show those itineraries instead.",
    show_default="off",
)
# Taken by the search and by `show` alike.
details_option = click.option(
    "--details", "-d", is_flag=True, help="Show every flight of each leg.", show_default="off"
)
debug_option = click.option(
    "--debug", is_flag=True, help="Show debug records and tracebacks on stderr.", show_default="off"
)


class Subject(NamedTuple):
    """What the answer is about, for titles: the two airports and the windows searched."""

    origin: str
    destination: str
    windows: Optional[calendar.Windows] = None


def chosen_view(view: Optional[str], dates: bool) -> str:
    """The view to show: --view, or the calendar for --dates without one."""
    if view is None:
        return CALENDAR if dates else CLASSIC
    view = view.lower()
    if dates and view == CLASSIC:
        raise UsageProblem(
            "--dates shows the cheapest price per date, which the classic view cannot; "
            "drop --view classic, or give --view list, json or csv"
        )
    return view


def render(view: str, answer: travel.Answer, subject: Subject, details: bool) -> str:
    if view == JSON:
        return machine.render_json(answer)
    if view == CSV:
        return machine.render_csv(answer)
    if view == CALENDAR:
        return calendar.render(
            answer, subject.origin, subject.destination, subject.windows, terminal.width()
        )
    return listing.render(answer, subject.origin, subject.destination, details, terminal.width())


def windows_of_trip(trip: dict) -> calendar.Windows:
    def day(key):
        value = trip.get(key)
        return datetime.date.fromisoformat(value) if value else None

    return calendar.Windows(
        day("date_from"),
        day("date_to"),
        day("return_from") if trip["round_trip"] else None,
        day("return_to") if trip["round_trip"] else None,
    )


class Display:
    """How one invocation shows its search: the view, and where the banner,
    the notices and the progress go. The views for people print them on
    standard output, as the classic view always has; the views for scripts
    keep standard output for the data: notices go to standard error, the
    banner and the progress nowhere."""

    def __init__(self, view: Optional[str], dates: bool) -> None:
        self.view = chosen_view(view, dates)
        self.dates = dates

    @property
    def classic(self) -> bool:
        return self.view == CLASSIC

    @property
    def for_scripts(self) -> bool:
        return self.view in FOR_SCRIPTS

    def _colour(self) -> Optional[bool]:
        # The classic view prints as it always has.
        return None if self.classic else terminal.colour()

    def banner(self) -> None:
        if not self.for_scripts:
            utils.initial_message(color=self._colour())

    def notice(self, text: str, **styles) -> None:
        if self.for_scripts:
            terminal.notice(text, **styles)
        else:
            click.secho(text, color=self._colour(), **styles)

    def progress(self, text: str, colour: str) -> None:
        if not self.for_scripts:
            click.secho(text, fg=colour, color=terminal.colour())

    def search(self, currency, rows, sort, details, previous, save) -> None:
        """Run the search and show it."""
        if self.classic:
            searching.search(currency, rows, sort, details, previous, save)
            return
        fetched = searching.fetch(
            currency, rows, sort, previous, save, per_date=self.dates, progress=self.progress
        )
        trip = fetched.trip
        round_trip = bool(trip["round_trip"])
        answer = travel.read_answer(fetched.answer, round_trip, trips.passengers(trip))
        if self.dates:
            self.check_per_date(answer)
        subject = Subject(trip["fly_from"], trip["fly_to"], windows_of_trip(trip))
        terminal.write(render(self.view, answer, subject, details))

    @staticmethod
    def check_per_date(answer: travel.Answer) -> None:
        try:
            calendar.cheapest(answer)
        except calendar.NotPerDate as missing:
            raise ServiceError(
                "{} answered itinerary {} without {!r}, so it does not price each date "
                "(cheapest_per=date); search without --dates, or use another service".format(
                    run.current().service_name(), missing.number, missing.key
                )
            ) from None
