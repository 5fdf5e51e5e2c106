"""The layered benchmark circuit shared by the benchmark scripts: per layer RX, RY, RZ on every
qubit, then a CNOT chain 0-1, 1-2, ..., with angles from a fixed seed."""

from __future__ import annotations

import numpy as np


def layered_angles(n_qubits: int, n_layers: int = 10, seed: int = 1234) -> np.ndarray:
    """Angles indexed [layer, qubit, axis] with axis 0, 1, 2 for RX, RY, RZ."""
    return np.random.default_rng(seed).uniform(-np.pi, np.pi, size=(n_layers, n_qubits, 3))


def backend_circuit(angles: np.ndarray):
    from orvessa.backends.quantum_backend_interface import CircuitBuilder

    n_layers, n_qubits, _ = angles.shape
    builder = CircuitBuilder(n_qubits)
    for layer in range(n_layers):
        for q in range(n_qubits):
            builder.rx(q, angles[layer, q, 0]).ry(q, angles[layer, q, 1]).rz(q, angles[layer, q, 2])
        for q in range(n_qubits - 1):
            builder.cnot(q, q + 1)
    return builder.build()


def cirq_circuit(angles: np.ndarray):
    import cirq

    n_layers, n_qubits, _ = angles.shape
    qubits = cirq.LineQubit.range(n_qubits)
    ops = []
    for layer in range(n_layers):
        for q in range(n_qubits):
            a = angles[layer, q]
            ops += [cirq.rx(a[0]).on(qubits[q]), cirq.ry(a[1]).on(qubits[q]), cirq.rz(a[2]).on(qubits[q])]
        ops += [cirq.CNOT(qubits[q], qubits[q + 1]) for q in range(n_qubits - 1)]
    return cirq.Circuit(ops), qubits


def pennylane_tape_ops(angles: np.ndarray):
    import pennylane as qml

    n_layers, n_qubits, _ = angles.shape
    ops = []
    for layer in range(n_layers):
        for q in range(n_qubits):
            a = angles[layer, q]
            ops += [qml.RX(a[0], wires=q), qml.RY(a[1], wires=q), qml.RZ(a[2], wires=q)]
        ops += [qml.CNOT(wires=[q, q + 1]) for q in range(n_qubits - 1)]
    return ops
