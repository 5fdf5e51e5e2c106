"""IonQ cloud backend through Qiskit and qiskit-ionq (coroutine contract).

qiskit-ionq loads at ``initialize``, never when this module loads or a backend is built. Circuit
execution arrives with the hardware-backend work; until then ``execute_circuit`` says so.
"""

from __future__ import annotations

import logging
import os
from typing import Any

from .._checks import checked
from ._ionq_common import (
    KeyHoldingBackend,
    ionq_capabilities,
    ionq_cost,
    kit_version,
    target_backend_type,
)
from .quantum_backend_interface import (
    BackendCapabilities,
    BackendType,
    ExecutionResult,
    GateType,
    QuantumBackend,
    QuantumCircuit,
)

logger = logging.getLogger(__name__)

_SUPPORTED_GATES = [
    GateType.HADAMARD,
    GateType.PAULI_X,
    GateType.PAULI_Y,
    GateType.PAULI_Z,
    GateType.RX,
    GateType.RY,
    GateType.RZ,
    GateType.PHASE,
    GateType.CNOT,
    GateType.CZ,
    GateType.SWAP,
    GateType.S,
    GateType.T,
    GateType.TOFFOLI,
    GateType.MEASURE,
]


def _provider_backend_name(target: str) -> str:
    if target == "simulator":
        return "ionq_simulator"
    if "qpu" in target:
        return target.replace("qpu.", "ionq_qpu.")
    return target


class QiskitIonQBackend(KeyHoldingBackend, QuantumBackend):
    """IonQ simulator or QPU through Qiskit; the key falls back to ``IONQ_API_KEY``."""

    @checked(api_key=(str, None), target=str, noise_model=(str, None))
    def __init__(
        self, api_key: str | None = None, target: str = "simulator", noise_model: str | None = None
    ) -> None:
        self.api_key = api_key if api_key else os.environ.get("IONQ_API_KEY")
        self.target = target
        self.noise_model = noise_model
        self._provider: Any = None
        self._backend: Any = None
        self._initialized = False

    async def initialize(self) -> None:
        if self._initialized:
            return
        try:
            from qiskit_ionq import IonQProvider

            if not self.api_key:
                raise ValueError("IonQ API key required (pass api_key or set IONQ_API_KEY env var)")
            self._provider = IonQProvider(self.api_key)
            self._backend = self._provider.get_backend(_provider_backend_name(self.target))
            self._initialized = True
            logger.info(f"Initialized Qiskit-IonQ backend: {self.target}")
        except ImportError as error:
            raise ImportError("qiskit-ionq not installed. Install with: pip install qiskit-ionq") from error
        except Exception as error:
            raise RuntimeError(f"Failed to initialize Qiskit-IonQ backend: {error}") from error

    async def execute_circuit(
        self, circuit: QuantumCircuit, shots: int = 1000, **kwargs: Any
    ) -> ExecutionResult:
        raise NotImplementedError("Circuit execution on the Qiskit IonQ backend is not available yet")

    def get_capabilities(self) -> BackendCapabilities:
        return ionq_capabilities(self.target, _SUPPORTED_GATES)

    def get_backend_info(self) -> dict[str, Any]:
        return {
            "provider": "IonQ",
            "sdk": "qiskit",
            "target": self.target,
            "version": self._get_version(),
            "backend_type": self._get_backend_type().value,
        }

    def _get_backend_type(self) -> BackendType:
        return target_backend_type(self.target)

    def _get_version(self) -> str:
        return kit_version("qiskit", "Qiskit", logger)

    async def close(self) -> None:
        self._provider = None
        self._backend = None
        self._initialized = False
        logger.info("Closed Qiskit-IonQ backend")

    def is_available(self) -> bool:
        return self._initialized and self._backend is not None

    @checked(shots=int)
    def estimate_cost(self, circuit: QuantumCircuit, shots: int) -> float:
        return ionq_cost(self.target, circuit, shots)
