"""PennyLane's form of ``QuantumLayer``: the same gates on ``default.qubit``, as a reference for
layer outputs, loss gradients and the Fubini-Study metric."""

from __future__ import annotations

import pennylane as qml
from pennylane import numpy as pnp


def pairs(n_qubits: int, entanglement: str) -> list[tuple[int, int]]:
    linear = [(i, i + 1) for i in range(n_qubits - 1)]
    if entanglement == "circular" and n_qubits > 1:
        return [*linear, (n_qubits - 1, 0)]
    if entanglement == "full":
        return [(i, j) for i in range(n_qubits) for j in range(i + 1, n_qubits)]
    return linear


def layer_gates(theta, x, n_qubits: int, depth: int, entanglement: str = "linear") -> None:
    """RY(π·x_q) on each qubit, then per layer RX, RY, RZ on each qubit and the CNOT pattern."""
    for q in range(min(len(x), n_qubits)):
        qml.RY(pnp.pi * x[q], wires=q)
    index = 0
    for _ in range(depth):
        for q in range(n_qubits):
            qml.RX(theta[index], wires=q)
            qml.RY(theta[index + 1], wires=q)
            qml.RZ(theta[index + 2], wires=q)
            index += 3
        for control, target in pairs(n_qubits, entanglement):
            qml.CNOT(wires=[control, target])


def layer_qnode(n_qubits: int, depth: int, entanglement: str = "linear"):
    """QNode (theta, x) -> Pauli-Z expectation of every qubit, differentiable in theta.

    The device has one spare wire, which the full metric tensor's Hadamard tests use."""
    device = qml.device("default.qubit", wires=n_qubits + 1)

    @qml.qnode(device)
    def outputs(theta, x):
        layer_gates(theta, x, n_qubits, depth, entanglement)
        return [qml.expval(qml.PauliZ(q)) for q in range(n_qubits)]

    return outputs


def batch_loss(qnode, loss, batch_x, batch_y, output_dim: int):
    """theta -> mean over the samples of loss(first output_dim outputs, target)."""

    def value(theta):
        total = 0.0
        for x, y in zip(batch_x, batch_y):
            total = total + loss(pnp.stack(qnode(theta, x))[:output_dim], y)
        return total / len(batch_x)

    return value
