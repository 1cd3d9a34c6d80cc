"""Built-in flight-search service with synthetic schedules.

Answers ``GET /search`` with itineraries between real airports (from the
airportsdata package): direct flights and one-stop connections through the
hubs of a small table of carriers, block times from great-circle distance,
prices that depend on distance, date, weekday and hour.  Every answer carries
``"demo": true``; nothing here is a real schedule.

The answer to a query depends only on the query: each leg's flights on one
day come from a generator seeded by a hash of that leg and day, so the same
question always gets the same flights, whatever the window around it.

Run on its own with ``python -m skarvel.service --port 8080``; the command
line starts one in-process with :func:`start_embedded`.
"""

import datetime
import functools
import hashlib
import heapq
import json
import math
import random
import re
import signal
import socket
import sys
import threading
import traceback
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, urlsplit

import airportsdata
import click
import pycountry

SEARCH_PATH = "/search"
MAX_QUERY_LENGTH = 2048
MAX_VALUE_LENGTH = 64
MAX_DISCARDED_BODY = 65536
MAX_WINDOW_DAYS = 366
# Dates further ahead than this are refused: nobody sells them, and the
# return leg of a trip near year 9999 would leave the calendar.
MAX_DAYS_AHEAD = 3660
MAX_LIMIT = 200
MAX_ADULTS = 9
SORTS = ("price", "duration", "quality", "date")
FLIGHT_TYPES = ("round", "oneway")
DEFAULT_CURRENCY = "EUR"
DEFAULT_LIMIT = 10
DEFAULT_SORT = "price"
DEFAULT_ADULTS = 1

# Demo exchange rates: units of each currency per euro.  Fixed on purpose,
# so that answers stay reproducible.
EXCHANGE_RATES = {
    "EUR": 1.0, "USD": 1.08, "GBP": 0.85, "NOK": 11.6, "SEK": 11.3,
    "DKK": 7.46, "ISK": 150.0, "CHF": 0.95, "PLN": 4.3, "CZK": 25.0,
    "HUF": 390.0, "RON": 4.97, "BGN": 1.96, "TRY": 35.0, "CAD": 1.48,
    "MXN": 19.0, "BRL": 5.5, "CLP": 1000.0, "COP": 4300.0, "PEN": 4.0,
    "ARS": 950.0, "JPY": 165.0, "CNY": 7.8, "HKD": 8.4, "TWD": 35.0,
    "KRW": 1450.0, "SGD": 1.45, "MYR": 5.0, "THB": 38.0, "IDR": 17500.0,
    "PHP": 62.0, "INR": 90.0, "AUD": 1.65, "NZD": 1.8, "ZAR": 20.0,
    "EGP": 52.0, "MAD": 10.8, "KES": 140.0, "NGN": 1600.0, "AED": 3.97,
    "QAR": 3.93, "SAR": 4.05, "ILS": 4.0, "UAH": 45.0,
}
# Listed after the requested currency in every "conversion".
CONVERSION_CURRENCIES = ("EUR", "USD", "GBP")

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
CRUISE_KMH = 830.0
# Taxi, climb and approach, added to every flight.
BLOCK_OVERHEAD_MIN = 30
# Flights shorter than this are not offered: nobody flies them.
MIN_FLIGHT_KM = 100.0
# Longer than this needs a stop.
MAX_DIRECT_KM = 15500.0
# From a hub to an airport that is no long-haul gateway.
MAX_SPOKE_KM = 4000.0
# Between two airports of a carrier's home countries, none of them a hub.
MAX_DOMESTIC_KM = 2000.0
MIN_LAYOVER_MIN = 45
MAX_LAYOVER_MIN = 240
MAX_HUBS = 4
# Shortest time between landing and flying home on a round trip.
MIN_STAY_SECONDS = 3 * 3600
# Value of an hour of travel, in euros, for the "quality" sort.
HOUR_VALUE_EUR = 30.0
# Bounds the search for valid outbound/return pairs.
MAX_PAIR_STEPS = 200000

WEEKDAY_FACTOR = (0.95, 0.88, 0.86, 0.97, 1.15, 1.02, 1.12)  # Mon..Sun
MONTH_FACTOR = (0.86, 0.84, 0.95, 1.02, 1.0, 1.1, 1.22, 1.24, 1.0, 0.95,
                0.88, 1.15)

