"""Measurement settings per training phase: few shots while exploring, more while converging, most
while refining, reported with the mean of the latest gradient variances."""

from __future__ import annotations

from collections import deque
from typing import Any, Optional

from orvessa._checks import checked
from orvessa._small_stats import mean

__all__ = ["AdaptiveMeasurementPolicy"]

# Shots per phase value; any other phase gets the middle count.
PHASE_SHOTS = {"exploration": 500, "convergence": 1000, "refinement": 2000}
DEFAULT_SHOTS = 1000
# How many of the latest variances "recent_variance" averages.
RECENT_VARIANCES = 10


class AdaptiveMeasurementPolicy:
    """Keeps the latest gradient variances and answers with a measurement setting per phase."""

    def __init__(self) -> None:
        self.variance_history: deque[float] = deque(maxlen=RECENT_VARIANCES)

    @checked(variance=(float, None))
    def update_policy(self, variance: Optional[float]) -> None:
        """Remembers one gradient variance; None (a step without one) is ignored."""
        if variance is not None:
            self.variance_history.append(variance)

    @checked(phase=str)
    def get_measurement_config(self, phase: str) -> dict[str, Any]:
        """A new map: "phase", "shots" for it and "recent_variance" (mean of the latest, or None)."""
        recent = mean(self.variance_history) if self.variance_history else None
        return {"phase": phase, "shots": PHASE_SHOTS.get(phase, DEFAULT_SHOTS), "recent_variance": recent}

    def reset(self) -> None:
        self.variance_history.clear()
