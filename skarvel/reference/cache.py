"""Compact copies of reference data, kept under the user's cache folder.

Data that is slow to load from the package that ships it (the airports of
airportsdata, read from a large CSV file) is converted once into a form that
loads in a few milliseconds, and kept in one file per dataset in
`cache_dir()`. The file starts with a header line naming the format, the
dataset, the package files it was made from (path, size and modification
time of each) and the length and CRC-32 of the body that follows. A file
whose header does not match the installed package, or whose body has another
length or checksum, is not used: the dataset is made again from the package
and the file written anew, whole (a temporary file, then a rename). Nothing
in such a file is ever run; the body is text or bytes that the dataset's own
reader checks as it splits it.

A cache that cannot be read or written is not an error: the data then comes
from the package, as it would without a cache.
"""

import json
import logging
import os
import sys
import zlib
from typing import List, Optional

from ..common import reading

APP_NAME = "skarvel"
FORMAT = "skarvel-cache 1"

log = logging.getLogger(__name__)


def cache_dir() -> Optional[str]:
    """The folder of skarvel's caches: $XDG_CACHE_HOME/skarvel, else
    ~/.cache/skarvel (on macOS ~/Library/Caches/skarvel, on Windows
    %LOCALAPPDATA%\\skarvel\\Cache); None where there is no home folder."""
    if sys.platform.startswith("win"):
        base = os.environ.get("LOCALAPPDATA") or os.path.expanduser(r"~\AppData\Local")
        folder = os.path.join(base, APP_NAME, "Cache")
    elif sys.platform == "darwin":
        folder = os.path.join(os.path.expanduser("~/Library/Caches"), APP_NAME)
    else:
        base = os.environ.get("XDG_CACHE_HOME", "")
        # A relative $XDG_CACHE_HOME is not to be used (XDG base directories).
        if not os.path.isabs(base):
            base = os.path.expanduser("~/.cache")
        folder = os.path.join(base, APP_NAME)
    return folder if os.path.isabs(folder) else None


def source_files(package: str, *data_files: str) -> Optional[List[list]]:
    """What identifies the installed version of `package`: [path, size,
    modification time] of its ``__init__`` module and of each of `data_files`
    (paths inside the package) that exists. The package is found, not
    imported. None where it is not a package of plain files."""
    try:
        import importlib.util

        spec = importlib.util.find_spec(package)
    except (ImportError, ValueError):
        return None
    origin = getattr(spec, "origin", None)
    if not spec or not isinstance(origin, str) or not os.path.isfile(origin):
        return None
    folder = os.path.dirname(origin)
    found = []
    for path in (origin,) + tuple(os.path.join(folder, name) for name in data_files):
        try:
            status = os.stat(path)
        except OSError:
            if path == origin:
                return None
            continue
        found.append([path, status.st_size, status.st_mtime_ns])
    return found


def _path(dataset: str) -> Optional[str]:
    folder = cache_dir()
    return os.path.join(folder, dataset + ".cache") if folder else None


def _header(dataset: str, source: List[list], body: bytes) -> dict:
    return {
        "format": FORMAT,
        "dataset": dataset,
        "source": source,
        "length": len(body),
        "crc32": zlib.crc32(body),
    }


def read(dataset: str, source: List[list]) -> Optional[bytes]:
    """The body of the cache file of `dataset` if it was made from `source`
    and is whole; None otherwise."""
    path = _path(dataset)
    if path is None:
        return None
    try:
        # Larger than the cap, or not a file: not one of ours.
        content = reading.read_capped(path, reading.CACHE_BYTES)
    except FileNotFoundError:
        return None
    except (OSError, reading.NotReadable) as exc:
        log.debug("cache %s: not read (%s); making it again", path, exc)
        return None
    head, newline, body = content.partition(b"\n")
    try:
        header = json.loads(head.decode("ascii")) if newline else None
    except (ValueError, RecursionError):
        header = None
    if header != _header(dataset, source, body):
        log.debug("cache %s: out of date or damaged; making it again", path)
        return None
    return body


def write(dataset: str, source: List[list], body: bytes) -> None:
    """Keep `body` as the cache of `dataset` made from `source`; a failure
    only leaves the cache as it was."""
    from ..common import files
    from ..common.errors import StorageError

    path = _path(dataset)
    if path is None:
        return
    head = json.dumps(_header(dataset, source, body), ensure_ascii=True, sort_keys=True)
    try:
        os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
        files.write_bytes_atomically(path, head.encode("ascii") + b"\n" + body, mode=0o600)
    except (OSError, StorageError) as exc:
        log.debug("cache %s: not written (%s)", path, exc)
