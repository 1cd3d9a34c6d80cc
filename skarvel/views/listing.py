"""The list view: one line per leg under one header row, both legs of a
round trip together, times local at each airport.

The table is fitted to the terminal: every one names the airports of each
leg, a wide one also its stops and flight numbers; where the connections or
carriers of a trip do not fit on one line they go one per line, and a flag
under its connection.

Where the answer says what the fares give, a Fare column shows in three
characters the checked bags included for every passenger on every flight,
whether the fare may be changed and whether refunded (`FARE_LEGEND`);
with details each itinerary is followed by its brand, conditions with
their fees, emissions, and each flight's cabin, aircraft and bags.
"""

import textwrap
from typing import Dict, List, Optional, Sequence, Tuple

import click

from . import Distances, terminal, texts
from .travel import Answer, Condition, Flight, Itinerary, Layover, Leg

GAP = 2  # spaces between two columns
HEADER_STYLE = {"bold": True}
FLAG_STYLE = {"fg": "yellow"}
DETAIL_STYLE = {"dim": True}

# A cell given as alternatives, from one line to most lines.
Cell = Tuple[str, ...]


def connection(layover: Layover) -> Tuple[str, List[str]]:
    """ "FRA 3h 55m" and its flags."""
    place = layover.airport
    if layover.airport_change:
        place = "{}->{}".format(layover.airport, layover.departure_airport)
    flags = []
    if layover.airport_change:
        flags.append("airport change")
    if layover.overnight:
        flags.append("overnight")
    if layover.long:
        flags.append("long")
    return "{} {}".format(place, texts.duration(layover.minutes)), flags


def via_cell(leg: Leg) -> Cell:
    """The connections of a leg: on one line, one per line, or each flag on
    a line of its own under its connection."""
    parts = [connection(layover) for layover in leg.layovers]
    if not parts:
        return ("",)

    def beside(place: str, flags: List[str]) -> str:
        if not flags:
            return place
        return place + " " + terminal.style("({})".format(", ".join(flags)), **FLAG_STYLE)

    def under(place: str, flags: List[str]) -> str:
        return "\n".join([place] + [terminal.style("! " + flag, **FLAG_STYLE) for flag in flags])

    joined = [beside(place, flags) for place, flags in parts]
    return (
        ", ".join(joined),
        "\n".join(joined),
        "\n".join(under(place, flags) for place, flags in parts),
    )


def flights_text(flight: Flight) -> str:
    text = flight.flight
    if flight.operating_carrier and flight.operating_carrier != flight.airline:
        text += " ({})".format(flight.operating_carrier)
    return text


def carriers_cell(leg: Leg, wide: bool) -> Cell:
    names = [flights_text(flight) for flight in leg.flights] if wide else leg.carriers
    return (", ".join(names), "\n".join(names))


def price_cells(itinerary: Itinerary) -> Tuple[str, str]:
    """The total price, and where there are several passengers the average
    price of one (children may pay less than adults: it is no fare)."""
    total = "{} {}".format(texts.amount(itinerary.price), itinerary.currency or "").strip()
    each = ""
    if itinerary.passengers and itinerary.passengers > 1 and itinerary.price is not None:
        each = "avg {}".format(texts.amount(itinerary.price_per_person))
    return total, each


def route_cell(origin: str, destination: str, **styles) -> Cell:
    """ "LHR-JFK" on one line, or the destination under the origin."""
    return tuple(
        terminal.style("{}-{}{}".format(origin, between, destination), **styles)
        for between in ("", "\n")
    )


FARE_LEGEND = "Fare: checked bags included, C change, R refund allowed, - not, ? unknown"


def condition_mark(condition: Optional[Condition], mark: str) -> str:
    if condition is None:
        return "?"
    return mark if condition.allowed else "-"


def fare_cell(itinerary: Itinerary) -> str:
    """ "1C-": one checked bag, changes allowed, no refund."""
    bags = itinerary.checked_bags
    return "{}{}{}".format(
        "?" if bags is None else min(bags, 9),
        condition_mark(itinerary.change, "C"),
        condition_mark(itinerary.refund, "R"),
    )


def has_fares(answer: Answer) -> bool:
    """Whether the answer says anything of what its fares give."""
    return any(
        itinerary.refund is not None
        or itinerary.change is not None
        or itinerary.checked_bags is not None
        or any(leg.fare_brand for leg in itinerary.legs)
        for itinerary in answer.itineraries
    )


