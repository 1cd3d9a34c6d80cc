"""The answers of the previous search, stored for --previous: written only
once the search is done, private, and what an unusable store says."""

import os
import stat

import pytest
from support.builders import ROUND_TRIP_INFO
from support.trips import given, write_store

from skarvel.common.errors import UsageProblem
from skarvel.trip import stored as store
from skarvel.trip.questions import TripSession

pytestmark = pytest.mark.usefixtures("skarvel_home")

TRIP = ROUND_TRIP_INFO


def test_answers_are_stored_only_on_commit_and_reused(skarvel_home):
    session = TripSession(given(), interactive=False)
    trip = session.resolve(use_prev_search=False)
    assert not os.path.exists(store.store_path())
    session.commit()
    assert stat.S_IMODE(os.stat(store.store_path()).st_mode) == 0o600
    reused = TripSession(interactive=False)
    assert reused.resolve(use_prev_search=True) == trip


@pytest.mark.parametrize(
    "content, message",
    [
        (None, "no previous search"),
        ('{"format": 1, "trip": {', "is corrupt"),
        ({"fly_from": "OSL"}, "another format"),
        ({"format": 0, "trip": TRIP}, "another format"),
        ({"format": 1, "trip": {"fly_from": "OSL"}}, "incomplete"),
        (
            {"format": 1, "trip": dict(TRIP, date_from="2020-01-01", date_to="2020-01-01")},
            "is in the past",
        ),
        ("directory", "cannot read"),
    ],
)
def test_unusable_store_says_how_to_go_on(content, message):
    if content == "directory":
        os.makedirs(store.store_path())
    elif content is not None:
        write_store(content)
    with pytest.raises(UsageProblem, match=message) as error:
        TripSession(interactive=False).resolve(use_prev_search=True)
    assert "run without --previous" in str(error.value)
