"""The user's configuration: skarvel's config folder and its config.json.

Every value carries where it came from, so that a message about a bad value
can name the option, the environment variable, or the file and key.
"""

import json
import os
from typing import Any, Iterable, List, NamedTuple, Optional, Tuple

from . import reading
from .errors import UsageProblem

APP_NAME = "skarvel"
CONFIG_FILE_NAME = "config.json"


class Value(NamedTuple):
    value: Any
    origin: str  # "--api-url", "SKARVEL_API_URL", "'api_url' in /home/.../config.json"


def config_dir() -> str:
    import click

    return click.get_app_dir(APP_NAME)


def config_path() -> str:
    return os.path.join(config_dir(), CONFIG_FILE_NAME)


def load_config() -> dict:
    """The user's config file as a dict; {} when there is none."""
    path = config_path()
    try:
        config = json.loads(reading.read_capped(path, reading.CONFIG_BYTES).decode("utf-8"))
    except FileNotFoundError:
        return {}
    except reading.NotReadable as refused:
        raise UsageProblem(
            "cannot read the config file {}: it {}; fix or remove it".format(path, refused.reason)
        ) from None
    except (OSError, ValueError, RecursionError) as exc:
        reason = exc.strerror if isinstance(exc, OSError) and exc.strerror else str(exc)
        raise UsageProblem(
            "cannot read the config file {}: {}; fix or remove it".format(path, reason)
        ) from None
    if not isinstance(config, dict):
        raise UsageProblem(
            "the config file {} must hold a JSON object; fix or remove it".format(path)
        )
    return config


def file_value(key: str) -> Optional[Value]:
    """`key` of the config file with its origin, or None where it is not set."""
    config = load_config()
    if config.get(key) in (None, ""):
        return None
    return Value(config[key], "{!r} in {}".format(key, config_path()))


def env_value(name: str) -> Optional[Value]:
    value = os.environ.get(name)
    return Value(value, name) if value else None


def text_value(key: str) -> Optional[Value]:
    """A config file value that must be a text."""
    found = file_value(key)
    if found is not None and not isinstance(found.value, str):
        raise UsageProblem(
            "{}: {!r} is not a text; fix or remove it".format(found.origin, found.value)
        )
    return found


def unknown_keys(known: Iterable[str]) -> List[Tuple[str, Optional[str]]]:
    """The keys of the config file that are none of `known`, each with the
    known key nearest to it (None where none is near)."""
    known = list(known)
    found = []
    for key in load_config():
        if key not in known:
            import difflib  # for a key that is none of them: rare, and every run reads the file

            near = difflib.get_close_matches(key.lower(), known, n=1, cutoff=0.6)
            found.append((key, near[0] if near else None))
    return found
