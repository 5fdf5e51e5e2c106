import json
from dataclasses import dataclass
from urllib.parse import quote, unquote

import pytest

from orvessa._redact import check_secret, redact_text, redact_url, redact_userinfo, redacted_repr

STORE = "postgresql://tuner:s3cret@db.example:5432/studies"
TEXT = "cannot reach postgresql://tuner:s3cret@db.example:5432/studies as tuner:s3cret"
MASKED = "cannot reach postgresql://***@db.example:5432/studies as ***"


@pytest.mark.parametrize(
    ("addresses", "shown"),
    [
        ((STORE,), MASKED),
        ((None, "sqlite:///x.db", STORE), MASKED),
        ((None, "sqlite:///x.db", 5), TEXT),
        ((), TEXT),
    ],
)
def test_user_information_of_the_given_addresses_is_masked_wherever_it_stands(addresses, shown):
    assert redact_userinfo(TEXT, addresses) == shown


@dataclass
class Settings:
    name: str = "study"
    storage: str | None = STORE
    backup: str | None = None
    retries: int = 3


def test_record_text_masks_only_the_named_address_fields():
    assert redacted_repr(Settings(), ("storage", "backup")) == (
        "Settings(name='study', storage='postgresql://***@db.example:5432/studies', backup=None, retries=3)"
    )
    assert redacted_repr(Settings(storage="sqlite:///x.db"), ("storage",)) == (
        "Settings(name='study', storage='sqlite:///x.db', backup=None, retries=3)"
    )


# Passwords a user may paste unencoded into an address: every character that ends a URL part.
HOSTILE = ["Zx/9+qw==", "a?b", "x#y", "/", "?#/", "p:q:r", "50%/off", "s3cret", "p@ss", "@/?#@"]


@pytest.mark.parametrize("password", HOSTILE)
@pytest.mark.parametrize(
    ("template", "masked"),
    [
        ("postgresql://alice:{}@db.example/optuna", "postgresql://***@db.example/optuna"),
        (
            "postgresql+psycopg://alice:{}@db.example:5432/optuna?sslmode=require",
            "postgresql+psycopg://***@db.example:5432/optuna?sslmode=require",
        ),
        ("https://bob:{}@mlflow.example:5000/api#top", "https://***@mlflow.example:5000/api#top"),
    ],
)
def test_hostile_passwords_are_masked_in_addresses_records_and_errors(password, template, masked):
    address = template.format(password)
    if "@" not in password:  # a real address parser reads the same password back
        from sqlalchemy.engine import make_url

        assert make_url(address).password == password
    assert redact_url(address) == masked
    error = f"could not connect to {address} (is {address} up?)"
    assert redact_userinfo(error, (address,)) == f"could not connect to {masked} (is {masked} up?)"
    assert redact_text(error) == f"could not connect to {masked} (is {masked} up?)"
    shown = redacted_repr(Settings(storage=address), ("storage",))
    assert password not in shown.replace(masked, "") and f"storage='{masked}'" in shown


@pytest.mark.parametrize(
    "address",
    [
        "sqlite:///studies/optuna@v2.db",
        "file:///tmp/mlruns",
        "http://127.0.0.1:5000",
        "https://host/path@x",
        "postgresql:///optuna?host=/var/run/postgresql",
    ],
)
def test_addresses_without_user_information_stay_as_they_are(address):
    assert redact_url(address) == address and redact_text(f"at {address}") == f"at {address}"
    assert redact_userinfo(f"at {address}", (address,)) == f"at {address}"


# Passwords with blanks, tabs and line breaks (PostgreSQL, psycopg and SQLAlchemy take them as they
# are), percent-escapes beside a blank, and user names holding "@".
SPACED = ["pa ss", "pa\tss", "pa\nss", "pa\r\nss", " lead", "trail ", "a b%40c", "50% off", "x\x0by"]


@pytest.mark.parametrize("password", SPACED + HOSTILE)
@pytest.mark.parametrize("user", ["alice", "alice@corp.example"])
def test_passwords_with_blanks_are_masked_in_every_form(user, password):
    address = f"postgresql+psycopg://{user}:{password}@db.example:5432/optuna?sslmode=require"
    masked = "postgresql+psycopg://***@db.example:5432/optuna?sslmode=require"
    if "@" not in password:
        from sqlalchemy.engine import make_url

        assert make_url(address).password == unquote(password)
    assert redact_url(address) == masked
    for error, shown in [
        (
            f"could not connect to {address} (is {address} up?)",
            f"could not connect to {masked} (is {masked} up?)",
        ),
        (f"Invalid URL {address!r}: no host", f"Invalid URL {masked!r}: no host"),
        (f"for {quote(address, safe=REQUOTE_SAFE)}", f"for {masked}"),
    ]:
        assert redact_userinfo(error, (address,)) == shown
        assert redact_text(error, addresses=(address,)) == shown
    shown = redacted_repr(Settings(storage=address), ("storage",))
    assert shown == f"Settings(name='study', storage={masked!r}, backup=None, retries=3)"


