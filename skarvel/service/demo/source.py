"""The demo source: synthetic schedules between real airports.

Direct flights and one-stop connections through the hubs of a small table
of carriers (`network`), block times from great-circle distance and a
timetable drawn from seeded generators (`schedules`), prices that depend on
distance, carrier, date, weekday, hour, cabin and passengers (`pricing`),
ordered by each sort (`ranking`), each flight sold in its carrier's fare
families (`fares`: brands, bags, conditions, priced apart), each offer
valid for `OFFER_MINUTES`. Every answer carries ``"demo": true``;
nothing here is a real schedule.

A multi-city trip chains one option per leg, each leaving at least a
stay (`ranking.MIN_STAY_SECONDS`) after the one before lands, all sold in
one fare family and priced as the sum of its legs.

Dates of the windows are the local dates of the departure airport, as a
traveller reads a ticket: the timetable runs in UTC days, so a window is
read from the UTC day before its first date to the one after its last and
kept where the local date of departure is in it. With ``cheapest_per=date``
each itinerary is filed under that date. Nothing departs within two hours
of the search.
"""

import datetime
import time
from typing import Callable, Dict, List, Optional, Tuple

from ... import protocol
from ...reference import datasets, places, zones
from .. import filters
from ..itineraries import Condition, Conditions, Leg, Offer, Segment
from ..query import BadQuery, Query
from ..sources import Source
from . import fares, network, pricing, ranking, schedules

# Flights leaving sooner than this after the search are not offered.
MIN_NOTICE_SECONDS = 2 * 3600
# An offer's prices hold this long after the answer.
OFFER_MINUTES = 30
ONE_DAY = datetime.timedelta(days=1)


class DemoSource(Source):
    name = "demo"
    demo = True

    def __init__(self, now: Callable[[], float] = time.time) -> None:
        self._now = now

    def currency_problem(self, currency: str) -> Optional[str]:
        if pricing.has_rate(currency):
            return None
        return "the built-in demo service has no exchange rate for {}; choose one of {}".format(
            currency, ", ".join(sorted(pricing.EXCHANGE_RATES))
        )

    def search(self, query: Query) -> List[Offer]:
        if not pricing.has_rate(query.curr):
            raise BadQuery(
                "curr '{}' has no demo exchange rate; try EUR, USD or GBP.".format(query.curr),
                protocol.CURRENCY,
            )
        now = int(self._now())
        search = _Search(query, now + MIN_NOTICE_SECONDS, now + OFFER_MINUTES * 60)
        return search.cheapest_per_date() if query.cheapest_per else search.best()


