"""A sample loss made affine in the layer outputs, for gradient rules that are exact only for outputs.

A shift rule differentiates the circuit's outputs z(θ), each sinusoidal in one angle; applied to
a loss L(z(θ), y) that is not linear in z it returns a difference quotient of L, not its
gradient. Handing it instead ℓ(z) = L(z₀) + w·(z − z₀), with z₀ the outputs at the current
parameters and w = ∂L/∂z at z₀, makes its result w·∂z/∂θ, the chain-rule gradient of the real
loss, while ℓ keeps the loss's value at z₀.
"""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import numpy as np

__all__ = ["AffineLoss", "affine_loss"]

# Central differences balance truncation (∝ h²) against rounding (∝ ε/h) at h ≈ ε^(1/3).
_RELATIVE_STEP = float(np.finfo(np.float64).eps) ** (1 / 3)


@dataclass(frozen=True)
class AffineLoss:
    """L(z₀) + slope·(z − z₀): the loss's value and slope at the outputs ``origin``."""

    value: float
    origin: np.ndarray
    slope: np.ndarray

    def __call__(self, outputs: Any) -> float:
        z = np.asarray(outputs, dtype=np.float64)
        if z.shape != self.origin.shape:
            raise ValueError(f"Expected {self.origin.size} outputs, got {z.size}")
        return self.value + float(self.slope @ (z - self.origin))


def affine_loss(loss_function: Callable[[Any, Any], Any], outputs: Any, target: Any) -> AffineLoss:
    """The affine stand-in of ``loss_function(·, target)`` at ``outputs``.

    The slope comes from central differences of the loss alone (no circuit runs), with a step
    relative to each output's size: exact up to rounding for a quadratic loss, within about 1e-10
    for any smooth one.
    """
    origin = np.array(outputs, dtype=np.float64)
    value = float(loss_function(origin, target))
    steps = _RELATIVE_STEP * np.maximum(1.0, np.abs(origin))
    slope = np.empty_like(origin)
    for k, step in enumerate(steps.tolist()):
        # The loss is the caller's Python function of one output vector: it is called per output.
        up = origin.copy()
        up[k] += step
        down = origin.copy()
        down[k] -= step
        slope[k] = (float(loss_function(up, target)) - float(loss_function(down, target))) / (up[k] - down[k])
    return AffineLoss(value, origin, slope)
