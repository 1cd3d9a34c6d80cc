"""The service as one WSGI application: what the in-process service of a
search, `skarvel serve` under waitress or gunicorn, and any WSGI server run.

`make_app(settings)` makes one; `app` is the one configured from the
environment (`gunicorn -k gthread skarvel.service.wsgi:app`), made at its
first request. Paths: `GET /search` (the protocol), `GET /healthz` (JSON
status) and `GET /metrics` (Prometheus's text format).

The in-process service of a search imports this module on every search,
so what only a service for a team needs (the cache and single flight,
users, rate limits, the access log, the settings of the environment) is
imported when the settings ask for it.
"""

import json
import os
import threading
import time
from typing import TYPE_CHECKING, Callable, Dict, Iterable, Optional

from .. import __version__, protocol
from . import limits
from .answer import Answer, Failed, etag_of
from .itineraries import answer_bytes, utc_text
from .metrics import Metrics
from .query import BadQuery, Query, parse_query
from .ratelimit import UpstreamBudget
from .settings import DEFAULT_UPSTREAM_RATE, SOURCE_ENV, Settings
from .sources import Source, SourceFailure
from .store import MemoryStore, Store

if TYPE_CHECKING:
    from .accesslog import AccessLog
    from .cache import AnswerCache
    from .ratelimit import RateLimit
    from .users import Users

MAX_DISCARDED_BODY = 65536
SERVER = "skarvel-service/" + __version__
REALM = 'Basic realm="skarvel", charset="UTF-8"'
StartResponse = Callable[..., object]


def error_body(message: str, parameter: Optional[str] = None) -> dict:
    """An error answer: one sentence, and the query parameter at fault if one is."""
    body = {"error": message}
    if parameter:
        body["parameter"] = parameter
    return body


def json_bytes(body: object) -> bytes:
    return json.dumps(body, ensure_ascii=False).encode("utf-8")


def error_answer(
    status: int, message: str, parameter: Optional[str] = None, retry: Optional[int] = None
) -> Answer:
    headers = {"Cache-Control": "no-store"}
    if retry is not None:
        headers["Retry-After"] = str(retry)
    return Answer(status, json_bytes(error_body(message, parameter)), headers)


class Request:
    """What the application learns of one request while answering it, for its log line."""

    def __init__(self, environ: dict) -> None:
        self.environ = environ
        self.started = time.monotonic()
        self.user: Optional[str] = None
        self.cache: Optional[str] = None
        self.upstream_seconds: Optional[float] = None
        self.upstream_status: Optional[int] = None

    @property
    def client(self) -> str:
        return str(self.environ.get("REMOTE_ADDR") or "-")


