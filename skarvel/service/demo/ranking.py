"""The order of the demo's itineraries for each sort of the protocol."""

import heapq
from typing import List, Tuple

# Value of an hour of travel, in euros, for the "quality" sort.
HOUR_VALUE_EUR = 30.0
# Shortest time between landing and flying home on a round trip.
MIN_STAY_SECONDS = 3 * 3600
# Bounds the search for valid outbound/return pairs.
MAX_PAIR_STEPS = 200000


def sort_key(sort: str, option: dict):
    """Ranking value of one leg; a round trip ranks by the sum (or, for
    "date", the pair) of its legs' values."""
    duration = option["aTime"] - option["dTime"]
    if sort == "price":
        return option["price_eur"]
    if sort == "duration":
        return duration
    if sort == "quality":
        return option["price_eur"] + HOUR_VALUE_EUR * duration / 3600.0
    return option["dTime"]


def ranked(sort: str, options: list) -> list:
    # Ties by departure, then by price: a flight's fare families cheapest first.
    return sorted(
        options,
        key=lambda option: (
            sort_key(sort, option),
            option["dTime"],
            option["price_eur"],
            option["id"],
        ),
    )


def best_one_way(sort: str, outbound: list, limit: int) -> list:
    return [(option, None) for option in ranked(sort, outbound)[:limit]]


def is_valid_pair(outbound: dict, inbound: dict) -> bool:
    return inbound["dTime"] >= outbound["aTime"] + MIN_STAY_SECONDS


def best_round_trips(sort: str, outbound: list, inbound: list, limit: int, accept=None) -> list:
    """The ``limit`` best valid (outbound, return) pairs that ``accept``
    (if given) takes.  Both lists are ranked, and a pair's value never falls
    when either index grows, so the pairs come off a heap in order without
    building the whole grid."""
    outbound, inbound = ranked(sort, outbound), ranked(sort, inbound)
    if not outbound or not inbound:
        return []

    def value(i, j):
        first = sort_key(sort, outbound[i])
        second = sort_key(sort, inbound[j])
        return (first, second) if sort == "date" else first + second

    heap = [(value(0, 0), 0, 0)]
    seen = {(0, 0)}
    found: List[Tuple[dict, dict]] = []
    steps = 0
    while heap and len(found) < limit and steps < MAX_PAIR_STEPS:
        steps += 1
        _, i, j = heapq.heappop(heap)
        if is_valid_pair(outbound[i], inbound[j]) and (
            accept is None or accept(outbound[i], inbound[j])
        ):
            found.append((outbound[i], inbound[j]))
        for step in ((i + 1, j), (i, j + 1)):
            if step[0] < len(outbound) and step[1] < len(inbound) and step not in seen:
                seen.add(step)
                heapq.heappush(heap, (value(*step),) + step)
    return found


def chains_in_time(chain) -> bool:
    """Each leg of a multi-city trip leaves a stay after the one before lands."""
    return all(is_valid_pair(before, after) for before, after in zip(chain, chain[1:]))


def best_chains(sort: str, legs: List[list], limit: int, accept=None) -> List[tuple]:
    """The ``limit`` best valid chains of one option per leg (a multi-city
    trip) that ``accept`` (if given) takes, as `best_round_trips` finds
    pairs: every list ranked, a chain's value never falls when an index
    grows, so chains come off a heap in order."""
    legs = [ranked(sort, options) for options in legs]
    if not legs or not all(legs):
        return []
    keys = [[sort_key(sort, option) for option in options] for options in legs]

    def value(indices):
        parts = tuple(keys[leg][index] for leg, index in enumerate(indices))
        return parts if sort == "date" else sum(parts)

    start = (0,) * len(legs)
    heap = [(value(start), start)]
    seen = {start}
    found: List[tuple] = []
    steps = 0
    while heap and len(found) < limit and steps < MAX_PAIR_STEPS:
        steps += 1
        _, indices = heapq.heappop(heap)
        chain = tuple(legs[leg][index] for leg, index in enumerate(indices))
        if chains_in_time(chain) and (accept is None or accept(chain)):
            found.append(chain)
        for leg in range(len(legs)):
            step = indices[:leg] + (indices[leg] + 1,) + indices[leg + 1 :]
            if step[leg] < len(legs[leg]) and step not in seen:
                seen.add(step)
                heapq.heappush(heap, (value(step), step))
    return found
