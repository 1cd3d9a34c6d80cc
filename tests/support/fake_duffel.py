"""A loopback imitation of Duffel's search API (offer requests and offers),
built from the reference: it checks every header and body field Duffel
requires, refuses what Duffel refuses with Duffel's error bodies and
statuses, and serves offers of a small timetable in Duffel's shape.

Tests choose faults per request (`FakeDuffel.fail`), read what was asked
(`posts`, `gets`) and build the tables they expect from the same timetable
(`timetable`), converting times on their own.
"""

import base64
import contextlib
import datetime
import decimal
import email.utils
import gzip
import hashlib
import http.server
import json
import re
import socket
import threading
import time
from typing import List, NamedTuple, Optional, Tuple
from urllib.parse import parse_qsl, urlsplit

from .fake_service import running

try:
    import zoneinfo
except ImportError:  # before 3.9
    from backports import zoneinfo

TOKEN = "duffel_test_" + "Zq3" * 14 + "x"  # 12 + 43 characters, as the dashboard makes them
LIVE_TOKEN = "duffel_live_" + "Lv7" * 14 + "y"
EXPIRED_TOKEN = "duffel_test_" + "Ex9" * 14 + "z"
DOCS = "https://duffel.com/docs/api/overview/errors"

# code: (name, city_name, city code or None (no city object), country, time zone)
AIRPORTS = {
    "LHR": ("Heathrow Airport", "London", "LON", "GB", "Europe/London"),
    "LGW": ("Gatwick Airport", "London", "LON", "GB", "Europe/London"),
    "JFK": ("John F. Kennedy International Airport", "New York", "NYC", "US", "America/New_York"),
    "BOS": ("Logan International Airport", "Boston", "BOS", "US", "America/New_York"),
    "SNN": ("Shannon Airport", None, None, "IE", "Europe/Dublin"),
    "CDG": ("Charles de Gaulle Airport", "Paris", "PAR", "FR", "Europe/Paris"),
    "AKL": ("Auckland Airport", "Auckland", "AKL", "NZ", "Pacific/Auckland"),
    "HNL": ("Daniel K. Inouye International Airport", "Honolulu", "HNL", "US", "Pacific/Honolulu"),
    "ORK": ("Cork Airport", "Cork", "ORK", "IE", "Europe/Dublin"),
    "PVD": ("T. F. Green Airport", "Providence", "PVD", "US", "America/New_York"),
    "RAI": ("Nelson Mandela International Airport", "Praia", "RAI", "CV", "Atlantic/Cape_Verde"),
}
AIRLINES = {
    "ZZ": ("arl_00009VME7D6ivUu8dn35WK", "Duffel Airways"),
    "BA": ("arl_00009VME7DAGiJjwomhv32", "British Airways"),
    "AA": ("arl_00009VME7DBKeMags5CliQ", "American Airlines"),
    "EI": ("arl_00009VME7DCOaPRQvNhcNY", "Aer Lingus"),
    "B6": ("arl_00009VME7DDoV8ZkzmMkaN", "JetBlue Airways"),
    "NZ": ("arl_00009VME7DE5kV9xvHdFfL", "Air New Zealand"),
    "AF": ("arl_00009VME7DFBVRtPlJ0bP6", "Air France"),
    # A carrier without an IATA code.
    None: ("arl_00009VME7DGqz9Y4DtnMzX", "Skylark Charter"),
}


class Flight(NamedTuple):
    """One segment of the timetable: local times, days after the slice's date."""

    origin: str
    destination: str
    departs: str  # "HH:MM" local at the origin
    arrives: str  # "HH:MM" local at the destination
    carrier: Optional[str]
    number: Optional[str]
    operator: Optional[str] = None  # another carrier than `carrier`: a codeshare
    operator_number: Optional[str] = "same"  # "same": the marketing number; None: null
    arrival_day: int = 0
    departure_day: int = 0
    aircraft: Optional[Tuple[str, str]] = ("773", "Boeing 777-300")


class Itinerary(NamedTuple):
    """One way of flying a slice, and its fare per passenger."""

    flights: Tuple[Flight, ...]
    fare: str
    owner: Optional[str]
    brand: Optional[str] = "Basic"
    # The fare: checked bags of each passenger in turn (None: no entry of
    # the type), carry-on bags, and the slice's and the offer's conditions
    # (an offer takes its first slice's `offer_conditions`).
    checked: Tuple[Optional[int], ...] = (1,)
    carry_on: Optional[int] = None
    conditions: Optional[dict] = None
    offer_conditions: Optional[dict] = None


