"""Places a trip can start or end at: airports, and the metropolitan codes
that stand for every airport of a city (LON for Heathrow, Gatwick and the
others), and suggestions for a text that is neither."""

import unicodedata
from typing import List, Optional, Tuple

from . import datasets

# Metropolitan codes and the airports of each, largest first. A code that
# is also an airport's own code (OSL, BER, NGO) stays that airport.
METROPOLITAN_CODES = {
    "BHZ": ("Belo Horizonte", ("CNF", "PLU")),
    "BJS": ("Beijing", ("PEK", "PKX")),
    "BUE": ("Buenos Aires", ("EZE", "AEP")),
    "BUH": ("Bucharest", ("OTP", "BBU")),
    "CHI": ("Chicago", ("ORD", "MDW")),
    "DTT": ("Detroit", ("DTW",)),
    "EAP": ("Basel-Mulhouse", ("BSL", "MLH")),
    "JKT": ("Jakarta", ("CGK", "HLP")),
    "LON": ("London", ("LHR", "LGW", "STN", "LTN", "LCY", "SEN")),
    "MIL": ("Milan", ("MXP", "LIN", "BGY")),
    "MOW": ("Moscow", ("SVO", "DME", "VKO", "ZIA")),
    "NYC": ("New York", ("JFK", "EWR", "LGA")),
    "OSA": ("Osaka", ("KIX", "ITM", "UKB")),
    "PAR": ("Paris", ("CDG", "ORY", "BVA")),
    "REK": ("Reykjavik", ("KEF", "RKV")),
    "RIO": ("Rio de Janeiro", ("GIG", "SDU")),
    "ROM": ("Rome", ("FCO", "CIA")),
    "SAO": ("Sao Paulo", ("GRU", "CGH", "VCP")),
    "SEL": ("Seoul", ("ICN", "GMP")),
    "SPK": ("Sapporo", ("CTS", "OKD")),
    "STO": ("Stockholm", ("ARN", "BMA", "NYO", "VST")),
    "TCI": ("Tenerife", ("TFS", "TFN")),
    "TYO": ("Tokyo", ("HND", "NRT")),
    "WAS": ("Washington", ("IAD", "DCA", "BWI")),
    "YEA": ("Edmonton", ("YEG",)),
    "YMQ": ("Montreal", ("YUL", "YMX")),
    "YTO": ("Toronto", ("YYZ", "YTZ")),
}
MAX_SUGGESTIONS = 8


def city_code(code: str) -> Optional[Tuple[str, Tuple[str, ...]]]:
    """(city, its known airports) for a metropolitan code, else None."""
    if code in METROPOLITAN_CODES and not datasets.is_airport(code):
        city, members = METROPOLITAN_CODES[code]
        known = tuple(member for member in members if datasets.is_airport(member))
        if known:
            return city, known
    return None


def is_place(code: str) -> bool:
    return datasets.is_airport(code) or city_code(code) is not None


def airports_of(code: str) -> Tuple[str, ...]:
    """The airports a place code stands for: itself, or a city's airports."""
    city = city_code(code)
    return city[1] if city is not None else (code,)


def distinct(origin: str, destination: str) -> bool:
    """Whether two places make a trip: not the same, and sharing no airport."""
    return origin != destination and not set(airports_of(origin)) & set(airports_of(destination))


def place_name(code: str) -> str:
    """A city's name for a metropolitan code, else the airport's city."""
    city = city_code(code)
    return city[0] if city is not None else datasets.city_of(code)


def _folded(text: str) -> str:
    decomposed = unicodedata.normalize("NFKD", text)
    return "".join(char for char in decomposed if not unicodedata.combining(char)).casefold()


def city_of_airport(code: str) -> Optional[str]:
    """The metropolitan code whose city `code` is an airport of, else None."""
    for city, (_, members) in sorted(METROPOLITAN_CODES.items()):
        if code in members and code != city and city_code(city):
            return city
    return None


def _words(text: str) -> List[str]:
    return "".join(char if char.isalnum() else " " for char in _folded(text)).split()


def _starts_words(wanted: List[str], text: str) -> bool:
    """Whether the words of `text` hold the words of `wanted` in a row, the
    last one matched from its start ("rome" is in "Rome Ciampino" and "gat"
    in "London Gatwick", but "rome" is not in "Aerodrome")."""
    words = _words(text)
    count = len(wanted)
    for start in range(len(words) - count + 1):
        here = words[start : start + count]
        if here[:-1] == wanted[:-1] and here[-1].startswith(wanted[-1]):
            return True
    return False


def suggestions(text: str) -> List[str]:
    """Codes of the places whose city or name matches `text` ("oslo",
    "heathrow"): a metropolitan code of that city and its airports first,
    then airports whose city is the text, then airports with a word of
    their name starting with it."""
    wanted = _folded(text.strip())
    if len(wanted) < 3:
        return []
    words = _words(wanted)
    if not words:
        return []
    found: List[str] = []
    for code, (city, _) in sorted(METROPOLITAN_CODES.items()):
        known = city_code(code)
        if known and _words(city) == words:
            found.append(code)
            found.extend(known[1])
    by_city, by_name = [], []
    for code, record in sorted(datasets.airports().items()):
        if _words(record.get("city") or "") == words:
            by_city.append(code)
        elif _starts_words(words, record.get("name") or ""):
            by_name.append(code)
    for code in by_city + by_name:
        if code not in found:
            found.append(code)
    return found[:MAX_SUGGESTIONS]
