"""Secrets of service URLs kept off the terminal: user names, passwords and
the values of a URL's own query parameters (access tokens)."""

import re
from typing import List, Optional, Tuple
from urllib.parse import urlsplit, urlunsplit

MASK = "***"
# A query value or password at least this long is masked wherever it
# appears (a service may echo it alone); shorter ones only where they stand
# in a URL, since they could be any word.
MIN_BARE_SECRET = 8
# "scheme://user:password@" in any URL of a message, record or traceback.
USERINFO = re.compile(r"(?<=://)[^/\s@'\"]+@")


def redact_url(url):
    """`url` with its user name, password and query values masked as ***."""
    if not isinstance(url, str):
        return url
    try:
        parts = urlsplit(url)
    except ValueError:
        return USERINFO.sub(MASK + "@", url)
    netloc = parts.netloc
    if "@" in netloc:
        netloc = MASK + "@" + netloc.rpartition("@")[2]
    query = (
        "&".join(_masked_parameter(part) for part in parts.query.split("&")) if parts.query else ""
    )
    return urlunsplit((parts.scheme, netloc, parts.path, query, parts.fragment))


def _masked_parameter(part: str) -> str:
    name, equals, _ = part.partition("=")
    return name + "=" + MASK if equals else MASK


def service_location(url: Optional[str]) -> str:
    """Scheme, host and path of a service URL for messages, credentials masked, no query."""
    if not url:
        return ""
    redacted = redact_url(url)
    try:
        parts = urlsplit(redacted)
    except ValueError:
        return redacted
    return "{}://{}{}".format(parts.scheme, parts.netloc, parts.path)


class Redactor:
    """Masks the secrets of service URLs in text for the terminal.

    Any "user:password@" of a URL becomes "***@"; the query parameters that
    the service URL itself carries (an access token, say) keep their names
    and lose their values wherever they appear, for instance in the request
    line that the HTTP client logs. Other secrets (a token of a source) are
    masked wherever they appear.
    """

    def __init__(self) -> None:
        self._secrets: List[Tuple[str, str]] = []

    def add_url(self, url: str) -> None:
        try:
            parts = urlsplit(url)
        except ValueError:
            return
        userinfo = parts.netloc.rpartition("@")[0]
        if userinfo:
            self._add(userinfo, MASK)
            self._add_bare(userinfo.partition(":")[2])
        for part in filter(None, parts.query.split("&")):
            name, equals, value = part.partition("=")
            if equals and value:
                self._add(part, name + "=" + MASK)
                self._add_bare(value)
            elif not equals:  # a bare token: mask it only where it stands as a parameter
                for mark in "?&":
                    self._add(mark + part, mark + MASK)

    def _add_bare(self, value: str) -> None:
        if len(value) >= MIN_BARE_SECRET:
            self._add(value, MASK)

    def add_secret(self, secret: str) -> None:
        if secret:
            self._add(secret, MASK)

    def _add(self, secret: str, mask: str) -> None:
        self._secrets.append((secret, mask))
        # Longer first, so that "a=12" is not masked half by "a=1".
        self._secrets.sort(key=lambda pair: -len(pair[0]))

    def has_secrets(self) -> bool:
        return bool(self._secrets)

    def holds_secret(self, text: str) -> bool:
        """Whether `text` holds a secret this redactor was given."""
        return any(secret in text for secret, _ in self._secrets)

    def __call__(self, text: str) -> str:
        text = USERINFO.sub(MASK + "@", text)
        for secret, mask in self._secrets:
            text = text.replace(secret, mask)
        return text
