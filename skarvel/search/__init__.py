"""One search: its run context, the request to the flight-search service,
the checks of its answer, the choice of the built-in service's source."""
