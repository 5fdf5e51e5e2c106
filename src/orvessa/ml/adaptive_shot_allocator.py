"""Shots per batch from training progress and the spread of recent gradient norms.

Early epochs take ``min_shots`` (fast, noisy gradients are fine), the middle of the run
``base_shots`` and the end ``max_shots``; a wide spread of gradient norms scales the count up, a
narrow one down, and the result is clipped to [``min_shots``, ``max_shots``]. "Variance" in the
settings and messages is the population standard deviation of the gradients' Euclidean norms.
"""

from __future__ import annotations

import logging
from typing import Any, Optional

import numpy as np

from orvessa._checks import at_least, checked, non_negative, positive, setting
from orvessa._small_stats import mean, population_std

__all__ = ["AdaptiveShotAllocator"]

logger = logging.getLogger(__name__)

# Progress bounds of the middle and the late tier (each bound belongs to the higher tier).
MIDDLE_FROM = 0.3
LATE_FROM = 0.7
# The stored history is consulted only once it holds this many gradients, whatever the window.
HISTORY_MINIMUM = 3


def _norms(gradients: list) -> np.ndarray:
    """The Euclidean norm of each gradient over all its elements, whatever its shape."""
    return np.array([np.linalg.norm(gradient) for gradient in gradients], dtype=np.float64)


class AdaptiveShotAllocator:
    """Shot counts per batch; keeps the gradients it is given and the counts it hands out.

    The settings are checked at every assignment: shot counts and the window at least 1, the
    thresholds finite and at least 0, the multipliers finite and above 0.
    """

    min_shots = setting(at_least(1))
    max_shots = setting(at_least(1))
    base_shots = setting(at_least(1))
    variance_window = setting(at_least(1))
    high_variance_threshold = setting(non_negative)
    low_variance_threshold = setting(non_negative)
    high_variance_multiplier = setting(positive)
    low_variance_multiplier = setting(positive)

    @checked(
        min_shots=int,
        max_shots=int,
        base_shots=int,
        variance_window=int,
        high_variance_threshold=float,
        low_variance_threshold=float,
        high_variance_multiplier=float,
        low_variance_multiplier=float,
    )
    def __init__(
        self,
        min_shots: int = 500,
        max_shots: int = 2000,
        base_shots: int = 1000,
        variance_window: int = 5,
        high_variance_threshold: float = 0.1,
        low_variance_threshold: float = 0.01,
        high_variance_multiplier: float = 1.5,
        low_variance_multiplier: float = 0.75,
    ) -> None:
        self.min_shots = min_shots
        self.max_shots = max_shots
        self.base_shots = base_shots
        self.variance_window = variance_window
        self.high_variance_threshold = high_variance_threshold
        self.low_variance_threshold = low_variance_threshold
        self.high_variance_multiplier = high_variance_multiplier
        self.low_variance_multiplier = low_variance_multiplier
        self.gradient_history: list[Any] = []
        self.shot_history: list[int] = []
        logger.info(f"Initialized adaptive shot allocator: shots {min_shots}-{max_shots}, base={base_shots}")

    @checked(epoch=at_least(0), total_epochs=at_least(0), recent_gradients=(list, None))
    def get_shots_for_batch(
        self, epoch: int, total_epochs: int, recent_gradients: Optional[list] = None
    ) -> int:
        """The shot count for the next batch (recorded in ``shot_history``)."""
        progress = epoch / max(total_epochs, 1)
        if progress < MIDDLE_FROM:
            shots = self.min_shots
        elif progress < LATE_FROM:
            shots = self.base_shots
        else:
            shots = self.max_shots

        if recent_gradients:
            shots = self._adjust_for_variance(shots, recent_gradients)
        elif len(self.gradient_history) >= HISTORY_MINIMUM:
            shots = self._adjust_for_variance(shots, self.gradient_history[-self.variance_window :])

        shots = int(min(max(shots, self.min_shots), self.max_shots))
        self.shot_history.append(shots)
        logger.debug(
            "Shot allocation: epoch %s/%s (progress=%.2f%%) → %s shots",
            epoch,
            total_epochs,
            progress * 100,
            shots,
        )
        return shots

    @checked(base_shots=int, gradients=list)
    def _adjust_for_variance(self, base_shots: int, gradients: list) -> int:
        """``base_shots`` scaled up on a wide spread of the gradients' norms, down on a narrow one."""
        if len(gradients) < 2:
            return base_shots
        spread = population_std(_norms(gradients))
        # A NaN spread (non-finite gradients) passes neither test and leaves the count alone.
        if spread > self.high_variance_threshold:
            multiplier = self.high_variance_multiplier
            logger.debug("High gradient variance (%.4f) → increasing shots by %rx", spread, float(multiplier))
            return int(base_shots * multiplier)
        if spread < self.low_variance_threshold:
            multiplier = self.low_variance_multiplier
            logger.debug("Low gradient variance (%.4f) → decreasing shots by %rx", spread, float(multiplier))
            return int(base_shots * multiplier)
        return base_shots

    def update_gradient_history(self, gradient: Any) -> None:
        """Stores a copy of ``gradient``; past 2 × ``variance_window`` entries keeps the newest window."""
        self.gradient_history.append(gradient.copy())
        if len(self.gradient_history) > 2 * self.variance_window:
            self.gradient_history = self.gradient_history[-self.variance_window :]

    def get_statistics(self) -> dict[str, Any]:
        """Settings and allocation count, then shot figures and gradient figures once there are any."""
        statistics: dict[str, Any] = {
            "min_shots": self.min_shots,
            "max_shots": self.max_shots,
            "base_shots": self.base_shots,
            "total_allocations": len(self.shot_history),
        }
        if self.shot_history:
            statistics["average_shots"] = mean(self.shot_history)
            statistics["current_shots"] = self.shot_history[-1]
            statistics["shot_range"] = (min(self.shot_history), max(self.shot_history))
        if self.gradient_history:
            norms = _norms(self.gradient_history)
            statistics["gradient_variance"] = population_std(norms)
            statistics["gradient_mean_norm"] = mean(norms)
        return statistics

    def reset(self) -> None:
        """Empties both histories in place; the settings stay."""
        self.gradient_history.clear()
        self.shot_history.clear()
