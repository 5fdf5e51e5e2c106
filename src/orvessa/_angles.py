"""Angles a gate may run with: finite real numbers. Anything else is refused by gate and parameter
before a kit or the engine sees it (a NaN would otherwise run, or be sent, as if it were an angle)."""

from __future__ import annotations

import decimal
import math
import numbers
from collections.abc import Callable
from typing import Any

import numpy as np

__all__ = ["angle_vector", "bound_value", "real_angle"]

_REAL_KINDS = "biuf"
_KIT_MODULES = ("sympy", "qiskit")


def _text(where: str | Callable[[], str]) -> str:
    return where() if callable(where) else where


def real_angle(value: Any, where: str | Callable[[], str], key: str) -> float:
    """``value`` as a finite float; ``where`` names the gate (text, or a function making it on error).

    Real numbers of any kind (NumPy, ``Fraction``, ``Decimal``, 0-d real arrays, tensor scalars and
    the kits' numbers without free symbols, such as ``sympy.pi`` or a bound Qiskit expression) are
    taken; text, complex, symbolic and other values are a ``TypeError``, NaN and infinities a
    ``ValueError``.
    """
    if type(value) is float:
        angle = value
    elif isinstance(value, numbers.Real) or isinstance(value, decimal.Decimal):
        angle = float(value)
    elif isinstance(value, (str, bytes, numbers.Complex)):
        raise TypeError(
            f"{_text(where)}: '{key}' must be a real number, got {type(value).__name__} {value!r}"
        )
    elif type(value).__module__.startswith(_KIT_MODULES):
        try:
            angle = float(value)  # a symbolic or complex kit value refuses conversion
        except (TypeError, ValueError, AttributeError):
            raise TypeError(
                f"{_text(where)}: '{key}' must be a real number, got {type(value).__name__} {value}"
            ) from None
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


def bound_value(value: Any, name: Any, where: str) -> float:
    """A value given to parameter ``name`` (by binding, or in a parameter record) as a finite float:
    a parameter holds a number to run with, so what ``real_angle`` refuses is refused here, naming
    the parameter, before any circuit holds it."""
    if type(value) is float and value - value == 0.0:  # finite: inf - inf and NaN give NaN
        return value
    return real_angle(value, where, name)


def angle_vector(value: Any, name: str) -> np.ndarray:
    """A parameter vector as a new one-dimensional float64 array of finite angles.

    Gradient, Hessian and optimizer paths shift, step and fill copies of it: an integer vector
    (or a list of integers) kept as it is would truncate every shifted copy and every result.
    Text, complex and other values are a ``TypeError`` naming the argument; another shape, NaN
    and infinities a ``ValueError``. Usable as a ``checked`` converter.
    """
    try:
        raw = np.asarray(value)
    except Exception:
        raise TypeError(
            f"Argument '{name}' must be a vector of real numbers, got {type(value).__name__}"
        ) from None
    if raw.dtype.kind == "O" and all(isinstance(v, (numbers.Real, decimal.Decimal)) for v in raw.flat):
        raw = raw.astype(np.float64)
    if raw.dtype.kind not in _REAL_KINDS:
        raise TypeError(f"Argument '{name}' must be a vector of real numbers, got {raw.dtype} values")
    if raw.ndim != 1:
        raise ValueError(f"Argument '{name}' must be a one-dimensional vector, got shape {raw.shape}")
    vector = np.array(raw, dtype=np.float64)
    finite = np.isfinite(vector)
    if not finite.all():
        index = int(np.flatnonzero(~finite)[0])
        raise ValueError(f"Argument '{name}' must hold finite angles, got {vector[index]} at index {index}")
    return vector
