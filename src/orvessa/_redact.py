"""Keeping credentials out of what the library logs or shows: store, tracking and service addresses.

The user information of an address is what lies between "//" and its "@": a user name (no "/", ":"
or "@" in it), then optionally ":" and a password that runs to the last "@" before the next blank.
Passwords are often pasted unencoded, so a "/", "?", "#", ":" or even "@" in one must not end it
early (a general URL parser would end the authority at the first "/" and show the rest).
"""

from __future__ import annotations

import dataclasses
import re
from collections.abc import Iterable
from typing import Any
from urllib.parse import unquote

# The user information after "//": a user name, then a password up to the last "@" of the word.
_USERINFO_OF_ADDRESS = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*://([^/:@\s]*(?::\S*)?)@")
_USER_NAME = re.compile(r"[^/:@]*")
_BLANKS = re.compile(r"(\s+)")


def url_userinfo(uri: str) -> str:
    """The ``user:password`` part of an address, or empty text."""
    match = _USERINFO_OF_ADDRESS.match(uri)
    return match.group(1) if match else ""


def redact_url(uri: str | None) -> str | None:
    """The address with any user name and password of its network location masked as ``***``."""
    if not isinstance(uri, str) or not uri:
        return uri
    userinfo = url_userinfo(uri)
    return uri.replace(userinfo + "@", "***@", 1) if userinfo else uri


def redact_userinfo(text: str, addresses: Iterable[str | None]) -> str:
    """Text (an error message) with the user information of each given address masked as ``***``
    wherever it stands; an address that is not text, or has no user information, changes nothing."""
    for address in addresses:
        userinfo = url_userinfo(address) if isinstance(address, str) else ""
        if userinfo:
            # Also as a driver may print it, percent-escapes decoded.
            for form in dict.fromkeys((userinfo, unquote(userinfo))):
                text = text.replace(form, "***")
    return text


def redacted_repr(record: Any, address_fields: Iterable[str]) -> str:
    """A dataclass record's text form, ``Name(field=value, ...)`` in field order, with each named
    address field shown through ``redact_url``."""
    shown = {item.name: getattr(record, item.name) for item in dataclasses.fields(record)}
    for name in address_fields:
        shown[name] = redact_url(shown[name])
    return f"{type(record).__name__}({', '.join(f'{name}={value!r}' for name, value in shown.items())})"


def redact_text(text: str, secrets: Iterable[str | None] = ()) -> str:
    """Text (an error message, a log line) with the user information of every address in it and
    each non-empty secret masked as ``***``."""
    text = "".join(_mask_word(word) for word in _BLANKS.split(text))
    for secret in secrets:
        if secret:
            text = text.replace(secret, "***")
    return text


def _mask_word(word: str) -> str:
    """One blank-free word with the user information after each "//" masked. A scan, not a regular
    expression: a long word full of "//" and ":" without an "@" (a garbled answer echoed in an error)
    must cost linear time."""
    last_at = word.rfind("@")
    kept: list[str] = []
    copied = 0
    start = word.find("//")
    while 0 <= start < last_at:
        name_end = _USER_NAME.match(word, start + 2).end()
        if word[name_end] in ":@":  # name_end <= last_at: a user name never runs past an "@"
            kept += [word[copied : start + 2], "***"]
            # A user name alone ends at its "@"; with a password, the information runs to the last "@".
            copied = name_end if word[name_end] == "@" else last_at
            start = word.find("//", copied)
        else:
            start = word.find("//", name_end)
    kept.append(word[copied:])
    return "".join(kept)
