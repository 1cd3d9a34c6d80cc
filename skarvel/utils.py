"""The companion `flight_control` imports as `utils`: the currency check,
the debug switch, the banner and the version line."""

from typing import Optional

import click

from . import __version__, version_line
from .common.debugging import debug_manager
from .common.text import one_line
from .search import currency

__all__ = ["currency_validator", "debug_manager", "initial_message", "one_line", "show_info"]


def currency_validator(value: Optional[str] = None) -> str:
    """Return `value` as an upper-case ISO 4217 code; None gives the default currency."""
    return currency.validate(value)


def initial_message(color: Optional[bool] = None) -> None:
    """Print the banner that opens a search; `color` as for click.secho."""
    click.secho(
        "skarvel {}: flight search from the terminal".format(__version__), bold=True, color=color
    )


def show_info() -> None:
    """Print the version of skarvel and of the interpreter it runs on."""
    click.echo(version_line())
