"""The `skarvel` command: options, one search, and the mapping of failures to exit codes."""

import contextlib
import math
import sys
import traceback

import click
import requests

from . import operations, settings, towerdesk, utils
from .errors import SkarvelError, StorageError

EXIT_INTERRUPTED = 130
# Longest text of an exception we did not expect that goes into the error line.
MAX_DETAIL_LENGTH = 200
DEMO_NOTICE = (
    "[i] No flight-search service configured: using the built-in demo service "
    "(synthetic schedules, not real flights)....."
)


def search(currency, rows, sort, details, previous, save):
    """Run one search; its parameters are what --debug shows as the input."""
    towerdesk.flight_control(
        currency_code=currency,
        number_of_rows=rows,
        do_sort=sort,
        show_details=details,
        search_param=previous,
        save_search_results=save,
    )


@contextlib.contextmanager
def service_url(api_url, redact):
    """Point the search at `api_url`, the configured service, or a built-in one for the duration.

    The URL's credentials are handed to `redact` before anything can show them.
    """
    url = settings.validate_api_url(api_url) if api_url else settings.configured_api_url()
    if url is not None:
        redact.add_url(url)
    embedded = None
    if url is None:
        try:
            from . import service
        except ImportError as exc:
            raise SkarvelError(
                "no flight-search service is configured and the built-in one is unavailable "
                "({}); give one with --api-url".format(exc)
            )
        click.secho(DEMO_NOTICE, fg="cyan")
        embedded = service.start_embedded()
        url = embedded.url
    settings.api_url_override = url
    try:
        yield url
    finally:
        settings.api_url_override = None
        if embedded is not None:
            embedded.close()


def set_timeout(seconds):
    # flight_control reads request_timeout from its own module at each call.
    settings.request_timeout = seconds
    towerdesk.request_timeout = seconds


def _positive_seconds(ctx, param, value):
    if value is not None and not 0 < value < math.inf:
        raise click.BadParameter("must be a number of seconds above 0, not {}".format(value))
    return value


def _show_version(ctx, param, value):
    if value and not ctx.resilient_parsing:
        utils.show_info()
        ctx.exit()


def _describe_request_failure(exc, timeout, url):
    """One sentence for a failure of the HTTP client, and what to try."""
    request = getattr(exc, "request", None)
    # A body that breaks off carries no request; `url` is the one asked.
    location = settings.service_location(getattr(request, "url", None) or url)
    where = "the flight-search service"
    if location:
        where += " at " + location
    if isinstance(exc, requests.exceptions.ConnectTimeout):
        return "could not connect to {} within {:g} seconds; try again later or raise --timeout".format(where, timeout)
    if isinstance(exc, requests.exceptions.ReadTimeout):
        return "{} did not answer within {:g} seconds; try again later or raise --timeout".format(where, timeout)
    text = str(exc)
    if isinstance(exc, requests.exceptions.ConnectionError):
        if "refused" in text:
            reason = "the connection was refused"
        elif "resolve" in text or "Name or service not known" in text or "nodename nor servname" in text:
            reason = "its host name does not resolve"
        elif isinstance(exc, requests.exceptions.ChunkedEncodingError) or "IncompleteRead" in text:
            reason = "its answer broke off"
        else:
            reason = "the connection failed"
        return "cannot reach {}: {}; check --api-url and that the service is running".format(where, reason)
    if isinstance(exc, requests.exceptions.ChunkedEncodingError):
        return "the answer of {} broke off; try again".format(where)
    return "the request to {} failed ({}); check --api-url".format(where, exc.__class__.__name__)


def failure_line(exc, timeout, url=None):
    """(message, exit code) for an exception that ended the command; `url` is
    the service's URL if the search got that far."""
    if isinstance(exc, click.exceptions.Abort) or isinstance(exc, KeyboardInterrupt):
        return "interrupted; nothing was saved", EXIT_INTERRUPTED
    if isinstance(exc, SkarvelError):
        return exc.message, exc.exit_code
    if isinstance(exc, click.UsageError):
        return "{} (see 'skarvel --help')".format(exc.format_message()), exc.exit_code
    if isinstance(exc, click.ClickException):
        return exc.format_message(), exc.exit_code
    if isinstance(exc, requests.exceptions.RequestException):
        return _describe_request_failure(exc, timeout, url), 1
    detail = utils.one_line(exc, MAX_DETAIL_LENGTH)
    return "unexpected {}: {}; run with --debug for the details".format(exc.__class__.__name__, detail), 1


