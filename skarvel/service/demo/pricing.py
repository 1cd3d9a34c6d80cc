"""Every price of the demo: fares by distance, carrier, season, weekday and
hour, and the fixed exchange rates that convert them.

A service's fare (`base_fare`) is fixed for the flights it schedules; each
day's price (`day_price`) scales it by the season, the weekday, the local
hour of departure and a random factor drawn for that day.
"""

from typing import Dict

# Fare of a service, in euros: a fixed part and a part per km flown,
# scaled by the carrier: a factor from LOW to LOW + SPREAD, fixed per carrier.
BASE_FARE_EUR = 35.0
FARE_PER_KM_EUR = 0.085
CARRIER_FACTOR_LOW = 0.85
CARRIER_FACTOR_SPREAD = 0.4
# Connections are sold below the sum of their sectors: the km flown count this much.
CONNECTION_KM_FACTOR = 0.92

# Season and weekday of the travel day.
WEEKDAY_FACTOR = (0.95, 0.88, 0.86, 0.97, 1.15, 1.02, 1.12)  # Mon..Sun
MONTH_FACTOR = (0.86, 0.84, 0.95, 1.02, 1.0, 1.1, 1.22, 1.24, 1.0, 0.95, 0.88, 1.15)
# Local hour of departure: early and early-evening flights cost more, late ones less.
PEAK_HOURS = ((0, 8), (16, 19))
PEAK_FACTOR = 1.12
LATE_HOUR = 21
LATE_FACTOR = 0.86
# A day's random factor, drawn for every service and day.
DAY_NOISE = (0.85, 1.25)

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
}  # fmt: skip
# Listed after the requested currency in every "conversion".
CONVERSION_CURRENCIES = ("EUR", "USD", "GBP")


def base_fare(priced_km: float, carrier_share: float) -> float:
    """A service's fare in euros; `carrier_share` (0 to 1) places the
    carrier's factor in its range."""
    return (BASE_FARE_EUR + FARE_PER_KM_EUR * priced_km) * (
        CARRIER_FACTOR_LOW + CARRIER_FACTOR_SPREAD * carrier_share
    )


def connection_km(flown_km: float) -> float:
    return flown_km * CONNECTION_KM_FACTOR


def draw_day_noise(rng) -> float:
    return rng.uniform(*DAY_NOISE)


def hour_factor(local_hour: int) -> float:
    if any(start <= local_hour < end for start, end in PEAK_HOURS):
        return PEAK_FACTOR
    if local_hour >= LATE_HOUR:
        return LATE_FACTOR
    return 1.0


def day_price(fare: float, day, noise: float, local_hour: int) -> float:
    """The price in euros of one flight of a service on `day`."""
    season = WEEKDAY_FACTOR[day.weekday()] * MONTH_FACTOR[day.month - 1]
    return fare * season * noise * hour_factor(local_hour)


def has_rate(currency: str) -> bool:
    return currency in EXCHANGE_RATES


def conversion(price_eur: float, currency: str) -> Dict[str, int]:
    """The price in `currency` first, then in the usual others, rounded."""
    codes = [currency] + [code for code in CONVERSION_CURRENCIES if code != currency]
    return {code: int(round(price_eur * EXCHANGE_RATES[code])) for code in codes}


# Cabins: the fare of the economy cabin times this.
CABIN_FACTOR = {"economy": 1.0, "premium": 1.7, "business": 3.6, "first": 6.0}
# Children pay part of an adult's fare: infants on a lap, then children;
# from this age on a passenger pays the adult fare.
INFANT_FARE_SHARE = 0.1
CHILD_FARE_SHARE = 0.75
ADULT_FARE_AGE = 12


def passenger_factor(adults: int, children=()) -> float:
    """How many adult fares the passengers pay together."""
    factor: float = adults
    for age in children:
        if age < 2:
            factor += INFANT_FARE_SHARE
        elif age < ADULT_FARE_AGE:
            factor += CHILD_FARE_SHARE
        else:
            factor += 1
    return factor


def cabin_factor(cabin) -> float:
    return CABIN_FACTOR[cabin or "economy"]


# Fare families: each flight is sold in a carrier's families (see `fares`),
# the basic one at the day's price and the others at this many times it.
FAMILY_FACTOR = {"basic": 1.0, "standard": 1.25, "flex": 1.7}
# What a change or refund costs each adult, in euros; children pay it too.
CHANGE_FEE_EUR = {"standard": 60.0, "flex": 0.0}
REFUND_FEE_EUR = {"flex": 0.0}


def penalty(fee_eur: float, passengers: float, currency: str) -> str:
    """A fee for all passengers in `currency`, as decimal text ("120.00")."""
    return "{:.2f}".format(fee_eur * passengers * EXCHANGE_RATES[currency])
