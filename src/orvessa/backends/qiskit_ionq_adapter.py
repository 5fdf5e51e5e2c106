"""IonQ cloud backend through Qiskit and qiskit-ionq (coroutine contract).

qiskit-ionq loads at ``initialize`` and Qiskit at the first conversion, never when this module loads
or a backend is built. Only qubits named by MEASURE gates are measured (each once, after the last
gate, qubit q into classical bit q). Counts keys put qubit 0 first, as every backend's do (Qiskit
writes classical bit 0 last; the keys are reversed once, here), so character q is qubit q for every
reader of an ``ExecutionResult``; a qubit no MEASURE names reads 0. Each provider call (sending the
job, a status lookup, reading the result) runs off the event loop, bounded by ``call_timeout``; an
execution waits for its job by asking its status once a second, so executions gathered on one loop
run side by side.
"""

from __future__ import annotations

import logging
import os
from typing import Any

from .._checks import checked
from ._ionq_common import DEFAULT_CALL_TIMEOUT, IonQBackendBase, call_timeout_setting, gate_angle
from .quantum_backend_interface import (
    ExecutionResult,
    GateType,
    QuantumCircuit,
    QuantumGate,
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


# Backend kind -> (Qiskit circuit method, number of qubit operands, reads "angle").
_QISKIT_GATES = {
    GateType.HADAMARD: ("h", 1, False),
    GateType.PAULI_X: ("x", 1, False),
    GateType.PAULI_Y: ("y", 1, False),
    GateType.PAULI_Z: ("z", 1, False),
    GateType.S: ("s", 1, False),
    GateType.T: ("t", 1, False),
    GateType.RX: ("rx", 1, True),
    GateType.RY: ("ry", 1, True),
    GateType.RZ: ("rz", 1, True),
    GateType.PHASE: ("p", 1, True),
    GateType.CNOT: ("cx", 2, False),
    GateType.CZ: ("cz", 2, False),
    GateType.SWAP: ("swap", 2, False),
    GateType.TOFFOLI: ("ccx", 3, False),
}


def _provider_backend_name(target: str) -> str:
    if target == "simulator":
        return "ionq_simulator"
    if "qpu" in target:
        return target.replace("qpu.", "ionq_qpu.")
    return target


def _job_finished(status: Any) -> bool:
    from qiskit.providers import JobStatus

    return status in (JobStatus.DONE, JobStatus.CANCELLED, JobStatus.ERROR)


class QiskitIonQBackend(IonQBackendBase):
    """IonQ simulator or QPU through Qiskit; the key falls back to ``IONQ_API_KEY``.
    ``call_timeout`` (seconds, above 0) bounds each provider call."""

    _sdk = "qiskit"
    _kit_label = "Qiskit"
    _label = "Qiskit-IonQ"
    _plugin = "qiskit-ionq"
    _supported_gates = _SUPPORTED_GATES
    _log = logger

    @checked(api_key=(str, None), target=str, noise_model=(str, None), call_timeout=call_timeout_setting)
    def __init__(
        self,
        api_key: str | None = None,
        target: str = "simulator",
        noise_model: str | None = None,
        call_timeout: float = DEFAULT_CALL_TIMEOUT,
    ) -> None:
        key = api_key if api_key else os.environ.get("IONQ_API_KEY")
        super().__init__(key, target, noise_model, call_timeout)

    def _connect(self) -> None:
        from qiskit_ionq import IonQProvider

        if not self.api_key:
            raise ValueError("IonQ API key required (pass api_key or set IONQ_API_KEY env var)")
        self._provider = IonQProvider(self.api_key)
        self._backend = self._provider.get_backend(_provider_backend_name(self.target))

    def _forget_kit(self) -> None:
        self._provider: Any = None
        self._backend: Any = None

    def _convert_to_qiskit(self, circuit: QuantumCircuit) -> Any:
        """A Qiskit circuit of n qubits and n classical bits; MEASURE gates become one terminal
        measurement per named qubit."""
        from qiskit import QuantumCircuit as QiskitCircuit

        n_qubits = circuit.n_qubits
        qiskit_circuit = QiskitCircuit(n_qubits, n_qubits)
        measured: dict[int, None] = {}
        for index, gate in enumerate(circuit.gates):
            # Qiskit would read a negative index as counted from the end: a silent wrong qubit.
            negative = [q for q in gate.qubits if q < 0]
            if negative:
                raise IndexError(f"qubit index {negative[0]} is negative")
            if gate.gate_type is GateType.MEASURE:
                measured.update(dict.fromkeys(gate.qubits))
            else:
                self._add_gate_to_qiskit(qiskit_circuit, gate, index)
        for qubit in measured:
            qiskit_circuit.measure(qubit, qubit)
        return qiskit_circuit

    def _add_gate_to_qiskit(self, qiskit_circuit: Any, gate: QuantumGate, index: int = 0) -> None:
        """Appends the gate's operation; ``index`` (its position) names it when its angle is refused."""
        found = _QISKIT_GATES.get(gate.gate_type)
        if found is None:
            logger.warning(f"Unsupported gate type: {gate.gate_type}")
            return
        method, arity, has_angle = found
        operands = gate.qubits[:arity]
        if len(operands) < arity:
            raise IndexError(f"{gate.gate_type} needs {arity} qubit(s), got {list(gate.qubits)}")
        if has_angle:
            operands = [gate_angle(index, gate), *operands]
        getattr(qiskit_circuit, method)(*operands)

    @checked(shots=int)
    async def execute_circuit(
        self, circuit: QuantumCircuit, shots: int = 1000, **kwargs: Any
    ) -> ExecutionResult:
        """Keyword options are accepted and ignored: the provider takes no job name."""
        self._sendable_shots(shots)
        if not self._initialized:
            await self.initialize()
        qiskit_circuit = self._convert_to_qiskit(circuit)
        backend = self._backend
        try:
            job = await self._off_loop("run", lambda: backend.run(qiskit_circuit, shots=shots))
            result = await self._finished_job_result(job, _job_finished, job.result)
            return self._convert_result(result, shots, circuit)
        except Exception as error:
            logger.error(f"Circuit execution failed: {error}")
            raise

    def _convert_result(
        self, qiskit_result: Any, total_shots: int, original_circuit: QuantumCircuit
    ) -> ExecutionResult:
        """Qiskit's counts with blanks removed and each key reversed: qubit q is character q."""
        counts: dict[str, int] = {}
        for key, count in qiskit_result.get_counts().items():
            counts[key.replace(" ", "")[::-1]] = count
        probabilities = {key: count / total_shots for key, count in counts.items()}
        return ExecutionResult(
            counts=counts,
            probabilities=probabilities,
            total_shots=total_shots,
            metadata={
                "backend": "qiskit_ionq",
                "target": self.target,
                "job_id": getattr(qiskit_result, "job_id", None),
            },
        )

    def is_available(self) -> bool:
        return self._initialized and self._backend is not None
