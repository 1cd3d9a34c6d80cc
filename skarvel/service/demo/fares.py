"""The demo's fare families and what each flight is flown with.

Every carrier sells its flights in two or three families, under brand
names of its own: a basic fare (a carry-on only, no changes, no refund) at
some carriers, a standard one (a checked bag, changes for a fee, no
refund) and a flexible one (two checked bags, free changes, refundable),
priced apart (`pricing.FAMILY_FACTOR`). Both legs of a round trip are sold
in one family. Emissions follow the distance flown and the cabin; the
aircraft the distance.
"""

import functools
from typing import NamedTuple, Optional, Tuple

from . import pricing
from .schedules import stable_seed

# Brand names of the three families, one set per carrier.
BRAND_NAMES = (
    ("Light", "Classic", "Flex"),
    ("Basic", "Standard", "Flexible"),
    ("Saver", "Value", "Freedom"),
    ("Go", "Plus", "Premium Flex"),
)
# Share of the carriers that sell a basic fare.
BASIC_SHARE = 0.6

# Carbon dioxide per passenger and km flown in economy, and each cabin's
# multiple of it (a larger seat carries more of the aircraft).
CO2_KG_PER_KM = 0.09
CABIN_EMISSIONS = {"economy": 1.0, "premium": 1.6, "business": 2.9, "first": 4.0}
# The protocol's name of each cabin of a query.
SEGMENT_CABIN = {
    "economy": "economy",
    "premium": "premium_economy",
    "business": "business",
    "first": "first",
}
CABIN_NAME = {
    "economy": "Economy",
    "premium": "Premium Economy",
    "business": "Business",
    "first": "First",
}
# Aircraft by the longest distance they fly here, in km.
AIRCRAFT = (
    (800, "ATR 72-600"),
    (2500, "Airbus A320neo"),
    (4500, "Boeing 737 MAX 8"),
    (9000, "Airbus A330-900"),
    (13000, "Boeing 787-9"),
    (20000, "Airbus A350-1000"),
)


class Family(NamedTuple):
    key: str  # basic, standard or flex
    brand: str
    checked: int
    carry_on: int
    changeable: bool
    refundable: bool


@functools.lru_cache(maxsize=None)
def families_of(carrier: str) -> Tuple[Family, ...]:
    """The families a carrier sells, cheapest first."""
    names = BRAND_NAMES[stable_seed("brands", carrier) % len(BRAND_NAMES)]
    basic = stable_seed("basic", carrier) / 2**64 < BASIC_SHARE
    all_three = (
        Family("basic", names[0], 0, 1, False, False),
        Family("standard", names[1], 1, 1, True, False),
        Family("flex", names[2], 2, 1, True, True),
    )
    return all_three if basic else all_three[1:]


def aircraft(km: float) -> str:
    return next(name for reach, name in AIRCRAFT if km <= reach)


def emissions_kg(km_flown: float, cabin: Optional[str], travellers: int) -> int:
    """Kilograms of CO2 of the passengers who take a seat over `km_flown`."""
    return int(round(km_flown * CO2_KG_PER_KM * CABIN_EMISSIONS[cabin or "economy"] * travellers))


def penalty_of(
    family: Family, allowed: bool, fees: dict, passengers: float, currency: str
) -> Tuple[bool, Optional[str], Optional[str]]:
    """(allowed, penalty, its currency) of a change or refund in `family`."""
    if not allowed:
        return False, None, None
    return True, pricing.penalty(fees[family.key], passengers, currency), currency
