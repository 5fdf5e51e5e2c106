"""Interchangeable gradient strategies behind one interface.

A strategy gets a circuit, the parameters and a loss function that evaluates the circuit at a
parameter vector (building, running and scoring it itself), so strategies never call a backend.
Strategies perturb a float64 copy of the parameters (integer vectors included).
"""

from __future__ import annotations

import asyncio
import inspect
import logging
import time
from abc import ABC, abstractmethod
from collections.abc import Awaitable, Callable
from dataclasses import dataclass
from typing import Any

import numpy as np

from .._angles import angle_vector
from .._checks import at_least, checked, non_negative, positive, setting
from ..backends.quantum_backend_interface import QuantumCircuit
from ..ml.spsa_gradient_estimator import SPSAGradientEstimator as BaseSPSAEstimator

logger = logging.getLogger(__name__)

__all__ = [
    "AdaptiveGradientEstimator",
    "GradientEstimate",
    "GradientStrategy",
    "NaturalGradientEstimator",
    "ParameterShiftGradientEstimator",
    "SPSAGradientEstimator",
]

StrategyLossFn = Callable[[np.ndarray], float] | Callable[[np.ndarray], Awaitable[float]]

_HISTORY_CAP = 100
_ADAPT_WINDOW = 10
_MAX_SAMPLES = 5


@dataclass
class GradientEstimate:
    """One strategy estimate."""

    gradient: np.ndarray
    variance: float
    n_circuit_executions: int
    computation_time_ms: float
    strategy_name: str
    metadata: dict[str, Any] | None = None


class GradientStrategy(ABC):
    """A way of estimating the gradient of a loss with respect to a parameter vector."""

    @abstractmethod
    async def estimate_gradient(
        self, circuit: QuantumCircuit, params: np.ndarray, loss_fn: StrategyLossFn, **kwargs: Any
    ) -> GradientEstimate:
        """Estimate the gradient of ``loss_fn`` at ``params``."""

    @property
    @abstractmethod
    def name(self) -> str:
        """Name reported in every estimate."""


class SPSAGradientEstimator(GradientStrategy):
    """SPSA averaged over ``samples_per_gradient`` perturbations, ε shrinking with the estimates.

    ``_base_estimator`` is the per-sample SPSA estimator built with the ``backend`` name and
    ``epsilon`` as its initial perturbation; this strategy does not use it to estimate.
    ``epsilon`` must be above 0 (0 or NaN divides the loss difference by zero) and
    ``samples_per_gradient`` at least 1 (fewer samples would average nothing), checked at every
    assignment: the adaptive strategy moves the sample count after construction.
    """

    epsilon = setting(positive)
    samples_per_gradient = setting(at_least(1))

    @checked(epsilon=float, samples_per_gradient=int, adaptive_epsilon=bool, backend=str)
    def __init__(
        self,
        epsilon: float = 0.1,
        samples_per_gradient: int = 1,
        adaptive_epsilon: bool = True,
        backend: str = "simulator",
    ) -> None:
        self.epsilon = epsilon
        self.samples_per_gradient = samples_per_gradient
        self._base_estimator = BaseSPSAEstimator(backend, c_initial=epsilon)
        self.adaptive_epsilon = adaptive_epsilon
        self.iteration = 0
        logger.info(
            f"Initialized SPSA gradient estimator: epsilon={epsilon}, "
            f"samples={samples_per_gradient}, adaptive={adaptive_epsilon}"
        )

    @property
    def name(self) -> str:
        return "SPSA"

    @checked(params=angle_vector)
    async def estimate_gradient(
        self, circuit: QuantumCircuit, params: np.ndarray, loss_fn: StrategyLossFn, **kwargs: Any
    ) -> GradientEstimate:
        start = time.time()
        n = len(params)
        gradient_sum = np.zeros(n, dtype=np.float64)
        executions = 0
        k = self.iteration
        epsilon = self.epsilon / (1 + k / 100) if self.adaptive_epsilon else self.epsilon
        is_async = inspect.iscoroutinefunction(loss_fn)
        samples: list[np.ndarray] = []
        for _ in range(self.samples_per_gradient):
            delta = np.random.choice([-1, 1], size=n)
            plus = params + epsilon * delta
            minus = params - epsilon * delta
            if is_async:
                loss_plus, loss_minus = await asyncio.gather(loss_fn(plus), loss_fn(minus))
            else:
                loss_plus = loss_fn(plus)
                loss_minus = loss_fn(minus)
            sample = (loss_plus - loss_minus) / (2 * epsilon) * delta
            samples.append(sample)
            gradient_sum += sample
            executions += 2
        estimate = gradient_sum / self.samples_per_gradient
        if len(samples) > 1 and n > 0:
            variance = float(np.mean(np.var(np.stack(samples), axis=0)))
        else:
            variance = 0.0
        self.iteration += 1
        elapsed_ms = (time.time() - start) * 1000
        return GradientEstimate(
            gradient=estimate,
            variance=variance,
            n_circuit_executions=executions,
            computation_time_ms=elapsed_ms,
            strategy_name=self.name,
            metadata={
                "epsilon": epsilon,
                "iteration": self.iteration,
                "samples": self.samples_per_gradient,
            },
        )


