"""Loading of skarvel.tripscope and skarvel.towerdesk: their namespaces,
their relative imports, and name look-up at the moment of use."""

import builtins
import datetime
import importlib.util
import logging
import os
import shutil
import subprocess
import sys
import types

import pytest
from support.doubles import Stop

import skarvel.settings
import skarvel.towerdesk as towerdesk
import skarvel.tripscope as tripscope

# What the import machinery itself puts in an extension module's namespace.
MACHINERY = ("__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__")


def fresh(module):
    """A new instance of the module, bound in the order its body binds,
    whatever other tests did to the imported one's namespace."""
    spec = importlib.util.spec_from_file_location(module.__name__, module.__file__)
    instance = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(instance)
    return instance


def own_names(module):
    names = list(vars(fresh(module)))
    assert tuple(names[: len(MACHINERY)]) == MACHINERY
    return names[len(MACHINERY) :]


def test_tripscope_namespace():
    assert own_names(tripscope) == [
        "datetime",
        "logging",
        "leg_details_header",
        "__author__",
        "__email__",
        "route_details",
        "get_ret_times",
        "i_parser",
    ]
    assert tripscope.datetime is datetime.datetime
    assert tripscope.logging is logging
    assert tripscope.leg_details_header is skarvel.settings.leg_details_header
    assert isinstance(tripscope.__author__, str) and isinstance(tripscope.__email__, str)


def test_towerdesk_namespace():
    assert own_names(towerdesk) == [
        "inspect",
        "json",
        "logging",
        "os",
        "sys",
        "click",
        "requests",
        "tabulate",
        "respose_handler",
        "write_file",
        "session_manager",
        "get_api_endpoints",
        "generate_payload",
        "max_col_length",
        "request_timeout",
        "i_parser",
        "debug_manager",
        "initial_message",
        "show_info",
        "currency_validator",
        "__author__",
        "__email__",
        "flight_control",
    ]
    import inspect
    import json

    import click
    import requests
    import tabulate

    import skarvel.operations
    import skarvel.utils

    for name, module in [
        ("inspect", inspect),
        ("json", json),
        ("logging", logging),
        ("os", os),
        ("sys", sys),
        ("click", click),
        ("requests", requests),
    ]:
        assert getattr(towerdesk, name) is module
    assert towerdesk.tabulate is tabulate.tabulate
    assert towerdesk.i_parser is tripscope.i_parser
    for module, names in [
        (skarvel.operations, ("respose_handler", "write_file", "session_manager")),
        (
            skarvel.settings,
            ("get_api_endpoints", "generate_payload", "max_col_length", "request_timeout"),
        ),
        (skarvel.utils, ("debug_manager", "initial_message", "show_info", "currency_validator")),
    ]:
        for name in names:
            assert getattr(towerdesk, name) is getattr(module, name)


@pytest.mark.parametrize("module", [tripscope, towerdesk], ids=["tripscope", "towerdesk"])
def test_module_name_and_one_line_doc(module):
    assert module.__name__ == "skarvel." + module.__spec__.name.rpartition(".")[2]
    assert module.__doc__ and "\n" not in module.__doc__.strip()
    assert module.__package__ == "skarvel"


@pytest.mark.parametrize("module", [tripscope, towerdesk], ids=["tripscope", "towerdesk"])
def test_outside_its_package_the_relative_import_fails(module):
    short = module.__name__.rpartition(".")[2]
    spec = importlib.util.spec_from_file_location(short, module.__file__)
    loose = importlib.util.module_from_spec(spec)
    with pytest.raises(
        ImportError, match="^attempted relative import with no known parent package$"
    ):
        spec.loader.exec_module(loose)


# --- a package of our own around a copy of the binary -------------------------


def import_error_of(tmp_path, module):
    """The last line of the traceback of `import pkg.<module>` in a fresh interpreter."""
    env = dict(os.environ, PYTHONPATH=str(tmp_path))
    run = subprocess.run(
        [sys.executable, "-c", "import pkg." + module],
        cwd=str(tmp_path),
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
    )
    assert run.returncode != 0
    return run.stderr.strip().splitlines()[-1]


