"""The search protocol between skarvel and a flight-search service.

One HTTP GET of ``SEARCH_PATH`` with the query parameters below; the answer
is a JSON object with a ``data`` list of itineraries (see the README). The
command, its help texts and the built-in service all take their names,
choices and limits from here.
"""

import datetime
from typing import Optional

SEARCH_PATH = "/search"

# Query parameters.
FLY_FROM = "fly_from"
FLY_TO = "fly_to"
DATE_FROM = "date_from"
DATE_TO = "date_to"
RETURN_FROM = "return_from"
RETURN_TO = "return_to"
FLIGHT_TYPE = "flight_type"
CURRENCY = "curr"
LIMIT = "limit"
SORT = "sort"
ADULTS = "adults"
# Optional filters: each narrows the itineraries; a service that cannot
# honour one refuses the query (status 400) rather than ignore it.
MAX_STOPS = "max_stops"  # connections per leg, 0 for direct flights
MAX_PRICE = "max_price"  # total for all passengers, in `curr`
DEPART_WINDOW = "depart_window"  # "HH:MM-HH:MM", local time at the airport
ARRIVE_WINDOW = "arrive_window"
RETURN_DEPART_WINDOW = "return_depart_window"
RETURN_ARRIVE_WINDOW = "return_arrive_window"
CABIN = "cabin"
CHILDREN = "children"  # ages, comma-separated: "4,9"
# Only offers whose fares include at least this many checked bags for every
# passenger on every flight.
BAGS = "bags"
# "1": only offers whose own (offer-level) condition is known and allowed.
REFUNDABLE = "refundable"
CHANGEABLE = "changeable"
# "date": only the cheapest itinerary of each departure date (one-way) or
# of each pair of departure and return dates (round trip), by date.
CHEAPEST_PER = "cheapest_per"
TIME_WINDOWS = (DEPART_WINDOW, ARRIVE_WINDOW, RETURN_DEPART_WINDOW, RETURN_ARRIVE_WINDOW)
# A multi-city trip (`flight_type=multicity`) gives its legs in this one
# parameter instead of fly_from, fly_to and the dates: each leg
# "FROM:TO:FIRST:LAST" (its departure window, local dates at FROM), the legs
# in travel order, joined by LEG_SEPARATOR:
# "OSL:FCO:2027-03-14:2027-03-14,FCO:MAD:2027-03-18:2027-03-19".
# depart_window and arrive_window then hold for every leg.
MULTI_CITY_LEGS = "legs"
LEG_SEPARATOR = ","
LEG_PART_SEPARATOR = ":"
MIN_LEGS = 2
MAX_LEGS = 6
# Six legs of 29 characters and their separators: the one value allowed
# to be longer than MAX_VALUE_LENGTH.
MAX_LEGS_LENGTH = 200

# Nearby airports: fly_from and fly_to may each name several places,
# joined by PLACE_SEPARATOR ("OSL,TRF"). Every origin with every destination
# is one search of its own (the same pair both ways for a round trip), and
# the places' itineraries are ranked together; a service without nearby
# search refuses such a value as it refuses any code it does not know.
PLACE_SEPARATOR = ","
# The most searches (origin and destination pairs, times the date requests
# of each, as a source without date windows counts them) one query with
# several places may make.
MAX_PLACE_SEARCHES = 14
# The widest radius the command takes, in kilometres.
MAX_NEARBY_KM = 500

ROUND = "round"
ONE_WAY = "oneway"
MULTI_CITY = "multicity"
FLIGHT_TYPES = (ROUND, ONE_WAY, MULTI_CITY)

SORTS = ("price", "duration", "quality", "date")
DEFAULT_SORT = "price"

MIN_LIMIT = 1
MAX_LIMIT = 200
DEFAULT_LIMIT = 10

MIN_ADULTS = 1
MAX_ADULTS = 9
DEFAULT_ADULTS = 1
# Adults and children together.
MAX_PASSENGERS = 9
MAX_CHILD_AGE = 17
# Under this age a child travels on an adult's lap: one per adult.
INFANT_AGE = 2

