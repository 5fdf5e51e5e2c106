"""``SmartBackendRouter``: scores every registered backend for a circuit under a routing strategy
and runs the circuit on the best ones in turn until one succeeds.

Backends are used through the synchronous simulator contract: ``get_capabilities`` once at
registration (qubit limit, kind, state-vector support) and ``execute(circuit, shots=...)``. The
router's ``PerformanceTracker`` keeps the last executions per backend, whose average time and
success rate feed the speed and availability scores. Under BALANCED a backend whose recent
attempts all failed scores 0 and is never tried again, so it stays out for the router's lifetime.
"""

from __future__ import annotations

import logging
import math
import time
from collections import deque
from dataclasses import dataclass, field
from enum import Enum
from typing import Any

from .._checks import at_least, checked, non_negative, setting, type_error
from ..backends import BackendCapabilities, QuantumBackend
from ..core import UnifiedCircuit

logger = logging.getLogger(__name__)

__all__ = [
    "BackendScore",
    "CircuitComplexity",
    "PerformanceTracker",
    "RoutingStrategy",
    "SmartBackendRouter",
    "create_smart_router",
]

_SIMULATOR_KINDS = ("simulator", "noisy_simulator")


class RoutingStrategy(Enum):
    SPEED = "speed"
    COST = "cost"
    PRECISION = "precision"
    BALANCED = "balanced"
    ADAPTIVE = "adaptive"


def _strategy(value: Any, name: str) -> RoutingStrategy:
    """A strategy argument: a member only; a name or value text would match no scoring rule."""
    if isinstance(value, RoutingStrategy):
        return value
    raise type_error(name, "RoutingStrategy", value)


@dataclass(repr=False)
class BackendScore:
    """One backend's partial and total scores for one circuit."""

    backend_name: str
    total_score: float
    speed_score: float
    cost_score: float
    precision_score: float
    capability_score: float
    availability_score: float
    metadata: dict[str, Any] = field(default_factory=dict)

    def __str__(self) -> str:
        return (
            f"BackendScore({self.backend_name}, total={self.total_score:.3f}, "
            f"speed={self.speed_score:.2f}, cost={self.cost_score:.2f})"
        )

    __repr__ = __str__


@dataclass
class CircuitComplexity:
    """The router's reading of a circuit; ``estimated_runtime`` is a model figure in seconds."""

    n_qubits: int
    n_gates: int
    depth: int
    n_two_qubit_gates: int
    n_parameters: int
    estimated_runtime: float

    @classmethod
    def analyze(cls, circuit: UnifiedCircuit) -> CircuitComplexity:
        gates = circuit.gates
        n_gates = len(gates)
        n_two_qubit = 0
        for gate in gates:
            width = len(gate.targets) + (len(gate.controls) if gate.controls else 0)
            if width == 2:
                n_two_qubit += 1
        n_parameters = len(circuit.parameters)
        n_qubits = circuit.n_qubits
        depth = circuit.depth if hasattr(circuit, "depth") else n_gates // n_qubits
        estimated_runtime = n_qubits**1.5 * (n_gates * 0.0001) + 0.001
        return cls(
            n_qubits=n_qubits,
            n_gates=n_gates,
            depth=depth,
            n_two_qubit_gates=n_two_qubit,
            n_parameters=n_parameters,
            estimated_runtime=float(estimated_runtime),
        )


class PerformanceTracker:
    """The router's history: per backend, the last ``history_size`` execution times, success flags
    (1.0 or 0.0) and costs. A backend without history counts as 1 s, fully available, free.
    ``history_size`` is at least 0 (0 keeps nothing); times and costs are finite and at least 0."""

    # Read whenever a backend's series are made; checked at every assignment.
    history_size = setting(at_least(0))

    @checked(history_size=at_least(0))
    def __init__(self, history_size: int = 100) -> None:
        self.history_size = history_size
        self.execution_times: dict[str, deque[float]] = {}
        self.success_rates: dict[str, deque[float]] = {}
        self.costs: dict[str, deque[float]] = {}

    def _series(self, table: dict[str, deque[float]], name: str) -> deque[float]:
        series = table.get(name)
        if series is None:
            series = table[name] = deque(maxlen=self.history_size)
        return series

    @checked(backend_name=str, execution_time=non_negative, success=bool, cost=non_negative)
    def record_execution(
        self, backend_name: str, execution_time: float, success: bool, cost: float = 0.0
    ) -> None:
        self._series(self.execution_times, backend_name).append(execution_time)
        self._series(self.success_rates, backend_name).append(1.0 if success else 0.0)
        self._series(self.costs, backend_name).append(cost)

    @staticmethod
    def _mean(series: deque[float] | None, default: float) -> float:
        return math.fsum(series) / len(series) if series else default

    @checked(backend_name=str)
    def get_avg_execution_time(self, backend_name: str) -> float:
        return self._mean(self.execution_times.get(backend_name), 1.0)

    @checked(backend_name=str)
    def get_success_rate(self, backend_name: str) -> float:
        return self._mean(self.success_rates.get(backend_name), 1.0)

    @checked(backend_name=str)
    def get_avg_cost(self, backend_name: str) -> float:
        return self._mean(self.costs.get(backend_name), 0.0)


