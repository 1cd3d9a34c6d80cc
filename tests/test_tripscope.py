"""Edge cases of skarvel.tripscope's route_details, get_ret_times and i_parser."""

import types

import pytest
from support import builders
from support.doubles import Recorder

from skarvel import tripscope


@pytest.fixture
def records(monkeypatch):
    recorder = Recorder()
    monkeypatch.setattr(tripscope, "logging", recorder)
    return recorder.records


def segment(is_return=0, departure=0, **fields):
    keys = dict(
        dTime=departure,
        aTime=departure + 7200,
        flight_no="SK1",
        operating_carrier="LH",
        operating_flight_no="3001",
    )
    keys.update(fields)
    return builders.segment(back=is_return, **keys)


def itinerary(**fields):
    data = {
        "fly_duration": "2h",
        "return_duration": "3h",
        "routes": [["OSL", "FRA", "FCO"], ["FCO", "OSL"]],
        "dTime": 0,
        "aTime": 7260,
        "conversion": {"EUR": 120, "USD": 133},
        "route": [segment(0, 0, flyTo="FRA"), segment(0, 3600, flyFrom="FRA"), segment(1, 86400)],
    }
    data.update(fields)
    return data


def module_with_debug(seen):
    module = types.ModuleType("plain")
    module.debug = lambda message: seen.append(("dict", message))
    return module


def module_with_getattr(seen):
    module = types.ModuleType("lazy")
    module.__getattr__ = lambda name: lambda message: seen.append((name, message))
    return module


def module_subclass_with_property(seen):
    class Special(types.ModuleType):
        @property
        def debug(self):
            return lambda message: seen.append(("property", message))

    module = Special("special")
    module.debug_in_dict = None
    return module


# An exact module's attributes are read from its namespace; a module
# __getattr__ and a subclass's own attributes still answer as usual.
@pytest.mark.parametrize(
    "make, source",
    [
        (module_with_debug, "dict"),
        (module_with_getattr, "debug"),
        (module_subclass_with_property, "property"),
    ],
)
def test_debug_through_any_logging_module(monkeypatch, make, source):
    seen = []
    monkeypatch.setattr(tripscope, "logging", make(seen))
    tripscope.get_ret_times([segment(1)])
    assert seen == [(source, "Inbound departure time: 0"), (source, "Inbound arrival time: 7200")]


def test_logging_module_without_debug(monkeypatch):
    monkeypatch.setattr(tripscope, "logging", types.ModuleType("bare"))
    with pytest.raises(AttributeError, match="module 'bare' has no attribute 'debug'"):
        tripscope.get_ret_times([segment(1)])


# route_details


def test_route_row_cells():
    outbound, inbound = tripscope.route_details([segment()])
    assert outbound[1] == [
        "Oslo(OSL) -> Rome(FCO)",
        "Thu 01 Jan 00:00 -> Thu 01 Jan 02:00",
        "SK1",
        "SK",
        "LH 3001",
        "LH",
    ]
    assert inbound == [tripscope.leg_details_header]


@pytest.mark.parametrize(
    "fields, cells",
    [
        ({"flight_no": 812}, {2: "812"}),
        ({"flight_no": None}, {2: "None"}),
        ({"operating_carrier": "", "operating_flight_no": ""}, {4: " ", 5: ""}),
        ({"operating_carrier": None, "operating_flight_no": None}, {4: "None None", 5: "None"}),
        ({"airline": True, "cityFrom": 1.5}, {3: "True", 0: "1.5(OSL) -> Rome(FCO)"}),
        ({"dTime": 59, "aTime": -1}, {1: "Thu 01 Jan 00:00 -> Wed 31 Dec 23:59"}),
        ({"dTime": 119.9, "aTime": 60}, {1: "Thu 01 Jan 00:01 -> Thu 01 Jan 00:01"}),
    ],
)
def test_cell_text_forms(fields, cells):
    row = tripscope.route_details([segment(**fields)])[0][1]
    assert {position: row[position] for position in cells} == cells
    assert all(type(cell) is str for cell in row)