NO_CONDITIONS = {"change_before_departure": None, "refund_before_departure": None}


def condition(allowed, amount=None, currency=None):
    return {"allowed": allowed, "penalty_amount": amount, "penalty_currency": currency}


def itineraries(*items):
    return tuple(items)


# The timetable: (origin, destination) -> the itineraries flown every day.
TIMETABLE = {
    ("LHR", "JFK"): itineraries(
        Itinerary((Flight("LHR", "JFK", "09:20", "12:25", "ZZ", "1136"),), "412.30", "ZZ"),
        # A codeshare: sold as BA, flown by AA, no aircraft known.
        Itinerary(
            (Flight("LHR", "JFK", "08:25", "11:15", "BA", "0117", "AA", "0100", aircraft=None),),
            "389.99",
            "BA",
            None,
        ),
        # Two connections; Shannon has neither a city name nor a city; the last
        # segment has no operating flight number.
        Itinerary(
            (
                Flight("LHR", "SNN", "09:50", "11:20", "EI", "0381", aircraft=("32Q", "A321neo")),
                Flight("SNN", "BOS", "12:50", "14:55", "EI", "0111", aircraft=None),
                Flight("BOS", "JFK", "16:30", "17:45", "B6", "1016", "AA", None),
            ),
            "287.58",
            "EI",
        ),
        # A carrier without an IATA code and a flight number that is not all digits.
        Itinerary((Flight("LHR", "JFK", "13:05", "16:20", None, "SK12A"),), "455.00", None, None),
    ),
    ("JFK", "LHR"): itineraries(
        # Overnight: lands the next day.
        Itinerary(
            (Flight("JFK", "LHR", "18:30", "06:35", "ZZ", "1137", arrival_day=1),), "398.10", "ZZ"
        ),
        Itinerary(
            (Flight("JFK", "LHR", "21:45", "09:50", "BA", "0178", arrival_day=1),), "350.00", "BA"
        ),
    ),
    # Across the date line: lands earlier by the clock than it left, the same
    # date; the other way, two dates later.
    ("AKL", "HNL"): itineraries(
        Itinerary((Flight("AKL", "HNL", "23:00", "09:30", "NZ", "0010"),), "820.45", "NZ"),
    ),
    ("HNL", "AKL"): itineraries(
        Itinerary(
            (Flight("HNL", "AKL", "14:25", "21:40", "NZ", "0009", arrival_day=1),), "799.15", "NZ"
        ),
    ),
    # Early, so that on the day clocks change it flies in the new offset.
    ("LHR", "CDG"): itineraries(
        Itinerary(
            (Flight("LHR", "CDG", "06:00", "08:15", "AF", "1081", aircraft=("320", "A320")),),
            "98.76",
            "AF",
        ),
    ),
    # Fares of every shape that matters, one flight each, cheapest first.
    ("CDG", "JFK"): itineraries(
        # No checked bag; refundable for a fee, changes free (no penalty given);
        # the slice says changes are not allowed on it.
        Itinerary(
            (Flight("CDG", "JFK", "08:00", "10:30", "AF", "0006"),),
            "300.00",
            "AF",
            "Light",
            checked=(0,),
            carry_on=1,
            conditions={"change_before_departure": condition(False)},
            offer_conditions={
                "refund_before_departure": condition(True, "50.00", "GBP"),
                "change_before_departure": condition(True),
            },
        ),
        # One bag; not refundable, changes for a fee.
        Itinerary(
            (Flight("CDG", "JFK", "10:00", "12:30", "AF", "0008"),),
            "350.00",
            "AF",
            "Standard",
            checked=(1,),
            carry_on=1,
            offer_conditions={
                "refund_before_departure": condition(False),
                "change_before_departure": condition(True, "75.00", "GBP"),
            },
        ),
        # Two bags for the first passenger, one for the second; nothing known
        # of the conditions; no brand.
        Itinerary(
            (Flight("CDG", "JFK", "12:00", "14:30", "AF", "0010"),),
            "400.00",
            "AF",
            None,
            checked=(2, 1),
        ),
        # Two bags; bags of no type listed for the second passenger.
        Itinerary(
            (Flight("CDG", "JFK", "14:00", "16:30", "AF", "0012"),),
            "450.00",
            "AF",
            "Flex",
            checked=(2, None),
            offer_conditions={
                "refund_before_departure": condition(True, "0.00", "GBP"),
                "change_before_departure": None,
            },
        ),
    ),
    ("ORK", "LHR"): itineraries(
        Itinerary((Flight("ORK", "LHR", "07:10", "08:30", "ZZ", "4010"),), "61.20", "ZZ"),
    ),
    ("LHR", "ORK"): itineraries(
        Itinerary((Flight("LHR", "ORK", "17:40", "19:00", "ZZ", "4011"),), "64.80", "ZZ"),
    ),
}


