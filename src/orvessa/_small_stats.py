"""Mean and population standard deviation of a short, non-empty sequence of real numbers.

The adaptive-training policies take a few such statistics on every training step. ``np.mean`` and
``np.std`` spend most of their time on a handful of values in argument handling; these go straight
to the same pairwise-summing reduction and division, so the figures are NumPy's own.
"""

from __future__ import annotations

from collections.abc import Iterable

import numpy as np

__all__ = ["mean", "population_std"]


def mean(values: Iterable[float]) -> float:
    array = np.asarray(values, dtype=np.float64)
    return float(np.add.reduce(array) / array.size)


def population_std(values: Iterable[float]) -> float:
    """Square root of the mean squared deviation (divisor: the number of values)."""
    array = np.asarray(values, dtype=np.float64)
    deviation = array - np.add.reduce(array) / array.size
    np.multiply(deviation, deviation, out=deviation)
    return float(np.sqrt(np.add.reduce(deviation) / array.size))
