"""Per-sample SPSA gradients: two circuit runs per estimate, whatever the parameter count.

The caller supplies a circuit builder (parameter vector -> circuit) and a loss function
(execution result -> number); the estimator perturbs a copy of the parameters along one random
±1 vector, runs both circuits concurrently and turns the loss difference into every gradient
entry at once. The step-size gain a_k is reported, never applied.
"""

from __future__ import annotations

import asyncio
import logging
import time
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import numpy as np

from .._angles import angle_vector
from .._checks import at_least, checked, in_range, non_negative, positive, setting
from ..backends.quantum_backend_interface import ExecutionResult, QuantumBackend, QuantumCircuit

logger = logging.getLogger(__name__)

__all__ = ["GradientResult", "SPSAGradientEstimator", "SPSAOptimizerWithAdaptiveGains"]

CircuitBuilderFn = Callable[[np.ndarray], QuantumCircuit]
LossFn = Callable[[ExecutionResult], float]


@dataclass
class GradientResult:
    """One SPSA estimate."""

    gradients: np.ndarray
    function_value: float
    n_circuit_executions: int
    computation_time_ms: float
    method: str = "spsa"
    metadata: dict[str, Any] | None = None


# Gain decay exponents: above 1 the gains vanish faster than the classical schedules allow (and a
# large one overflows the power); below 0 they grow without bound.
decay_exponent = in_range(0, 1, closed=True)


def rademacher(size: int) -> np.ndarray:
    """A vector of independent −1/+1 entries with equal probability (process-wide generator)."""
    return np.random.choice([-1, 1], size=size)


class SPSAGradientEstimator:
    """SPSA with gains c_k = c / (k + 1)^γ (floored at ``min_perturbation``), a_k = a / (k + 1)^α.

    The gains are checked at every assignment: a perturbation of 0 or NaN divides the loss
    difference by zero, and the adaptive wrapper rescales them after construction.
    """

    c_decay = setting(decay_exponent)
    a_decay = setting(decay_exponent)
    c_initial = setting(positive)
    a_initial = setting(non_negative)
    min_perturbation = setting(positive)

    @checked(c_decay=float, a_decay=float, c_initial=float, a_initial=float, min_perturbation=float)
    def __init__(
        self,
        backend: QuantumBackend,
        c_decay: float = 0.101,
        a_decay: float = 0.602,
        c_initial: float = 0.1,
        a_initial: float = 0.01,
        min_perturbation: float = 1e-4,
    ) -> None:
        self.backend = backend
        self.c_decay = c_decay
        self.a_decay = a_decay
        self.c_initial = c_initial
        self.a_initial = a_initial
        self.min_perturbation = min_perturbation
        self.iteration = 0
        self.total_circuits_executed = 0
        self.total_time_ms = 0.0

    @checked(iteration=at_least(0))
    def get_gain_parameters(self, iteration: int) -> tuple[float, float]:
        step = iteration + 1
        c_k = self.c_initial / step**self.c_decay
        a_k = self.a_initial / step**self.a_decay
        if self.min_perturbation > c_k:
            c_k = self.min_perturbation
        return c_k, a_k

    @checked(parameters=angle_vector, shots=at_least(1), frozen_indices=(set, None))
    async def estimate_gradient(
        self,
        circuit_builder: CircuitBuilderFn,
        loss_function: LossFn,
        parameters: np.ndarray,
        shots: int = 1000,
        frozen_indices: set[int] | None = None,
    ) -> GradientResult:
        start = time.time()
        k = self.iteration
        c_k, a_k = self.get_gain_parameters(k)
        theta = parameters
        delta = rademacher(len(theta))
        if frozen_indices:
            delta[list(frozen_indices)] = 0
        circuit_plus = circuit_builder(theta + c_k * delta)
        circuit_minus = circuit_builder(theta - c_k * delta)
        logger.debug(f"SPSA iteration {k}: Executing 2 circuits with c_k={c_k:.6f}")
        result_plus, result_minus = await asyncio.gather(
            self.backend.execute_circuit(circuit_plus, shots=shots),
            self.backend.execute_circuit(circuit_minus, shots=shots),
        )
        loss_plus = loss_function(result_plus)
        loss_minus = loss_function(result_minus)
        gradient = ((loss_plus - loss_minus) / (2 * c_k)) * delta
        function_value = (loss_plus + loss_minus) / 2.0
        self.iteration += 1
        self.total_circuits_executed += 2
        computation_time = (time.time() - start) * 1000
        self.total_time_ms += computation_time
        logger.info(
            f"SPSA gradient computed: loss={function_value:.4f}, "
            f"||∇||={np.linalg.norm(gradient):.4f}, time={computation_time:.2f}ms, circuits=2"
        )
        return GradientResult(
            gradients=gradient,
            function_value=function_value,
            n_circuit_executions=2,
            computation_time_ms=computation_time,
            method="spsa",
            metadata={
                "iteration": self.iteration,
                "c_k": c_k,
                "a_k": a_k,
                "loss_plus": loss_plus,
                "loss_minus": loss_minus,
                "perturbation_norm": float(np.linalg.norm(delta)),
                "total_circuits": self.total_circuits_executed,
            },
        )

    @checked(parameters=angle_vector, momentum=in_range(0, 1), shots=at_least(1))
    async def estimate_gradient_with_momentum(
        self,
        circuit_builder: CircuitBuilderFn,
        loss_function: LossFn,
        parameters: np.ndarray,
        momentum: float = 0.9,
        shots: int = 1000,
    ) -> GradientResult:
        result = await self.estimate_gradient(circuit_builder, loss_function, parameters, shots)
        if hasattr(self, "_momentum_buffer"):
            result.gradients = momentum * self._momentum_buffer + (1 - momentum) * result.gradients
        self._momentum_buffer = result.gradients
        return result

    def reset(self) -> None:
        self.iteration = 0
        self.total_circuits_executed = 0
        self.total_time_ms = 0.0
        if hasattr(self, "_momentum_buffer"):
            del self._momentum_buffer

    def get_statistics(self) -> dict[str, Any]:
        c_k, a_k = self.get_gain_parameters(self.iteration)
        return {
            "iteration": self.iteration,
            "total_circuits_executed": self.total_circuits_executed,
            "total_time_ms": self.total_time_ms,
            "avg_time_per_gradient_ms": (self.total_time_ms / self.iteration if self.iteration > 0 else 0),
            "current_c_k": c_k,
            "current_a_k": a_k,
        }


