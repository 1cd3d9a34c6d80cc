"""The stored trip answers of the previous search, for --previous."""

import json
import os
import stat
from typing import TYPE_CHECKING, Optional

from ..common import config, files, reading
from ..common.errors import InputError, StorageError, StoreUnusable
from . import info

if TYPE_CHECKING:
    from .info import TripInfo

STORE_FILE_NAME = "previous_search.json"
STORE_FORMAT = 1
# A multi-city trip is stored in a format of its own, which versions that
# know no legs refuse rather than read as a one-way trip.
MULTI_CITY_FORMAT = 2
# What to do instead when the stored answers cannot be reused.
GIVE_THE_TRIP = (
    "run without --previous and give the trip as --from, --to, --depart and --return (or --one-way)"
)


def store_path() -> str:
    return os.path.join(config.config_dir(), STORE_FILE_NAME)


def load_previous(path: Optional[str] = None, today=None) -> "TripInfo":
    """Trip information of the previous search; StoreUnusable if there is none usable."""
    path = path or store_path()
    try:
        stored = json.loads(reading.read_capped(path, reading.STORE_BYTES).decode("utf-8"))
    except FileNotFoundError:
        raise StoreUnusable(
            "there is no previous search to reuse yet", GIVE_THE_TRIP, missing=True
        ) from None
    except reading.NotReadable as refused:
        raise StoreUnusable(
            "cannot read the previous search in {}: it {}".format(path, refused.reason),
            GIVE_THE_TRIP,
        ) from None
    except OSError as exc:
        raise StoreUnusable(
            "cannot read the previous search in {}: {}".format(path, exc.strerror or exc),
            GIVE_THE_TRIP,
        ) from None
    except (ValueError, RecursionError):
        raise StoreUnusable(
            "the previous search stored in {} is corrupt".format(path), GIVE_THE_TRIP
        ) from None
    if not isinstance(stored, dict) or stored.get("format") not in (
        STORE_FORMAT,
        MULTI_CITY_FORMAT,
    ):
        found = stored.get("format") if isinstance(stored, dict) else None
        raise StoreUnusable(
            "the previous search in {} was stored in another format ({!r})".format(path, found),
            GIVE_THE_TRIP,
        )
    try:
        return info.trip_from_answers(info.answers_from_trip(stored["trip"]), today)
    except InputError as exc:
        raise StoreUnusable(
            "the previous search cannot be reused ({})".format(exc), GIVE_THE_TRIP
        ) from None
    except (KeyError, TypeError, AttributeError):
        raise StoreUnusable(
            "the previous search stored in {} is incomplete".format(path), GIVE_THE_TRIP
        ) from None


def save_previous(trip: "TripInfo", path: Optional[str] = None) -> None:
    """Store `trip` for --previous, readable by its owner only."""
    path = path or store_path()
    folder = os.path.dirname(path) or os.curdir
    try:
        os.makedirs(folder, mode=0o700, exist_ok=True)
        _keep_folder_private(folder)
    except OSError as exc:
        raise StorageError("cannot prepare {}: {}".format(folder, exc.strerror or exc)) from None
    kind = MULTI_CITY_FORMAT if trip.get("legs") else STORE_FORMAT
    files.write_json_atomically(path, {"format": kind, "trip": trip}, mode=0o600)


def _keep_folder_private(folder: str) -> None:
    # Whoever may write in the folder may replace the stored answers.
    status = os.stat(folder)
    if hasattr(os, "getuid") and status.st_uid != os.getuid():
        raise StorageError(
            "will not store the answers in {}: the folder belongs to another user".format(folder)
        )
    if status.st_mode & (stat.S_IWGRP | stat.S_IWOTH):
        os.chmod(folder, stat.S_IMODE(status.st_mode) & ~(stat.S_IWGRP | stat.S_IWOTH))
