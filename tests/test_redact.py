from dataclasses import dataclass

import pytest

from orvessa._redact import redact_text, redact_url, redact_userinfo, redacted_repr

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
