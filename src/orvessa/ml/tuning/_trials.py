"""What the Bayesian and random searches keep alike: each trial's record and the best found."""

from __future__ import annotations

from typing import Any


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
