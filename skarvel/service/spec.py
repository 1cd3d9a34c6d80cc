"""How a source of the built-in service describes itself to the rest of
skarvel: its name, what it needs (a credential, a base URL), how messages
name it and how its failures read. The command's options, notices and
error lines are made from these descriptions, so that naming a source is
its own package's business.

A description is cheap to import: the source itself (`factory`) is
imported only when it serves.
"""

from typing import TYPE_CHECKING, Any, NamedTuple, Optional

if TYPE_CHECKING:
    from ..common.config import Value
    from ..common.errors import SkarvelError


class Credential(NamedTuple):
    """A secret a source needs, and where it is read from."""

    env: str  # the environment variable, read first
    key: str  # the key in config.json
    title: str  # how messages name it: "the <title> is not a token"
    advice: str  # said when it is missing: where to get one


class Choice(NamedTuple):
    """The source of the built-in service for one run: its name, where that
    came from, and the credential (with its origin) and base URL it uses."""

    name: str
    origin: str
    credential: Optional["Value"] = None
    base_url: Optional[str] = None


class SourceSpec:
    """The description of one source. Subclasses set the attributes and
    override the hooks their source needs."""

    name = ""
    # How messages name the source: "the <title> source needs an access token".
    title = ""
    # "module:class" of the source itself.
    factory = ""
    # What it answers with, for help texts: "synthetic demo schedules".
    summary = ""
    # How messages name the built-in service answering from it.
    builtin_name = ""
    # Who priced the answer, in the currency notice; None: the service's name.
    price_teller: Optional[str] = None
    credential: Optional[Credential] = None
    # A variable that points the source at another address (for tests).
    base_url_env: Optional[str] = None

    def help_phrase(self) -> str:
        """The summary, with where its credential goes."""
        if self.credential is None:
            return self.summary
        return "{} (token in {})".format(self.summary, self.credential.env)

    def check_credential(self, value: Any) -> None:
        """ValueError, whose text never holds `value`, if it cannot be used."""

    def base_url(self, given: Optional[str]) -> Optional[str]:
        """The base URL to use: `given` (from `base_url_env`) checked, or the
        source's own; ValueError naming what is wrong with `given`."""
        return None

    def options(self, choice: Choice, timeout: float) -> dict:
        """The keyword arguments of `factory` for `choice`."""
        return {}

    def first_line(self, choice: Choice) -> str:
        """The line a search answered by the built-in service opens with."""
        raise NotImplementedError

    def serving_line(self, source: Any, url: str) -> str:
        """What the standalone service prints once it listens on `url`."""
        raise NotImplementedError

    def exposed(self) -> str:
        """What other machines can do when the standalone service listens
        beyond loopback: "reach this demo service"."""
        raise NotImplementedError

    def failure(
        self, response: Any, run: Any, text: str, option: Optional[str]
    ) -> "Optional[SkarvelError]":
        """The failure for an error answer of the built-in service answering
        from this source, whose sentence is `text` and the option at fault
        `option`; None where the general wording fits."""
        return None
