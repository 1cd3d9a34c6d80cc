"""`python -m skarvel.service`: the service on its own, as `skarvel serve`
runs it, until Ctrl-C or SIGTERM; --host and --port in place of --bind."""

import click

from ..cli import compat, options
from ..cli.serve import run_service, service_options
from ..common import numerals
from ..search import sourcing
from .sources import SOURCES


class Port(click.ParamType):
    """A port number, 0 to 65535, in ASCII digits."""

    name = "port"

    def convert(self, value, param, ctx):
        number = value if isinstance(value, int) else numerals.whole_number(str(value))
        if number is None or isinstance(number, bool) or not 0 <= number <= 65535:
            self.fail("{!r} is not a port number from 0 to 65535".format(value), param, ctx)
        return number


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
@service_options
def main(host, port, source, **settings):
    ctx = click.get_current_context()
    origin = sourcing.SOURCE_ENV if compat.from_environment(ctx, "source") else "--source"
    run_service(host, port, source, origin, **settings)


if __name__ == "__main__":
    main()
