"""IonQ cloud backend through Cirq and cirq-ionq (coroutine contract).

The kits load at ``initialize``, never when this module loads or a backend is built. Circuit
execution arrives with the hardware-backend work; until then ``execute_circuit`` says so.
"""

from __future__ import annotations

import logging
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
    GateType.CNOT,
    GateType.CZ,
    GateType.SWAP,
    GateType.S,
    GateType.T,
    GateType.MEASURE,
]


class CirqIonQBackend(KeyHoldingBackend, QuantumBackend):
    """IonQ simulator or QPU through Cirq; the key is never logged, shown or pickled."""

    @checked(api_key=str, target=str, noise_model=(str, None))
    def __init__(self, api_key: str, target: str = "simulator", noise_model: str | None = None) -> None:
        self.api_key = api_key
        self.target = target
        self.noise_model = noise_model
        self._service: Any = None
        self._initialized = False

    async def initialize(self) -> None:
        if self._initialized:
            return
        try:
            import cirq  # noqa: F401
            import cirq_ionq

            self._service = cirq_ionq.Service(api_key=self.api_key)
            self._initialized = True
            logger.info(f"Initialized Cirq-IonQ backend: {self.target}")
        except ImportError as error:
            raise ImportError("cirq-ionq not installed. Install with: pip install cirq-ionq") from error
        except Exception as error:
            raise RuntimeError(f"Failed to initialize Cirq-IonQ backend: {error}") from error

    async def execute_circuit(
        self, circuit: QuantumCircuit, shots: int = 1000, **kwargs: Any
    ) -> ExecutionResult:
        raise NotImplementedError("Circuit execution on the Cirq IonQ backend is not available yet")

    def get_capabilities(self) -> BackendCapabilities:
        return ionq_capabilities(self.target, _SUPPORTED_GATES)

    def get_backend_info(self) -> dict[str, Any]:
        return {
            "provider": "IonQ",
            "sdk": "cirq",
            "target": self.target,
            "version": self._get_version(),
            "backend_type": self._get_backend_type().value,
        }

    def _get_backend_type(self) -> BackendType:
        return target_backend_type(self.target)

    def _get_version(self) -> str:
        return kit_version("cirq", "Cirq", logger)

    async def close(self) -> None:
        self._service = None
        self._initialized = False
        logger.info("Closed Cirq-IonQ backend")

    def is_available(self) -> bool:
        return self._initialized

    @checked(shots=int)
    def estimate_cost(self, circuit: QuantumCircuit, shots: int) -> float:
        return ionq_cost(self.target, circuit, shots)