@pytest.mark.parametrize(
    "settings_source",
    [
        "max_col_length = 80\n",  # a settings module without the header row
        None,  # no settings module at all
    ],
    ids=["settings without leg_details_header", "no settings"],
)
def test_tripscope_fails_where_its_settings_import_fails(tmp_path, settings_source):
    package = tmp_path / "pkg"
    package.mkdir()
    (package / "__init__.py").write_text("")
    if settings_source is not None:
        (package / "settings.py").write_text(settings_source)
    shutil.copy(tripscope.__file__, str(package / os.path.basename(tripscope.__file__)))
    # The same import written in Python is the reference for the wording.
    (package / "twin.py").write_text("from .settings import leg_details_header\n")
    expected = import_error_of(tmp_path, "twin")
    assert expected.startswith(
        ("ImportError: cannot import name", "ModuleNotFoundError: No module named")
    )
    assert import_error_of(tmp_path, "tripscope") == expected


def test_towerdesk_fails_when_tripscope_cannot_load(tmp_path):
    package = tmp_path / "pkg"
    package.mkdir()
    (package / "__init__.py").write_text("")
    (package / "operations.py").write_text(
        "respose_handler = write_file = session_manager = None\n"
    )
    (package / "settings.py").write_text(
        "get_api_endpoints = generate_payload = None\nmax_col_length = 80\nrequest_timeout = 30\n"
    )
    (package / "utils.py").write_text(
        "debug_manager = initial_message = show_info = currency_validator = None\n"
    )
    for module in (tripscope, towerdesk):
        shutil.copy(module.__file__, str(package / os.path.basename(module.__file__)))
    error = import_error_of(tmp_path, "towerdesk")
    assert error.startswith(
        "ImportError: cannot import name 'leg_details_header' from 'pkg.settings'"
    )


# --- look-up at the moment of use --------------------------------------------------


def test_a_rebound_name_is_used_by_the_next_call(monkeypatch):
    seen = []

    def stop_at_first(text, **keywords):
        seen.append("first")
        raise Stop()

    def stop_at_second(text, **keywords):
        seen.append("second")
        raise Stop()

    monkeypatch.setattr(towerdesk, "click", types.SimpleNamespace(secho=stop_at_first))
    with pytest.raises(Stop):
        towerdesk.flight_control()
    towerdesk.click.secho = stop_at_second  # an attribute of the bound object, fetched at each use
    with pytest.raises(Stop):
        towerdesk.flight_control()
    monkeypatch.setattr(towerdesk, "click", types.SimpleNamespace(secho=stop_at_first))
    with pytest.raises(Stop):
        towerdesk.flight_control()
    assert seen == ["first", "second", "first"]


def test_a_deleted_name_raises_name_error(monkeypatch):
    monkeypatch.delattr(towerdesk, "click")
    with pytest.raises(NameError) as caught:
        towerdesk.flight_control()
    assert str(caught.value) == "name 'click' is not defined"
    if sys.version_info >= (3, 10):
        assert caught.value.name == "click"


def test_builtins_serve_names_the_module_lacks(monkeypatch):
    # Found among the builtins, and looked up there at the moment of use.
    def secho(text, **keywords):
        raise Stop(text)

    monkeypatch.delattr(towerdesk, "click")
    monkeypatch.setattr(builtins, "click", types.SimpleNamespace(secho=secho), raising=False)
    with pytest.raises(Stop, match=r"^\[i\] Initializing program\.\.\.\.\.$"):
        towerdesk.flight_control()


def test_the_module_namespace_shadows_builtins(monkeypatch):
    monkeypatch.setattr(towerdesk, "click", types.SimpleNamespace(secho=lambda *a, **k: None))
    monkeypatch.setattr(
        towerdesk, "currency_validator", lambda value=None: (_ for _ in ()).throw(Stop())
    )
    monkeypatch.setattr(builtins, "currency_validator", lambda value=None: None, raising=False)
    with pytest.raises(Stop):
        towerdesk.flight_control()
