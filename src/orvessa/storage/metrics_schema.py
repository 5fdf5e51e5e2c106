"""The per-step record of an adaptive training run: what the training orchestrator measures once per
step and its controller reads back (step, loss, gradient variance, expressibility)."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Optional

__all__ = ["QuantumMetrics"]


@dataclass
class QuantumMetrics:
    """One training step: loss, gradient statistics and circuit figures, with optional extras.

    ``expressibility_score`` is None when the step carried no circuit. Any keyword that is not a
    field is refused with a ``TypeError`` naming it.
    """

    epoch: int
    step: int
    timestamp: float
    train_loss: float
    grad_norm: float
    gradient_variance: float
    gradient_snr: float
    circuit_depth: int
    entangling_gates: int
    expressibility_score: Optional[float]
    val_loss: Optional[float] = None
    learning_rate: Optional[float] = None
    shots: Optional[int] = None