UNIX_EPOCH_ORDINAL = datetime.date(1970, 1, 1).toordinal()
DATE_PATTERN = re.compile(r"\d{4}-\d{2}-\d{2}\Z")
NUMBER_PATTERN = re.compile(r"\d{1,3}\Z")


class BadQuery(Exception):
    """A query the service refuses; the message goes back to the client."""


# ---------------------------------------------------------------- data


@functools.lru_cache(maxsize=None)
def airports():
    """IATA code -> airport record of the airportsdata package."""
    try:
        return airportsdata.load("IATA")
    except (TypeError, ValueError, KeyError):
        # Older releases are keyed by ICAO code only.
        by_iata = {}
        for record in airportsdata.load().values():
            if record.get("iata"):
                by_iata[record["iata"]] = record
        return by_iata


@functools.lru_cache(maxsize=None)
def carrier_table():
    """The carriers whose hubs are all known airports, as dicts."""
    known = airports()
    table = []
    for code, alliance, hubs, countries in CARRIERS:
        hubs = tuple(hub for hub in hubs if hub in known)
        if hubs:
            table.append({"code": code, "alliance": alliance,
                          "hubs": hubs, "countries": countries})
    return tuple(table)


def city_of(code):
    record = airports()[code]
    return record.get("city") or record.get("name") or code


def distance_km(origin, destination):
    """Great-circle distance between two airports (haversine)."""
    a, b = airports()[origin], airports()[destination]
    lat1, lon1 = math.radians(float(a["lat"])), math.radians(float(a["lon"]))
    lat2, lon2 = math.radians(float(b["lat"])), math.radians(float(b["lon"]))
    h = (math.sin((lat2 - lat1) / 2) ** 2
         + math.cos(lat1) * math.cos(lat2) * math.sin((lon2 - lon1) / 2) ** 2)
    return 2 * EARTH_RADIUS_KM * math.asin(min(1.0, math.sqrt(h)))


def block_minutes(km):
    """Gate-to-gate time of a flight, rounded to 5 minutes."""
    minutes = BLOCK_OVERHEAD_MIN + km / CRUISE_KMH * 60
    return max(5, int(round(minutes / 5.0)) * 5)


def solar_offset_minutes(code):
    """Rough local-time offset from longitude, used to place departures
    in the local day without a time-zone database."""
    return int(round(float(airports()[code]["lon"]) / 15 * 2)) * 30


