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


def place_name(code: str) -> str:
    """A city's name for a metropolitan code, else the airport's city."""
    city = city_code(code)
    return city[0] if city is not None else datasets.city_of(code)


def _folded(text: str) -> str:
    decomposed = unicodedata.normalize("NFKD", text)
    return "".join(char for char in decomposed if not unicodedata.combining(char)).casefold()


def suggestions(text: str) -> List[str]:
    """Codes of the places whose city or name matches `text` ("oslo",
    "heathrow"): metropolitan codes and airports whose city is the text
    first, then airports whose name holds it."""
    wanted = _folded(text.strip())
    if len(wanted) < 3:
        return []
    found = [
        code
        for code, (city, _) in sorted(METROPOLITAN_CODES.items())
        if _folded(city) == wanted and city_code(code)
    ]
    by_city, by_name = [], []
    for code, record in sorted(datasets.airports().items()):
        if _folded(record.get("city") or "") == wanted:
            by_city.append(code)
        elif wanted in _folded(record.get("name") or ""):
            by_name.append(code)
    for code in found + by_city + by_name:
        if code not in found:
            found.append(code)
    return found[:MAX_SUGGESTIONS]
