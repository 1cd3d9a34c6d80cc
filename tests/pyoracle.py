"""The three parser functions of skarvel.tripscope written as plain Python.

The native module must agree with this code in every result, every debug
record and every error; the tests compare the two and the benchmark times
them. Like the native functions, these look their globals up at each use,
so tests rebind ``datetime``, ``logging`` and the rest here the same way.
"""

import logging
from datetime import datetime

from skarvel.settings import leg_details_header


def route_details(route_plan=None, leg=None):
    outbound_leg = [leg_details_header]
    inbound_leg = [leg_details_header]
    for route in route_plan:
        airports = f"{route['cityFrom']}({route['flyFrom']}) -> {route['cityTo']}({route['flyTo']})"
        times = (
            f"{datetime.utcfromtimestamp(route['dTime']).strftime('%a %d %b %H:%M')}"
            f" -> {datetime.utcfromtimestamp(route['aTime']).strftime('%a %d %b %H:%M')}"
        )
        flight_no = f"{route['flight_no']}"
        operating_flight_no = f"{route['operating_carrier']} {route['operating_flight_no']}"
        airline = f"{route['airline']}"
        operated_by = f"{route['operating_carrier']}"
        route_row = [airports, times, flight_no, airline, operating_flight_no, operated_by]
        if route["return"]:
            inbound_leg.append(route_row)
        else:
            outbound_leg.append(route_row)
    return outbound_leg, inbound_leg


def get_ret_times(route_plan=None):
    departure_times = []
    arrival_times = []
    for route in route_plan:
        if route["return"] == 1:
            departure_times.append(route["dTime"])
            arrival_times.append(route["aTime"])
    earliest = min(departure_times)
    dep_time = datetime.utcfromtimestamp(earliest).strftime("%a %d %b %H:%M")
    latest = max(arrival_times)
    arr_time = datetime.utcfromtimestamp(latest).strftime("%a %d %b %H:%M")
    logging.debug(f"Inbound departure time: {earliest}")
    logging.debug(f"Inbound arrival time: {latest}")
    return dep_time, arr_time


def i_parser(search_result=None, round_trip=None):
    fly_duration = search_result["fly_duration"]
    logging.debug(f"Outbound flight duration: {fly_duration}")
    outbound_route = " -> ".join(search_result["routes"][0])
    logging.debug(f"Outbound route: {outbound_route}")
    departure_time = datetime.utcfromtimestamp(search_result["dTime"]).strftime("%a %d %b %H:%M")
    logging.debug(f"Outbound departure time: {search_result['dTime']}")
    arrival_time = datetime.utcfromtimestamp(search_result["aTime"]).strftime("%a %d %b %H:%M")
    logging.debug(f"Outbound arrival time: {search_result['aTime']}")
    price = ""
    for currency, amount in search_result["conversion"].items():
        price += f"{amount} {currency} / "
    logging.debug(f"Price (both ways): {price}")
    outbound_leg_compact = [outbound_route, departure_time, fly_duration, arrival_time, price[:-3]]
    outbound_details, _ = route_details(route_plan=search_result["route"], leg="outbound")
    if round_trip:
        return_duration = search_result["return_duration"]
        logging.debug(f"Inbound flight duration: {return_duration}")
        inbound_route = " -> ".join(search_result["routes"][1])
        logging.debug(f"Inbound route: {inbound_route}")
        ret_departure_time, ret_arrival_time = get_ret_times(route_plan=search_result["route"])
        _, inbound_details = route_details(route_plan=search_result["route"], leg="inbound")
        inbound_leg_compact = [
            inbound_route,
            ret_departure_time,
            return_duration,
            ret_arrival_time,
            "x",
        ]
    else:
        inbound_leg_compact = ""
        inbound_details = ""
    return outbound_leg_compact, inbound_leg_compact, outbound_details, inbound_details
