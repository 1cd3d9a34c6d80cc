"""Where the views write and how: colour only for a terminal that may have
it, the width of the terminal, progress apart from the data."""

import io
import os
import shutil
import sys
from typing import Iterable, Optional

import click

# The narrowest width the views for people plan for.
MIN_WIDTH = 80


def colour() -> Optional[bool]:
    """click's `color` argument: the command's choice (--color, --no-color,
    NO_COLOR) where it made one, else None, so that click styles a terminal
    and strips the styles for a pipe or a file."""
    context = click.get_current_context(silent=True)
    if context is not None and context.color is not None:
        return context.color
    return False if os.environ.get("NO_COLOR") else None


def width() -> int:
    """Columns of the terminal standard output goes to ($COLUMNS first); 80
    for a pipe, a file, or a terminal narrower than that."""
    return max(shutil.get_terminal_size((MIN_WIDTH, 24)).columns, MIN_WIDTH)


def style(text: str, **styles) -> str:
    return click.style(text, **styles) if styles else text


def write(text: str) -> None:
    """The data of a view, on standard output."""
    stream = sys.stdout
    raw = getattr(stream, "buffer", None)
    if isinstance(raw, io.RawIOBase):
        _write_whole(stream, raw, text)
    else:
        click.echo(text, color=colour())


# What the views for scripts gather before each write: few writes, and
# little held at a time.
PART_BYTES = 1 << 16


def write_parts(parts: Iterable[str]) -> None:
    """The data of a view made in parts, on standard output as `write` would
    write their whole: each block written as it is gathered, so that the
    whole is never held."""
    stream = sys.stdout
    raw = getattr(stream, "buffer", None)
    unbuffered = isinstance(raw, io.RawIOBase)
    gathered: list = []
    size = 0
    for part in parts:
        gathered.append(part)
        size += len(part)
        if size >= PART_BYTES:
            _write_block(stream, raw, unbuffered, "".join(gathered))
            gathered, size = [], 0
    gathered.append("\n")
    _write_block(stream, raw, unbuffered, "".join(gathered))


def _write_block(stream, raw, unbuffered: bool, text: str) -> None:
    if unbuffered:
        _write_whole(stream, raw, text, end="")
    else:
        click.echo(text, nl=False, color=colour())


def _write_whole(stream, raw: io.RawIOBase, text: str, end: str = "\n") -> None:
    """Write to an unbuffered standard output (python -u, PYTHONUNBUFFERED)
    byte for byte: its text layer drops whatever a short write leaves, so a
    reader that went away midway would go unnoticed. The write after a
    short one fails with the pipe's error, as a buffered flush does."""
    styled = colour()
    if styled is None:
        styled = stream.isatty()
    if not styled:
        text = click.unstyle(text)
    stream.flush()
    data = memoryview((text + end).encode(stream.encoding, stream.errors or "strict"))
    while data:
        written = raw.write(data)
        if not written:  # nothing taken: no progress to wait for
            raise OSError("standard output took none of {} bytes".format(len(data)))
        data = data[written:]


def notice(text: str, **styles) -> None:
    """A line beside the data (progress, notices), on standard error."""
    click.secho(text, err=True, color=colour(), **styles)
