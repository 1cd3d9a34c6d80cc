"""The demo source: synthetic schedules and prices over a network of real
airports. `source` is the source itself; this module only describes it."""

from typing import Any

from ..spec import Choice, SourceSpec


class DemoSpec(SourceSpec):
    name = "demo"
    title = "demo"
    factory = "skarvel.service.demo.source:DemoSource"
    summary = "synthetic demo schedules"
    builtin_name = "the built-in demo service"

    def first_line(self, choice: Choice) -> str:
        return (
            "[i] No flight-search service configured: using the built-in demo service "
            "(synthetic schedules, not real flights)....."
        )

    def serving_line(self, source: Any, url: str) -> str:
        return "Demo flight search (synthetic data) on {}  (Ctrl-C stops)".format(url)

    def exposed(self) -> str:
        return "reach this demo service"


SOURCE = DemoSpec()
