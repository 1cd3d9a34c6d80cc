"""flight_control, one search end to end, against a loopback service.

The companions, click, logging, tabulate, print and i_parser are rebound on
the module with recorders that write to one event list; requests is the real
library (wrapped only to record its arguments), so every search makes a real
HTTP request.
"""

import inspect
import logging

import pytest
import requests
from support.doubles import Stop

import skarvel.towerdesk as towerdesk

PAYLOAD = {"fly_from": "OSL", "fly_to": "FCO", "limit": "3"}
RESULTS = [{"id": "first"}, {"id": "second"}, {"id": "third"}]
SEPARATOR_WIDTH = 5
TIMEOUT = 7.5


class TripInfo(dict):
    """Trip information that records every read of an entry."""

    def __init__(self, events, round_trip):
        super().__init__(round_trip=round_trip, origin="OSL")
        self.events = events

    def __getitem__(self, key):
        self.events.append(("trip_info", key))
        return super().__getitem__(key)


class Styled:
    """What click.style returns here; its text form is what secho must get."""

    def __init__(self, text):
        self.text = text

    def __format__(self, spec):
        return "styled " + self.text


def legs(result):
    name = result["id"]
    return (
        ["out", name],
        ["in", name],
        [["header"], ["out leg", name]],
        [["header"], ["in leg", name]],
    )


def grid(rows):
    return "grid of {!r}".format(rows)


class Desk:
    """The recorders bound on the module, and what they have seen."""

    def __init__(self, monkeypatch, service):
        self.events = []
        self.service = service
        self.round_trip = True
        self.json_response = None
        self.trip_info = None
        events = self.events
        desk = self

        def recorder(name, result=None):
            def record(**keywords):
                events.append((name, list(keywords.items())))
                return result(**keywords) if callable(result) else result

            return record

        def secho(*args, **keywords):
            events.append(("secho",) + args + (keywords,))

        def style(*args, **keywords):
            events.append(("style",) + args + (keywords,))
            return Styled(*args)

        def debug(*args, **keywords):
            assert not keywords
            events.append(("debug",) + args)

        def get(*args, **keywords):
            events.append(("get", args, list(keywords.items())))
            return requests.get(*args, **keywords)

        def session_manager(use_prev_search=None):
            desk.trip_info = TripInfo(events, desk.round_trip)
            return desk.trip_info

        def respose_handler(response=None):
            events.append(("respose_handler", response.status_code))
            desk.json_response = response.json()
            return desk.json_response

        def tabulate(*args, **keywords):
            events.append(("tabulate",) + args + (keywords,))
            return grid(*args)

        def printer(*args, **keywords):
            events.append(("print",) + args + (keywords,))

        def i_parser(**keywords):
            events.append(("i_parser", list(keywords.items())))
            return legs(keywords["search_result"])

        namespace = type("Namespace", (), {})
        click = namespace()
        click.secho, click.style = secho, style
        fake_logging = namespace()
        fake_logging.debug = debug
        fake_requests = namespace()
        fake_requests.get = get
        bindings = {
            "click": click,
            "logging": fake_logging,
            "requests": fake_requests,
            "currency_validator": recorder(
                "currency_validator", lambda value=None: value.upper() if value else "EUR"
            ),
            "session_manager": recorder("session_manager", session_manager),
            "get_api_endpoints": recorder("get_api_endpoints", service.url),
            "generate_payload": recorder("generate_payload", dict(PAYLOAD)),
            "respose_handler": respose_handler,
            "write_file": recorder("write_file"),
            "tabulate": tabulate,
            "print": printer,
            "i_parser": i_parser,
            "max_col_length": SEPARATOR_WIDTH,
            "request_timeout": TIMEOUT,
        }
        for name, value in bindings.items():
            monkeypatch.setattr(towerdesk, name, value, raising=False)
        service.answer({"data": RESULTS[:1]})

    def run(self, **arguments):
        """flight_control called from a function without parameters: no input records."""
        return (lambda: towerdesk.flight_control(**arguments))()


