"""Compact copies of reference data, kept under the user's cache folder.

Data that is slow to load from the package that ships it (the airports of
airportsdata, read from a large CSV file) is converted once into a form that
loads in a few milliseconds, and kept in one file per dataset and install in
`cache_dir()`: its name is the dataset's and a digest of the folder the
package is installed in (`airports-0123456789abcdef.cache`), so that several
installs sharing the folder (virtual environments, say) each keep their own
instead of making each other's again at every switch. The file starts with a
header line naming the format, the dataset, the package files it was made
from (path, size and modification time of each) and the length and CRC-32 of
the body that follows. A file whose header does not match the installed
package, or whose body has another length or checksum, is not used: the
dataset is made again from the package and the file written anew, whole (a
temporary file, then a rename). Nothing in such a file is ever run; the body
is text or bytes that the dataset's own reader checks as it splits it.

Each time a file is written, the files of installs that are gone are
removed (see `prune`).

A cache that cannot be read or written is not an error: the data then comes
from the package, as it would without a cache.
"""

import json
import logging
import os
import re
import stat
import sys
import time
import zlib
from typing import List, Optional

from ..common import reading

APP_NAME = "skarvel"
FORMAT = "skarvel-cache 1"
# The names of cache files, with the digest of their install and without it
# (as releases before the digest named them).
NAME = re.compile(r"[a-z]+(-[0-9a-f]{16})?\.cache\Z")
DIGEST_LENGTH = 16
# A header is one line of a few hundred bytes; read no more of another file.
HEADER_BYTES = 64 * 1024
# A file of ours (by its name with a digest) whose header does not read is
# removed once it has not been written for this long.
DAMAGED_DAYS = 30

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


def file_name(dataset: str, source: List[list]) -> str:
    """The cache file's name of `dataset` made from `source`: the dataset and
    a digest of the folder its package is installed in (and of the format),
    the same for every release installed there."""
    import hashlib  # here: --help and completion load this module, never a cache

    folder = os.path.dirname(str(source[0][0])) if source and source[0] else ""
    identity = b"\0".join([FORMAT.encode("ascii"), dataset.encode("ascii"), os.fsencode(folder)])
    return "{}-{}.cache".format(dataset, hashlib.sha256(identity).hexdigest()[:DIGEST_LENGTH])


def _path(dataset: str, source: List[list]) -> Optional[str]:
    folder = cache_dir()
    return os.path.join(folder, file_name(dataset, source)) if folder else None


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
    path = _path(dataset, source)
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
    """Keep `body` as the cache of `dataset` made from `source`, then remove
    the files of installs that are gone; a failure only leaves the cache as
    it was."""
    from ..common import files
    from ..common.errors import StorageError

    path = _path(dataset, source)
    if path is None:
        return
    head = json.dumps(_header(dataset, source, body), ensure_ascii=True, sort_keys=True)
    try:
        os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
        files.write_bytes_atomically(path, head.encode("ascii") + b"\n" + body, mode=0o600)
    except (OSError, StorageError) as exc:
        log.debug("cache %s: not written (%s)", path, exc)
        return
    prune(os.path.dirname(path), keep=path)


def prune(folder: str, keep: Optional[str] = None, now: Optional[float] = None) -> None:
    """Remove the cache files in `folder` that no install can use any more:
    a file of this format whose header names package files of which the
    first (the package's ``__init__``) is gone, its install with it; and a
    file named with a digest whose header does not read, once it is
    `DAMAGED_DAYS` old. Only regular files named as cache files are looked
    at, and a file whose install still exists is kept, whichever release
    of skarvel wrote it. Done when a file was written, so never on a
    search that only reads the cache."""
    try:
        names = os.listdir(folder)
    except OSError:
        return
    now = time.time() if now is None else now
    for name in names:
        path = os.path.join(folder, name)
        match = NAME.match(name)
        if match is None or path == keep:
            continue
        try:
            if _stale(path, bool(match.group(1)), now):
                os.remove(path)
                log.debug("cache %s: its install is gone; removed", path)
        except OSError as exc:  # gone meanwhile, or not ours to remove
            log.debug("cache %s: not pruned (%s)", path, exc)


def _stale(path: str, digest_named: bool, now: float) -> bool:
    status = os.lstat(path)
    if not stat.S_ISREG(status.st_mode):
        return False  # a link, a folder...: never made here
    with open(path, "rb") as stream:
        head = stream.readline(HEADER_BYTES)
    try:
        header = json.loads(head.decode("ascii"))
    except (ValueError, RecursionError):
        header = None
    if isinstance(header, dict) and str(header.get("format", "")).startswith("skarvel-cache "):
        source = header.get("source")
        first = source[0] if isinstance(source, list) and source else None
        if not isinstance(first, list) or not first or not isinstance(first[0], str):
            return False
        return not os.path.lexists(first[0])
    return digest_named and now - status.st_mtime > DAMAGED_DAYS * 86400
