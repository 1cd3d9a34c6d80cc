"""The trip answers of one search: given up front, asked for on a terminal,
or reused from the previous search."""

import datetime
import sys
from typing import TYPE_CHECKING, Optional

import click

from .. import protocol
from ..common.errors import InputError, StoreUnusable, UsageProblem
from . import filters, info, nearby, parsing, stored
from .info import TripAnswers

if TYPE_CHECKING:
    from .info import TripInfo

NOT_A_TERMINAL = "since standard input is not a terminal to ask on"
# The answers that make the trip itself (the filters are options only).
TRIP_KEYS = ("fly_from", "fly_to", "depart", "one_way", "return", "adults", "legs")
MULTI_CITY_PROMPT = "Multi-city trip?"
ANOTHER_LEG_PROMPT = "Another leg?"


class ShownInList(Exception):
    """The trip turned out multi-city while the classic view, which has an
    outbound and a return only, was to show it by default."""


class TripSession:
    """The trip answers of one search and where they come from.

    `answers` holds what the caller already knows (None where it knows
    nothing), the filters included; missing ones are asked for when
    `interactive`, else they are a usage error naming the options.
    Passengers (adults, then children) are asked for only when nothing of
    the trip was given; otherwise they are 1 adult unless --adults and
    --children say more.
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
    CHILDREN_PROMPT = "Children's ages, such as 4,9 (none: just Enter)"

    def __init__(
        self, answers: Optional[dict] = None, interactive: Optional[bool] = None, path=None
    ) -> None:
        self.answers: TripAnswers = {key: None for key in TRIP_KEYS + filters.FILTER_KEYS}
        self.answers.update(answers or {})
        self.interactive = interactive
        self.path = path
        self.trip: Optional["TripInfo"] = None
        self.reused = False
        # Where standard output holds data only, the questions go to stderr.
        self.prompts_to_stderr = False
        # Why this search cannot show a multi-city trip (None: it can), and
        # whether one is to be shown in the list view instead of the classic.
        self.multi_city_refusal: Optional[str] = None
        self.multi_city_to_list = False

    def check(self) -> None:
        """Reject answers given up front that are wrong or contradict each other."""
        given = self.answers
        if given["legs"]:
            parsing.parse_legs(given["legs"])
            filters.parse_filters(given, round_trip=False, multi_city=True)
            if given["adults"] is not None or given["children"] is not None:
                parsing.check_passengers(
                    parsing.parse_adults(given["adults"] or 1),
                    parsing.parse_children(given["children"]),
                )
            return
        if given["return"] is not None and given["one_way"]:
            raise UsageProblem("--return and --one-way exclude each other; give one of them")
        for key, option, _ in self.QUESTIONS:
            if given[key] is not None and key != "one_way":
                self._parse(key, option, given[key], given)
        filters.parse_filters(given, round_trip=not given["one_way"])
        if given["adults"] is not None or given["children"] is not None:
            parsing.check_passengers(
                parsing.parse_adults(given["adults"] or 1),
                parsing.parse_children(given["children"]),
            )
        trip_given = all(given[key] is not None for key in ("fly_from", "fly_to", "depart")) and (
            given["one_way"] or given["return"] is not None
        )
        if trip_given and nearby.has_nearby(given):
            # The bound on the searches of nearby airports, before anything starts.
            info.trip_from_answers(dict(given, adults=given["adults"] or protocol.DEFAULT_ADULTS))

    def _check_multi_city(self, multi_city: bool) -> None:
        if multi_city and self.multi_city_refusal is not None:
            raise UsageProblem(self.multi_city_refusal)

    def resolve(self, use_prev_search) -> "TripInfo":
        if self.trip is not None and self.multi_city_to_list and info.is_multi_city(self.trip):
            return self.trip  # resolved already, before the classic view gave way
        trip = self._resolve(use_prev_search)
        self._check_multi_city(info.is_multi_city(trip))
        if self.multi_city_to_list and info.is_multi_city(trip):
            raise ShownInList()
        return trip

    def _resolve(self, use_prev_search) -> "TripInfo":
        interactive = sys.stdin.isatty() if self.interactive is None else self.interactive
        if use_prev_search:
            try:
                previous_trip = stored.load_previous(self.path)
            except StoreUnusable as exc:
                if not interactive:
                    raise
                # On a terminal the way on is to answer the questions.
                advice = (
                    "answer the questions below" if exc.missing else "answer the questions again"
                )
                click.echo("Warning: {}; {}".format(exc.problem, advice), err=True)
            else:
                return self._reuse(previous_trip)
        self.check()
        answers = dict(self.answers)
        if answers["return"] is not None:
            answers["one_way"] = False
        if interactive:
            self._ask_missing(answers)
        else:
            self._fill_without_terminal(answers)
        self.trip = info.trip_from_answers(answers)
        self.reused = False
        return self.trip

    def _reuse(self, previous: "TripInfo") -> "TripInfo":
        """The stored trip, with the filters given now in place of its own."""
        given = {
            key: self.answers[key] for key in filters.FILTER_KEYS if self.answers[key] is not None
        }
        self.reused = not given
        if given:
            answers = info.answers_from_trip(previous)
            answers.update(given)
            previous = info.trip_from_answers(answers)
        self.trip = previous
        return previous

    def _fill_without_terminal(self, answers: dict) -> None:
        if answers["legs"]:
            if answers["adults"] is None:
                answers["adults"] = 1
            return
        missing = [
            option + (" (or --one-way)" if key == "return" else "")
            for key, option, _ in self.QUESTIONS
            if answers[key] is None
            and key not in ("one_way", "adults")
            and not (key == "return" and answers["one_way"])
        ]
        if len(missing) == 1:
            raise UsageProblem(
                "missing {}: give it as an option, {}".format(missing[0], NOT_A_TERMINAL)
            )
        if missing:
            raise UsageProblem(
                "missing {} and {}: give them as options, {}".format(
                    ", ".join(missing[:-1]), missing[-1], NOT_A_TERMINAL
                )
            )
        answers["one_way"] = bool(answers["one_way"])
        if answers["adults"] is None:
            answers["adults"] = 1

    def _ask_missing(self, answers: dict) -> None:
        nothing_given = all(answers[key] is None for key in TRIP_KEYS)
        defaults = self._previous_answers()
        for key, option, prompt in self.QUESTIONS:
            if answers["legs"] and key != "adults":
                continue
            if key == "one_way" and nothing_given and self.multi_city_refusal is None:
                # The trip asked so far is the first leg of a multi-city trip, or all of another.
                if self._ask_yes_no(
                    MULTI_CITY_PROMPT,
                    bool(defaults.get("legs")),
                    "y to give more legs after this one, each asked in turn ({} legs in "
                    "all); n for a one-way or round trip".format(
                        protocol.range_text(protocol.MIN_LEGS, protocol.MAX_LEGS)
                    ),
                ):
                    answers["legs"] = self._ask_legs(
                        [answers["fly_from"], answers["fly_to"], answers["depart"]]
                    )
                    continue
            if answers[key] is not None or (key == "return" and answers["one_way"]):
                continue
            if key == "adults":
                answers[key] = self._ask(key, option, prompt, 1, answers) if nothing_given else 1
            elif key == "one_way":
                answers[key] = self._ask_one_way(prompt, bool(defaults.get(key)))
            else:
                answers[key] = self._ask(key, option, prompt, defaults.get(key), answers)
        if nothing_given and answers[filters.CHILDREN] is None:
            answers[filters.CHILDREN] = self._ask_children(answers) or None

    def _ask_one_way(self, prompt: str, default: bool) -> bool:
        return self._ask_yes_no(
            prompt,
            default,
            "y for a one-way trip, n for a round trip (its return date is asked next)",
        )

    def _ask_yes_no(self, prompt: str, default: bool, meaning: str) -> bool:
        def value_proc(text: str) -> bool:
            answer = text.strip().lower()
            if answer in ("y", "yes"):
                return True
            if answer in ("n", "no"):
                return False
            raise click.BadParameter("{!r} is no answer to this: {}".format(text, meaning))

        return click.prompt(
            prompt + (" [Y/n]" if default else " [y/N]"),
            default="y" if default else "n",
            show_default=False,
            value_proc=value_proc,
            err=self.prompts_to_stderr,
        )

    def _ask_legs(self, first: list) -> list:
        """The legs of a multi-city trip after the `first` one, each answer
        checked as it is given: places known and different, each date not
        before that of the leg before."""
        legs: list = [first]
        parsed: list = [parsing.parse_leg(first, 1)]
        while len(legs) < protocol.MAX_LEGS:
            number = len(legs) + 1
            if number > protocol.MIN_LEGS and not self._ask_yes_no(
                ANOTHER_LEG_PROMPT,
                False,
                "y to add leg {}, n to search the {} legs given".format(number, len(legs)),
            ):
                break
            legs.append(self._ask_leg(number, parsed[-1]))
            parsed.append(parsing.parse_leg(legs[-1], number, parsed[-1]["date_from"]))
        return legs

    def _ask_leg(self, number: int, before: dict) -> list:
        """[from, to, date] of leg `number`, after the checked leg `before`."""
        option = parsing.leg_option(number)

        def checked(check):
            def value_proc(text):
                try:
                    return check(text)
                except InputError as exc:
                    raise click.BadParameter(exc.message) from None

            return value_proc

        def destination(text) -> str:
            code = parsing.parse_airport(text, option)
            parsing.check_leg_places(fly_from, code, number)
            return code

        def dates(text) -> str:
            parsing.parse_leg([fly_from, fly_to, text], number, before["date_from"])
            return text.strip()

        fly_from = self._prompt(
            "Leg {} from (airport code)".format(number),
            before["fly_to"],
            checked(lambda text: parsing.parse_airport(text, option)),
        )
        fly_to = self._prompt("Leg {} to (airport code)".format(number), None, checked(destination))
        depart = self._prompt(
            "Leg {} date (YYYY-MM-DD or YYYY-MM-DD..YYYY-MM-DD)".format(number),
            None,
            checked(dates),
        )
        return [fly_from, fly_to, depart]

    def _prompt(self, prompt: str, default, value_proc):
        return click.prompt(
            prompt, default=default, value_proc=value_proc, err=self.prompts_to_stderr
        )

    def _ask_children(self, answers: dict) -> str:
        def value_proc(text: str) -> str:
            try:
                ages = parsing.parse_children(text.strip(), "--children")
                parsing.check_passengers(parsing.parse_adults(answers["adults"]), ages)
            except InputError as exc:
                raise click.BadParameter(exc.message) from None
            return ",".join(str(age) for age in ages)

        return click.prompt(
            self.CHILDREN_PROMPT,
            default="",
            show_default=False,
            value_proc=value_proc,
            err=self.prompts_to_stderr,
        )

    def commit(self) -> None:
        """Store the answers for --previous; called once the search succeeded."""
        if self.trip is not None and not self.reused:
            stored.save_previous(self.trip, self.path)

    def _previous_answers(self) -> TripAnswers:
        """Defaults for the questions: the previous search's places, and its
        dates where they are still ahead."""
        try:
            previous = info.answers_from_trip(
                stored.load_previous(self.path, today=datetime.date.min)
            )
        except (UsageProblem, KeyError, TypeError):
            return {}
        if previous.get("legs"):
            # A multi-city trip: its first leg for the first questions.
            first = previous["legs"][0]
            previous.update(fly_from=first[0], fly_to=first[1], depart=first[2])
        for key, option in (("depart", "--depart"), ("return", "--return")):
            try:
                if previous[key] is not None:
                    parsing.parse_window(previous[key], option)
            except InputError:
                previous[key] = None
        return previous

    @staticmethod
    def _parse(key: str, option: str, text, answers: dict):
        """One answer checked on its own and against the answers it depends on."""
        if key == "adults":
            return parsing.parse_adults(text, option)
        if key in ("fly_from", "fly_to"):
            code = parsing.parse_airport(text, option)
            other_key = "fly_to" if key == "fly_from" else "fly_from"
            if answers.get(other_key) is not None:
                other = parsing.parse_airport(
                    answers[other_key], "--to" if key == "fly_from" else "--from"
                )
                origin, destination = (code, other) if key == "fly_from" else (other, code)
                parsing.check_route(origin, destination)
            return code
        first, _ = parsing.parse_window(text, option)
        if key == "return" and answers.get("depart") is not None:
            parsing.check_return(first, parsing.parse_window(answers["depart"], "--depart")[0])
        if key == "depart" and answers.get("return") is not None and not answers.get("one_way"):
            parsing.check_return(parsing.parse_window(answers["return"], "--return")[0], first)
        return text.strip()

    def _ask(self, key: str, option: str, prompt: str, default, answers: dict):
        def value_proc(text):
            try:
                return self._parse(key, option, text, answers)
            except InputError as exc:
                raise click.BadParameter(exc.message) from None

        return click.prompt(
            prompt, default=default, value_proc=value_proc, err=self.prompts_to_stderr
        )


class KnownTrip(TripSession):
    """A trip known already (a saved answer's, a watch's): never asked,
    never stored for --previous."""

    def __init__(self, trip: "TripInfo") -> None:
        super().__init__()
        self.known = self.trip = trip
        self.reused = True

    def resolve(self, use_prev_search) -> "TripInfo":
        return self.known