def condition_text(condition: Optional[Condition]) -> str:
    if condition is None:
        return "unknown"
    if not condition.allowed:
        return "not allowed"
    if condition.penalty_amount is None:
        return "allowed"
    if float(condition.penalty_amount) == 0:
        return "free"
    return "for {} {}".format(condition.penalty_amount, condition.penalty_currency or "").strip()


def bags_text(flight: Flight) -> str:
    def count(number: Optional[int], kind: str) -> str:
        return "{} {}".format("?" if number is None else number, kind)

    return "bags {}, {}".format(
        count(flight.checked_bags, "checked"), count(flight.carry_on_bags, "carry-on")
    )


def fare_details(itinerary: Itinerary) -> List[str]:
    """What the fare of an itinerary gives, line by line."""
    offer = "Change {}, refund {}".format(
        condition_text(itinerary.change), condition_text(itinerary.refund)
    )
    if itinerary.emissions_kg is not None:
        offer += "; {} kg CO2".format(texts.amount(itinerary.emissions_kg))
    lines = [offer]
    for leg in itinerary.legs:
        part = "{}: {}".format(leg.direction.capitalize(), leg.fare_brand or "brand unknown")
        if (leg.change, leg.refund) != (None, None) and (leg.change, leg.refund) != (
            itinerary.change,
            itinerary.refund,
        ):
            part += " (on this leg: change {}, refund {})".format(
                condition_text(leg.change), condition_text(leg.refund)
            )
        lines.append(part)
        for flight in leg.flights:
            cabin = flight.cabin_name or (flight.cabin or "cabin unknown").replace("_", " ")
            lines.append(
                "  {} {}-{}: {}, {}, {}".format(
                    flight.flight,
                    flight.origin,
                    flight.destination,
                    cabin,
                    flight.aircraft or "aircraft unknown",
                    bags_text(flight),
                )
            )
    return lines


def departure_cell(leg_or_flight, years: bool, **styles) -> Cell:
    """ "Sun 14 Mar 13:45" on one line, or the time under the date."""
    moment = leg_or_flight.departure
    day = terminal.style(texts.day(moment.local_date(), years), **styles)
    clock = terminal.style(texts.clock(moment), **styles)
    return (day + " " + clock, day + "\n" + clock)


def arrival_text(leg_or_flight) -> str:
    days = (leg_or_flight.arrival.local_date() - leg_or_flight.departure.local_date()).days
    return texts.clock(leg_or_flight.arrival) + texts.day_mark(days)


class Layout:
    """The columns of one table: which ones, and how each row fills them."""

    def __init__(self, wide: bool, years: bool, fares: bool = False) -> None:
        self.wide = wide
        self.years = years
        self.fares = fares
        # Every table names the airports of each leg; a narrow one makes
        # room for them by telling the stops in the connections ("direct").
        self.headers = ["#", "Price"] + (["Fare"] if fares else [])
        self.headers += ["Route", "Depart", "Arrive", "Time"]
        self.align = ["right", "left"] + (["left"] if fares else [])
        self.align += ["left", "left", "left", "right"]
        if wide:
            self.headers.append("Stops")
            self.align.append("right")
        self.headers += ["Via", "Flights" if wide else "Airline"]
        self.align += ["left", "left"]
        # The rows of each itinerary, in order.
        self.row_counts: List[int] = []

    def leg_row(self, number: str, price: str, leg: Leg, fare: str = "") -> List:
        row: List = [number, price]
        if self.fares:
            row.append(fare)
        row.append(route_cell(leg.origin, leg.destination))
        row += [departure_cell(leg, self.years), arrival_text(leg), texts.duration(leg.minutes)]
        if self.wide:
            row += [str(leg.stops), via_cell(leg)]
        else:
            row.append(via_cell(leg) if leg.layovers else ("direct",))
        row.append(carriers_cell(leg, self.wide))
        return row

    def flight_row(self, flight: Flight) -> List:
        def dim(text: str) -> str:
            return terminal.style(text, **DETAIL_STYLE)

        row: List = ["", ""] + ([""] if self.fares else [])
        row += [
            route_cell(flight.origin, flight.destination, **DETAIL_STYLE),
            departure_cell(flight, self.years, **DETAIL_STYLE),
            dim(arrival_text(flight)),
            dim(texts.duration(flight.minutes)),
        ]
        row += ["", ("",)] if self.wide else [("",)]
        row.append((dim(flights_text(flight)),))
        return row

    def rows(self, itineraries: Sequence[Itinerary], details: bool) -> List[List]:
        rows: List[List] = []
        self.row_counts = []
        for itinerary in itineraries:
            before = len(rows)
            fare = fare_cell(itinerary) if self.fares else ""
            total, each = price_cells(itinerary)
            prices = (
                [total, each]
                if len(itinerary.legs) > 1
                else ["\n".join(filter(None, (total, each)))]
            )
            for index, leg in enumerate(itinerary.legs):
                number = str(itinerary.number) if index == 0 else ""
                price = prices[index] if index < len(prices) else ""
                rows.append(self.leg_row(number, price, leg, fare if index == 0 else ""))
                # A wide row already names the one flight of a direct leg.
                if details and not (self.wide and len(leg.flights) == 1):
                    rows.extend(self.flight_row(flight) for flight in leg.flights)
            self.row_counts.append(len(rows) - before)
        return rows


