"""Trip questions and their stored answers, the service's answer, saved files."""

import datetime
import errno
import functools
import json
import math
import os
import re
import stat
import sys
import tempfile

import airportsdata
import click

from . import settings, utils
from .errors import InputError, ServiceError, StorageError, StoreUnusable, UsageProblem

STORE_FILE_NAME = "previous_search.json"
STORE_FORMAT = 1
MAX_ADULTS = 9
WINDOW_SEPARATOR = ".."
# Times are shown as UTC calendar times, which end with the year 9999.
LATEST_TIME = 253402300799
# Longest text of a service's error message that is shown.
MAX_ERROR_TEXT = 200

# Keys the parser reads from every itinerary, and from every segment of its route.
ITINERARY_KEYS = ("fly_duration", "routes", "dTime", "aTime", "conversion", "route")
SEGMENT_KEYS = (
    "cityFrom", "flyFrom", "cityTo", "flyTo", "dTime", "aTime",
    "flight_no", "airline", "operating_carrier", "operating_flight_no", "return",
)


# ---------------------------------------------------------------------------
# The trip questions

@functools.lru_cache(maxsize=1)
def _airports():
    return airportsdata.load("IATA")


def parse_airport(text, option):
    """Upper-case IATA code of a known airport, or InputError naming `text`."""
    code = text.strip().upper() if isinstance(text, str) else ""
    if len(code) != 3 or code not in _airports():
        raise InputError(
            "{}: {!r} is not a known IATA airport code; give three letters such as OSL or FCO".format(option, text)
        )
    return code


def _parse_date(text, option):
    try:
        return datetime.datetime.strptime(text.strip(), "%Y-%m-%d").date()
    except ValueError:
        raise InputError(
            "{}: {!r} is not a date; give YYYY-MM-DD or a window YYYY-MM-DD..YYYY-MM-DD".format(option, text)
        )


def parse_window(text, option, today=None):
    """(first, last) ISO dates of a date or a window "first..last"."""
    if not isinstance(text, str):
        raise InputError("{}: {!r} is not a date".format(option, text))
    first_text, separator, last_text = text.partition(WINDOW_SEPARATOR)
    first = _parse_date(first_text, option)
    last = _parse_date(last_text, option) if separator else first
    if last < first:
        raise InputError("{}: the window {!r} ends before it starts".format(option, text))
    if first < (today or datetime.date.today()):
        raise InputError("{}: {} is in the past; give a date from today on".format(option, first.isoformat()))
    return first.isoformat(), last.isoformat()


def parse_adults(value, option="--adults"):
    try:
        adults = int(value)
    except (TypeError, ValueError):
        adults = None
    if adults is None or isinstance(value, bool) or not 1 <= adults <= MAX_ADULTS:
        raise InputError("{}: {!r} is not a number of passengers from 1 to {}".format(option, value, MAX_ADULTS))
    return adults


def trip_from_answers(answers, today=None):
    """Trip information from complete answers (the keys of `TripSession.QUESTIONS`)."""
    fly_from = parse_airport(answers["fly_from"], "--from")
    fly_to = parse_airport(answers["fly_to"], "--to")
    if fly_from == fly_to:
        raise InputError("--from and --to are both {}; give two different airports".format(fly_from))
    date_from, date_to = parse_window(answers["depart"], "--depart", today)
    round_trip = not answers["one_way"]
    return_from = return_to = None
    if round_trip:
        return_from, return_to = parse_window(answers["return"], "--return", today)
        if return_from < date_from:
            raise InputError(
                "--return: {} is before the first departure date {}".format(return_from, date_from)
            )
    return {
        "fly_from": fly_from,
        "fly_to": fly_to,
        "date_from": date_from,
        "date_to": date_to,
        "return_from": return_from,
        "return_to": return_to,
        "round_trip": round_trip,
        "adults": parse_adults(answers.get("adults", 1)),
    }


def _window_text(first, last):
    return first if first == last else first + WINDOW_SEPARATOR + last


def answers_from_trip(trip):
    """The answers that give `trip` again (for defaults and stored searches)."""
    round_trip = trip["round_trip"]
    if not isinstance(round_trip, bool):
        raise TypeError("round_trip is not true or false")
    return {
        "fly_from": trip["fly_from"],
        "fly_to": trip["fly_to"],
        "depart": _window_text(trip["date_from"], trip["date_to"]),
        "return": _window_text(trip["return_from"], trip["return_to"]) if round_trip else None,
        "one_way": not round_trip,
        "adults": trip["adults"],
    }


# ---------------------------------------------------------------------------
# Stored answers of the previous search

def store_path():
    return os.path.join(settings.config_dir(), STORE_FILE_NAME)


