"""The Quick start's demo script: it installs only when the tree changed
since its last install, runs the one demo search, and leaves nothing behind."""

import os
import shutil
import stat
import subprocess
import sys

import pytest

SCRIPT = os.path.join(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "scripts", "demo"
)

FAKE_PYTHON = """#!/bin/sh
if [ "$1" = "-m" ] && [ "$2" = "pip" ]; then echo "pip $*" >> "$DEMO_LOG"; exit 0; fi
exec {python} "$@"
"""
# Stands in for the installed command: says what it was given, and uses its config folder.
FAKE_SKARVEL = """#!/bin/sh
echo "skarvel $*" >> "$DEMO_LOG"
echo "$XDG_CONFIG_HOME" >> "$DEMO_LOG"
mkdir -p "$XDG_CONFIG_HOME/skarvel" && echo '{{}}' > "$XDG_CONFIG_HOME/skarvel/previous_search.json"
echo "the tables"
exit {code}
"""


def executable(path, text):
    with open(path, "w") as stream:
        stream.write(text)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)


@pytest.fixture
def checkout(tmp_path):
    """A tree with the demo script and a .venv whose pip and skarvel are fakes."""
    root = tmp_path / "tree"
    (root / "scripts").mkdir(parents=True)
    shutil.copy(SCRIPT, str(root / "scripts" / "demo"))
    (root / "skarvel").mkdir()
    (root / "skarvel" / "__init__.py").write_text("")
    (root / "pyproject.toml").write_text("[project]\n")
    (root / ".venv" / "bin").mkdir(parents=True)
    executable(str(root / ".venv" / "bin" / "python"), FAKE_PYTHON.format(python=sys.executable))
    return root


def demo(root, tmp_path, code=0):
    executable(str(root / ".venv" / "bin" / "skarvel"), FAKE_SKARVEL.format(code=code))
    log = tmp_path / "log"
    if log.exists():
        log.unlink()
    env = dict(os.environ, DEMO_LOG=str(log), TMPDIR=str(tmp_path))
    env.pop("SKARVEL_DEMO_CONFIG", None)
    done = subprocess.run(
        [str(root / "scripts" / "demo")], env=env, stdout=subprocess.PIPE, timeout=120
    )
    return done.returncode, done.stdout.decode(), log.read_text().splitlines()


def test_installs_only_when_the_tree_changed_and_leaves_no_folder_behind(checkout, tmp_path):
    before = set(os.listdir(str(tmp_path)))
    code, out, log = demo(checkout, tmp_path)
    assert code == 0 and out == "the tables\n"
    assert [line for line in log if line.startswith("pip")] == [
        "pip -m pip install -q --upgrade pip",
        "pip -m pip install -q {}".format(checkout),
    ]
    command = next(line for line in log if line.startswith("skarvel "))
    assert command.startswith("skarvel --from OSL --to FCO --depart ")
    assert command.endswith(" --rows 3 --details")
    config = log[-1]
    assert config.startswith(str(tmp_path)) and not os.path.exists(config)
    # Nothing changed: no install.
    code, out, log = demo(checkout, tmp_path, code=4)
    assert code == 4 and out == "the tables\n"
    assert not [line for line in log if line.startswith("pip")]
    # A source changed: installed again.
    (checkout / "skarvel" / "__init__.py").write_text("# changed\n")
    _, _, log = demo(checkout, tmp_path)
    assert [line for line in log if line.startswith("pip")][-1].startswith(
        "pip -m pip install -q /"
    )
    assert set(os.listdir(str(tmp_path))) - before == {"log"}