def zone(code):
    return zoneinfo.ZoneInfo(AIRPORTS[code][4])


def local_time(day: datetime.date, clock: str) -> datetime.datetime:
    hours, minutes = (int(part) for part in clock.split(":"))
    return datetime.datetime(day.year, day.month, day.day, hours, minutes)


def utc_of(code: str, local: datetime.datetime) -> datetime.datetime:
    return local.replace(tzinfo=zone(code)).astimezone(datetime.timezone.utc)


def flight_times(flight: Flight, day: datetime.date):
    """Local departure and arrival of `flight` flown on the slice date `day`."""
    departs = local_time(day + datetime.timedelta(days=flight.departure_day), flight.departs)
    arrives = local_time(day + datetime.timedelta(days=flight.arrival_day), flight.arrives)
    return departs, arrives


def iso_duration(seconds: int, padded: bool = False) -> str:
    hours, minutes = seconds // 3600, seconds % 3600 // 60
    if padded:
        return "PT{:02d}H{:02d}M".format(hours, minutes)
    return (
        "PT" + ("{}H".format(hours) if hours else "") + ("{}M".format(minutes) if minutes else "")
    )


def slice_seconds(itinerary: Itinerary, day: datetime.date) -> int:
    first, last = itinerary.flights[0], itinerary.flights[-1]
    departs = utc_of(first.origin, flight_times(first, day)[0])
    arrives = utc_of(last.destination, flight_times(last, day)[1])
    return int((arrives - departs).total_seconds())


def short_id(prefix: str, *parts) -> str:
    digest = hashlib.sha256("|".join(str(part) for part in parts).encode()).hexdigest()
    return prefix + "0000" + digest[:22]


def place(code: str) -> dict:
    name, city_name, city_code, country, time_zone = AIRPORTS[code]
    city = None
    if city_code is not None:
        city = {
            "type": "city",
            "id": "cit_{}_{}".format(city_code.lower(), country.lower()),
            "iata_code": city_code,
            "name": city_name,
            "iata_country_code": country,
            "time_zone": None,
            "latitude": None,
            "longitude": None,
            "icao_code": None,
            "iata_city_code": city_code,
            "city_name": None,
        }
    return {
        "type": "airport",
        "id": "arp_{}_{}".format(code.lower(), country.lower()),
        "iata_code": code,
        "icao_code": None,
        "name": name,
        "city_name": city_name,
        "iata_city_code": city_code,
        "iata_country_code": country,
        "latitude": 51.47,
        "longitude": -0.45,
        "time_zone": time_zone,
        "city": city,
        "airports": None,
    }


def airline(code: Optional[str]) -> dict:
    ident, name = AIRLINES[code]
    return {
        "id": ident,
        "name": name,
        "iata_code": code,
        "logo_symbol_url": None,
        "logo_lockup_url": None,
        "conditions_of_carriage_url": None,
    }


def baggages(itinerary: Optional[Itinerary], number: int) -> List[dict]:
    if itinerary is None:
        return [{"type": "checked", "quantity": 1}]
    checked = itinerary.checked[number % len(itinerary.checked)]
    bags = [] if checked is None else [{"type": "checked", "quantity": checked}]
    if itinerary.carry_on is not None:
        bags.append({"type": "carry_on", "quantity": itinerary.carry_on})
    return bags


def segment_json(
    flight: Flight,
    day: datetime.date,
    passengers: List[dict],
    cabin,
    itinerary: Optional[Itinerary] = None,
) -> dict:
    departs, arrives = flight_times(flight, day)
    seconds = (utc_of(flight.destination, arrives) - utc_of(flight.origin, departs)).seconds
    operator = flight.operator or flight.carrier
    operator_number = flight.number if flight.operator_number == "same" else flight.operator_number
    return {
        "id": short_id("seg_", flight, day),
        "origin": place(flight.origin),
        "destination": place(flight.destination),
        "origin_terminal": "2" if flight.origin == "LHR" else None,
        "destination_terminal": None,
        "departing_at": departs.isoformat(),
        "arriving_at": arrives.isoformat(),
        "duration": iso_duration(seconds, padded=flight.carrier == "BA"),
        "distance": None,
        "marketing_carrier": airline(flight.carrier),
        "marketing_carrier_flight_number": flight.number,
        "operating_carrier": airline(operator),
        "operating_carrier_flight_number": operator_number,
        "aircraft": (
            None
            if flight.aircraft is None
            else {
                "id": "arc_00009VMF8AhXSSRnQDI6H" + flight.aircraft[0][0],
                "iata_code": flight.aircraft[0],
                "name": flight.aircraft[1],
            }
        ),
        "stops": [],
        "passengers": [
            {
                "passenger_id": passenger["id"],
                "cabin_class": cabin or "economy",
                "cabin_class_marketing_name": (cabin or "economy").replace("_", " ").title(),
                "fare_basis_code": "Y20LGTN2",
                "baggages": baggages(itinerary, number),
            }
            for number, passenger in enumerate(passengers)
        ],
    }