class SearchApp:
    """The WSGI application of one source."""

    def __init__(
        self, source: Source, settings: Optional[Settings] = None, store: Optional[Store] = None
    ) -> None:
        settings = settings if settings is not None else Settings()
        self.source = source
        self.settings = settings
        self.hosts = limits.HostNames(settings.bind_host, settings.allowed_hosts)
        self.searches = limits.SearchSlots(settings.max_searches, settings.search_wait)
        self.store = store if store is not None else MemoryStore()
        # None: answers are neither kept nor shared (the service of one search).
        self.cache: "Optional[AnswerCache]" = None
        if settings.cache_ceiling > 0 or settings.single_flight:
            from .cache import AnswerCache, CheckedQueries

            self.cache = AnswerCache(self.store, settings.cache_ceiling)
            self.queries = CheckedQueries(source.name)
        self.users: "Optional[Users]" = None
        if settings.users_file:
            from .users import Users

            self.users = Users(settings.users_file)
        self.rate: "Optional[RateLimit]" = None
        if settings.rate:
            from .ratelimit import RateLimit

            self.rate = RateLimit(self.store, settings.rate, "rate")
        self.budget = UpstreamBudget(self.store, settings.upstream_rate)
        self.metrics = Metrics()
        self.log: "Optional[AccessLog]" = None
        if settings.access_log:
            from .accesslog import AccessLog

            self.log = AccessLog(settings.access_log == "json")
        # Without users the service answers on loopback only: checked before
        # it listens where skarvel starts the server, and at each request
        # where the server says where it was reached (gunicorn run by hand,
        # whose -b need not match SKARVEL_BIND).
        self.loopback_only = self.users is None and not settings.allow_anonymous
        self._warned = False
        self._closed = False
        self._close_lock = threading.Lock()

    # -- WSGI

    def __call__(self, environ: dict, start_response: StartResponse) -> Iterable[bytes]:
        request = Request(environ)
        try:
            answer = self.answer(request)
        except Exception:
            if self.settings.verbose:
                import traceback

                traceback.print_exc()
            answer = error_answer(
                500, "The {} service failed while answering this request.".format(self.source.name)
            )
        method = environ.get("REQUEST_METHOD", "GET")
        headers = [
            ("Content-Type", answer.headers.get("Content-Type", "application/json; charset=utf-8"))
        ]
        headers += [(k, v) for k, v in answer.headers.items() if k != "Content-Type"]
        body = answer.body if method != "HEAD" and answer.status != 304 else b""
        if answer.status != 304:
            headers.append(("Content-Length", str(len(body))))
        start_response("{} {}".format(answer.status, REASONS.get(answer.status, "")), headers)
        if self.log is not None:
            self.log.write(
                request.client,
                request.user,
                method,
                environ.get("PATH_INFO", ""),
                environ.get("QUERY_STRING", ""),
                answer.status,
                time.monotonic() - request.started,
                request.cache,
                request.upstream_seconds,
                request.upstream_status,
            )
        return [body]

    def answer(self, request: Request) -> Answer:
        environ = request.environ
        if self.loopback_only:
            local = limits.local_address(environ)
            if local is not None and not limits.is_loopback_name(local):
                self.metrics.count("refusals", "not_loopback")
                if not self._warned:
                    self._warned = True
                    environ["wsgi.errors"].write(
                        "skarvel service: {}\n".format(limits.NOT_LOOPBACK.format(local))
                    )
                return error_answer(403, limits.NOT_LOOPBACK.format(local))
        host = environ.get("HTTP_HOST")
        if not self.hosts.allows(host):
            self.metrics.count("refusals", "bad_host")
            return error_answer(403, limits.refused_host_message(host))
        method = environ.get("REQUEST_METHOD", "GET")
        if method != "GET":
            discard_body(environ)
            answer = error_answer(405, "Method {} is not allowed; use GET.".format(method[:16]))
            answer.headers["Allow"] = "GET"
            if method == "HEAD":
                answer.headers.pop("Content-Type", None)
            return answer
        path = environ.get("PATH_INFO", "")
        if path == protocol.SEARCH_PATH:
            return self.search(request, environ.get("QUERY_STRING", ""))
        if path == "/healthz":
            return self.health()
        if path == "/metrics":
            return self.metrics_answer()
        return error_answer(
            404,
            "No such path '{}'; searches go to {}.".format(
                path[: protocol.MAX_VALUE_LENGTH], protocol.SEARCH_PATH
            ),
        )

    # -- /healthz and /metrics

    def health(self) -> Answer:
        degraded = {}
        problem = self.store.problem()
        if problem is not None:
            degraded["store"] = problem
        body: Dict[str, object] = {
            "status": "degraded" if degraded else "ok",
            "source": self.source.name,
        }
        if degraded:
            body["degraded"] = degraded
        body["store"] = "redis" if self.store.shared else "memory"
        return Answer(200, json_bytes(body), {"Cache-Control": "no-store"})

    def metrics_answer(self) -> Answer:
        try:
            text, content_type = self.metrics.render()
        except ImportError:
            return error_answer(
                501, "Metrics need prometheus-client: pip install 'skarvel[service]'."
            )
        return Answer(200, text, {"Content-Type": content_type, "Cache-Control": "no-store"})

    # -- /search

    def authorized(self, request: Request) -> Optional[Answer]:
        """None if the request may search, else the refusal."""
        if self.users is None:
            return None
        user = self.users.check(request.environ.get("HTTP_AUTHORIZATION"))
        if user is None:
            self.metrics.count("refusals", "unauthorized")
            answer = error_answer(401, "This service needs the name and token of one of its users.")
            answer.headers["WWW-Authenticate"] = REALM
            return answer
        request.user = user
        return None

    def search(self, request: Request, query_string: str) -> Answer:
        refused = self.authorized(request)
        if refused is not None:
            return refused
        self.metrics.count("searches")
        try:
            if self.cache is None:
                query, key = parse_query(query_string), ""
            else:
                query, key = self.queries.get(query_string)
        except BadQuery as refusal:
            self.metrics.count("refusals", "bad_request")
            return error_answer(400, refusal.message, refusal.parameter)
        if self.cache is None:
            try:
                return self.fresh(self.run_search(query, request), request.environ, time.time())
            except Failed as failed:
                return failed.answer
        now = time.time()
        found = self.cache.lookup(key, now)
        if found is not None:
            self.metrics.count("cache_hits")
            request.cache = "hit"
            return self.fresh(found, request.environ, now)
        self.metrics.count("cache_misses")
        request.cache = "miss"
        if self.rate is not None:
            wait = self.rate.take(request.user or "addr:" + request.client)
            if wait is not None:
                self.metrics.count("refusals", "rate_limited")
                return error_answer(
                    429,
                    "Too many searches: at most {} a minute; try again in {} seconds.".format(
                        self.rate.per_minute, wait
                    ),
                    retry=wait,
                )
        cache = self.cache
        try:
            if self.settings.single_flight:
                answer, ran = cache.single_flight(
                    key, lambda: self.run_search(query, request), self.settings.timeout + 5
                )
            else:
                answer, ran = cache.run(key, lambda: self.run_search(query, request)), True
        except Failed as failed:
            return failed.answer
        except TimeoutError:
            return error_answer(
                504, "The same search, asked first by another client, did not end in time."
            )
        if not ran:
            request.cache = "shared"
        return self.fresh(answer, request.environ, time.time())

    def run_search(self, query: Query, request: Request) -> Answer:
        """The answer of the source, made cacheable; `Failed` for an error answer."""
        with self.searches.slot() as given:
            if not given:
                self.metrics.count("refusals", "busy")
                raise Failed(
                    error_answer(503, self.searches.busy_message(), retry=limits.RETRY_AFTER)
                )
            wait = self.budget.take()
            if wait is not None:
                self.metrics.count("refusals", "budget")
                raise Failed(
                    error_answer(
                        503,
                        "The service has asked {} as often as it may for now; try again in "
                        "{} seconds.".format(self.source.name, wait),
                        retry=wait,
                    )
                )
            self.metrics.count("upstream_calls")
            started = time.monotonic()
            try:
                offers = self.source.search(query)
            except SourceFailure as failure:
                request.upstream_status = failure.status
                self.metrics.count("upstream_failures")
                if failure.status == 429 and failure.retry_after:
                    self.budget.pause(failure.retry_after)
                raise Failed(
                    error_answer(
                        failure.status, failure.message, failure.parameter, failure.retry_after
                    )
                ) from None
            except BadQuery as refusal:
                request.upstream_status = 400
                raise Failed(error_answer(400, refusal.message, refusal.parameter)) from None
            finally:
                request.upstream_seconds = time.monotonic() - started
            request.upstream_status = 200
            # Within the slot: the offers and their JSON are what a search holds.
            body = answer_bytes(query, offers, demo=self.source.demo)
        now = time.time()
        seconds = 0.0
        if self.cache is not None and self.cache.ceiling > 0:
            from .cache import lifetime

            # The expiries as the answer writes them.
            expiries = [{protocol.EXPIRES_AT: utc_text(offer.expires_at)} for offer in offers]
            seconds = lifetime(expiries, self.cache.ceiling, now)
        return Answer(200, body, {"ETag": etag_of(body)}, now, now + seconds)

    def fresh(self, answer: Answer, environ: dict, now: float) -> Answer:
        """A cacheable answer with the headers saying how fresh it is; 304
        where the client holds it already."""
        etag = answer.etag
        left = max(0, int(answer.expires - now))
        headers = {
            "Cache-Control": "private, max-age={}".format(left) if left else "no-store",
            "ETag": etag,
            "Age": str(max(0, int(now - answer.stored))),
        }
        held = environ.get("HTTP_IF_NONE_MATCH")
        if left and held and etag in [tag.strip() for tag in held[:1024].split(",")]:
            return Answer(304, b"", headers, answer.stored, answer.expires)
        return Answer(answer.status, answer.body, headers, answer.stored, answer.expires)

    def close(self) -> None:
        with self._close_lock:
            if self._closed:
                return
            self._closed = True
        self.source.close()
        self.store.close()


