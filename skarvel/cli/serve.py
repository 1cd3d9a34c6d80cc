"""`skarvel serve`: the flight-search service for a team, under waitress
or gunicorn, with its users, cache, limits and shared store; and the
users file's commands (add-user, remove-user, list-users).

Nothing of the service is loaded until one of them runs."""

import os
import sys
from typing import Optional, Tuple

import click

from ..common.exits import ExitStatus
from . import options

SERVERS = ("waitress", "gunicorn", "builtin")
LOOPBACK_HOSTS = ("127.0.0.1", "localhost", "::1")


class BadSetting(click.ClickException):
    """A setting of the service that cannot be used: one line, exit 2."""

    exit_code = ExitStatus.USAGE


def _bind(ctx, param, value):
    if value is None:
        return None
    from ..common.errors import UsageProblem
    from ..service.settings import split_bind

    try:
        return split_bind(value, "--bind")
    except UsageProblem as problem:
        raise BadSetting(problem.message) from None


def _rate(ctx, param, value):
    if value is None:
        return None
    from ..service.ratelimit import parse_rate

    try:
        return parse_rate(value)
    except ValueError as error:
        raise BadSetting("--{}: {}".format(param.name.replace("_", "-"), error)) from None


def service_options(command):
    """The options `skarvel serve` and `python -m skarvel.service` share."""
    decorators = [
        options.timeout_option(30.0, "Seconds a search of the source may take."),
        click.option(
            "--threads",
            type=options.WholeNumber(1, 256),
            default=8,
            show_default=True,
            help="Threads answering requests (in each worker).",
        ),
        click.option(
            "--server",
            type=click.Choice(SERVERS),
            help="The HTTP server: waitress (every platform), gunicorn (Unix, with --workers) "
            "or builtin (the standard library's).",
            show_default="waitress if installed, else builtin",
        ),
        click.option(
            "--workers",
            type=options.WholeNumber(1, 64),
            default=1,
            show_default=True,
            help="Worker processes of gunicorn.",
        ),
        click.option(
            "--redis",
            "redis_url",
            metavar="URL",
            envvar="SKARVEL_REDIS_URL",
            show_envvar=True,
            help="Redis to share the cache, single-flight locks and limits in (redis://HOST:PORT/DB).",
        ),
        click.option(
            "--users",
            "users_file",
            metavar="FILE",
            envvar="SKARVEL_USERS_FILE",
            show_envvar=True,
            help="The users file (skarvel serve add-user): every search then needs a user's "
            "name and token.",
        ),
        click.option(
            "--allow-anonymous",
            is_flag=True,
            help="Serve anyone who can reach a non-loopback address, without a users file.",
        ),
        click.option(
            "--rate",
            metavar="N/min",
            envvar="SKARVEL_RATE_LIMIT",
            show_envvar=True,
            callback=_rate,
            help="Searches per user (or client address) a minute; cached answers not counted.",
        ),
        click.option(
            "--upstream-rate",
            metavar="N/min",
            envvar="SKARVEL_UPSTREAM_RATE",
            show_envvar=True,
            callback=_rate,
            help="Requests to the source a minute, for the whole service.",
            show_default="120/min",
        ),
        click.option(
            "--cache-seconds",
            type=options.WholeNumber(0, 86400),
            default=300,
            show_default=True,
            help="The longest an answer is cached (less if its offers expire sooner; 0: no cache).",
        ),
        click.option(
            "--access-log",
            type=click.Choice(["text", "json"]),
            help="One line per request on stderr, as text or JSON lines.",
        ),
        click.option(
            "--allow-host",
            "allowed_hosts",
            metavar="NAME",
            multiple=True,
            help="Also answer requests whose Host is NAME (repeatable); on loopback only "
            "loopback names are answered otherwise.",
        ),
        click.option("--verbose", is_flag=True, help="Log failures of the service on stderr."),
    ]
    for decorator in reversed(decorators):
        command = decorator(command)
    return command


