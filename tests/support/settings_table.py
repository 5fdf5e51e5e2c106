"""The shared check of the numeric-settings tables: every setting meets NaN, ±inf, 0 and a negative value,
and either takes it (a meaning the table names) or refuses it with a value error naming the setting."""

from __future__ import annotations

import math
from collections.abc import Callable
from typing import Any

import pytest

SWEEP = {"nan": math.nan, "+inf": math.inf, "-inf": -math.inf, "zero": 0, "negative": -1}


def check_setting(
    call: Callable[[Any], Any], name: str, value: Any, meaningful: bool, flags: str = ""
) -> None:
    if meaningful:
        call(value)
    else:
        with pytest.raises(ValueError, match=rf"{flags}\b{name}\b"):
            call(value)