REASONS = {
    200: "OK",
    304: "Not Modified",
    400: "Bad Request",
    401: "Unauthorized",
    403: "Forbidden",
    404: "Not Found",
    405: "Method Not Allowed",
    429: "Too Many Requests",
    500: "Internal Server Error",
    501: "Not Implemented",
    502: "Bad Gateway",
    503: "Service Unavailable",
    504: "Gateway Timeout",
}


def discard_body(environ: dict) -> None:
    # Closing with a request body still unread makes the kernel reset the
    # connection, and the client may lose the answer.
    try:
        length = int(environ.get("CONTENT_LENGTH") or 0)
    except ValueError:
        return
    stream = environ.get("wsgi.input")
    if stream is not None and 0 < length <= MAX_DISCARDED_BODY:
        stream.read(length)


def make_app(
    settings: Optional[Settings] = None,
    source: Optional[Source] = None,
    source_name: str = "",
    source_origin: str = "--source",
) -> SearchApp:
    """The application of `settings`, answering from `source` (or a new
    source called `source_name`, with its credential from the environment)."""
    settings = settings if settings is not None else Settings()
    if source is None:
        from .settings import source_from_environment

        source = source_from_environment(source_name or None, settings.timeout, source_origin)
    store: Optional[Store] = None
    if settings.redis_url:
        from .redisstore import RedisStore

        store = RedisStore(settings.redis_url)
    return SearchApp(source, settings, store)