class _Search:
    """One query against the timetable."""

    def __init__(self, query: Query, earliest: int, expires_at: int) -> None:
        self.query = query
        self.earliest = earliest
        self.expires_at = expires_at
        self.travellers = query.adults + sum(
            1 for age in query.children if age >= protocol.INFANT_AGE
        )
        self.multiplier = pricing.passenger_factor(query.adults, query.children)
        if query.cabin:
            self.multiplier *= pricing.cabin_factor(query.cabin)

    def best(self) -> List[Offer]:
        query = self.query
        if query.multi_city:
            return self.best_multi_city()
        outbound = self.options(0, query.date_from, query.date_to)
        if query.round_trip:
            inbound = self.options(1, *query.return_dates())
            pairs = ranking.best_round_trips(
                query.sort,
                outbound,
                inbound,
                query.limit,
                accept=lambda out, back: round_trip_of(out, back) and self.affordable([out, back]),
            )
        else:
            outbound = [option for option in outbound if self.affordable([option])]
            pairs = ranking.best_one_way(query.sort, outbound, query.limit)
        return [self.offer([out] if back is None else [out, back]) for out, back in pairs]

    def best_multi_city(self) -> List[Offer]:
        """The best chains of one option per leg, all in one fare family,
        priced as a whole."""
        per_leg = [
            self.options(index, leg.date_from, leg.date_to)
            for index, leg in enumerate(self.query.legs)
        ]
        chains = ranking.best_chains(
            self.query.sort,
            per_leg,
            self.query.limit,
            accept=lambda chain: (
                all(same_family(chain[0], other) for other in chain[1:])
                and self.affordable(list(chain))
            ),
        )
        return [self.offer(list(chain)) for chain in chains]

    def cheapest_per_date(self) -> List[Offer]:
        """The cheapest itinerary of each local departure date (and return
        date), by date."""
        query = self.query
        outbound = self.by_local_date(0, query.date_from, query.date_to)
        if not query.round_trip:
            found = [self.offer([options[0]], (day,)) for day, options in outbound if options]
            return found[: query.limit]
        inbound = self.by_local_date(1, *query.return_dates())
        found = []
        for day, outgoing in outbound:
            for back_day, returning in inbound:
                if back_day < day:
                    continue
                pair = self.cheapest_pair(outgoing, returning)
                if pair is not None:
                    found.append(self.offer(pair, (day, back_day)))
                    if len(found) == query.limit:
                        return found
        return found

    def options(self, leg: int, first_day: datetime.date, last_day: datetime.date) -> List[dict]:
        """The flights of one leg that leave on the local days of a window
        (at their own airport) between every airport of its two places, in
        each fare family, that leave late enough and pass the filters."""
        query = self.query
        found = []
        for origin, destination in self.leg_places(leg):
            for start in places.airports_of(origin):
                for end in places.airports_of(destination):
                    if start == end:
                        continue
                    for option in schedules.leg_options(
                        start, end, first_day - ONE_DAY, last_day + ONE_DAY
                    ):
                        day = zones.airport_time(option["dTime"], start).date()
                        if not first_day <= day <= last_day:
                            continue
                        stops = len(option["segments"]) - 1
                        if option["dTime"] >= self.earliest and filters.leg_passes(
                            query, leg, stops, option["dTime"], start, option["aTime"], end
                        ):
                            for sold in self.in_families(option):
                                sold["places"] = (origin, destination)
                                found.append(sold)
        return found

    def leg_places(self, leg: int) -> List[Tuple[str, str]]:
        """The (origin, destination) places of one leg: every pair of the
        query's places (nearby airports), each pair back the other way on
        the return."""
        query = self.query
        if query.multi_city or not query.several_places:
            origin, destination = query.trip_legs()[leg][:2]
            return [(origin, destination)]
        pairs = query.place_pairs()
        return pairs if leg == 0 else [(two, one) for one, two in pairs]

    def in_families(self, option: dict) -> List[dict]:
        """The option once in each family of its carrier that the fare filters let through."""
        sold = []
        for family in fares.families_of(option["segments"][0][0]["airline"]):
            if not filters.fare_passes(
                self.query,
                family.checked,
                Condition(family.refundable),
                Condition(family.changeable),
            ):
                continue
            priced = dict(option)
            priced["id"] = "{}-{}".format(option["id"], family.key)
            priced["price_eur"] = option["price_eur"] * pricing.FAMILY_FACTOR[family.key]
            priced["family"] = family
            sold.append(priced)
        return sold

    def by_local_date(self, leg: int, first_day: datetime.date, last_day: datetime.date):
        """[(ISO date, options cheapest first)] for each local departure date of the window."""
        grouped: Dict[datetime.date, List[dict]] = {}
        for option in self.options(leg, first_day, last_day):
            origin = option["segments"][0][0]["from"]
            grouped.setdefault(zones.airport_time(option["dTime"], origin).date(), []).append(
                option
            )
        return [
            (
                day.isoformat(),
                sorted(
                    options, key=lambda option: (option["price_eur"], option["dTime"], option["id"])
                ),
            )
            for day, options in sorted(grouped.items())
        ]

    def cheapest_pair(self, outgoing: List[dict], returning: List[dict]):
        best = None
        for out in outgoing:
            for back in returning:
                price = out["price_eur"] + back["price_eur"]
                if best is not None and price >= best[0]:
                    break  # the rest of the returns cost more
                if not round_trip_of(out, back):
                    continue
                if ranking.is_valid_pair(out, back) and self.affordable([out, back]):
                    best = (price, [out, back])
                    break
        return best[1] if best is not None else None

    def conversion(self, options: List[dict]) -> dict:
        price_eur = sum(option["price_eur"] for option in options)
        return pricing.conversion(price_eur * self.multiplier, self.query.curr)

    def affordable(self, options: List[dict]) -> bool:
        if self.query.max_price is None:
            return True
        return filters.price_passes(self.query, self.conversion(options)[self.query.curr])

    def conditions(self, family: fares.Family) -> Conditions:
        passengers = pricing.passenger_factor(self.query.adults, self.query.children)
        refund, change = (
            Condition(*fares.penalty_of(family, allowed, fees, passengers, self.query.curr))
            for allowed, fees in (
                (family.refundable, pricing.REFUND_FEE_EUR),
                (family.changeable, pricing.CHANGE_FEE_EUR),
            )
        )
        return Conditions(refund, change)

    def leg(self, option: dict) -> Leg:
        family = option["family"]
        cabin = self.query.cabin or "economy"
        return Leg(
            tuple(
                _segment(*flight)._replace(
                    cabin=fares.SEGMENT_CABIN[cabin],
                    cabin_name=fares.CABIN_NAME[cabin],
                    aircraft=fares.aircraft(
                        network.distance_km(flight[0]["from"], flight[0]["to"])
                    ),
                    checked_bags=family.checked,
                    carry_on_bags=family.carry_on,
                )
                for flight in option["segments"]
            ),
            fare_brand=family.brand,
            conditions=self.conditions(family),
        )

    def offer(self, options: List[dict], dates=None) -> Offer:
        identifier = "_".join(option["id"] for option in options)
        km_flown = sum(
            network.distance_km(flight[0]["from"], flight[0]["to"])
            for option in options
            for flight in option["segments"]
        )
        return Offer(
            id=identifier,
            legs=tuple(self.leg(option) for option in options),
            conversion=self.conversion(options),
            dates=dates,
            conditions=self.conditions(options[0]["family"]),
            emissions_kg=fares.emissions_kg(km_flown, self.query.cabin, self.travellers),
            expires_at=self.expires_at,
            offer_id=identifier,
        )


def same_family(out: dict, back: dict) -> bool:
    """Both legs of a round trip are sold in one fare family."""
    return out["family"].key == back["family"].key


def round_trip_of(out: dict, back: dict) -> bool:
    """Both legs are sold together: in one fare family, between the same two
    places (of several nearby airports, the return comes back to the one
    the trip left from, as one search per pair of places gives it)."""
    return same_family(out, back) and back["places"] == out["places"][::-1]


def _segment(scheduled: dict, departure: int, arrival: int) -> Segment:
    return Segment(
        origin=scheduled["from"],
        destination=scheduled["to"],
        origin_city=datasets.city_of(scheduled["from"]),
        destination_city=datasets.city_of(scheduled["to"]),
        departure=departure,
        arrival=arrival,
        flight_no=scheduled["flight_no"],
        airline=scheduled["airline"],
        operating_carrier=scheduled["operating_carrier"],
        operating_flight_no=scheduled["operating_flight_no"],
    )
