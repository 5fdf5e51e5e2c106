"""Parameter-shift, finite-difference and natural gradients of a loss computed from circuit runs.

Every computer takes a circuit builder (parameter vector -> circuit) and a loss function
(execution result -> number), runs circuits with ``execute_circuit`` at the backend's default shot
count and never changes the caller's parameter vector.

The parameter-shift quotient is (L+ − L−) / (2·sin s): for the default shift s = π/2 that is the
familiar half-difference, and for any other shift it is still the exact derivative of a rotation
gate's expectation. It is the derivative of the loss only where the loss is linear in the outcome
probabilities; a caller with another loss hands in its linearisation at the current point.

Every computation works on a float64 copy of the parameters (integer vectors included), so shifted
copies and results keep their fractions.

The natural gradient's metric is the Fubini-Study metric of the circuit's state, computed from the
engine's states of the circuits the builder makes: positive semi-definite by construction.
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
from .._checks import at_least, checked, finite, non_negative, nonzero, setting
from .._engine import circuit_states, lower_circuit, states_per_block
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

# Step of the five-point stencil that differentiates engine states: its truncation (∝ h⁴) and
# rounding (∝ ε/h) errors both stay near 1e-13 for rotation angles.
_STATE_STEP = 1e-3
_STENCIL_OFFSETS = (2.0, 1.0, -1.0, -2.0)
_STENCIL_WEIGHTS = np.array([-1.0, 8.0, -8.0, 1.0]) / (12.0 * _STATE_STEP)
# Metric eigenvalues within this much of zero (relative to the largest, absolute below 1) are rounding.
_METRIC_ROUNDING = 1e-10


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

    @checked(shift_amount=finite)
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

    @checked(parameters=angle_vector, param_idx=int)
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

    @checked(parameters=angle_vector, frozen_indices=(list, None))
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

    @checked(parameters=angle_vector, batch_size=at_least(1))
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

    @checked(parameters=angle_vector)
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
    """Forward differences: one base run plus one run per parameter, strictly in turn.

    ``epsilon`` is checked at every assignment: 0 or NaN divides by zero, a negative step takes
    backward differences.
    """

    epsilon = setting(nonzero)

    @checked(epsilon=float)
    def __init__(self, backend: QuantumBackend, epsilon: float = 1e-4) -> None:
        self.backend = backend
        self.epsilon = epsilon

    @checked(parameters=angle_vector)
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


def _state_derivatives(
    circuit_builder: CircuitBuilderFn, parameters: np.ndarray, indices: list[int]
) -> tuple[np.ndarray, np.ndarray]:
    """The state ψ(θ) and the rows ∂ψ/∂θ_i for ``indices``, from the engine's states.

    Differentiating states rather than assuming one rotation per parameter keeps the metric right
    for any builder (a parameter in several gates, or scaled). States are computed in engine calls
    of a bounded size.
    """
    psi = circuit_states([lower_circuit(circuit_builder(parameters))])[0]
    derivatives = np.empty((len(indices), psi.size), dtype=np.complex128)
    per_call = max(1, states_per_block(int(psi.size).bit_length() - 1) // len(_STENCIL_OFFSETS))
    for start in range(0, len(indices), per_call):
        chunk = indices[start : start + per_call]
        lowered = []
        for i in chunk:
            for offset in _STENCIL_OFFSETS:
                shifted = parameters.copy()
                shifted[i] += offset * _STATE_STEP
                lowered.append(lower_circuit(circuit_builder(shifted)))
        states = circuit_states(lowered).reshape(len(chunk), len(_STENCIL_OFFSETS), psi.size)
        derivatives[start : start + len(chunk)] = np.einsum("k,mkd->md", _STENCIL_WEIGHTS, states)
    return psi, derivatives


def _fubini_study_metric(psi: np.ndarray, derivatives: np.ndarray) -> np.ndarray:
    """g_ij = Re(<∂_i ψ|∂_j ψ> − <∂_i ψ|ψ><ψ|∂_j ψ>), as the Gram matrix of the derivatives
    projected off ψ: symmetric and positive semi-definite by construction."""
    projected = derivatives - np.outer(derivatives @ psi.conj(), psi)
    stacked = np.concatenate([projected.real, projected.imag], axis=1)
    metric = stacked @ stacked.T
    return (metric + metric.T) / 2


def _solve_regularised(metric: np.ndarray, regularization: float, gradient: np.ndarray) -> np.ndarray | None:
    """(metric + regularization·I)⁻¹ gradient for a symmetric metric; none when that matrix is
    singular. Eigenvalues within rounding of zero count as zero, so a direction that leaves the
    state alone is singular without regularisation instead of being divided by rounding noise."""
    if gradient.size == 0:
        return gradient.copy()
    values, vectors = np.linalg.eigh(metric)
    floor = _METRIC_ROUNDING * max(1.0, float(np.abs(values).max()))
    values = np.where(np.abs(values) > floor, values, 0.0) + regularization
    if (np.abs(values) <= floor).any():
        return None
    return vectors @ ((vectors.T @ gradient) / values)


class NaturalGradientComputer:
    """Parameter-shift gradient preconditioned by the regularised Fubini-Study metric.

    The metric comes from the engine's states of the circuits the builder makes (no backend runs),
    is positive semi-definite by construction and gets ``regularization`` on its diagonal before
    the solve. A singular system, or a solved direction that is not a descent direction for the
    plain gradient, gives the plain gradient with a warning.
    """

    @checked(regularization=non_negative)
    def __init__(self, backend: QuantumBackend, regularization: float = 1e-8) -> None:
        self.backend = backend
        self.regularization = regularization
        self.gradient_computer = QuantumGradientComputer(backend)

    @checked(parameters=angle_vector)
    async def compute_natural_gradients(
        self, circuit_builder: CircuitBuilderFn, loss_function: LossFn, parameters: np.ndarray
    ) -> GradientResult:
        start = time.time()
        plain = await self.gradient_computer.compute_gradients(circuit_builder, loss_function, parameters)
        metric = await self._compute_fisher_matrix(circuit_builder, parameters)
        gradient = plain.gradients
        natural = _solve_regularised(metric, self.regularization, gradient)
        if natural is None:
            logger.warning("Fisher matrix singular, using standard gradients")
            natural = gradient
        # A step along −natural lowers the loss to first order only when gradient·natural > 0.
        elif not (np.isfinite(natural).all() and (not gradient.any() or float(gradient @ natural) > 0)):
            logger.warning("Natural-gradient direction is not a descent direction, using standard gradients")
            natural = gradient
        return GradientResult(
            natural,
            plain.function_value,
            plain.n_circuit_executions,
            (time.time() - start) * 1000,
        )

    @checked(parameters=angle_vector)
    async def _compute_fisher_matrix(
        self, circuit_builder: CircuitBuilderFn, parameters: np.ndarray
    ) -> np.ndarray:
        psi, derivatives = _state_derivatives(circuit_builder, parameters, list(range(len(parameters))))
        return _fubini_study_metric(psi, derivatives)

    @checked(parameters=angle_vector, i=int, j=int)
    async def _compute_parameter_overlap(
        self, circuit_builder: CircuitBuilderFn, parameters: np.ndarray, i: int, j: int
    ) -> float:
        psi, derivatives = _state_derivatives(circuit_builder, parameters, [i, j])
        return float(_fubini_study_metric(psi, derivatives)[0, 1])
