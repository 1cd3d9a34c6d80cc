"""Which source the built-in service answers from, and what that source
needs (`skarvel.service.sources.SOURCES`).

The source comes from --source (or $SKARVEL_SOURCE), else 'source' in the
config file, else the first source whose credential is set, else the
default one. A credential comes from its variable, else its key in the
config file; it joins the run's redactor the moment it is read. A source's
base URL is its own unless its variable (meant for tests) names a usable
one.
"""

from typing import Optional

from ..common import config
from ..common.config import Value
from ..common.errors import UsageProblem
from ..common.redaction import Redactor
from ..service.sources import DEFAULT_SOURCE, SOURCES, names_text
from ..service.spec import Choice, SourceSpec

SOURCE_ENV = "SKARVEL_SOURCE"
SOURCE_KEY = "source"

__all__ = ["Choice", "SOURCE_ENV", "SOURCE_KEY", "choose", "spec_of"]


def spec_of(choice: Choice) -> SourceSpec:
    return SOURCES[choice.name]


def read_credential(spec: SourceSpec, redact: Redactor) -> Optional[Value]:
    """The credential of `spec` with its origin, masked from here on; None if none is set."""
    credential = spec.credential
    if credential is None:
        return None
    found = config.env_value(credential.env) or config.text_value(credential.key)
    if found is None:
        return None
    redact.add_secret(found.value)
    try:
        spec.check_credential(found.value)
    except ValueError as exc:
        raise UsageProblem("{}: the {} {}".format(found.origin, credential.title, exc)) from None
    return found


def base_url(spec: SourceSpec) -> Optional[str]:
    found = config.env_value(spec.base_url_env) if spec.base_url_env else None
    try:
        return spec.base_url(found.value if found is not None else None)
    except ValueError as exc:
        raise UsageProblem(
            "{}: {!r} {}".format(spec.base_url_env, found.value if found else None, exc)
        ) from None


def choose(given: Optional[Value], redact: Redactor) -> Choice:
    """The source of the built-in service for this run; UsageProblem naming
    the option, variable or file at fault."""
    found = given or config.text_value(SOURCE_KEY)
    credential = None
    if found is None:
        for spec in SOURCES.values():
            credential = read_credential(spec, redact)
            if credential is not None:
                found = Value(spec.name, credential.origin)
                break
        else:
            found = Value(DEFAULT_SOURCE, "the default")
    name = found.value.strip().lower() if isinstance(found.value, str) else ""
    if name not in SOURCES:
        raise UsageProblem(
            "{}: {!r} is not a source; choose {}".format(
                found.origin, found.value, names_text(" or ")
            )
        )
    spec = SOURCES[name]
    if spec.credential is None:
        return Choice(name, found.origin)
    if credential is None:
        credential = read_credential(spec, redact)
    if credential is None:
        raise UsageProblem(
            "{}: the {} source needs an access token; put one in {} or as {!r} in {} ({})".format(
                found.origin,
                spec.title,
                spec.credential.env,
                spec.credential.key,
                config.config_path(),
                spec.credential.advice,
            )
        )
    return Choice(name, found.origin, credential, base_url(spec))
