"""Exact rescaling by powers of two, so that squares, sums and differences of values near the
largest (or smallest) double neither overflow nor underflow."""

from __future__ import annotations

from typing import Optional

import numpy as np

__all__ = ["largest_part", "power_of_two", "row_scale", "column_scale"]


def power_of_two(magnitude: np.ndarray) -> np.ndarray:
    """A power of two at or below each magnitude (1 for 0, NaN or an infinity): dividing by it is
    exact and leaves the magnitude in [1, 2)."""
    magnitude = np.asarray(magnitude, dtype=np.float64)
    usable = np.isfinite(magnitude) & (magnitude > 0)
    exponent = np.frexp(np.where(usable, magnitude, 1.0))[1] - 1
    return np.where(usable, np.ldexp(1.0, exponent), 1.0)


def largest_part(values: np.ndarray, axis: Optional[int] = None) -> np.ndarray:
    """The largest real or imaginary part in size along ``axis`` (all axes for none), NaN skipped:
    unlike |z| of a complex entry it never overflows."""
    values = np.asarray(values)
    largest = np.fmax.reduce(np.abs(values.real), axis=axis)
    if np.iscomplexobj(values):
        largest = np.fmax(largest, np.fmax.reduce(np.abs(values.imag), axis=axis))
    return largest


def column_scale(data: np.ndarray) -> np.ndarray:
    """One power of two per column of a table, near its largest part."""
    return power_of_two(largest_part(data, axis=0))


def row_scale(data: np.ndarray) -> np.ndarray:
    """One power of two per row of a table, as a column that broadcasts over the row."""
    return power_of_two(largest_part(data, axis=1))[:, None]
