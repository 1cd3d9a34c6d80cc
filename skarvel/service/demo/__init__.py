"""The demo source: synthetic schedules between real airports.

Direct flights and one-stop connections through the hubs of a small table
of carriers (`network`), block times from great-circle distance and a
timetable drawn from seeded generators (`schedules`), prices that depend on
distance, carrier, date, weekday and hour (`pricing`), ordered by each sort
(`ranking`). Every answer carries ``"demo": true``; nothing here is a real
schedule.
"""

from typing import List

from ... import protocol, reference
from ..itineraries import Leg, Offer, Segment
from ..query import BadQuery, Query
from ..sources import Source
from . import pricing, ranking, schedules


class DemoSource(Source):
    name = "demo"
    demo = True

    def search(self, query: Query) -> List[Offer]:
        if not pricing.has_rate(query.curr):
            raise BadQuery(
                "curr '{}' has no demo exchange rate; try EUR, USD or GBP.".format(query.curr),
                protocol.CURRENCY,
            )
        unsupported = [
            name
            for name in (
                "max_stops",
                "max_price",
                "depart_window",
                "arrive_window",
                "return_depart_window",
                "return_arrive_window",
                "cabin",
                "cheapest_per",
            )
            if getattr(query, name) is not None
        ] + (["children"] if query.children else [])
        if unsupported:
            raise BadQuery(
                "The demo service does not filter by {} yet.".format(", ".join(unsupported))
            )
        outbound = schedules.leg_options(
            query.fly_from, query.fly_to, query.date_from, query.date_to
        )
        if query.round_trip:
            inbound = schedules.leg_options(
                query.fly_to, query.fly_from, query.return_from, query.return_to
            )
            pairs = ranking.best_round_trips(query.sort, outbound, inbound, query.limit)
        else:
            pairs = ranking.best_one_way(query.sort, outbound, query.limit)
        return [self._offer(query, out, back) for out, back in pairs]

    @staticmethod
    def _offer(query: Query, outbound: dict, inbound) -> Offer:
        options = [outbound] if inbound is None else [outbound, inbound]
        price_eur = sum(option["price_eur"] for option in options)
        return Offer(
            id="_".join(option["id"] for option in options),
            legs=tuple(
                Leg(tuple(_segment(*flight) for flight in option["segments"])) for option in options
            ),
            conversion=pricing.conversion(price_eur * query.adults, query.curr),
        )


def _segment(scheduled: dict, departure: int, arrival: int) -> Segment:
    return Segment(
        origin=scheduled["from"],
        destination=scheduled["to"],
        origin_city=reference.city_of(scheduled["from"]),
        destination_city=reference.city_of(scheduled["to"]),
        departure=departure,
        arrival=arrival,
        flight_no=scheduled["flight_no"],
        airline=scheduled["airline"],
        operating_carrier=scheduled["operating_carrier"],
        operating_flight_no=scheduled["operating_flight_no"],
    )
