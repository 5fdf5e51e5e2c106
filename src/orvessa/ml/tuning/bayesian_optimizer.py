"""Gaussian-process search over parameter intervals, with a random-search fallback.

The search goes to the bayesian-optimization kit (``bayes_opt``) when it can be imported. Without
it, each run draws every parameter uniformly from its interval with a fresh
``numpy.random.RandomState(random_seed)``, trial by trial and parameter by parameter.
"""

from __future__ import annotations

import itertools
import logging
import math
from collections.abc import Callable
from typing import Any

import numpy as np

from orvessa._checks import at_least, checked

from ._trials import TrialRecords, check_interval, random_seed

__all__ = ["BayesianOptimizer"]

logger = logging.getLogger(__name__)


def _finite(score: Any) -> bool:
    try:
        return math.isfinite(score)
    except TypeError:  # not a number: the kit reports it as it always has
        return True


class BayesianOptimizer(TrialRecords):
    """Maximizes, or minimizes, a caller's objective over a box of parameter intervals."""

    @checked(param_bounds=dict, scoring=str, random_seed=random_seed, verbose=int, n_init_points=at_least(0))
    def __init__(
        self,
        param_bounds: dict[str, tuple[float, float]],
        scoring: str = "max",
        random_seed: int | None = None,
        verbose: int = 1,
        n_init_points: int = 5,
    ) -> None:
        if scoring not in ("min", "max"):
            raise ValueError(f"scoring must be 'min' or 'max', got: {scoring}")
        for name, bounds in param_bounds.items():
            # A NumPy pair is a pair too: the kit and the fallback both unpack it.
            if not isinstance(bounds, tuple | list | np.ndarray) or len(bounds) != 2:
                raise ValueError(
                    f"Argument 'param_bounds' entry {name!r}: expected (low, high), got {bounds!r}"
                )
            check_interval("param_bounds", name, *bounds)
        self.param_bounds = param_bounds
        self.scoring = scoring
        self.random_seed = random_seed
        self.verbose = verbose
        self.n_init_points = n_init_points
        try:
            from bayes_opt import BayesianOptimization
        except ImportError:
            logger.warning(
                "bayesian-optimization not available. Install with: pip install bayesian-optimization\n"
                "Falling back to random search."
            )
            self.bayes_opt_available = False
        else:
            self.BayesianOptimization = BayesianOptimization
            self.bayes_opt_available = True
        self.results: list[dict[str, Any]] = []
        self.best_params: dict[str, Any] | None = None
        self.best_score: Any = None
        logger.info(f"BayesianOptimizer initialized: {len(param_bounds)} parameters")

    @checked(n_trials=at_least(0))
    def optimize(
        self, objective_fn: Callable[[dict[str, Any]], Any], n_trials: int = 50
    ) -> tuple[dict[str, Any] | None, Any]:
        """Runs ``n_trials`` evaluations (the kit's first ``n_init_points`` are random)."""
        if not self.bayes_opt_available:
            return self._random_search_fallback(objective_fn, n_trials)
        if self.verbose > 0:
            logger.info(f"Starting Bayesian optimization with {n_trials} trials")
        sign = -1 if self.scoring == "min" else 1

        trials = itertools.count()

        def wrapped_objective(**kwargs: Any) -> Any:
            trial = next(trials)
            params = dict(kwargs)
            score = objective_fn(params)
            self.results.append({"params": params.copy(), "score": score})
            if not _finite(score):
                # The Gaussian process cannot fit it: stop here, naming where, not deep in its fit.
                raise ValueError(
                    f"Objective returned {score} at trial {trial} with params {params}: "
                    "the Bayesian search needs a finite score for every trial"
                )
            # The kit maximizes, so a minimized objective goes in negated.
            return -score if sign < 0 else score

        optimizer = self.BayesianOptimization(
            f=wrapped_objective,
            pbounds=self.param_bounds,
            random_state=self.random_seed,
            verbose=max(0, self.verbose - 1),
        )
        optimizer.maximize(init_points=self.n_init_points, n_iter=n_trials - self.n_init_points)
        self.best_params = optimizer.max["params"]
        best = optimizer.max["target"]
        self.best_score = -best if sign < 0 else best
        if self.verbose > 0:
            logger.info(
                f"Optimization complete. Best score: {self.best_score:.6f}, Best params: {self.best_params}"
            )
        return self.best_params, self.best_score

    @checked(n_trials=at_least(0))
    def _random_search_fallback(
        self, objective_fn: Callable[[dict[str, Any]], Any], n_trials: int
    ) -> tuple[dict[str, Any] | None, Any]:
        logger.info("Using random search fallback")
        rng = np.random.RandomState(self.random_seed)
        self.best_score = float("inf") if self.scoring == "min" else float("-inf")
        for trial in range(n_trials):
            params = {name: rng.uniform(low, high) for name, (low, high) in self.param_bounds.items()}
            try:
                score = objective_fn(params)
                self.results.append({"params": params, "score": score})
                if self._better(score):
                    self.best_score = score
                    self.best_params = params.copy()
                    if self.verbose > 0:
                        logger.info(f"Trial {trial}: New best = {score:.6f}")
            except Exception as error:
                logger.error(f"Error in trial {trial}: {error}")
        return self.best_params, self.best_score