@pytest.fixture
def desk(monkeypatch, flight_service):
    return Desk(monkeypatch, flight_service)


def opening(desk, currency="nok", search_param=True, rows=3, sort="price"):
    """The events up to "[#] Cleared for takeoff.....", for a status 200."""
    return [
        ("secho", "[i] Initializing program.....", {"fg": "cyan"}),
        ("secho", "[i] Preparing airbase.....", {"fg": "cyan"}),
        ("currency_validator", [("value", currency)]),
        ("session_manager", [("use_prev_search", search_param)]),
        ("get_api_endpoints", [("endpoint", "default")]),
        (
            "generate_payload",
            [
                ("data", desk.trip_info),
                ("currency_code", currency.upper()),
                ("fetch_rows", rows),
                ("sort", sort),
            ],
        ),
        ("secho", "[i] Getting ready for take off.....", {"fg": "cyan"}),
        ("secho", "[i] Requesting to take off.....", {"fg": "cyan"}),
        ("debug", "Making API call....."),
        ("get", (desk.service.url,), [("params", PAYLOAD), ("timeout", TIMEOUT)]),
        ("debug", "Status code: 200"),
        ("respose_handler", 200),
        ("secho", "[#] Cleared for takeoff.....", {"fg": "green"}),
    ]


PUBLISHING = ("secho", "[#] Publishing flight schedules.....", {"fg": "green"})
SEPARATOR = ("secho", "~" * SEPARATOR_WIDTH, {"fg": "blue"})


def summary(row):
    return [("tabulate", [row], {"tablefmt": "grid"}), ("print", grid([row]), {})]


def details(table):
    return [
        ("tabulate", table, {"tablefmt": "grid"}),
        ("style", grid(table), {"fg": "magenta"}),
        ("secho", "styled " + grid(table), {}),
    ]


def block(result, round_trip, show_details):
    """What one search result prints, as the four cases of the table say."""
    outbound, inbound, outbound_table, inbound_table = legs(result)
    events = [
        ("trip_info", "round_trip"),
        ("i_parser", [("search_result", result), ("round_trip", round_trip)]),
    ]
    events += summary(outbound)
    if show_details:
        events += details(outbound_table)
    events.append(("trip_info", "round_trip"))
    if round_trip:
        events += summary(inbound)
        if show_details:
            events += details(inbound_table)
    return events + [SEPARATOR]


SEARCH = dict(currency_code="nok", number_of_rows=3, do_sort="price", search_param=True)


@pytest.mark.parametrize("round_trip", [True, False], ids=["round trip", "one way"])
@pytest.mark.parametrize("show_details", [True, False], ids=["details", "no details"])
def test_one_search_in_order(desk, round_trip, show_details):
    desk.round_trip = round_trip
    assert desk.run(show_details=show_details, save_search_results=False, **SEARCH) is None
    result = RESULTS[0]
    assert desk.events == opening(desk) + [PUBLISHING] + block(result, round_trip, show_details)
    ((path, query),) = desk.service.requests
    assert path == "/search"
    assert sorted(query) == sorted(PAYLOAD.items())


def test_the_literal_sequence_of_a_round_trip_with_details(desk):
    # The same as above written out once, without the helpers.
    desk.run(show_details=True, save_search_results=False, **SEARCH)
    publishing = desk.events[len(opening(desk)) :]
    first = RESULTS[0]
    assert publishing == [
        ("secho", "[#] Publishing flight schedules.....", {"fg": "green"}),
        ("trip_info", "round_trip"),
        ("i_parser", [("search_result", first), ("round_trip", True)]),
        ("tabulate", [["out", "first"]], {"tablefmt": "grid"}),
        ("print", "grid of [['out', 'first']]", {}),
        ("tabulate", [["header"], ["out leg", "first"]], {"tablefmt": "grid"}),
        ("style", "grid of [['header'], ['out leg', 'first']]", {"fg": "magenta"}),
        ("secho", "styled grid of [['header'], ['out leg', 'first']]", {}),
        ("trip_info", "round_trip"),
        ("tabulate", [["in", "first"]], {"tablefmt": "grid"}),
        ("print", "grid of [['in', 'first']]", {}),
        ("tabulate", [["header"], ["in leg", "first"]], {"tablefmt": "grid"}),
        ("style", "grid of [['header'], ['in leg', 'first']]", {"fg": "magenta"}),
        ("secho", "styled grid of [['header'], ['in leg', 'first']]", {}),
        ("secho", "~~~~~", {"fg": "blue"}),
    ]


