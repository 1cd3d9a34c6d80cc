"""The filters of a trip, one row each: the trip key it is stored under,
the options that give it, the protocol parameter that carries it, how its
value is checked, and how the search line words it. The command's options,
the query parameters, the search line, the stored answers and the hints
that name an option for a parameter are all made from `FILTERS`.

A new filter is one row here, plus the code that judges it in
`skarvel.service.filters` (and in each source that can ask for it itself).
"""

from typing import Any, Callable, List, Mapping, NamedTuple, Optional, Tuple

from .. import protocol
from . import parsing


class Option(NamedTuple):
    """One command-line option of a filter, as the command declares it."""

    name: str
    help: str
    show_default: str
    metavar: Optional[str] = None
    flag: bool = False
    # What a flag stands for when given.
    flag_value: Any = None
    # Whole numbers from low to high, or one of these choices (any case).
    whole: Optional[Tuple[int, int]] = None
    choices: Optional[Tuple[str, ...]] = None

    @property
    def key(self) -> str:
        """The name click gives its value."""
        return self.name.lstrip("-").replace("-", "_")


class Filter(NamedTuple):
    key: str  # in trip information and the stored answers
    option: str  # the option named in messages
    parameter: str  # the protocol's query parameter
    options: Tuple[Option, ...]
    parse: Callable[[Any, str], Any]  # (given value, option) -> stored value
    words: Callable[[Any], str]  # the stored value in the search line
    # Filters of the return flight, refused for a one-way trip.
    return_only: bool = False
    # How the hint for an empty answer names it, where not by `option`.
    hint: Optional[str] = None
    # An amount in the search's currency: the search line gives the currency.
    priced: bool = False

    def given(self, values: dict) -> Any:
        """The filter's value among the command's option values, None if not given."""
        value = None
        for option in self.options:
            given = values.get(option.key)
            if option.flag:
                if given:
                    return option.flag_value
            elif given is not None:
                value = given.lower() if option.choices and isinstance(given, str) else given
        return value

    def query_value(self, stored: Any) -> Any:
        if stored is True:
            return protocol.YES
        if isinstance(stored, str) and parsing.WINDOW_SEPARATOR in stored:
            return stored.replace(parsing.WINDOW_SEPARATOR, protocol.TIME_WINDOW_SEPARATOR)
        return stored


def _stops_words(stops: int) -> str:
    if stops == 0:
        return "direct only"
    return "at most {} stop{}".format(stops, "" if stops == 1 else "s")


def _bags_words(bags: int) -> str:
    return "{} checked bag{} included".format(bags, "" if bags == 1 else "s")


def _yes_filter(key: str, parameter: str, help: str) -> Filter:
    option = "--" + key
    return Filter(
        key=key,
        option=option,
        parameter=parameter,
        options=(Option(option, help, "off", flag=True, flag_value=True),),
        parse=parsing.parse_yes,
        words=lambda _: key,
    )


def _time_window(key: str, option: str, parameter: str, help: str) -> Filter:
    return Filter(
        key=key,
        option=option,
        parameter=parameter,
        options=(Option(option, help, "any", metavar="HH:MM..HH:MM"),),
        parse=parsing.parse_time_window,
        words=lambda window: "{} {}".format(option.lstrip("-").replace("-", " "), window),
        return_only=key.startswith("return"),
    )


FILTERS: Tuple[Filter, ...] = (
    Filter(
        key="max_stops",
        option="--max-stops",
        parameter=protocol.MAX_STOPS,
        options=(
            Option(
                "--direct",
                "Direct flights only (the same as --max-stops 0).",
                "off",
                flag=True,
                flag_value=0,
            ),
            Option(
                "--max-stops",
                "Most connections on each leg, 0 to {}.".format(protocol.MAX_STOPS_LIMIT),
                "any",
                metavar="N",
                whole=(0, protocol.MAX_STOPS_LIMIT),
            ),
        ),
        parse=parsing.parse_max_stops,
        words=_stops_words,
        hint="--direct/--max-stops",
    ),
    Filter(
        key="max_price",
        option="--max-price",
        parameter=protocol.MAX_PRICE,
        options=(
            Option(
                "--max-price",
                "Highest total price for all passengers, in the currency of --currency.",
                "any",
                metavar="AMOUNT",
            ),
        ),
        parse=parsing.parse_max_price,
        words="at most {} in all".format,
        priced=True,
    ),
    _time_window(
        "depart_time",
        "--depart-time",
        protocol.DEPART_WINDOW,
        "Leave between these local times, such as 06:00..12:00.",
    ),
    _time_window(
        "arrive_time", "--arrive-time", protocol.ARRIVE_WINDOW, "Arrive between these local times."
    ),
    _time_window(
        "return_time",
        "--return-time",
        protocol.RETURN_DEPART_WINDOW,
        "Leave on the return between these local times.",
    ),
    _time_window(
        "return_arrive_time",
        "--return-arrive-time",
        protocol.RETURN_ARRIVE_WINDOW,
        "Arrive home between these local times.",
    ),
    Filter(
        key="cabin",
        option="--cabin",
        parameter=protocol.CABIN,
        options=(
            Option(
                "--cabin",
                "Cabin class (premium is premium economy).",
                "any",
                choices=protocol.CABINS,
            ),
        ),
        parse=parsing.parse_cabin,
        words=str,
    ),
    Filter(
        key="bags",
        option="--bags",
        parameter=protocol.BAGS,
        options=(
            Option(
                "--bags",
                "Only fares that include at least N checked bags for every passenger on "
                "every flight, 0 to {}.".format(protocol.MAX_BAGS),
                "any",
                metavar="N",
                whole=(0, protocol.MAX_BAGS),
            ),
        ),
        parse=parsing.parse_bags,
        words=_bags_words,
    ),
    _yes_filter(
        "refundable",
        protocol.REFUNDABLE,
        "Only fares known to be refundable before departure (perhaps for a fee).",
    ),
    _yes_filter(
        "changeable",
        protocol.CHANGEABLE,
        "Only fares known to allow changes before departure (perhaps for a fee).",
    ),
)

