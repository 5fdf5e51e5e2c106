"""Keeping credentials out of what the library logs or shows: store, tracking and service addresses,
API keys and tokens.

The user information of an address is what lies between "//" and its "@": a user name (no "/" or
":" in it, an "@" allowed, as in ``alice@corp.example``), then optionally ":" and a password that
runs to the last "@" of the address. Passwords are often pasted unencoded, so a "/", "?", "#", ":",
"@", blank, tab or line break in one must not end it early (a general URL parser would end the
authority at the first "/" and show the rest; database drivers take blanks and line breaks as they
are). A password may also sit in the query string (``?password=...``, ``&sslpassword=...``, any
parameter named like a password, secret, token, key or signature); its value runs to the next "&".

Masking covers every form a message may print: the text as given, percent-decoded, percent-escaped
the way an HTTP client re-quotes an address, and escaped as in a Python or JSON string (a key that
ends in a line break shows as ``'key\\n'`` in an error that quotes it). The secret parts of a known
address are masked in context (``user:password``, ``password=value``) and, from four characters
on, alone wherever they stand.
"""

from __future__ import annotations

import dataclasses
import json
import re
from collections.abc import Iterable, Mapping
from typing import Any
from urllib.parse import quote, unquote, unquote_plus

__all__ = [
    "MASK",
    "check_secret",
    "redact_text",
    "redact_url",
    "redact_userinfo",
    "redacted_params",
    "redacted_repr",
    "secret_forms",
    "url_userinfo",
]

MASK = "***"

_SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*://")
_BLANKS = re.compile(r"(\s+)")
_NAME_END = re.compile(r"[/:]")
# A query parameter whose name says it holds a secret: its value, up to the next "&".
_SECRET_NAME = r"[^=&?#/@\s]*?(?:pass|pwd|secret|token|key|signature|credential|auth)[^=&?#/@\s]*"
_QUERY_SECRET = re.compile(rf"(?i)([?&;]{_SECRET_NAME}=)([^&]*)")
# The same within one blank-free word of free text, where a quote ends the value too.
_QUERY_SECRET_IN_WORD = re.compile(rf"(?i)([?&;]{_SECRET_NAME}=)([^&'\"]*)")
# What an HTTP client leaves unescaped when it re-quotes an address.
_REQUOTE_SAFE = "!#$%&'()*+,/:;=?@[]~"
_BARE_MINIMUM = 4


def _userinfo_span(text: str, start: int, last_at: int) -> tuple[int, bool] | None:
    """Where the user information that starts at ``start`` (just after "//") ends, given the last
    "@" of the address or word (-1 for none), and whether it holds a password; none when there is
    no user information."""
    if last_at < start:
        return None
    found = _NAME_END.search(text, start)
    name_end = found.start() if found else len(text)
    if name_end < last_at and text[name_end] == ":":
        # A password: it runs to the last "@", whatever it holds.
        return last_at, name_end + 1 < last_at
    # A user name alone ends at the last "@" before the path.
    name_at = text.rfind("@", start, name_end)
    return (name_at, False) if name_at >= 0 else None


def _mask_query(text: str, pattern: re.Pattern[str]) -> str:
    def mask(match: re.Match[str]) -> str:
        value = match.group(2)
        # A value masked already (a known address's) keeps what follows it in free text.
        return match.group(0) if not value or value.startswith(MASK) else match.group(1) + MASK

    return pattern.sub(mask, text)


def _located(uri: str) -> tuple[str, int, tuple[int, bool] | None]:
    """The address with its secret query values masked, where its user information starts (just
    after "//"), and ``_userinfo_span`` of it: none without a scheme or without user information.
    Secret query values may hold an "@"; with them masked, the last "@" left ends the user part."""
    masked = _mask_query(uri, _QUERY_SECRET)
    match = _SCHEME.match(masked)
    if not match:
        return masked, 0, None
    return masked, match.end(), _userinfo_span(masked, match.end(), masked.rfind("@"))


def url_userinfo(uri: str) -> str:
    """The ``user:password`` part of an address (or the user name alone), or empty text."""
    if not isinstance(uri, str):
        return ""
    masked, start, span = _located(uri)
    return masked[start : span[0]] if span else ""


def redact_url(uri: str | None) -> str | None:
    """The address with its user information and secret query values masked as ``***``."""
    if not isinstance(uri, str) or not uri:
        return uri
    masked, start, span = _located(uri)
    return masked if span is None else masked[:start] + MASK + masked[span[0] :]


def _bare(piece: str) -> list[tuple[str, str]]:
    # A piece of an address masked wherever it stands, not only in its address, when it is long
    # enough: masking a one-character password everywhere would blank ordinary characters.
    return [(form, MASK) for form in secret_forms(piece, decoded=True) if len(form) >= _BARE_MINIMUM]


