"""Builders of what the service answers and the trips it is asked for.

`segment` is the one builder of a segment of an itinerary's "route" (the
keys of skarvel.protocol.SEGMENT_KEYS); the others build itineraries and
whole answers, in the protocol's UTC seconds.
"""

import datetime

try:
    import zoneinfo
except ImportError:  # before 3.9
    from backports import zoneinfo

from skarvel.protocol import SEGMENT_KEYS

# A plain segment, Oslo to Rome on the outbound leg at the epoch; each test
# changes what it looks at.
PLAIN_SEGMENT = dict(zip(SEGMENT_KEYS, ("Oslo", "OSL", "Rome", "FCO", 0, 0, 1, "SK", "SK", "1", 0)))


_UNSET = object()


def segment(back=_UNSET, **keys):
    """A segment of 'route': the plain one with `keys` changed; `back` is its
    "return" flag (a Python keyword, so not a name of a keyword argument;
    a "return" among `keys` wins)."""
    unknown = sorted(set(keys) - set(SEGMENT_KEYS))
    if unknown:
        raise TypeError("not keys of a segment: {}".format(", ".join(unknown)))
    built = dict(PLAIN_SEGMENT)
    if back is not _UNSET:
        built["return"] = back
    built.update(keys)
    return built


# Trip information of a round trip for two, as session_manager returns it.
ROUND_TRIP_INFO = {
    "fly_from": "OSL",
    "fly_to": "FCO",
    "date_from": "2027-03-14",
    "date_to": "2027-03-16",
    "return_from": "2027-03-21",
    "return_to": "2027-03-21",
    "round_trip": True,
    "adults": 2,
}

# The request parameters of a round trip, as the service is asked for it.
ROUND_QUERY = {"flight_type": "round", "fly_from": "OSL", "fly_to": "FCO"}


def sample_answer(query):
    """A valid answer to `query` (a dict of the request's parameters): two itineraries."""
    round_trip = query.get("flight_type") == "round"
    currency = query.get("curr", "EUR")
    origin, destination = query.get("fly_from", "OSL"), query.get("fly_to", "FCO")
    base = 1800000000

    def leg(start, origin, destination, number, back, operator="LH"):
        return segment(
            cityFrom="City of " + origin,
            flyFrom=origin,
            cityTo="Zürich" if destination == "ZRH" else "City of " + destination,
            flyTo=destination,
            dTime=start,
            aTime=start + 3600,
            flight_no=number,
            airline="LH",
            operating_carrier=operator,
            operating_flight_no=str(number + 1000),
            back=back,
        )

    itineraries = []
    for index in range(2):
        start = base + index * 7200
        route = [
            leg(start, origin, "ZRH", 100 + index, 0),
            leg(start + 5400, "ZRH", destination, 200 + index, 0, operator="LX"),
        ]
        routes = [[origin, "ZRH", destination]]
        if round_trip:
            route.append(leg(start + 7 * 86400, destination, origin, 300 + index, 1))
            routes.append([destination, origin])
        itineraries.append(
            {
                "id": "it{}".format(index),
                "flyFrom": origin,
                "flyTo": destination,
                "cityFrom": "City of " + origin,
                "cityTo": "City of " + destination,
                "dTime": start,
                "aTime": start + 9000,
                "fly_duration": "2h 30m",
                "return_duration": "1h 00m" if round_trip else "",
                "routes": routes,
                "price": 120 + index,
                "conversion": {currency: 120 + index, "USD": 133},
                "route": route,
            }
        )
    return {"search_id": "ab12", "currency": currency, "demo": False, "data": itineraries}


# ---------------------------------------------------------------------------
# Answers written as local times at their airports, turned into the
# protocol's UTC seconds with zoneinfo here.

ZONES = {
    "OSL": "Europe/Oslo",
    "FRA": "Europe/Berlin",
    "FCO": "Europe/Rome",
    "LHR": "Europe/London",
    "LGW": "Europe/London",
    "JFK": "America/New_York",
    "NRT": "Asia/Tokyo",
    "HNL": "Pacific/Honolulu",
}
UTC = datetime.timezone.utc


