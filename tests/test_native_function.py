"""The native function type seen from Python: attributes, signature, help,
pickling, method binding, garbage collection and argument errors.

Argument errors are compared with a plain ``def`` of the same signature on
the running interpreter, so each version's own wording is the reference.
"""

import copy
import gc
import importlib.util
import inspect
import pickle
import pydoc
import re
import sys
import types
import weakref

import pytest
from support.doubles import Stop

import skarvel.towerdesk as towerdesk
import skarvel.tripscope as tripscope


def doc(*lines):
    """A docstring made of `lines` between an empty first and a four-blank last line."""
    return "\n".join(("",) + lines + ("    ",))


FUNCTIONS = {
    "i_parser": (
        tripscope,
        ("search_result", "round_trip"),
        doc(
            "    Parse itinerary data for the results of flight search",
            "",
            "    :param search_result: (dict) A python dictionary with flight information",
            "    :param round_trip: (boolean) If it's a round trip",
            "    :returns: (list) outbound and inbound leg information",
        ),
    ),
    "route_details": (
        tripscope,
        ("route_plan", "leg"),
        doc(
            "    Parses route details",
            "",
            "    :param route_plan: (list) list of dicts with route route details",
            "    :param leg: (str) Inbound or outbound leg",
            "    :returns:  (list) list of lists with route details",
        ),
    ),
    "get_ret_times": (
        tripscope,
        ("route_plan",),
        doc(
            "    Parse return route data and find departure and arrival times",
            "",
            "    :param route_plan: (list) List of dict with  leg information",
            "    :returns: (list) departure time and arrival time",
        ),
    ),
    "flight_control": (
        towerdesk,
        (
            "currency_code",
            "number_of_rows",
            "do_sort",
            "show_details",
            "search_param",
            "save_search_results",
        ),
        doc(
            "    Flight control for skarvel, manages api calls and results",
            "",
            "    :param currency_code: (str) ISO 4217 currency code",
            "    :param number_of_rows: (int) Number of rows to show for result",
            "    :param do_sort: (str) Sort result based on provided input",
            "    :param show_details: (boolean) Display flight details",
            "    :param search_params: (boolean) whether to use new set of question or to use the previous one",
            "    :param save_search_results: (boolean) whether to save search results or not",
            "    :returns: (stdout) Flight information on screen",
        ),
    ),
}
DOC_LENGTHS = {"i_parser": 253, "route_details": 201, "get_ret_times": 189, "flight_control": 540}
NAMES = sorted(FUNCTIONS)


def native(name):
    module = FUNCTIONS[name][0]
    return getattr(module, name)


def params_of(name):
    return FUNCTIONS[name][1]


def python_twin(name, defaults="all none", qualname=None, new_name=None):
    """A plain def with the parameters of `name`, set up like the native one."""
    params = params_of(name)
    namespace = {}
    exec("def {}({}):\n    return 'bound'\n".format(name, ", ".join(params)), namespace)
    twin = namespace[name]
    twin.__defaults__ = (None,) * len(params) if defaults == "all none" else defaults
    if qualname is not None:
        twin.__qualname__ = qualname
    if new_name is not None:
        twin.__name__ = new_name
    return twin


def failure(call):
    try:
        call()
    except Exception as error:  # the comparison is over any exception type
        return type(error), str(error)
    return None


@pytest.fixture
def stopped_towerdesk(monkeypatch):
    """flight_control with silent output and companions that stop it at
    generate_payload; returns what the companions received."""
    received = {}

    def currency_validator(value=None):
        received["currency_code"] = value
        return value

    def session_manager(use_prev_search=None):
        received["search_param"] = use_prev_search
        return {"round_trip": False}

    def generate_payload(data=None, currency_code=None, fetch_rows=None, sort=None):
        received["number_of_rows"] = fetch_rows
        received["do_sort"] = sort
        raise Stop()

    silent_click = types.SimpleNamespace(secho=lambda *a, **k: None, style=lambda text, **k: text)
    monkeypatch.setattr(towerdesk, "click", silent_click)
    monkeypatch.setattr(towerdesk, "currency_validator", currency_validator)
    monkeypatch.setattr(towerdesk, "session_manager", session_manager)
    monkeypatch.setattr(towerdesk, "get_api_endpoints", lambda endpoint=None: "http://127.0.0.1:9/")
    monkeypatch.setattr(towerdesk, "generate_payload", generate_payload)
    received["Stop"] = Stop
    return received