def readable_duration(seconds):
    minutes = seconds // 60
    return "{}h {:02d}m".format(minutes // 60, minutes % 60)


def stable_seed(*parts):
    text = "|".join(str(part) for part in parts)
    return int.from_bytes(hashlib.sha256(text.encode("utf-8")).digest()[:8],
                          "big")


def epoch_of(day):
    return (day.toordinal() - UNIX_EPOCH_ORDINAL) * 86400


# ---------------------------------------------------------- schedules


def flight_number(carrier, origin, destination, slot):
    return 100 + stable_seed("flight", carrier, origin, destination,
                             slot) % 8900


def partner_of(carrier, airport, rng, chance):
    """An alliance partner that may operate ``carrier``'s flight to or from
    ``airport``: one based at that airport, else (with the given chance) one
    at home in its country.  None if the carrier flies it itself."""
    if not carrier["alliance"] or rng.random() >= chance:
        return None
    partners = [other for other in carrier_table()
                if other["alliance"] == carrier["alliance"]
                and other["code"] != carrier["code"]]
    for partner in partners:
        if airport in partner["hubs"]:
            return partner
    country = airports()[airport]["country"]
    for partner in partners:
        if country in partner["countries"]:
            return partner
    return None


def is_hub(code):
    return any(code in carrier["hubs"] for carrier in carrier_table())


def is_gateway(code):
    """Whether long-haul flights plausibly serve the airport."""
    name = airports()[code]["name"].lower()
    return is_hub(code) or "international" in name or "intl" in name


def can_fly(carrier, origin, destination, km, strict=True):
    """Whether ``carrier`` would plausibly fly this sector nonstop: from
    or to one of its hubs (long flights only to big airports, unless not
    ``strict``), or short hops within its home countries."""
    if km < MIN_FLIGHT_KM or km > MAX_DIRECT_KM:
        return False
    if origin in carrier["hubs"] or destination in carrier["hubs"]:
        other = destination if origin in carrier["hubs"] else origin
        return km <= MAX_SPOKE_KM or not strict or is_gateway(other)
    home = carrier["countries"]
    return (km <= MAX_DOMESTIC_KM
            and airports()[origin]["country"] in home
            and airports()[destination]["country"] in home)


def make_segment(carrier, origin, destination, slot, operator=None):
    """A scheduled flight: fixed parts shared by every day it runs."""
    number = flight_number(carrier["code"], origin, destination, slot)
    if operator is None:
        operating_code, operating_no = carrier["code"], str(number)
    else:
        operating_code = operator["code"]
        operating_no = str(flight_number(operating_code, origin,
                                         destination, slot))
    return {
        "from": origin, "to": destination,
        "minutes": block_minutes(distance_km(origin, destination)),
        "flight_no": number, "airline": carrier["code"],
        "operating_carrier": operating_code,
        "operating_flight_no": operating_no,
    }


def departures_per_day(km, rng):
    if km < 1500:
        return rng.randint(2, 4)
    if km < 5000:
        return rng.randint(1, 2)
    return 1


def departure_minutes(origin, rng):
    """Departure in minutes after 00:00 UTC, drawn in the local day
    between 06:00 and 22:00 and kept within the UTC day."""
    local = rng.randrange(6 * 60, 22 * 60, 5)
    return (local - solar_offset_minutes(origin)) % 1440


def connection_starts(origin, hub, first, rng):
    """Departures from the origin and from the hub, in minutes after 00:00
    UTC of the day, with a layover that ends between 06:00 and 23:00 at the
    hub: connections do not leave in the middle of the night. None when a
    few draws find no such pair."""
    for _ in range(8):
        start = departure_minutes(origin, rng)
        onward = start + first["minutes"] + rng.randrange(MIN_LAYOVER_MIN, MAX_LAYOVER_MIN + 1, 5)
        local = (onward + solar_offset_minutes(hub)) % 1440
        if 6 * 60 <= local <= 23 * 60:
            return [start, onward]
    return None


def connecting_hubs(origin, destination, km, tier):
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
                plausible = (min(first, second) >= MIN_FLIGHT_KM
                             and max(first, second) <= MAX_DIRECT_KM)
            else:
                strict = tier == 0
                plausible = (ratio <= most_roundabout
                             and can_fly(carrier, origin, hub, first, strict)
                             and can_fly(carrier, hub, destination, second,
                                         strict))
            if plausible:
                candidates.append((ratio, hub, carrier["code"], carrier))
    candidates.sort(key=lambda item: item[:3])
    chosen_hubs = []
    for _, hub, _, _ in candidates:
        if hub not in chosen_hubs:
            chosen_hubs.append(hub)
    chosen_hubs = chosen_hubs[:2 if fallback else MAX_HUBS]
    return [(hub, carrier) for _, hub, _, carrier in candidates
            if hub in chosen_hubs]


@functools.lru_cache(maxsize=256)
def leg_services(origin, destination):
    """Every scheduled way from ``origin`` to ``destination``: a tuple of
    services, each a dict with its segments, their departure offsets in
    minutes after 00:00 UTC of the travel day, and pricing traits."""
    rng = random.Random(stable_seed("services", origin, destination))
    km = distance_km(origin, destination)
    services = []
    if km < MIN_FLIGHT_KM:
        return ()
    for carrier in carrier_table():
        if not can_fly(carrier, origin, destination, km):
            continue
        for slot in range(departures_per_day(km, rng)):
            far_end = (destination if origin in carrier["hubs"]
                       else origin)
            operator = partner_of(carrier, far_end, rng, 0.3)
            segment = make_segment(carrier, origin, destination, slot,
                                   operator)
            start = departure_minutes(origin, rng)
            services.append(service_entry([segment], [start], km, rng,
                                          carrier))
    for tier in (0, 1, 2):
        for hub, carrier in connecting_hubs(origin, destination, km, tier):
            flown = distance_km(origin, hub) + distance_km(hub, destination)
            for slot in range(rng.randint(1, 2)):
                first = make_segment(
                    carrier, origin, hub, 50 + slot,
                    None if origin in carrier["hubs"]
                    else partner_of(carrier, origin, rng, 0.5))
                second = make_segment(
                    carrier, hub, destination, 50 + slot,
                    None if destination in carrier["hubs"]
                    else partner_of(carrier, destination, rng, 0.5))
                starts = connection_starts(origin, hub, first, rng)
                if starts is None:
                    continue
                services.append(service_entry(
                    [first, second], starts, flown * 0.92, rng, carrier))
        if services:
            break
    return tuple(services)


def service_entry(segments, starts, priced_km, rng, carrier):
    return {
        "segments": segments,
        "starts": starts,
        "base_eur": (35 + 0.085 * priced_km)
        * (0.85 + 0.4 * stable_seed("fare", carrier["code"]) / 2 ** 64),
        # Weekdays the service runs: long flights skip some.
        "weekdays": sorted(rng.sample(range(7), 7 if priced_km < 5000
                                      else rng.randint(4, 7))),
        "key": "-".join("{}{}".format(segment["airline"], segment["flight_no"])
                        for segment in segments),
    }


def hour_factor(minutes_utc, origin):
    local_hour = ((minutes_utc + solar_offset_minutes(origin)) % 1440) // 60
    if local_hour < 8 or 16 <= local_hour < 19:
        return 1.12
    if local_hour >= 21:
        return 0.86
    return 1.0


def leg_options(origin, destination, first_day, last_day):
    """Every flight from ``origin`` to ``destination`` departing on the
    days ``first_day`` to ``last_day``, as option dicts."""
    services = leg_services(origin, destination)
    options = []
    day = first_day
    while day <= last_day:
        rng = random.Random(stable_seed("day", origin, destination,
                                        day.isoformat()))
        midnight = epoch_of(day)
        season = WEEKDAY_FACTOR[day.weekday()] * MONTH_FACTOR[day.month - 1]
        for service in services:
            noise = rng.uniform(0.85, 1.25)
            if day.weekday() not in service["weekdays"]:
                continue
            segments = []
            for segment, start in zip(service["segments"], service["starts"]):
                departure = midnight + start * 60
                segments.append((segment, departure,
                                 departure + segment["minutes"] * 60))
            price = (service["base_eur"] * season * noise
                     * hour_factor(service["starts"][0], origin))
            d_time, a_time = segments[0][1], segments[-1][2]
            options.append({
                "id": "{}-{}".format(service["key"], day.strftime("%Y%m%d")),
                "segments": segments,
                "dTime": d_time, "aTime": a_time,
                "price_eur": price,
            })
        day += datetime.timedelta(days=1)
    return options


# ------------------------------------------------------------- ranking


def sort_key(sort, option):
    """Ranking value of one leg; a round trip ranks by the sum (or, for
    "date", the pair) of its legs' values."""
    duration = option["aTime"] - option["dTime"]
    if sort == "price":
        return option["price_eur"]
    if sort == "duration":
        return duration
    if sort == "quality":
        return option["price_eur"] + HOUR_VALUE_EUR * duration / 3600.0
    return option["dTime"]


def ranked(sort, options):
    return sorted(options, key=lambda option: (sort_key(sort, option),
                                               option["dTime"], option["id"]))


def best_one_way(sort, outbound, limit):
    return [(option, None) for option in ranked(sort, outbound)[:limit]]


def best_round_trips(sort, outbound, inbound, limit):
    """The ``limit`` best valid (outbound, return) pairs.  Both lists are
    ranked, and a pair's value never falls when either index grows, so the
    pairs come off a heap in order without building the whole grid."""
    outbound, inbound = ranked(sort, outbound), ranked(sort, inbound)
    if not outbound or not inbound:
        return []

    def value(i, j):
        first = sort_key(sort, outbound[i])
        second = sort_key(sort, inbound[j])
        return (first, second) if sort == "date" else first + second

    heap = [(value(0, 0), 0, 0)]
    seen = {(0, 0)}
    found = []
    steps = 0
    while heap and len(found) < limit and steps < MAX_PAIR_STEPS:
        steps += 1
        _, i, j = heapq.heappop(heap)
        if inbound[j]["dTime"] >= outbound[i]["aTime"] + MIN_STAY_SECONDS:
            found.append((outbound[i], inbound[j]))
        for step in ((i + 1, j), (i, j + 1)):
            if (step[0] < len(outbound) and step[1] < len(inbound)
                    and step not in seen):
                seen.add(step)
                heapq.heappush(heap, (value(*step),) + step)
    return found


# -------------------------------------------------------------- answer


def segment_json(segment, departure, arrival, is_return):
    return {
        "cityFrom": city_of(segment["from"]), "flyFrom": segment["from"],
        "cityTo": city_of(segment["to"]), "flyTo": segment["to"],
        "dTime": departure, "aTime": arrival,
        "flight_no": segment["flight_no"], "airline": segment["airline"],
        "operating_carrier": segment["operating_carrier"],
        "operating_flight_no": segment["operating_flight_no"],
        "return": 1 if is_return else 0,
    }


def places(option):
    return ([option["segments"][0][0]["from"]]
            + [segment["to"] for segment, _, _ in option["segments"]])


def conversion_of(price_eur, currency):
    codes = [currency] + [c for c in CONVERSION_CURRENCIES if c != currency]
    return {code: int(round(price_eur * EXCHANGE_RATES[code]))
            for code in codes}


def itinerary_json(query, outbound, inbound):
    price_eur = outbound["price_eur"]
    routes = [places(outbound)]
    route = [segment_json(s, d, a, False) for s, d, a in outbound["segments"]]
    return_duration = ""
    ident = outbound["id"]
    if inbound is not None:
        price_eur += inbound["price_eur"]
        routes.append(places(inbound))
        route += [segment_json(s, d, a, True)
                  for s, d, a in inbound["segments"]]
        return_duration = readable_duration(inbound["aTime"]
                                            - inbound["dTime"])
        ident += "_" + inbound["id"]
    conversion = conversion_of(price_eur * query["adults"], query["curr"])
    return {
        "id": ident,
        "flyFrom": query["fly_from"], "flyTo": query["fly_to"],
        "cityFrom": city_of(query["fly_from"]),
        "cityTo": city_of(query["fly_to"]),
        "dTime": outbound["dTime"], "aTime": outbound["aTime"],
        "fly_duration": readable_duration(outbound["aTime"]
                                          - outbound["dTime"]),
        "return_duration": return_duration,
        "routes": routes,
        "price": conversion[query["curr"]],
        "conversion": conversion,
        "route": route,
    }


def answer_query(query):
    """The answer document for a validated query."""
    outbound = leg_options(query["fly_from"], query["fly_to"],
                           query["date_from"], query["date_to"])
    if query["flight_type"] == "round":
        inbound = leg_options(query["fly_to"], query["fly_from"],
                              query["return_from"], query["return_to"])
        pairs = best_round_trips(query["sort"], outbound, inbound,
                                 query["limit"])
    else:
        pairs = best_one_way(query["sort"], outbound, query["limit"])
    return {
        "search_id": search_id(query),
        "currency": query["curr"],
        "demo": True,
        "data": [itinerary_json(query, out, back) for out, back in pairs],
    }


def search_id(query):
    text = json.dumps(query, sort_keys=True, default=str)
    return hashlib.sha256(text.encode("utf-8")).hexdigest()[:32]


# ---------------------------------------------------------- validation


def parse_query(query_string, today=None):
    """Validate a raw query string; returns the normalised query or raises
    BadQuery with a message that names the parameter and its value."""
    if len(query_string) > MAX_QUERY_LENGTH:
        raise BadQuery("The query string is longer than {} characters."
                       .format(MAX_QUERY_LENGTH))
    params = {}
    for name, value in parse_qsl(query_string, keep_blank_values=True):
        if name in params:
            raise BadQuery("Parameter '{}' is given more than once."
                           .format(name))
        if len(value) > MAX_VALUE_LENGTH:
            raise BadQuery("The value of parameter '{}' is longer than {} "
                           "characters.".format(name, MAX_VALUE_LENGTH))
        params[name] = value
    if today is None:
        today = datetime.datetime.now(datetime.timezone.utc).date()

    def required(name):
        if name not in params:
            raise BadQuery("Missing required parameter '{}'.".format(name))
        return params[name]

    query = {}
    query["fly_from"] = airport(params, "fly_from", required)
    query["fly_to"] = airport(params, "fly_to", required)
    if query["fly_from"] == query["fly_to"]:
        raise BadQuery("fly_from and fly_to are both '{}'; choose two "
                       "different airports.".format(query["fly_from"]))
    query["date_from"], query["date_to"] = window(
        params, "date_from", "date_to", required, today)
    query["flight_type"] = choice(params, "flight_type", FLIGHT_TYPES, None)
    if query["flight_type"] == "round":
        query["return_from"], query["return_to"] = window(
            params, "return_from", "return_to", required, today)
        if query["return_to"] < query["date_from"]:
            raise BadQuery("return_to '{}' is before date_from '{}'.".format(
                params["return_to"], params["date_from"]))
    query["curr"] = currency(params.get("curr", DEFAULT_CURRENCY))
    query["limit"] = bounded_int(params, "limit", DEFAULT_LIMIT, MAX_LIMIT)
    query["sort"] = choice(params, "sort", SORTS, DEFAULT_SORT)
    query["adults"] = bounded_int(params, "adults", DEFAULT_ADULTS,
                                  MAX_ADULTS)
    return query


def choice(params, name, allowed, default):
    if name not in params:
        if default is None:
            raise BadQuery("Missing required parameter '{}'.".format(name))
        return default
    value = params[name].strip().lower()
    if value not in allowed:
        raise BadQuery("{} '{}' is not one of {}.".format(
            name, params[name], ", ".join(allowed)))
    return value


def airport(params, name, required):
    raw = required(name)
    code = raw.strip().upper()
    if not re.match(r"[A-Z]{3}\Z", code):
        raise BadQuery("{} '{}' is not a three-letter IATA airport code."
                       .format(name, raw))
    if code not in airports():
        raise BadQuery("{} '{}' is not a known airport code."
                       .format(name, raw))
    return code


def iso_date(params, name, required):
    raw = required(name)
    if DATE_PATTERN.match(raw.strip()):
        try:
            return datetime.date(*(int(part) for part in
                                   raw.strip().split("-")))
        except ValueError:
            pass
    raise BadQuery("{} '{}' is not a date of the form YYYY-MM-DD."
                   .format(name, raw))


def window(params, first_name, last_name, required, today):
    first = iso_date(params, first_name, required)
    last = iso_date(params, last_name, required)
    if first < today:
        raise BadQuery("{} '{}' is in the past (today is {} UTC).".format(
            first_name, params[first_name], today.isoformat()))
    if last < first:
        raise BadQuery("{} '{}' is before {} '{}'.".format(
            last_name, params[last_name], first_name, params[first_name]))
    if (last - first).days + 1 > MAX_WINDOW_DAYS:
        raise BadQuery("The window from {} '{}' to {} '{}' is longer than "
                       "{} days.".format(first_name, params[first_name],
                                         last_name, params[last_name],
                                         MAX_WINDOW_DAYS))
    if (last - today).days > MAX_DAYS_AHEAD:
        raise BadQuery("{} '{}' is more than {} days ahead.".format(
            last_name, params[last_name], MAX_DAYS_AHEAD))
    return first, last


def currency(raw):
    code = raw.strip().upper()
    known = None
    if re.match(r"[A-Z]{3}\Z", code):
        try:
            known = pycountry.currencies.get(alpha_3=code)
        except KeyError:  # older pycountry raises instead of returning None
            known = None
    if known is None:
        raise BadQuery("curr '{}' is not an ISO 4217 currency code."
                       .format(raw))
    if code not in EXCHANGE_RATES:
        raise BadQuery("curr '{}' has no demo exchange rate; try EUR, USD "
                       "or GBP.".format(raw))
    return code


def bounded_int(params, name, default, highest):
    if name not in params:
        return default
    raw = params[name]
    if NUMBER_PATTERN.match(raw.strip()) and 1 <= int(raw) <= highest:
        return int(raw)
    raise BadQuery("{} '{}' is not a whole number from 1 to {}."
                   .format(name, raw, highest))


# ---------------------------------------------------------------- HTTP


class SearchHandler(BaseHTTPRequestHandler):
    server_version = "skarvel-demo/0.1"
    sys_version = ""

    def do_GET(self):
        try:
            status, body = self.answer()
        except Exception:
            if self.server.verbose:
                traceback.print_exc()
            status, body = 500, {"error": "The demo service failed while "
                                          "answering this request."}
        self.send_json(status, body)

    def answer(self):
        parts = urlsplit(self.path)
        if parts.path != SEARCH_PATH:
            return 404, {"error": "No such path '{}'; searches go to {}."
                         .format(parts.path[:MAX_VALUE_LENGTH], SEARCH_PATH)}
        try:
            query = parse_query(parts.query)
        except BadQuery as refusal:
            return 400, {"error": str(refusal)}
        return 200, answer_query(query)

    def refuse_method(self):
        self.close_connection = True
        self.discard_body()
        self.send_json(405, {"error": "Method {} is not allowed; use GET."
                             .format(self.command)}, {"Allow": "GET"})

    do_POST = do_PUT = do_DELETE = do_PATCH = do_OPTIONS = refuse_method

    def discard_body(self):
        # Closing with a request body still unread makes the kernel reset
        # the connection, and the client may lose the answer.
        try:
            length = int(self.headers.get("Content-Length") or 0)
        except ValueError:
            return
        if 0 < length <= MAX_DISCARDED_BODY:
            self.rfile.read(length)

    def do_HEAD(self):
        self.close_connection = True
        self.send_response(405)
        self.send_header("Allow", "GET")
        self.send_header("Content-Length", "0")
        self.end_headers()

    def send_error(self, code, message=None, explain=None):
        # The base class calls this for requests it cannot parse or whose
        # method has no handler; answer those in JSON as well.
        self.close_connection = True
        text = message or self.responses.get(code, ("Error",))[0]
        if self.command == "HEAD":
            self.send_response(code)
            self.send_header("Content-Length", "0")
            self.end_headers()
        else:
            self.send_json(code, {"error": text})

    def send_json(self, status, body, headers=None):
        data = json.dumps(body, ensure_ascii=False).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, format, *args):
        if self.server.verbose:
            super().log_message(format, *args)