# What a requests-style client prints for an address: blanks and line breaks percent-escaped.
REQUOTE_SAFE = "!#$%&'()*+,/:;=?@[]~"

QUERY_PASSWORDS = ["s3cret", "s3cr%20et", "pa ss", "a+b", "x%26y", "p@ss", "tab\there", "Zx/9+qw=="]


@pytest.mark.parametrize("password", QUERY_PASSWORDS)
@pytest.mark.parametrize(
    ("template", "masked"),
    [
        (
            "postgresql+psycopg://alice@db.example/optuna?password={}&sslmode=require",
            "postgresql+psycopg://***@db.example/optuna?password=***&sslmode=require",
        ),
        (
            "postgresql://db.example/optuna?user=alice&password={}",
            "postgresql://db.example/optuna?user=alice&password=***",
        ),
        (
            "postgresql://alice:other@db.example/optuna?sslmode=verify-full&sslpassword={}",
            "postgresql://***@db.example/optuna?sslmode=verify-full&sslpassword=***",
        ),
    ],
)
def test_passwords_in_the_query_string_are_masked(template, masked, password):
    from sqlalchemy.engine import make_url

    address = template.format(password)
    parsed = make_url(address).query
    secret = parsed.get("password", parsed.get("sslpassword"))
    assert secret is not None and (secret == password or "%" in password or "+" in password)
    assert redact_url(address) == masked
    name = "sslpassword" if "sslpassword" in template else "password"
    error = f"cannot open {address}: {name}={secret} refused, retried {address!r}"
    shown = f"cannot open {masked}: {name}=*** refused, retried {masked!r}"
    assert redact_userinfo(error, (address,)) == shown
    assert redact_text(error, addresses=(address,)) == shown
    if len(secret) >= 4:  # long enough to be masked alone too
        assert redact_userinfo(f"password {secret!r} ({secret})", (address,)) == "password '***' (***)"
    assert redacted_repr(Settings(storage=address), ("storage",)).count("***") == masked.count("***")


def test_an_unknown_address_in_free_text_is_masked_word_by_word():
    text = "redirected to https://bob:hunter2@other.example/x?token=abc&page=2 then 'http://h/?api_key=k1'"
    assert redact_text(text) == (
        "redirected to https://***@other.example/x?token=***&page=2 then 'http://h/?api_key=***'"
    )


def test_a_password_is_masked_alone_from_four_characters_on():
    address = "postgresql://alice:{}@db.example/optuna"
    assert redact_userinfo("refused 'hunter two'", (address.format("hunter two"),)) == "refused '***'"
    assert redact_userinfo("refused 'abc' at a/b", (address.format("abc"),)) == "refused 'abc' at a/b"
    assert redact_userinfo("at a/b", (address.format("/"),)) == "at a/b"


def test_a_user_name_alone_is_masked_only_inside_its_address():
    address = "postgresql://postgres@db.example/optuna"
    error = f"postgres refused {address}"
    assert redact_userinfo(error, (address,)) == "postgres refused postgresql://***@db.example/optuna"


# Keys and tokens as a file gives them, and the escaped forms an error quoting them shows.
HOSTILE_KEYS = ["k3y-secret\n", "k3y-secret\r\n", "tok en", "\tk3y", "k3y\x00", "k3y\u200b", "k\u00e9y\u2028"]


@pytest.mark.parametrize("key", HOSTILE_KEYS)
def test_keys_are_masked_raw_and_escaped(key):
    error = f"Invalid header value: {key!r} ({json.dumps(key)}) {key}"
    assert redact_text(error, (key,)) == "Invalid header value: '***' (\"***\") ***"


@pytest.mark.parametrize("key", HOSTILE_KEYS + [" ", "\n"])
def test_keys_with_blanks_or_control_characters_are_refused_by_name(key):
    with pytest.raises(ValueError, match="^Argument 'api_key' must not hold whitespace") as refused:
        check_secret(key, "api_key")
    assert key.strip() not in str(refused.value) or not key.strip()


@pytest.mark.parametrize("key", [None, "", "k3y-secret", "Zx/9+qw==", "tok.en_-~"])
def test_plain_keys_pass(key):
    assert check_secret(key, "api_key") == key