def run_until_stopped(stopped, call):
    with pytest.raises(stopped["Stop"]):
        call()
    return {k: v for k, v in stopped.items() if k != "Stop"}


# --- attributes ---------------------------------------------------------------


@pytest.mark.parametrize("name", NAMES)
def test_attributes_are_those_of_the_definition(name):
    module, params, docstring = FUNCTIONS[name]
    f = native(name)
    assert f.__name__ == name
    assert f.__qualname__ == name
    assert f.__module__ == module.__name__
    assert f.__doc__ == docstring
    assert len(f.__doc__) == DOC_LENGTHS[name]
    assert f.__defaults__ == (None,) * len(params)
    assert f.__kwdefaults__ is None
    assert f.__globals__ is vars(module)


@pytest.mark.parametrize("name", NAMES)
def test_signature_and_help_match_a_python_def(name):
    f = native(name)
    signature = inspect.signature(f)
    assert str(signature) == str(inspect.signature(python_twin(name)))
    assert str(signature) == "({})".format(", ".join(p + "=None" for p in params_of(name)))
    # Below its title line ("function in module ..."), help shows what it
    # shows for a def with the same docstring: the signature, then the text.
    twin = python_twin(name)
    twin.__doc__ = f.__doc__
    text = pydoc.render_doc(f, renderer=pydoc.plaintext).splitlines()
    assert text[1:] == pydoc.render_doc(twin, renderer=pydoc.plaintext).splitlines()[1:]
    assert text[0] == "Python Library Documentation: function in module " + f.__module__
    assert "".join(text[2:]).replace(" ", "").startswith((name + str(signature)).replace(" ", ""))
    assert "    :returns:" in "\n".join(text)


def test_i_parser_signature_text():
    assert str(inspect.signature(tripscope.i_parser)) == "(search_result=None, round_trip=None)"


@pytest.mark.parametrize(
    "defaults, expected",
    [
        ((7,), "(search_result, round_trip=7)"),
        (("a", "b"), "(search_result='a', round_trip='b')"),
        ((), "(search_result, round_trip)"),
        (None, "(search_result, round_trip)"),
    ],
)
def test_signature_follows_assigned_defaults(monkeypatch, defaults, expected):
    f = tripscope.i_parser
    monkeypatch.setattr(f, "__defaults__", defaults)
    twin = python_twin("i_parser", defaults)
    assert f.__defaults__ == twin.__defaults__
    assert str(inspect.signature(f)) == expected
    assert str(inspect.signature(f)) == str(inspect.signature(twin))


@pytest.mark.parametrize(
    "attribute, value",
    [
        ("__name__", 5),
        ("__qualname__", None),
        ("__defaults__", [None, None]),
        ("__defaults__", "xy"),
        ("__globals__", {}),
    ],
)
def test_refused_assignments_match_a_python_def(attribute, value):
    f = tripscope.i_parser
    before = getattr(f, attribute)
    twin = python_twin("i_parser")
    expected = failure(lambda: setattr(twin, attribute, value))
    assert expected is not None
    assert failure(lambda: setattr(f, attribute, value)) == expected
    assert getattr(f, attribute) == before


def test_deleting_defaults_removes_them(monkeypatch):
    f = tripscope.get_ret_times
    monkeypatch.setattr(f, "__defaults__", f.__defaults__)
    del f.__defaults__
    assert f.__defaults__ is None
    assert failure(f) == failure(python_twin("get_ret_times", None))


def test_names_module_and_doc_are_assignable(monkeypatch):
    f = tripscope.route_details
    for attribute, value in [
        ("__name__", "renamed"),
        ("__qualname__", "Outer.renamed"),
        ("__module__", "elsewhere"),
        ("__doc__", None),
    ]:
        monkeypatch.setattr(f, attribute, value)
        assert getattr(f, attribute) == value
    assert re.match(r"<function Outer\.renamed at 0x[0-9a-f]+>$", repr(f))


