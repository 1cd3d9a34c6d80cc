"""What the command loads: the invocations that search nothing load none of
the search, and a search with the reference data cached reads neither
airportsdata nor pycountry."""

import datetime
import json
import os
import subprocess
import sys

import pytest
from support.commands import ONE_WAY

from skarvel.service.sources import SOURCES

# Run as the installed command runs: skarvel.launch.main with the arguments,
# then list every module the process holds.
DRIVER = """
import json, sys

# Who first imports each watched module: the nearest frame outside the
# import machinery, so that a module a dependency loads is told apart.
WATCHED = {watched!r}
importers = {{}}


class Watcher:
    @staticmethod
    def find_spec(name, path=None, target=None):
        if name in WATCHED or name.startswith("skarvel.views.") and name not in importers:
            frame = sys._getframe(1)
            while frame is not None and frame.f_globals.get("__name__", "").partition(".")[0] in (
                "importlib", "_frozen_importlib", "_frozen_importlib_external"
            ):
                frame = frame.f_back
            importers.setdefault(name, frame.f_globals.get("__name__") if frame else None)
        return None


sys.meta_path.insert(0, Watcher)
from skarvel.cli import launch

sys.argv = ["skarvel"] + json.loads(sys.argv[1])
code = 0
try:
    launch.main()
except SystemExit as exit:
    code = exit.code
with open({out!r}, "w") as stream:
    json.dump({{"code": code, "modules": sorted(sys.modules), "importers": importers}}, stream)
"""

# Modules of the standard library that only some views need (the time
# zones from their backport before 3.9).
ZONEINFO = "zoneinfo" if sys.version_info >= (3, 9) else "backports.zoneinfo"
VIEW_DEPENDENCIES = (ZONEINFO, "csv")

SEARCH_STACK = (
    "requests",
    "urllib3",
    "tabulate",
    "airportsdata",
    "pycountry",
    "skarvel.towerdesk",
    "skarvel.tripscope",
    "skarvel.service",
)


def loaded(args, env, tmp_path, extra_env=None, importers=False):
    """(exit code, modules loaded, stdout, stderr) of the command run with
    `args`; and with `importers`, {watched module: the module that first
    imported it}."""
    out = tmp_path / "modules.json"
    driver = DRIVER.format(out=str(out), watched=VIEW_DEPENDENCIES)
    result = subprocess.run(
        [sys.executable, "-c", driver, json.dumps(args)],
        env=dict(env, **(extra_env or {})),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
        timeout=120,
    )
    report = json.loads(out.read_text())
    found = report["code"], report["modules"], result.stdout, result.stderr
    return found + (report["importers"],) if importers else found


# What --help and completion may load of the service: the descriptions of
# the sources that the --source option is made from, none of the sources
# themselves or of the server.
SOURCE_DESCRIPTIONS = {"skarvel.service", "skarvel.service.sources", "skarvel.service.spec"} | {
    "skarvel.service." + name for name in SOURCES
}


def of_search_stack(modules):
    return [
        name
        for name in modules
        if any(name == top or name.startswith(top + ".") for top in SEARCH_STACK)
        and name not in SOURCE_DESCRIPTIONS
    ]


@pytest.mark.parametrize(
    "args, extra_env, shown",
    [
        (["--version"], None, "skarvel 0."),
        (["--from", "OSL", "--version"], None, "skarvel 0."),
        (["--help"], None, "--details"),
        ([], {"_SKARVEL_COMPLETE": "bash_source"}, "_SKARVEL_COMPLETE=bash_complete"),
        (
            [],
            {"_SKARVEL_COMPLETE": "bash_complete", "COMP_WORDS": "skarvel --de", "COMP_CWORD": "1"},
            "--details",
        ),
    ],
    ids=["version", "version after options", "help", "completion script", "completion"],
)
def test_no_search_stack_without_a_search(skarvel_env, tmp_path, args, extra_env, shown):
    code, modules, stdout, stderr = loaded(args, skarvel_env, tmp_path, extra_env)
    assert code in (0, None), stderr
    assert shown in stdout
    assert of_search_stack(modules) == []


def test_version_alone_needs_not_even_click(skarvel_env, tmp_path):
    code, modules, stdout, _ = loaded(["--version"], skarvel_env, tmp_path)
    assert stdout == "skarvel {} (Python {})\n".format(
        __import__("skarvel").__version__, ".".join(map(str, sys.version_info[:3]))
    )
    assert "click" not in modules and "skarvel.cli.command" not in modules


def loaded_with_cache(args, env, tmp_path):
    """`loaded` of a second run of `args`, the first having made the caches."""
    first = loaded(args, env, tmp_path)
    assert first[0] in (0, None), first[3]
    return loaded(args, env, tmp_path)


def test_search_with_cached_reference_data_reads_no_package(skarvel_env, tmp_path):
    depart = (datetime.date.today() + datetime.timedelta(days=30)).isoformat()
    args = ["--from", "OSL", "--to", "FCO", "--depart", depart, "--one-way", "-r", "2"]
    code, modules, stdout, stderr = loaded_with_cache(args, skarvel_env, tmp_path)
    assert code in (0, None), stderr
    assert "OSL" in stdout and "skarvel.service" in modules and "requests" in modules
    assert "airportsdata" not in modules and "pycountry" not in modules
    assert [name for name in modules if name.startswith(TEAM_SERVICE_ONLY)] == []
    # Nearby airports only where asked for.
    assert "skarvel.reference.nearby" not in modules and "airports" not in modules


