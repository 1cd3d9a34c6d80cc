"""What differs between the click versions skarvel runs on (7.1 and newer)."""

from typing import Optional

import click


def parameter_source(ctx: click.Context, name: str) -> Optional[str]:
    """Where the value of parameter `name` came from ("COMMANDLINE",
    "ENVIRONMENT", "DEFAULT", ...); None on click 7, which does not say."""
    source = getattr(ctx, "get_parameter_source", None)
    if source is None:
        return None
    return getattr(source(name), "name", None)


def from_environment(ctx: Optional[click.Context], name: str) -> bool:
    """Whether parameter `name` took its value from its environment variable."""
    return ctx is not None and parameter_source(ctx, name) == "ENVIRONMENT"
