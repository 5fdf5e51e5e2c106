"""The three circuit families of the state-vector benchmark, as plain gate lists, and their forms
for the engine (``UnifiedCircuit``), Cirq/qsim, PennyLane and Qiskit.

A gate is (kind, qubits, angle): "RX", "RY", "RZ" and "H" on one qubit, "CNOT" on (control,
target), "CRZ" on (control, target) and "SWAP" on two qubits.

- layered: 10 layers of RX, RY, RZ on every qubit, then a CNOT chain 0-1, 1-2, ...
- random: 20 layers of one RX, RY or RZ (random axis and angle) on every qubit, then CNOTs on a
  random pairing of the qubits.
- qft: H on each qubit followed by RZ(pi / 2^k) controlled by each later qubit, then the swaps
  that reverse the qubit order.
"""

from __future__ import annotations

import math

import numpy as np

Gate = tuple[str, tuple[int, ...], float]

FAMILIES = ("layered", "random", "qft")


def layered(n_qubits: int, n_layers: int = 10, seed: int = 1234) -> list[Gate]:
    angles = np.random.default_rng(seed).uniform(-np.pi, np.pi, size=(n_layers, n_qubits, 3))
    gates: list[Gate] = []
    for layer in range(n_layers):
        for q in range(n_qubits):
            for axis, kind in enumerate(("RX", "RY", "RZ")):
                gates.append((kind, (q,), float(angles[layer, q, axis])))
        gates += [("CNOT", (q, q + 1), 0.0) for q in range(n_qubits - 1)]
    return gates


def random_layers(n_qubits: int, n_layers: int = 20, seed: int = 4321) -> list[Gate]:
    rng = np.random.default_rng(seed)
    gates: list[Gate] = []
    for _ in range(n_layers):
        for q in range(n_qubits):
            kind = ("RX", "RY", "RZ")[rng.integers(3)]
            gates.append((kind, (q,), float(rng.uniform(-np.pi, np.pi))))
        order = rng.permutation(n_qubits)
        gates += [("CNOT", (int(order[k]), int(order[k + 1])), 0.0) for k in range(0, n_qubits - 1, 2)]
    return gates


def qft(n_qubits: int) -> list[Gate]:
    gates: list[Gate] = []
    for q in range(n_qubits):
        gates.append(("H", (q,), 0.0))
        for k, c in enumerate(range(q + 1, n_qubits), start=1):
            gates.append(("CRZ", (c, q), math.pi / 2**k))
    gates += [("SWAP", (q, n_qubits - 1 - q), 0.0) for q in range(n_qubits // 2)]
    return gates


def family(name: str, n_qubits: int) -> list[Gate]:
    return {"layered": layered, "random": random_layers, "qft": qft}[name](n_qubits)


def unified_circuit(gates: list[Gate], n_qubits: int):
    from orvessa.core import UnifiedCircuit

    circuit = UnifiedCircuit(n_qubits)
    for kind, qubits, angle in gates:
        if kind in ("RX", "RY", "RZ"):
            circuit.add_gate(kind, list(qubits), parameters={"angle": angle})
        elif kind == "CRZ":
            circuit.add_gate("RZ", [qubits[1]], controls=[qubits[0]], parameters={"angle": angle})
        else:
            circuit.add_gate(kind, list(qubits))
    return circuit


def cirq_circuit(gates: list[Gate], n_qubits: int):
    import cirq

    q = cirq.LineQubit.range(n_qubits)
    single = {"RX": cirq.rx, "RY": cirq.ry, "RZ": cirq.rz}
    ops = []
    for kind, qubits, angle in gates:
        if kind in single:
            ops.append(single[kind](angle).on(q[qubits[0]]))
        elif kind == "H":
            ops.append(cirq.H(q[qubits[0]]))
        elif kind == "CNOT":
            ops.append(cirq.CNOT(q[qubits[0]], q[qubits[1]]))
        elif kind == "CRZ":
            ops.append(cirq.rz(angle).on(q[qubits[1]]).controlled_by(q[qubits[0]]))
        else:
            ops.append(cirq.SWAP(q[qubits[0]], q[qubits[1]]))
    return cirq.Circuit(ops), q


def pennylane_ops(gates: list[Gate]):
    import pennylane as qml

    make = {
        "RX": lambda w, a: qml.RX(a, wires=w),
        "RY": lambda w, a: qml.RY(a, wires=w),
        "RZ": lambda w, a: qml.RZ(a, wires=w),
        "H": lambda w, a: qml.Hadamard(wires=w),
        "CNOT": lambda w, a: qml.CNOT(wires=w),
        "CRZ": lambda w, a: qml.CRZ(a, wires=w),
        "SWAP": lambda w, a: qml.SWAP(wires=w),
    }
    return [make[kind](list(qubits), angle) for kind, qubits, angle in gates]


def qiskit_circuit(gates: list[Gate], n_qubits: int):
    from qiskit import QuantumCircuit

    circuit = QuantumCircuit(n_qubits)
    for kind, qubits, angle in gates:
        if kind == "RX":
            circuit.rx(angle, qubits[0])
        elif kind == "RY":
            circuit.ry(angle, qubits[0])
        elif kind == "RZ":
            circuit.rz(angle, qubits[0])
        elif kind == "H":
            circuit.h(qubits[0])
        elif kind == "CNOT":
            circuit.cx(*qubits)
        elif kind == "CRZ":
            circuit.crz(angle, *qubits)
        else:
            circuit.swap(*qubits)
    return circuit
