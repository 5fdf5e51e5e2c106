"""Keeping credentials out of what the library logs or shows: store, tracking and service addresses."""

from __future__ import annotations

import dataclasses
import re
from collections.abc import Iterable
from typing import Any
from urllib.parse import urlsplit


def url_userinfo(uri: str) -> str:
    """The ``user:password`` part of a URL's network location, or empty text."""
    try:
        return urlsplit(uri).netloc.rpartition("@")[0]
    except ValueError:
        # Malformed (say, an unclosed IPv6 bracket): take what lies between "//" and the last "@".
        match = re.search(r"//([^/?#]*)@", uri)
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
            text = text.replace(userinfo, "***")
    return text


def redacted_repr(record: Any, address_fields: Iterable[str]) -> str:
    """A dataclass record's text form, ``Name(field=value, ...)`` in field order, with each named
    address field shown through ``redact_url``."""
    shown = {item.name: getattr(record, item.name) for item in dataclasses.fields(record)}
    for name in address_fields:
        shown[name] = redact_url(shown[name])
    return f"{type(record).__name__}({', '.join(f'{name}={value!r}' for name, value in shown.items())})"


# The user information of any address inside free text: what lies between "//" and the last "@"
# before the address's first "/", "?", "#" or blank.
_USERINFO_IN_TEXT = re.compile(r"//[^/?#\s]*@")


def redact_text(text: str, secrets: Iterable[str | None] = ()) -> str:
    """Text (an error message, a log line) with the user information of every address in it and
    each non-empty secret masked as ``***``."""
    text = _USERINFO_IN_TEXT.sub("//***@", text)
    for secret in secrets:
        if secret:
            text = text.replace(secret, "***")
    return text