def test_nearby_search_reads_its_cached_airports(skarvel_env, tmp_path):
    depart = (datetime.date.today() + datetime.timedelta(days=30)).isoformat()
    args = ["--from", "OSL", "--to", "FCO", "--depart", depart, "--one-way", "--nearby", "130"]
    code, modules, stdout, stderr = loaded_with_cache(args, skarvel_env, tmp_path)
    assert code in (0, None), stderr
    assert "OSL, TYF, TRF (within 130 km of OSL)" in stdout
    # The scheduled airports come from the cache: the package is never imported.
    assert "skarvel.reference.nearby" in modules and "airports" not in modules
    assert "airportsdata" not in modules


# What only a service for a team needs; the in-process service of a search
# loads none of it.
TEAM_SERVICE_ONLY = tuple(
    "skarvel.service." + name
    for name in ("cache", "users", "accesslog", "redisstore", "serving", "gunicorn_worker")
) + ("concurrent.futures", "prometheus_client", "redis", "waitress", "gunicorn", "secrets")


@pytest.mark.parametrize("args", [["--version"], ["--from", "OSL", "--version"]])
@pytest.mark.parametrize("stdout", ["reader gone", "closed"])
def test_version_without_a_reader_ends_quietly(skarvel_env, args, stdout):
    # The first answer comes from skarvel.launch, the second from click: alike.
    if stdout == "reader gone":
        read_end, write_end = os.pipe()
        os.close(read_end)
        options = {"stdout": write_end}
        expected = 141
    else:
        write_end = None
        options = {"preexec_fn": lambda: os.close(1)}
        expected = 0
    try:
        result = subprocess.run(
            [sys.executable, "-m", "skarvel"] + args,
            env=skarvel_env,
            stderr=subprocess.PIPE,
            universal_newlines=True,
            timeout=60,
            **options,
        )
    finally:
        if write_end is not None:
            os.close(write_end)
    assert (result.returncode, result.stderr) == (expected, "")


# The renderers of each view and what only they need; the package's own
# names and its terminal writer are not counted (the command's options and
# progress lines use them, and they import nothing beyond click).
VIEW_MODULES = {
    "classic": set(),
    "list": {"skarvel.views.listing", "skarvel.views.travel", "skarvel.views.texts", ZONEINFO},
    "json": {"skarvel.views.machine", "skarvel.views.travel", ZONEINFO},
    "csv": {"skarvel.views.machine", "skarvel.views.travel", ZONEINFO, "csv"},
    "calendar": {
        "skarvel.views.calendar", "skarvel.views.travel", "skarvel.views.texts", ZONEINFO
    },
}  # fmt: skip
SHARED_VIEW_MODULES = {"skarvel.views", "skarvel.views.terminal"}


def of_views(modules, importers, expected=frozenset()):
    """(the view modules and view dependencies loaded, those of `expected`
    loaded), leaving out what a module beyond skarvel imported first:
    urllib3 reads its package metadata, which loads csv, on every search."""
    foreign = {
        name
        for name, importer in importers.items()
        if (importer or "").partition(".")[0] != "skarvel"
    }
    found = {
        name
        for name in modules
        if (name.startswith("skarvel.views.") or name in VIEW_DEPENDENCIES)
        and name not in SHARED_VIEW_MODULES
        and name not in foreign
    }
    return found, set(expected) - foreign


@pytest.mark.parametrize(
    "view, args",
    [
        ("classic", []),
        ("classic", ["--details"]),
        ("list", ["--view", "list"]),
        ("json", ["--view", "json"]),
        ("csv", ["--view", "csv"]),
    ],
    ids=["classic", "classic details", "list", "json", "csv"],
)
def test_a_search_loads_only_its_own_view(skarvel_env, tmp_path, flight_service, view, args):
    # A service of its own, so that the built-in one's time zones do not count.
    code, modules, stdout, stderr, importers = loaded(
        ONE_WAY + ["--api-url", flight_service.url] + args, skarvel_env, tmp_path, importers=True
    )
    assert code in (0, None), stderr
    assert "OSL" in stdout
    found, expected = of_views(modules, importers, VIEW_MODULES[view])
    assert found == expected
    assert ("tabulate" in modules) == (view == "classic")


def test_a_calendar_loads_only_its_own_view(skarvel_env, tmp_path):
    code, modules, stdout, stderr, importers = loaded(
        ONE_WAY + ["--dates"], skarvel_env, tmp_path, importers=True
    )
    assert code in (0, None), stderr
    assert "OSL" in stdout
    found, expected = of_views(modules, importers, VIEW_MODULES["calendar"])
    assert found == expected


@pytest.mark.parametrize("args", [["--help"], ["show", "--help"], ["watch", "--help"]])
def test_help_loads_no_view(skarvel_env, tmp_path, args):
    code, modules, stdout, stderr, importers = loaded(args, skarvel_env, tmp_path, importers=True)
    assert code in (0, None), stderr
    assert "--help" in stdout
    assert of_views(modules, importers) == (set(), set())
    assert [name for name in VIEW_DEPENDENCIES if name in modules] == []
