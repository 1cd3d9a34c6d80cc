"""`python -m skarvel.service`: the built-in service on its own, until Ctrl-C or SIGTERM."""

import signal
import sys

import click

from .server import SearchServer
from .sources import DEFAULT_SOURCE, make_source

LOOPBACK_HOSTS = ("127.0.0.1", "localhost", "::1")


def stop_on_sigterm(signum, frame):
    raise SystemExit(0)


@click.command()
@click.option("--host", default="127.0.0.1", show_default=True, help="Address to listen on.")
@click.option(
    "--port",
    type=click.IntRange(0, 65535),
    default=8080,
    show_default=True,
    help="Port to listen on (0: any free one).",
)
@click.option("--verbose", is_flag=True, help="Log every request on stderr.")
def main(host, port, verbose):
    """Serve synthetic demo flight schedules over HTTP."""
    try:
        server = SearchServer((host, port), source=make_source(DEFAULT_SOURCE), verbose=verbose)
    except (OSError, OverflowError) as error:
        raise click.ClickException(
            "cannot listen on {}:{}: {}".format(
                host, port, getattr(error, "strerror", None) or error
            )
        ) from None
    if host not in LOOPBACK_HOSTS:
        click.echo(
            "Warning: listening on {}; other machines can reach this demo service.".format(host),
            err=True,
        )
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
