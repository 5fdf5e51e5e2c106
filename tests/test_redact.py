from dataclasses import dataclass

import pytest

from orvessa._redact import redact_userinfo, redacted_repr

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
