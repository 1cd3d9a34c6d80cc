"""What the command says when a search ends in a failure, and its exit code.

Failures are told apart by their types: the HTTP client's own, and the
errors of the network layer they wrap (their `reason`, `__cause__` and
`__context__` chain), never by the wording of a message.
"""

from typing import Iterator, Optional, Tuple

import click

from ..common.errors import SkarvelError
from ..common.exits import ExitStatus
from ..common.text import one_line
from . import compat

# Longest text of an exception we did not expect that goes into the error line.
MAX_DETAIL_LENGTH = 200


def wrapped(exc: BaseException) -> Iterator[BaseException]:
    """`exc` and every exception it wraps, nearest first."""
    seen = set()
    pending = [exc]
    while pending:
        current = pending.pop(0)
        if current is None or id(current) in seen:
            continue
        seen.add(id(current))
        yield current
        reason = getattr(current, "reason", None)  # urllib3's MaxRetryError
        if isinstance(reason, BaseException):
            pending.append(reason)
        pending.extend(
            arg for arg in getattr(current, "args", ()) if isinstance(arg, BaseException)
        )
        pending.extend(inner for inner in (current.__cause__, current.__context__) if inner)


def _wraps(exc: BaseException, *types) -> bool:
    types = tuple(kind for kind in types if kind is not None)
    return any(isinstance(inner, types) for inner in wrapped(exc))


def _name_resolution_error():
    try:
        from urllib3.exceptions import NameResolutionError
    except ImportError:  # urllib3 1.x wraps the socket.gaierror instead
        return None
    return NameResolutionError


def describe_request_failure(exc: BaseException, timeout: float, service: str) -> str:
    """One sentence for a failure of the HTTP client, and what to try."""
    import http.client
    import socket

    import requests

    if isinstance(exc, requests.exceptions.ConnectTimeout):
        return "could not connect to {} within {:g} seconds; try again later or raise --timeout".format(
            service, timeout
        )
    if isinstance(exc, requests.exceptions.ReadTimeout):
        return "{} did not answer within {:g} seconds; try again later or raise --timeout".format(
            service, timeout
        )
    if isinstance(exc, requests.exceptions.ChunkedEncodingError) or _wraps(
        exc, http.client.IncompleteRead
    ):
        return "the answer of {} broke off; try again".format(service)
    if isinstance(exc, requests.exceptions.ConnectionError):
        if _wraps(exc, ConnectionRefusedError):
            reason = "the connection was refused"
        elif _wraps(exc, socket.gaierror, _name_resolution_error()):
            reason = "its host name does not resolve"
        else:
            reason = "the connection failed"
        return "cannot reach {}: {}; check --api-url and that the service is running".format(
            service, reason
        )
    return "the request to {} failed ({}); check --api-url".format(service, exc.__class__.__name__)


def failure_line(exc: BaseException, timeout: float, run=None) -> Tuple[str, int]:
    """(message, exit code) for an exception that ended the command; `run` is
    the search's run context, if the search got that far."""
    if isinstance(exc, (click.exceptions.Abort, KeyboardInterrupt)):
        return "interrupted; nothing was saved", ExitStatus.INTERRUPTED
    if isinstance(exc, SkarvelError):
        return exc.message, exc.exit_code
    if isinstance(exc, click.BadParameter):
        return "{} (see 'skarvel --help')".format(bad_parameter_message(exc)), exc.exit_code
    if isinstance(exc, click.UsageError):
        return "{} (see 'skarvel --help')".format(exc.format_message()), exc.exit_code
    if isinstance(exc, click.ClickException):
        return exc.format_message(), exc.exit_code
    requests = _loaded_requests()
    if requests is not None and isinstance(exc, requests.exceptions.RequestException):
        request = getattr(exc, "request", None)
        # A body that breaks off carries no request; the run knows the URL asked.
        url: Optional[str] = getattr(request, "url", None)
        service = run.service_name(url) if run is not None else "the flight-search service"
        return describe_request_failure(exc, timeout, service), ExitStatus.FAILED
    detail = one_line(exc, MAX_DETAIL_LENGTH)
    return "unexpected {}: {}; run with --debug for the details".format(
        exc.__class__.__name__, detail
    ), ExitStatus.FAILED


def bad_parameter_message(exc: "click.BadParameter") -> str:
    """click's words for a bad option value, naming the environment variable
    only when the value came from it."""
    param, ctx = exc.param, exc.ctx
    if param is None or ctx is None or not getattr(param, "opts", None):
        return exc.format_message()
    if compat.from_environment(ctx, param.name) and getattr(param, "envvar", None):
        where = "the environment variable {}".format(param.envvar)
    else:
        where = " / ".join("'{}'".format(opt) for opt in param.opts)
    return "Invalid value for {}: {}".format(where, exc.message)


def _loaded_requests():
    # Only a search imports the HTTP client; a failure before it cannot be one of its.
    import sys

    return sys.modules.get("requests")
