"""Registry of named backends, the mock backend, and the default and IonQ set-ups."""

from __future__ import annotations

import importlib
import logging
import numbers
from typing import Any

import numpy as np

from .._checks import checked
from .._random import engine_seed
from .quantum_backend_interface import (
    BackendCapabilities,
    BackendType,
    ExecutionResult,
    GateType,
    QuantumBackend,
    QuantumCircuit,
)

logger = logging.getLogger(__name__)

__all__ = [
    "BackendManager",
    "MockQuantumBackend",
    "create_default_backend_manager",
    "setup_ionq_backends",
]

_ENTANGLING_KINDS = frozenset({GateType.CNOT, GateType.CZ, GateType.SWAP})

_SCORE_BY_KIND = {
    BackendType.SIMULATOR: 50,
    BackendType.NOISY_SIMULATOR: 30,
}


class BackendManager:
    """Named backends in registration order, one of them the default."""

    def __init__(self) -> None:
        self._backends: dict[str, Any] = {}
        self._default_backend: str | None = None
        self._backend_metadata: dict[str, dict[str, Any]] = {}

    @checked(name=str, set_as_default=bool, metadata=(dict, None))
    def register_backend(
        self,
        name: str,
        backend: Any,
        set_as_default: bool = False,
        metadata: dict[str, Any] | None = None,
    ) -> None:
        if name in self._backends:
            logger.warning(f"Backend {name} already registered, overwriting")
        self._backends[name] = backend
        self._backend_metadata[name] = metadata if metadata else {}
        if set_as_default or self._default_backend is None:
            self._default_backend = name
        logger.info(f"Registered backend: {name}")

    @checked(name=str)
    def unregister_backend(self, name: str) -> None:
        if name not in self._backends:
            return
        del self._backends[name]
        del self._backend_metadata[name]
        if self._default_backend == name:
            self._default_backend = next(iter(self._backends), None)
        logger.info(f"Unregistered backend: {name}")

    @checked(name=(str, None))
    def get_backend(self, name: str | None = None) -> Any:
        wanted = name if name else self._default_backend
        if wanted is None:
            raise ValueError("No backends registered and no default set")
        if wanted not in self._backends:
            available = ", ".join(self._backends)
            raise ValueError(f"Backend '{wanted}' not found. Available backends: {available}")
        return self._backends[wanted]

    def list_backends(self) -> list[dict[str, Any]]:
        listing = []
        for name, backend in self._backends.items():
            info = backend.get_backend_info()
            info["name"] = name
            info["is_default"] = name == self._default_backend
            info["metadata"] = self._backend_metadata[name]
            info["available"] = backend.is_available()
            capabilities = backend.get_capabilities()
            info["max_qubits"] = capabilities.max_qubits
            info["backend_type"] = capabilities.backend_type.value
            listing.append(info)
        return listing

    @checked(name=str)
    def set_default_backend(self, name: str) -> None:
        if name not in self._backends:
            raise ValueError(f"Backend '{name}' not registered")
        self._default_backend = name
        logger.info(f"Set default backend to: {name}")

    def get_default_backend_name(self) -> str | None:
        return self._default_backend

    async def initialize_all(self) -> None:
        """Initializes every backend in turn; a failure is logged and the walk goes on."""
        await self._walk(
            "initialize", "Initialized backend: {name}", "Failed to initialize backend {name}: {error}"
        )

    async def close_all(self) -> None:
        """Closes every backend in turn; they stay registered."""
        await self._walk("close", "Closed backend: {name}", "Failed to close backend {name}: {error}")

    async def _walk(self, operation: str, done: str, failed: str) -> None:
        # Iterates the live registry: registering or unregistering meanwhile ends the walk with
        # the dictionary's own runtime error.
        for name, backend in self._backends.items():
            try:
                await getattr(backend, operation)()
                logger.info(done.format(name=name))
            except Exception as error:
                logger.error(failed.format(name=name, error=error))

    @checked(prefer_qpu=bool, max_cost=(numbers.Real, None))
    def find_best_backend(
        self,
        circuit: QuantumCircuit,
        prefer_qpu: bool = False,
        max_cost: float | None = None,
    ) -> str | None:
        """Highest score among available backends wide enough (and cheap enough at 1000 shots)."""
        candidates: list[tuple[str, float]] = []
        for name, backend in self._backends.items():
            if not backend.is_available():
                continue
            capabilities = backend.get_capabilities()
            if circuit.n_qubits > capabilities.max_qubits:
                continue
            if max_cost is not None and backend.estimate_cost(circuit, 1000) > max_cost:
                continue
            kind = capabilities.backend_type
            if kind is BackendType.QPU:
                points = 100 if prefer_qpu else 10
            else:
                points = _SCORE_BY_KIND.get(kind, 5)
            candidates.append((name, points + capabilities.max_qubits))
        if not candidates:
            return None
        candidates.sort(key=lambda candidate: -candidate[1])
        return candidates[0][0]


