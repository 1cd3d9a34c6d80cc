"""`skarvel show [FILE]`: a saved answer (--save's search_results.json)
shown again in any view, offline, after the checks a fresh answer passes.

The classic view replays the file through a loopback service of its own
(`skarvel.service.replay`), so that `flight_control` prints it exactly as
it printed the search; the trip's kind comes from the saved itineraries.
"""

import codecs
import datetime
import json
import os
import time
from typing import TYPE_CHECKING, List, NamedTuple, Optional, Tuple, Union, cast

import click

from .. import protocol, utils
from ..common import reading
from ..common.config import Value
from ..common.errors import InputError, ServiceError, UsageProblem
from ..reference import datasets
from ..search import driver, response, run
from ..trip.questions import KnownTrip
from . import compat
from .display import Display, route_of_legs
from .options import color_option, debug_option, details_option, view_option

if TYPE_CHECKING:
    from ..trip.info import TripInfo
    from ..views import travel

DEMO_NOTICE = (
    "[i] This answer came from the built-in demo service "
    "(synthetic schedules, not real flights)....."
)


# Options of the command that apply to `show` as well.
SHOW_TOO = ("debug", "color")


class ReplayRun(run.Run):
    """The run of a saved answer's classic view, which searches nothing: it
    says what it shows instead of what it searches. The replay serves the
    bytes `read_saved` read, with a mark only this run knows; where the
    client receives them so marked and whole, the answer decoded and
    checked of them is the one they decode to, and is not made again."""

    def __init__(self, name: str, saved: "Saved", mark: Tuple[str, str], **kwargs) -> None:
        super().__init__(**kwargs)
        self.name = name
        self._saved: Optional[Saved] = saved
        self._mark = mark

    def announce(self, trip: "TripInfo") -> None:
        self.notice("[i] Showing the answer saved in {}.....".format(self.name))

    def checked_answer(self, response) -> Optional[dict]:
        saved, self._saved = self._saved, None  # once: held no longer than needed
        if saved is None or saved.size is None:
            return None
        header, mark = self._mark
        if response.headers.get(header) != mark or len(response.content) != saved.size:
            return None
        return saved.document


class Saved(NamedTuple):
    """A saved answer, checked: the decoded document, whether it holds round
    trips, and where the file's bytes decode to the document as it is shown
    (no text cleaned, no itinerary left out) those bytes and their size,
    else None; and whether it holds multi-city trips."""

    document: dict
    round_trip: bool
    content: Optional[bytes]
    multi_city: bool = False
    size: Optional[int] = None


def read_saved(path: str, redact=None, keep_bytes: bool = False) -> Saved:
    """The checked answer saved in `path`, its texts cleaned (and the secrets
    `redact` knows masked), with the file's bytes if `keep_bytes` (for the
    replay); InputError naming the file if it cannot be shown."""
    name = click.format_filename(path)
    try:
        content = reading.read_capped(path, reading.SAVED_ANSWER_BYTES)
    except FileNotFoundError:
        raise InputError(
            "{}: no such file; save a search's answer with --save first".format(name)
        ) from None
    except reading.NotReadable as refused:
        raise InputError("{} {}, so not a saved answer".format(name, refused.reason)) from None
    except OSError as exc:
        raise InputError("cannot read {}: {}".format(name, exc.strerror or exc)) from None
    cleaning = response.cleaning_of(content, redact=redact)
    # UTF-8 without a mark, as --save writes it, is read the same by any
    # client: these bytes stand for the answer decoded here, and are what
    # the replay serves (the file is not read again, so a change to it
    # since cannot slip in).
    plain = json.detect_encoding(content) == "utf-8" and not content.startswith(codecs.BOM_UTF8)
    source: Union[bytes, str] = content.decode("utf-8", "surrogatepass") if plain else content
    kept = content if plain and keep_bytes else None
    del content  # else let go before it is decoded (json.loads decodes bytes so)
    try:
        decoded = json.loads(source)
    except ValueError:
        raise InputError(
            "{} is not a saved answer: it is not JSON; save one with --save".format(name)
        ) from None
    except RecursionError:
        raise InputError(
            "{} is not a saved answer: its JSON is nested too deeply".format(name)
        ) from None
    del source
    answer = response.clean_decoded(decoded, None, redact=redact, cleaning=cleaning)
    if not isinstance(answer, dict) or not isinstance(answer.get("data"), list):
        raise InputError(
            "{} is not a saved answer: it has no 'data' list of itineraries".format(name)
        )
    from ..views import travel

    round_trip, multi_city = travel.kinds_of(answer)
    try:
        response.check_answer(answer, name, round_trip)
    except ServiceError as exc:
        raise InputError("{}; it cannot be shown".format(exc.message)) from None
    itineraries = answer["data"]
    try:
        response.leave_out_unshowable(answer, name)
    except ServiceError as exc:
        raise InputError(exc.message) from None
    # Texts that may need cleaning are cleaned in place: such bytes are served
    # as the document they were cleaned to.
    if answer["data"] is not itineraries:
        multi_city = travel.multi_city_of(answer)  # of the itineraries shown
    if kept is None or any(cleaning) or answer["data"] is not itineraries:
        return Saved(answer, round_trip, None, multi_city)
    return Saved(answer, round_trip, kept, multi_city, len(kept))