def slice_json(itinerary: Itinerary, day: datetime.date, passengers, cabin) -> dict:
    first, last = itinerary.flights[0], itinerary.flights[-1]
    return {
        "id": short_id("sli_", itinerary, day),
        "origin_type": "airport",
        "destination_type": "airport",
        "origin": place(first.origin),
        "destination": place(last.destination),
        "duration": iso_duration(slice_seconds(itinerary, day)),
        "fare_brand_name": itinerary.brand,
        "conditions": itinerary.conditions or NO_CONDITIONS,
        "segments": [segment_json(f, day, passengers, cabin, itinerary) for f in itinerary.flights],
    }


def passenger_json(request_id: str, number: int, given: dict) -> dict:
    age = given.get("age")
    kind = given.get("type") or (
        "infant_without_seat" if age < 2 else "child" if age < 18 else "adult"
    )
    return {
        "id": short_id("pas_", request_id, number),
        "type": kind,
        "age": age,
        "given_name": None,
        "family_name": None,
        "fare_type": None,
        "loyalty_programme_accounts": [],
    }


def fare_total(choice: Tuple[Itinerary, ...], passengers: List[dict]) -> decimal.Decimal:
    """The whole price: each slice's fare for every passenger but infants
    without a seat, who pay a tenth."""
    fare = sum(decimal.Decimal(itinerary.fare) for itinerary in choice)
    payers = sum(1 for p in passengers if p["type"] != "infant_without_seat")
    infants = len(passengers) - payers
    return (fare * payers + fare * infants / 10).quantize(decimal.Decimal("0.01"))


def window_passes(window, local: datetime.datetime) -> bool:
    if not window:
        return True
    clock = local.strftime("%H:%M")
    return window["from"] <= clock <= window["to"]


def slice_options(requested: dict, max_connections: int) -> List[Itinerary]:
    """The itineraries of the timetable that fly a requested slice."""
    day = datetime.date.fromisoformat(requested["departure_date"])
    options = []
    for itinerary in TIMETABLE.get((requested["origin"], requested["destination"]), ()):
        first, last = itinerary.flights[0], itinerary.flights[-1]
        if len(itinerary.flights) - 1 > max_connections:
            continue
        if not window_passes(requested.get("departure_time"), flight_times(first, day)[0]):
            continue
        if not window_passes(requested.get("arrival_time"), flight_times(last, day)[1]):
            continue
        options.append(itinerary)
    return options


def fifteen_minutes_after(created: str) -> str:
    """When an offer made at `created` expires: Duffel's offers last 15 minutes."""
    made = datetime.datetime.strptime(created, "%Y-%m-%dT%H:%M:%S.%fZ")
    return (made + datetime.timedelta(minutes=15)).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def offers_for(request_id: str, data: dict, currency: str, created: str) -> List[dict]:
    """Every offer for an offer request: each combination of the slices' itineraries."""
    max_connections = data.get("max_connections", 1)
    if max_connections is None:
        max_connections = 1
    choices = [()]
    for requested in data["slices"]:
        choices = [c + (o,) for c in choices for o in slice_options(requested, max_connections)]
    passengers = [passenger_json(request_id, n, p) for n, p in enumerate(data["passengers"])]
    cabin = data.get("cabin_class")
    offers = []
    for choice in choices:
        if not choice:
            continue
        total = fare_total(choice, passengers)
        tax = (total * decimal.Decimal("0.12")).quantize(decimal.Decimal("0.01"))
        days = [datetime.date.fromisoformat(s["departure_date"]) for s in data["slices"]]
        slices = [slice_json(i, d, passengers, cabin) for i, d in zip(choice, days)]
        offers.append(
            {
                "id": short_id("off_", request_id, choice),
                "live_mode": False,
                "partial": False,
                "created_at": created,
                "updated_at": created,
                "expires_at": fifteen_minutes_after(created),
                "total_amount": str(total),
                "total_currency": currency,
                "base_amount": str(total - tax),
                "base_currency": currency,
                "tax_amount": str(tax),
                "tax_currency": currency,
                "total_emissions_kg": "512",
                "owner": airline(choice[0].owner),
                "passengers": passengers,
                "slices": slices,
                "conditions": choice[0].offer_conditions or NO_CONDITIONS,
                "payment_requirements": {
                    "requires_instant_payment": True,
                    "price_guarantee_expires_at": None,
                    "payment_required_by": None,
                },
                "supported_passenger_identity_document_types": [],
                "passenger_identity_documents_required": False,
            }
        )
    return offers