class Number(int):
    def __format__(self, spec):
        return "number"


class Decimal(float):
    def __format__(self, spec):
        return "decimal"


# Exact ints that fit in 64 bits get their digits written directly, exact
# floats their str(); every other value goes through format() as before.
@pytest.mark.parametrize(
    "flight_no",
    [
        0,
        7,
        -7,
        10,
        99,
        100,
        812,
        -812,
        2**31,
        2**63 - 1,
        -(2**63),
        2**63,
        -(2**63) - 1,
        10**30,
        -(10**30),
        True,
        False,
        Number(5),
        2.5,
        -0.0,
        1e16,
        1e-7,
        123456789.125,
        float("nan"),
        float("-inf"),
        Decimal(2.5),
    ],
)
def test_number_cells_are_their_format(flight_no):
    row = tripscope.route_details([segment(flight_no=flight_no, operating_flight_no=flight_no)])[0][
        1
    ]
    assert row[2] == format(flight_no, "")
    assert row[4] == "LH " + format(flight_no, "")


# Joined cells are written into one buffer of 256 characters, one byte a
# character until a character needs more; longer texts take the general join.
@pytest.mark.parametrize(
    "city_from, carrier",
    [
        ("Zürich", "ÆØ"),
        ("Київ", "Ω"),
        ("東京", "\U0001f6eb"),
        ("\ud800lone", "\udfff"),
        ("\ufeffOslo", "\ufeff"),
        ("ÿ" * 200 + "Ā", "Ā"),
        ("x" * (256 - len("(OSL) -> Rome(FCO)")), "y" * 254),
        ("x" * (257 - len("(OSL) -> Rome(FCO)")), "y" * 255),
        ("Київ" * 100, "ÿ" * 1000),
        ("", ""),
    ],
)
def test_joined_cells_of_any_text(city_from, carrier):
    row = tripscope.route_details([segment(cityFrom=city_from, operating_carrier=carrier)])[0][1]
    assert row[0] == f"{city_from}(OSL) -> Rome(FCO)"
    assert row[4] == f"{carrier} 3001"
    assert type(row[0]) is str and type(row[4]) is str


def test_cell_keeps_what_format_returns():
    class Code(str):
        pass

    class Shown:
        def __format__(self, spec):
            return Code("custom" + spec)

    row = tripscope.route_details([segment(flight_no=Shown(), airline=Code("SK"))])[0][1]
    assert row[2] == "custom" and type(row[2]) is Code
    # format() of a str subclass gives a plain str
    assert row[3] == "SK" and type(row[3]) is str


@pytest.mark.parametrize(
    "flag, table",
    [
        (1, 1),
        (True, 1),
        (2, 1),
        ("no", 1),
        (0.5, 1),
        (0, 0),
        (0.0, 0),
        (False, 0),
        (None, 0),
        ("", 0),
    ],
)
def test_return_flag_is_a_truth_test(flag, table):
    pair = tripscope.route_details([segment(flag)])
    assert [len(pair[0]), len(pair[1])] == ([2, 1] if table == 0 else [1, 2])


def test_tables_keep_the_order_of_their_segments():
    plan = [
        segment(1, 0, flight_no="r1"),
        segment(0, 0, flight_no="o1"),
        segment(1, 0, flight_no="r2"),
        segment(0, 0, flight_no="o2"),
    ]
    outbound, inbound = tripscope.route_details(route_plan=iter(plan))
    assert [row[2] for row in outbound[1:]] == ["o1", "o2"]
    assert [row[2] for row in inbound[1:]] == ["r1", "r2"]


@pytest.mark.parametrize("leg", ["outbound", "inbound", None, 42])
def test_leg_changes_nothing(leg):
    plan = (segment(0), segment(1))
    assert tripscope.route_details(plan, leg) == tripscope.route_details(plan)


