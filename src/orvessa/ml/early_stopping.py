"""Training-control judges over one metric per epoch: patience-based ``EarlyStopping`` and the
``ConvergenceDetector`` (plateau, divergence, oscillation, trend), with ``create_early_stopping``."""

from __future__ import annotations

import logging
import numbers
from collections.abc import Sequence
from typing import Any

import numpy as np

from orvessa._checks import (
    as_text,
    at_least,
    checked,
    finite,
    in_range,
    non_negative,
    optional,
    positive,
    setting,
)

logger = logging.getLogger(__name__)

__all__ = ["EarlyStopping", "ConvergenceDetector", "create_early_stopping"]


def _check_mode(mode: str) -> None:
    if mode not in ("min", "max"):
        raise ValueError(f"Mode must be 'min' or 'max', got: {mode}")


class EarlyStopping:
    """Signals a stop after ``patience`` epochs without improvement; keeps the best weights object.

    The margin and the baseline must be finite: nothing beats an infinite or NaN one, so every run
    would stop at the end of its patience. The settings are checked at every assignment.
    """

    patience = setting(at_least(0))
    min_delta = setting(non_negative)
    baseline = setting(optional(finite))

    @checked(
        patience=int,
        min_delta=numbers.Real,
        mode=str,
        restore_best_weights=bool,
        baseline=(numbers.Real, None),
        verbose=bool,
    )
    def __init__(
        self,
        patience: int = 10,
        min_delta: float = 0.0,
        mode: str = "min",
        restore_best_weights: bool = True,
        baseline: float | None = None,
        verbose: bool = True,
    ) -> None:
        _check_mode(mode)
        if patience < 0:
            raise ValueError(f"Patience must be non-negative, got: {patience}")
        if min_delta < 0:
            raise ValueError(f"min_delta must be non-negative, got: {min_delta}")
        self.patience = patience
        self.min_delta = abs(min_delta)
        self.mode = mode
        self.restore_best_weights = restore_best_weights
        self.baseline = baseline
        self.verbose = verbose
        self.wait = 0
        self.stopped_epoch = 0
        self.best_epoch = 0
        self.best_value = self._starting_best()
        # The caller's object itself, never copied: the trainer hands it back to the model.
        self.best_weights: Any = None
        logger.info(
            "Initialized EarlyStopping: patience=%s, min_delta=%s, mode=%s", patience, min_delta, mode
        )

    def _starting_best(self) -> float:
        if self.baseline is not None:
            return self.baseline
        return np.inf if self.mode == "min" else -np.inf

    @checked(current_value=numbers.Real)
    def _is_improvement(self, current_value: float) -> bool:
        if self.mode == "min":
            return bool(current_value < self.best_value - self.min_delta)
        return bool(current_value > self.best_value + self.min_delta)

    @checked(epoch=int, current_value=numbers.Real)
    def should_stop(self, epoch: int, current_value: float, weights: Any = None) -> bool:
        if self._is_improvement(current_value):
            self.best_value = current_value
            self.best_epoch = epoch
            self.wait = 0
            if self.restore_best_weights and weights is not None:
                self.best_weights = weights
            if self.verbose:
                logger.info("Epoch %s: %s improved to %.6f", epoch, self.mode, current_value)
            return False
        self.wait += 1
        if self.verbose:
            logger.info(
                "Epoch %s: No improvement for %s epochs (patience: %s)", epoch, self.wait, self.patience
            )
        if self.wait >= self.patience:
            self.stopped_epoch = epoch
            if self.verbose:
                logger.info(
                    "Early stopping triggered at epoch %s. Best epoch: %s with value: %.6f",
                    epoch,
                    self.best_epoch,
                    self.best_value,
                )
            return True
        return False

    def get_best_weights(self) -> Any:
        return self.best_weights

    def reset(self) -> None:
        self.wait = 0
        self.stopped_epoch = 0
        self.best_epoch = 0
        self.best_value = self._starting_best()
        self.best_weights = None
        if self.verbose:
            logger.info("Early stopping state reset")

    def get_state(self) -> dict[str, Any]:
        return {
            "wait": self.wait,
            "stopped_epoch": self.stopped_epoch,
            "best_epoch": self.best_epoch,
            "best_value": self.best_value,
            "patience": self.patience,
            "min_delta": self.min_delta,
            "mode": self.mode,
        }


