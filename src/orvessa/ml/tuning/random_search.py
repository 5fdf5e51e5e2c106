"""Random search over typed hyperparameter distributions, reproducible under a seed.

A distribution is a tuple whose first element names its kind: ("uniform", low, high),
("log_uniform", low, high), ("int_uniform", low, high) with both bounds included,
("normal", mean, std) or ("choice", options). Each parameter of each trial is one draw from the
instance's ``numpy.random.RandomState``, in the order of the distribution map.
"""

from __future__ import annotations

import logging
import math
import numbers
from collections.abc import Callable
from typing import Any

import numpy as np

from orvessa._checks import at_least, checked

from ._trials import TrialRecords, check_interval, random_seed

__all__ = ["RandomSearch"]

logger = logging.getLogger(__name__)

# Elements each kind reads, its name included.
_SPEC_LENGTHS = {"uniform": 3, "log_uniform": 3, "int_uniform": 3, "normal": 3, "choice": 2}


class RandomSearch(TrialRecords):
    """Draws configurations, scores each once with the objective and keeps the best."""

    @checked(param_distributions=dict, scoring=str, random_seed=random_seed)
    def __init__(
        self,
        param_distributions: dict[str, tuple],
        scoring: str = "min",
        random_seed: int | None = None,
        verbose: bool = True,
    ) -> None:
        if scoring not in ("min", "max"):
            raise ValueError(f"scoring must be 'min' or 'max', got: {scoring}")
        for name, spec in param_distributions.items():
            _check_numbers(name, spec)
        self.param_distributions = param_distributions
        self.scoring = scoring
        self.verbose = bool(verbose)
        self.rng = np.random.RandomState(random_seed)
        self.results: list[dict[str, Any]] = []
        self.best_params: dict[str, Any] | None = None
        self.best_score: Any = None
        logger.info(f"RandomSearch initialized: {len(param_distributions)} parameters, seed={random_seed}")

    @checked(distribution=tuple)
    def _sample_parameter(self, distribution: tuple) -> Any:
        if not distribution:
            raise ValueError("An empty distribution has no kind")
        dist_type = distribution[0]
        needed = _SPEC_LENGTHS.get(dist_type) if isinstance(dist_type, str) else None
        if needed is None:
            raise ValueError(f"Unknown distribution type: {dist_type}")
        if len(distribution) < needed:
            raise ValueError(f"Distribution {distribution!r} needs {needed - 1} argument(s) after its kind")
        rng = self.rng
        if dist_type == "uniform":
            return rng.uniform(distribution[1], distribution[2])
        if dist_type == "log_uniform":
            return np.exp(rng.uniform(np.log(distribution[1]), np.log(distribution[2])))
        if dist_type == "int_uniform":
            return rng.randint(distribution[1], distribution[2] + 1)
        if dist_type == "normal":
            return rng.normal(distribution[1], distribution[2])
        return rng.choice(distribution[1])

    def _sample_params(self) -> dict[str, Any]:
        return {name: self._sample_parameter(spec) for name, spec in self.param_distributions.items()}

    @checked(n_trials=at_least(0))
    def search(self, objective_fn: Callable[[dict[str, Any]], Any], n_trials: int = 100) -> tuple[Any, Any]:
        """Runs ``n_trials`` trials; returns (best configuration, best score) of this search."""
        if self.verbose:
            logger.info(f"Starting random search with {n_trials} trials")
        self.best_score = float("inf") if self.scoring == "min" else float("-inf")
        for trial in range(n_trials):
            params = self._sample_params()
            try:
                score = objective_fn(params)
                self.results.append({"params": params, "score": score, "trial": trial})
                if self._better(score):
                    self.best_score = score
                    self.best_params = params.copy()
                    if self.verbose:
                        logger.info(f"Trial {trial}/{n_trials}: New best score = {score:.6f}")
            except Exception as error:
                logger.error(f"Error in trial {trial} with params {params}: {error}")
        if self.verbose:
            logger.info(
                f"Random search complete. Best score: {self.best_score:.6f}, Best params: {self.best_params}"
            )
        return self.best_params, self.best_score

    @checked(k=at_least(0))
    def get_top_k(self, k: int = 5) -> list[dict[str, Any]]:
        """The k best records, best first; equal scores keep their order, and NaN scores (which
        compare false with everything and would leave the order undefined) come last."""
        if not self.results:
            return []
        scored = [record for record in self.results if not _is_nan(record["score"])]
        unscored = [record for record in self.results if _is_nan(record["score"])]
        ranked = sorted(scored, key=lambda record: record["score"], reverse=self.scoring != "min")
        return (ranked + unscored)[:k]


def _check_numbers(name: str, spec: Any) -> None:
    """The numbers of a well-formed distribution, checked when the search is built; a malformed one
    (unknown kind, missing numbers) is refused at the first trial, as before."""
    if type(spec) is not tuple or not spec or _SPEC_LENGTHS.get(spec[0]) is None:
        return
    kind = spec[0]
    if kind == "choice" or len(spec) < _SPEC_LENGTHS[kind]:
        return
    first, second = spec[1], spec[2]
    if kind == "normal":
        check_interval("param_distributions", name, first, first)
        if not (isinstance(second, numbers.Real) and math.isfinite(second) and second >= 0):
            raise ValueError(
                f"Argument 'param_distributions' entry {name!r}: the standard deviation must be a "
                f"finite number of at least 0, got {second!r}"
            )
        return
    check_interval("param_distributions", name, first, second, positive_low=kind == "log_uniform")


def _is_nan(score: Any) -> bool:
    return score != score