class SPSAOptimizerWithAdaptiveGains:
    """Owns one SPSA estimator and rescales its initial gains every ``adapt_every`` estimates.

    ``adapt_every`` must be at least 1; a window whose first loss is zero has no relative
    improvement and leaves ``a_initial`` alone.
    """

    @checked(adapt_every=at_least(1))
    def __init__(self, backend: QuantumBackend, adapt_every: int = 10) -> None:
        self.backend = backend
        self.adapt_every = adapt_every
        self.spsa = SPSAGradientEstimator(backend)
        self.gradient_history: list[np.ndarray] = []
        self.loss_history: list[float] = []

    async def estimate_gradient(
        self,
        circuit_builder: CircuitBuilderFn,
        loss_function: LossFn,
        parameters: np.ndarray,
        **kwargs: Any,
    ) -> GradientResult:
        completed = self.spsa.iteration
        if completed > 0 and completed % self.adapt_every == 0:
            self._adapt_gains()
        result = await self.spsa.estimate_gradient(circuit_builder, loss_function, parameters, **kwargs)
        self.gradient_history.append(result.gradients)
        self.loss_history.append(result.function_value)
        return result

    def _adapt_gains(self) -> None:
        if len(self.gradient_history) < 2:
            return
        norms = [np.linalg.norm(g) for g in self.gradient_history[-10:]]
        variance = np.var(norms)
        window = self.loss_history[-10:]
        first, last = window[0], window[-1]
        if variance > 1.0:
            self.spsa.c_initial *= 1.1
            logger.info("SPSA: Increased c_initial due to high gradient variance")
        elif variance < 0.1:
            self.spsa.c_initial *= 0.9
            logger.info("SPSA: Decreased c_initial due to low gradient variance")
        # A zero first loss gives no relative improvement to judge by.
        if first != 0 and abs((first - last) / first) < 0.01:
            self.spsa.a_initial *= 1.1
            logger.info("SPSA: Increased a_initial due to slow convergence")

    def reset(self) -> None:
        self.spsa.reset()
        self.gradient_history.clear()
        self.loss_history.clear()

    def get_statistics(self) -> dict[str, Any]:
        stats = self.spsa.get_statistics()
        stats["gradient_history_length"] = len(self.gradient_history)
        stats["loss_history_length"] = len(self.loss_history)
        return stats