def expiry_notice(answer: "travel.Answer", path: str, now: float) -> str:
    """What stderr says of a saved answer whose offers have expired, or ""."""
    from ..views import travel

    itineraries = answer.itineraries
    every = (
        itineraries.expiries()
        if isinstance(itineraries, travel.Itineraries)
        else [it.expires_at for it in itineraries]
    )
    expiries = [moment for moment in every if moment is not None]
    expired = [moment for moment in expiries if moment <= now]
    if not expired:
        return ""

    def utc(epoch: float) -> str:
        moment = datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc)
        return moment.strftime("%Y-%m-%d %H:%M UTC")

    try:
        fetched = "were fetched on {}".format(utc(os.stat(path).st_mtime))
    except OSError:
        fetched = "were fetched before {}".format(utc(min(expiries)))
    which = (
        "its offers have expired"
        if len(expired) == len(answer.itineraries)
        else "{} of its {} offers have expired".format(len(expired), len(answer.itineraries))
    )
    return "[!] The prices in {} {} and {} (at {}); search again for prices that hold.".format(
        click.format_filename(path), fetched, which, utc(max(expired))
    )


def trip_of(answer: "travel.Answer") -> "TripInfo":
    """Trip information that asks for `answer` again: its airports and windows."""
    from ..views import travel

    itineraries = answer.itineraries
    first = itineraries[0].legs[0] if itineraries else None

    def window(index: int) -> Tuple[str, str]:
        if isinstance(itineraries, travel.Itineraries):
            days = itineraries.departures(index)
        else:
            days = [
                it.legs[index].departure.local_date() for it in itineraries if len(it.legs) > index
            ]
        return (min(days).isoformat(), max(days).isoformat()) if days else ("", "")

    date_from, date_to = window(0)
    return_from, return_to = window(1) if answer.round_trip else (None, None)
    trip = {
        "fly_from": first.origin if first else "",
        "fly_to": first.destination if first else "",
        "date_from": date_from,
        "date_to": date_to,
        "return_from": return_from,
        "return_to": return_to,
        "round_trip": answer.round_trip,
        "adults": None,  # a saved answer does not say
    }
    return cast("TripInfo", trip)


def replay_classic(given: List[Saved], path: str, answer: "travel.Answer", details: bool) -> None:
    """Print the saved answer as the classic tables, served by a replay:
    the bytes read of the file as they are, or the document where it was
    cleaned. The saved answer comes in a list of one, which is emptied: the
    bytes are then the replay's alone, which lets them go once sent."""
    from ..service.replay import MARK_HEADER, start_replay

    saved = given.pop()
    mark = os.urandom(16).hex()

    invocation = click.get_current_context().obj
    name = click.format_filename(path)
    trip = trip_of(answer)  # first: it reads the airports, as it always has before the currencies
    currency = (
        answer.currency if answer.currency and datasets.currency_code(answer.currency) else None
    )
    rows = min(max(len(answer.itineraries), protocol.MIN_LIMIT), protocol.MAX_LIMIT)
    if saved.content is not None:
        replay = start_replay(content=saved.content, mark=mark)
        saved = saved._replace(content=None)
    else:
        replay = start_replay(saved.document)
    with replay as service:
        replay_run = ReplayRun(
            name,
            saved,
            (MARK_HEADER, mark),
            api_url=Value(service.url, "the replay of " + name),
            session=KnownTrip(trip),
            redact=invocation.redact,
        )
        invocation.run = replay_run
        with run.activate(replay_run):
            driver.classic(currency, rows, protocol.DEFAULT_SORT, details, False, False)
            if replay_run.found:
                Display.utc_note()