def test_the_timeout_is_read_at_each_call(desk, monkeypatch):
    monkeypatch.setattr(towerdesk, "request_timeout", 2)
    desk.run()
    (get,) = [event for event in desk.events if event[0] == "get"]
    assert get[2] == [("params", PAYLOAD), ("timeout", 2)]


@pytest.mark.parametrize("save", [True, 1, "yes", False, 0, "", None])
def test_save_by_truth_value(desk, save):
    desk.run(save_search_results=save)
    writes = [event for event in desk.events if event[0] == "write_file"]
    if save:
        assert writes == [
            (
                "write_file",
                [("data_stream", desk.json_response), ("file_name", "search_results.json")],
            )
        ]
        # After the answer is accepted, before anything is published.
        index = desk.events.index(writes[0])
        assert desk.events[index - 1] == ("secho", "[#] Cleared for takeoff.....", {"fg": "green"})
        assert desk.events[index + 1] == PUBLISHING
    else:
        assert writes == []


@pytest.mark.parametrize(
    "show_details, shown",
    [
        (True, True),
        (1, True),
        ("yes", True),
        (None, False),
        (False, False),
        (0, False),
        ("", False),
    ],
)
def test_details_by_truth_value(desk, show_details, shown):
    desk.run(show_details=show_details)
    assert sum(event[0] == "style" for event in desk.events) == (2 if shown else 0)


def test_empty_data_prints_only_the_announcement(desk):
    desk.service.answer({"data": []})
    assert desk.run(search_param=True) is None
    assert desk.events[-1] == PUBLISHING
    assert not any(event[0] in ("i_parser", "tabulate", "trip_info") for event in desk.events)


def test_several_results_each_closed_by_a_separator(desk):
    desk.service.answer({"data": RESULTS})
    desk.run(show_details=False, **SEARCH)
    expected = [PUBLISHING]
    for result in RESULTS:
        expected += block(result, True, False)
    assert desk.events[len(opening(desk)) :] == expected


def test_a_call_with_no_arguments_passes_none_everywhere(desk):
    desk.run()
    assert ("currency_validator", [("value", None)]) in desk.events
    assert ("session_manager", [("use_prev_search", None)]) in desk.events
    (payload,) = [event for event in desk.events if event[0] == "generate_payload"]
    assert payload[1][2:] == [("fetch_rows", None), ("sort", None)]
    assert not any(event[0] == "write_file" for event in desk.events)


def test_positional_and_keyword_calls_are_equivalent(desk):
    arguments = ("nok", 3, "price", True, True, True)
    names = tuple(inspect.signature(towerdesk.flight_control).parameters)
    (lambda: towerdesk.flight_control(*arguments))()
    by_position = list(desk.events)
    del desk.events[:]
    desk.run(**dict(zip(names, arguments)))
    assert desk.events == by_position
    assert by_position[: len(opening(desk))] == opening(desk)


@pytest.mark.parametrize(
    "call",
    [
        lambda: towerdesk.flight_control(1, 2, 3, 4, 5, 6, 7),
        lambda: towerdesk.flight_control(currency="NOK"),
        lambda: towerdesk.flight_control("NOK", currency_code="NOK"),
    ],
    ids=["seventh positional", "unknown keyword", "given twice"],
)
def test_wrong_calls_fail_before_any_output(desk, call):
    with pytest.raises(TypeError):
        call()
    assert desk.events == []
    assert desk.service.requests == []


# --- failures stop the call where they happen --------------------------------------