def offer_seconds(offer: dict) -> int:
    total = 0
    for item in offer["slices"]:
        found = re.match(r"PT(?:(\d+)H)?(?:(\d+)M)?", item["duration"])
        total += int(found.group(1) or 0) * 3600 + int(found.group(2) or 0) * 60
    return total


SORTS = {
    "total_amount": lambda offer: (decimal.Decimal(offer["total_amount"]), offer["id"]),
    "total_duration": lambda offer: (offer_seconds(offer), offer["id"]),
}


class DuffelError(Exception):
    def __init__(self, status, kind, code, title, message, pointer=None):
        super().__init__(message)
        self.status = status
        self.item = {
            "type": kind,
            "code": code,
            "title": title,
            "message": message,
            "documentation_url": DOCS,
        }
        if pointer is not None:
            self.item["source"] = {"field": pointer.strip("/").split("/")[-1], "pointer": pointer}


def required(field):
    return DuffelError(
        422, "validation_error", "validation_required", "Required field",
        "Field '{}' can't be blank".format(field), "/" + field,
    )  # fmt: skip


def not_found():
    return DuffelError(
        404, "invalid_request_error", "not_found", "Not found",
        "The resource you are trying to access does not exist.",
    )  # fmt: skip


def invalid(message, pointer, code="validation_format"):
    return DuffelError(422, "validation_error", code, "Invalid field", message, pointer)


CLOCK = re.compile(r"([01]\d|2[0-3]):[0-5]\d\Z")
IATA = re.compile(r"[A-Z]{3}\Z")
DATA_KEYS = {
    "slices",
    "passengers",
    "cabin_class",
    "max_connections",
    "private_fares",
    "include_split_ticket",
    "airline_credit_ids",
}


def check_offer_request(data, today: datetime.date) -> None:
    """Duffel's validation of an offer request's data."""
    if not isinstance(data, dict):
        raise DuffelError(
            400,
            "invalid_request_error",
            "invalid_data_param",
            "Invalid data",
            "'data' must be an object",
        )
    unknown = sorted(set(data) - DATA_KEYS)
    if unknown:
        raise invalid(
            "Field '{}' is not allowed".format(unknown[0]), "/" + unknown[0], "unknown_field"
        )
    slices = data.get("slices")
    if not isinstance(slices, list) or not slices:
        raise required("slices")
    for number, item in enumerate(slices):
        where = "/slices/{}/".format(number)
        if not isinstance(item, dict):
            raise invalid("A slice must be an object", where.rstrip("/"))
        extra = sorted(
            set(item)
            - {"origin", "destination", "departure_date", "departure_time", "arrival_time"}
        )
        if extra:
            raise invalid(
                "Field '{}' is not allowed".format(extra[0]), where + extra[0], "unknown_field"
            )
        for key in ("origin", "destination"):
            if not isinstance(item.get(key), str) or not IATA.match(item[key]):
                raise invalid("Field '{}' must be an IATA code".format(key), where + key)
        try:
            day = datetime.date.fromisoformat(item.get("departure_date"))
        except (TypeError, ValueError):
            raise invalid(
                "Field 'departure_date' must be a date", where + "departure_date"
            ) from None
        if day < today:
            raise invalid(
                "Field 'departure_date' must be after {}".format(
                    today - datetime.timedelta(days=1)
                ),
                where + "departure_date",
                "invalid_date",
            )
        for key in ("departure_time", "arrival_time"):
            window = item.get(key)
            if window is None:
                continue
            if (
                not isinstance(window, dict)
                or set(window) != {"from", "to"}
                or not all(isinstance(window[k], str) and CLOCK.match(window[k]) for k in window)
            ):
                raise invalid(
                    "Field '{}' must have 'from' and 'to' times HH:MM".format(key), where + key
                )
    passengers = data.get("passengers")
    if not isinstance(passengers, list) or not passengers:
        raise required("passengers")
    for number, passenger in enumerate(passengers):
        where = "/passengers/{}".format(number)
        if not isinstance(passenger, dict) or ("type" in passenger) == ("age" in passenger):
            raise invalid("A passenger needs either a type or an age, not both", where)
        if "type" in passenger and passenger["type"] != "adult":
            raise invalid("Field 'type' must be adult", where + "/type")
        if "age" in passenger and not (
            isinstance(passenger["age"], int)
            and not isinstance(passenger["age"], bool)
            and 0 <= passenger["age"] < 18
        ):
            raise invalid("Field 'age' must be a whole number from 0 to 17", where + "/age")
    if data.get("cabin_class") not in (None, "first", "business", "premium_economy", "economy"):
        raise invalid("Field 'cabin_class' is not a cabin class", "/cabin_class")
    if "max_connections" in data and data["max_connections"] not in (0, 1, 2):
        raise invalid("Field 'max_connections' must be 0, 1 or 2", "/max_connections")


