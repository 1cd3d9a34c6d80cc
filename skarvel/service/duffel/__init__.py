"""The Duffel source: real airline offers from Duffel's flight-offers API.

`source` is the source itself (`client`, `plan`, `translate`, `ranking`
behind it), `failures` how its error answers read at the command; this
module only describes it, and imports none of them.
"""

from typing import Any, Optional

from ..spec import Choice, Credential, SourceSpec

# How the first line of a search names the token's mode.
MODE_TEXTS = {
    "test": "test mode: offers of Duffel's test airline and airline sandboxes, not for sale",
    "live": "live mode: real airline offers; each search counts for the token's "
    "search-to-book ratio",
    None: "a token of neither test nor live mode",
}


class DuffelSpec(SourceSpec):
    name = "duffel"
    title = "Duffel"
    factory = "skarvel.service.duffel.source:DuffelSource"
    summary = "real offers from Duffel"
    builtin_name = "Duffel (through the built-in service)"
    price_teller = "Duffel"
    credential = Credential(
        env="DUFFEL_ACCESS_TOKEN",
        key="duffel_token",
        title="Duffel access token",
        advice="a test token from Duffel's dashboard starts with duffel_test_",
    )
    base_url_env = "SKARVEL_DUFFEL_URL"

    def check_credential(self, value: Any) -> None:
        from .access import check_token

        check_token(value)

    def base_url(self, given: Optional[str]) -> Optional[str]:
        from .access import DUFFEL_URL, check_base_url

        return DUFFEL_URL if given is None else check_base_url(given)

    def options(self, choice: Choice, timeout: float) -> dict:
        assert choice.credential is not None
        return {"token": choice.credential.value, "base_url": choice.base_url, "timeout": timeout}

    def first_line(self, choice: Choice) -> str:
        from .access import token_mode

        assert choice.credential is not None
        return (
            "[i] Searching real flights with Duffel through the built-in service ({}).....".format(
                MODE_TEXTS[token_mode(choice.credential.value)]
            )
        )

    def serving_line(self, source: Any, url: str) -> str:
        return "Flight search with real offers from Duffel ({}) on {}  (Ctrl-C stops)".format(
            MODE_TEXTS[source.mode], url
        )

    def exposed(self) -> str:
        return "search Duffel with your access token"

    def failure(self, response: Any, run: Any, text: str, option: Optional[str]):
        from .failures import failure

        return failure(response, run, text, option)


SOURCE = DuffelSpec()
