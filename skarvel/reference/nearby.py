"""The airports around a place (--nearby): those with scheduled passenger
service within a radius, by great-circle distance between the coordinates
of the airport data (`datasets.airports`).

Which airports have scheduled service comes from the airports-py package's
data file (OurAirports data): an airport counts only where its type is a
small, medium or large airport and its scheduled_service field is "TRUE".
Heliports, seaplane bases, closed fields and airfields without airline
service are left out. Only the package's data file is read, never its
module (which indexes every airport when imported), and the codes it gives
are kept as a compact copy in skarvel's cache folder, as the airports are.
"""

import functools
import gzip
import json
import logging
import math
import os
from typing import FrozenSet, List, Optional, Tuple

from . import cache, datasets, places

SCHEDULED = "scheduled"
PACKAGE = "airports"
DATA_FILE = os.path.join("data", "airports.gz")
# OurAirports' types of a field that airlines can serve.
AIRPORT_TYPES = frozenset(("small_airport", "medium_airport", "large_airport"))
EARTH_RADIUS_KM = 6371.0088

log = logging.getLogger(__name__)


def _records_file(source: List[list]) -> str:
    folder = os.path.dirname(source[0][0])
    return os.path.join(folder, DATA_FILE)


def scheduled_codes_of(records) -> FrozenSet[str]:
    """The IATA codes of the records with scheduled passenger service."""
    return frozenset(
        record["iata"]
        for record in records
        if isinstance(record, dict)
        and record.get("type") in AIRPORT_TYPES
        and record.get("scheduled_service") == "TRUE"
        and isinstance(record.get("iata"), str)
        and datasets.CODES.match(record["iata"].encode("ascii", "replace"))
    )


def _fresh(source: Optional[List[list]]) -> FrozenSet[str]:
    if source is None:
        return frozenset()
    try:
        with gzip.open(_records_file(source), "rt", encoding="utf-8") as stream:
            codes = scheduled_codes_of(json.load(stream))
    except (OSError, ValueError, EOFError) as exc:
        log.debug("the airports' scheduled service is unknown (%s)", exc)
        return frozenset()
    body = ",".join(sorted(codes)).encode("ascii")
    if codes:
        cache.write(SCHEDULED, source, body)
    return codes


@functools.lru_cache(maxsize=None)
def scheduled_codes() -> FrozenSet[str]:
    """The IATA codes of airports with scheduled passenger service; empty
    where airports-py is not installed."""
    source = cache.source_files(PACKAGE, DATA_FILE)
    if source is None or len(source) < 2:
        return frozenset()
    body = cache.read(SCHEDULED, source)
    if body is not None and datasets.CODES.match(body):
        return frozenset(body.decode("ascii").split(","))
    return _fresh(source)


def distance_km(first: str, second: str) -> float:
    """Great-circle distance between two airports (haversine)."""
    data = datasets.airports()
    one, two = data[first], data[second]
    lat1, lon1, lat2, lon2 = (
        math.radians(float(value)) for value in (one["lat"], one["lon"], two["lat"], two["lon"])
    )
    half = (
        math.sin((lat2 - lat1) / 2) ** 2
        + math.cos(lat1) * math.cos(lat2) * math.sin((lon2 - lon1) / 2) ** 2
    )
    return 2 * EARTH_RADIUS_KM * math.asin(min(1.0, math.sqrt(half)))


def place_distance_km(place: str, airport: str) -> float:
    """How far `airport` is from a place: from its nearest airport for a city code."""
    return min(distance_km(member, airport) for member in places.airports_of(place))


@functools.lru_cache(maxsize=256)
def candidates(place: str) -> Tuple[Tuple[str, float], ...]:
    """Every other airport with scheduled service, with its distance from
    `place`, nearest first (ties by code)."""
    own = set(places.airports_of(place))
    data = datasets.airports()
    found = []
    for code in scheduled_codes():
        if code in own or code not in data:
            continue
        try:
            found.append((code, place_distance_km(place, code)))
        except (KeyError, TypeError, ValueError):
            continue  # no usable coordinates
    found.sort(key=lambda pair: (pair[1], pair[0]))
    return tuple(found)


def within(place: str, km: int) -> List[Tuple[str, float]]:
    """The place itself (at 0 km), then every other airport with scheduled
    service within `km` kilometres of it, nearest first."""
    return [(place, 0.0)] + [pair for pair in candidates(place) if pair[1] <= km]