class FakeDuffel:
    """Duffel on loopback. `url` is its base URL while `serving()`.

    `fail(method, *faults)` queues faults for the next requests of that
    method, one per request: a status with Duffel's error body
    (`("error", status, type, code, message)`), `("rate_limited", headers)`,
    `"html_502"`, `"truncated"`, `"not_json"`, `"broken_gzip"`, `("slow",
    seconds)` and `"none"` (an ordinary answer).
    """

    def __init__(self, currency="GBP"):
        self.currency = currency
        self.tokens = {TOKEN, LIVE_TOKEN}
        self.expired = {EXPIRED_TOKEN}
        self.posts = []
        self.gets = []
        self.faults = {"POST": [], "GET": []}
        self.offer_requests = {}
        self.remaining = 60
        self.lock = threading.Lock()
        self.release = threading.Event()
        self.url = None

    def fail(self, method, *faults):
        self.faults[method].extend(faults)

    # -- requests --------------------------------------------------------

    def handle(self, handler, method):
        parts = urlsplit(handler.path)
        params = dict(parse_qsl(parts.query, keep_blank_values=True))
        length = int(handler.headers.get("Content-Length") or 0)
        raw = handler.rfile.read(length) if length else b""
        record = {
            "path": parts.path,
            "params": params,
            "headers": dict(handler.headers.items()),
            "body": raw,
        }
        with self.lock:
            (self.posts if method == "POST" else self.gets).append(record)
            fault = self.faults[method].pop(0) if self.faults[method] else None
            self.remaining = max(self.remaining - 1, 0)
        if fault is not None and fault != "none" and self.broken(handler, fault):
            return
        try:
            self.check_headers(handler, method)
            if method == "POST" and parts.path == "/air/offer_requests":
                status, document = 201, self.create(params, raw)
            elif method == "GET" and parts.path == "/air/offers":
                status, document = 200, self.list_offers(params)
            else:
                raise not_found()
        except DuffelError as error:
            status, document = error.status, self.errors(error)
        self.send(handler, status, json.dumps(document).encode("utf-8"))

    def check_headers(self, handler, method):
        headers = handler.headers
        authorization = headers.get("Authorization")
        if authorization is None:
            raise DuffelError(
                401, "authentication_error", "missing_authorization_header", "Missing authorization header",
                "The 'Authorization' header needs to be set and contain a valid API token.",
            )  # fmt: skip
        scheme, _, token = authorization.partition(" ")
        if scheme != "Bearer" or not token:
            raise DuffelError(
                401,
                "authentication_error",
                "invalid_authorization_header",
                "Invalid authorization header",
                "The 'Authorization' header must be 'Bearer <token>'.",
            )
        if token in self.expired:
            raise DuffelError(
                401,
                "authentication_error",
                "expired_access_token",
                "Expired access token",
                "The access token you provided has expired.",
            )
        if token not in self.tokens:
            raise DuffelError(
                401,
                "authentication_error",
                "access_token_not_found",
                "Access token not found",
                "The access token used is not valid.",
            )
        version = headers.get("Duffel-Version")
        if version is None:
            raise DuffelError(
                400,
                "invalid_request_error",
                "missing_version_header",
                "Missing version header",
                "The 'Duffel-Version' header needs to be set.",
            )
        if version in ("v1", "beta"):
            raise DuffelError(
                400,
                "invalid_request_error",
                "unsupported_version",
                "Unsupported version",
                "The version {} is no longer supported, please upgrade to v2.".format(version),
            )
        if version != "v2":
            raise DuffelError(
                400,
                "invalid_request_error",
                "invalid_version_header",
                "Invalid version header",
                "The 'Duffel-Version' header is not a known version.",
            )
        if headers.get("Accept") != "application/json":
            raise DuffelError(
                406,
                "invalid_request_error",
                "unsupported_format",
                "Unsupported format",
                "Only 'application/json' is supported in the 'Accept' header.",
            )
        if method == "POST":
            content_type = headers.get("Content-Type")
            if content_type is None:
                raise DuffelError(
                    400,
                    "invalid_request_error",
                    "missing_content_type_header",
                    "Missing content type",
                    "The 'Content-Type' header needs to be set to 'application/json'.",
                )
            if content_type.split(";")[0].strip() != "application/json":
                raise DuffelError(
                    400,
                    "invalid_request_error",
                    "invalid_content_type_header",
                    "Invalid content type",
                    "The 'Content-Type' header must be 'application/json'.",
                )

    def create(self, params, raw):
        try:
            document = json.loads(raw.decode("utf-8"))
        except ValueError:
            raise DuffelError(
                400,
                "invalid_request_error",
                "malformed_data_param",
                "Malformed data",
                "The request body is not valid JSON.",
            ) from None
        if not isinstance(document, dict) or "data" not in document:
            raise DuffelError(
                400,
                "invalid_request_error",
                "missing_data_param",
                "Missing data",
                "The request body must have a 'data' object.",
            )
        data = document["data"]
        if params.get("view", "offers") != "offers":
            # The grouped shape (view=itineraries) is Duffel's on request only,
            # and a search client never asks for it.
            raise DuffelError(
                400,
                "invalid_request_error",
                "bad_request",
                "Bad request",
                "This imitation serves the offers view only.",
            )
        check_offer_request(data, datetime.datetime.now(datetime.timezone.utc).date())
        with self.lock:
            request_id = short_id("orq_", len(self.offer_requests), raw)
            created = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")
            offers = offers_for(request_id, data, self.currency, created)
            self.offer_requests[request_id] = offers
        echo = {
            "id": request_id,
            "live_mode": False,
            "created_at": created,
            "cabin_class": data.get("cabin_class"),
            "client_key": "SFMyNTY.g2gDbQAAACQ",
            "slices": [
                {
                    "origin_type": "airport",
                    "destination_type": "airport",
                    "departure_date": item["departure_date"],
                    "origin": place(item["origin"])
                    if item["origin"] in AIRPORTS
                    else {"iata_code": item["origin"]},
                    "destination": place(item["destination"])
                    if item["destination"] in AIRPORTS
                    else {"iata_code": item["destination"]},
                }
                for item in data["slices"]
            ],
            "passengers": [
                passenger_json(request_id, n, p) for n, p in enumerate(data["passengers"])
            ],
        }
        if params.get("return_offers", "true") != "false":
            echo["offers"] = offers
        return {"data": echo}

    def list_offers(self, params):
        request_id = params.get("offer_request_id")
        if not request_id:
            raise DuffelError(
                422,
                "validation_error",
                "validation_required",
                "Required field",
                "Field 'offer_request_id' can't be blank",
                "/offer_request_id",
            )
        if request_id not in self.offer_requests:
            raise not_found()
        offers = list(self.offer_requests[request_id])
        sort = params.get("sort")
        if sort is not None:
            if sort.lstrip("-") not in SORTS:
                raise invalid("Field 'sort' must be total_amount or total_duration", "/sort")
            offers.sort(key=SORTS[sort.lstrip("-")], reverse=sort.startswith("-"))
        else:
            offers.sort(key=lambda offer: offer["id"])
        if "max_connections" in params:
            most = int(params["max_connections"])
            offers = [o for o in offers if all(len(s["segments"]) - 1 <= most for s in o["slices"])]
        limit = params.get("limit", "50")
        if not limit.isdigit() or not 1 <= int(limit) <= 200:
            raise invalid("Field 'limit' must be between 1 and 200", "/limit")
        start = 0
        if "after" in params:
            try:
                start = int(base64.b64decode(params["after"]).decode().partition(":")[2])
            except ValueError:
                raise invalid("Field 'after' is not a valid cursor", "/after") from None
        page = offers[start : start + int(limit)]
        end = start + len(page)
        after = (
            base64.b64encode("g3QAAAAB:{}".format(end).encode()).decode()
            if end < len(offers)
            else None
        )
        before = base64.b64encode("g3QAAAAB:{}".format(start).encode()).decode() if start else None
        return {"data": page, "meta": {"limit": int(limit), "after": after, "before": before}}

    def errors(self, error):
        return {
            "errors": [error.item],
            "meta": {"status": error.status, "request_id": "FAKE" + str(time.monotonic_ns())},
        }

    # -- answers ---------------------------------------------------------

    def rate_headers(self):
        reset = email.utils.formatdate(time.time() + 60, usegmt=True)
        return {
            "ratelimit-limit": "60",
            "ratelimit-remaining": str(self.remaining),
            "ratelimit-reset": reset,
            "x-request-id": "FAKE" + str(time.monotonic_ns()),
        }

    def send(
        self, handler, status, body, content_type="application/json; charset=utf-8", headers=None
    ):
        gzipped = "gzip" in (handler.headers.get("Accept-Encoding") or "")
        if gzipped:
            body = gzip.compress(body)
        handler.send_response(status)
        handler.send_header("Content-Type", content_type)
        if gzipped:
            handler.send_header("Content-Encoding", "gzip")
        for name, value in dict(self.rate_headers(), **(headers or {})).items():
            if value is not None:  # None: a header this answer leaves out
                handler.send_header(name, value)
        handler.send_header("Content-Length", str(len(body)))
        handler.end_headers()
        handler.wfile.write(body)

    def broken(self, handler, fault) -> bool:
        """Answer with `fault`; False where the fault only delays the answer."""
        kind = fault[0] if isinstance(fault, tuple) else fault
        if kind == "error":
            _, status, error_type, code, message = fault
            error = DuffelError(
                status, error_type, code, code.replace("_", " ").capitalize(), message
            )
            self.send(handler, status, json.dumps(self.errors(error)).encode())
        elif kind == "rate_limited":
            error = DuffelError(
                429,
                "rate_limit_error",
                "rate_limit_exceeded",
                "Rate limit exceeded",
                "Too many requests hit the API too quickly. Please retry after the time in ratelimit-reset.",
            )
            headers = dict(fault[1], **{"ratelimit-remaining": "0"})
            self.send(handler, 429, json.dumps(self.errors(error)).encode(), headers=headers)
        elif kind == "html_502":
            page = b"<html><head><title>502 Server Error</title></head><body><h1>Error: Server Error</h1><h2>The server encountered a temporary error and could not complete your request.<p>Please try again in 30 seconds.</h2></body></html>"
            self.send(handler, 502, page, "text/html; charset=UTF-8")
        elif kind == "not_json":
            self.send(
                handler,
                200,
                b"upstream connect error or disconnect/reset before headers",
                "text/plain",
            )
        elif kind == "broken_gzip":
            handler.send_response(200)
            handler.send_header("Content-Type", "application/json")
            body = b"\x1f\x8b\x08\x00not really gzip at all"
            handler.send_header("Content-Encoding", "gzip")
            handler.send_header("Content-Length", str(len(body)))
            handler.end_headers()
            handler.wfile.write(body)
        elif kind == "truncated":
            body = json.dumps({"data": {"id": "orq_0000Truncated", "slices": []}}).encode() * 20
            handler.send_response(201)
            handler.send_header("Content-Type", "application/json")
            handler.send_header("Content-Length", str(len(body)))
            handler.end_headers()
            handler.wfile.write(body[: len(body) // 3])
            handler.wfile.flush()
            handler.connection.shutdown(socket.SHUT_RDWR)
        elif kind == "hang_up":  # the connection closed before any answer
            handler.close_connection = True
            handler.connection.shutdown(socket.SHUT_RDWR)
        elif kind == "slow":
            self.release.wait(fault[1])
            return False
        else:
            raise ValueError("unknown fault {!r}".format(fault))
        return True

    # -- serving ---------------------------------------------------------

    @contextlib.contextmanager
    def serving(self):
        fake = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                fake.handle(self, "POST")

            def do_GET(self):
                fake.handle(self, "GET")

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True

            def handle_error(self, request, client_address):
                pass  # a client that gave up on a slow answer: nothing to report

        with running(Server(("127.0.0.1", 0), Handler), self.release) as server:
            self.url = "http://127.0.0.1:{}".format(server.server_address[1])
            yield self

    # -- what tests read -------------------------------------------------

    def bodies(self):
        return [json.loads(record["body"].decode("utf-8")) for record in self.posts]


def timetable(origin, destination):
    return TIMETABLE.get((origin, destination), ())
