"""The captured Duffel answers in the shared folder beside the project
(or where SKARVEL_DUFFEL_CAPTURES points); a test that reads one is
skipped where they are not."""

import json
import os
import pathlib

import pytest

CAPTURES = pathlib.Path(
    os.environ.get("SKARVEL_DUFFEL_CAPTURES")
    or pathlib.Path(__file__).resolve().parents[2].parent / "shared" / "duffel-captures"
)


def capture(name):
    path = CAPTURES / name
    if not path.is_file():
        pytest.skip("the captured Duffel answers are not here ({})".format(CAPTURES))
    with path.open(encoding="utf-8") as stream:
        return json.load(stream)
