"""Small helpers: currency codes, debug output, banner and version."""

import logging
import re
import sys
import unicodedata
from urllib.parse import urlsplit

import click
import pycountry

from . import __version__, settings
from .errors import InputError

_DEBUG_HANDLER_NAME = "skarvel-debug"
# "scheme://user:password@" in any URL of a message, record or traceback.
_USERINFO = re.compile(r"(?<=://)[^/\s@'\"]+@")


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


class Redactor:
    """Masks the secrets of service URLs in text for the terminal.

    Any "user:password@" of a URL becomes "***@"; the query parameters that
    the service URL itself carries (an access token, say) keep their names
    and lose their values wherever they appear, for instance in the request
    line that the HTTP client logs.
    """

    def __init__(self):
        self._secrets = []

    def add_url(self, url):
        try:
            parts = urlsplit(url)
        except ValueError:
            return
        userinfo = parts.netloc.rpartition("@")[0]
        if userinfo:
            self._secrets.append((userinfo, "***"))
        for part in filter(None, parts.query.split("&")):
            name, equals, value = part.partition("=")
            if equals and value:
                self._secrets.append((part, name + "=***"))
            elif not equals:  # a bare token: mask it only where it stands as a parameter
                self._secrets.extend(((mark + part, mark + "***") for mark in "?&"))
        # Longer first, so that "a=12" is not masked half by "a=1".
        self._secrets.sort(key=lambda secret: -len(secret[0]))

    def __call__(self, text):
        text = _USERINFO.sub("***@", text)
        for secret, mask in self._secrets:
            text = text.replace(secret, mask)
        return text


class _RedactingFormatter(logging.Formatter):
    def __init__(self, fmt, redact):
        super().__init__(fmt)
        self._redact = redact

    def format(self, record):
        return self._redact(super().format(record))


def debug_manager(enabled=None, redact=None):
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
        handler.setFormatter(_RedactingFormatter("DEBUG %(name)s: %(message)s", redact or Redactor()))
        handler.setLevel(logging.DEBUG)
        root.addHandler(handler)
        root.setLevel(logging.DEBUG)
        # pycountry reports flaws of its own data at debug level; not ours to show.
        logging.getLogger("pycountry.db").setLevel(logging.INFO)
    else:
        root.setLevel(logging.WARNING)


def one_line(text, limit=None):
    """`text` as one printable line: control characters and line breaks become
    spaces, runs of spaces one; longer than `limit` characters it is cut with "..."."""
    cleaned = "".join(" " if unicodedata.category(char)[0] in "CZ" else char for char in str(text))
    cleaned = " ".join(cleaned.split())
    if limit is not None and len(cleaned) > limit:
        cleaned = cleaned[: max(limit - 3, 0)].rstrip() + "..."
    return cleaned


def initial_message():
    """Print the banner that opens a search."""
    click.secho("skarvel {}: flight search from the terminal".format(__version__), bold=True)


def show_info():
    """Print the version of skarvel and of the interpreter it runs on."""
    click.echo(
        "skarvel {} (Python {})".format(__version__, ".".join(str(part) for part in sys.version_info[:3]))
    )
