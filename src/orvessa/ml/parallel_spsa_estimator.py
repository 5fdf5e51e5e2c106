"""Batch SPSA: one perturbation per training batch, all circuits in one batch-manager call.

The estimate is the SPSA gradient of the mean batch loss. The layer's parameters are set to the
plus and the minus point while the circuits are built and are put back before anything is
submitted, also when building a circuit fails.
"""

from __future__ import annotations

import logging
import time
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import numpy as np

from .._angles import angle_vector
from .._checks import at_least, checked, non_negative, positive, setting
from ..backends.quantum_backend_interface import ExecutionResult, QuantumBackend, QuantumCircuit
from .circuit_batch_manager import CircuitBatchManager
from .spsa_gradient_estimator import decay_exponent

logger = logging.getLogger(__name__)

__all__ = [
    "GradientResult",
    "ParallelSPSAEstimator",
    "SPSABatchGradientEstimator",
    "SubsampledSPSAEstimator",
]

BatchLossFn = Callable[[np.ndarray, Any], float]


@dataclass
class GradientResult:
    """One batch SPSA estimate."""

    gradients: np.ndarray
    function_value: float
    n_circuit_executions: int
    computation_time_ms: float
    method: str = "spsa_parallel_batch"
    metadata: dict[str, Any] | None = None


def _counts_to_probabilities(counts: dict[str, int]) -> np.ndarray:
    """Probability vector indexed by the bit string read as a base-2 number, first bit highest."""
    total = sum(counts.values())
    if not counts or total == 0:
        raise ValueError("Cannot turn an empty or all-zero counts map into probabilities")
    width = len(next(iter(counts)))
    output = np.zeros(2**width, dtype=float)
    indices = [int(key, 2) for key in counts]
    output[indices] = np.fromiter(counts.values(), dtype=float, count=len(indices)) / total
    return output


