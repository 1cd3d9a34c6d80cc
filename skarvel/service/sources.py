"""Sources of itineraries behind the built-in service, chosen by name.

A source answers a checked `Query` with at most `query.limit` offers, best
first by `query.sort`. It refuses a query it cannot answer with `BadQuery`
(the client's mistake) and reports a failure of its own with
`SourceFailure`; the server turns both into error answers of the protocol.
"""

import importlib
from typing import List, Optional

from .itineraries import Offer
from .query import Query

# name -> "module:class"; each source is a module of this package.
SOURCES = {
    "demo": "skarvel.service.demo.source:DemoSource",
    "duffel": "skarvel.service.duffel.source:DuffelSource",
}
DEFAULT_SOURCE = "demo"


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

    def search(self, query: Query) -> List[Offer]:
        raise NotImplementedError

    def currency_problem(self, currency: str) -> Optional[str]:
        """Why prices cannot be given in `currency`, or None; lets the
        command refuse it before the search."""
        return None

    def close(self) -> None:
        """Let go of what the source holds (connections, threads)."""


def make_source(name: str = DEFAULT_SOURCE, **options) -> Source:
    """The source called `name`, made with `options`."""
    module_name, _, class_name = SOURCES[name].partition(":")
    return getattr(importlib.import_module(module_name), class_name)(**options)
