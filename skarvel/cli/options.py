"""Options that more than one command takes, declared once: the search,
`show`, `watch` and the standalone service share these."""

import math
from typing import Any, Callable, Dict, Optional

import click

from .. import protocol
from ..common import numerals
from ..service import sources
from ..trip import filters
from ..views import VIEWS

Decorator = Callable[[Any], Any]

# Stands in for "-" while help texts are wrapped, so that YYYY-MM-DD,
# 06:00..12:00 or --one-way never break across lines.
_UNBROKEN_HYPHEN = "\u2011"


class HelpFormatter(click.HelpFormatter):
    def write_dl(self, rows, *args, **kwargs):
        start = len(self.buffer)
        kept = [(term, text.replace("-", _UNBROKEN_HYPHEN)) for term, text in rows]
        super().write_dl(kept, *args, **kwargs)
        self.buffer[start:] = [
            piece.replace(_UNBROKEN_HYPHEN, "-") for piece in self.buffer[start:]
        ]


class Context(click.Context):
    formatter_class = HelpFormatter


class Seconds(click.ParamType):
    """A number of seconds above 0 (`--timeout`); click's message names the
    option or the environment variable it came from."""

    name = "seconds"

    def convert(self, value, param, ctx):
        if isinstance(value, float) and 0 < value < math.inf:
            return value  # a default
        found = numerals.seconds(value) if isinstance(value, str) else None
        if found is None:
            self.fail(
                "must be a number of seconds above 0{}, such as 30 or 2.5, not {!r}".format(
                    numerals.digits_hint(value), value
                ),
                param,
                ctx,
            )
        return found


def timeout_option(default: float, help: str, envvar: Optional[str] = None) -> Decorator:
    return click.option(
        "--timeout",
        type=Seconds(),
        default=default,
        show_default=True,
        envvar=envvar,
        show_envvar=envvar is not None,
        metavar="SECONDS",
        help=help,
    )


def source_option(help_start: str, envvar: str) -> Decorator:
    """--source, with the sources of the table; `help_start` says what the
    choice is about ("What the built-in service answers from: ")."""
    phrases = sources.help_text()
    if not help_start:
        phrases = phrases[:1].upper() + phrases[1:]
    return click.option(
        "--source",
        metavar=sources.names_text("|"),
        envvar=envvar,
        show_envvar=True,
        help="{}{}.".format(help_start, phrases),
        show_default=sources.default_text(),
    )


view_option = click.option(
    "--view",
    type=click.Choice(VIEWS, case_sensitive=False),
    help="How to show the itineraries: the classic tables, a list with one line per leg "
    "in local times, or JSON or CSV for scripts (data alone on standard output).",
    show_default="SKARVEL_VIEW, else 'view' in the config file, else classic; the calendar "
    "with --dates",
)
details_option = click.option(
    "--details", "-d", is_flag=True, help="Show every flight of each leg.", show_default="off"
)
debug_option = click.option(
    "--debug", is_flag=True, help="Show debug records and tracebacks on stderr.", show_default="off"
)
color_option = click.option(
    "--color/--no-color",
    default=None,
    help="Colour the output; NO_COLOR in the environment turns it off.",
    show_default="on a terminal",
)


class WholeNumber(click.ParamType):
    """A whole number in a range, with a message that says so."""

    name = "integer"

    def __init__(self, low: int, high: int) -> None:
        self.low, self.high = low, high

    def convert(self, value, param, ctx):
        number: Optional[int]
        if isinstance(value, int) and not isinstance(value, bool):
            number = value
        else:
            number = numerals.whole_number(str(value))
        if number is None or not self.low <= number <= self.high:
            self.fail(
                "{!r} is not a whole number from {}{}".format(
                    value, protocol.range_text(self.low, self.high), numerals.digits_hint(value)
                ),
                param,
                ctx,
            )
        return number


def filter_options(command):
    """The options of every filter of the trip, in the order of `filters.FILTERS`."""
    declared = [option for row in filters.FILTERS for option in row.options]
    for option in reversed(declared):
        kind = None
        if option.whole is not None:
            kind = WholeNumber(*option.whole)
        elif option.choices is not None:
            kind = click.Choice(option.choices, case_sensitive=False)
        declared_as: Dict[str, Any] = (
            {"is_flag": True} if option.flag else {"type": kind, "metavar": option.metavar}
        )
        command = click.option(
            option.name, help=option.help, show_default=option.show_default, **declared_as
        )(command)
    return command


ADULTS_RANGE = protocol.range_text(protocol.MIN_ADULTS, protocol.MAX_ADULTS)

