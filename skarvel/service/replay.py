"""A service that answers every search with one saved answer, as it was
saved: a search's answer shown again through the same client path, offline.

It listens on loopback only, for one process, and asks nothing of the query
(a saved answer's dates may lie in the past, which a search would refuse).
"""

from typing import Dict, Optional

from .answer import Answer
from .server import EmbeddedService, SearchServer
from .sources import Source, SourceFailure
from .wsgi import SearchApp, Settings, error_answer, json_bytes

# The header of the answer of a replay given a mark: the mark, which only
# the one who gave it knows, says that the body is the bytes it gave.
MARK_HEADER = "Skarvel-Replay"


class SavedAnswer(Source):
    """The one answer a replay serves: a document, or the bytes of a saved
    file as they were read. It cannot search: the replay server answers
    with the whole saved answer instead. Bytes given are served once and
    let go (a saved answer may take tens of megabytes), with their `mark`
    if one is given."""

    name = "replay"

    def __init__(
        self,
        document: Optional[dict] = None,
        content: Optional[bytes] = None,
        mark: Optional[str] = None,
    ) -> None:
        if (document is None) == (content is None):
            raise TypeError("a replay serves a document or a saved file's bytes")
        self.content: Optional[bytes] = json_bytes(document) if content is None else content
        self.once = content is not None
        self.headers: Dict[str, str] = {"Cache-Control": "no-store"}
        if mark is not None and content is not None:
            self.headers[MARK_HEADER] = mark

    def body(self) -> Optional[bytes]:
        content = self.content
        if self.once:
            self.content = None
        return content

    def search(self, query):
        raise SourceFailure("A replay answers with its saved answer only.", status=501)


class ReplayApp(SearchApp):
    def search(self, request, query_string: str) -> Answer:
        saved = self.source
        assert isinstance(saved, SavedAnswer)
        body = saved.body()
        if body is None:
            return error_answer(410, "The saved answer was served already.")
        return Answer(200, body, dict(saved.headers))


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
        # Its one answer is the saved one: nothing to keep, no search to join.
        settings = Settings(
            bind_host=address[0], verbose=verbose, cache_ceiling=0.0, single_flight=False
        )
        app = ReplayApp(self.saved, settings)
        super().__init__(address, verbose=verbose, app=app)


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
