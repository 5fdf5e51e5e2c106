"""Angles a gate may run with: finite real numbers. Anything else is refused by gate and parameter
before a kit or the engine sees it (a NaN would otherwise run, or be sent, as if it were an angle)."""

from __future__ import annotations

import decimal
import math
import numbers
from collections.abc import Callable
from typing import Any

import numpy as np

__all__ = ["real_angle"]

_REAL_KINDS = "biuf"


def _text(where: str | Callable[[], str]) -> str:
    return where() if callable(where) else where


def real_angle(value: Any, where: str | Callable[[], str], key: str) -> float:
    """``value`` as a finite float; ``where`` names the gate (text, or a function making it on error).

    Real numbers of any kind (NumPy, ``Fraction``, ``Decimal``, 0-d real arrays and tensor scalars)
    are taken; text, complex and other values are a ``TypeError``, NaN and infinities a ``ValueError``.
    """
    if type(value) is float:
        angle = value
    elif isinstance(value, numbers.Real) or isinstance(value, decimal.Decimal):
        angle = float(value)
    elif isinstance(value, (str, bytes, numbers.Complex)):
        raise TypeError(
            f"{_text(where)}: '{key}' must be a real number, got {type(value).__name__} {value!r}"
        )
    else:
        number = value
        unwrap = getattr(value, "item", None)
        if unwrap is not None and getattr(value, "ndim", None) == 0:
            # A tensor scalar's Python number: a tensor that requires grad refuses conversion to an array.
            try:
                number = unwrap()
            except Exception:
                number = value
        try:
            array = np.asarray(number)
        except Exception:
            array = None
        if array is None or array.shape != () or array.dtype.kind not in _REAL_KINDS:
            raise TypeError(f"{_text(where)}: '{key}' must be a real number, got {type(value).__name__}")
        angle = float(array)
    if not math.isfinite(angle):
        raise ValueError(f"{_text(where)}: '{key}' must be a finite angle, got {angle}")
    return angle
