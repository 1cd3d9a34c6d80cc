"""Time zones: instants kept as UTC seconds, converted at the edges.

One choice for every interpreter: the standard library's zoneinfo from 3.9,
its backport before, both reading the tzdata package where the system has
no zone database. A local wall-clock time without an offset plus its zone's
name is what a flight source gives; `fold` settles the repeated hour when
clocks go back.
"""

import datetime
import functools
import sys
from typing import Optional

if sys.version_info >= (3, 9):
    import zoneinfo
else:
    from backports import zoneinfo

UTC = datetime.timezone.utc


class UnknownZone(ValueError):
    """A zone name that the zone database does not know."""


@functools.lru_cache(maxsize=None)
def zone(name: str) -> datetime.tzinfo:
    try:
        return zoneinfo.ZoneInfo(name)
    except (zoneinfo.ZoneInfoNotFoundError, ValueError, TypeError, OSError):
        raise UnknownZone("unknown time zone {!r}".format(name)) from None


def airport_zone_name(code: str) -> Optional[str]:
    """The IANA zone of an airport, or None where the airport data has none."""
    from . import datasets

    record = datasets.airports().get(code)
    return (record or {}).get("tz") or None


def to_epoch(local: datetime.datetime, zone_name: str) -> int:
    """Seconds since the epoch of a naive local time in `zone_name`.

    A time that falls in the hour skipped when clocks go forward is read with
    the offset before the change (as `fold=0` does); a time in the hour that
    repeats when they go back is its first occurrence.
    """
    aware = local.replace(tzinfo=zone(zone_name), fold=0)
    return int(aware.timestamp())


def local_time(epoch: float, zone_name: Optional[str]) -> datetime.datetime:
    """The aware local time of an instant in `zone_name` (UTC where None)."""
    tz = zone(zone_name) if zone_name else UTC
    return datetime.datetime.fromtimestamp(epoch, tz)


def airport_time(epoch: float, code: str) -> datetime.datetime:
    """The aware local time of an instant at an airport (UTC where its zone is unknown)."""
    return local_time(epoch, airport_zone_name(code))
