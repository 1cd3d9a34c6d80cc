"""Small helpers: currency codes, debug output, banner and version, one-line texts."""

import logging
import sys
import unicodedata
from typing import Optional

import click

from . import __version__, settings, version_line
from .common.errors import InputError
from .common.redaction import Redactor
from .reference import datasets as reference

_DEBUG_HANDLER_NAME = "skarvel-debug"


def currency_validator(value: Optional[str] = None) -> str:
    """Return `value` as an upper-case ISO 4217 code; None gives the default currency."""
    origin = None
    if value is None:
        value, origin = settings.default_currency()
    code = reference.currency_code(value) if isinstance(value, str) else None
    if code is None:
        if not isinstance(value, str):
            message = "the currency code must be a text, not {!r}".format(value)
        else:
            message = (
                "unknown currency code {!r}; give an ISO 4217 code such as EUR, USD or NOK".format(
                    value
                )
            )
        raise InputError("{}: {}".format(origin, message) if origin else message)
    return code


class _RedactingFormatter(logging.Formatter):
    def __init__(self, fmt: str, redact: Redactor) -> None:
        super().__init__(fmt)
        self._redact = redact

    def format(self, record: logging.LogRecord) -> str:
        return self._redact(super().format(record))


def debug_manager(enabled: Optional[bool] = None, redact: Optional[Redactor] = None) -> None:
    """Show debug records of every logger on stderr, or stop showing them.

    `redact` (a Redactor) masks secrets in every record shown.
    """
    root = logging.getLogger()
    for handler in list(root.handlers):
        if handler.get_name() == _DEBUG_HANDLER_NAME:
            root.removeHandler(handler)
    if enabled:
        handler = logging.StreamHandler(sys.stderr)
        handler.set_name(_DEBUG_HANDLER_NAME)
        handler.setFormatter(
            _RedactingFormatter("DEBUG %(name)s: %(message)s", redact or Redactor())
        )
        handler.setLevel(logging.DEBUG)
        root.addHandler(handler)
        root.setLevel(logging.DEBUG)
        # pycountry reports flaws of its own data at debug level; not ours to show.
        logging.getLogger("pycountry.db").setLevel(logging.INFO)
    else:
        root.setLevel(logging.WARNING)


def one_line(text, limit: Optional[int] = None) -> str:
    """`text` as one printable line: control characters and line breaks become
    spaces, runs of spaces one; longer than `limit` characters it is cut with "..."."""
    cleaned = "".join(" " if unicodedata.category(char)[0] in "CZ" else char for char in str(text))
    cleaned = " ".join(cleaned.split())
    if limit is not None and len(cleaned) > limit:
        cleaned = cleaned[: max(limit - 3, 0)].rstrip() + "..."
    return cleaned


def initial_message(color: Optional[bool] = None) -> None:
    """Print the banner that opens a search; `color` as for click.secho."""
    click.secho(
        "skarvel {}: flight search from the terminal".format(__version__), bold=True, color=color
    )


def show_info() -> None:
    """Print the version of skarvel and of the interpreter it runs on."""
    click.echo(version_line())