# What to do instead when the stored answers cannot be reused.
GIVE_THE_TRIP = "run without --previous and give the trip as --from, --to, --depart and --return (or --one-way)"


def load_previous(path=None, today=None):
    """Trip information of the previous search; StoreUnusable if there is none usable."""
    path = path or store_path()
    try:
        with open(path, encoding="utf-8") as stream:
            stored = json.load(stream)
    except FileNotFoundError:
        raise StoreUnusable("there is no previous search to reuse yet", GIVE_THE_TRIP)
    except OSError as exc:
        raise StoreUnusable("cannot read the previous search in {}: {}".format(path, exc.strerror or exc), GIVE_THE_TRIP)
    except (ValueError, RecursionError):
        raise StoreUnusable("the previous search stored in {} is corrupt".format(path), GIVE_THE_TRIP)
    if not isinstance(stored, dict) or stored.get("format") != STORE_FORMAT:
        found = stored.get("format") if isinstance(stored, dict) else None
        raise StoreUnusable(
            "the previous search in {} was stored in another format ({!r})".format(path, found), GIVE_THE_TRIP
        )
    try:
        return trip_from_answers(answers_from_trip(stored["trip"]), today)
    except InputError as exc:
        raise StoreUnusable("the previous search cannot be reused ({})".format(exc), GIVE_THE_TRIP)
    except (KeyError, TypeError, AttributeError):
        raise StoreUnusable("the previous search stored in {} is incomplete".format(path), GIVE_THE_TRIP)


def save_previous(trip, path=None):
    """Store `trip` for --previous, readable by its owner only."""
    path = path or store_path()
    folder = os.path.dirname(path) or os.curdir
    try:
        os.makedirs(folder, mode=0o700, exist_ok=True)
        _keep_folder_private(folder)
    except OSError as exc:
        raise StorageError("cannot prepare {}: {}".format(folder, exc.strerror or exc))
    _write_json_atomically(path, {"format": STORE_FORMAT, "trip": trip}, mode=0o600)


def _keep_folder_private(folder):
    # Whoever may write in the folder may replace the stored answers.
    status = os.stat(folder)
    if hasattr(os, "getuid") and status.st_uid != os.getuid():
        raise StorageError("will not store the answers in {}: the folder belongs to another user".format(folder))
    if status.st_mode & (stat.S_IWGRP | stat.S_IWOTH):
        os.chmod(folder, stat.S_IMODE(status.st_mode) & ~(stat.S_IWGRP | stat.S_IWOTH))


# ---------------------------------------------------------------------------
# One search's answers: given up front, asked for, or reused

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
                self.trip = load_previous(self.path)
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
            save_previous(self.trip, self.path)

    def _previous_answers(self):
        try:
            return answers_from_trip(load_previous(self.path, today=datetime.date.min))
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
                raise click.BadParameter(exc.message)

        return click.prompt(prompt, default=default, value_proc=value_proc)


_session = TripSession()


def start_session(answers=None, interactive=None, path=None):
    """Begin the answers of a new search; `session_manager` serves them."""
    global _session
    _session = TripSession(answers, interactive, path)
    return _session


def current_session():
    return _session


def session_manager(use_prev_search=None):
    """Trip information of this search: reused, given up front, or asked for."""
    return _session.resolve(use_prev_search)


# ---------------------------------------------------------------------------
# The service's answer

def _service_name(response):
    location = settings.service_location(getattr(response, "url", "") or "")
    if not location:
        return "the flight-search service"
    return "the flight-search service at " + location


def _is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _time_problem(value, key):
    """Why `value` cannot be the time `key` (seconds since 1970, UTC), or None."""
    if not _is_number(value):
        return "a {!r} that is not a number".format(key)
    if not (math.isfinite(value) and 0 <= value <= LATEST_TIME):
        return "a {!r} of {!r} that is not a time from 1970 to 9999".format(key, value)
    return None


# A JSON escape of a UTF-16 surrogate; only such answers can decode to text
# with a lone surrogate, which no terminal or file can take.
_SURROGATE_ESCAPE = re.compile(rb"\\u[dD][89a-fA-F]")


def _without_lone_surrogates(value):
    if isinstance(value, str):
        return value.encode("utf-16", "surrogatepass").decode("utf-16", "replace")
    if isinstance(value, list):
        return [_without_lone_surrogates(item) for item in value]
    if isinstance(value, dict):
        return {_without_lone_surrogates(key): _without_lone_surrogates(item) for key, item in value.items()}
    return value


