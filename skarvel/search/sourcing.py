"""Which source the built-in service answers from, and what that source
needs: the demo's synthetic schedules, or real offers from Duffel with an
access token.

The source comes from --source (or $SKARVEL_SOURCE), else 'source' in the
config file, else Duffel when a token is set and the demo when none is. The
token comes from $DUFFEL_ACCESS_TOKEN, else 'duffel_token' in the config
file; it joins the run's redactor the moment it is read. Duffel's address
is its own unless $SKARVEL_DUFFEL_URL (meant for tests) names an https URL
or a loopback http one.
"""

from typing import NamedTuple, Optional

from ..common import config
from ..common.config import Value
from ..common.errors import UsageProblem
from ..common.redaction import Redactor

SOURCE_ENV = "SKARVEL_SOURCE"
TOKEN_ENV = "DUFFEL_ACCESS_TOKEN"
TOKEN_KEY = "duffel_token"
SOURCE_KEY = "source"
DUFFEL_URL_ENV = "SKARVEL_DUFFEL_URL"
DEMO = "demo"
DUFFEL = "duffel"
SOURCE_NAMES = (DEMO, DUFFEL)

# How the first line of a search names the source (the demo's line is cli.DEMO_NOTICE).
MODE_TEXTS = {
    "test": "test mode: offers of Duffel's test airline and airline sandboxes, not for sale",
    "live": "live mode: real airline offers; each search counts for the token's "
    "search-to-book ratio",
    None: "a token of neither test nor live mode",
}


class Choice(NamedTuple):
    """The source of the built-in service: its name, where that came from,
    and for Duffel the token (with its origin) and the base URL."""

    name: str
    origin: str
    token: Optional[Value] = None
    base_url: Optional[str] = None

    def options(self, timeout: float) -> dict:
        """What `skarvel.service.sources.make_source` needs for this source."""
        if self.name == DUFFEL:
            return {"token": self.token.value, "base_url": self.base_url, "timeout": timeout}
        return {}


def read_token(redact: Redactor) -> Optional[Value]:
    """The Duffel token with its origin, masked from here on; None if none is set."""
    found = config.env_value(TOKEN_ENV) or config.text_value(TOKEN_KEY)
    if found is None:
        return None
    redact.add_secret(found.value)
    from ..service.duffel.source import check_token

    try:
        check_token(found.value)
    except ValueError as exc:
        raise UsageProblem("{}: the Duffel access token {}".format(found.origin, exc)) from None
    return found


def duffel_base_url() -> str:
    from ..service.duffel.source import DUFFEL_URL, check_base_url

    found = config.env_value(DUFFEL_URL_ENV)
    if found is None:
        return DUFFEL_URL
    try:
        return check_base_url(found.value)
    except ValueError as exc:
        raise UsageProblem("{}: {!r} {}".format(DUFFEL_URL_ENV, found.value, exc)) from None


def choose(given: Optional[Value], redact: Redactor) -> Choice:
    """The source of the built-in service for this run; UsageProblem naming
    the option, variable or file at fault."""
    found = given or config.text_value(SOURCE_KEY)
    token = read_token(redact) if found is None or found.value != DEMO else None
    if found is None:
        found = Value(DUFFEL, token.origin) if token else Value(DEMO, "the default")
    name = found.value.strip().lower() if isinstance(found.value, str) else ""
    if name not in SOURCE_NAMES:
        raise UsageProblem(
            "{}: {!r} is not a source; choose {}".format(
                found.origin, found.value, " or ".join(SOURCE_NAMES)
            )
        )
    if name == DEMO:
        return Choice(DEMO, found.origin)
    if token is None:
        raise UsageProblem(
            "{}: the Duffel source needs an access token; put one in {} or as {!r} in {} "
            "(a test token from Duffel's dashboard starts with duffel_test_)".format(
                found.origin, TOKEN_ENV, TOKEN_KEY, config.config_path()
            )
        )
    return Choice(DUFFEL, found.origin, token, duffel_base_url())


def duffel_notice(choice: Choice) -> str:
    """The first line of a search answered from Duffel."""
    from ..service.duffel.source import token_mode

    return "[i] Searching real flights with Duffel through the built-in service ({}).....".format(
        MODE_TEXTS[token_mode(choice.token.value)]
    )


def currency_notice(answer: dict, run) -> Optional[str]:
    """A line saying so when the prices are in another currency than the one asked for."""
    priced = answer.get("currency") if isinstance(answer, dict) else None
    asked = run.currency
    if not asked or not isinstance(priced, str) or priced == asked or not answer.get("data"):
        return None
    if run.builtin_source() == DUFFEL:
        teller = "Duffel"
    else:
        service = run.service_name()
        teller = service[:1].upper() + service[1:]
    return "[i] {} priced these itineraries in {}, not {}; skarvel converts no prices.".format(
        teller, priced, asked
    )
