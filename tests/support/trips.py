"""The trip as a traveller answers its questions, and the store of the
previous search's answers written directly."""

import json
import os

from skarvel.trip import stored as store

from .commands import future


def given(**answers):
    base = {"fly_from": "OSL", "fly_to": "FCO", "depart": future(30), "return": future(37)}
    base.update(answers)
    return {key: value for key, value in base.items() if value is not None}


def write_store(content):
    os.makedirs(os.path.dirname(store.store_path()), exist_ok=True)
    with open(store.store_path(), "w") as stream:
        stream.write(content if isinstance(content, str) else json.dumps(content))
