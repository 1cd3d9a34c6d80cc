"""A service that answers every search with one saved answer, as it was
saved: a search's answer shown again through the same client path, offline.

It listens on loopback only, for one process, and asks nothing of the query
(a saved answer's dates may lie in the past, which a search would refuse).
Its application is its own, on the built-in service's HTTP server: one
path and one answer need nothing of the service's application.
"""

import json
from http import HTTPStatus
from typing import Dict, Iterable, List, Optional, Tuple

from .. import protocol
from . import limits
from .server import EmbeddedService, SearchServer

# The header of the answer of a replay given a mark: the mark, which only
# the one who gave it knows, says that the body is the bytes it gave.
MARK_HEADER = "Skarvel-Replay"

Reply = Tuple[int, bytes, List[Tuple[str, str]]]


class SavedAnswer:
    """The one answer a replay serves: a document, or the bytes of a saved
    file as they were read. Bytes given are served once and let go (a saved
    answer may take tens of megabytes), with their `mark` if one is given."""

    name = "replay"

    def __init__(
        self,
        document: Optional[dict] = None,
        content: Optional[bytes] = None,
        mark: Optional[str] = None,
    ) -> None:
        if (document is None) == (content is None):
            raise TypeError("a replay serves a document or a saved file's bytes")
        self.content: Optional[bytes] = (
            json.dumps(document, ensure_ascii=False).encode("utf-8") if content is None else content
        )
        self.once = content is not None
        self.headers: Dict[str, str] = {}
        if mark is not None and content is not None:
            self.headers[MARK_HEADER] = mark

    def body(self) -> Optional[bytes]:
        content = self.content
        if self.once:
            self.content = None
        return content


def _error(status: int, message: str) -> Reply:
    return status, json.dumps({"error": message}).encode("utf-8"), []


class ReplayApp:
    """The replay's WSGI application: a GET of the search path, whatever its
    query, gets the saved answer; any other request a JSON error, as the
    service words it."""

    def __init__(self, saved: SavedAnswer, bind_host: str) -> None:
        self.source = saved
        self.hosts = limits.HostNames(bind_host)

    def __call__(self, environ: dict, start_response) -> Iterable[bytes]:
        status, body, headers = self.reply(environ)
        start_response(
            "{} {}".format(status, HTTPStatus(status).phrase),
            [
                ("Content-Type", "application/json; charset=utf-8"),
                ("Cache-Control", "no-store"),
                ("Content-Length", str(len(body))),
            ]
            + headers,
        )
        return [body if environ.get("REQUEST_METHOD") != "HEAD" else b""]

    def reply(self, environ: dict) -> Reply:
        host = environ.get("HTTP_HOST")
        if not self.hosts.allows(host):
            return _error(403, limits.refused_host_message(host))
        method = environ.get("REQUEST_METHOD", "GET")
        if method != "GET":
            status, body, _ = _error(405, "Method {} is not allowed; use GET.".format(method[:16]))
            return status, body, [("Allow", "GET")]
        path = environ.get("PATH_INFO", "")
        if path != protocol.SEARCH_PATH:
            return _error(
                404,
                "No such path '{}'; searches go to {}.".format(
                    path[: protocol.MAX_VALUE_LENGTH], protocol.SEARCH_PATH
                ),
            )
        served = self.source.body()
        if served is None:
            return _error(410, "The saved answer was served already.")
        return 200, served, list(self.source.headers.items())

    def close(self) -> None:
        """Nothing to let go but the saved answer, which goes with the app."""


class ReplayServer(SearchServer):
    def __init__(
        self,
        address,
        document: Optional[dict] = None,
        verbose: bool = False,
        content: Optional[bytes] = None,
        mark: Optional[str] = None,
    ) -> None:
        self.saved = SavedAnswer(document, content, mark)
        super().__init__(address, verbose=verbose, app=ReplayApp(self.saved, address[0]))


def start_replay(
    document: Optional[dict] = None,
    host: str = "127.0.0.1",
    port: int = 0,
    content: Optional[bytes] = None,
    mark: Optional[str] = None,
) -> EmbeddedService:
    """Serve `document`, or a saved file's `content` as it is (with `mark`
    in its MARK_HEADER), on a free loopback port; returns a handle with
    ``url`` and ``close()``, usable as a context manager."""
    return EmbeddedService(ReplayServer((host, port), document, content=content, mark=mark))


__all__ = ["MARK_HEADER", "ReplayServer", "SavedAnswer", "start_replay"]