class SkarvelCommand(click.Command):
    """A command whose main() is the one place failures become exit codes."""

    def main(self, args=None, prog_name=None, complete_var=None, standalone_mode=True, **extra):
        run = {"debug": False, "timeout": settings.request_timeout, "redact": utils.Redactor(), "url": None}
        try:
            code = super().main(
                args=args,
                prog_name=prog_name or "skarvel",
                complete_var=complete_var,
                standalone_mode=False,
                obj=run,
                **extra
            )
        except (Exception, KeyboardInterrupt) as exc:
            redact = run["redact"]
            if run["debug"]:
                lines = traceback.format_exception(type(exc), exc, exc.__traceback__)
                sys.stderr.write(redact("".join(lines)))
            message, code = failure_line(exc, run["timeout"], run["url"])
            if code == EXIT_INTERRUPTED and sys.stderr.isatty():
                click.echo(err=True)  # off the line of the prompt or the "^C"
            # Parts of the message may come from the service: keep it one clean line.
            click.echo("Error: " + utils.one_line(redact(message)), err=True)
        finally:
            if run["debug"]:
                utils.debug_manager(enabled=False)
        code = code if isinstance(code, int) else 0
        if standalone_mode:
            sys.exit(code)
        return code


@click.command(
    "skarvel",
    cls=SkarvelCommand,
    context_settings={"help_option_names": ["-h", "--help"], "max_content_width": 100},
)
@click.option("--from", "fly_from", metavar="AIRPORT", help="Origin airport, an IATA code such as OSL.", show_default='asked')
@click.option("--to", "fly_to", metavar="AIRPORT", help="Destination airport, an IATA code such as FCO.", show_default='asked')
@click.option("--depart", metavar="DATE", help="Departure date YYYY-MM-DD, or a window YYYY-MM-DD..YYYY-MM-DD.", show_default='asked')
@click.option("--return", "return_", metavar="DATE", help="Return date or window, as for --depart.", show_default='asked')
@click.option("--one-way", is_flag=True, help="Search one-way trips (no return).", show_default='round trip')
@click.option("--adults", type=click.IntRange(1, operations.MAX_ADULTS), metavar="N", help="Number of passengers, 1 to 9.", show_default='1')
@click.option("--currency", "-c", metavar="CODE", help="ISO 4217 currency of the prices, any case.", show_default="EUR, or 'currency' in the config file")
@click.option("--rows", "-r", type=click.IntRange(1, settings.MAX_ROWS), default=10, show_default=True, metavar="N", help="Most itineraries to show, 1 to 200.")
@click.option("--sort", "-s", type=click.Choice(settings.SORT_CHOICES, case_sensitive=False), default="price", show_default=True, help="Order of the itineraries.")
@click.option("--details", "-d", is_flag=True, help="Show every flight of each leg.", show_default='off')
@click.option("--previous", "-p", is_flag=True, help="Reuse the previous search's trip answers; nothing is asked.", show_default='off')
@click.option("--save", is_flag=True, help="Write the service's answer to search_results.json in the current folder.", show_default='off')
@click.option("--debug", is_flag=True, help="Show debug records and tracebacks on stderr.", show_default='off')
@click.option("--api-url", metavar="URL", envvar=settings.API_URL_ENV, show_envvar=True, help="URL of the flight-search service.", show_default="'api_url' in the config file, else the built-in demo service")
@click.option("--timeout", type=float, default=30.0, show_default=True, envvar="SKARVEL_TIMEOUT", show_envvar=True, metavar="SECONDS", callback=_positive_seconds, help="Seconds to wait for the service.")
@click.option("--version", is_flag=True, expose_value=False, is_eager=True, callback=_show_version, help="Show the version and exit.")
@click.pass_obj
def main(run, fly_from, fly_to, depart, return_, one_way, adults, currency, rows, sort, details, previous, save, debug, api_url, timeout):
    """Search flights and print each itinerary as tables.

    Trip answers not given as options are asked for when standard input
    is a terminal. Without a configured service a built-in demo service
    with synthetic schedules is used.
    """
    run["debug"] = debug
    run["timeout"] = timeout
    utils.debug_manager(enabled=debug, redact=run["redact"])
    answers = {
        "fly_from": fly_from,
        "fly_to": fly_to,
        "depart": depart,
        "return": return_,
        "one_way": True if one_way else None,
        "adults": adults,
    }
    if previous and any(value is not None for value in answers.values()):
        raise click.UsageError("--previous reuses the stored trip answers; drop the trip options or --previous")
    session = operations.start_session(answers)
    # Bad input is reported before anything starts.
    utils.currency_validator(value=currency)
    if not previous:
        session.check()
    previous_timeout = settings.request_timeout
    set_timeout(timeout)
    utils.initial_message()
    try:
        with service_url(api_url, run["redact"]) as url:
            run["url"] = url
            search(currency, rows, sort.lower(), details, previous, save)
    finally:
        set_timeout(previous_timeout)
        operations.start_session()
    try:
        session.commit()
    except StorageError as exc:
        click.echo("Warning: the answers were not stored for --previous: {}".format(exc), err=True)