class ParallelSPSAEstimator:
    """SPSA gradient of the mean batch loss from 2·B circuits run through one batch manager.

    The gains follow the per-sample estimator's rules, checked at every assignment; with no floor
    here, a decay of at most 1 keeps every c_k above 0.
    """

    c_decay = setting(decay_exponent)
    a_decay = setting(decay_exponent)
    c_initial = setting(positive)
    a_initial = setting(non_negative)

    @checked(c_decay=float, a_decay=float, c_initial=float, a_initial=float)
    def __init__(
        self,
        backend: QuantumBackend,
        batch_manager: CircuitBatchManager | None = None,
        c_decay: float = 0.101,
        a_decay: float = 0.602,
        c_initial: float = 0.1,
        a_initial: float = 0.01,
    ) -> None:
        self.backend = backend
        self.batch_manager = batch_manager if batch_manager is not None else CircuitBatchManager(backend)
        self.c_decay = c_decay
        self.a_decay = a_decay
        self.c_initial = c_initial
        self.a_initial = a_initial
        self.iteration = 0
        self.total_circuits = 0
        self.total_time_ms = 0.0

    @checked(iteration=at_least(0))
    def get_gain_parameters(self, iteration: int) -> tuple[float, float]:
        step = iteration + 1
        return self.c_initial / step**self.c_decay, self.a_initial / step**self.a_decay

    def _perturbed_circuits(
        self, layer: Any, rows: Any, c_k: float
    ) -> tuple[np.ndarray, list[QuantumCircuit]]:
        """δ, then the plus circuits followed by the minus circuits; the layer keeps θ afterwards.

        The perturbed points are made from a float64 copy, so integer parameters are not truncated."""
        original = layer.parameters
        theta = angle_vector(original, "parameters")
        delta = np.random.choice([-1, 1], size=len(theta))
        theta_plus = theta + c_k * delta
        theta_minus = theta - c_k * delta
        plus: list[QuantumCircuit] = []
        minus: list[QuantumCircuit] = []
        build = layer.build_circuit
        try:
            for x in rows:
                layer.parameters = theta_plus
                plus.append(build(x))
                layer.parameters = theta_minus
                minus.append(build(x))
        finally:
            layer.parameters = original
        return delta, plus + minus

    def _outputs(self, model: Any, results: list[ExecutionResult]) -> list[np.ndarray]:
        """``_process_result`` of every result; one vectorised pass when the layer offers it."""
        own = getattr(self._process_result, "__func__", None)
        if own is ParallelSPSAEstimator._process_result:
            full_model = getattr(self, "_current_full_model", model)
            layer = getattr(full_model, "quantum_layer", full_model)
            process_batch = getattr(layer, "_process_measurements_batch", None)
            if process_batch is not None:
                outputs = process_batch(results)
                output_dim = getattr(full_model, "output_dim", None)
                if output_dim is not None:
                    outputs = [out[:output_dim] if len(out) > output_dim else out for out in outputs]
                return outputs
        return [self._process_result(model, result) for result in results]

    def _mean_loss(
        self, model: Any, results: list[ExecutionResult], targets: Any, loss_function: BatchLossFn
    ) -> float:
        total = 0.0
        for i, output in enumerate(self._outputs(model, results)):
            total += loss_function(output, targets[i])
        return total / len(results)

    def _prepare(self, model: Any, rows: Any) -> tuple[float, float, np.ndarray, list[QuantumCircuit]]:
        """Gains, δ and the plus-then-minus circuits of one estimate over ``rows``."""
        self._current_full_model = model
        layer = getattr(model, "quantum_layer", model)
        c_k, a_k = self.get_gain_parameters(self.iteration)
        delta, circuits = self._perturbed_circuits(layer, rows, c_k)
        return c_k, a_k, delta, circuits

    def _conclude(
        self,
        model: Any,
        results: list[ExecutionResult],
        n_samples: int,
        targets: Any,
        loss_function: BatchLossFn,
        c_k: float,
        delta: np.ndarray,
        start: float,
    ) -> tuple[float, float, np.ndarray, float, float]:
        """Mean plus and minus losses, gradient and function value; counts the estimate.

        Results 0 … n_samples − 1 are the plus side, the rest the minus side. Returns
        (loss_plus, loss_minus, gradient, function_value, time_ms).
        """
        loss_plus = self._mean_loss(model, results[:n_samples], targets, loss_function)
        loss_minus = self._mean_loss(model, results[n_samples:], targets, loss_function)
        gradient = ((loss_plus - loss_minus) / (2 * c_k)) * delta
        function_value = (loss_plus + loss_minus) / 2.0
        self.iteration += 1
        self.total_circuits += 2 * n_samples
        time_ms = (time.time() - start) * 1000
        self.total_time_ms += time_ms
        return loss_plus, loss_minus, gradient, function_value, time_ms

    @checked(shots=at_least(1))
    async def estimate_batch_gradient(
        self,
        model: Any,
        batch_x: Any,
        batch_y: Any,
        loss_function: BatchLossFn,
        shots: int = 1000,
    ) -> GradientResult:
        start = time.time()
        batch_size = len(batch_x)
        n_circuits = 2 * batch_size
        logger.debug(f"Building {n_circuits} circuits for batch gradient...")
        c_k, a_k, delta, circuits = self._prepare(model, batch_x)
        logger.info(
            f"SPSA batch gradient: Submitting {n_circuits} circuits "
            f"(batch_size={batch_size}, perturbations=2)"
        )
        results = await self.batch_manager.execute_batch(circuits, shots, True)
        loss_plus, loss_minus, gradient, function_value, time_ms = self._conclude(
            model, results, batch_size, batch_y, loss_function, c_k, delta, start
        )
        throughput = n_circuits / (time_ms / 1000) if time_ms > 0 else float("inf")
        logger.info(
            f"SPSA batch gradient: loss={function_value:.4f}, "
            f"||∇||={np.linalg.norm(gradient):.4f}, time={time_ms:.2f}ms, "
            f"circuits={n_circuits}, throughput={throughput:.1f} circuits/s"
        )
        return GradientResult(
            gradients=gradient,
            function_value=function_value,
            n_circuit_executions=n_circuits,
            computation_time_ms=time_ms,
            method="spsa_parallel_batch",
            metadata={
                "iteration": self.iteration,
                "c_k": c_k,
                "a_k": a_k,
                "batch_size": batch_size,
                "loss_plus": loss_plus,
                "loss_minus": loss_minus,
                "perturbation_norm": float(np.linalg.norm(delta)),
            },
        )

    def _process_result(self, model: Any, result: ExecutionResult) -> np.ndarray:
        full_model = getattr(self, "_current_full_model", model)
        layer = getattr(full_model, "quantum_layer", full_model)
        if hasattr(layer, "_process_measurements"):
            output = layer._process_measurements(result)
        elif hasattr(result, "counts"):
            output = _counts_to_probabilities(result.counts)
        else:
            raise ValueError("Cannot process result without counts or _process_measurements method")
        output_dim = getattr(full_model, "output_dim", None)
        if output_dim is not None and len(output) > output_dim:
            output = output[:output_dim]
        return output


