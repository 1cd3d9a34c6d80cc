"""The price calendar: the cheapest price of each departure date as rows of
weeks (one-way), or of each pair of departure and return dates as a grid of
departures by returns (round trip), the cheapest cells marked, and a hint
of the cheapest choice.

It reads an answer asked for with ``cheapest_per=date``, whose itineraries
carry the dates they were priced for.
"""

import datetime
from typing import Dict, List, NamedTuple, Optional, Sequence, Tuple

import click

from .. import protocol
from . import terminal, texts
from .travel import Answer, Itinerary, Number

CHEAPEST_MARK = "*"
NO_FLIGHT = "-"
CHEAPEST_STYLE = {"fg": "green", "bold": True}
HEADER_STYLE = {"bold": True}
# What tabulate's "grid" format adds to each column: a border and a space on each side.
BORDER = 3

Key = Tuple[datetime.date, Optional[datetime.date]]


class Windows(NamedTuple):
    """The dates searched: the departure window and, on round trips, the return window."""

    depart_first: datetime.date
    depart_last: datetime.date
    return_first: Optional[datetime.date] = None
    return_last: Optional[datetime.date] = None


class NotPerDate(Exception):
    """An answer whose itineraries do not say which dates they were priced for."""

    def __init__(self, number: int, key: str) -> None:
        super().__init__("itinerary {} has no {!r}".format(number, key))
        self.number = number
        self.key = key


def _day(text: str) -> datetime.date:
    return datetime.datetime.strptime(text, protocol.DATE_FORMAT).date()


def cheapest(answer: Answer) -> Dict[Key, Itinerary]:
    """The cheapest itinerary of each date or pair of dates; NotPerDate if an
    itinerary lacks its dates."""
    best: Dict[Key, Itinerary] = {}
    for itinerary in answer.itineraries:
        if itinerary.departure_date is None:
            raise NotPerDate(itinerary.number, protocol.DEPARTURE_DATE)
        back = None
        if answer.round_trip:
            if itinerary.return_date is None:
                raise NotPerDate(itinerary.number, protocol.RETURN_DATE)
            back = _day(itinerary.return_date)
        key = (_day(itinerary.departure_date), back)
        known = best.get(key)
        if known is None or _cheaper(itinerary.price, known.price):
            best[key] = itinerary
    return best


def _cheaper(price: Optional[Number], than: Optional[Number]) -> bool:
    return price is not None and (than is None or price < than)


def windows_of(answer: Answer, found: Dict[Key, Itinerary], given: Optional[Windows]) -> Windows:
    """The windows searched, widened to every date the answer holds."""
    departures = [key[0] for key in found]
    returns = [key[1] for key in found if key[1] is not None]
    if given is not None:
        departures += [given.depart_first, given.depart_last]
        returns += [day for day in (given.return_first, given.return_last) if day is not None]
    if not departures:
        raise ValueError("no dates to show")
    return Windows(
        min(departures),
        max(departures),
        min(returns) if returns else None,
        max(returns) if returns else None,
    )


def _span(first: datetime.date, last: datetime.date) -> List[datetime.date]:
    return [first + datetime.timedelta(days=offset) for offset in range((last - first).days + 1)]


def _price_cell(itinerary: Optional[Itinerary], lowest: Optional[Number]) -> str:
    if itinerary is None:
        return NO_FLIGHT
    text = texts.amount(itinerary.price)
    if itinerary.price is not None and itinerary.price == lowest:
        return terminal.style(text + CHEAPEST_MARK, **CHEAPEST_STYLE)
    return text


def _period(first: datetime.date, last: datetime.date) -> str:
    if first.year == last.year:
        return "{} to {} {}".format(texts.short_day(first), texts.short_day(last), last.year)
    return "{} {} to {} {}".format(
        texts.short_day(first), first.year, texts.short_day(last), last.year
    )


def _grid(rows: List[List[str]]) -> str:
    header = [
        "\n".join(terminal.style(line, **HEADER_STYLE) for line in cell.split("\n"))
        for cell in rows[0]
    ]
    from tabulate import tabulate

    return tabulate([header] + rows[1:], tablefmt="grid", disable_numparse=True)


def one_way_grid(found: Dict[Key, Itinerary], windows: Windows, lowest) -> str:
    monday = windows.depart_first - datetime.timedelta(days=windows.depart_first.weekday())
    rows = [list(texts.WEEKDAYS)]
    week_start = monday
    while week_start <= windows.depart_last:
        row = []
        for offset in range(7):
            day = week_start + datetime.timedelta(days=offset)
            if windows.depart_first <= day <= windows.depart_last:
                row.append(
                    texts.short_day(day) + "\n" + _price_cell(found.get((day, None)), lowest)
                )
            else:
                row.append("")
        rows.append(row)
        week_start += datetime.timedelta(days=7)
    return _grid(rows)


