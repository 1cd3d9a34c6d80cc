"""The demo's timetable: which services fly between two airports, and their
flights on each day of a window.

Every draw comes from a generator seeded by a hash of what it decides (the
services of a route, the flights of a route on a day), so the same question
always gets the same flights, whatever the window around it.
"""

import datetime
import functools
import hashlib
import random
from typing import List

from . import network, pricing

CRUISE_KMH = 830.0
# Taxi, climb and approach, added to every flight.
BLOCK_OVERHEAD_MIN = 30
MIN_LAYOVER_MIN = 45
MAX_LAYOVER_MIN = 240
# Long flights skip some weekdays.
LONG_HAUL_KM = 5000

UNIX_EPOCH_ORDINAL = datetime.date(1970, 1, 1).toordinal()


def stable_seed(*parts) -> int:
    text = "|".join(str(part) for part in parts)
    return int.from_bytes(hashlib.sha256(text.encode("utf-8")).digest()[:8], "big")


def epoch_of(day: datetime.date) -> int:
    return (day.toordinal() - UNIX_EPOCH_ORDINAL) * 86400


def block_minutes(km: float) -> int:
    """Gate-to-gate time of a flight, rounded to 5 minutes."""
    minutes = BLOCK_OVERHEAD_MIN + km / CRUISE_KMH * 60
    return max(5, int(round(minutes / 5.0)) * 5)


def flight_number(carrier: str, origin: str, destination: str, slot: int) -> int:
    return 100 + stable_seed("flight", carrier, origin, destination, slot) % 8900


def make_segment(carrier: dict, origin: str, destination: str, slot: int, operator=None) -> dict:
    """A scheduled flight: fixed parts shared by every day it runs."""
    number = flight_number(carrier["code"], origin, destination, slot)
    if operator is None:
        operating_code, operating_no = carrier["code"], str(number)
    else:
        operating_code = operator["code"]
        operating_no = str(flight_number(operating_code, origin, destination, slot))
    return {
        "from": origin,
        "to": destination,
        "minutes": block_minutes(network.distance_km(origin, destination)),
        "flight_no": number,
        "airline": carrier["code"],
        "operating_carrier": operating_code,
        "operating_flight_no": operating_no,
    }


def connection_segment(
    carrier: dict, origin: str, destination: str, slot: int, end: str, rng
) -> dict:
    """One flight of a connection; away from the carrier's hubs a partner may
    operate it at the trip's `end`."""
    operator = None if end in carrier["hubs"] else network.partner_of(carrier, end, rng, 0.5)
    return make_segment(carrier, origin, destination, slot, operator)


def departures_per_day(km: float, rng) -> int:
    if km < 1500:
        return rng.randint(2, 4)
    if km < 5000:
        return rng.randint(1, 2)
    return 1


def departure_minutes(origin: str, rng) -> int:
    """Departure in minutes after 00:00 UTC, drawn in the local day
    between 06:00 and 22:00 and kept within the UTC day."""
    local = rng.randrange(6 * 60, 22 * 60, 5)
    return (local - network.solar_offset_minutes(origin)) % 1440


def connection_starts(origin: str, hub: str, first: dict, rng):
    """Departures from the origin and from the hub, in minutes after 00:00
    UTC of the day, with a layover that ends between 06:00 and 23:00 at the
    hub: connections do not leave in the middle of the night. None when a
    few draws find no such pair."""
    for _ in range(8):
        start = departure_minutes(origin, rng)
        onward = start + first["minutes"] + rng.randrange(MIN_LAYOVER_MIN, MAX_LAYOVER_MIN + 1, 5)
        local = (onward + network.solar_offset_minutes(hub)) % 1440
        if 6 * 60 <= local <= 23 * 60:
            return [start, onward]
    return None


def service_entry(
    segments: List[dict], starts: List[int], priced_km: float, rng, carrier: dict
) -> dict:
    return {
        "segments": segments,
        "starts": starts,
        "fare_eur": pricing.base_fare(priced_km, stable_seed("fare", carrier["code"]) / 2**64),
        # Weekdays the service runs: long flights skip some.
        "weekdays": sorted(
            rng.sample(range(7), 7 if priced_km < LONG_HAUL_KM else rng.randint(4, 7))
        ),
        "key": "-".join(
            "{}{}".format(segment["airline"], segment["flight_no"]) for segment in segments
        ),
    }


@functools.lru_cache(maxsize=256)
def leg_services(origin: str, destination: str) -> tuple:
    """Every scheduled way from ``origin`` to ``destination``: a tuple of
    services, each a dict with its segments, their departure offsets in
    minutes after 00:00 UTC of the travel day, and its fare."""
    rng = random.Random(stable_seed("services", origin, destination))
    km = network.distance_km(origin, destination)
    services = []
    if km < network.MIN_FLIGHT_KM:
        return ()
    for carrier in network.carrier_table():
        if not network.can_fly(carrier, origin, destination, km):
            continue
        for slot in range(departures_per_day(km, rng)):
            far_end = destination if origin in carrier["hubs"] else origin
            operator = network.partner_of(carrier, far_end, rng, 0.3)
            segment = make_segment(carrier, origin, destination, slot, operator)
            start = departure_minutes(origin, rng)
            services.append(service_entry([segment], [start], km, rng, carrier))
    for tier in (0, 1, 2):
        for hub, carrier in network.connecting_hubs(origin, destination, km, tier):
            flown = network.distance_km(origin, hub) + network.distance_km(hub, destination)
            for slot in range(rng.randint(1, 2)):
                first = connection_segment(carrier, origin, hub, 50 + slot, origin, rng)
                second = connection_segment(carrier, hub, destination, 50 + slot, destination, rng)
                starts = connection_starts(origin, hub, first, rng)
                if starts is None:
                    continue
                services.append(
                    service_entry(
                        [first, second], starts, pricing.connection_km(flown), rng, carrier
                    )
                )
        if services:
            break
    return tuple(services)


def local_hour(minutes_utc: int, airport: str) -> int:
    return ((minutes_utc + network.solar_offset_minutes(airport)) % 1440) // 60


def leg_options(
    origin: str, destination: str, first_day: datetime.date, last_day: datetime.date
) -> List[dict]:
    """Every flight from ``origin`` to ``destination`` departing on the
    days ``first_day`` to ``last_day``, as option dicts: ``segments``
    (segment, departure, arrival) triples, ``dTime``, ``aTime``, ``price_eur``."""
    services = leg_services(origin, destination)
    options = []
    day = first_day
    while day <= last_day:
        rng = random.Random(stable_seed("day", origin, destination, day.isoformat()))
        midnight = epoch_of(day)
        for service in services:
            noise = pricing.draw_day_noise(rng)
            if day.weekday() not in service["weekdays"]:
                continue
            segments = []
            for segment, start in zip(service["segments"], service["starts"]):
                departure = midnight + start * 60
                segments.append((segment, departure, departure + segment["minutes"] * 60))
            price = pricing.day_price(
                service["fare_eur"], day, noise, local_hour(service["starts"][0], origin)
            )
            options.append(
                {
                    "id": "{}-{}".format(service["key"], day.strftime("%Y%m%d")),
                    "segments": segments,
                    "dTime": segments[0][1],
                    "aTime": segments[-1][2],
                    "price_eur": price,
                }
            )
        day += datetime.timedelta(days=1)
    return options
