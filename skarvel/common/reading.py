"""Local files read safely: a regular file only, and no more than a cap.

Whatever stands at a path skarvel reads (its config, the stored answers,
the caches, a saved answer) may be something else than a file: a link to
a device that never ends (`/dev/zero`), a FIFO that blocks until someone
writes into it, a folder, or a file far larger than any skarvel writes.
`read_capped` opens without waiting (O_NONBLOCK, so that opening a FIFO
returns at once), checks what was opened, and reads at most its cap plus
one byte, so that neither the time nor the memory of a search depends on
what the file turns out to be.
"""

import os
import stat

# Caps, far above the sizes skarvel itself writes (see the README).
CONFIG_BYTES = 1024 * 1024  # config.json: a few hundred bytes
STORE_BYTES = 1024 * 1024  # previous_search.json: under a kilobyte
CACHE_BYTES = 16 * 1024 * 1024  # the airports' cache: about 0.8 MB, the currencies' 2 KB
SAVED_ANSWER_BYTES = 32 * 1024 * 1024  # search_results.json: about 250 KB for 200 itineraries

_CHUNK = 1024 * 1024
_OPEN_FLAGS = (
    os.O_RDONLY
    | getattr(os, "O_NONBLOCK", 0)
    | getattr(os, "O_NOCTTY", 0)
    | getattr(os, "O_CLOEXEC", 0)
    | getattr(os, "O_BINARY", 0)
)


class NotReadable(Exception):
    """What stands at the path is not a file skarvel reads: `reason` says
    why, in words that follow the file's name ("is a FIFO, not a file")."""

    def __init__(self, reason: str) -> None:
        super().__init__(reason)
        self.reason = reason


def kind_of(mode: int) -> str:
    """What a file of this mode is, in words."""
    if stat.S_ISDIR(mode):
        return "a folder"
    if stat.S_ISFIFO(mode):
        return "a FIFO (named pipe)"
    if stat.S_ISCHR(mode) or stat.S_ISBLK(mode):
        return "a device"
    if stat.S_ISSOCK(mode):
        return "a socket"
    return "not a regular file"


def size_text(size: int) -> str:
    if size >= 1024 * 1024:
        return "{:g} MB".format(size / (1024 * 1024))
    return "{:g} KB".format(size / 1024)


def read_capped(path: str, cap: int) -> bytes:
    """The contents of the regular file at `path` (links followed), of at
    most `cap` bytes; NotReadable for anything else, OSError where it
    cannot be opened or read (FileNotFoundError where there is none)."""
    try:
        fd = os.open(path, _OPEN_FLAGS)
    except IsADirectoryError:  # some systems do not open folders at all
        raise NotReadable("is a folder, not a file") from None
    try:
        status = os.fstat(fd)
        if not stat.S_ISREG(status.st_mode):
            raise NotReadable("is {}, not a file".format(kind_of(status.st_mode)))
        too_large = NotReadable("is larger than {}".format(size_text(cap)))
        if status.st_size > cap:
            raise too_large
        chunks = []
        left = cap + 1  # one byte more tells a file that grew past the cap
        # The whole file in one read, as its size says, so that its bytes are
        # not copied again to be joined; what it has grown by comes after.
        want = status.st_size + 1
        while left > 0:
            chunk = os.read(fd, min(max(want, _CHUNK), left))
            want = 0
            if not chunk:
                break
            chunks.append(chunk)
            left -= len(chunk)
        if left <= 0:
            raise too_large
        return b"".join(chunks)
    finally:
        os.close(fd)
