"""Options that more than one command takes, declared once: the search,
`show` and the standalone service share these."""

import math
from typing import Any, Callable, Optional

import click

from ..common import numerals
from ..service import sources
from ..views import VIEWS

Decorator = Callable[[Any], Any]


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
