"""Qiskit circuits written gate by gate from a ``UnifiedCircuit``, as an outside reference.

Only the kinds whose Qiskit gate is the same matrix are accepted; Qiskit's operators put qubit 0
on the lowest bit, as the engine does.
"""

from qiskit import QuantumCircuit

from orvessa.core import GateType

KINDS = [
    GateType.H, GateType.X, GateType.Y, GateType.Z, GateType.S, GateType.T, GateType.RX, GateType.RY,
    GateType.RZ, GateType.CNOT, GateType.CZ, GateType.SWAP,
]  # fmt: skip

_FIXED = {
    GateType.H: "h", GateType.X: "x", GateType.Y: "y", GateType.Z: "z", GateType.S: "s", GateType.T: "t",
    GateType.CNOT: "cx", GateType.CZ: "cz", GateType.SWAP: "swap",
}  # fmt: skip
_ROTATIONS = {GateType.RX: "rx", GateType.RY: "ry", GateType.RZ: "rz"}


def to_qiskit(circuit) -> QuantumCircuit:
    result = QuantumCircuit(circuit.n_qubits)
    for gate in circuit.gates:
        if gate.controls:
            raise ValueError("controls are not written here")
        if gate.gate_type in _FIXED:
            getattr(result, _FIXED[gate.gate_type])(*gate.targets)
        else:
            getattr(result, _ROTATIONS[gate.gate_type])(gate.parameters["angle"], *gate.targets)
    return result
