"""What gets distributed: the installed metadata, the sdist check of
scripts/check-sdist, and the wheel builds the cibuildwheel configuration
in pyproject.toml asks for."""

import glob
import os
import subprocess
import sys
from email.parser import Parser
from importlib.machinery import SourceFileLoader
from importlib.util import module_from_spec, spec_from_loader

import pytest

import skarvel

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def installed_metadata():
    """The METADATA of the installed distribution that holds the imported
    skarvel package (3.7 has no importlib.metadata: read it from beside the
    package)."""
    site = os.path.dirname(os.path.dirname(os.path.realpath(skarvel.__file__)))
    found = glob.glob(os.path.join(site, "skarvel-*.dist-info", "METADATA"))
    assert len(found) == 1, "no single skarvel dist-info beside %s: %s" % (skarvel.__file__, found)
    with open(found[0], encoding="utf-8") as handle:
        return Parser().parse(handle)


def test_installed_version_is_the_package_version():
    assert installed_metadata()["Version"] == skarvel.__version__
    if sys.version_info >= (3, 8):
        from importlib import metadata

        assert metadata.version("skarvel") == skarvel.__version__


# ---------------------------------------------------------------------------
# scripts/check-sdist


@pytest.fixture(scope="module")
def check_sdist():
    loader = SourceFileLoader("check_sdist", os.path.join(ROOT, "scripts", "check-sdist"))
    module = module_from_spec(spec_from_loader("check_sdist", loader))
    loader.exec_module(module)
    return module


TRACKED = {
    "pyproject.toml",
    "CMakeLists.txt",
    "README.md",
    ".gitignore",
    "src/core/text.cpp",
    "skarvel/__init__.py",
    "tests/test_cli.py",
}


def sdist_members(names):
    top = "skarvel-1.2.3"
    members = [(top, False)]
    for name in names:
        folder = os.path.dirname(name)
        while folder:
            members.append((top + "/" + folder, False))
            folder = os.path.dirname(folder)
        members.append((top + "/" + name, True))
    return members


@pytest.mark.parametrize(
    "extra, removed, expected",
    [
        ([], [], []),
        (
            ["skarvel/__pycache__/cli.cpython-311.pyc"],
            [],
            ["skarvel/__pycache__/: a __pycache__ folder"],
        ),
        ([".venv-test/bin/python", ".venv-test/pyvenv.cfg"], [], [".venv-test/: a .venv* folder"]),
        (["build/cp37-abi3-linux_x86_64/CMakeCache.txt"], [], ["build/: a build folder"]),
        (["skarvel/towerdesk.abi3.so"], [], ["skarvel/towerdesk.abi3.so: a *.so file"]),
        (
            ["tests/.hypothesis/examples/x", "tests/.hypothesis/examples/y"],
            [],
            ["tests/.hypothesis/: a .hypothesis folder"],
        ),
        (["dist/skarvel-1.2.3.tar.gz"], [], ["dist/: a dist folder"]),
        ([], ["src/core/text.cpp"], ["src/core/text.cpp is tracked and read by the build"]),
        ([], ["CMakeLists.txt"], ["CMakeLists.txt is missing"]),
        (["notes.txt"], [], ["notes.txt is not tracked by git"]),
    ],
    ids=[
        "clean",
        "bytecode cache",
        "virtual environment",
        "build folder",
        "compiled module",
        "nested cache",
        "built package",
        "missing source",
        "missing build file",
        "untracked file",
    ],
)
def test_check_sdist_names_what_must_not_ship_and_what_is_missing(
    check_sdist, extra, removed, expected
):
    names = (TRACKED - set(removed)) | set(extra) | {"PKG-INFO"}
    # What git tracks here is what the tree holds, but an untracked notes.txt.
    tracked = (TRACKED | set(extra)) - {"notes.txt"}
    found = check_sdist.problems(sdist_members(sorted(names)), "1.2.3", tracked)
    assert len(found) == len(expected), found
    for problem, text in zip(found, expected):
        assert text in problem


def test_check_sdist_without_git_still_rejects_caches(check_sdist):
    names = sorted(TRACKED | {"PKG-INFO", "skarvel/__pycache__/x.pyc", "notes.txt"})
    found = check_sdist.problems(sdist_members(names), "1.2.3", None)
    assert len(found) == 1 and "__pycache__" in found[0], found


def test_check_sdist_rejects_files_outside_the_top_folder(check_sdist):
    members = sdist_members(sorted(TRACKED | {"PKG-INFO"})) + [("skarvel-1.2.2/x.py", True)]
    found = check_sdist.problems(members, "1.2.3", TRACKED)
    assert found == ["skarvel-1.2.2/x.py is outside the top folder skarvel-1.2.3/"]


# ---------------------------------------------------------------------------
# [tool.cibuildwheel]: one abi3 build per platform and architecture, on its
# oldest interpreter (arm64 macOS has none older than 3.8).


@pytest.mark.parametrize(
    "platform, arch, expected",
    [
        ("linux", "x86_64", ["cp37-manylinux_x86_64", "cp37-musllinux_x86_64"]),
        ("linux", "aarch64", ["cp37-manylinux_aarch64", "cp37-musllinux_aarch64"]),
        ("macos", "x86_64", ["cp37-macosx_x86_64"]),
        ("macos", "arm64", ["cp38-macosx_arm64"]),
        ("windows", "AMD64", ["cp37-win_amd64"]),
    ],
)
def test_cibuildwheel_builds_one_wheel_per_platform_and_arch(platform, arch, expected):
    pytest.importorskip("cibuildwheel")
    # Only the configuration in pyproject.toml decides, not the caller's CIBW_*.
    env = {name: value for name, value in os.environ.items() if not name.startswith("CIBW_")}
    result = subprocess.run(
        [sys.executable, "-m", "cibuildwheel", "--print-build-identifiers"]
        + ["--platform", platform, "--archs", arch, ROOT],
        cwd=ROOT,
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == expected, result.stderr
