"""Call-by-call choice between SPSA and parameter-shift gradients.

``AdaptiveGradientOptimizer`` picks by rules over its call count and short loss and gradient
histories (SPSA warm-up, periodic parameter-shift checks, parameter shift when the loss stalls or
estimates turn noisy); ``GradientMethodScheduler`` picks from fixed iteration thresholds.
"""

from __future__ import annotations

import logging
from collections.abc import Callable, Collection
from typing import Any

import numpy as np

from .._angles import angle_vector
from .._checks import at_least, checked, type_error
from ..backends.backend_manager import BackendManager  # noqa: F401  (part of the module's surface)
from ..backends.quantum_backend_interface import ExecutionResult, QuantumBackend, QuantumCircuit
from .gradient_computer import QuantumGradientComputer
from .spsa_gradient_estimator import SPSAGradientEstimator

logger = logging.getLogger(__name__)

__all__ = ["AdaptiveGradientOptimizer", "GradientMethodScheduler"]

CircuitBuilderFn = Callable[[np.ndarray], QuantumCircuit]
LossFn = Callable[[ExecutionResult], float]

_WARMUP = 10
_CHECK_PERIOD = 10
_HISTORY_CAP = 50
_STATS_WINDOW = 10
_DEFAULT_SCHEDULE = [(0, "spsa"), (50, "parameter_shift"), (100, "spsa")]


def _estimators(backend: QuantumBackend) -> dict[str, Any]:
    return {
        "spsa": SPSAGradientEstimator(backend),
        "parameter_shift": QuantumGradientComputer(backend),
    }


def _index_collection(value: Any, name: str) -> Any:
    """None or any collection of indices (a set or a list alike); strings are not indices."""
    if value is None or (isinstance(value, Collection) and not isinstance(value, str | bytes)):
        return value
    raise type_error(name, "collection", value)


async def _estimate(
    method: str,
    estimator: Any,
    circuit_builder: CircuitBuilderFn,
    loss_function: LossFn,
    parameters: np.ndarray,
    frozen_indices: Collection[int] | None,
    shots: int,
) -> Any:
    """One estimate with the arguments the chosen estimator takes: SPSA a shot count and the
    frozen indices as a set; parameter shift the frozen indices as a list and no shot count (it
    runs at the backend's own)."""
    if method == "spsa":
        frozen = None if frozen_indices is None else set(frozen_indices)
        return await estimator.estimate_gradient(
            circuit_builder, loss_function, parameters, shots=shots, frozen_indices=frozen
        )
    frozen_list = None if frozen_indices is None else list(frozen_indices)
    return await estimator.compute_gradients(
        circuit_builder, loss_function, parameters, frozen_indices=frozen_list
    )