def _itinerary_problem(itinerary, round_trip):
    """What makes one itinerary unreadable, or None."""
    if not isinstance(itinerary, dict):
        return "is not an object"
    keys = ITINERARY_KEYS + (("return_duration",) if round_trip is not False else ())
    for key in keys:
        if key not in itinerary:
            return "lacks the key {!r}".format(key)
    for key in ("dTime", "aTime"):
        problem = _time_problem(itinerary[key], key)
        if problem:
            return "has " + problem
    routes = itinerary["routes"]
    legs = 2 if round_trip else 1
    if not isinstance(routes, list) or len(routes) < legs or not all(
        isinstance(places, list) and all(isinstance(place, str) for place in places)
        for places in routes[:legs]
    ):
        return "has 'routes' that are not {} list(s) of airport codes".format(legs)
    if not isinstance(itinerary["conversion"], dict):
        return "has a 'conversion' that is not an object"
    route = itinerary["route"]
    if not isinstance(route, list):
        return "has a 'route' that is not a list"
    for number, segment in enumerate(route, 1):
        if not isinstance(segment, dict):
            return "has segment {} of 'route' that is not an object".format(number)
        for key in SEGMENT_KEYS:
            if key not in segment:
                return "has segment {} of 'route' without the key {!r}".format(number, key)
        for key in ("dTime", "aTime"):
            problem = _time_problem(segment[key], key)
            if problem:
                return "has segment {} of 'route' with {}".format(number, problem)
    if round_trip and not any(segment["return"] == 1 for segment in route):
        return "has no return flight in 'route'"
    return None


def respose_handler(response=None):
    """The decoded answer of the service; ServiceError if it is unusable."""
    service = _service_name(response)
    status = response.status_code
    if status >= 400:
        detail = ""
        try:
            body = response.json()
        except (ValueError, RecursionError):
            body = None
        if isinstance(body, dict) and isinstance(body.get("error"), str):
            detail = ": " + utils.one_line(body["error"], MAX_ERROR_TEXT)
        advice = "check the search's answers" if status < 500 else "try again later or use another service with --api-url"
        reason = utils.one_line(response.reason or "", MAX_ERROR_TEXT)
        raise ServiceError(
            "{} answered {} {}{}; {}".format(service, status, reason, detail, advice).replace(" :", ":")
        )
    try:
        answer = response.json()
    except ValueError:
        content_type = utils.one_line(response.headers.get("Content-Type") or "no content type", MAX_ERROR_TEXT)
        raise ServiceError(
            "{} answered something that is not JSON ({}); check that --api-url points "
            "to a flight-search service".format(service, content_type)
        )
    except RecursionError:
        raise ServiceError("{} answered JSON nested too deeply to read; try again or use another service".format(service))
    if _SURROGATE_ESCAPE.search(response.content):
        answer = _without_lone_surrogates(answer)
    if not isinstance(answer, dict) or not isinstance(answer.get("data"), list):
        raise ServiceError(
            "{} answered without a 'data' list of itineraries; check that --api-url points "
            "to a flight-search service".format(service)
        )
    trip = _session.trip
    round_trip = bool(trip["round_trip"]) if trip else None
    for number, itinerary in enumerate(answer["data"], 1):
        problem = _itinerary_problem(itinerary, round_trip)
        if problem:
            raise ServiceError("itinerary {} of the answer of {} {}".format(number, service, problem))
    return answer


# ---------------------------------------------------------------------------
# Files

def _write_json_atomically(path, data, mode):
    """Write `data` as UTF-8 JSON to `path` whole or not at all."""
    name = os.path.basename(path)
    try:
        folder = os.path.dirname(os.path.abspath(path))
    except OSError as exc:  # the current folder was removed
        raise StorageError("cannot write {}: its folder is gone ({})".format(name, exc.strerror or exc))
    try:
        text = json.dumps(data, ensure_ascii=False, indent=2) + "\n"
    except (TypeError, ValueError, RecursionError) as exc:
        raise StorageError("cannot write {}: the data is not JSON ({})".format(name, exc))
    # A lone surrogate can only stand inside a JSON string, where its
    # backslash escape is the JSON escape of the same character.
    payload = text.encode("utf-8", "backslashreplace")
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
        )
    finally:
        # Also on Ctrl-C: no temporary file is left behind.
        if temp_path is not None:
            try:
                os.unlink(temp_path)
            except OSError:
                pass
    _sync_folder(folder)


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


def write_file(data_stream=None, file_name=None):
    """Save the decoded answer `data_stream` as JSON in `file_name`, a plain
    file name in the current folder (never a path)."""
    if (not isinstance(file_name, str) or file_name in ("", ".", "..") or "\0" in file_name
            or os.path.basename(file_name) != file_name or (os.altsep and os.altsep in file_name)):
        raise StorageError(
            "will not write {!r}: the answer is saved under a plain file name in the current folder".format(file_name)
        )
    _write_json_atomically(file_name, data_stream, mode=_file_mode())
