"""The built-in flight-search service.

Answers ``GET /search`` of the search protocol (`skarvel.protocol`) from a
source of itineraries (`sources`): by default the demo's synthetic
schedules. The command starts one in-process for a search with
`start_embedded`; ``python -m skarvel.service`` runs one on its own.

Layout: `server` (HTTP), `query` (the protocol's query, checked),
`itineraries` (offers and their protocol JSON), `sources` (the table of
sources), and one module or package per source (`demo`).
"""

from .server import EmbeddedService, SearchServer, start_embedded

__all__ = ["EmbeddedService", "SearchServer", "start_embedded"]