class LazyApp:
    """`make_app` of the environment's settings, made at the first request."""

    def __init__(self) -> None:
        self._app: Optional[SearchApp] = None
        self._lock = threading.Lock()
        self._reported = ""

    def get(self) -> SearchApp:
        if self._app is None:
            with self._lock:
                if self._app is None:
                    from .settings import from_environment

                    settings, source_name = from_environment(os.environ)
                    self._app = make_app(
                        settings, source_name=source_name or "", source_origin=SOURCE_ENV
                    )
        return self._app

    def __call__(self, environ: dict, start_response: StartResponse) -> Iterable[bytes]:
        from ..common.errors import UsageProblem
        from .users import UsersProblem

        try:
            made = self.get()
        except (UsageProblem, UsersProblem) as problem:
            # A setting at fault: one line in the server's log, never a traceback.
            text = problem.message if isinstance(problem, UsageProblem) else str(problem)
            if text != self._reported:
                self._reported = text
                environ["wsgi.errors"].write("skarvel service: {}\n".format(text))
            body = json_bytes(error_body("The service is not configured; see its log."))
            start_response(
                "500 Internal Server Error",
                [("Content-Type", "application/json; charset=utf-8"),
                 ("Content-Length", str(len(body)))],
            )  # fmt: skip
            return [body]
        return made(environ, start_response)


app = LazyApp()

__all__ = ["DEFAULT_UPSTREAM_RATE", "Settings", "SearchApp", "app", "make_app", "error_body"]