def test_header_row_is_shared_not_copied(monkeypatch):
    header = ("A", "B")
    monkeypatch.setattr(tripscope, "leg_details_header", header)
    first = tripscope.route_details([])
    second = tripscope.route_details([segment(1)])
    assert type(first) is tuple and first == ([header], [header])
    assert all(table[0] is header for table in first + second)


@pytest.mark.parametrize(
    "missing, named",
    [
        (("flyTo", "cityFrom"), "cityFrom"),
        (("airline", "dTime"), "dTime"),
        (("airline", "operating_flight_no"), "operating_flight_no"),
        (("airline", "return"), "airline"),
        (("return",), "return"),
    ],
)
def test_first_missing_key_in_read_order(missing, named):
    broken = segment()
    for key in missing:
        del broken[key]
    with pytest.raises(KeyError) as raised:
        tripscope.route_details([segment(), broken])
    assert raised.value.args == (named,)


@pytest.mark.parametrize(
    "plan, error, message",
    [
        (None, TypeError, "'NoneType' object is not iterable"),
        (3, TypeError, "'int' object is not iterable"),
        ([None], TypeError, "'NoneType' object is not subscriptable"),
        ([["x"]], TypeError, "list indices must be integers or slices, not str"),
        ([segment(dTime="0")], TypeError, None),
        ([segment(aTime=float("nan"))], ValueError, None),
        ([segment(dTime=10**30)], OverflowError, None),
    ],
)
@pytest.mark.filterwarnings(
    "ignore::DeprecationWarning"
)  # the interpreter's own conversion raises here
def test_route_details_errors(plan, error, message):
    with pytest.raises(error) as raised:
        tripscope.route_details(plan)
    if message:
        assert str(raised.value) == message


def test_route_details_without_arguments():
    with pytest.raises(TypeError, match="'NoneType' object is not iterable"):
        tripscope.route_details()


def test_missing_header_is_a_name_error(monkeypatch):
    monkeypatch.delattr(tripscope, "leg_details_header")
    with pytest.raises(NameError, match="^name 'leg_details_header' is not defined$"):
        tripscope.route_details([])


def test_failing_truth_test_of_return():
    class Unsure:
        def __bool__(self):
            raise RuntimeError("undecided")

    with pytest.raises(RuntimeError, match="undecided"):
        tripscope.route_details([segment(Unsure())])


# get_ret_times


def test_return_times_from_the_return_segments(records):
    plan = [
        segment(0, 0),
        segment(1, 90000, aTime=99000),
        segment(1, 86400, aTime=88000),
        segment(0, 100, aTime=200000),
    ]
    assert tripscope.get_ret_times(route_plan=plan) == ("Fri 02 Jan 00:00", "Fri 02 Jan 03:30")
    assert records == ["Inbound departure time: 86400", "Inbound arrival time: 99000"]


@pytest.mark.parametrize(
    "flag, counts",
    [
        (1, True),
        (True, True),
        (1.0, True),
        (0, False),
        (None, False),
        (2, False),
        ("1", False),
    ],
)
def test_return_segment_by_equality_with_one(flag, counts):
    plan = [segment(1, 86400), segment(flag, 0)]
    expected = "Thu 01 Jan 00:00" if counts else "Fri 02 Jan 00:00"
    assert tripscope.get_ret_times(plan)[0] == expected


@pytest.mark.parametrize("plan", [[], [segment(0), segment(2)]], ids=["empty", "outbound only"])
def test_no_return_segment_fails_like_min(plan, records):
    with pytest.raises(ValueError) as raised:
        tripscope.get_ret_times(plan)
    with pytest.raises(ValueError) as builtin:
        min([])
    assert str(raised.value) == str(builtin.value)
    assert records == []