class SearchServer(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, verbose=False):
        self.verbose = verbose
        if ":" in address[0]:
            self.address_family = socket.AF_INET6
        super().__init__(address, SearchHandler)

    @property
    def url(self):
        host, port = self.server_address[:2]
        if ":" in host:
            host = "[{}]".format(host)
        return "http://{}:{}{}".format(host, port, SEARCH_PATH)


class EmbeddedService:
    """A service running in a daemon thread of this process."""

    def __init__(self, server):
        self._server = server
        self.url = server.url
        self._thread = threading.Thread(target=server.serve_forever,
                                        name="skarvel-service", daemon=True)
        self._thread.start()

    def close(self):
        if self._thread is None:
            return
        self._server.shutdown()
        self._server.server_close()
        self._thread.join()
        self._thread = None

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()


def start_embedded(host="127.0.0.1", port=0, verbose=False):
    """Start the service on a free loopback port; returns a handle with
    ``url`` and ``close()``, usable as a context manager."""
    return EmbeddedService(SearchServer((host, port), verbose=verbose))


def stop_on_sigterm(signum, frame):
    raise SystemExit(0)


@click.command()
@click.option("--host", default="127.0.0.1", show_default=True,
              help="Address to listen on.")
@click.option("--port", type=click.IntRange(0, 65535), default=8080,
              show_default=True, help="Port to listen on (0: any free one).")
@click.option("--verbose", is_flag=True, help="Log every request on stderr.")
def main(host, port, verbose):
    """Serve synthetic demo flight schedules over HTTP."""
    try:
        server = SearchServer((host, port), verbose=verbose)
    except (OSError, OverflowError) as error:
        raise click.ClickException("cannot listen on {}:{}: {}".format(
            host, port, getattr(error, "strerror", None) or error))
    if host not in ("127.0.0.1", "localhost", "::1"):
        click.echo("Warning: listening on {}; other machines can reach this "
                   "demo service.".format(host), err=True)
    click.echo("Demo flight search (synthetic data) on {}  (Ctrl-C stops)"
               .format(server.url))
    sys.stdout.flush()
    signal.signal(signal.SIGTERM, stop_on_sigterm)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        sys.exit(130)
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
