"""Where the views write and how: colour only for a terminal that may have
it, the width of the terminal, progress apart from the data."""

import os
import shutil
import sys
from typing import Optional

import click

# The narrowest width the views for people plan for.
MIN_WIDTH = 80
# The exit status of a command whose reader closed its output early (as
# `| head` does): the one click gives when it meets the closed pipe itself.
EXIT_READER_GONE = 1


def colour() -> Optional[bool]:
    """click's `color` argument: False when NO_COLOR is set (to anything but
    ""), else None, so that click styles a terminal and strips the styles for
    a pipe or a file."""
    return False if os.environ.get("NO_COLOR") else None


def width() -> int:
    """Columns of the terminal standard output goes to ($COLUMNS first); 80
    for a pipe, a file, or a terminal narrower than that."""
    return max(shutil.get_terminal_size((MIN_WIDTH, 24)).columns, MIN_WIDTH)


def style(text: str, **styles) -> str:
    return click.style(text, **styles) if styles else text


def write(text: str) -> None:
    """The data of a view, on standard output."""
    click.echo(text, color=colour())


def notice(text: str, **styles) -> None:
    """A line beside the data (progress, notices), on standard error."""
    click.secho(text, err=True, color=colour(), **styles)


def reader_gone() -> int:
    """After standard output's reader has gone: point it at the null device,
    so that nothing more fails on it, and give the exit status."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, AttributeError, ValueError):  # no file descriptor behind it
        pass
    return EXIT_READER_GONE