def test_min_and_max_are_looked_up(monkeypatch, records):
    monkeypatch.setattr(tripscope, "min", lambda values: values[-1], raising=False)
    plan = [segment(1, 0), segment(1, 86400)]
    assert tripscope.get_ret_times(plan) == ("Fri 02 Jan 00:00", "Fri 02 Jan 02:00")
    assert records[0] == "Inbound departure time: 86400"


@pytest.mark.parametrize(
    "plan, error",
    [
        (None, TypeError),
        ([{"dTime": 0}], KeyError),
        ([{"return": 1, "dTime": 0}], KeyError),
        ([segment(1, dTime="0"), segment(1, 5)], TypeError),
    ],
)
def test_get_ret_times_errors(plan, error, records):
    with pytest.raises(error):
        tripscope.get_ret_times(plan)
    assert records == []


# i_parser


def test_round_trip(records):
    leg_information = tripscope.i_parser(itinerary(), True)
    assert type(leg_information) is tuple and len(leg_information) == 4
    outbound_row, inbound_row, outbound_details, inbound_details = leg_information
    assert outbound_row == [
        "OSL -> FRA -> FCO",
        "Thu 01 Jan 00:00",
        "2h",
        "Thu 01 Jan 02:01",
        "120 EUR / 133 USD",
    ]
    assert inbound_row == ["FCO -> OSL", "Fri 02 Jan 00:00", "3h", "Fri 02 Jan 02:00", "x"]
    assert [len(outbound_details), len(inbound_details)] == [3, 2]
    assert records == [
        "Outbound flight duration: 2h",
        "Outbound route: OSL -> FRA -> FCO",
        "Outbound departure time: 0",
        "Outbound arrival time: 7260",
        "Price (both ways): 120 EUR / 133 USD / ",
        "Inbound flight duration: 3h",
        "Inbound route: FCO -> OSL",
        "Inbound departure time: 86400",
        "Inbound arrival time: 93600",
    ]


@pytest.mark.parametrize("round_trip", [None, False, 0, ""])
def test_one_way_reads_nothing_of_the_return(round_trip, monkeypatch, records):
    calls = []
    real = tripscope.route_details

    def route_details(**arguments):
        calls.append(arguments)
        return real(**arguments)

    monkeypatch.setattr(tripscope, "route_details", route_details)
    monkeypatch.delattr(tripscope, "get_ret_times")
    result = itinerary(routes=[["OSL", "FCO"]])
    del result["return_duration"]
    leg_information = tripscope.i_parser(search_result=result, round_trip=round_trip)
    assert leg_information[1] == "" and leg_information[3] == ""
    assert calls == [{"route_plan": result["route"], "leg": "outbound"}]
    assert len(records) == 5


def test_round_trip_calls_by_keyword(monkeypatch, records):
    calls = []
    result = itinerary()

    def route_details(route_plan, leg):
        calls.append(("route_details", route_plan, leg))
        return "out", "in"

    def get_ret_times(route_plan):
        calls.append(("get_ret_times", route_plan))
        return ["first", "last"]

    monkeypatch.setattr(tripscope, "route_details", route_details)
    monkeypatch.setattr(tripscope, "get_ret_times", get_ret_times)
    leg_information = tripscope.i_parser(result, "yes")
    assert calls == [
        ("route_details", result["route"], "outbound"),
        ("get_ret_times", result["route"]),
        ("route_details", result["route"], "inbound"),
    ]
    assert all(call[1] is result["route"] for call in calls)
    assert leg_information[1] == ["FCO -> OSL", "first", "3h", "last", "x"]
    assert leg_information[2:] == ("out", "in")


