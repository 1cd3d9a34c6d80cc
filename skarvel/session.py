"""The trip answers of one search: given up front, asked for on a terminal,
or reused from the previous search."""

import datetime
import functools
import sys

import click

from . import store
from .errors import InputError, StoreUnusable, UsageProblem
from .trips import answers_from_trip, parse_adults, parse_airport, parse_window, trip_from_answers


class TripSession:
    """The trip answers of one search and where they come from.

    `answers` holds what the caller already knows (None where it knows
    nothing); missing ones are asked for when `interactive`, else they are a
    usage error naming the option.
    """

    # (answer key, option, prompt)
    QUESTIONS = (
        ("fly_from", "--from", "From (airport code)"),
        ("fly_to", "--to", "To (airport code)"),
        ("depart", "--depart", "Departure date (YYYY-MM-DD or YYYY-MM-DD..YYYY-MM-DD)"),
        ("one_way", "--one-way", "One-way trip?"),
        ("return", "--return", "Return date (YYYY-MM-DD or YYYY-MM-DD..YYYY-MM-DD)"),
        ("adults", "--adults", "Adults"),
    )

    def __init__(self, answers=None, interactive=None, path=None):
        self.answers = {key: None for key, _, _ in self.QUESTIONS}
        self.answers.update(answers or {})
        self.interactive = interactive
        self.path = path
        self.trip = None
        self.reused = False

    def check(self):
        """Reject answers given up front that are wrong or contradict each other."""
        given = self.answers
        if given["return"] is not None and given["one_way"]:
            raise UsageProblem("--return and --one-way exclude each other; give one of them")
        for key, option, _ in self.QUESTIONS:
            value = given[key]
            if value is None or key == "one_way":
                continue
            if key in ("fly_from", "fly_to"):
                parse_airport(value, option)
            elif key == "adults":
                parse_adults(value, option)
            else:
                parse_window(value, option)

    def resolve(self, use_prev_search):
        interactive = sys.stdin.isatty() if self.interactive is None else self.interactive
        if use_prev_search:
            try:
                self.trip = store.load_previous(self.path)
            except StoreUnusable as exc:
                if not interactive:
                    raise
                # On a terminal the way on is to answer the questions again.
                click.echo("Warning: {}; answer the questions again".format(exc.problem), err=True)
            else:
                self.reused = True
                return self.trip
        self.check()
        answers = dict(self.answers)
        if answers["return"] is not None:
            answers["one_way"] = False
        defaults = self._previous_answers() if interactive else {}
        for key, option, prompt in self.QUESTIONS:
            if answers[key] is not None or (key == "return" and answers["one_way"]):
                continue
            if interactive:
                answers[key] = self._ask(key, option, prompt, defaults.get(key))
            elif key == "one_way":
                answers[key] = False
            elif key == "adults":
                answers[key] = 1
            else:
                hint = " (or --one-way)" if key == "return" else ""
                raise UsageProblem(
                    "missing {}{}: give it as an option, since standard input "
                    "is not a terminal to ask on".format(option, hint)
                )
        self.trip = trip_from_answers(answers)
        self.reused = False
        return self.trip

    def commit(self):
        """Store the answers for --previous; called once the search succeeded."""
        if self.trip is not None and not self.reused:
            store.save_previous(self.trip, self.path)

    def _previous_answers(self):
        try:
            return answers_from_trip(store.load_previous(self.path, today=datetime.date.min))
        except (UsageProblem, KeyError, TypeError):
            return {}

    @staticmethod
    def _ask(key, option, prompt, default):
        if key == "one_way":
            return click.confirm(prompt, default=bool(default))
        if key == "adults":
            parse = functools.partial(parse_adults, option=option)
            default = default or 1
        elif key in ("fly_from", "fly_to"):
            parse = functools.partial(parse_airport, option=option)
        else:

            def parse(text):
                parse_window(text, option)
                return text.strip()

        def value_proc(text):
            try:
                return parse(text)
            except InputError as exc:
                raise click.BadParameter(exc.message) from None

        return click.prompt(prompt, default=default, value_proc=value_proc)
