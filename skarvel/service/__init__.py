"""The built-in flight-search service.

Answers ``GET /search`` of the search protocol (`skarvel.protocol`) from a
source of itineraries: by default the demo's synthetic schedules. The
command starts one in-process for a search with `server.start_embedded`;
``python -m skarvel.service`` runs one on its own.

Layout: `server` (HTTP), `query` (the protocol's query, checked),
`itineraries` (offers and their protocol JSON), `filters` (judged alike for
every source), `sources` (what a source is, and the table of sources), and
one package per source (listed in `sources.SOURCES`). Importing this package loads
none of them.
"""