# Stored with the trip like the filters, though it is no filter: the
# children's ages, optional in answers stored by older versions.
CHILDREN = "children"
# Also stored like the filters, and no filter either: the radius in whole
# kilometres of the airports searched around each end (--nearby), each
# optional. The airports themselves are found again at every search.
FROM_NEARBY = "from_nearby"
TO_NEARBY = "to_nearby"
NEARBY_KEYS = (FROM_NEARBY, TO_NEARBY)
NEARBY_OPTIONS = {FROM_NEARBY: "--from-nearby", TO_NEARBY: "--to-nearby"}
FILTER_KEYS: Tuple[str, ...] = tuple(row.key for row in FILTERS) + (CHILDREN,) + NEARBY_KEYS
# The option a service's error names for each filter's parameter.
OPTION_OF_PARAMETER = {row.parameter: row.option for row in FILTERS}


def parse_filters(answers: dict, round_trip: bool, multi_city: bool = False) -> dict:
    """The filters of `answers`, checked, as trip information keys (absent when not given)."""
    filters = {}
    for row in FILTERS:
        value = answers.get(row.key)
        if value is None:
            continue
        if row.return_only and multi_city:
            raise parsing.InputError(
                "{}: a multi-city trip has no return flight; --depart-time and --arrive-time "
                "hold for every leg".format(row.option)
            )
        if row.return_only and not round_trip:
            raise parsing.InputError(
                "{}: a one-way trip has no return flight; drop it or --one-way".format(row.option)
            )
        filters[row.key] = row.parse(value, row.option)
    children = parsing.parse_children(answers.get(CHILDREN))
    if children:
        filters[CHILDREN] = children
    radii = {key: answers.get(key) for key in NEARBY_KEYS if answers.get(key) is not None}
    if radii and multi_city:
        both = len(radii) == 2 and len(set(radii.values())) == 1
        raise parsing.InputError(
            "{}: nearby airports are not searched for a multi-city trip, whose every "
            "choice of airports would be a search of its own; give each leg's airport "
            "with --leg".format(
                "--nearby" if both else " and ".join(NEARBY_OPTIONS[key] for key in radii)
            )
        )
    for key, value in radii.items():
        filters[key] = parsing.parse_radius(value, NEARBY_OPTIONS[key])
    return filters


def filter_payload(trip: Mapping[str, Any]) -> dict:
    """The protocol's query parameters for the filters of `trip`."""
    payload = {}
    for row in FILTERS:
        value = trip.get(row.key)
        if value is not None and value != "":
            payload[row.parameter] = row.query_value(value)
    if trip.get(CHILDREN):
        payload[protocol.CHILDREN] = ",".join(str(age) for age in trip[CHILDREN])
    return payload


def filter_words(trip: Mapping[str, Any], currency: Optional[str] = None) -> List[str]:
    """What the search line says of each filter of `trip`; amounts in `currency`."""
    words = []
    for row in FILTERS:
        value = trip.get(row.key)
        if value in (None, ""):
            continue
        if row.priced and currency:
            value = "{} {}".format(value, currency)
        words.append(row.words(value))
    return words


def given_filters(trip: Mapping[str, Any]) -> List[str]:
    """The options of the filters `trip` has, as the hint for an empty answer names them."""
    return [row.hint or row.option for row in FILTERS if trip.get(row.key) not in (None, [])]
