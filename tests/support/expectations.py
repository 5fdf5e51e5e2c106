"""Per-qubit Pauli expectation values from Cirq's own state vector, the runtime tests' reference,
and small circuits that differ only in their angles."""

from __future__ import annotations

import cirq
import numpy as np

from orvessa.core import GateType, UnifiedCircuit

_PAULIS = {"X": cirq.X, "Y": cirq.Y, "Z": cirq.Z}


def cirq_expectations(circuit: UnifiedCircuit, letter: str) -> list[float]:
    """<P_q> for every qubit q, from ``cirq.final_state_vector`` of the circuit's Cirq form."""
    qubits = cirq.LineQubit.range(circuit.n_qubits)
    state = cirq.final_state_vector(circuit.to_cirq(), qubit_order=qubits, dtype=np.complex128)
    qubit_map = {q: i for i, q in enumerate(qubits)}
    return [
        float(np.real(cirq.PauliString(_PAULIS[letter](q)).expectation_from_state_vector(state, qubit_map)))
        for q in qubits
    ]


def angled_circuit(angles: list[float], n_qubits: int = 3) -> UnifiedCircuit:
    """RY(angle) on each qubit in turn, a CNOT chain, then RZ and RY again: only the angles vary."""
    circuit = UnifiedCircuit(n_qubits)
    for index, angle in enumerate(angles):
        circuit.add_gate(GateType.RY, [index % n_qubits], parameters={"angle": angle})
    for qubit in range(n_qubits - 1):
        circuit.add_gate(GateType.CNOT, [qubit, qubit + 1])
    circuit.add_gate(GateType.RZ, [0], parameters={"angle": angles[0] / 2})
    circuit.add_gate(GateType.RY, [n_qubits - 1], parameters={"angle": angles[-1] * 3})
    return circuit
