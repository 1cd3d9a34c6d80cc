"""Sources of itineraries behind the built-in service, and the one table of them.

A source answers a checked `Query` with at most `query.limit` offers, best
first by `query.sort`. It refuses a query it cannot answer with `BadQuery`
(the client's mistake) and reports a failure of its own with
`SourceFailure`; the server turns both into error answers of the protocol.

Each source is a package of this one whose `__init__` describes it
(`spec.SourceSpec`); a new source is a new package and one line in
`SOURCES`.
"""

import importlib
from typing import TYPE_CHECKING, Dict, List, Optional

from . import demo, duffel
from .spec import SourceSpec

if TYPE_CHECKING:
    from .itineraries import Offer
    from .query import Query

SOURCES: Dict[str, SourceSpec] = {
    spec.name: spec
    for spec in (
        demo.SOURCE,
        duffel.SOURCE,
    )
}
# The source when none is chosen and no credential is set.
DEFAULT_SOURCE = demo.SOURCE.name


class SourceFailure(Exception):
    """The source could not answer; `status` is the HTTP status the service
    answers with, `parameter` the query parameter at fault if one is, and
    `retry_after` the seconds after which asking again may succeed."""

    def __init__(
        self,
        message: str,
        status: int = 502,
        parameter: Optional[str] = None,
        retry_after: Optional[int] = None,
    ) -> None:
        super().__init__(message)
        self.message = message
        self.status = status
        self.parameter = parameter
        self.retry_after = retry_after


class Source:
    """What the server needs of a source."""

    name = ""
    # Whether answers are synthetic ("demo": true in the answer).
    demo = False

    def search(self, query: "Query") -> "List[Offer]":
        raise NotImplementedError

    def currency_problem(self, currency: str) -> Optional[str]:
        """Why prices cannot be given in `currency`, or None; lets the
        command refuse it before the search."""
        return None

    def close(self) -> None:
        """Let go of what the source holds (connections, threads)."""


def make_source(name: str = DEFAULT_SOURCE, **options) -> Source:
    """The source called `name`, made with `options`."""
    module_name, _, class_name = SOURCES[name].factory.partition(":")
    return getattr(importlib.import_module(module_name), class_name)(**options)


def names_text(joiner: str) -> str:
    """The sources' names, as help texts and messages list them."""
    return joiner.join(SOURCES)


def help_text() -> str:
    """What each source answers with: "synthetic demo schedules, or ..."."""
    return ", or ".join(spec.help_phrase() for spec in SOURCES.values())


def default_text() -> str:
    """How help texts say which source is used when none is chosen."""
    credentialed = [spec.name for spec in SOURCES.values() if spec.credential is not None]
    return "'source' in the config file, else {} with a token and {} without".format(
        " or ".join(credentialed), DEFAULT_SOURCE
    )
