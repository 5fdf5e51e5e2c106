"""Whole shot counts from probabilities, by largest remainder.

Truncating each probability × shots loses up to one shot per outcome (one shot of an even
superposition would count nothing); rounding each one alone can overshoot. Here every count is its
quota rounded down or up, and the shots left after rounding down go one each to the largest
fractional parts (ties to the earlier outcome), so the counts add up to the quotas' sum rounded to
a whole number: the shot count itself when the probabilities sum to 1.
"""

from __future__ import annotations

from typing import Any

import numpy as np

__all__ = ["apportion"]

# Counts are int64.
_LARGEST = float(2**63)


def apportion(quotas: Any) -> np.ndarray:
    """int64 counts for non-negative real quotas (probability × shots), in their order."""
    values = np.asarray(quotas, dtype=np.float64).reshape(-1)
    if values.size == 0:
        return np.zeros(0, dtype=np.int64)
    if not (np.all(np.isfinite(values)) and values.min() >= 0):
        raise ValueError("shot quotas must be finite and non-negative")
    total = np.floor(np.sum(values) + 0.5)
    if total >= _LARGEST:
        raise OverflowError(f"{total:g} shots do not fit a 64-bit count")
    floors = np.floor(values)
    missing = int(total - np.sum(floors))
    if missing > 0:
        remainders = values - floors
        # Stable sort of the negated remainders: equal remainders keep their order.
        floors[np.argsort(-remainders, kind="stable")[:missing]] += 1
    return floors.astype(np.int64)
