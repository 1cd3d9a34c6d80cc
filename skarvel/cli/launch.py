"""The installed `skarvel` command.

`skarvel --version` alone is answered here, before click or anything of a
search is loaded: it is the one invocation that needs none of them. Every
other one goes to the click command in `skarvel.cli`.
"""

import gc
import os
import sys

from .. import version_line

# click's shell completion runs when this is set, whatever the arguments.
COMPLETE_VAR = "_SKARVEL_COMPLETE"


def main() -> None:
    if sys.argv[1:] == ["--version"] and COMPLETE_VAR not in os.environ:
        sys.exit(show_version())
    # One command, then the process ends. Nearly everything it makes lives
    # to the end or is freed by its reference count, so the collector's
    # passes find next to nothing to free; and at exit the interpreter need
    # not search the heap for cycles the system frees anyway. (Files are
    # written and closed before; standard output is flushed at exit as ever.)
    gc.disable()
    try:
        from .command import main as command

        command(prog_name="skarvel")
    finally:
        gc.freeze()


def show_version() -> int:
    """Print the version line as `click.echo` would; the exit status."""
    if sys.stdout is None:  # no standard output at all
        return 0
    try:
        sys.stdout.write(version_line() + "\n")
        sys.stdout.flush()
    except BrokenPipeError:
        # As the command does for a reader that went away: quietly, and
        # nothing more written at exit.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
        from ..common.exits import ExitStatus

        return ExitStatus.BROKEN_PIPE
    except OSError as exc:
        sys.stderr.write("Error: cannot write the version: {}\n".format(exc.strerror or exc))
        return 1  # ExitStatus.FAILED, without loading enum for every --version
    return 0
