"""Running the command: in this process through click's runner, or as a
process of its own, on the trips most tests search for."""

import datetime
import os
import subprocess
import sys

import click.testing

from skarvel.cli import command as cli

# What the command reads from the environment; no test sees the developer's own.
SKARVEL_VARIABLES = (
    "SKARVEL_API_URL",
    "SKARVEL_TIMEOUT",
    "SKARVEL_SOURCE",
    "DUFFEL_ACCESS_TOKEN",
    "SKARVEL_DUFFEL_URL",
    "SKARVEL_BIND",
    "SKARVEL_REDIS_URL",
    "SKARVEL_USERS_FILE",
    "SKARVEL_RATE_LIMIT",
    "SKARVEL_UPSTREAM_RATE",
    "SKARVEL_VIEW",
)


def future(days):
    return (datetime.date.today() + datetime.timedelta(days=days)).isoformat()


ROUND_TRIP = ["--from", "OSL", "--to", "FCO", "--depart", future(30), "--return", future(37)]
ONE_WAY = ["--from", "OSL", "--to", "FCO", "--depart", future(30) + ".." + future(32), "--one-way"]


def make_runner():
    try:
        return click.testing.CliRunner(mix_stderr=False)
    except TypeError:  # click 8.2 and later keep stderr apart by default
        return click.testing.CliRunner()


def run(args, service=None):
    if service is not None:
        args = ["--api-url", service.url] + list(args)
    return make_runner().invoke(cli.main, args)


# The line after the classic tables of a search that succeeded.
UTC_NOTE = "Times in the tables are UTC; --view list shows local times"


def without_utc_note(stderr):
    """`stderr` without the line that says the classic tables are in UTC."""
    return "".join(line for line in stderr.splitlines(True) if not line.startswith(UTC_NOTE))


def assert_one_error_line(stderr, fragment):
    lines = stderr.strip().splitlines()
    assert len(lines) == 1, stderr
    assert lines[0].startswith("Error: ") and fragment in lines[0], stderr
    assert "Traceback" not in stderr


def skarvel_process(args, env, **kwargs):
    return subprocess.Popen(
        [sys.executable, "-m", "skarvel"] + args,
        env=env,
        cwd=os.getcwd(),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
        **kwargs,
    )
