"""Small helpers: currency codes, debug output, banner and version."""

import logging
import sys

import click
import pycountry

from . import __version__, settings
from .errors import InputError

_DEBUG_HANDLER_NAME = "skarvel-debug"


def currency_validator(value=None):
    """Return `value` as an upper-case ISO 4217 code; None gives the default currency."""
    if value is None:
        value = settings.default_currency()
    if not isinstance(value, str):
        raise InputError("the currency code must be a text, not {!r}".format(value))
    code = value.strip().upper()
    currency = None
    if len(code) == 3 and code.isalpha():
        try:
            currency = pycountry.currencies.get(alpha_3=code)
        except KeyError:  # older pycountry raises instead of returning None
            currency = None
    if currency is None:
        raise InputError(
            "unknown currency code {!r}; give an ISO 4217 code such as EUR, USD or NOK".format(value)
        )
    return currency.alpha_3


def debug_manager(enabled=None):
    """Show debug records of every logger on stderr, or stop showing them."""
    root = logging.getLogger()
    for handler in list(root.handlers):
        if handler.get_name() == _DEBUG_HANDLER_NAME:
            root.removeHandler(handler)
    if enabled:
        handler = logging.StreamHandler(sys.stderr)
        handler.set_name(_DEBUG_HANDLER_NAME)
        handler.setFormatter(logging.Formatter("DEBUG %(name)s: %(message)s"))
        handler.setLevel(logging.DEBUG)
        root.addHandler(handler)
        root.setLevel(logging.DEBUG)
        # pycountry reports flaws of its own data at debug level; not ours to show.
        logging.getLogger("pycountry.db").setLevel(logging.INFO)
    else:
        root.setLevel(logging.WARNING)


def initial_message():
    """Print the banner that opens a search."""
    click.secho("skarvel {}: flight search from the terminal".format(__version__), bold=True)


def show_info():
    """Print the version of skarvel and of the interpreter it runs on."""
    click.echo(
        "skarvel {} (Python {})".format(__version__, ".".join(str(part) for part in sys.version_info[:3]))
    )