MAX_STOPS_LIMIT = 3
MAX_BAGS = 3
# The value of a yes/no filter.
YES = "1"
CABINS = ("economy", "premium", "business", "first")
CHEAPEST_PER_CHOICES = ("date",)
TIME_WINDOW_SEPARATOR = "-"

DEFAULT_CURRENCY = "EUR"

DATE_FORMAT = "%Y-%m-%d"
# A date window is at most this many days long.
MAX_WINDOW_DAYS = 366
# Dates further ahead are refused: nobody sells them, and the return leg of
# a trip near year 9999 would leave the calendar.
MAX_DAYS_AHEAD = 3660

# What a service may refuse as too long.
MAX_QUERY_LENGTH = 2048
MAX_VALUE_LENGTH = 64

# The answer: keys of every itinerary and of every segment of its route.
ITINERARY_KEYS = ("fly_duration", "routes", "dTime", "aTime", "conversion", "route")
ROUND_TRIP_KEYS = ("return_duration",)
SEGMENT_KEYS = (
    "cityFrom",
    "flyFrom",
    "cityTo",
    "flyTo",
    "dTime",
    "aTime",
    "flight_no",
    "airline",
    "operating_carrier",
    "operating_flight_no",
    "return",
)
# Of each segment of a multi-city answer: the index of its leg in "routes"
# (0 for the first); "return" is 0 on every flight of such an answer.
SEGMENT_LEG = "leg"
# Optional keys of the fare, on every itinerary of the built-in service;
# another service may leave them out, and every value may be null (not known).
CONDITIONS = "conditions"  # itinerary and leg: {REFUND_BEFORE_DEPARTURE: C, CHANGE_...: C}
REFUND_BEFORE_DEPARTURE = "refund_before_departure"
CHANGE_BEFORE_DEPARTURE = "change_before_departure"
# C: null or {ALLOWED: bool, PENALTY_AMOUNT: "decimal text" | null, PENALTY_CURRENCY: ...}
ALLOWED = "allowed"
PENALTY_AMOUNT = "penalty_amount"
PENALTY_CURRENCY = "penalty_currency"
EMISSIONS_KG = "emissions_kg"
EXPIRES_AT = "expires_at"  # "YYYY-MM-DDTHH:MM:SSZ"
OFFER_ID = "offer_id"
LEGS = "legs"  # one object per leg, in the order of "routes"
FARE_BRAND = "fare_brand"
# Of each segment:
CABIN_KEY = "cabin"
CABIN_NAME = "cabin_name"
AIRCRAFT = "aircraft"
BAGGAGE = "baggage"  # {CHECKED: n | null, CARRY_ON: n | null}
CHECKED = "checked"
CARRY_ON = "carry_on"
SEGMENT_CABINS = ("economy", "premium_economy", "business", "first")
# Set on each itinerary of a `cheapest_per=date` answer: the dates it was
# searched for (YYYY-MM-DD, the departure's local date).
DEPARTURE_DATE = "departure_date"
RETURN_DATE = "return_date"
# Times are seconds since 1970 (UTC) and shown as calendar times, which end
# with the year 9999.
LATEST_TIME = 253402300799


def range_text(low: int, high: int) -> str:
    """How help texts and messages name an inclusive range of whole numbers."""
    return "{} to {}".format(low, high)


def date_requests(
    date_from: datetime.date,
    date_to: datetime.date,
    return_from: Optional[datetime.date] = None,
    return_to: Optional[datetime.date] = None,
) -> int:
    """How many searches of one date (one-way) or one pair of dates (round
    trip, the return not before the departure) the windows make."""
    departures = (date_to - date_from).days + 1
    if return_from is None or return_to is None:
        return departures
    count = 0
    for offset in range(departures):
        day = date_from + datetime.timedelta(days=offset)
        first = max(return_from, day)
        if first <= return_to:
            count += (return_to - first).days + 1
    return count
