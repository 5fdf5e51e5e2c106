"""Random circuits of the IonQ backends' gate kinds, and their outcome probabilities from the
NumPy reference of ``support.circuits``."""

import random

import numpy as np

from orvessa.backends.quantum_backend_interface import GateType, QuantumCircuit, QuantumGate
from orvessa.core import GateType as ModelGateType
from orvessa.core import UnifiedCircuit
from support import circuits

# Backend kind -> the circuit-model kind that acts alike, in the order random circuits draw from.
MODEL_KIND = {
    GateType.HADAMARD: ModelGateType.H,
    GateType.PAULI_X: ModelGateType.X,
    GateType.PAULI_Y: ModelGateType.Y,
    GateType.PAULI_Z: ModelGateType.Z,
    GateType.S: ModelGateType.S,
    GateType.T: ModelGateType.T,
    GateType.RX: ModelGateType.RX,
    GateType.RY: ModelGateType.RY,
    GateType.RZ: ModelGateType.RZ,
    GateType.PHASE: ModelGateType.RZ,  # equal to RZ up to a global phase
    GateType.CNOT: ModelGateType.CNOT,
    GateType.CZ: ModelGateType.CZ,
    GateType.SWAP: ModelGateType.SWAP,
    GateType.TOFFOLI: ModelGateType.CCX,
}
_WIDTH = {GateType.CNOT: 2, GateType.CZ: 2, GateType.SWAP: 2, GateType.TOFFOLI: 3}
_ANGLED = (GateType.RX, GateType.RY, GateType.RZ, GateType.PHASE)


def random_backend_circuit(seed, kinds, measured, n_qubits=3, n_gates=20):
    """``n_gates`` gates drawn from ``kinds`` (keys of ``MODEL_KIND``), then one MEASURE of the
    ``measured`` qubits."""
    rng = random.Random(seed)
    circuit = QuantumCircuit(n_qubits)
    for _ in range(n_gates):
        kind = rng.choice(kinds)
        qubits = rng.sample(range(n_qubits), _WIDTH.get(kind, 1))
        angle = {"angle": rng.uniform(-np.pi, np.pi)} if kind in _ANGLED else None
        circuit.add_gate(QuantumGate(kind, qubits, angle))
    circuit.add_gate(QuantumGate(GateType.MEASURE, list(measured)))
    return circuit


def reference_probabilities(circuit):
    """Probability of every outcome of all qubits, keyed with qubit 0 first (MEASURE is left out)."""
    model = UnifiedCircuit(circuit.n_qubits)
    for gate in circuit.gates:
        if gate.gate_type in MODEL_KIND:
            model.add_gate(MODEL_KIND[gate.gate_type], list(gate.qubits), parameters=gate.parameters)
    probabilities = np.abs(circuits.reference_state(model)) ** 2
    return {format(i, f"0{circuit.n_qubits}b"): p for i, p in enumerate(probabilities)}
