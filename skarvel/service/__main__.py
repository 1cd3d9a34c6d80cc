"""`python -m skarvel.service`: the built-in service on its own, until Ctrl-C or SIGTERM."""

import signal
import sys

import click

from .. import numerals, sourcing
from ..config import Value
from ..errors import UsageProblem
from ..redaction import Redactor
from .server import SearchServer
from .sources import make_source

LOOPBACK_HOSTS = ("127.0.0.1", "localhost", "::1")


def stop_on_sigterm(signum, frame):
    raise SystemExit(0)


class BadSetting(click.ClickException):
    """A setting of the service that cannot be used: one line, exit 2."""

    exit_code = 2


class Port(click.ParamType):
    """A port number, 0 to 65535, in ASCII digits."""

    name = "port"

    def convert(self, value, param, ctx):
        number = value if isinstance(value, int) else numerals.whole_number(str(value))
        if number is None or isinstance(number, bool) or not 0 <= number <= 65535:
            self.fail("{!r} is not a port number from 0 to 65535".format(value), param, ctx)
        return number


def choose_source(source, timeout):
    """(source, its choice) from --source, the environment and the config file."""
    ctx = click.get_current_context()
    origin = "--source"
    get_source = getattr(ctx, "get_parameter_source", None)
    if get_source is not None and getattr(get_source("source"), "name", "") == "ENVIRONMENT":
        origin = sourcing.SOURCE_ENV
    try:
        choice = sourcing.choose(Value(source, origin) if source else None, Redactor())
        return make_source(choice.name, **choice.options(timeout)), choice
    except UsageProblem as problem:
        raise BadSetting(problem.message) from None


@click.command()
@click.option("--host", default="127.0.0.1", show_default=True, help="Address to listen on.")
@click.option(
    "--port",
    type=Port(),
    default=8080,
    show_default=True,
    help="Port to listen on (0: any free one).",
)
@click.option(
    "--source",
    metavar="demo|duffel",
    envvar=sourcing.SOURCE_ENV,
    show_envvar=True,
    help="Synthetic demo schedules, or real offers from Duffel (token in {}).".format(
        sourcing.TOKEN_ENV
    ),
    show_default="'source' in the config file, else duffel with a token and demo without",
)
@click.option(
    "--timeout",
    type=numerals.Seconds(),
    default=30.0,
    show_default=True,
    metavar="SECONDS",
    help="Seconds a search may take (Duffel); clients should wait a little longer.",
)
@click.option(
    "--allow-host",
    "allowed_hosts",
    metavar="NAME",
    multiple=True,
    help="Also answer requests whose Host is NAME (repeatable); on loopback only loopback names "
    "are answered otherwise.",
)
@click.option("--verbose", is_flag=True, help="Log every request on stderr.")
def main(host, port, source, timeout, allowed_hosts, verbose):
    """Serve flight searches of the search protocol over HTTP: synthetic
    demo schedules, or real offers from Duffel."""
    source, choice = choose_source(source, timeout)
    try:
        server = SearchServer(
            (host, port), source=source, verbose=verbose, allowed_hosts=allowed_hosts
        )
    except (OSError, OverflowError) as error:
        raise click.ClickException(
            "cannot listen on {}:{}: {}".format(
                host, port, getattr(error, "strerror", None) or error
            )
        ) from None
    duffel = choice.name == sourcing.DUFFEL
    if host not in LOOPBACK_HOSTS:
        click.echo(
            "Warning: listening on {}; other machines can {}.".format(
                host,
                "search Duffel with your access token" if duffel else "reach this demo service",
            ),
            err=True,
        )
    if duffel:
        click.echo(
            "Flight search with real offers from Duffel ({}) on {}  (Ctrl-C stops)".format(
                sourcing.MODE_TEXTS[source.mode], server.url
            )
        )
    else:
        click.echo("Demo flight search (synthetic data) on {}  (Ctrl-C stops)".format(server.url))
    sys.stdout.flush()
    signal.signal(signal.SIGTERM, stop_on_sigterm)
    try:
        server.serve()
    except KeyboardInterrupt:
        sys.exit(130)
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
