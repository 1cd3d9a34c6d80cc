"""A service that answers every search with one saved answer, as it was
saved: a search's answer shown again through the same client path, offline.

It listens on loopback only, for one process, and asks nothing of the query
(a saved answer's dates may lie in the past, which a search would refuse).
"""

from typing import Optional

from ..common import reading
from .cache import Answer
from .server import EmbeddedService, SearchServer
from .sources import Source, SourceFailure
from .wsgi import SearchApp, Settings, error_answer, json_bytes


class SavedAnswer(Source):
    """The one answer a replay serves: a document, or the bytes of a saved
    file as they are, read when asked for (and held no longer). It cannot
    search: the replay server answers with the whole saved answer instead."""

    name = "replay"

    def __init__(self, document: Optional[dict] = None, path: Optional[str] = None) -> None:
        if (document is None) == (path is None):
            raise TypeError("a replay serves a document or a saved file")
        self.content = None if document is None else json_bytes(document)
        self.path = path

    def body(self) -> bytes:
        if self.content is not None:
            return self.content
        assert self.path is not None
        return reading.read_capped(self.path, reading.SAVED_ANSWER_BYTES)

    def search(self, query):
        raise SourceFailure("A replay answers with its saved answer only.", status=501)


class ReplayApp(SearchApp):
    def search(self, request, query_string: str) -> Answer:
        saved = self.source
        assert isinstance(saved, SavedAnswer)
        try:
            body = saved.body()
        except (OSError, reading.NotReadable) as exc:
            return error_answer(503, "The saved answer can no longer be read ({}).".format(exc))
        return Answer(200, body, {"Cache-Control": "no-store"})


class ReplayServer(SearchServer):
    def __init__(
        self,
        address,
        document: Optional[dict] = None,
        verbose: bool = False,
        path: Optional[str] = None,
    ) -> None:
        self.saved = SavedAnswer(document, path)
        app = ReplayApp(self.saved, Settings(bind_host=address[0], verbose=verbose))
        super().__init__(address, verbose=verbose, app=app)


def start_replay(
    document: Optional[dict] = None,
    host: str = "127.0.0.1",
    port: int = 0,
    path: Optional[str] = None,
) -> EmbeddedService:
    """Serve `document`, or the saved file at `path` as it is, on a free
    loopback port; returns a handle with ``url`` and ``close()``, usable as
    a context manager."""
    return EmbeddedService(ReplayServer((host, port), document, path=path))


__all__ = ["ReplayServer", "SavedAnswer", "start_replay"]
