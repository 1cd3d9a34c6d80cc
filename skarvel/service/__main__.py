"""`python -m skarvel.service`: the built-in service on its own, until Ctrl-C or SIGTERM."""

import signal
import sys

import click

from ..cli import compat, options
from ..common import numerals
from ..common.config import Value
from ..common.errors import UsageProblem
from ..common.exits import ExitStatus
from ..common.redaction import Redactor
from ..search import sourcing
from .server import SearchServer
from .sources import SOURCES, make_source

LOOPBACK_HOSTS = ("127.0.0.1", "localhost", "::1")


def stop_on_sigterm(signum, frame):
    raise SystemExit(0)


class BadSetting(click.ClickException):
    """A setting of the service that cannot be used: one line, exit 2."""

    exit_code = ExitStatus.USAGE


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
    origin = sourcing.SOURCE_ENV if compat.from_environment(ctx, "source") else "--source"
    try:
        choice = sourcing.choose(Value(source, origin) if source else None, Redactor())
        spec = sourcing.spec_of(choice)
        return make_source(choice.name, **spec.options(choice, timeout)), choice
    except UsageProblem as problem:
        raise BadSetting(problem.message) from None


@click.command(
    help="Serve flight searches of the search protocol over HTTP: {}.".format(
        ", or ".join(spec.summary for spec in SOURCES.values())
    ),
    context_settings={"help_option_names": ["-h", "--help"]},
)
@click.option("--host", default="127.0.0.1", show_default=True, help="Address to listen on.")
@click.option(
    "--port",
    type=Port(),
    default=8080,
    show_default=True,
    help="Port to listen on (0: any free one).",
)
@options.source_option("", sourcing.SOURCE_ENV)
@options.timeout_option(
    30.0,
    "Seconds a search may take ({}); clients should wait a little longer.".format(
        " or ".join(spec.title for spec in SOURCES.values() if spec.credential is not None)
    ),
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
    spec = sourcing.spec_of(choice)
    if host not in LOOPBACK_HOSTS:
        click.echo(
            "Warning: listening on {}; other machines can {}.".format(host, spec.exposed()),
            err=True,
        )
    click.echo(spec.serving_line(source, server.url))
    sys.stdout.flush()
    signal.signal(signal.SIGTERM, stop_on_sigterm)
    try:
        server.serve()
    except KeyboardInterrupt:
        sys.exit(ExitStatus.INTERRUPTED)
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