class AdaptiveGradientOptimizer:
    """Delegates each estimate to SPSA or parameter shift, chosen by its rules."""

    @checked(initial_method=str, enable_adaptation=bool)
    def __init__(
        self,
        backend: QuantumBackend,
        initial_method: str = "spsa",
        enable_adaptation: bool = True,
    ) -> None:
        self.backend = backend
        self.enable_adaptation = enable_adaptation
        self.methods = _estimators(backend)
        self.current_method = initial_method
        self.method_history: list[str] = []
        self.iteration = 0
        self.convergence_history: list[float] = []
        self.gradient_variance_history: list[float] = []
        logger.info(f"Initialized adaptive optimizer with method: {initial_method}")

    @checked(parameters=angle_vector, frozen_indices=_index_collection, shots=at_least(1))
    async def compute_gradients(
        self,
        circuit_builder: CircuitBuilderFn,
        loss_function: LossFn,
        parameters: np.ndarray,
        frozen_indices: Collection[int] | None = None,
        shots: int = 1000,
    ) -> Any:
        method = self._select_method() if self.enable_adaptation else self.current_method
        estimator = self.methods[method]
        result = await _estimate(
            method, estimator, circuit_builder, loss_function, parameters, frozen_indices, shots
        )
        self.method_history.append(method)
        self.current_method = method
        self.iteration += 1
        self._update_adaptation_state(result)
        logger.debug(
            f"Iteration {self.iteration}: Used {method}, loss={result.function_value:.4f}, "
            f"||∇||={np.linalg.norm(result.gradients):.4f}"
        )
        return result

    def _select_method(self) -> str:
        if self.iteration < _WARMUP:
            return "spsa"
        if self.iteration % _CHECK_PERIOD == 0:
            logger.info(f"Iteration {self.iteration}: Using parameter shift for accuracy check")
            return "parameter_shift"
        if self._is_converging_slowly():
            logger.info("Slow convergence detected, switching to parameter shift")
            return "parameter_shift"
        if self._gradients_too_noisy():
            logger.info("High gradient variance, using parameter shift")
            return "parameter_shift"
        return "spsa"

    @checked(window=int)
    def _is_converging_slowly(self, window: int = 5) -> bool:
        if len(self.convergence_history) < window + 1:
            return False
        recent = self.convergence_history[-window:] if window > 0 else []
        if len(recent) < 2:
            return False
        improvement = (recent[0] - recent[-1]) / (abs(recent[0]) + 1e-8)
        return improvement < 0.01

    @checked(threshold=float)
    def _gradients_too_noisy(self, threshold: float = 2.0) -> bool:
        if len(self.gradient_variance_history) < 3:
            return False
        return float(np.mean(self.gradient_variance_history[-3:])) > threshold

    def _update_adaptation_state(self, result: Any) -> None:
        self.convergence_history.append(result.function_value)
        norm = float(np.linalg.norm(result.gradients))
        if len(self.convergence_history) >= 2:
            previous = self.gradient_variance_history[-1] if self.gradient_variance_history else 0
            self.gradient_variance_history.append(abs(norm - previous))
        else:
            self.gradient_variance_history.append(norm)
        if len(self.convergence_history) > _HISTORY_CAP:
            self.convergence_history = self.convergence_history[-_HISTORY_CAP:]
        if len(self.gradient_variance_history) > _HISTORY_CAP:
            self.gradient_variance_history = self.gradient_variance_history[-_HISTORY_CAP:]

    def get_statistics(self) -> dict[str, Any]:
        method_counts: dict[str, int] = {}
        for method in self.method_history:
            method_counts[method] = method_counts.get(method, 0) + 1
        variances = self.gradient_variance_history[-_STATS_WINDOW:]
        return {
            "iteration": self.iteration,
            "current_method": self.current_method,
            "method_counts": method_counts,
            "convergence_rate": self._estimate_convergence_rate(),
            "gradient_variance": float(np.mean(variances)) if variances else 0,
            "adaptation_enabled": self.enable_adaptation,
        }

    def _estimate_convergence_rate(self) -> float:
        if len(self.convergence_history) < 2:
            return 0.0
        recent = self.convergence_history[-_STATS_WINDOW:]
        slope = np.polyfit(np.arange(len(recent)), recent, 1)[0]
        return float(-slope)

    def reset(self) -> None:
        self.iteration = 0
        self.method_history.clear()
        self.convergence_history.clear()
        self.gradient_variance_history.clear()
        for estimator in self.methods.values():
            if hasattr(estimator, "reset"):
                estimator.reset()
        logger.info("Reset adaptive optimizer")

    @checked(method=str)
    def force_method(self, method: str) -> None:
        if method not in self.methods:
            raise ValueError(f"Unknown method: {method}")
        self.current_method = method
        self.enable_adaptation = False
        logger.info(f"Forced gradient method to: {method}")

    def enable_auto_adaptation(self) -> None:
        self.enable_adaptation = True
        logger.info("Enabled automatic method adaptation")


class GradientMethodScheduler:
    """Chooses the gradient method from a sorted schedule of (iteration threshold, method) points."""

    @checked(schedule=(list, None))
    def __init__(self, backend: QuantumBackend, schedule: list[tuple[int, str]] | None = None) -> None:
        self.backend = backend
        self.schedule = sorted(_DEFAULT_SCHEDULE if schedule is None else schedule)
        self.iteration = 0
        self.methods = _estimators(backend)

    @checked(parameters=angle_vector, frozen_indices=_index_collection, shots=at_least(1))
    async def compute_gradients(
        self,
        circuit_builder: CircuitBuilderFn,
        loss_function: LossFn,
        parameters: np.ndarray,
        frozen_indices: Collection[int] | None = None,
        shots: int = 1000,
    ) -> Any:
        """The scheduled method's estimate; ``shots`` and ``frozen_indices`` reach each method in
        the form it takes, as in ``AdaptiveGradientOptimizer``."""
        scheduled = self.schedule[0][1]
        for threshold, method in self.schedule:
            if self.iteration >= threshold:
                scheduled = method
        estimator = self.methods[scheduled]
        result = await _estimate(
            scheduled, estimator, circuit_builder, loss_function, parameters, frozen_indices, shots
        )
        self.iteration += 1
        return result

    @checked(iteration=int, method=str)
    def add_schedule_point(self, iteration: int, method: str) -> None:
        self.schedule = sorted([*self.schedule, (iteration, method)])
        logger.info(f"Added schedule point: iteration {iteration} -> {method}")
