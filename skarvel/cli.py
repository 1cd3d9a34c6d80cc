"""The `skarvel` command: its options, one search, and the one place where
failures become an error line and an exit code."""

import math
import sys

import click

from . import protocol, settings

# The rest of skarvel is imported where it is used: --help, --version and
# shell completion need none of it.

DEMO_NOTICE = (
    "[i] No flight-search service configured: using the built-in demo service "
    "(synthetic schedules, not real flights)....."
)


def search(currency, rows, sort, details, previous, save):
    """Run one search; its parameters are what --debug shows as the input."""
    from . import towerdesk

    towerdesk.flight_control(
        currency_code=currency,
        number_of_rows=rows,
        do_sort=sort,
        show_details=details,
        search_param=previous,
        save_search_results=save,
    )


class Invocation:
    """What the failure handling needs to know of one invocation."""

    def __init__(self) -> None:
        from .redaction import Redactor

        self.debug = False
        self.timeout = settings.request_timeout
        self.redact = Redactor()
        self.run = None  # the search's run.Run, once there is one


def _positive_seconds(ctx, param, value):
    if value is not None and not 0 < value < math.inf:
        raise click.BadParameter("must be a number of seconds above 0, not {}".format(value))
    return value


def _show_version(ctx, param, value):
    if value and not ctx.resilient_parsing:
        from . import utils

        utils.show_info()
        ctx.exit()


def _origin(ctx: click.Context, name: str, option: str, envvar: str) -> str:
    """Whether a value came from its option or its environment variable."""
    source = getattr(ctx, "get_parameter_source", None)
    if source is not None and getattr(source(name), "name", "") == "ENVIRONMENT":
        return envvar
    return option


class SkarvelCommand(click.Command):
    """A command whose main() is the one place failures become exit codes."""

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
        except (Exception, KeyboardInterrupt) as exc:
            from . import utils
            from .failures import EXIT_INTERRUPTED, failure_line

            redact = invocation.redact
            if invocation.debug:
                import traceback

                lines = traceback.format_exception(type(exc), exc, exc.__traceback__)
                sys.stderr.write(redact("".join(lines)))
            message, code = failure_line(exc, invocation.timeout, invocation.run)
            if code == EXIT_INTERRUPTED and sys.stderr.isatty():
                click.echo(err=True)  # off the line of the prompt or the "^C"
            # Parts of the message may come from the service: keep it one clean line.
            click.echo("Error: " + utils.one_line(redact(message)), err=True)
        finally:
            if invocation.debug:
                from . import utils

                utils.debug_manager(enabled=False)
        code = code if isinstance(code, int) else 0
        if standalone_mode:
            sys.exit(code)
        return code


ROWS_RANGE = protocol.range_text(protocol.MIN_LIMIT, protocol.MAX_LIMIT)
ADULTS_RANGE = protocol.range_text(protocol.MIN_ADULTS, protocol.MAX_ADULTS)


@click.command(
    "skarvel",
    cls=SkarvelCommand,
    context_settings={"help_option_names": ["-h", "--help"], "max_content_width": 100},
)
@click.option(
    "--from",
    "fly_from",
    metavar="AIRPORT",
    help="Origin airport, an IATA code such as OSL.",
    show_default="asked",
)
@click.option(
    "--to",
    "fly_to",
    metavar="AIRPORT",
    help="Destination airport, an IATA code such as FCO.",
    show_default="asked",
)
@click.option(
    "--depart",
    metavar="DATE",
    help="Departure date YYYY-MM-DD, or a window YYYY-MM-DD..YYYY-MM-DD.",
    show_default="asked",
)
@click.option(
    "--return",
    "return_",
    metavar="DATE",
    help="Return date or window, as for --depart.",
    show_default="asked",
)
@click.option(
    "--one-way", is_flag=True, help="Search one-way trips (no return).", show_default="round trip"
)
@click.option(
    "--adults",
    type=click.IntRange(protocol.MIN_ADULTS, protocol.MAX_ADULTS),
    metavar="N",
    help="Number of passengers, {}.".format(ADULTS_RANGE),
    show_default=str(protocol.DEFAULT_ADULTS),
)
@click.option(
    "--currency",
    "-c",
    metavar="CODE",
    help="ISO 4217 currency of the prices, any case.",
    show_default="{}, or 'currency' in the config file".format(protocol.DEFAULT_CURRENCY),
)
@click.option(
    "--rows",
    "-r",
    type=click.IntRange(protocol.MIN_LIMIT, protocol.MAX_LIMIT),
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
@click.option(
    "--details", "-d", is_flag=True, help="Show every flight of each leg.", show_default="off"
)
@click.option(
    "--previous",
    "-p",
    is_flag=True,
    help="Reuse the previous search's trip answers; nothing is asked.",
    show_default="off",
)
@click.option(
    "--save",
    is_flag=True,
    help="Write the service's answer to search_results.json in the current folder.",
    show_default="off",
)
@click.option(
    "--debug", is_flag=True, help="Show debug records and tracebacks on stderr.", show_default="off"
)
@click.option(
    "--api-url",
    metavar="URL",
    envvar=settings.API_URL_ENV,
    show_envvar=True,
    help="URL of the flight-search service.",
    show_default="'api_url' in the config file, else the built-in demo service",
)
@click.option(
    "--timeout",
    type=float,
    default=settings.request_timeout,
    show_default=True,
    envvar=settings.TIMEOUT_ENV,
    show_envvar=True,
    metavar="SECONDS",
    callback=_positive_seconds,
    help="Seconds to wait for the service.",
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
def main(
    ctx, fly_from, fly_to, depart, return_, one_way, adults, currency, rows, sort, details, previous, save, debug,
    api_url, timeout,
):  # fmt: skip
    """Search flights and print each itinerary as tables.

    Trip answers not given as options are asked for when standard input
    is a terminal. Without a configured service a built-in demo service
    with synthetic schedules is used.
    """
    from . import run, utils
    from .config import Value
    from .errors import StorageError
    from .session import TripSession

    invocation: Invocation = ctx.obj
    invocation.debug = debug
    invocation.timeout = timeout
    utils.debug_manager(enabled=debug, redact=invocation.redact)
    answers = {
        "fly_from": fly_from,
        "fly_to": fly_to,
        "depart": depart,
        "return": return_,
        "one_way": True if one_way else None,
        "adults": adults,
    }
    if previous and any(value is not None for value in answers.values()):
        raise click.UsageError(
            "--previous reuses the stored trip answers; drop the trip options or --previous"
        )
    session = TripSession(answers)
    # Bad input is reported before anything starts.
    utils.currency_validator(value=currency)
    if not previous:
        session.check()
    given_url = (
        Value(api_url, _origin(ctx, "api_url", "--api-url", settings.API_URL_ENV))
        if api_url
        else None
    )
    invocation.run = search_run = run.Run(
        api_url=given_url, timeout=timeout, session=session, redact=invocation.redact
    )
    utils.initial_message()
    with run.activate(search_run):
        search_run.service_url()
        if search_run.builtin:
            click.secho(DEMO_NOTICE, fg="cyan")
        search(currency, rows, sort.lower(), details, previous, save)
    try:
        session.commit()
    except StorageError as exc:
        click.echo("Warning: the answers were not stored for --previous: {}".format(exc), err=True)
