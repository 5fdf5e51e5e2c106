"""Keeping credentials out of what the library logs or shows: store and tracking addresses."""

from __future__ import annotations

import re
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