def test_a_failing_validator_stops_before_any_question(desk, monkeypatch):
    failure = Stop("unknown currency")

    def currency_validator(value=None):
        desk.events.append(("currency_validator", value))
        raise failure

    monkeypatch.setattr(towerdesk, "currency_validator", currency_validator)
    with pytest.raises(Stop) as caught:
        desk.run(**SEARCH)
    assert caught.value is failure
    assert desk.events == opening(desk)[:2] + [("currency_validator", "nok")]
    assert desk.service.requests == []


def test_a_failing_get_stops_after_the_four_messages(desk, monkeypatch, refused_url):
    monkeypatch.setattr(towerdesk, "get_api_endpoints", lambda endpoint=None: refused_url)
    with pytest.raises(requests.exceptions.ConnectionError):
        desk.run(save_search_results=True, **SEARCH)
    messages = [event[1] for event in desk.events if event[0] == "secho"]
    assert messages == [
        "[i] Initializing program.....",
        "[i] Preparing airbase.....",
        "[i] Getting ready for take off.....",
        "[i] Requesting to take off.....",
    ]
    assert desk.events[-1][0] == "get" and desk.events[-2] == ("debug", "Making API call.....")
    assert not any(event[0] in ("respose_handler", "write_file") for event in desk.events)


def test_a_failing_response_handler_stops_before_cleared(desk, monkeypatch):
    def respose_handler(response=None):
        raise Stop(response.status_code)

    monkeypatch.setattr(towerdesk, "respose_handler", respose_handler)
    with pytest.raises(Stop):
        desk.run(save_search_results=True, **SEARCH)
    assert desk.events == opening(desk)[:-2]


def test_an_error_status_is_logged_and_handed_on(desk):
    desk.service.answer({"data": []}, status=500)
    desk.run(**SEARCH)
    assert ("debug", "Status code: 500") in desk.events
    assert ("respose_handler", 500) in desk.events
    assert desk.events.index(("debug", "Status code: 500")) + 1 == desk.events.index(
        ("respose_handler", 500)
    )


def test_a_failure_at_the_third_result_keeps_the_first_two(desk, monkeypatch):
    desk.service.answer({"data": RESULTS})
    failure = Stop("third")

    def i_parser(**keywords):
        desk.events.append(("i_parser", list(keywords.items())))
        if keywords["search_result"]["id"] == "third":
            raise failure
        return legs(keywords["search_result"])

    monkeypatch.setattr(towerdesk, "i_parser", i_parser)
    with pytest.raises(Stop) as caught:
        desk.run(show_details=True, **SEARCH)
    assert caught.value is failure
    expected = [PUBLISHING] + block(RESULTS[0], True, True) + block(RESULTS[1], True, True)
    expected += [
        ("trip_info", "round_trip"),
        ("i_parser", [("search_result", RESULTS[2]), ("round_trip", True)]),
    ]
    assert desk.events[len(opening(desk)) :] == expected


@pytest.mark.parametrize(
    "result, message",
    [
        (("a", "b", "c"), "not enough values to unpack (expected 4, got 3)"),
        (("a", "b", "c", "d", "e"), "too many values to unpack (expected 4)"),
        (None, "cannot unpack non-iterable NoneType object"),
    ],
)
def test_an_i_parser_result_of_the_wrong_size(desk, monkeypatch, result, message):
    monkeypatch.setattr(towerdesk, "i_parser", lambda **k: result)
    with pytest.raises((ValueError, TypeError)) as caught:
        desk.run()
    assert str(caught.value) == message
    assert desk.events[-1] == ("trip_info", "round_trip")


@pytest.mark.parametrize(
    "body, error",
    [
        ({"results": []}, KeyError),
        ({"data": 5}, TypeError),
    ],
)
def test_an_answer_without_a_usable_data_entry(desk, body, error):
    desk.service.answer(body)
    with pytest.raises(error):
        desk.run()
    assert desk.events[-1] == PUBLISHING


# --- the separator ----------------------------------------------------------------