class AdaptiveGradientEstimator(GradientStrategy):
    """Wraps an SPSA strategy and moves its sample count (1 to 5) with the recent variance.

    A ``variance_threshold`` of 0 adds a sample whenever the recent variance is above 0;
    ``depth_threshold`` is a circuit depth kept for callers (estimation does not look at the circuit).
    """

    variance_threshold = setting(non_negative)
    depth_threshold = setting(at_least(0))

    @checked(variance_threshold=float, depth_threshold=int)
    def __init__(
        self, spsa_estimator: Any, variance_threshold: float = 0.1, depth_threshold: int = 10
    ) -> None:
        self.spsa = spsa_estimator
        self.variance_threshold = variance_threshold
        self.depth_threshold = depth_threshold
        self.variance_history: list[float] = []
        logger.info(
            f"Initialized adaptive gradient estimator: variance_threshold={variance_threshold}, "
            f"depth_threshold={depth_threshold}"
        )

    @property
    def name(self) -> str:
        return "Adaptive"

    @checked(params=angle_vector)
    async def estimate_gradient(
        self, circuit: QuantumCircuit, params: np.ndarray, loss_fn: StrategyLossFn, **kwargs: Any
    ) -> GradientEstimate:
        record = await self.spsa.estimate_gradient(circuit, params, loss_fn, **kwargs)
        self.variance_history.append(record.variance)
        if len(self.variance_history) > _HISTORY_CAP:
            self.variance_history.pop(0)
        if len(self.variance_history) >= _ADAPT_WINDOW:
            self._adapt(float(np.mean(self.variance_history[-_ADAPT_WINDOW:])))
        if not record.metadata:
            record.metadata = {}
        record.metadata["adaptive_strategy"] = True
        record.metadata["variance_history_size"] = len(self.variance_history)
        return record

    def _adapt(self, recent: float) -> None:
        old = self.spsa.samples_per_gradient
        if recent > self.variance_threshold:
            new = min(old + 1, _MAX_SAMPLES)
            self.spsa.samples_per_gradient = new
            if new != old:
                logger.info(f"Increased SPSA samples: {old} → {new} (variance={recent:.4f})")
        elif recent < self.variance_threshold / 2:
            new = max(old - 1, 1)
            self.spsa.samples_per_gradient = new
            if new != old:
                logger.info(f"Reduced SPSA samples: {old} → {new} (variance={recent:.4f})")

    def get_statistics(self) -> dict[str, Any]:
        if not self.variance_history:
            return {}
        history = np.asarray(self.variance_history, dtype=float)
        return {
            "variance_history_size": len(self.variance_history),
            "mean_variance": float(np.mean(history)),
            "std_variance": float(np.std(history)),
            "current_spsa_samples": self.spsa.samples_per_gradient,
        }


class ParameterShiftGradientEstimator(GradientStrategy):
    """Reserved: cannot be constructed yet."""

    def __init__(self) -> None:
        raise NotImplementedError("Parameter-shift gradient estimator will be implemented in v4.2")

    @property
    def name(self) -> str:
        return "ParameterShift"

    async def estimate_gradient(
        self, circuit: QuantumCircuit, params: np.ndarray, loss_fn: StrategyLossFn, **kwargs: Any
    ) -> GradientEstimate:
        raise NotImplementedError("Not yet implemented")


class NaturalGradientEstimator(GradientStrategy):
    """Reserved: cannot be constructed yet."""

    def __init__(self) -> None:
        raise NotImplementedError("Natural gradient estimator is in research phase")

    @property
    def name(self) -> str:
        return "NaturalGradient"

    async def estimate_gradient(
        self, circuit: QuantumCircuit, params: np.ndarray, loss_fn: StrategyLossFn, **kwargs: Any
    ) -> GradientEstimate:
        raise NotImplementedError("Not yet implemented")
