"""The `skarvel` command: its options, one search, and the one place where
failures become an error line and an exit code."""

import errno
import os
import sys
from typing import TYPE_CHECKING, List, Optional

import click

from .. import protocol
from ..common.exits import ExitStatus
from ..search import currency, endpoint, notices, sourcing
from ..trip import filters, info
from . import compat, options, serve, show, watch
from .display import Display

if TYPE_CHECKING:
    from ..search.run import Run
    from ..trip.info import TripInfo

# The rest of skarvel is imported where it is used: --help, --version and
# shell completion need none of the search.


class Invocation:
    """What the failure handling needs to know of one invocation."""

    def __init__(self) -> None:
        from ..common.redaction import Redactor

        self.debug = False
        self.timeout = endpoint.DEFAULT_TIMEOUT
        self.redact = Redactor()
        self.run: Optional[Run] = None  # the search's run, once there is one


def _show_version(ctx, param, value):
    if value and not ctx.resilient_parsing:
        from .. import utils

        try:
            utils.show_info()
        except OSError as exc:
            if _is_broken_pipe(exc):
                raise ReaderGone() from exc
            raise
        ctx.exit()


def _origin(ctx: click.Context, name: str, option: str, envvar: str) -> str:
    """Whether a value came from its option or its environment variable."""
    return envvar if compat.from_environment(ctx, name) else option


