"""skarvel: flight search from the terminal."""

__version__ = "0.1.0"


def version_line() -> str:
    """What `skarvel --version` prints: skarvel's version and the interpreter's."""
    import sys

    return "skarvel {} (Python {})".format(
        __version__, ".".join(str(part) for part in sys.version_info[:3])
    )
