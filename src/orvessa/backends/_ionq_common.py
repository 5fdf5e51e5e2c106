"""What the Cirq and Qiskit IonQ backends share: target-derived capabilities and cost, kit
versions, and keeping the API key out of text forms and pickles."""

from __future__ import annotations

import importlib
import logging
from typing import Any

from .quantum_backend_interface import BackendCapabilities, BackendType, GateType, QuantumCircuit

_COST_PER_GATE_SHOT = 0.00001
_NATIVE_GATES = (GateType.RX, GateType.RY, GateType.RZ, GateType.CNOT)


def target_backend_type(target: str) -> BackendType:
    return BackendType.SIMULATOR if "simulator" in target else BackendType.QPU


def target_max_qubits(target: str) -> int:
    # First matching substring decides, case-sensitively.
    for marker, width in (("simulator", 29), ("aria", 25), ("forte", 32)):
        if marker in target:
            return width
    return 11


def ionq_capabilities(target: str, supported: list[GateType]) -> BackendCapabilities:
    return BackendCapabilities(
        max_qubits=target_max_qubits(target),
        supported_gates=list(supported),
        backend_type=target_backend_type(target),
        supports_mid_circuit_measurement=False,
        supports_reset=False,
        max_shots=10000,
        native_gate_set=list(_NATIVE_GATES),
        connectivity=None,
    )


def ionq_cost(target: str, circuit: QuantumCircuit, shots: int) -> float:
    """US dollars: nothing on the simulator, else a fixed price per non-measurement gate and shot."""
    if "simulator" in target:
        return 0.0
    n_gates = sum(1 for gate in circuit.gates if gate.gate_type is not GateType.MEASURE)
    return (n_gates * shots) * _COST_PER_GATE_SHOT


def kit_version(module_name: str, label: str, log: logging.Logger) -> str:
    try:
        return importlib.import_module(module_name).__version__
    except Exception as error:
        log.warning(f"Could not determine {label} version: {error}")
        return "unknown"


class KeyHoldingBackend:
    """Keeps ``api_key`` out of the text form and out of pickles (an unpickled copy has no key)."""

    api_key: str | None
    target: str

    def __repr__(self) -> str:
        return f"{type(self).__name__}(target={self.target!r}, api_key=<hidden>)"

    def __getstate__(self) -> dict[str, Any]:
        state = dict(self.__dict__)
        state["api_key"] = None
        return state
