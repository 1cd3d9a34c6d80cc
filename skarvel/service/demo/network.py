"""The demo's airline network: carriers with hubs and home countries, and
which sectors they plausibly fly, from real airport positions."""

import functools
import math
from typing import List, Tuple

from ...reference import datasets

# Carriers: code, alliance, hub airports, home countries.  A carrier flies
# direct from its hubs and between airports of its home countries, and
# connects passengers through its hubs.
CARRIERS = (
    ("SK", "star", ("CPH", "OSL", "ARN"), ("NO", "SE", "DK")),
    ("LH", "star", ("FRA", "MUC"), ("DE",)),
    ("LX", "star", ("ZRH",), ("CH",)),
    ("OS", "star", ("VIE",), ("AT",)),
    ("LO", "star", ("WAW",), ("PL",)),
    ("TP", "star", ("LIS",), ("PT",)),
    ("TK", "star", ("IST",), ("TR",)),
    ("UA", "star", ("EWR", "ORD", "SFO", "IAD", "DEN"), ("US",)),
    ("AC", "star", ("YYZ", "YVR", "YUL"), ("CA",)),
    ("ET", "star", ("ADD",), ("ET",)),
    ("AI", "star", ("DEL",), ("IN",)),
    ("SQ", "star", ("SIN",), ("SG",)),
    ("NH", "star", ("HND",), ("JP",)),
    ("AF", "skyteam", ("CDG",), ("FR",)),
    ("KL", "skyteam", ("AMS",), ("NL",)),
    ("AZ", "skyteam", ("FCO",), ("IT",)),
    ("DL", "skyteam", ("ATL", "JFK", "DTW", "MSP"), ("US",)),
    ("AM", "skyteam", ("MEX",), ("MX",)),
    ("BA", "oneworld", ("LHR",), ("GB",)),
    ("IB", "oneworld", ("MAD",), ("ES",)),
    ("AY", "oneworld", ("HEL",), ("FI",)),
    ("AA", "oneworld", ("DFW", "CLT", "MIA"), ("US",)),
    ("QR", "oneworld", ("DOH",), ("QA",)),
    ("CX", "oneworld", ("HKG",), ("HK",)),
    ("QF", "oneworld", ("SYD",), ("AU",)),
    ("EK", "", ("DXB",), ("AE",)),
    ("LA", "", ("GRU", "SCL"), ("BR", "CL")),
)

EARTH_RADIUS_KM = 6371.0
# Flights shorter than this are not offered: nobody flies them.
MIN_FLIGHT_KM = 100.0
# Longer than this needs a stop.
MAX_DIRECT_KM = 15500.0
# From a hub to an airport that is no long-haul gateway.
MAX_SPOKE_KM = 4000.0
# Between two airports of a carrier's home countries, none of them a hub.
MAX_DOMESTIC_KM = 2000.0
MAX_HUBS = 4


@functools.lru_cache(maxsize=None)
def carrier_table() -> Tuple[dict, ...]:
    """The carriers whose hubs are all known airports, as dicts."""
    known = datasets.airports()
    table = []
    for code, alliance, hubs, countries in CARRIERS:
        hubs = tuple(hub for hub in hubs if hub in known)
        if hubs:
            table.append({"code": code, "alliance": alliance, "hubs": hubs, "countries": countries})
    return tuple(table)


def distance_km(origin: str, destination: str) -> float:
    """Great-circle distance between two airports (haversine)."""
    airports = datasets.airports()
    a, b = airports[origin], airports[destination]
    lat1, lon1 = math.radians(float(a["lat"])), math.radians(float(a["lon"]))
    lat2, lon2 = math.radians(float(b["lat"])), math.radians(float(b["lon"]))
    h = (
        math.sin((lat2 - lat1) / 2) ** 2
        + math.cos(lat1) * math.cos(lat2) * math.sin((lon2 - lon1) / 2) ** 2
    )
    return 2 * EARTH_RADIUS_KM * math.asin(min(1.0, math.sqrt(h)))


def solar_offset_minutes(code: str) -> int:
    """Rough local-time offset from longitude, used to place departures
    in the local day without a time-zone database."""
    return int(round(float(datasets.airports()[code]["lon"]) / 15 * 2)) * 30


def country_of(code: str) -> str:
    return datasets.airports()[code]["country"]


def partner_of(carrier: dict, airport: str, rng, chance: float):
    """An alliance partner that may operate ``carrier``'s flight to or from
    ``airport``: one based at that airport, else (with the given chance) one
    at home in its country.  None if the carrier flies it itself."""
    if not carrier["alliance"] or rng.random() >= chance:
        return None
    partners = [
        other
        for other in carrier_table()
        if other["alliance"] == carrier["alliance"] and other["code"] != carrier["code"]
    ]
    for partner in partners:
        if airport in partner["hubs"]:
            return partner
    country = country_of(airport)
    for partner in partners:
        if country in partner["countries"]:
            return partner
    return None


def is_hub(code: str) -> bool:
    return any(code in carrier["hubs"] for carrier in carrier_table())


def is_gateway(code: str) -> bool:
    """Whether long-haul flights plausibly serve the airport."""
    name = datasets.airports()[code]["name"].lower()
    return is_hub(code) or "international" in name or "intl" in name


def can_fly(carrier: dict, origin: str, destination: str, km: float, strict: bool = True) -> bool:
    """Whether ``carrier`` would plausibly fly this sector nonstop: from
    or to one of its hubs (long flights only to big airports, unless not
    ``strict``), or short hops within its home countries."""
    if km < MIN_FLIGHT_KM or km > MAX_DIRECT_KM:
        return False
    if origin in carrier["hubs"] or destination in carrier["hubs"]:
        other = destination if origin in carrier["hubs"] else origin
        return km <= MAX_SPOKE_KM or not strict or is_gateway(other)
    home = carrier["countries"]
    return km <= MAX_DOMESTIC_KM and country_of(origin) in home and country_of(destination) in home


def connecting_hubs(origin: str, destination: str, km: float, tier: int) -> List[Tuple[str, dict]]:
    """(hub, carrier) pairs for one-stop trips, hubs nearest the
    great-circle path first.  Tier 0 keeps to the rules of ``can_fly``;
    tier 1, for small airports far from any hub, lets long sectors reach
    them; tier 2 takes the two least roundabout hubs whatever the
    sectors, so that every pair of airports gets some answer."""
    fallback = tier == 2
    if km < 400 and tier == 0:
        return []
    most_roundabout = 1.25 if km > 3000 else 1.5
    candidates = []
    for carrier in carrier_table():
        for hub in carrier["hubs"]:
            if hub in (origin, destination):
                continue
            first = distance_km(origin, hub)
            second = distance_km(hub, destination)
            ratio = (first + second) / km
            if fallback:
                plausible = (
                    min(first, second) >= MIN_FLIGHT_KM and max(first, second) <= MAX_DIRECT_KM
                )
            else:
                strict = tier == 0
                plausible = (
                    ratio <= most_roundabout
                    and can_fly(carrier, origin, hub, first, strict)
                    and can_fly(carrier, hub, destination, second, strict)
                )
            if plausible:
                candidates.append((ratio, hub, carrier["code"], carrier))
    candidates.sort(key=lambda item: item[:3])
    chosen_hubs = []
    for _, hub, _, _ in candidates:
        if hub not in chosen_hubs:
            chosen_hubs.append(hub)
    chosen_hubs = chosen_hubs[: 2 if fallback else MAX_HUBS]
    return [(hub, carrier) for _, hub, _, carrier in candidates if hub in chosen_hubs]
