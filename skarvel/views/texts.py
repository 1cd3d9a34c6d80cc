"""How the views for people write durations, amounts, dates and times."""

import datetime
from typing import Optional

from .travel import Moment, Number

WEEKDAYS = ("Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun")
MONTHS = ("Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec")


def duration(minutes: int) -> str:
    """ "7h 30m", "0h 45m"; a negative span (times out of order) keeps its sign."""
    sign = "-" if minutes < 0 else ""
    hours, rest = divmod(abs(minutes), 60)
    return "{}{}h {:02d}m".format(sign, hours, rest)


def amount(value: Optional[Number]) -> str:
    """A price as the service gave it: whole numbers bare, others to the cent."""
    if value is None:
        return "?"
    if float(value).is_integer():
        return str(int(value))
    return "{:.2f}".format(value)


def day(date: datetime.date, year: bool = False) -> str:
    """ "Sun 14 Mar", or "Sun 14 Mar 2027"."""
    text = "{} {:02d} {}".format(WEEKDAYS[date.weekday()], date.day, MONTHS[date.month - 1])
    return text + " {}".format(date.year) if year else text


def short_day(date: datetime.date) -> str:
    """ "14 Mar"."""
    return "{:02d} {}".format(date.day, MONTHS[date.month - 1])


def clock(moment: Moment) -> str:
    """ "13:45", or "13:45 UTC" where the airport's zone is unknown."""
    text = "{:02d}:{:02d}".format(moment.local.hour, moment.local.minute)
    return text if moment.known_zone else text + " UTC"


def day_mark(days: int) -> str:
    """ "+1" for an arrival on the next local date, "-1" for one on the day before."""
    return "{:+d}".format(days) if days else ""