def _address_masks(uri: str | None) -> list[tuple[str, str]]:
    """(text, replacement) pairs for every printed form of the secret parts of an address: its user
    information ``user:password`` and each secret query parameter ``name=value``, in context and,
    when long enough, the password or value alone; a user name without a password only where it
    stands in its address (``//name@``), since on its own it is no secret and often a plain word."""
    match = _SCHEME.match(uri) if isinstance(uri, str) else None
    if not match:
        return []
    masks: list[tuple[str, str]] = []
    for found in _QUERY_SECRET.finditer(uri):
        name, value = found.group(1)[1:-1], found.group(2)
        if value:
            masks += [(form, f"{name}={MASK}") for form in secret_forms(f"{name}={value}", decoded=True)]
            masks += _bare(value)
    masked, start, span = _located(uri)
    if span is not None:
        userinfo = masked[start : span[0]]
        if span[1]:
            masks += [(form, MASK) for form in secret_forms(userinfo, decoded=True)]
            masks += _bare(userinfo.split(":", 1)[1])
        else:
            masks += [(f"//{form}@", f"//{MASK}@") for form in secret_forms(userinfo, decoded=True)]
    return masks


def secret_forms(secret: str, decoded: bool = False) -> list[str]:
    """Every form in which a message may print ``secret``: as given, escaped as in a Python or JSON
    string and, for parts of an address (``decoded``), percent-decoded and re-quoted too."""
    bases = [secret]
    if decoded:
        bases += [unquote(secret), unquote_plus(secret), quote(secret, safe=_REQUOTE_SAFE)]
    forms: list[str] = []
    for base in bases:
        python = repr(base)[1:-1]
        forms += [
            base,
            python,
            python.replace("'", "\\'"),
            python.replace('"', '\\"'),
            json.dumps(base)[1:-1],
            json.dumps(base, ensure_ascii=False)[1:-1],
        ]
    return list(dict.fromkeys(form for form in forms if form))


def _apply(text: str, masks: Iterable[tuple[str, str]]) -> str:
    # Longest first, so that no shorter form breaks a longer one before it is replaced.
    for form, replacement in sorted(dict(masks).items(), key=lambda item: len(item[0]), reverse=True):
        text = text.replace(form, replacement)
    return text


def redact_userinfo(text: str, addresses: Iterable[str | None]) -> str:
    """Text (an error message) with the secret parts of each given address masked as ``***``
    wherever they stand, in every printed form; an address that is not text, or holds no
    credentials, changes nothing."""
    return _apply(text, [mask for address in addresses for mask in _address_masks(address)])


def redacted_repr(record: Any, address_fields: Iterable[str]) -> str:
    """A dataclass record's text form, ``Name(field=value, ...)`` in field order, with each named
    address field shown through ``redact_url``."""
    shown = {item.name: getattr(record, item.name) for item in dataclasses.fields(record)}
    for name in address_fields:
        shown[name] = redact_url(shown[name])
    return f"{type(record).__name__}({', '.join(f'{name}={value!r}' for name, value in shown.items())})"


def _secret_key(name: Any) -> bool:
    return isinstance(name, str) and re.fullmatch(_SECRET_NAME, name, re.IGNORECASE) is not None


def redacted_params(params: Mapping[Any, Any]) -> dict[Any, Any]:
    """A copy of a settings map for showing: values under names like ``api_key``, ``token`` or
    ``password`` masked, and text values that are addresses shown through ``redact_url``."""
    shown: dict[Any, Any] = {}
    for name, value in params.items():
        if _secret_key(name) and value:
            shown[name] = MASK
        elif isinstance(value, str):
            shown[name] = redact_url(value)
        else:
            shown[name] = value
    return shown


def redact_text(text: str, secrets: Iterable[str | None] = (), addresses: Iterable[str | None] = ()) -> str:
    """Text (an error message, a log line) with the secret parts of each known address and each
    non-empty secret masked as ``***`` in every printed form, and then the user information and
    secret query values of every other address in it, one blank-free word at a time."""
    text = redact_userinfo(text, addresses)
    keys = [secret for secret in secrets if isinstance(secret, str) and secret]
    text = _apply(text, [(form, MASK) for secret in keys for form in secret_forms(secret)])
    return "".join(_mask_word(word) for word in _BLANKS.split(text))


def _mask_word(word: str) -> str:
    """One blank-free word with the user information after each "//" and its secret query values
    masked. A scan, not a regular expression with backtracking: a long word full of "//" and ":"
    without an "@" (a garbled answer echoed in an error) must cost linear time."""
    word = _mask_query(word, _QUERY_SECRET_IN_WORD)
    last_at = word.rfind("@")
    kept: list[str] = []
    copied = 0
    start = word.find("//")
    while 0 <= start < last_at:
        span = _userinfo_span(word, start + 2, last_at)
        if span is not None and (span[0] > start + 2 or span[1]):
            kept += [word[copied : start + 2], MASK]
            copied = span[0]
        start = word.find("//", span[0] if span is not None else start + 2)
    kept.append(word[copied:])
    return "".join(kept)


def check_secret(value: str | None, name: str) -> str | None:
    """An API key or token as given, or none. One holding whitespace or a control character
    (most often the line break of a key read from a file) would make every request fail, and the
    HTTP library's refusal quotes the header value: refused here, naming the argument only."""
    if isinstance(value, str) and any(char.isspace() or not char.isprintable() for char in value):
        raise ValueError(
            f"Argument '{name}' must not hold whitespace or control characters (a key read from a "
            "file keeps its line break: strip it); the value is not shown"
        )
    return value
