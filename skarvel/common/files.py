"""Files written whole or not at all: a temporary file beside the target,
then a rename."""

import errno
import json
import os
import stat
import tempfile
import time

from .errors import StorageError

# A temporary file untouched this long belongs to no write in progress.
STALE_SECONDS = 3600


def write_json_atomically(path, data, mode):
    """Write `data` as UTF-8 JSON to `path` whole or not at all."""
    name = os.path.basename(path)
    try:
        text = json.dumps(data, ensure_ascii=False, indent=2) + "\n"
    except (TypeError, ValueError, RecursionError) as exc:
        raise StorageError("cannot write {}: the data is not JSON ({})".format(name, exc)) from None
    # A lone surrogate can only stand inside a JSON string, where its
    # backslash escape is the JSON escape of the same character.
    write_bytes_atomically(path, text.encode("utf-8", "backslashreplace"), mode)


def write_bytes_atomically(path, payload: bytes, mode: int) -> None:
    """Write `payload` to `path` whole or not at all; StorageError if it cannot be."""
    name = os.path.basename(path)
    try:
        folder = os.path.dirname(os.path.abspath(path))
    except OSError as exc:  # the current folder was removed
        raise StorageError(
            "cannot write {}: its folder is gone ({})".format(name, exc.strerror or exc)
        ) from None
    _remove_stale_temporaries(folder, name)
    temp_path = None
    try:
        fd, temp_path = tempfile.mkstemp(dir=folder, prefix="." + name + ".", suffix=".tmp")
        try:
            _write_all(fd, payload)
            os.fsync(fd)
        finally:
            os.close(fd)
        os.chmod(temp_path, mode)
        os.replace(temp_path, path)
        temp_path = None
    except OSError as exc:
        raise StorageError(
            "cannot write {} in {}: {}; the previous file, if any, is unchanged".format(
                name, folder, exc.strerror or exc
            )
        ) from None
    finally:
        # Also on Ctrl-C: no temporary file is left behind.
        if temp_path is not None:
            try:
                os.unlink(temp_path)
            except OSError:
                pass
    _sync_folder(folder)


def _remove_stale_temporaries(folder: str, name: str) -> None:
    """Removes the temporary files of earlier writes of `name` that a killed
    process left behind: plain files of ours, untouched for STALE_SECONDS
    (a younger one may be another process's write in progress)."""
    prefix = "." + name + "."
    try:
        entries = os.listdir(folder)
    except OSError:
        return
    now = time.time()
    for entry in entries:
        if not (entry.startswith(prefix) and entry.endswith(".tmp")):
            continue
        path = os.path.join(folder, entry)
        try:
            status = os.lstat(path)
            if (
                stat.S_ISREG(status.st_mode)
                and status.st_uid == _uid()
                and now - status.st_mtime > STALE_SECONDS
            ):
                os.unlink(path)
        except OSError:
            pass


def _uid() -> int:
    return os.getuid() if hasattr(os, "getuid") else -1


def _write_all(fd, payload):
    view = memoryview(payload)
    while view:
        written = os.write(fd, view)
        if written <= 0:
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
        view = view[written:]


def _sync_folder(folder):
    # Makes the rename itself survive a crash; not every system can do it.
    try:
        fd = os.open(folder, os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


def _file_mode():
    umask = os.umask(0)
    os.umask(umask)
    return 0o666 & ~umask


def write_in_current_folder(data, file_name) -> bool:
    """Write `data` as JSON to `file_name`, a plain file name in the current
    folder (never a path), readable as the umask allows; whether it
    replaced a file of that name."""
    if (
        not isinstance(file_name, str)
        or file_name in ("", ".", "..")
        or "\0" in file_name
        or os.path.basename(file_name) != file_name
        or (os.altsep and os.altsep in file_name)
    ):
        raise StorageError(
            "will not write {!r}: the answer is saved under a plain file name in the current folder".format(
                file_name
            )
        )
    replaced = os.path.lexists(file_name)
    write_json_atomically(file_name, data, mode=_file_mode())
    return replaced
