"""The synchronous simulator contract on ``UnifiedCircuit``: ``SimulatorBackend`` with its result
and capability records, shared by the Lightning and qsim backends.

These backends are not coroutine ``QuantumBackend``s: they are ready once constructed and are
driven directly by the router, the backend registry and the framework bridges.
"""

from __future__ import annotations

from abc import ABC, abstractmethod
from dataclasses import dataclass
from typing import Any

import numpy as np

from .quantum_backend_interface import BackendType

__all__ = ["SimulatorBackend", "SimulatorCapabilities", "SimulatorExecutionResult"]


@dataclass
class SimulatorExecutionResult:
    """One sampled run: counts and probabilities by outcome key (ascending), the per-shot rows
    (one column per key character) and a description of the run."""

    counts: dict[str, int]
    probabilities: dict[str, float]
    samples: np.ndarray
    metadata: dict[str, Any]


@dataclass
class SimulatorCapabilities:
    """What a simulator offers; ``native_gates`` are kinds of the circuit model's ``GateType``."""

    max_qubits: int
    backend_type: BackendType
    supports_batching: bool
    supports_shots: bool
    supports_state_vector: bool
    supports_density_matrix: bool
    native_gates: list[Any]


class SimulatorBackend(ABC):
    """Synchronous simulator interface: every run starts from all qubits in 0."""

    @abstractmethod
    def get_capabilities(self) -> SimulatorCapabilities:
        """The capability record; reads only what construction fixed, so any thread may call it."""

    @abstractmethod
    def execute(
        self, circuit: Any, shots: int = 1000, parameters: dict[str, float] | None = None
    ) -> SimulatorExecutionResult:
        """Samples the circuit (bound with ``parameters`` when given) ``shots`` times."""

    @abstractmethod
    def execute_batch(
        self,
        circuits: list[Any],
        shots: int = 1000,
        parameters: list[dict[str, float] | None] | None = None,
    ) -> list[SimulatorExecutionResult]:
        """Runs the circuits one after another through ``execute``, one parameter entry each."""

    @abstractmethod
    def get_state_vector(self, circuit: Any) -> np.ndarray:
        """The final state, qubit 0 the most significant bit of the index."""

    @abstractmethod
    def compute_expectation(
        self, circuit: Any, observable: Any, parameters: dict[str, float] | None = None
    ) -> float:
        """The exact expectation value of ``observable`` ("Z" is Pauli Z on qubit 0)."""

    @abstractmethod
    def reset(self) -> None:
        """Nothing to clear: every run starts from all qubits in 0."""

    @abstractmethod
    def close(self) -> None:
        """Marks the backend closed; runs are refused afterwards."""
