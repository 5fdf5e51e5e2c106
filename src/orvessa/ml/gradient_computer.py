"""Parameter-shift, finite-difference and natural gradients of a loss computed from circuit runs.

Every computer takes a circuit builder (parameter vector -> circuit) and a loss function
(execution result -> number), runs circuits with ``execute_circuit`` at the backend's default shot
count and never changes the caller's parameter vector.

The parameter-shift quotient is (L+ − L−) / (2·sin s): for the default shift s = π/2 that is the
familiar half-difference, and for any other shift it is still the exact derivative of a rotation
gate's expectation.
"""

from __future__ import annotations

import asyncio
import logging
import time
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import numpy as np

from .._checks import checked
from ..backends.quantum_backend_interface import ExecutionResult, QuantumBackend, QuantumCircuit

logger = logging.getLogger(__name__)

__all__ = [
    "FiniteDifferenceGradient",
    "GradientResult",
    "NaturalGradientComputer",
    "QuantumGradientComputer",
]

CircuitBuilderFn = Callable[[np.ndarray], QuantumCircuit]
LossFn = Callable[[ExecutionResult], float]

_HESSIAN_STEP = 0.01


@dataclass
class GradientResult:
    """Result from gradient computation"""

    gradients: np.ndarray
    function_value: float
    n_circuit_executions: int
    computation_time_ms: float


async def _loss_at(
    backend: QuantumBackend, circuit_builder: CircuitBuilderFn, loss_function: LossFn, vector: Any
) -> float:
    result = await backend.execute_circuit(circuit_builder(vector))
    return loss_function(result)


class QuantumGradientComputer:
    """Parameter-shift gradients, a stochastic subset variant and the Hessian diagonal."""

    @checked(shift_amount=float)
    def __init__(self, backend: QuantumBackend, shift_amount: float = np.pi / 2) -> None:
        # The shift rule divides by 2·sin(shift): a multiple of π would turn every gradient into
        # inf or NaN, reported as a normal result.
        if abs(np.sin(shift_amount)) < 1e-12:
            raise ValueError(f"shift_amount must not be a multiple of pi, got {shift_amount}")
        self.backend = backend
        self.shift = shift_amount
        self._cache: dict[Any, Any] = {}

    async def _loss(self, circuit_builder: CircuitBuilderFn, loss_function: LossFn, vector: Any) -> float:
        return await _loss_at(self.backend, circuit_builder, loss_function, vector)

    @checked(param_idx=int)
    async def _compute_single_gradient(
        self,
        circuit_builder: CircuitBuilderFn,
        loss_function: LossFn,
        parameters: np.ndarray,
        param_idx: int,
    ) -> tuple[float, int]:
        shift = self.shift
        plus = parameters.copy()
        plus[param_idx] += shift
        loss_plus = await self._loss(circuit_builder, loss_function, plus)
        minus = parameters.copy()
        minus[param_idx] -= shift
        loss_minus = await self._loss(circuit_builder, loss_function, minus)
        return float((loss_plus - loss_minus) / (2 * np.sin(shift))), 2

    @checked(frozen_indices=(list, None))
    async def compute_gradients(
        self,
        circuit_builder: CircuitBuilderFn,
        loss_function: LossFn,
        parameters: np.ndarray,
        frozen_indices: list[int] | None = None,
    ) -> GradientResult:
        start = time.time()
        gradients = np.zeros_like(parameters)
        frozen = set(frozen_indices) if frozen_indices else set()
        computed = [i for i in range(len(parameters)) if i not in frozen]
        derivatives = await asyncio.gather(
            *[self._compute_single_gradient(circuit_builder, loss_function, parameters, i) for i in computed]
        )
        executions = 0
        for i, (value, runs) in zip(computed, derivatives, strict=True):
            gradients[i] = value
            executions += runs
        function_value = await self._loss(circuit_builder, loss_function, parameters)
        executions += 1
        computation_time = (time.time() - start) * 1000
        logger.debug(
            f"Computed {len(computed)} gradients with {executions} circuit executions "
            f"in {computation_time:.2f}ms"
        )
        return GradientResult(gradients, function_value, executions, computation_time)

    @checked(batch_size=int)
    async def compute_gradient_stochastic(
        self,
        circuit_builder: CircuitBuilderFn,
        loss_function: LossFn,
        parameters: np.ndarray,
        batch_size: int = 4,
    ) -> GradientResult:
        start = time.time()
        gradients = np.zeros_like(parameters)
        n = len(parameters)
        positions = np.random.choice(n, size=min(batch_size, n), replace=False)
        executions = 0
        for i in positions.tolist():
            value, runs = await self._compute_single_gradient(circuit_builder, loss_function, parameters, i)
            gradients[i] = value
            executions += runs
        function_value = await self._loss(circuit_builder, loss_function, parameters)
        executions += 1
        return GradientResult(gradients, function_value, executions, (time.time() - start) * 1000)

    async def compute_hessian_diagonal(
        self, circuit_builder: CircuitBuilderFn, loss_function: LossFn, parameters: np.ndarray
    ) -> np.ndarray:
        diagonal = np.zeros_like(parameters)
        for i in range(len(parameters)):
            up = parameters.copy()
            up[i] += _HESSIAN_STEP
            g_plus, _ = await self._compute_single_gradient(circuit_builder, loss_function, up, i)
            down = parameters.copy()
            down[i] -= _HESSIAN_STEP
            g_minus, _ = await self._compute_single_gradient(circuit_builder, loss_function, down, i)
            diagonal[i] = (g_plus - g_minus) / (2 * _HESSIAN_STEP)
        return diagonal

    def clear_cache(self) -> None:
        self._cache.clear()