def _visible(cell: str) -> int:
    return max(len(line) for line in click.unstyle(cell).split("\n"))


def round_trip_grids(found: Dict[Key, Itinerary], windows: Windows, lowest, width: int) -> str:
    # render() draws these only for a return window, which windows_of()
    # gives both ends or neither.
    assert windows.return_first is not None and windows.return_last is not None
    departures = _span(windows.depart_first, windows.depart_last)
    returns = _span(windows.return_first, windows.return_last)
    label = [texts.day(day) for day in departures]
    columns = []
    for back in returns:
        cells = [
            _price_cell(found.get((out, back)), lowest)
            if back >= out or (out, back) in found
            else ""
            for out in departures
        ]
        columns.append(([texts.WEEKDAYS[back.weekday()], texts.short_day(back)], cells))
    label_width = max(len(text) for text in label + ["Depart"]) + BORDER
    blocks = []
    start = 0
    while start < len(columns):
        used = 1 + label_width
        end = start
        while end < len(columns):
            column_width = max(_visible(cell) for cell in columns[end][0] + columns[end][1])
            if end > start and used + column_width + BORDER > width:
                break
            used += column_width + BORDER
            end += 1
        block = columns[start:end]
        rows = [["Depart"] + ["\n".join(head) for head, _ in block]]
        for index, text in enumerate(label):
            rows.append([text] + [cells[index] for _, cells in block])
        blocks.append(_grid(rows))
        start = end
    return "\n\n".join(blocks)


def hint(best: Sequence[Itinerary], round_trip: bool, currency: Optional[str]) -> str:
    """ "Cheapest: 3006 NOK with --depart 2027-03-21 --return 2027-03-22 (Sun to Mon)"."""
    first = best[0]
    price = "{} {}".format(texts.amount(first.price), currency or "").strip()
    # The cheapest of some date: cheapest() refused any itinerary without its dates.
    assert first.departure_date is not None
    out = _day(first.departure_date)
    options = "--depart " + out.isoformat()
    days = texts.WEEKDAYS[out.weekday()]
    if round_trip:
        assert first.return_date is not None
        back = _day(first.return_date)
        options += " --return " + back.isoformat()
        days += " to " + texts.WEEKDAYS[back.weekday()]
    text = "Cheapest: {} with {} ({})".format(price, options, days)
    if len(best) > 1:
        text += "; {} more at that price".format(len(best) - 1)
    return text


def render(
    answer: Answer,
    origin: str,
    destination: str,
    given: Optional[Windows] = None,
    width: int = 80,
) -> str:
    """The calendar as text; NotPerDate if the answer is not one per date."""
    found = cheapest(answer)
    if not found and given is None:  # a saved answer without itineraries
        return "This answer: no itineraries"
    windows = windows_of(answer, found, given)
    prices = [itinerary.price for itinerary in found.values() if itinerary.price is not None]
    lowest = min(prices) if prices else None
    what = "round trip" if answer.round_trip else "one-way"
    title = "Cheapest {} {} -> {}".format(what, origin, destination)
    if answer.currency:
        title += ", " + answer.currency
    if answer.passengers and answer.passengers > 1:
        title += " for {} passengers".format(answer.passengers)
    departures = _period(windows.depart_first, windows.depart_last)
    # windows_of() gives a return window both ends or neither.
    if answer.round_trip and windows.return_first is not None and windows.return_last is not None:
        span = "Rows: departure {}; columns: return {}".format(
            departures, _period(windows.return_first, windows.return_last)
        )
    else:
        span = "Departure dates " + departures
    lines = [title, span, ""]
    if answer.round_trip and windows.return_first is not None:
        lines.append(round_trip_grids(found, windows, lowest, width))
    else:
        lines.append(one_way_grid(found, windows, lowest))
    lines.append("{} cheapest   {} no flight found".format(CHEAPEST_MARK, NO_FLIGHT))
    best = sorted(
        (
            itinerary
            for itinerary in found.values()
            if lowest is not None and itinerary.price == lowest
        ),
        key=lambda itinerary: (itinerary.departure_date, itinerary.return_date or ""),
    )
    if best:
        lines.append(hint(best, answer.round_trip, answer.currency))
    else:
        lines.append("No flight was found on any of these dates.")
    return "\n".join(lines)
