# The compiled module src/tripscope/tripscope.cpp binds these names: its
# three parser functions and what it imports for their bodies, which tests
# rebind. Every parameter defaults to None, as the binary binds them; the
# parsers still need a route plan or a search result to read.
import logging as logging
from datetime import datetime as datetime
from typing import Any, Iterable, List, Mapping, Optional, Tuple, Union

from .settings import leg_details_header as leg_details_header

# One row of a leg's table: airports, times, flight, airline, operating
# flight, operator; the header row first.
_LegTable = List[List[str]]

def route_details(
    route_plan: Optional[Iterable[Mapping[str, Any]]] = None, leg: Optional[str] = None
) -> Tuple[_LegTable, _LegTable]: ...
def get_ret_times(route_plan: Optional[Iterable[Mapping[str, Any]]] = None) -> Tuple[str, str]: ...

# Summary rows hold the answer's durations as they came; a one-way trip has
# "" in place of the inbound summary and table.
def i_parser(
    search_result: Optional[Mapping[str, Any]] = None, round_trip: Optional[bool] = None
) -> Tuple[List[Any], Union[List[Any], str], _LegTable, Union[_LegTable, str]]: ...
