"""The traveller's views of a search: the classic tables of `flight_control`
(the default), a list with one line per leg in local times, JSON and CSV for
scripts, and a price calendar of the cheapest date.

This package holds the renderers: each turns a decoded answer, read into
the travel model (`travel`), into text. The classic view is printed by
`flight_control` itself. A renderer and what it needs are imported only
when its view is asked for.
"""

from typing import TYPE_CHECKING, Dict, NamedTuple, Optional, Tuple

# airport -> (the place asked, kilometres from it), for each end searched
# around (--nearby); empty for an end that was not.
Distances = Tuple[Dict[str, Tuple[str, float]], Dict[str, Tuple[str, float]]]

if TYPE_CHECKING:
    from .calendar import Windows
    from .travel import Answer

CLASSIC = "classic"
LIST = "list"
JSON = "json"
CSV = "csv"
VIEWS = (CLASSIC, LIST, JSON, CSV)
FOR_SCRIPTS = (JSON, CSV)
# --dates without --view.
CALENDAR = "calendar"


class Subject(NamedTuple):
    """What the answer is about, for titles: the two airports and the windows searched."""

    origin: str
    destination: str
    windows: "Optional[Windows]" = None
    distances: Optional[Distances] = None


def render(view: str, answer: "Answer", subject: Subject, details: bool) -> str:
    from . import terminal

    if view == JSON:
        from . import machine

        return machine.render_json(answer, subject.distances)
    if view == CSV:
        from . import machine

        return machine.render_csv(answer)
    if view == CALENDAR:
        from . import calendar

        return calendar.render(
            answer, subject.origin, subject.destination, subject.windows, terminal.width()
        )
    from . import listing

    return listing.render(
        answer,
        subject.origin,
        subject.destination,
        details,
        terminal.width(),
        distances=subject.distances,
    )