def test_assigned_defaults_take_effect(monkeypatch, stopped_towerdesk):
    f = towerdesk.flight_control
    monkeypatch.setattr(f, "__defaults__", ("NOK", 5, "price", None, True, None))
    received = run_until_stopped(stopped_towerdesk, f)
    assert received == {
        "currency_code": "NOK",
        "number_of_rows": 5,
        "do_sort": "price",
        "search_param": True,
    }
    # A shorter tuple covers the last parameters only.
    monkeypatch.setattr(f, "__defaults__", ("quick", None, 1, None))
    received = run_until_stopped(stopped_towerdesk, lambda: f("EUR", 9))
    assert received == {
        "currency_code": "EUR",
        "number_of_rows": 9,
        "do_sort": "quick",
        "search_param": 1,
    }


# --- identity: repr, pickle, copy, binding -------------------------------------


@pytest.mark.parametrize("name", NAMES)
def test_repr_is_that_of_a_function(name):
    f = native(name)
    match = re.match(r"<function (\w+) at (0x[0-9a-f]+)>$", repr(f))
    assert match, repr(f)
    assert match.group(1) == name
    assert int(match.group(2), 16) == id(f)
    twin = python_twin(name)
    assert re.sub("0x[0-9a-f]+", "ADDR", repr(twin)) == re.sub("0x[0-9a-f]+", "ADDR", repr(f))


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("name", NAMES)
def test_pickle_finds_the_same_function(name, protocol):
    f = native(name)
    assert pickle.loads(pickle.dumps(f, protocol)) is f
    assert pickle.loads(pickle.dumps([f, {"f": f}], protocol)) == [f, {"f": f}]


@pytest.mark.parametrize("name", NAMES)
def test_copy_returns_the_function_itself(name):
    f = native(name)
    assert copy.copy(f) is f
    assert copy.deepcopy(f) is f
    assert copy.deepcopy({"nested": [f]})["nested"][0] is f


def test_pickle_follows_a_changed_qualname(monkeypatch):
    f = tripscope.get_ret_times
    monkeypatch.setattr(f, "__qualname__", "not_there")
    with pytest.raises(pickle.PicklingError):
        pickle.dumps(f)


def test_binds_as_a_method_on_a_class(stopped_towerdesk):
    f = towerdesk.flight_control

    class Desk:
        run = f

    desk = Desk()
    assert Desk.run is f
    assert Desk.__dict__["run"].__get__(None, Desk) is f
    bound = desk.run
    assert isinstance(bound, types.MethodType)
    assert bound.__func__ is f and bound.__self__ is desk
    # The instance arrives as the first argument, currency_code.
    received = run_until_stopped(stopped_towerdesk, lambda: desk.run(4, "price"))
    assert received["currency_code"] is desk
    assert received["number_of_rows"] == 4
    assert received["do_sort"] == "price"


@pytest.mark.parametrize(
    "call",
    [
        lambda m: m(1, 2),
        lambda m: m(route_plan=1),
        lambda m: m(1, bogus=2),
        lambda m: m(**{3: 4}),
    ],
    ids=["too many positional", "self given twice", "unexpected keyword", "non-text keyword"],
)
def test_bound_method_errors_match_a_python_def(call):
    class Native:
        m = tripscope.get_ret_times

    class Python:
        m = python_twin("get_ret_times")

    expected = failure(lambda: call(Python().m))
    assert expected is not None
    assert failure(lambda: call(Native().m)) == expected


# --- the type -------------------------------------------------------------------


def test_type_cannot_be_instantiated_or_subclassed():
    function_type = type(tripscope.i_parser)
    with pytest.raises(TypeError):
        function_type()
    with pytest.raises(TypeError):
        function_type.__new__(function_type)
    with pytest.raises(TypeError):
        type("Sub", (function_type,), {})