def epoch(airport, local, fold=0):
    """Seconds since 1970 of the wall-clock time `local` ("YYYY-MM-DD HH:MM") at `airport`."""
    naive = datetime.datetime.strptime(local, "%Y-%m-%d %H:%M")
    return int(naive.replace(tzinfo=zoneinfo.ZoneInfo(ZONES[airport]), fold=fold).timestamp())


def flight(origin, destination, departs, arrives, number, airline="LH", operator=None, back=0):
    """One segment of 'route'; a time is local text, or (text, fold) for the repeated hour."""
    departs, depart_fold = departs if isinstance(departs, tuple) else (departs, 0)
    return segment(
        cityFrom="City " + origin,
        flyFrom=origin,
        cityTo="City " + destination,
        flyTo=destination,
        dTime=epoch(origin, departs, depart_fold),
        aTime=epoch(destination, arrives),
        flight_no=number,
        airline=airline,
        operating_carrier=operator or airline,
        operating_flight_no=str(number),
        back=back,
    )


def itinerary(outbound, inbound=(), price=100, currency="EUR", **extra):
    route = list(outbound) + [dict(segment, **{"return": 1}) for segment in inbound]
    routes = [[outbound[0]["flyFrom"]] + [segment["flyTo"] for segment in outbound]]
    if inbound:
        routes.append([inbound[0]["flyFrom"]] + [segment["flyTo"] for segment in inbound])
    document = {
        "id": "-".join(str(segment["flight_no"]) for segment in route),
        "flyFrom": outbound[0]["flyFrom"],
        "flyTo": outbound[-1]["flyTo"],
        "cityFrom": outbound[0]["cityFrom"],
        "cityTo": outbound[-1]["cityTo"],
        "dTime": outbound[0]["dTime"],
        "aTime": outbound[-1]["aTime"],
        "fly_duration": "0h 00m",
        "return_duration": "0h 00m" if inbound else "",
        "routes": routes,
        "price": price,
        "conversion": {currency: price, "USD": price + 10},
        "route": route,
    }
    document.update(extra)
    return document


def answer(*itineraries, currency="EUR"):
    return {"search_id": "s1", "currency": currency, "demo": False, "data": list(itineraries)}


def typical_answer(query):
    """Ten round trips with one connection each way, as a service gives them."""
    trips = []
    for number in range(10):
        day = 10 + number % 5
        trips.append(
            itinerary(
                [
                    flight(
                        "OSL",
                        "FRA",
                        "2027-03-{} 07:05".format(day),
                        "2027-03-{} 09:10".format(day),
                        861,
                    ),
                    flight(
                        "FRA",
                        "FCO",
                        "2027-03-{} 10:35".format(day),
                        "2027-03-{} 12:20".format(day),
                        232,
                    ),
                ],
                [
                    flight("FCO", "LHR", "2027-03-21 13:30", "2027-03-21 15:20", 2505, "BA"),
                    flight("LHR", "OSL", "2027-03-21 17:10", "2027-03-21 20:05", 766, "BA", "SK"),
                ],
                price=1240 + 15 * number,
                currency="NOK",
            )
        )
    return {"search_id": "x", "currency": "NOK", "demo": False, "data": trips}


def per_date_answer(departures, returns=None, price_of=None):
    """The answer of a service asked for the cheapest itinerary per date (or pair)."""
    trips = []
    pairs = [
        (out, back) for out in departures for back in (returns or [None]) if not back or back >= out
    ]
    for out, back in pairs:
        price = price_of(out, back) if price_of else 100
        if price is None:
            continue  # no flight that day
        outbound = [flight("OSL", "FCO", out + " 09:00", out + " 12:00", 1)]
        inbound = [flight("FCO", "OSL", back + " 18:00", back + " 21:00", 2)] if back else []
        extra = {"departure_date": out}
        if back:
            extra["return_date"] = back
        trips.append(itinerary(outbound, inbound, price=price, **extra))
    return {"search_id": "d", "currency": "EUR", "demo": False, "data": trips}


def days(first, count):
    start = datetime.date.fromisoformat(first)
    return [(start + datetime.timedelta(days=offset)).isoformat() for offset in range(count)]
