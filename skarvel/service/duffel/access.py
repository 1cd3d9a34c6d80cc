"""What may carry a Duffel token: the token itself checked, its mode, and
the base URLs it may travel to."""

import ipaddress
import re
from typing import Any, Optional
from urllib.parse import urlsplit

DUFFEL_URL = "https://api.duffel.com"
# A token as Duffel's dashboard makes it: visible ASCII, nothing to break a header.
TOKEN = re.compile(r"[\x21-\x7e]+\Z")
MODES = ("test", "live")


def check_token(token: Any) -> str:
    """`token` if it can go into an Authorization header, else ValueError
    (whose text never holds the token)."""
    if not isinstance(token, str) or not TOKEN.match(token):
        raise ValueError("is not a token: it must be one word of visible characters")
    return token


def token_mode(token: str) -> Optional[str]:
    """ "test" or "live" from the token's prefix; None for another prefix."""
    for mode in MODES:
        if token.startswith("duffel_{}_".format(mode)):
            return mode
    return None


def check_base_url(url: str) -> str:
    """`url` without a trailing slash if it may carry the token: https, or
    plain http to a loopback address; ValueError otherwise."""
    try:
        parts = urlsplit(url)
        host = parts.hostname or ""
        port_ok = parts.port is None or parts.port > 0
    except ValueError:
        parts, host, port_ok = None, "", False
    if (
        parts is None
        or not host
        or not port_ok
        or parts.query
        or parts.fragment
        or "@" in parts.netloc
    ):
        raise ValueError("is not a URL of the form https://host[:port][/path]")
    if parts.scheme == "https":
        return url.rstrip("/")
    if parts.scheme == "http" and _is_loopback(host):
        return url.rstrip("/")
    raise ValueError(
        "must be an https:// URL, or http:// to a loopback address (127.0.0.1, ::1, localhost), "
        "so that the token never travels in the clear"
    )


def _is_loopback(host: str) -> bool:
    if host.lower() == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False
