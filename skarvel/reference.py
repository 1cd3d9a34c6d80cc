"""Reference data a search reads: airports and currencies.

Loaded once per process, on first use, and shared by the command's trip
checks and the built-in service.
"""

import functools
from typing import Dict, Optional


@functools.lru_cache(maxsize=None)
def airports() -> Dict[str, dict]:
    """IATA code -> airport record of the airportsdata package."""
    import airportsdata

    try:
        return airportsdata.load("IATA")
    except (TypeError, ValueError, KeyError):
        # Older releases are keyed by ICAO code only.
        return {
            record["iata"]: record for record in airportsdata.load().values() if record.get("iata")
        }


def is_airport(code: str) -> bool:
    return code in airports()


def city_of(code: str) -> str:
    """The city an airport serves, or its name where the data has no city."""
    record = airports()[code]
    return record.get("city") or record.get("name") or code


def currency_code(text: str) -> Optional[str]:
    """The ISO 4217 code `text` names (any case), or None."""
    code = text.strip().upper()
    if len(code) != 3 or not code.isalpha():
        return None
    import pycountry

    try:
        currency = pycountry.currencies.get(alpha_3=code)
    except KeyError:  # older pycountry raises instead of returning None
        currency = None
    return currency.alpha_3 if currency is not None else None