def _quiet_stdout() -> None:
    """The reader of our output went away: later writes (and the flush at
    exit) go nowhere instead of failing again."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
    except (OSError, ValueError, AttributeError):
        pass


def _is_broken_pipe(exc: BaseException) -> bool:
    return isinstance(exc, BrokenPipeError) or (
        isinstance(exc, OSError) and exc.errno == errno.EPIPE
    )


class ReaderGone(Exception):
    """Standard output was closed by its reader (`| head`)."""


class SkarvelCommand(click.Group):
    """A command whose main() is the one place failures become exit codes;
    a search, or one of its subcommands."""

    context_class = options.Context

    def invoke(self, ctx):
        # click would end a broken pipe with a quiet exit 1 of its own.
        try:
            return super().invoke(ctx)
        except OSError as exc:
            if _is_broken_pipe(exc):
                raise ReaderGone() from exc
            raise

    def main(self, args=None, prog_name=None, complete_var=None, standalone_mode=True, **extra):
        invocation = Invocation()
        try:
            code = super().main(
                args=args,
                prog_name=prog_name or "skarvel",
                complete_var=complete_var,
                standalone_mode=False,
                obj=invocation,
                **extra,
            )
            if sys.stdout is not None:
                sys.stdout.flush()
        except (Exception, KeyboardInterrupt) as exc:
            if isinstance(exc, ReaderGone) or _is_broken_pipe(exc):
                _quiet_stdout()
                code = ExitStatus.BROKEN_PIPE
            else:
                code = self._report(exc, invocation)
        finally:
            if invocation.debug:
                from .. import utils

                utils.debug_manager(enabled=False)
        code = code if isinstance(code, int) else 0
        if standalone_mode:
            sys.exit(code)
        return code

    @staticmethod
    def _report(exc: BaseException, invocation: Invocation) -> int:
        import traceback

        from ..common.text import one_line
        from .failures import failure_line

        redact = invocation.redact
        if invocation.debug:
            lines = traceback.format_exception(type(exc), exc, exc.__traceback__)
            sys.stderr.write(redact("".join(lines)))
        message, code = failure_line(exc, invocation.timeout, invocation.run)
        if code == ExitStatus.INTERRUPTED and sys.stderr.isatty():
            click.echo(err=True)  # off the line of the prompt or the "^C"
        # Parts of the message may come from the service: keep it one clean line.
        click.echo("Error: " + one_line(redact(message)), err=True)
        return code


dates_option = click.option(
    "--dates",
    is_flag=True,
    help="The cheapest price of each departure date (round trips: each pair of dates) of "
    "the windows, as a calendar; --view list, json or csv show those itineraries instead.",
    show_default="off",
)

ROWS_RANGE = protocol.range_text(protocol.MIN_LIMIT, protocol.MAX_LIMIT)


@click.group(
    "skarvel",
    cls=SkarvelCommand,
    invoke_without_command=True,
    subcommand_metavar="[show [FILE] | watch COMMAND | serve]",
    context_settings={"help_option_names": ["-h", "--help"], "max_content_width": 100},
)
@options.search_trip_options
@click.option(
    "--rows",
    "-r",
    type=options.WholeNumber(protocol.MIN_LIMIT, protocol.MAX_LIMIT),
    default=protocol.DEFAULT_LIMIT,
    show_default=True,
    metavar="N",
    help="Most itineraries to show, {}.".format(ROWS_RANGE),
)
@click.option(
    "--sort",
    "-s",
    type=click.Choice(protocol.SORTS, case_sensitive=False),
    default=protocol.DEFAULT_SORT,
    show_default=True,
    help="Order of the itineraries.",
)
@options.details_option
@options.view_option
@dates_option
@click.option(
    "--previous",
    "-p",
    is_flag=True,
    help="Reuse the previous search's trip answers and filters; nothing is asked. Filters given "
    "now replace the stored ones.",
    show_default="off",
)
@click.option(
    "--save",
    is_flag=True,
    help="Write the service's answer to search_results.json in the current folder.",
    show_default="off",
)
@options.color_option
@options.debug_option
@click.option(
    "--api-url",
    metavar="URL",
    envvar=endpoint.API_URL_ENV,
    show_envvar=True,
    help="URL of the flight-search service.",
    show_default="'api_url' in the config file, else the built-in demo service",
)
@options.source_option("What the built-in service answers from: ", sourcing.SOURCE_ENV)
@options.timeout_option(
    endpoint.DEFAULT_TIMEOUT, "Seconds to wait for the service.", envvar=endpoint.TIMEOUT_ENV
)
@click.option(
    "--version",
    is_flag=True,
    expose_value=False,
    is_eager=True,
    callback=_show_version,
    help="Show the version and exit.",
)
@click.pass_context
def main(ctx, **values):
    """Search flights and print each itinerary as tables.

    Trip answers not given as options are asked for when standard input
    is a terminal. Without a configured service a built-in demo service
    with synthetic schedules is used.
    """
    from .. import utils
    from ..common.config import Value
    from ..common.errors import InputError, StorageError
    from ..search import run
    from ..trip.questions import TripSession

    invocation: Invocation = ctx.obj
    invocation.debug = values["debug"]
    invocation.timeout = values["timeout"]
    if values["color"] is not None:
        ctx.color = values["color"]
    elif os.environ.get("NO_COLOR"):
        ctx.color = False
    utils.debug_manager(enabled=values["debug"], redact=invocation.redact)
    _warn_unknown_config_keys()
    if ctx.invoked_subcommand is not None:
        show.refuse_search_options(ctx)
        return
    display = Display(values["view"], values["dates"])
    session = TripSession(options.trip_answers(values))
    session.prompts_to_stderr = display.for_scripts
    # Bad input is reported before anything starts.
    currency = values["currency"]
    try:
        valid_currency = utils.currency_validator(value=currency)
    except InputError as exc:
        if currency is None:
            raise  # the config file's, and the message says so
        raise InputError("--currency: {}".format(exc.message)) from None
    if not values["previous"]:
        session.check()
    display.prepare_multi_city(session, bool(values["legs"]))
    if session.multi_city_refusal is None:
        from ..trip import nearby

        # Not asked at a terminal, and refused for a stored multi-city trip.
        session.multi_city_refusal = nearby.multi_city_refusal(session.answers)
    api_url = values["api_url"]
    given_url = (
        Value(api_url, _origin(ctx, "api_url", "--api-url", endpoint.API_URL_ENV))
        if api_url
        else None
    )
    source = values["source"]
    given_source = (
        Value(source, _origin(ctx, "source", "--source", sourcing.SOURCE_ENV)) if source else None
    )
    invocation.run = search_run = run.Run(
        api_url=given_url,
        timeout=values["timeout"],
        session=session,
        redact=invocation.redact,
        given_source=given_source,
        currency=valid_currency,
    )
    search_run.defer_save_errors = True
    search_run.notices_to_stderr = display.for_scripts
    display.banner()
    with run.activate(search_run):
        search_run.service_url()
        if search_run.builtin:
            assert search_run.choice is not None
            display.notice(notices.first_line(search_run.choice), fg="cyan")
        elif given_source is not None:
            click.echo(
                "Warning: {} is not used: the search goes to the service given by {}".format(
                    given_source.origin,
                    search_run.api_url.origin
                    if search_run.api_url
                    else "'api_url' in the config file",
                ),
                err=True,
            )
        if search_run.source is not None:
            problem = search_run.source.currency_problem(valid_currency)
            if problem:
                raise InputError("{}: {}".format(_currency_origin(currency), problem))
        display.search_and_show(
            currency,
            values["rows"],
            values["sort"].lower(),
            values["details"],
            values["previous"],
            values["save"],
        )
    if search_run.save_error is not None:
        raise search_run.save_error
    if display.classic and search_run.found:
        display.utc_note()
    try:
        session.commit()
    except StorageError as exc:
        click.echo("Warning: the answers were not stored for --previous: {}".format(exc), err=True)
    if search_run.found == 0:
        click.echo(_nothing_found(session.trip, search_run.currency), err=True)
        ctx.exit(ExitStatus.NOTHING_FOUND)


def _config_keys() -> List[str]:
    """Every key of config.json that skarvel reads."""
    from ..service.sources import SOURCES
    from .display import VIEW_KEY

    keys = [endpoint.API_URL_KEY, currency.CURRENCY_KEY, sourcing.SOURCE_KEY, VIEW_KEY]
    keys += [spec.credential.key for spec in SOURCES.values() if spec.credential is not None]
    return keys


def _warn_unknown_config_keys() -> None:
    """A key of config.json that skarvel does not read is most likely
    misspelt: say so rather than ignore it without a word."""
    from ..common import config
    from ..common.errors import UsageProblem

    try:
        unknown = config.unknown_keys(_config_keys())
    except UsageProblem:
        return  # a file that cannot be read is an error where a value of it is needed
    for key, near in unknown:
        click.echo(
            "Warning: {!r} in {} is no setting of skarvel and is ignored{}".format(
                key,
                config.config_path(),
                "; did you mean {!r}?".format(near) if near else "",
            ),
            err=True,
        )


def _currency_origin(given: Optional[str]) -> str:
    if given is not None:
        return "--currency"
    return currency.default_currency().origin


def _nothing_found(trip: "Optional[TripInfo]", currency: Optional[str] = None) -> str:
    """What to say when the answer holds no itinerary, and what to try."""
    if trip is None:
        return "No flights found."
    tries = []
    if info.is_multi_city(trip):
        tries.append("wider windows on the legs (--leg FROM TO YYYY-MM-DD..YYYY-MM-DD)")
    elif trip["date_from"] == trip["date_to"] or (
        trip["round_trip"] and trip["return_from"] == trip["return_to"]
    ):
        tries.append("a wider date window (--depart {}..YYYY-MM-DD)".format(trip["date_from"]))
    tries.append(_nearby_places(trip))
    given = filters.given_filters(trip)
    if given:
        tries.append("fewer filters ({})".format(", ".join(given)))
    return "No flights found for {}. Try {}.".format(
        info.describe(trip, currency), "; ".join(tries)
    )


def _nearby_places(trip: "TripInfo") -> str:
    """Nearby airports, and the city codes that stand for all the airports of
    the trip's own cities, where there are some."""
    from ..reference import places

    codes = []
    for place in (trip["fly_from"], trip["fly_to"]):
        city = places.city_of_airport(place)
        if city is not None and city not in codes:
            codes.append(city)
    if not codes:
        return "nearby airports"
    named = " or ".join(
        "{} for all of {}'s airports".format(code, places.place_name(code)) for code in codes
    )
    return "nearby airports or a city code ({})".format(named)


main.add_command(show.show)
main.add_command(watch.watch)
main.add_command(serve.serve)