class FiniteDifferenceGradient:
    """Forward differences: one base run plus one run per parameter, strictly in turn."""

    @checked(epsilon=float)
    def __init__(self, backend: QuantumBackend, epsilon: float = 1e-4) -> None:
        self.backend = backend
        self.epsilon = epsilon

    async def compute_gradients(
        self, circuit_builder: CircuitBuilderFn, loss_function: LossFn, parameters: np.ndarray
    ) -> GradientResult:
        start = time.time()
        gradients = np.zeros_like(parameters)
        base = await _loss_at(self.backend, circuit_builder, loss_function, parameters)
        runs = 1
        for i in range(len(parameters)):
            shifted = parameters.copy()
            shifted[i] += self.epsilon
            loss = await _loss_at(self.backend, circuit_builder, loss_function, shifted)
            gradients[i] = (loss - base) / self.epsilon
            runs += 1
        return GradientResult(gradients, base, runs, (time.time() - start) * 1000)


def _metric_entry(result: ExecutionResult) -> float:
    """One metric entry from the run with parameters i and j raised by π/2.

    A quarter of the Gini impurity 1 − Σ p² of the outcome distribution: 0 when the shifted state
    is a basis state, approaching 1/4 (the Fubini-Study scale of one rotation) as it spreads.
    """
    if result.probabilities:
        probabilities = np.fromiter(result.probabilities.values(), dtype=float)
    else:
        counts = np.fromiter(result.counts.values(), dtype=float)
        total = counts.sum()
        probabilities = counts / total if total > 0 else counts
    return float(0.25 * (1.0 - np.sum(probabilities**2)))


class NaturalGradientComputer:
    """Parameter-shift gradient preconditioned by a regularised, run-estimated metric matrix."""

    @checked(regularization=float)
    def __init__(self, backend: QuantumBackend, regularization: float = 1e-8) -> None:
        self.backend = backend
        self.regularization = regularization
        self.gradient_computer = QuantumGradientComputer(backend)

    async def compute_natural_gradients(
        self, circuit_builder: CircuitBuilderFn, loss_function: LossFn, parameters: np.ndarray
    ) -> GradientResult:
        start = time.time()
        plain = await self.gradient_computer.compute_gradients(circuit_builder, loss_function, parameters)
        metric = await self._compute_fisher_matrix(circuit_builder, parameters)
        n = len(parameters)
        metric += self.regularization * np.eye(n)
        try:
            natural = np.linalg.solve(metric, plain.gradients)
        except np.linalg.LinAlgError:
            logger.warning("Fisher matrix singular, using standard gradients")
            natural = plain.gradients
        return GradientResult(
            natural,
            plain.function_value,
            plain.n_circuit_executions,
            (time.time() - start) * 1000,
        )

    async def _compute_fisher_matrix(
        self, circuit_builder: CircuitBuilderFn, parameters: np.ndarray
    ) -> np.ndarray:
        n = len(parameters)
        metric = np.zeros((n, n), dtype=np.float64)
        for i in range(n):
            for j in range(i, n):
                value = await self._compute_parameter_overlap(circuit_builder, parameters, i, j)
                metric[i, j] = value
                metric[j, i] = value
        return metric

    @checked(i=int, j=int)
    async def _compute_parameter_overlap(
        self, circuit_builder: CircuitBuilderFn, parameters: np.ndarray, i: int, j: int
    ) -> float:
        shifted = parameters.copy()
        shifted[i] += np.pi / 2
        shifted[j] += np.pi / 2
        result = await self.backend.execute_circuit(circuit_builder(shifted))
        return _metric_entry(result)