def refuse_search_options(ctx: click.Context) -> None:
    """UsageProblem if an option of a search was given with a subcommand (`show`, `watch`)."""
    given: List[str] = []
    for param in ctx.command.params:
        if not isinstance(param, click.Option) or not param.expose_value:
            continue
        if param.name in SHOW_TOO:
            continue
        source = compat.parameter_source(ctx, param.name)
        if source is not None:
            if source != "COMMANDLINE":
                continue
        elif param.envvar or ctx.params.get(param.name) in (None, False, param.default):
            continue  # click 7 does not say where a value came from
        given.append(max(param.opts, key=len))
    if given:
        name = ctx.invoked_subcommand or "show"
        what = ", which prints a saved answer" if name == "show" else ""
        raise UsageProblem(
            "{} {} not go with {}{}; give {}'s own options after it (see 'skarvel {} --help')".format(
                ", ".join(given), "does" if len(given) == 1 else "do", name, what, name, name
            )
        )


@click.command(
    "show",
    short_help="Show a saved answer again, offline, in any view.",
    context_settings={"help_option_names": ["-h", "--help"], "max_content_width": 100},
)
@click.argument("file", default=driver.SAVED_FILE_NAME, metavar="[FILE]")
@view_option
@click.option(
    "--dates",
    is_flag=True,
    help="Show the answer of a --dates search as its price calendar.",
    show_default="off",
)
@details_option
@color_option
@debug_option
@click.pass_context
def show(ctx, file, view, dates, details, color, debug):
    """Show a saved answer again (FILE, default search_results.json), offline.

    It is checked as a fresh answer is, and shown in any view; the
    passengers are not saved, so no price per person is shown.
    """
    # The views, and what each needs, are loaded only for the one asked.
    from ..views import Subject, terminal, travel

    invocation = ctx.obj
    if color is not None:  # given after show; before it, the command set it already
        ctx.color = color
    if debug:
        invocation.debug = True
        utils.debug_manager(enabled=True, redact=invocation.redact)
    display = Display(view, dates)
    name = click.format_filename(file)
    saved = read_saved(file, invocation.redact, keep_bytes=display.classic)
    document = saved.document
    multi_city = saved.multi_city
    if multi_city:
        refusal = display.multi_city_refusal()
        if refusal is not None:
            raise UsageProblem("{} holds multi-city trips: {}".format(name, refusal))
        if display.classic:
            display.to_list()
            saved = saved._replace(content=None)  # no replay: the bytes are not needed
    # The classic view and the views for scripts read each itinerary when
    # they need it; the list and the calendar look at them all.
    answer = travel.read_answer(
        document, saved.round_trip, multi_city=multi_city, lazy=display.classic or display.streamed
    )
    if display.dates:
        from ..views import calendar

        try:
            calendar.cheapest(answer)
        except calendar.NotPerDate as missing:
            raise InputError(
                "{} holds no prices per date: its itinerary {} has no {!r}; save a search "
                "with --dates --save to show it as a calendar".format(
                    name, missing.number, missing.key
                )
            ) from None
    display.banner()
    if answer.demo:
        display.notice(DEMO_NOTICE, fg="cyan")
    notice = expiry_notice(answer, file, time.time())
    if notice:
        terminal.notice(notice, fg="yellow")
    if display.classic:
        given = [saved]
        del saved
        replay_classic(given, file, answer, details)
        return
    if multi_city and answer.itineraries:
        subject = Subject(
            *route_of_legs([(leg.origin, leg.destination) for leg in answer.itineraries[0].legs])
        )
    else:
        trip = trip_of(answer)
        subject = Subject(trip["fly_from"], trip["fly_to"])
    display.show(answer, subject, details)
