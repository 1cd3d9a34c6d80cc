"""The settings of a service from its environment variables, as
`skarvel.service.wsgi:app` reads them under any WSGI server; `skarvel
serve` gives the same settings as options."""

from typing import TYPE_CHECKING, Mapping, NamedTuple, Optional, Tuple

from . import limits
from .answer import DEFAULT_CEILING

if TYPE_CHECKING:
    from .sources import Source

BIND_ENV = "SKARVEL_BIND"
REDIS_ENV = "SKARVEL_REDIS_URL"
USERS_ENV = "SKARVEL_USERS_FILE"
RATE_ENV = "SKARVEL_RATE_LIMIT"
UPSTREAM_RATE_ENV = "SKARVEL_UPSTREAM_RATE"
ANONYMOUS_ENV = "SKARVEL_ALLOW_ANONYMOUS"
HOSTS_ENV = "SKARVEL_ALLOW_HOSTS"
ACCESS_LOG_ENV = "SKARVEL_ACCESS_LOG"
CACHE_ENV = "SKARVEL_CACHE_SECONDS"
DEFAULT_BIND = "127.0.0.1:8765"
SOURCE_ENV = "SKARVEL_SOURCE"  # as the command reads it
ACCESS_LOGS = ("text", "json")
# The source's own requests a minute for the whole service, by default.
DEFAULT_UPSTREAM_RATE = 120


class Settings(NamedTuple):
    """How a service runs; `from_environment` reads them as `skarvel serve` documents."""

    bind_host: str = "127.0.0.1"
    allowed_hosts: Tuple[str, ...] = ()
    users_file: Optional[str] = None
    allow_anonymous: bool = False
    rate: Optional[int] = None
    upstream_rate: Optional[int] = DEFAULT_UPSTREAM_RATE
    redis_url: Optional[str] = None
    cache_ceiling: float = DEFAULT_CEILING
    # Whether identical searches at the same time wait for the first one's answer.
    single_flight: bool = True
    max_searches: int = limits.MAX_SEARCHES
    search_wait: float = limits.SEARCH_WAIT
    timeout: float = 30.0
    access_log: Optional[str] = None  # "text" or "json"
    verbose: bool = False


# The service of one search reads only `Settings`; what checks and reads
# the settings of a service for a team is imported where it is used.


def split_bind(text: str, origin: str) -> Tuple[str, int]:
    """(host, port) of HOST:PORT ([v6]:PORT); UsageProblem naming `origin`."""
    from ..common.errors import UsageProblem

    host, colon, port = text.strip().rpartition(":")
    host = host.strip("[]")
    if not colon or not host or not port.isdigit() or not port.isascii() or int(port) > 65535:
        raise UsageProblem(
            "{}: {!r} is not HOST:PORT (such as {})".format(origin, text, DEFAULT_BIND)
        )
    return host, int(port)


def rate(text: str, origin: str) -> int:
    from ..common.errors import UsageProblem
    from . import ratelimit

    try:
        return ratelimit.parse_rate(text)
    except ValueError as error:
        raise UsageProblem("{}: {}".format(origin, error)) from None


def check_anonymous(
    host: str, users_file: Optional[str], allow_anonymous: bool, origin: str
) -> None:
    """Refuse to serve anyone who can reach a non-loopback address without users."""
    from ..common.errors import UsageProblem
    from .limits import is_loopback_name

    if users_file or allow_anonymous or is_loopback_name(host.strip("[]").lower()):
        return
    raise UsageProblem(
        "{}: {} is not a loopback address and no users file is given; give --users FILE "
        "(skarvel serve add-user) or --allow-anonymous".format(origin, host)
    )


def redis_url(text: str, origin: str) -> str:
    from ..common.errors import UsageProblem

    if not text.startswith(("redis://", "rediss://", "unix://")):
        raise UsageProblem(
            "{}: the Redis URL must start with redis://, rediss:// or unix://".format(origin)
        )
    return text


def from_environment(environ: Mapping[str, str]):
    """(Settings, source name or None) of the environment; UsageProblem naming the variable."""
    from ..common.errors import UsageProblem

    bind = environ.get(BIND_ENV) or DEFAULT_BIND
    host, _ = split_bind(bind, BIND_ENV)
    users = environ.get(USERS_ENV) or None
    anonymous = (environ.get(ANONYMOUS_ENV) or "").strip().lower() in ("1", "true", "yes")
    check_anonymous(host, users, anonymous, BIND_ENV)
    log = (environ.get(ACCESS_LOG_ENV) or "").strip().lower() or None
    if log is not None and log not in ACCESS_LOGS:
        raise UsageProblem("{}: choose text or json".format(ACCESS_LOG_ENV))
    ceiling = Settings().cache_ceiling
    if environ.get(CACHE_ENV):
        text = environ[CACHE_ENV]
        if not text.isdigit() or not text.isascii() or int(text) > 86400:
            raise UsageProblem(
                "{}: {!r} is not a number of seconds, 0 to 86400".format(CACHE_ENV, text)
            )
        ceiling = float(text)
    settings = Settings(
        bind_host=host,
        allowed_hosts=tuple(n for n in (environ.get(HOSTS_ENV) or "").split(",") if n.strip()),
        users_file=users,
        allow_anonymous=anonymous,
        rate=rate(environ[RATE_ENV], RATE_ENV) if environ.get(RATE_ENV) else None,
        upstream_rate=rate(environ[UPSTREAM_RATE_ENV], UPSTREAM_RATE_ENV)
        if environ.get(UPSTREAM_RATE_ENV)
        else Settings().upstream_rate,
        redis_url=redis_url(environ[REDIS_ENV], REDIS_ENV) if environ.get(REDIS_ENV) else None,
        cache_ceiling=ceiling,
        access_log=log,
    )
    return settings, environ.get(SOURCE_ENV) or None


def source_from_environment(
    name: Optional[str], timeout: float, origin: str = "--source"
) -> "Source":
    """The source `name` (else as chosen by the config file and the
    credentials set), with its credential; UsageProblem naming what is at fault."""
    return choose_source(name, timeout, origin)[0]


def choose_source(name: Optional[str], timeout: float, origin: str = "--source"):
    """(the source, its spec)."""
    from ..common.config import Value
    from ..common.redaction import Redactor
    from ..search import sourcing
    from .sources import make_source

    given = Value(name, origin) if name else None
    choice = sourcing.choose(given, Redactor())
    spec = sourcing.spec_of(choice)
    return make_source(choice.name, **spec.options(choice, timeout)), spec