def run_service(
    host: str,
    port: int,
    source: Optional[str],
    source_origin: str,
    timeout: float,
    threads: int,
    server: Optional[str],
    workers: int,
    redis_url: Optional[str],
    users_file: Optional[str],
    allow_anonymous: bool,
    rate: Optional[int],
    upstream_rate: Optional[int],
    cache_seconds: int,
    access_log: Optional[str],
    allowed_hosts: Tuple[str, ...],
    verbose: bool,
) -> None:
    """Check the settings, then serve until SIGTERM or Ctrl-C."""
    from ..common.errors import UsageProblem
    from ..service import serving
    from ..service import settings as service_settings
    from ..service.users import Users, UsersProblem
    from ..service.wsgi import DEFAULT_UPSTREAM_RATE, Settings, make_app

    try:
        service_settings.check_anonymous(host, users_file, allow_anonymous, "--bind")
        if redis_url:
            service_settings.redis_url(redis_url, "--redis")
        if users_file:
            Users(users_file)
        # The source's credential is checked before anything listens.
        choice_source, spec = service_settings.choose_source(source, timeout, source_origin)
    except UsageProblem as problem:
        raise BadSetting(problem.message) from None
    except UsersProblem as problem:
        raise BadSetting("--users: {}".format(problem)) from None
    server = server or serving.default_server()
    if server == "gunicorn" and sys.platform == "win32":
        raise BadSetting("--server gunicorn: gunicorn runs on Unix only; use waitress")
    if workers > 1 and server != "gunicorn":
        raise BadSetting("--workers: only gunicorn runs several workers; add --server gunicorn")
    if workers > 1 and not redis_url:
        click.echo(
            "Warning: {} workers without --redis each keep their own cache and limits.".format(
                workers
            ),
            err=True,
        )
    settings = Settings(
        bind_host=host,
        allowed_hosts=tuple(allowed_hosts),
        users_file=users_file,
        allow_anonymous=allow_anonymous,
        rate=rate,
        upstream_rate=upstream_rate if upstream_rate is not None else DEFAULT_UPSTREAM_RATE,
        redis_url=redis_url,
        cache_ceiling=float(cache_seconds),
        timeout=timeout,
        access_log=access_log,
        verbose=verbose,
    )
    made = [choice_source]

    def factory():
        given = made.pop() if made else None
        return make_app(
            settings, source=given, source_name=source or "", source_origin=source_origin
        )

    def on_ready(bound_host: str, bound_port: int) -> None:
        shown = "[{}]".format(bound_host) if ":" in bound_host else bound_host
        url = "http://{}:{}/search".format(shown, bound_port)
        if host not in LOOPBACK_HOSTS:
            click.echo(
                "Warning: listening on {}; other machines can {}{}.".format(
                    host, spec.exposed(), " as its users" if users_file else ""
                ),
                err=True,
            )
        click.echo(spec.serving_line(choice_source, url))
        serving.flush()

    try:
        if server == "gunicorn":
            made.clear()  # each worker makes its own source after the fork
            choice_source.close()
            serving.run_gunicorn(
                factory, host, port, threads, workers, on_ready, search_timeout=timeout
            )
        elif server == "waitress":
            serving.run_waitress(factory, host, port, threads, on_ready)
        else:
            serving.run_builtin(factory, host, port, on_ready, verbose)
    except serving.ServerMissing as missing:
        raise BadSetting(str(missing)) from None
    except UsersProblem as problem:
        raise BadSetting("--users: {}".format(problem)) from None
    except UsageProblem as problem:
        raise BadSetting(problem.message) from None
    except (OSError, OverflowError) as error:
        raise click.ClickException(
            "cannot listen on {}:{}: {}".format(
                host, port, getattr(error, "strerror", None) or error
            )
        ) from None
    except KeyboardInterrupt:
        sys.exit(ExitStatus.INTERRUPTED)


@click.group(
    "serve",
    invoke_without_command=True,
    short_help="Run the flight-search service for a team.",
    help="Serve flight searches of the search protocol for a team: answers cached within "
    "their offers' expiry, one search of the source per query, users, limits and (with "
    "--redis) a store shared by every worker and host.",
)
@click.option(
    "--bind",
    metavar="HOST:PORT",
    default="127.0.0.1:8765",
    show_default=True,
    envvar="SKARVEL_BIND",
    show_envvar=True,
    callback=_bind,
    help="Address and port to listen on.",
)
@options.source_option("", "SKARVEL_SOURCE")
@service_options
@click.pass_context
def serve(ctx, bind, source, **settings):
    if ctx.invoked_subcommand is not None:
        return
    host, port = bind
    from . import compat

    origin = "SKARVEL_SOURCE" if compat.from_environment(ctx, "source") else "--source"
    run_service(host, port, source, origin, **settings)


users_option = click.option(
    "--users",
    "users_file",
    metavar="FILE",
    envvar="SKARVEL_USERS_FILE",
    show_envvar=True,
    required=True,
    help="The users file.",
)


def _users_call(call, *args):
    from ..common.errors import StorageError
    from ..service.users import UsersProblem

    try:
        return call(*args)
    except UsersProblem as problem:
        raise BadSetting("--users: {}".format(problem)) from None
    except StorageError as problem:
        raise click.ClickException("--users: {}".format(problem.message)) from None


@serve.command("add-user", help="Add user NAME with a new token, printed once.")
@click.argument("name")
@users_option
def add_user(name, users_file):
    from ..service import users

    token = _users_call(users.add_user, users_file, name)
    click.echo(token)
    click.echo(
        "The token of {} above is shown only now; clients use "
        "https://{}:TOKEN@HOST/search as the service URL.".format(name, name),
        err=True,
    )


@serve.command("remove-user", help="Remove user NAME and its token.")
@click.argument("name")
@users_option
def remove_user(name, users_file):
    from ..service import users

    _users_call(users.remove_user, users_file, name)


@serve.command("list-users", help="List the users' names.")
@users_option
def list_users(users_file):
    from ..service import users

    if not os.path.exists(users_file):
        raise BadSetting("--users: there is no users file {}".format(users_file))
    for name in _users_call(users.list_users, users_file):
        click.echo(name)
