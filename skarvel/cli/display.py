"""How one invocation shows its search: the view chosen, and where the
banner, the notices and the progress go."""

import datetime
from typing import TYPE_CHECKING, Optional, Tuple

import click

from .. import utils
from ..common import config
from ..common.errors import ServiceError, UsageProblem
from ..search import driver, run
from ..trip import info
from ..views import (
    CALENDAR,
    CLASSIC,
    CSV,
    FOR_SCRIPTS,
    JSON,
    LIST,
    VIEWS,
    Subject,
    render,
    terminal,
)

if TYPE_CHECKING:
    from ..trip.info import TripInfo
    from ..views import calendar, travel


# Where a user makes a view their default, for every search and `show`.
VIEW_ENV = "SKARVEL_VIEW"
VIEW_KEY = "view"


def default_view() -> Optional[str]:
    """The view SKARVEL_VIEW, else 'view' in the config file, makes the
    default; None where neither is set."""
    found = config.env_value(VIEW_ENV) or config.text_value(VIEW_KEY)
    if found is None:
        return None
    view = found.value.strip().lower()
    if view not in VIEWS:
        raise UsageProblem(
            "{}: {!r} is not a view; give one of {}".format(
                found.origin, found.value, ", ".join(VIEWS)
            )
        )
    return view


def chosen_view(view: Optional[str], dates: bool) -> str:
    """The view to show: --view, else the default view (the calendar for
    --dates where that is the classic one)."""
    if view is None:
        view = default_view() or CLASSIC
        if dates and view == CLASSIC:
            return CALENDAR
        return view
    view = view.lower()
    if dates and view == CLASSIC:
        raise UsageProblem(
            "--dates shows the cheapest price per date, which the classic view cannot; "
            "drop --view classic, or give --view list, json or csv"
        )
    return view


def windows_of_trip(trip: "TripInfo") -> "calendar.Windows":
    from ..views import calendar

    def day(value: Optional[str]) -> Optional[datetime.date]:
        return datetime.date.fromisoformat(value) if value else None

    first, last = day(trip["date_from"]), day(trip["date_to"])
    assert first is not None and last is not None  # every search has its dates
    return calendar.Windows(
        first,
        last,
        day(trip["return_from"]) if trip["round_trip"] else None,
        day(trip["return_to"]) if trip["round_trip"] else None,
    )


def route_of_legs(legs) -> Tuple[str, str]:
    """(origin, destination) of a title naming every place of a multi-city
    trip's (from, to) pairs: "OSL -> FCO -> MAD" and "OSL"; where a leg
    leaves from elsewhere than the last one landed, "FCO / MAD"."""
    parts = [legs[0][0]]
    for origin, destination in legs:
        if origin != parts[-1]:
            parts[-1] += " / " + origin
        parts.append(destination)
    return " -> ".join(parts[:-1]), parts[-1]


class Display:
    """How one invocation shows its search: the view, and where the banner,
    the notices and the progress go. The views for people print them on
    standard output, as the classic view always has; the views for scripts
    keep standard output for the data: notices go to standard error, the
    banner and the progress nowhere."""

    def __init__(self, view: Optional[str], dates: bool) -> None:
        self.view = chosen_view(view, dates)
        self.dates = dates
        self.view_given = view is not None

    def multi_city_refusal(self) -> Optional[str]:
        """Why this display cannot show a multi-city trip, or None."""
        if self.dates:
            return (
                "--dates prices each departure date (or pair of dates) of a one-way or round "
                "trip; a multi-city trip has a date per leg, so search it without --dates"
            )
        if self.classic and self.view_given:
            return (
                "--view classic has an outbound and a return table only and cannot show a "
                "multi-city trip; give --view list (or json or csv)"
            )
        return None

    def prepare_multi_city(self, session, legs_given: bool) -> None:
        """Let `session` refuse a multi-city trip this display cannot show;
        a multi-city trip the default classic view would show goes to the
        list view instead, at once where its legs are options."""
        session.multi_city_refusal = self.multi_city_refusal()
        if legs_given:
            if session.multi_city_refusal is not None:
                raise UsageProblem(session.multi_city_refusal)
            if self.classic:
                self.to_list()
        elif self.classic:
            session.multi_city_to_list = True

    def to_list(self) -> None:
        self.view = LIST
        click.echo(
            "[i] A multi-city trip is shown in the list view: the classic tables have an "
            "outbound and a return leg only.",
            err=True,
        )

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

    @staticmethod
    def utc_note() -> None:
        """Said once after the classic tables of a search that succeeded:
        their times are UTC."""
        click.echo(
            "Times in the tables are UTC; --view list shows local times ({} or {!r} in {} "
            "sets the default view).".format(VIEW_ENV, VIEW_KEY, config.CONFIG_FILE_NAME),
            err=True,
        )

    def progress(self, text: str, colour: str) -> None:
        if not self.for_scripts:
            click.secho(text, fg=colour, color=terminal.colour())

    def search_and_show(self, currency, rows, sort, details, previous, save) -> None:
        """Run the search and show it."""
        started = False
        if self.classic:
            from ..trip.questions import ShownInList

            try:
                driver.classic(currency, rows, sort, details, previous, save)
                return
            except ShownInList:
                self.to_list()
                started = True  # the classic view said so already
        run.current().itinerary_at_a_time = self.streamed and not save
        fetched = driver.fetch(
            currency,
            rows,
            sort,
            previous,
            save,
            per_date=self.dates,
            progress=self.progress,
            started=started,
        )
        trip = fetched.trip
        round_trip = bool(trip["round_trip"])
        from ..views import travel

        multi_city = info.is_multi_city(trip)
        answer = travel.read_answer(
            fetched.answer,
            round_trip,
            info.passengers(trip),
            multi_city=multi_city,
            lazy=self.streamed,
        )
        if self.dates:
            self.check_per_date(answer)
        if multi_city:
            places = [(leg["fly_from"], leg["fly_to"]) for leg in trip["legs"]]
            subject = Subject(*route_of_legs(places))
        else:
            from ..trip import nearby

            distances = nearby.distances(trip) if nearby.has_nearby(trip) else None
            # Only the calendar shows the windows searched (and loads what says them).
            windows = windows_of_trip(trip) if self.view == CALENDAR else None
            subject = Subject(trip["fly_from"], trip["fly_to"], windows, distances)
        self.show(answer, subject, details)

    @property
    def streamed(self) -> bool:
        """Whether the view shows each itinerary once, in turn, so that they
        are read one at a time (the calendar of --dates looks at them all)."""
        return self.for_scripts and not self.dates

    def show(self, answer: "travel.Answer", subject: Subject, details: bool) -> None:
        """Print `answer` in this display's view; the views for scripts write
        each itinerary as it is made."""
        if self.view == JSON:
            from ..views import machine

            terminal.write_parts(machine.json_parts(answer, subject.distances))
        elif self.view == CSV:
            from ..views import machine

            terminal.write_parts(machine.csv_parts(answer))
        else:
            terminal.write(render(self.view, answer, subject, details))

    @staticmethod
    def check_per_date(answer: "travel.Answer") -> None:
        from ..views import calendar

        try:
            calendar.cheapest(answer)
        except calendar.NotPerDate as missing:
            raise ServiceError(
                "{} answered itinerary {} without {!r}, so it does not price each date "
                "(cheapest_per=date); search without --dates, or use another service".format(
                    run.current().service_name(), missing.number, missing.key
                )
            ) from None
