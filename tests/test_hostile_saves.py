"""Temporary files that a killed --save left behind: the next save removes
the stale ones of its own, and nothing else."""

import os
import time

import pytest
from support.commands import ROUND_TRIP, run

from skarvel.common import files

pytestmark = pytest.mark.usefixtures("skarvel_home")


def test_the_next_save_removes_stale_temporaries_of_its_own(flight_service):
    old = time.time() - files.STALE_SECONDS - 60
    stale = ".search_results.json.k1ll3d.tmp"
    planted = {
        stale: old,
        ".search_results.json.young.tmp": time.time(),  # perhaps another save in progress
        ".previous.json.k1ll3d.tmp": old,  # not this file's
        "search_results.json.k1ll3d.tmp": old,  # not hidden: not one of ours
    }
    for name, when in planted.items():
        with open(name, "w") as stream:
            stream.write("{")
        os.utime(name, (when, when))
    os.mkdir(".search_results.json.folder.tmp")
    os.utime(".search_results.json.folder.tmp", (old, old))
    result = run(ROUND_TRIP + ["--save"], flight_service)
    assert result.exit_code == 0, result.stderr
    left = set(os.listdir("."))
    assert "search_results.json" in left
    assert {name for name in left if name.endswith(".tmp")} == (set(planted) - {stale}) | {
        ".search_results.json.folder.tmp"
    }
