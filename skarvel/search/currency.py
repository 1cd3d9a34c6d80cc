"""The currency of a search: the one asked for, checked, or the configured default."""

from typing import Optional

from .. import protocol
from ..common import config
from ..common.config import Value
from ..common.errors import InputError
from ..reference import datasets

CURRENCY_KEY = "currency"


def default_currency() -> Value:
    """The currency used when none is asked for: the config file's, else EUR."""
    return config.text_value(CURRENCY_KEY) or Value(protocol.DEFAULT_CURRENCY, "the default")


def validate(value: Optional[str] = None) -> str:
    """Return `value` as an upper-case ISO 4217 code; None gives the default currency."""
    origin = None
    if value is None:
        value, origin = default_currency()
    code = datasets.currency_code(value) if isinstance(value, str) else None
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
