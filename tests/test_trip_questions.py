"""The trip questions: answers given up front, asked for on a terminal,
and the options named when there is no terminal to ask on."""

import click.testing
import pytest
from support.builders import ROUND_TRIP_INFO
from support.commands import future
from support.trips import given, write_store

from skarvel.common.errors import UsageProblem
from skarvel.trip.questions import TripSession

pytestmark = pytest.mark.usefixtures("skarvel_home")

TRIP = ROUND_TRIP_INFO


@pytest.mark.parametrize(
    "answers, option",
    [
        (given(fly_from=None), "--from"),
        (given(fly_to=None), "--to"),
        (given(depart=None), "--depart"),
        (given(**{"return": None}), "--return (or --one-way)"),
    ],
)
def test_missing_answer_without_terminal_names_the_option(answers, option):
    session = TripSession(answers, interactive=False)
    with pytest.raises(
        UsageProblem, match="missing " + option.replace("(", r"\(").replace(")", r"\)")
    ):
        session.resolve(use_prev_search=False)


def test_one_way_needs_no_return_and_adults_default_to_one():
    session = TripSession(given(one_way=True, **{"return": None}), interactive=False)
    trip = session.resolve(use_prev_search=False)
    assert (trip["round_trip"], trip["return_from"], trip["adults"]) == (False, None, 1)


def test_return_and_one_way_exclude_each_other():
    with pytest.raises(UsageProblem, match="exclude each other"):
        TripSession(given(one_way=True), interactive=False).resolve(use_prev_search=False)


def test_prompts_ask_again_after_bad_input_and_offer_previous_answers():
    previous = dict(
        TRIP, date_from=future(10), date_to=future(10), return_from=future(12), return_to=future(12)
    )
    write_store({"format": 1, "trip": previous})
    typed = "\n".join(["XQX", "osl", "", future(30), "", "", future(33), "3", ""]) + "\n"
    runner = click.testing.CliRunner()
    with runner.isolation(input=typed) as outputs:
        trip = TripSession(interactive=True).resolve(use_prev_search=False)
    shown = outputs[0].getvalue().decode()
    assert "From (airport code) [OSL]:" in shown
    assert "'XQX' is not a known IATA airport or city code" in shown
    assert trip == {
        "fly_from": "OSL",
        "fly_to": "FCO",
        "date_from": future(30),
        "date_to": future(30),
        "return_from": future(33),
        "return_to": future(33),
        "round_trip": True,
        "adults": 3,
    }


def test_the_one_way_question_explains_itself_and_children_are_asked():
    # Not multi-city; a date typed at the one-way question; then too many children, then two.
    typed = ["OSL", "FCO", future(30), "n", future(37), "n", future(37), "2", "1,1,1", "4, 9"]
    runner = click.testing.CliRunner()
    with runner.isolation(input="\n".join(typed) + "\n") as outputs:
        trip = TripSession(interactive=True).resolve(use_prev_search=False)
    shown = outputs[0].getvalue().decode()
    assert (
        "Error: '{}' is no answer to this: y for a one-way trip, n for a round trip "
        "(its return date is asked next)".format(future(37))
        in shown
    )
    assert "One-way trip? [y/N]:" in shown and "invalid input" not in shown
    assert "Children's ages, such as 4,9 (none: just Enter):" in shown
    assert "under 2" in shown, shown
    assert (trip["round_trip"], trip["adults"], trip["children"]) == (True, 2, [4, 9])
