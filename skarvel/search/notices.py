"""The lines a search says of where its answer comes from: the first line
naming the built-in service's source, and a word when the prices are in
another currency than the one asked for."""

from typing import Optional

from ..service.sources import SOURCES
from ..service.spec import Choice


def first_line(choice: Choice) -> str:
    """The line a search answered by the built-in service opens with."""
    return SOURCES[choice.name].first_line(choice)


def currency_notice(answer: dict, run) -> Optional[str]:
    """A line saying so when the prices are in another currency than the one asked for."""
    priced = answer.get("currency") if isinstance(answer, dict) else None
    asked = run.currency
    if not asked or not isinstance(priced, str) or priced == asked or not answer.get("data"):
        return None
    builtin = run.builtin_source()
    teller = SOURCES[builtin].price_teller if builtin else None
    if teller is None:
        service = run.service_name()
        teller = service[:1].upper() + service[1:]
    return "[i] {} priced these itineraries in {}, not {}; skarvel converts no prices.".format(
        teller, priced, asked
    )