SPSABatchGradientEstimator = ParallelSPSAEstimator


class SubsampledSPSAEstimator(ParallelSPSAEstimator):
    """Batch SPSA over a random subsample of at most ``subsample_size`` samples."""

    subsample_size = setting(at_least(1))

    @checked(subsample_size=int)
    def __init__(
        self,
        backend: QuantumBackend,
        batch_manager: CircuitBatchManager | None = None,
        subsample_size: int = 5,
        **kwargs: Any,
    ) -> None:
        super().__init__(backend, batch_manager, **kwargs)
        self.subsample_size = subsample_size

    @checked(shots=at_least(1))
    async def estimate_batch_gradient(
        self,
        model: Any,
        batch_x: Any,
        batch_y: Any,
        loss_function: BatchLossFn,
        shots: int = 1000,
    ) -> GradientResult:
        start = time.time()
        batch_size = len(batch_x)
        k = min(self.subsample_size, batch_size)
        if k <= 0:
            raise ValueError(
                f"Subsample of {k} samples (subsample_size={self.subsample_size}, "
                f"batch_size={batch_size}) has no mean loss"
            )
        indices = np.random.choice(batch_size, size=k, replace=False)
        subset_x = batch_x[indices]
        subset_y = batch_y[indices]
        logger.debug(f"Subsampled {k}/{batch_size} samples for gradient estimation")
        c_k, a_k, delta, circuits = self._prepare(model, subset_x)
        n_circuits = 2 * k
        logger.info(f"SPSA subsampled gradient: {n_circuits} circuits (subsample={k}/{batch_size})")
        results = await self.batch_manager.execute_batch(circuits, shots)
        _, _, gradient, function_value, time_ms = self._conclude(
            model, results, k, subset_y, loss_function, c_k, delta, start
        )
        logger.info(
            f"SPSA subsampled: loss={function_value:.4f}, ||∇||={np.linalg.norm(gradient):.4f}, "
            f"time={time_ms:.2f}ms, circuits={n_circuits}"
        )
        return GradientResult(
            gradients=gradient,
            function_value=function_value,
            n_circuit_executions=n_circuits,
            computation_time_ms=time_ms,
            method="spsa_subsampled",
            metadata={
                "iteration": self.iteration,
                "subsample_size": k,
                "full_batch_size": batch_size,
                "subsample_ratio": k / batch_size,
                "c_k": c_k,
                "a_k": a_k,
            },
        )

    @checked(gradient_variance=non_negative, target_variance=non_negative)
    def adjust_subsample_size(self, gradient_variance: float, target_variance: float = 0.1) -> None:
        old = self.subsample_size
        if gradient_variance > target_variance:
            new = min(old + 1, 10)
            if new != old:
                logger.info(f"Increasing subsample size: {old} → {new} (variance={gradient_variance:.4f})")
                self.subsample_size = new
        elif gradient_variance < 0.5 * target_variance:
            new = max(old - 1, 2)
            if new != old:
                logger.info(f"Decreasing subsample size: {old} → {new} (variance={gradient_variance:.4f})")
                self.subsample_size = new