class MockQuantumBackend(QuantumBackend):
    """Backend without hardware or simulation: random outcomes of the right shape.

    Circuits without CNOT/CZ/SWAP give fair random bits; entangling circuits favour the all-zeros
    and all-ones outcomes. Keys have one character per measured qubit, with no character tied to a
    particular qubit. Draws are seeded from NumPy's global generator.
    """

    @checked(name=str, max_qubits=int, noise_level=float)
    def __init__(self, name: str = "mock", max_qubits: int = 10, noise_level: float = 0.0) -> None:
        self.name = name
        self.max_qubits = max_qubits
        self.noise_level = noise_level
        self._initialized = False
        self._execution_count = 0

    async def initialize(self) -> None:
        self._initialized = True
        logger.info(f"Mock backend '{self.name}' initialized")

    @checked(shots=int)
    async def execute_circuit(
        self, circuit: QuantumCircuit, shots: int = 1000, **kwargs: Any
    ) -> ExecutionResult:
        if not self._initialized:
            await self.initialize()
        self._execution_count += 1

        measured: set[int] = set()
        entangling = False
        for gate in circuit.gates:
            kind = gate.gate_type
            if kind is GateType.MEASURE:
                measured.update(gate.qubits)
            elif kind in _ENTANGLING_KINDS:
                entangling = True
        n_measured = len(measured) if measured else max(circuit.n_qubits, 0)

        counts, probabilities = _sample_mock_counts(n_measured, entangling, self.noise_level, shots)
        metadata = {
            "backend": self.name,
            "noise_level": self.noise_level,
            "execution_count": self._execution_count,
        }
        return ExecutionResult(counts, probabilities, shots, metadata)

    def get_capabilities(self) -> BackendCapabilities:
        return BackendCapabilities(
            max_qubits=self.max_qubits,
            supported_gates=list(GateType),
            backend_type=BackendType.MOCK,
            supports_mid_circuit_measurement=True,
            supports_reset=True,
            max_shots=100000,
            native_gate_set=[GateType.RX, GateType.RY, GateType.RZ, GateType.CNOT],
        )

    def get_backend_info(self) -> dict[str, Any]:
        return {
            "name": self.name,
            "type": "mock",
            "version": "1.0.0",
            "max_qubits": self.max_qubits,
            "noise_level": self.noise_level,
            "status": "available",
            "queue_depth": 0,
            "executions": self._execution_count,
        }

    async def close(self) -> None:
        self._initialized = False
        logger.info(f"Mock backend '{self.name}' closed")

    def is_available(self) -> bool:
        return True

    @checked(shots=int)
    def estimate_cost(self, circuit: QuantumCircuit, shots: int) -> float:
        return 0.0


def _sample_mock_counts(
    n_measured: int, entangling: bool, noise_level: float, shots: int
) -> tuple[dict[str, int], dict[str, float]]:
    """Runs the engine's per-shot sampler and wraps its outcomes as counts and probabilities."""
    if shots <= 0:
        return {}, {}
    # Imported on first execution so that loading the backends never loads the engine.
    from .. import _engine

    joined, counts = _engine.sample_mock_outcomes(n_measured, entangling, noise_level, shots, engine_seed())
    count_list = counts.tolist()
    if n_measured == 0:
        keys = [""] * len(count_list)
    else:
        keys = np.frombuffer(joined, dtype=f"S{n_measured}").astype(f"U{n_measured}").tolist()
    counts_map = dict(zip(keys, count_list))
    return counts_map, {key: count / shots for key, count in counts_map.items()}


def create_default_backend_manager() -> BackendManager:
    """A new manager whose only backend, and default, is the ideal mock "mock_ideal"."""
    manager = BackendManager()
    manager.register_backend(
        "mock_ideal",
        MockQuantumBackend(name="mock_ideal", max_qubits=20, noise_level=0.0),
        set_as_default=True,
        metadata={"description": "Ideal mock simulator for testing"},
    )
    return manager


@checked(api_key=str, use_cirq=bool, use_qiskit=bool)
async def setup_ionq_backends(
    manager: BackendManager,
    api_key: str,
    use_cirq: bool = True,
    use_qiskit: bool = False,
) -> BackendManager:
    """Registers the IonQ backends through the Cirq and/or Qiskit adapters; initializes none."""
    if use_cirq:
        try:
            adapter = importlib.import_module(".cirq_ionq_adapter", __package__)
            manager.register_backend(
                "ionq_sim_cirq",
                adapter.CirqIonQBackend(api_key=api_key, target="simulator"),
                metadata={"description": "IonQ simulator via Cirq"},
            )
            manager.register_backend(
                "ionq_aria_cirq",
                adapter.CirqIonQBackend(api_key=api_key, target="qpu.aria-1"),
                metadata={"description": "IonQ Aria QPU via Cirq"},
            )
        except ImportError:
            logger.warning("cirq-ionq not installed, skipping Cirq backends")
    if use_qiskit:
        try:
            adapter = importlib.import_module(".qiskit_ionq_adapter", __package__)
            manager.register_backend(
                "ionq_sim_qiskit",
                adapter.QiskitIonQBackend(api_key=api_key, target="simulator"),
                metadata={"description": "IonQ simulator via Qiskit"},
            )
        except ImportError:
            logger.warning("qiskit-ionq not installed, skipping Qiskit backends")
    return manager
