"""The service's counters, and their rendering in Prometheus's text format.

The counters are plain integers under a lock, so that counting costs
nothing to import; `/metrics` renders them with prometheus-client (the
`service` extra), loaded only when it is asked for."""

import threading
from typing import Dict, Tuple

# name: help text. Every counter is exported as skarvel_<name>_total.
COUNTERS = {
    "searches": "Searches asked of the service (cache hits included).",
    "cache_hits": "Searches answered from the answer cache.",
    "cache_misses": "Searches not found in the answer cache.",
    "upstream_calls": "Searches sent to the source of itineraries.",
    "upstream_failures": "Searches the source of itineraries failed to answer.",
    "refusals": "Requests refused, by reason.",
}
REFUSAL_REASONS = (
    "unauthorized",
    "rate_limited",
    "busy",
    "bad_request",
    "bad_host",
    "budget",
    "not_loopback",
)


class Metrics:
    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._counts: Dict[Tuple[str, str], int] = {}

    def count(self, name: str, label: str = "", amount: int = 1) -> None:
        assert name in COUNTERS, name
        key = (name, label)
        with self._lock:
            self._counts[key] = self._counts.get(key, 0) + amount

    def value(self, name: str, label: str = "") -> int:
        with self._lock:
            if name == "refusals" and not label:
                return sum(n for (kind, _), n in self._counts.items() if kind == name)
            return self._counts.get((name, label), 0)

    def snapshot(self) -> Dict[Tuple[str, str], int]:
        with self._lock:
            return dict(self._counts)

    def render(self) -> Tuple[bytes, str]:
        """(the text exposition of every counter, its content type);
        ImportError without prometheus-client."""
        from prometheus_client import CollectorRegistry, generate_latest
        from prometheus_client.core import CounterMetricFamily
        from prometheus_client.exposition import CONTENT_TYPE_LATEST

        counts = self.snapshot()

        class Collector:
            def collect(self):
                for name, text in COUNTERS.items():
                    if name == "refusals":
                        family = CounterMetricFamily("skarvel_" + name, text, labels=["reason"])
                        for reason in REFUSAL_REASONS:
                            family.add_metric([reason], counts.get((name, reason), 0))
                    else:
                        family = CounterMetricFamily("skarvel_" + name, text)
                        family.add_metric([], counts.get((name, ""), 0))
                    yield family

            def describe(self):
                return []

        registry = CollectorRegistry(auto_describe=False)
        registry.register(Collector())
        return generate_latest(registry), CONTENT_TYPE_LATEST
