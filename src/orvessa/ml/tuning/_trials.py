"""What the Bayesian and random searches keep alike: each trial's record and the best found."""

from __future__ import annotations

import math
import numbers
from typing import Any

from orvessa._checks import at_least, at_most

# NumPy's and the Gaussian-process kit's seeds are unsigned 32-bit numbers.
_SEED_LIMIT = 2**32 - 1


def random_seed(value: Any, name: str) -> int | None:
    """None, or a seed in [0, 2**32 - 1]."""
    if value is None:
        return None
    return at_most(at_least(0)(value, name), name, _SEED_LIMIT)


def check_interval(argument: str, key: Any, low: Any, high: Any, positive_low: bool = False) -> None:
    """A search interval: finite numbers with low <= high (and low > 0 for a logarithmic one).

    A NaN or infinite bound draws NaN or infinite values at every trial.
    """
    numbers_given = all(isinstance(v, numbers.Real) and not isinstance(v, bool) for v in (low, high))
    if not (numbers_given and math.isfinite(low) and math.isfinite(high) and low <= high):
        raise ValueError(
            f"Argument '{argument}' entry {key!r}: bounds must be finite numbers with low <= high, "
            f"got ({low!r}, {high!r})"
        )
    if positive_low and not low > 0:
        raise ValueError(
            f"Argument '{argument}' entry {key!r}: a logarithmic interval needs low > 0, got {low!r}"
        )


class TrialRecords:
    """The trial records (``results``), the best score and its parameters, compared by ``scoring``
    ("min" or "max"); the search that mixes this in sets all four attributes."""

    scoring: str
    results: list[dict[str, Any]]
    best_params: dict[str, Any] | None
    best_score: Any

    def _better(self, score: Any) -> bool:
        if self.scoring == "min":
            return score < self.best_score
        return score > self.best_score

    def get_results(self) -> list[dict[str, Any]]:
        return self.results

    def get_best_params(self) -> dict[str, Any] | None:
        return self.best_params

    def get_best_score(self) -> float | None:
        return None if self.best_score is None else float(self.best_score)
