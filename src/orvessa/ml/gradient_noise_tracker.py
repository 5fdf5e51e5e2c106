"""Per-step statistics of a training run's gradients over a sliding window: the norm of the newest
gradient, the mean per-component variance of the window and its signal-to-noise ratio.

The window holds the latest ``window_size`` gradients, flattened to their components. A gradient
whose component count differs from the window's (a circuit that grew deeper, say) starts a new
window, since components of different parameter sets cannot be compared one by one.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Optional

import numpy as np

from orvessa._checks import at_least_one, checked

__all__ = ["GradientNoiseTracker", "GradientStatistics"]

# Keeps |mean| / std finite for components that did not move across the window (the same guard as
# the metrics computer's signal-to-noise rule).
_SNR_EPSILON = 1e-8


@dataclass
class GradientStatistics:
    """Statistics of one step: ``gradient_norm`` of this gradient, ``gradient_variance`` and
    ``gradient_snr`` over the window (0.0 while it holds one gradient)."""

    step: int
    gradient_norm: float
    gradient_variance: float
    gradient_snr: float


def _components(gradient: Any) -> np.ndarray:
    """The gradient as a flat float array; complex, non-numeric and empty gradients are refused."""
    values = np.asarray(gradient)
    if values.dtype.kind not in "biuf":
        raise TypeError(f"gradient must hold real numbers, got an array of dtype {values.dtype}")
    if values.size == 0:
        raise ValueError("gradient has no components")
    return values.astype(np.float64, copy=False).ravel()


class GradientNoiseTracker:
    """Sliding-window gradient statistics, one ``update`` per training step."""

    @checked(window_size=int)
    def __init__(self, window_size: int = 10) -> None:
        self.window_size = at_least_one(window_size, "window_size")
        self.total_steps = 0
        self.last_statistics: Optional[GradientStatistics] = None
        # Ring of the latest gradients, one row each; allocated for the first gradient's width.
        self._rows: Optional[np.ndarray] = None
        self._filled = 0
        self._next = 0

    @checked(step=int)
    def update(self, gradient: Any, step: int) -> GradientStatistics:
        """Takes this step's gradient into the window and returns the step's statistics."""
        components = _components(gradient)
        rows = self._rows
        if rows is None or rows.shape != (self.window_size, components.size):
            rows = np.empty((self.window_size, components.size))
            self._filled = self._next = 0
        rows[self._next] = components
        self._rows = rows
        self._next = (self._next + 1) % self.window_size
        self._filled = min(self._filled + 1, self.window_size)

        norm = float(np.sqrt(np.dot(components, components)))
        count = self._filled
        if count < 2:
            variance = snr = 0.0
        else:
            # Runs on every training step: reductions and in-place ufuncs on the stacked window
            # rather than the wrappers of np.mean/np.var (same pairwise sums).
            window = rows[:count]
            mean = np.add.reduce(window, axis=0)
            mean /= count
            spread = window - mean
            np.square(spread, out=spread)
            per_component = np.add.reduce(spread, axis=0)  # population variance per component
            per_component /= count
            variance = float(np.add.reduce(per_component)) / per_component.size
            np.sqrt(per_component, out=per_component)
            per_component += _SNR_EPSILON
            np.abs(mean, out=mean)
            mean /= per_component
            snr = float(np.add.reduce(mean)) / mean.size
        statistics = GradientStatistics(step, norm, variance, snr)
        self.total_steps += 1
        self.last_statistics = statistics
        return statistics

    def get_summary(self) -> dict[str, Any]:
        """ "total_steps", and after the first step "last_step" with that step's three figures."""
        summary: dict[str, Any] = {"total_steps": self.total_steps}
        latest = self.last_statistics
        if latest is not None:
            summary["last_step"] = latest.step
            summary["gradient_norm"] = latest.gradient_norm
            summary["gradient_variance"] = latest.gradient_variance
            summary["gradient_snr"] = latest.gradient_snr
        return summary

    def reset(self) -> None:
        """Forgets the window and the step count; the window size stays."""
        self.total_steps = 0
        self.last_statistics = None
        self._rows = None
        self._filled = self._next = 0