# The legs of a multi-city trip, given instead of --from/--to/--depart/--return
# (only by the search: a watch follows one trip of one or two legs).
leg_option = click.option(
    "--leg",
    "legs",
    nargs=3,
    multiple=True,
    metavar="FROM TO DATE",
    help="One leg of a multi-city trip, given {} times in travel order instead of --from, "
    "--to, --depart and --return; DATE a date or a window as for --depart.".format(
        protocol.range_text(protocol.MIN_LEGS, protocol.MAX_LEGS)
    ),
    show_default="no legs",
)
NEARBY_RANGE = protocol.range_text(1, protocol.MAX_NEARBY_KM)
# The airports around the places, searched too (only by the search: a watch
# follows one pair of airports).
nearby_options = (
    click.option(
        "--nearby",
        type=WholeNumber(1, protocol.MAX_NEARBY_KM),
        metavar="KM",
        help="Also search the airports with scheduled passenger service within KM kilometres "
        "of --from and of --to, {} km.".format(NEARBY_RANGE),
        show_default="off",
    ),
    click.option(
        "--from-nearby",
        type=WholeNumber(1, protocol.MAX_NEARBY_KM),
        metavar="KM",
        help="As --nearby, around --from only.",
        show_default="off",
    ),
    click.option(
        "--to-nearby",
        type=WholeNumber(1, protocol.MAX_NEARBY_KM),
        metavar="KM",
        help="As --nearby, around --to only.",
        show_default="off",
    ),
)
# The trip and its filters, as the search and `watch add` take them: the
# places, dates, passengers, every filter of `filters.FILTERS`, the currency.
_TRIP_OPTIONS = (
    click.option(
        "--from",
        "fly_from",
        metavar="AIRPORT",
        help="Origin: an IATA airport code such as OSL, or a city code such as LON.",
        show_default="asked",
    ),
    click.option(
        "--to",
        "fly_to",
        metavar="AIRPORT",
        help="Destination, as for --from.",
        show_default="asked",
    ),
    click.option(
        "--depart",
        metavar="DATE",
        help="Departure date YYYY-MM-DD, or a window YYYY-MM-DD..YYYY-MM-DD.",
        show_default="asked",
    ),
    click.option(
        "--return",
        "return_",
        metavar="DATE",
        help="Return date or window, as for --depart.",
        show_default="asked",
    ),
    click.option(
        "--one-way",
        is_flag=True,
        help="Search one-way trips (no return).",
        show_default="round trip",
    ),
    click.option(
        "--adults",
        type=WholeNumber(protocol.MIN_ADULTS, protocol.MAX_ADULTS),
        metavar="N",
        help="Adult passengers, {}.".format(ADULTS_RANGE),
        show_default=str(protocol.DEFAULT_ADULTS),
    ),
    click.option(
        "--children",
        metavar="AGES",
        help="Children by age, 0 to {}, such as 4,9; adults and children together at most {}.".format(
            protocol.MAX_CHILD_AGE, protocol.MAX_PASSENGERS
        ),
        show_default="none",
    ),
    filter_options,
    click.option(
        "--currency",
        "-c",
        metavar="CODE",
        help="ISO 4217 currency of the prices, any case.",
        show_default="{}, or 'currency' in the config file".format(protocol.DEFAULT_CURRENCY),
    ),
)


def trip_options(command, legs: bool = False):
    """The trip options of `_TRIP_OPTIONS` on `command`, in that order;
    with `legs`, --leg after --one-way."""
    declared = list(_TRIP_OPTIONS)
    if legs:
        declared[5:5] = [leg_option, *nearby_options]
    for option in reversed(declared):
        command = option(command)
    return command


def search_trip_options(command):
    """The search's trip options: those of `trip_options`, --leg and the nearby airports."""
    return trip_options(command, legs=True)


# The options a multi-city trip does not take, as messages name them.
_SINGLE_TRIP_OPTIONS = (
    ("fly_from", "--from"),
    ("fly_to", "--to"),
    ("depart", "--depart"),
    ("return_", "--return"),
    ("one_way", "--one-way"),
)


def trip_answers(values: dict) -> dict:
    """The trip answers and filters given as options (None where not given)."""
    if values["direct"] and values["max_stops"] not in (None, 0):
        raise click.UsageError(
            "--direct and --max-stops {} exclude each other".format(values["max_stops"])
        )
    legs = [list(leg) for leg in values.get("legs") or ()]
    if legs:
        mixed = [option for key, option in _SINGLE_TRIP_OPTIONS if values[key]]
        if mixed:
            raise click.UsageError(
                "--leg and {} exclude each other: give every leg of a multi-city trip with "
                "--leg, or one trip with --from, --to, --depart and --return".format(
                    ", ".join(mixed)
                )
            )
    answers = {
        "fly_from": values["fly_from"],
        "fly_to": values["fly_to"],
        "depart": values["depart"],
        "return": values["return_"],
        "one_way": True if values["one_way"] else None,
        "adults": values["adults"],
        "legs": legs or None,
    }
    if values.get("previous") and any(value is not None for value in answers.values()):
        raise click.UsageError(
            "--previous reuses the stored trip answers; drop the trip options or --previous"
        )
    answers.update({row.key: row.given(values) for row in filters.FILTERS})
    answers[filters.CHILDREN] = values["children"]
    answers.update(_nearby_answers(values))
    return answers


def _nearby_answers(values: dict) -> dict:
    both = values.get("nearby")
    found = {key: values.get(key) for key in filters.NEARBY_KEYS}
    if both is not None:
        ends = [filters.NEARBY_OPTIONS[key] for key, value in found.items() if value is not None]
        if ends:
            raise click.UsageError(
                "--nearby and {} exclude each other: --nearby is the radius at both ends".format(
                    " and ".join(ends)
                )
            )
        found = {key: both for key in filters.NEARBY_KEYS}
    if values.get("legs") and any(value is not None for value in found.values()):
        raise click.UsageError(
            "--leg and {} exclude each other: every choice of airports of a multi-city trip "
            "would be a search of its own; give each leg's airport with --leg".format(
                "--nearby"
                if both is not None
                else ", ".join(
                    filters.NEARBY_OPTIONS[key] for key, value in found.items() if value is not None
                )
            )
        )
    return found
