"""Times each view of one answer: 200 round trips with two flights each way.

Every run is the whole command, `skarvel --view VIEW ...`, in this process:
its checks, one HTTP request to a loopback service that answers with the
same saved answer every time, the checks of the answer and the printing
(to the null device). The views alternate, so that a busy machine slows
them alike; the table gives the median and the best of the repeats.

    python benchmarks/bench_views.py [--repeats N] [--fares]

With --fares every itinerary also carries what its fare gives (bags,
cabin, aircraft, brand, conditions, emissions, expiry), as the built-in
service writes it; without, the answer is that of any other service.
"""

import argparse
import contextlib
import datetime
import os
import statistics
import sys
import tempfile
import time

ITINERARIES = 200


def answer() -> dict:
    """200 round trips OSL - FCO, each with a connection each way."""
    base = int(datetime.datetime(2027, 3, 14, 6, 0, tzinfo=datetime.timezone.utc).timestamp())

    def segment(start, origin, destination, minutes, number, back):
        return {
            "cityFrom": origin,
            "flyFrom": origin,
            "cityTo": destination,
            "flyTo": destination,
            "dTime": start,
            "aTime": start + minutes * 60,
            "flight_no": number,
            "airline": "LH" if number % 2 else "LX",
            "operating_carrier": "SK" if number % 3 == 0 else "LH",
            "operating_flight_no": str(number + 1000),
            "return": back,
        }

    data = []
    for index in range(ITINERARIES):
        out = base + index * 900
        back = out + 7 * 86400 + (index % 7) * 1800
        hub, back_hub = ("FRA", "MUC", "ZRH")[index % 3], ("ZRH", "VIE", "CPH")[index % 3]
        route = [
            segment(out, "OSL", hub, 125, 100 + index, 0),
            segment(out + (125 + 40 + index % 90) * 60, hub, "FCO", 110, 300 + index, 0),
            segment(back, "FCO", back_hub, 95, 500 + index, 1),
            segment(back + (95 + 55) * 60, back_hub, "OSL", 140, 700 + index, 1),
        ]
        data.append(
            {
                "id": "trip{}".format(index),
                "flyFrom": "OSL",
                "flyTo": "FCO",
                "cityFrom": "Oslo",
                "cityTo": "Rome",
                "dTime": route[0]["dTime"],
                "aTime": route[1]["aTime"],
                "fly_duration": "6h 00m",
                "return_duration": "6h 30m",
                "routes": [["OSL", hub, "FCO"], ["FCO", back_hub, "OSL"]],
                "price": 300 + index,
                "conversion": {"EUR": 300 + index, "USD": 330 + index, "GBP": 260 + index},
                "route": route,
            }
        )
    return {"search_id": "bench", "currency": "EUR", "demo": False, "data": data}


def with_fares(document: dict) -> dict:
    """The answer with the fare keys of the built-in service on every itinerary."""
    for index, itinerary in enumerate(document["data"]):
        change = {"allowed": True, "penalty_amount": "60.00", "penalty_currency": "EUR"}
        conditions = {
            "refund_before_departure": None if index % 3 else {"allowed": False},
            "change_before_departure": change,
        }
        itinerary.update(
            {
                "conditions": conditions,
                "emissions_kg": 180 + index,
                "expires_at": "2027-03-01T10:30:00Z",
                "offer_id": itinerary["id"],
                "legs": [{"fare_brand": "Classic", "conditions": conditions}] * 2,
            }
        )
        for segment in itinerary["route"]:
            segment.update(
                {
                    "cabin": "economy",
                    "cabin_name": "Economy",
                    "aircraft": "Airbus A320neo",
                    "baggage": {"checked": index % 3, "carry_on": 1},
                }
            )
    return document


@contextlib.contextmanager
def output_to_null():
    """Standard output and error of the command to the null device."""
    saved = sys.stdout, sys.stderr
    with open(os.devnull, "w", encoding="utf-8") as null:
        sys.stdout = sys.stderr = null
        try:
            yield
        finally:
            sys.stdout, sys.stderr = saved


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=15)
    parser.add_argument("--fares", action="store_true", help="fare keys on every itinerary")
    options = parser.parse_args()

    home = tempfile.mkdtemp(prefix="skarvel-bench-")
    os.environ["XDG_CONFIG_HOME"] = home  # the answers stored for --previous go there
    os.environ.pop("SKARVEL_API_URL", None)
    from skarvel.cli import command as cli
    from skarvel.service.replay import start_replay

    depart = (datetime.date.today() + datetime.timedelta(days=30)).isoformat()
    back = (datetime.date.today() + datetime.timedelta(days=37)).isoformat()
    cases = [
        ("classic", []),
        ("classic --details", ["--details"]),
        ("list", ["--view", "list"]),
        ("list --details", ["--view", "list", "--details"]),
        ("json", ["--view", "json"]),
        ("csv", ["--view", "csv"]),
    ]
    times = {name: [] for name, _ in cases}
    with start_replay(with_fares(answer()) if options.fares else answer()) as service:
        trip = ["--api-url", service.url, "--from", "OSL", "--to", "FCO", "-r", "200"]
        trip += ["--depart", depart, "--return", back]
        for round_number in range(options.repeats + 1):
            for name, extra in cases:
                with output_to_null():
                    started = time.perf_counter()
                    code = cli.main(trip + extra, prog_name="skarvel", standalone_mode=False)
                    elapsed = time.perf_counter() - started
                if code:
                    sys.exit("{} failed with exit status {}".format(name, code))
                if round_number:  # the first round warms caches and imports
                    times[name].append(elapsed)

    classic = statistics.median(times["classic"])
    print(
        "{} itineraries, 4 segments each{}; Python {}; {} repeats".format(
            ITINERARIES,
            ", with fares" if options.fares else "",
            ".".join(map(str, sys.version_info[:3])),
            options.repeats,
        )
    )
    print("{:<20} {:>12} {:>10} {:>16}".format("view", "median ms", "best ms", "vs classic"))
    for name, _ in cases:
        median = statistics.median(times[name])
        print(
            "{:<20} {:>12.1f} {:>10.1f} {:>15.2f}x".format(
                name, median * 1000, min(times[name]) * 1000, median / classic
            )
        )


if __name__ == "__main__":
    main()