@pytest.mark.parametrize("width, text", [(0, ""), (-3, ""), (1, "~"), (True, "~")])
def test_separator_width(desk, monkeypatch, width, text):
    monkeypatch.setattr(towerdesk, "max_col_length", width)
    desk.run()
    assert desk.events[-1] == ("secho", text, {"fg": "blue"})


@pytest.mark.parametrize("width", ["5", 2.0, None])
def test_a_separator_width_that_is_not_an_integer(desk, monkeypatch, width):
    monkeypatch.setattr(towerdesk, "max_col_length", width)
    with pytest.raises(TypeError) as caught:
        desk.run(show_details=True)
    try:
        "~" * width
    except TypeError as expected:
        assert str(caught.value) == str(expected)
    # That result's tables are out, its separator is not.
    assert desk.events[len(opening(desk)) :] == [PUBLISHING] + block(RESULTS[0], True, True)[:-1]


# --- names looked up at the moment of use -------------------------------------------


@pytest.mark.parametrize(
    "name, last_event",
    [
        ("click", None),
        ("inspect", ("secho", "[i] Preparing airbase.....", {"fg": "cyan"})),
        ("session_manager", ("currency_validator", [("value", None)])),
        ("requests", ("debug", "Making API call.....")),
        ("write_file", ("secho", "[#] Cleared for takeoff.....", {"fg": "green"})),
        ("i_parser", PUBLISHING),
        ("tabulate", ("i_parser", [("search_result", RESULTS[0]), ("round_trip", True)])),
        ("max_col_length", ("print", grid([["in", "first"]]), {})),
    ],
)
def test_a_missing_name_fails_where_it_is_first_used(desk, monkeypatch, name, last_event):
    monkeypatch.delattr(towerdesk, name)
    with pytest.raises(NameError) as caught:
        desk.run(save_search_results=True)
    assert str(caught.value) == "name '{}' is not defined".format(name)
    assert (desk.events[-1] if desk.events else None) == last_event


def test_print_falls_back_to_the_builtin(desk, monkeypatch, capsys):
    monkeypatch.delattr(towerdesk, "print")
    desk.run()
    assert (
        capsys.readouterr().out == grid([["out", "first"]]) + "\n" + grid([["in", "first"]]) + "\n"
    )


# --- input records ---------------------------------------------------------------------


def test_input_records_from_a_caller_with_two_parameters(desk):
    def front_end(currency, rows):
        towerdesk.flight_control(currency, rows)

    front_end("nok", 3)
    assert desk.events[2:4] == [("debug", "currency Input: nok"), ("debug", "rows Input: 3")]
    assert sum(event[0] == "debug" and " Input: " in event[1] for event in desk.events) == 2
    assert desk.events[4][0] == "currency_validator"


def test_input_records_use_the_text_form_of_each_value(desk):
    def front_end(count, nothing, flag, *extra, **options):
        towerdesk.flight_control()

    front_end(7, None, False, "x", key="y")
    assert [
        event[1] for event in desk.events if event[0] == "debug" and " Input: " in event[1]
    ] == ["count Input: 7", "nothing Input: None", "flag Input: False"]


def test_no_input_records_from_module_level(desk):
    code = compile("towerdesk.flight_control(save_search_results=None)\n", "<front end>", "exec")
    exec(code, {"towerdesk": towerdesk, "__name__": "front_end"})
    assert not any(event[0] == "debug" and " Input: " in event[1] for event in desk.events)
    assert desk.events[:2] == opening(desk)[:2]
    assert desk.events[2][0] == "currency_validator"


def test_records_go_to_the_root_logger_at_debug_level(desk, monkeypatch, caplog):
    monkeypatch.setattr(towerdesk, "logging", logging)
    caplog.set_level(logging.DEBUG)

    def front_end(currency):
        towerdesk.flight_control(currency)

    front_end("nok")
    records = [(r.name, r.levelno, r.getMessage()) for r in caplog.records if r.name == "root"]
    assert records == [
        ("root", logging.DEBUG, "currency Input: nok"),
        ("root", logging.DEBUG, "Making API call....."),
        ("root", logging.DEBUG, "Status code: 200"),
    ]
