"""Answers whose times are hard to read, with what a traveller must read in
them: across the date line, a change of daylight saving time, overnight
flights, the end of a year, a change of airport within a connection.

Each is written as local times at its airports (support.builders); the
views must give back the same local times, worked out their own way.
"""

import datetime

from .builders import UTC, answer, flight, itinerary

# Each case: an answer, and per leg of its one itinerary what a traveller
# must read: local departure and arrival (ISO 8601), minutes, stops, day
# mark, and each connection as (arrives at, leaves from, minutes, long,
# overnight, airport change).
CASES = {
    "date line eastwards, arriving the day before": (
        [flight("NRT", "HNL", "2027-06-11 00:30", "2027-06-10 12:30", 51, "NH")],
        [],
        [
            (
                "2027-06-11T00:30:00+09:00",
                "2027-06-10T12:30:00-10:00",
                420,
                0,
                -1,
                [],
            )
        ],
    ),
    "date line both ways, round trip": (
        [flight("HNL", "NRT", "2027-06-20 11:00", "2027-06-21 14:00", 183, "JL")],
        [flight("NRT", "HNL", "2027-06-28 21:00", "2027-06-28 09:30", 184, "JL")],
        [
            ("2027-06-20T11:00:00-10:00", "2027-06-21T14:00:00+09:00", 480, 0, 1, []),
            ("2027-06-28T21:00:00+09:00", "2027-06-28T09:30:00-10:00", 450, 0, 0, []),
        ],
    ),
    "clocks go forward during the trip": (
        [
            flight("OSL", "FRA", "2027-03-28 00:30", "2027-03-28 03:10", 861),
            flight("FRA", "FCO", "2027-03-28 06:00", "2027-03-28 07:50", 232),
        ],
        [],
        [
            (
                "2027-03-28T00:30:00+01:00",
                "2027-03-28T07:50:00+02:00",
                380,
                1,
                0,
                [("FRA", "FRA", 170, False, False, False)],
            )
        ],
    ),
    "departure in the hour that repeats when clocks go back": (
        [flight("FRA", "OSL", ("2027-10-31 02:30", 1), "2027-10-31 04:30", 862)],
        [],
        [("2027-10-31T02:30:00+01:00", "2027-10-31T04:30:00+01:00", 120, 0, 0, [])],
    ),
    "overnight flight, round trip across the Atlantic": (
        [flight("JFK", "LHR", "2027-05-02 22:00", "2027-05-03 10:05", 100, "BA")],
        [flight("LHR", "JFK", "2027-05-09 09:00", "2027-05-09 11:55", 101, "BA")],
        [
            ("2027-05-02T22:00:00-04:00", "2027-05-03T10:05:00+01:00", 425, 0, 1, []),
            ("2027-05-09T09:00:00+01:00", "2027-05-09T11:55:00-04:00", 475, 0, 0, []),
        ],
    ),
    "new year on the way": (
        [
            flight("OSL", "LHR", "2027-12-31 17:00", "2027-12-31 18:50", 1303, "BA"),
            flight("LHR", "JFK", "2027-12-31 22:30", "2028-01-01 01:40", 117, "BA"),
        ],
        [],
        [
            (
                "2027-12-31T17:00:00+01:00",
                "2028-01-01T01:40:00-05:00",
                880,
                1,
                1,
                [("LHR", "LHR", 220, False, False, False)],
            )
        ],
    ),
    "change of airport overnight": (
        [
            flight("FCO", "LHR", "2027-07-01 19:40", "2027-07-01 21:30", 2506, "BA"),
            flight("LGW", "JFK", "2027-07-02 08:15", "2027-07-02 11:20", 2275, "BA", "IB"),
        ],
        [],
        [
            (
                "2027-07-01T19:40:00+02:00",
                "2027-07-02T11:20:00-04:00",
                1300,
                1,
                1,
                [("LHR", "LGW", 645, True, True, True)],
            )
        ],
    ),
}


def case(name):
    outbound, inbound, legs = CASES[name]
    document = answer(itinerary(outbound, inbound, price=480))
    return document, bool(inbound), legs


def utc_text(local):
    return datetime.datetime.fromisoformat(local).astimezone(UTC).isoformat().replace("+00:00", "Z")


def list_texts(departs, arrives, days, year):
    """How the list view must write a leg's departure and arrival."""
    departure = datetime.datetime.fromisoformat(departs)
    arrival = datetime.datetime.fromisoformat(arrives)
    mark = "{:+d}".format(days) if days else ""
    return (
        departure.strftime("%a %d %b" + (" %Y" if year else "") + " %H:%M"),
        arrival.strftime("%H:%M") + mark,
    )


def leg_line(lines, depart_text):
    """The index of the list line of the leg that departs at `depart_text`;
    where the line has no room its time goes under the date, as the next line."""
    day, clock = depart_text.rsplit(" ", 1)
    (index,) = [index for index, line in enumerate(lines) if day in line]
    assert depart_text in lines[index] or clock in lines[index + 1], lines[index : index + 2]
    return index
