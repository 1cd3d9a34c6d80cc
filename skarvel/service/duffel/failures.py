"""Error answers of the built-in service while it answers from Duffel,
told apart by status: each cause gets its own line and exit code.

- 401/403: Duffel refused the token: exit 2, naming where the token came
  from (the variable, or the config file and key) as the thing to fix;
- 400: the search's own input was refused (Duffel's validation, a date
  window beyond the bound of offer requests): exit 2;
- 429: Duffel's rate limit: exit 1, saying when to try again;
- 502/504: Duffel failed, answered something unreadable or timed out: exit 1.

Other statuses, and every other source, get the general message of
`skarvel.search.response.error_for_status`.
"""

from typing import Optional

from ...common.errors import ServiceError, SkarvelError, UsageProblem


def retry_after(response) -> Optional[int]:
    value = (response.headers.get("Retry-After") or "").strip()
    return int(value) if value.isdigit() else None


def failure(response, run, text: str, option: Optional[str]) -> Optional[SkarvelError]:
    """The failure for an error answer of the built-in service answering from
    Duffel, whose sentence is `text` and the option at fault `option`; None
    for another status."""
    status = response.status_code
    said = text or "Duffel gave no reason"
    if status in (401, 403):
        token = run.choice.credential
        return UsageProblem(
            "{}: {}; put a valid Duffel access token there (made in Duffel's dashboard)".format(
                token.origin, said
            )
        )
    if status == 400:
        return UsageProblem("{}; check {}".format(said, option) if option else said)
    if status == 429:
        wait = retry_after(response)
        if wait is not None and "try again" not in said:
            said += "; try again in {} seconds".format(wait)
        return ServiceError(said)
    if status == 504:
        return ServiceError("{}; try again later or raise --timeout".format(said))
    if status == 502:
        return ServiceError(said)
    return None