class ConvergenceDetector:
    """Keeps the latest 3 x ``window_size`` values of a metric and judges the latest window.

    A plateau needs a threshold above 0 (the spread is never below 0); a divergence threshold of 0
    calls every worsening trend a divergence.
    """

    plateau_threshold = setting(positive)
    divergence_threshold = setting(non_negative)

    @checked(
        window_size=int,
        plateau_threshold=numbers.Real,
        divergence_threshold=numbers.Real,
        mode=str,
        verbose=bool,
    )
    def __init__(
        self,
        window_size: int = 10,
        plateau_threshold: float = 0.0001,
        divergence_threshold: float = 0.1,
        mode: str = "min",
        verbose: bool = True,
    ) -> None:
        _check_mode(mode)
        if window_size < 2:
            raise ValueError(f"window_size must be at least 2, got: {window_size}")
        self.window_size = window_size
        self.plateau_threshold = plateau_threshold
        self.divergence_threshold = divergence_threshold
        self.mode = mode
        self.verbose = verbose
        self.history: list[float] = []
        self.epochs: list[int] = []
        logger.info(
            "Initialized ConvergenceDetector: window_size=%s, plateau_threshold=%s, mode=%s",
            window_size,
            plateau_threshold,
            mode,
        )

    @checked(epoch=int, value=numbers.Real)
    def update(self, epoch: int, value: float) -> None:
        self.history.append(value)
        self.epochs.append(epoch)
        max_history = 3 * self.window_size
        if len(self.history) > max_history:
            self.history = self.history[-max_history:]
            self.epochs = self.epochs[-max_history:]

    def _recent(self) -> np.ndarray | None:
        """The latest window as floats, or None while there are fewer values than the window."""
        if len(self.history) < self.window_size:
            return None
        return np.asarray(self.history[-self.window_size :], dtype=float)

    def has_plateaued(self) -> bool:
        recent = self._recent()
        if recent is None:
            return False
        mean_val = float(np.mean(recent))
        std_val = float(np.std(recent))
        cv = std_val if abs(mean_val) < 1e-10 else std_val / abs(mean_val)
        is_plateau = cv < self.plateau_threshold
        if is_plateau and self.verbose:
            logger.info("Plateau detected: CV=%.6f < threshold=%s", cv, self.plateau_threshold)
        return is_plateau

    def is_diverging(self) -> bool:
        recent = self._recent()
        if recent is None:
            return False
        trend = self._calculate_trend(recent)
        if self.mode == "min":
            diverging = trend > self.divergence_threshold
        else:
            diverging = trend < -self.divergence_threshold
        if diverging and self.verbose:
            logger.warning("Divergence detected: trend=%.6f, threshold=%s", trend, self.divergence_threshold)
        return bool(diverging)

    @checked(oscillation_threshold=in_range(0, 1))
    def is_oscillating(self, oscillation_threshold: float = 0.5) -> bool:
        recent = self._recent()
        if recent is None:
            return False
        signs = np.sign(np.diff(recent))
        direction_changes = int(np.count_nonzero(signs[1:] != signs[:-1]))
        max_changes = len(signs) - 1
        ratio = direction_changes / max_changes if max_changes > 0 else 0
        oscillating = ratio > oscillation_threshold
        if oscillating and self.verbose:
            logger.info(
                "Oscillation detected: ratio=%.2f, changes=%d/%d", ratio, direction_changes, max_changes
            )
        return bool(oscillating)

    def _calculate_trend(self, values: Sequence[float] | np.ndarray) -> float:
        """Least-squares slope of the values against positions 0, 1, 2, ..."""
        y = np.asarray(values, dtype=float)
        n = len(y)
        if n < 2:
            return 0.0
        x = np.arange(n, dtype=float)
        numerator = n * float(np.sum(x * y)) - float(np.sum(x)) * float(np.sum(y))
        denominator = n * float(np.sum(x * x)) - float(np.sum(x)) ** 2
        if denominator == 0:
            return 0.0
        return numerator / denominator

    def get_trend_direction(self) -> str:
        recent = self._recent()
        if recent is None:
            return "insufficient_data"
        trend = self._calculate_trend(recent)
        if abs(trend) < self.plateau_threshold:
            return "stable"
        if self.mode == "min":
            return "improving" if trend < 0 else "degrading"
        return "improving" if trend > 0 else "degrading"

    def get_statistics(self) -> dict[str, Any]:
        recent = self._recent()
        if recent is None:
            return {"status": "insufficient_data", "samples": len(self.history), "required": self.window_size}
        best = min(self.history) if self.mode == "min" else max(self.history)
        return {
            "current_value": self.history[-1],
            "best_value": best,
            "mean": float(np.mean(recent)),
            "std": float(np.std(recent)),
            "min": float(np.min(recent)),
            "max": float(np.max(recent)),
            "trend": float(self._calculate_trend(recent)),
            "trend_direction": self.get_trend_direction(),
            "has_plateaued": self.has_plateaued(),
            "is_diverging": self.is_diverging(),
            "is_oscillating": self.is_oscillating(),
            "samples_analyzed": len(recent),
        }

    def reset(self) -> None:
        self.history = []
        self.epochs = []
        if self.verbose:
            logger.info("Convergence detector state reset")


def create_early_stopping(strategy: str = "patience", **kwargs: Any) -> EarlyStopping | ConvergenceDetector:
    """Builds ``EarlyStopping`` ("patience") or ``ConvergenceDetector`` ("convergence")."""
    strategy = as_text(strategy, "strategy")
    if strategy == "patience":
        return EarlyStopping(**kwargs)
    if strategy == "convergence":
        return ConvergenceDetector(**kwargs)
    raise ValueError(f"Unsupported strategy: {strategy}. Use 'patience' or 'convergence'")