@pytest.mark.skipif(sys.version_info < (3, 10), reason="immutable types exist from 3.10")
def test_type_is_immutable():
    function_type = type(tripscope.i_parser)
    with pytest.raises(TypeError):
        function_type.extra = 1
    with pytest.raises(TypeError):
        function_type.__repr__ = lambda self: "x"


def test_each_module_has_its_own_type():
    assert type(tripscope.i_parser) is type(tripscope.route_details)
    assert type(tripscope.i_parser) is not type(towerdesk.flight_control)


# --- garbage collection and reference counts ------------------------------------


def load_again(module):
    """A second, independent instance of an extension module of the package."""
    spec = importlib.util.spec_from_file_location(module.__name__, module.__file__)
    fresh = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(fresh)
    return fresh


def collect():
    # A heap type and its instances can take more than one pass to go.
    for _ in range(3):
        gc.collect()


@pytest.mark.parametrize("name", NAMES)
def test_tracked_and_holds_its_globals(name):
    f = native(name)
    assert gc.is_tracked(f)
    referents = gc.get_referents(f)
    assert any(r is f.__globals__ for r in referents)
    if sys.version_info >= (3, 9):
        assert any(r is type(f) for r in referents)


def test_cycle_through_globals_is_collected():
    fresh = load_again(tripscope)
    assert type(fresh.i_parser) is not type(tripscope.i_parser)
    function_type = weakref.ref(type(fresh.i_parser))

    class Marker:
        pass

    fresh.marker = Marker()
    marker = weakref.ref(fresh.marker)
    collect()
    gc.disable()
    try:
        del fresh
        # The namespace and its functions hold each other.
        assert marker() is not None
        collect()
    finally:
        gc.enable()
    assert marker() is None
    assert function_type() is None


def test_every_function_holds_one_reference_to_its_type():
    parser = load_again(tripscope)  # three functions of one type
    control = load_again(towerdesk)  # one function
    parser_type = type(parser.i_parser)
    control_type = type(control.flight_control)
    assert sys.getrefcount(parser_type) - sys.getrefcount(control_type) == 2
    before = sys.getrefcount(parser_type)
    del parser.route_details
    assert sys.getrefcount(parser_type) == before - 1


def test_no_reference_leaks(monkeypatch, stopped_towerdesk):
    f = towerdesk.flight_control
    function_type = type(f)
    argument = object()

    class Desk:
        run = f

    def exercise():
        for call in (
            lambda: f(*[argument] * 7),
            lambda: f(argument, bogus=argument),
            lambda: f(argument, currency_code=argument),
            lambda: f(**{1: argument}),
            lambda: f(argument, argument),  # runs the body up to the stop
            lambda: Desk().run(argument),
        ):
            try:
                call()
            except Exception:
                pass
        inspect.signature(f)
        pickle.loads(pickle.dumps(f))
        copy.deepcopy(f)
        repr(f)
        f.__defaults__ = f.__defaults__
        # Reading each attribute takes and drops a reference.
        read = (f.__name__, f.__qualname__, f.__doc__, f.__module__, f.__globals__)
        del read

    exercise()
    counts = sys.getrefcount(function_type), sys.getrefcount(f), sys.getrefcount(argument)
    for _ in range(200):
        exercise()
    assert (sys.getrefcount(function_type), sys.getrefcount(f), sys.getrefcount(argument)) == counts


# --- argument errors --------------------------------------------------------------


def swapped(text):
    return text[1] + text[0] + text[2:]