class SmartBackendRouter:
    """Chooses a backend per circuit from capability, speed, cost, precision and availability.

    The BALANCED weights are finite and at least 0 (0 leaves a score out; all three 0 leave every
    total 0, so a BALANCED selection finds no backend); NaN, an infinity or a negative weight would
    make totals NaN or reward worse scores, and is refused naming the weight, here and at any later
    assignment. Prices are finite and at least 0; ``shots`` and ``max_retries`` at least 1.
    """

    performance_weight = setting(non_negative)
    cost_weight = setting(non_negative)
    precision_weight = setting(non_negative)

    @checked(
        strategy=_strategy,
        performance_weight=non_negative,
        cost_weight=non_negative,
        precision_weight=non_negative,
    )
    def __init__(
        self,
        strategy: RoutingStrategy = RoutingStrategy.BALANCED,
        performance_weight: float = 0.4,
        cost_weight: float = 0.3,
        precision_weight: float = 0.3,
    ) -> None:
        self.strategy = strategy
        self.performance_weight = performance_weight
        self.cost_weight = cost_weight
        self.precision_weight = precision_weight
        weights = (performance_weight, cost_weight, precision_weight)
        total = (performance_weight + cost_weight) + precision_weight
        if math.isinf(total):
            # Large finite weights whose sum overflows: scaled by the largest first.
            largest = max(weights)
            weights = tuple(weight / largest for weight in weights)
            total = (weights[0] + weights[1]) + weights[2]
        if total > 0:
            self.performance_weight = weights[0] / total
            self.cost_weight = weights[1] / total
            self.precision_weight = weights[2] / total
        self.backends: dict[str, QuantumBackend | Any] = {}
        self.capabilities: dict[str, BackendCapabilities | Any] = {}
        self.cost_per_shot: dict[str, float] = {}
        self.performance_tracker = PerformanceTracker()
        logger.info(f"SmartBackendRouter initialized with strategy={strategy}")

    @property
    def strategy(self) -> RoutingStrategy:
        """The strategy in force; only a ``RoutingStrategy`` member is accepted."""
        return self._strategy

    @strategy.setter
    def strategy(self, value: RoutingStrategy) -> None:
        self._strategy = _strategy(value, "strategy")

    @checked(name=str, cost_per_shot=non_negative)
    def register_backend(self, name: str, backend: Any, cost_per_shot: float = 0.0) -> None:
        """Registers (or replaces) a backend with the price of 1000 shots. Its capabilities are read
        first: if that fails, nothing changes and the error reaches the caller."""
        capabilities = backend.get_capabilities()
        self.backends[name] = backend
        self.capabilities[name] = capabilities
        self.cost_per_shot[name] = cost_per_shot
        logger.info(f"Registered backend: {name} (cost={cost_per_shot}/1k shots)")

    @checked(name=str)
    def unregister_backend(self, name: str) -> None:
        if name in self.backends:
            del self.backends[name]
            del self.capabilities[name]
            self.cost_per_shot.pop(name, None)
            logger.info(f"Unregistered backend: {name}")

    def _calculate_capability_score(self, backend_name: str, complexity: CircuitComplexity) -> float:
        caps = self.capabilities[backend_name]
        if complexity.n_qubits > caps.max_qubits:
            return 0.0
        utilization = complexity.n_qubits / caps.max_qubits
        return 0.8 if utilization < 0.3 else 1.0

    def _calculate_speed_score(self, backend_name: str, complexity: CircuitComplexity) -> float:
        t = max(self.performance_tracker.get_avg_execution_time(backend_name), complexity.estimated_runtime)
        if t < 0.1:
            return 1.0
        if t < 1.0:
            return 0.9
        if t < 5.0:
            return 0.7
        if t < 10.0:
            return 0.5
        return 0.3

    @checked(shots=at_least(1))
    def _calculate_cost_score(self, backend_name: str, shots: int = 1000) -> float:
        c = self.cost_per_shot.get(backend_name, 0.0) * (shots / 1000.0)
        if c == 0:
            return 1.0
        if c < 0.01:
            return 0.9
        if c < 0.1:
            return 0.7
        if c < 1.0:
            return 0.5
        return 0.3

    def _calculate_precision_score(self, backend_name: str) -> float:
        caps = self.capabilities[backend_name]
        kind = caps.backend_type.value
        if kind in _SIMULATOR_KINDS:
            return 0.95 if caps.supports_state_vector else 0.85
        if kind == "qpu":
            return 0.6
        return 0.7

    def _calculate_availability_score(self, backend_name: str) -> float:
        return self.performance_tracker.get_success_rate(backend_name)

    @checked(backend_name=str, shots=at_least(1))
    def score_backend(self, backend_name: str, circuit: UnifiedCircuit, shots: int = 1000) -> BackendScore:
        complexity = CircuitComplexity.analyze(circuit)
        capability = self._calculate_capability_score(backend_name, complexity)
        if capability == 0:
            return BackendScore(
                backend_name, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, {"reason": "insufficient_capability"}
            )
        speed = self._calculate_speed_score(backend_name, complexity)
        cost = self._calculate_cost_score(backend_name, shots)
        precision = self._calculate_precision_score(backend_name)
        availability = self._calculate_availability_score(backend_name)
        strategy = self.strategy
        if strategy == RoutingStrategy.SPEED:
            total = 0.7 * speed + 0.3 * availability
        elif strategy == RoutingStrategy.COST:
            total = 0.7 * cost + 0.3 * availability
        elif strategy == RoutingStrategy.PRECISION:
            total = 0.7 * precision + 0.3 * availability
        elif strategy == RoutingStrategy.BALANCED:
            total = (
                self.performance_weight * speed + self.cost_weight * cost + self.precision_weight * precision
            ) * availability
        elif complexity.n_qubits > 20:
            total = 0.6 * speed + 0.4 * availability
        else:
            total = (0.33 * speed + 0.33 * cost + 0.34 * precision) * availability
        return BackendScore(
            backend_name=backend_name,
            total_score=total,
            speed_score=speed,
            cost_score=cost,
            precision_score=precision,
            capability_score=capability,
            availability_score=availability,
            metadata={"complexity": complexity, "strategy": strategy.value},
        )

    def _ranked(self, circuit: UnifiedCircuit, shots: int) -> list[BackendScore]:
        scores = [self.score_backend(name, circuit, shots) for name in list(self.backends)]
        scores.sort(key=lambda score: score.total_score, reverse=True)
        return scores

    @checked(shots=at_least(1), strategy=(_strategy, None))
    def select_backend(
        self, circuit: UnifiedCircuit, shots: int = 1000, strategy: RoutingStrategy | None = None
    ) -> tuple[Any, BackendScore]:
        if not self.backends:
            raise ValueError("No backends registered")
        in_force = self.strategy
        if strategy:
            self.strategy = strategy
        try:
            scores = self._ranked(circuit, shots)
            if not scores or scores[0].total_score == 0:
                raise ValueError("No suitable backend found for circuit")
            best = scores[0]
            selected = self.backends[best.backend_name]
            logger.info(f"Selected backend: {best.backend_name} (score={best.total_score:.3f})")
            logger.debug(f"All scores: {scores[:3]}")
            return selected, best
        finally:
            self.strategy = in_force

    @checked(shots=at_least(1), max_retries=at_least(1))
    def execute_with_fallback(self, circuit: UnifiedCircuit, shots: int = 1000, max_retries: int = 3) -> Any:
        """The first successful result of the best-scoring backends, tried in score order, at most
        ``max_retries`` of them, each once; every attempt is timed and recorded."""
        scores = [score for score in self._ranked(circuit, shots) if score.total_score > 0]
        if not scores:
            raise ValueError("No suitable backends available")
        last_error: Exception | None = None
        for attempt, score in enumerate(scores[:max_retries], 1):
            name = score.backend_name
            backend = self.backends[name]
            logger.info(f"Attempting execution with {name} (attempt {attempt}/{max_retries})")
            start = time.time()
            try:
                result = backend.execute(circuit, shots=shots)
                duration = time.time() - start
                cost = self.cost_per_shot.get(name, 0.0) * shots / 1000
                self.performance_tracker.record_execution(name, duration, True, cost)
                logger.info(f"Execution successful with {name} in {duration:.3f}s")
                return result
            except Exception as error:
                duration = time.time() - start
                last_error = error
                self.performance_tracker.record_execution(name, duration, False, 0.0)
                logger.warning(f"Execution failed with {name}: {error}")
        raise RuntimeError(f"All backends failed. Last error: {last_error}")

    def get_backend_statistics(self) -> dict[str, dict[str, Any]]:
        tracker = self.performance_tracker
        return {
            name: {
                "avg_execution_time": tracker.get_avg_execution_time(name),
                "success_rate": tracker.get_success_rate(name),
                "avg_cost": tracker.get_avg_cost(name),
                "capabilities": self.capabilities[name],
            }
            for name in list(self.backends)
        }


@checked(backends=(dict, None), strategy=_strategy)
def create_smart_router(
    backends: dict[str, Any] | None = None, strategy: RoutingStrategy = RoutingStrategy.BALANCED
) -> SmartBackendRouter:
    router = SmartBackendRouter(strategy=strategy)
    for name, backend in (backends or {}).items():
        router.register_backend(name, backend)
    return router