@pytest.mark.parametrize(
    "conversion, cell, record",
    [
        ({}, "", "Price (both ways): "),
        ({"EUR": 120}, "120 EUR", "Price (both ways): 120 EUR / "),
        (
            {"NOK": 1.5, "EUR": None},
            "1.5 NOK / None EUR",
            "Price (both ways): 1.5 NOK / None EUR / ",
        ),
        ({"EUR": "EUR"}, "EUR EUR", "Price (both ways): EUR EUR / "),
        # longer than the text buffer: the general path writes it
        (
            {f"C{i:02}": 10**12 + i for i in range(20)},
            " / ".join(f"{10**12 + i} C{i:02}" for i in range(20)),
            "Price (both ways): " + "".join(f"{10**12 + i} C{i:02} / " for i in range(20)),
        ),
        ({"NOK": 1.5, "Å": "ø"}, "1.5 NOK / ø Å", "Price (both ways): 1.5 NOK / ø Å / "),
    ],
)
def test_price_text(conversion, cell, record, records):
    row = tripscope.i_parser(itinerary(conversion=conversion), False)[0]
    assert row[4] == cell and records[4] == record


@pytest.mark.parametrize("duration", [150, "2h 30m", None])
def test_durations_are_carried_unchanged(duration):
    leg_information = tripscope.i_parser(
        itinerary(fly_duration=duration, return_duration=duration), True
    )
    assert leg_information[0][2] is duration and leg_information[1][2] is duration


def test_float_times_and_empty_route(records):
    row = tripscope.i_parser(itinerary(dTime=119.9, routes=[[]]), False)[0]
    assert row[:2] == ["", "Thu 01 Jan 00:01"]
    assert records[1:3] == ["Outbound route: ", "Outbound departure time: 119.9"]


@pytest.mark.parametrize(
    "returned, message",
    [
        ((1, 2, 3), "too many values to unpack (expected 2)"),
        ([1], "not enough values to unpack (expected 2, got 1)"),
        (iter(()), "not enough values to unpack (expected 2, got 0)"),
        (5, "cannot unpack non-iterable int object"),
    ],
)
@pytest.mark.parametrize("callee", ["route_details", "get_ret_times"])
def test_unpacking_a_callee_result(callee, returned, message, monkeypatch):
    monkeypatch.setattr(tripscope, callee, lambda **arguments: returned)
    error = ValueError if "values" in message else TypeError
    with pytest.raises(error) as raised:
        tripscope.i_parser(itinerary(), True)
    assert str(raised.value) == message


@pytest.mark.parametrize(
    "change, error, message",
    [
        ({"routes": [["OSL"]]}, IndexError, "list index out of range"),
        ({"routes": [[1, 2]]}, TypeError, "sequence item 0: expected str instance, int found"),
        ({"conversion": None}, AttributeError, None),
        ({"route": [segment(0)]}, ValueError, None),
        ({"return_duration": KeyError}, KeyError, "'return_duration'"),
    ],
)
def test_i_parser_errors(change, error, message, records):
    result = itinerary(**{key: value for key, value in change.items() if value is not KeyError})
    for key in [key for key, value in change.items() if value is KeyError]:
        del result[key]
    with pytest.raises(error) as raised:
        tripscope.i_parser(result, True)
    if message:
        assert str(raised.value) == message


def test_i_parser_without_arguments(records):
    with pytest.raises(TypeError, match="'NoneType' object is not subscriptable"):
        tripscope.i_parser()
    assert records == []


def test_truth_test_of_round_trip_after_outbound_details(monkeypatch):
    calls = []

    class Unsure:
        def __bool__(self):
            raise RuntimeError("undecided")

    monkeypatch.setattr(tripscope, "route_details", lambda **arguments: calls.append(1) or (1, 2))
    with pytest.raises(RuntimeError, match="undecided"):
        tripscope.i_parser(itinerary(), Unsure())
    assert calls == [1]


def test_rebound_leg_details_header_reaches_i_parser(monkeypatch):
    header = ["only"]
    monkeypatch.setattr(tripscope, "leg_details_header", header)
    leg_information = tripscope.i_parser(itinerary(), True)
    assert leg_information[2][0] is header and leg_information[3][0] is header