# Each builds (positional, keywords) from the parameter names; none of them
# can bind, whatever the defaults are.
BAD_CALLS = {
    "one positional too many": lambda p: (tuple(range(len(p) + 1)), {}),
    "three positional too many": lambda p: (tuple(range(len(p) + 3)), {}),
    "unknown keyword": lambda p: ((), {"bogus": 1}),
    "near-miss keyword, letter dropped": lambda p: ((), {p[0][:-1]: 1}),
    "near-miss keyword, letters swapped": lambda p: ((), {swapped(p[-1]): 1}),
    "near-miss keyword, upper case": lambda p: ((), {p[-1].upper(): 1}),
    "known then unknown keyword": lambda p: ((), {p[0]: 1, "zzz": 2}),
    "value given twice": lambda p: ((1,), {p[0]: 2}),
    "last value given twice": lambda p: (tuple(range(len(p))), {p[-1]: 0}),
    "non-text keyword": lambda p: ((), {1: 2}),
    "unknown keyword, then non-text": lambda p: ((), {"x": 1, 2: 3}),
    "non-text, then unknown keyword": lambda p: ((), {2: 3, "x": 1}),
    "known keyword, then non-text": lambda p: ((), {p[0]: 1, 2: 3}),
    "too many positional and unknown keyword": lambda p: (tuple(range(len(p) + 1)), {"x": 1}),
    "too many positional and a known keyword": lambda p: (tuple(range(len(p) + 1)), {p[-1]: 1}),
    "too many positional and non-text keyword": lambda p: (tuple(range(len(p) + 1)), {1: 1}),
}

STATES = {
    "as defined": {},
    "qualname changed": {"__qualname__": "Desk.<locals>.renamed"},
    "name changed": {"__name__": "renamed"},
    "one default": {"__defaults__": (None,)},
    "no defaults": {"__defaults__": None},
}


def prepare(monkeypatch, name, state):
    f = native(name)
    twin = python_twin(name)
    for attribute, value in STATES[state].items():
        monkeypatch.setattr(f, attribute, value)
        setattr(twin, attribute, value)
    return f, twin


@pytest.mark.parametrize("call", sorted(BAD_CALLS))
@pytest.mark.parametrize("state", sorted(STATES))
@pytest.mark.parametrize("name", NAMES)
def test_argument_errors_match_a_python_def(monkeypatch, name, state, call):
    f, twin = prepare(monkeypatch, name, state)
    args, kwargs = BAD_CALLS[call](params_of(name))
    expected = failure(lambda: twin(*args, **kwargs))
    assert expected is not None and expected[0] is TypeError
    assert failure(lambda: f(*args, **kwargs)) == expected


def missing_cases():
    for name in NAMES:
        params = params_of(name)
        n = len(params)
        yield name, None, ()
        yield name, (), ()
        if n > 1:
            yield name, (None,) * (n - 1), ()
            yield name, None, {params[-1]: 1}
        if n > 3:
            yield name, (None,) * (n - 3), {params[1]: 1}
            yield name, (None,) * (n - 4), (1,)


@pytest.mark.parametrize("name, defaults, call", list(missing_cases()))
def test_missing_arguments_match_a_python_def(monkeypatch, name, defaults, call):
    f = native(name)
    monkeypatch.setattr(f, "__defaults__", defaults)
    twin = python_twin(name, defaults)
    args, kwargs = (call, {}) if isinstance(call, tuple) else ((), call)
    expected = failure(lambda: twin(*args, **kwargs))
    assert expected is not None and "missing" in expected[1]
    assert failure(lambda: f(*args, **kwargs)) == expected


def test_more_defaults_than_parameters_fill_from_the_right(monkeypatch, stopped_towerdesk):
    f = towerdesk.flight_control
    defaults = ("unused", "NOK", 3, "price", None, False, None)
    monkeypatch.setattr(f, "__defaults__", defaults)
    twin = python_twin("flight_control", defaults)
    too_many = tuple(range(7))
    assert failure(lambda: f(*too_many)) == failure(lambda: twin(*too_many))
    received = run_until_stopped(stopped_towerdesk, f)
    assert received == {
        "currency_code": "NOK",
        "number_of_rows": 3,
        "do_sort": "price",
        "search_param": False,
    }


def test_own_function_as_a_companion_words_errors_as_python(monkeypatch):
    # towerdesk calls its companions by keyword; one of its own functions in
    # that place must refuse the keyword as a Python function would.
    monkeypatch.setattr(towerdesk, "click", types.SimpleNamespace(secho=lambda *a, **k: None))
    monkeypatch.setattr(towerdesk, "currency_validator", towerdesk.flight_control)
    twin = python_twin("flight_control")
    expected = failure(lambda: twin(value=None))
    assert failure(towerdesk.flight_control) == expected
