"""The places a trip with nearby airports searches (--nearby, --from-nearby,
--to-nearby): the airports around each end, the bound on the searches they
make, and how the search line and the views name them."""

import datetime
import math
from typing import Dict, List, Mapping, Optional, Tuple

from .. import protocol
from ..common.errors import InputError
from ..reference import places
from .filters import FROM_NEARBY, NEARBY_KEYS, NEARBY_OPTIONS, TO_NEARBY

# (airport or city code, kilometres from the place asked), the place first.
Found = List[Tuple[str, float]]


def has_nearby(trip: Mapping) -> bool:
    return any(trip.get(key) for key in NEARBY_KEYS)


def _around(place: str, km: Optional[int]) -> Found:
    if not km:
        return [(place, 0.0)]
    from ..reference import nearby

    return nearby.within(place, km)


def ends(trip: Mapping, radii: Optional[Mapping[str, Optional[int]]] = None) -> Tuple[Found, Found]:
    """The places searched at each end of `trip` (the radii of `radii`
    where given instead of the trip's own)."""
    radii = radii if radii is not None else trip
    return (
        _around(trip["fly_from"], radii.get(FROM_NEARBY)),
        _around(trip["fly_to"], radii.get(TO_NEARBY)),
    )


def pairs(origins: List[str], destinations: List[str]) -> List[Tuple[str, str]]:
    """Every origin with every destination that makes a trip, in order."""
    return [(one, two) for one in origins for two in destinations if places.distinct(one, two)]


def _day(text: Optional[str]) -> Optional[datetime.date]:
    return datetime.date.fromisoformat(text) if text else None


def date_requests(trip: Mapping) -> int:
    return protocol.date_requests(
        _day(trip["date_from"]),  # type: ignore[arg-type]
        _day(trip["date_to"]),  # type: ignore[arg-type]
        _day(trip["return_from"]) if trip["round_trip"] else None,
        _day(trip["return_to"]) if trip["round_trip"] else None,
    )


def _radius_options(trip: Mapping, radii: Mapping[str, Optional[int]]) -> str:
    if radii.get(FROM_NEARBY) and radii.get(FROM_NEARBY) == radii.get(TO_NEARBY):
        return "--nearby {}".format(radii[FROM_NEARBY])
    return " ".join(
        "{} {}".format(option, radii[key])
        for key, option in ((FROM_NEARBY, "--from-nearby"), (TO_NEARBY, "--to-nearby"))
        if trip.get(key)
    )


def given_options(radii: Mapping) -> List[str]:
    """The options that give these radii, as messages name them."""
    if radii.get(FROM_NEARBY) and radii.get(FROM_NEARBY) == radii.get(TO_NEARBY):
        return ["--nearby"]
    return [NEARBY_OPTIONS[key] for key in NEARBY_KEYS if radii.get(key)]


def multi_city_refusal(answers: Mapping) -> Optional[str]:
    """Why a trip with these answers cannot be a multi-city trip, or None
    where they ask for no nearby airports."""
    if not has_nearby(answers):
        return None
    options = given_options(answers)
    return (
        "{} {} the airports around one origin and one destination; every choice of airports "
        "of a multi-city trip would be a search of its own, so give each leg's airport with "
        "--leg instead".format(" and ".join(options), "search" if len(options) > 1 else "searches")
    )


def largest_fitting(trip: Mapping) -> Optional[Dict[str, Optional[int]]]:
    """The radii, each end's no wider than the trip's, with one common cap
    as large as fits the bound; None where no radius of 1 km or more fits."""
    origins, destinations = ends(trip)
    # The searches change only where a radius passes an airport.
    caps = sorted(
        {math.ceil(km) - 1 for _, km in origins[1:] + destinations[1:]} | {1}, reverse=True
    )
    for cap in caps:
        if cap < 1:
            break
        radii = {key: min(trip[key], cap) if trip.get(key) else None for key in NEARBY_KEYS}
        origins, destinations = ends(trip, radii)
        found = len(pairs([code for code, _ in origins], [code for code, _ in destinations]))
        if found <= 1:
            return None  # nearer airports there are none
        if found * date_requests(trip) <= protocol.MAX_PLACE_SEARCHES:
            return radii
    return None


def check_bound(trip: Mapping) -> None:
    """InputError for a trip whose nearby airports make more searches than
    one query may, proposing the widest radius that fits."""
    if not has_nearby(trip):
        return
    from ..reference import nearby

    if not nearby.scheduled_codes():
        raise InputError(
            "{}: which airports have scheduled passenger service is not known: the "
            "airports-py package that skarvel depends on is missing or its data file cannot "
            "be read; install skarvel again".format(" and ".join(given_options(trip)))
        )
    origins, destinations = ends(trip)
    found = pairs([code for code, _ in origins], [code for code, _ in destinations])
    if len(found) <= 1:
        return  # the search asked without nearby airports: the source's own bounds hold
    dates = date_requests(trip)
    count = len(found) * dates
    if count <= protocol.MAX_PLACE_SEARCHES:
        return
    given = _radius_options(trip, trip)
    start = "{}: {} pairs of airports{} make {} searches, at most {} in one search".format(
        given,
        len(found),
        ""
        if dates == 1
        else ", each for {} {},".format(dates, "pairs of dates" if trip["round_trip"] else "dates"),
        count,
        protocol.MAX_PLACE_SEARCHES,
    )
    fitting = largest_fitting(trip)
    if fitting is not None:
        shown = dict(trip)
        shown.update(fitting)
        raise InputError(
            "{}; the widest radius that fits: {} ({})".format(
                start, _radius_options(trip, fitting), ends_text(shown)
            )
        )
    options = given_options(trip)
    raise InputError(
        start
        + "; no nearby airport fits with these dates: narrow the date windows or drop "
        + " and ".join(options)
    )


def _end_text(found: Found, km: Optional[int]) -> str:
    place = found[0][0]
    if not km:
        return "{} ({})".format(place, places.place_name(place))
    if len(found) == 1:
        return "{} ({}; no other airport within {} km)".format(place, places.place_name(place), km)
    return "{} (within {} km of {})".format(", ".join(code for code, _ in found), km, place)


def ends_text(trip: Mapping) -> str:
    """The search line's places: "OSL, TYF, TRF (within 130 km of OSL) to FCO (Rome)"."""
    origins, destinations = ends(trip)
    return "{} to {}".format(
        _end_text(origins, trip.get(FROM_NEARBY)), _end_text(destinations, trip.get(TO_NEARBY))
    )


def place_values(trip: Mapping) -> Tuple[str, str]:
    """fly_from and fly_to of the query: every place of each end."""
    origins, destinations = ends(trip)
    return (
        protocol.PLACE_SEPARATOR.join(code for code, _ in origins),
        protocol.PLACE_SEPARATOR.join(code for code, _ in destinations),
    )


# airport -> (the place asked, kilometres from it), for the views.
Distances = Dict[str, Tuple[str, float]]


def distances(trip: Mapping) -> Tuple[Distances, Distances]:
    """For each end searched around: how far each of its airports is from
    the place asked (a city code's own airports at 0 km)."""
    from ..reference import nearby

    found: List[Distances] = []
    for key, place in ((FROM_NEARBY, trip["fly_from"]), (TO_NEARBY, trip["fly_to"])):
        end: Distances = {}
        if trip.get(key):
            for code, _ in _around(place, trip[key]):
                for airport in places.airports_of(code):
                    end[airport] = (place, nearby.place_distance_km(place, airport))
        found.append(end)
    return found[0], found[1]
