"""The users of a service and their tokens.

The users file (JSON, mode 0600, written whole or not at all) keeps, for
each user, only a salted PBKDF2-HMAC-SHA256 hash of the token; the token
itself is printed once, when the user is added. A request names its user
with HTTP Basic credentials: the user name and the token as password.
"""

import base64
import binascii
import hashlib
import hmac
import json
import os
import re
import secrets
import stat
import threading
from typing import Dict, List, Optional, Tuple

from ..common import files, reading

NAME_PATTERN = re.compile(r"[A-Za-z0-9][A-Za-z0-9._-]{0,63}\Z", re.ASCII)
KDF = "pbkdf2_sha256"
ITERATIONS = 120_000
SALT_BYTES = 16
TOKEN_BYTES = 32
FILE_MODE = 0o600
# A users file larger than this is not one.
MAX_FILE_BYTES = 1 << 20
# The longest Authorization header read.
MAX_HEADER = 512


class UsersProblem(Exception):
    """The users file or a user name cannot be used; the message names which."""


def derive(token: str, salt: bytes, iterations: int = ITERATIONS) -> bytes:
    return hashlib.pbkdf2_hmac("sha256", token.encode("utf-8"), salt, iterations)


def check_name(name: str) -> str:
    if not NAME_PATTERN.match(name or ""):
        raise UsersProblem(
            "{!r} is not a user name: 1 to 64 ASCII letters, digits, '.', '_' or '-', "
            "starting with a letter or digit".format(name)
        )
    return name


def read_file(path: str) -> Dict[str, dict]:
    """The users of `path`; {} if it does not exist; UsersProblem if it cannot be read."""
    try:
        data = reading.read_capped(path, MAX_FILE_BYTES)
    except FileNotFoundError:
        return {}
    except reading.NotReadable as refused:
        raise UsersProblem("the users file {} {}".format(path, refused.reason)) from None
    except OSError as error:
        raise UsersProblem(
            "cannot read the users file {}: {}".format(path, error.strerror or error)
        ) from None
    try:
        document = json.loads(data.decode("utf-8"))
        users = document["users"]
        if not isinstance(users, dict):
            raise TypeError
        for name, entry in users.items():
            check_name(name)
            if entry.get("kdf") != KDF:
                raise ValueError
            bytes.fromhex(entry["salt"]), bytes.fromhex(entry["hash"])
            if not isinstance(entry["iterations"], int) or entry["iterations"] < 1:
                raise ValueError
    except (ValueError, KeyError, TypeError, AttributeError, UsersProblem):
        raise UsersProblem("the users file {} is not one skarvel wrote".format(path)) from None
    return users


def write_file(path: str, users: Dict[str, dict]) -> None:
    files.write_json_atomically(path, {"users": users}, FILE_MODE)


def add_user(path: str, name: str) -> str:
    """Add `name` to the users file with a new token; the token, which is kept nowhere."""
    check_name(name)
    users = read_file(path)
    if name in users:
        raise UsersProblem("user {!r} is already in {}; remove it first".format(name, path))
    token = secrets.token_urlsafe(TOKEN_BYTES)
    salt = os.urandom(SALT_BYTES)
    users[name] = {
        "kdf": KDF,
        "iterations": ITERATIONS,
        "salt": salt.hex(),
        "hash": derive(token, salt).hex(),
    }
    write_file(path, users)
    return token


def remove_user(path: str, name: str) -> None:
    users = read_file(path)
    if name not in users:
        raise UsersProblem("user {!r} is not in {}".format(name, path))
    del users[name]
    write_file(path, users)


def list_users(path: str) -> List[str]:
    return sorted(read_file(path))


def basic_credentials(header: Optional[str]) -> Optional[Tuple[str, str]]:
    """(user, password) of a Basic Authorization header, or None."""
    if not header or len(header) > MAX_HEADER:
        return None
    scheme, _, value = header.strip().partition(" ")
    if scheme.lower() != "basic":
        return None
    try:
        text = base64.b64decode(value.strip(), validate=True).decode("utf-8")
    except (binascii.Error, ValueError):
        return None
    user, colon, password = text.partition(":")
    if not colon:
        return None
    return user, password


class Users:
    """The users of a users file, read again when the file changes."""

    def __init__(self, path: str) -> None:
        self.path = path
        self._lock = threading.Lock()
        self._stamp: Optional[Tuple[float, int, int]] = None
        self._users: Dict[str, dict] = {}
        # Tokens already checked, as HMACs under a key of this process's:
        # each request need not pay for the key derivation again.
        self._key = os.urandom(32)
        self._checked: Dict[str, bytes] = {}
        self._dummy_salt = os.urandom(SALT_BYTES)
        self.reload()
        mode = stat.S_IMODE(os.stat(path).st_mode)
        if mode & 0o077:
            raise UsersProblem(
                "the users file {} may be read by others (mode {:o}); chmod 600 it".format(
                    path, mode
                )
            )

    def reload(self) -> None:
        try:
            info = os.stat(self.path)
        except OSError as error:
            raise UsersProblem(
                "cannot read the users file {}: {}".format(self.path, error.strerror or error)
            ) from None
        stamp = (info.st_mtime, info.st_size, info.st_ino)
        if stamp == self._stamp:
            return
        users = read_file(self.path)
        with self._lock:
            self._users = users
            self._checked = {}
            self._stamp = stamp

    def names(self) -> List[str]:
        return sorted(self._users)

    def check(self, header: Optional[str]) -> Optional[str]:
        """The user a request's Authorization header names, if its token is
        right; None otherwise, in the same time for an unknown user as for a
        wrong token."""
        try:
            self.reload()
        except UsersProblem:
            pass  # the file went away or broke mid-run: the users read before stay
        credentials = basic_credentials(header)
        if credentials is None:
            return None
        name, token = credentials
        with self._lock:
            entry = self._users.get(name)
            checked = self._checked.get(name)
        mac = hmac.new(self._key, token.encode("utf-8", "replace"), hashlib.sha256).digest()
        if checked is not None and entry is not None:
            return name if hmac.compare_digest(checked, mac) else None
        if entry is None:
            derive(token, self._dummy_salt)  # as long as a known user's check
            return None
        try:
            expected = bytes.fromhex(entry["hash"])
            got = derive(token, bytes.fromhex(entry["salt"]), entry["iterations"])
        except UnicodeEncodeError:
            return None
        if not hmac.compare_digest(expected, got):
            return None
        with self._lock:
            self._checked[name] = mac
        return name