def visible_width(line: str) -> int:
    """Columns a line of a cell takes on the terminal (its styles take none)."""
    return len(click.unstyle(line)) if "\x1b" in line else len(line)


def cell_width(text: str) -> int:
    if "\n" not in text:
        return visible_width(text)
    return max(visible_width(line) for line in text.split("\n"))


# How far the many-lined columns are folded, tried in turn: the connections
# first, then the carriers, then the flags under their connections, then the
# time of departure under its date, and the destination under the origin last.
FOLDS: Tuple[Dict[str, int], ...] = (
    {},
    {"Via": 1},
    {"Via": 1, "Airline": 1, "Flights": 1},
    {"Via": 2, "Airline": 1, "Flights": 1},
    {"Via": 2, "Airline": 1, "Flights": 1, "Depart": 1},
    {"Via": 2, "Airline": 1, "Flights": 1, "Depart": 1, "Route": 1},
)


def fit(
    rows: List[List], layout: Layout, limit: int, folds: Sequence[Dict[str, int]] = FOLDS
) -> Tuple[List[List[str]], List[int], bool]:
    """The rows with each many-lined cell folded as little of `folds` as
    lets the table fit `limit` columns (or as the last if none does), their
    column widths, and whether they fit."""
    headers = layout.headers
    many = [index for index, cell in enumerate(rows[0]) if isinstance(cell, tuple)] if rows else []
    widths = [len(header) for header in headers]
    for row in rows:
        for index, cell in enumerate(row):
            if index not in many:
                width = cell_width(cell)
                if width > widths[index]:
                    widths[index] = width
    # Each many-lined column's width at each of its levels.
    levels = {}
    for index in many:
        widest = [len(headers[index])] * 3
        for row in rows:
            cell = row[index]
            alternatives = [cell_width(text) for text in cell]
            for level in range(3):
                width = alternatives[min(level, len(cell) - 1)]
                if width > widest[level]:
                    widest[level] = width
        levels[index] = widest
    base = sum(width for index, width in enumerate(widths) if index not in many)
    base += GAP * (len(headers) - 1)

    def levels_of(fold: Dict[str, int]) -> Dict[int, int]:
        return {index: fold.get(headers[index], 0) for index in many}

    chosen, fits = levels_of(folds[-1]), False
    for fold in folds:
        candidate = levels_of(fold)
        if base + sum(levels[index][candidate[index]] for index in many) <= limit:
            chosen, fits = candidate, True
            break
    for index in many:
        widths[index] = levels[index][chosen[index]]
    folded = [
        [
            cell[min(chosen[index], len(cell) - 1)] if isinstance(cell, tuple) else cell
            for index, cell in enumerate(row)
        ]
        for row in rows
    ]
    return folded, widths, fits


def lay_out(rows: List[List[str]], widths: List[int], align: List[str]) -> List[str]:
    """The lines of a table of known column widths, columns GAP apart.

    tabulate works out every cell's type and width again; for hundreds of
    rows that alone takes longer than the classic view's whole search.
    """
    gap = " " * GAP
    lines = []
    for row in rows:
        cells = [cell.split("\n") if "\n" in cell else [cell] for cell in row]
        height = max(len(cell) for cell in cells)
        for number in range(height):
            parts = []
            for cell, width, how in zip(cells, widths, align):
                text = cell[number] if number < len(cell) else ""
                pad = " " * (width - visible_width(text))
                parts.append(pad + text if how == "right" else text + pad)
            lines.append(gap.join(parts).rstrip())
    return lines


def table(
    itineraries: Sequence[Itinerary], details: bool, width: int, years: bool, fares: bool = False
) -> str:
    # The wide table only where it fits with its flights one per line at most.
    for wide, folds in ((True, FOLDS[:3]), (False, FOLDS)):
        layout = Layout(wide, years, fares)
        rows, widths, fits = fit(layout.rows(itineraries, details), layout, width, folds)
        if fits:
            break
    if not (details and fares):
        lines = lay_out([list(layout.headers)] + rows, widths, layout.align)
        lines[0] = terminal.style(lines[0], **HEADER_STYLE)
        return "\n".join(lines)
    # Each itinerary's rows, then what its fare gives, under its price.
    lines = [
        terminal.style(lay_out([list(layout.headers)], widths, layout.align)[0], **HEADER_STYLE)
    ]
    indent = " " * (widths[0] + GAP)
    start = 0
    for itinerary, count in zip(itineraries, layout.row_counts):
        lines += lay_out(rows[start : start + count], widths, layout.align)
        start += count
        for detail in fare_details(itinerary):
            lines += [
                terminal.style(line, **DETAIL_STYLE)
                for line in textwrap.wrap(
                    detail,
                    max(width - len(indent), 20),
                    initial_indent=indent,
                    subsequent_indent=indent + "    ",
                    break_on_hyphens=False,
                )
            ]
    return "\n".join(lines)


def spans_years(answer: Answer) -> bool:
    years = {
        moment.local.year
        for itinerary in answer.itineraries
        for leg in itinerary.legs
        for moment in (leg.departure, leg.arrival)
    }
    return len(years) > 1


def title(answer: Answer, origin: str, destination: str, years: bool) -> str:
    """ "OSL -> FCO and back, 2027: 10 itineraries, local times, NOK for 2 passengers"."""
    count = len(answer.itineraries)
    if origin and destination:
        text = "{} -> {}{}".format(origin, destination, " and back" if answer.round_trip else "")
    else:  # a saved answer without itineraries does not say
        text = "This answer"
    if answer.itineraries and not years:
        text += ", {}".format(answer.itineraries[0].legs[0].departure.local.year)
    text += ": {} itinerar{}".format(count or "no", "y" if count == 1 else "ies")
    if count:
        text += ", local times"
        if answer.currency:
            text += ", " + answer.currency
        if answer.passengers and answer.passengers > 1:
            text += " for {} passengers".format(answer.passengers)
    return text


def unknown_zones(answer: Answer) -> List[str]:
    airports: List[str] = []
    for itinerary in answer.itineraries:
        for leg in itinerary.legs:
            for flight in leg.flights or ():
                for moment in (flight.departure, flight.arrival):
                    if not moment.known_zone and moment.airport not in airports:
                        airports.append(moment.airport)
            for moment in (leg.departure, leg.arrival):
                if not moment.known_zone and moment.airport not in airports:
                    airports.append(moment.airport)
    return airports


def nearby_line(answer: Answer, distances: Distances) -> Optional[str]:
    """How far each nearby airport the itineraries use is from the place
    asked: "Nearby airports: TRF 122 km from OSL; CIA 29 km from FCO"."""
    used: Dict[str, List[str]] = {}
    for end, index in ((distances[0], 0), (distances[1], 1)):
        for itinerary in answer.itineraries:
            if not itinerary.legs:
                continue
            leg = itinerary.legs[0]
            airport = leg.origin if index == 0 else leg.destination
            found = end.get(airport)
            if found is None or found[1] == 0:  # the place asked, or one of its airports
                continue
            place, km = found
            text = "{} {} km".format(airport, int(round(km)))
            listed = used.setdefault(place, [])
            if text not in listed:
                listed.append(text)
    if not used:
        return None
    return "Nearby airports: {}.".format(
        "; ".join("{} from {}".format(", ".join(texts), place) for place, texts in used.items())
    )


def render(
    answer: Answer,
    origin: str,
    destination: str,
    details: bool = False,
    width: int = 80,
    distances: Optional[Distances] = None,
) -> str:
    """The whole list view as text."""
    years = spans_years(answer)
    lines = [title(answer, origin, destination, years)]
    if distances is not None:
        line = nearby_line(answer, distances)
        if line is not None:
            lines.append(line)
    unknown = unknown_zones(answer)
    if unknown:
        lines.append(
            "Times at {} are in UTC: the time zone of {} is unknown.".format(
                ", ".join(unknown), "that airport" if len(unknown) == 1 else "those airports"
            )
        )
    if answer.itineraries:
        fares = has_fares(answer)
        lines.append("")
        lines.append(table(answer.itineraries, details, width, years, fares))
        if fares:
            lines.append(FARE_LEGEND)
    return "\n".join(lines)
