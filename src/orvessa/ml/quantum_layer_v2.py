"""Hardware-efficient trainable layer: RY and RZ on every qubit, then a CNOT chain, per layer.

Two angles per qubit per layer instead of three: the RX of ``QuantumLayer`` adds nothing that an
RY–RZ pair between entangling layers cannot reach, and every gate left is native to trapped-ion
hardware up to single-qubit rotations. Encoding, measurement, parameter updates, freezing and state
follow ``QuantumLayer``, so the trainer and the gradient estimators drive both layers alike.
"""

from __future__ import annotations

import numpy as np

from .._checks import at_least, checked
from ..backends.quantum_backend_interface import CircuitBuilder, GateType, QuantumBackend, QuantumGate
from .quantum_layer import QuantumLayer

__all__ = ["HardwareEfficientQuantumLayer"]


class HardwareEfficientQuantumLayer(QuantumLayer):
    """Angle of rotation r (0 = RY, 1 = RZ) on qubit q in layer l is
    ``parameters[2 * (l * n_qubits + q) + r]``; the entanglement is the linear CNOT chain."""

    @checked(n_qubits=at_least(1), depth=at_least(0))
    def __init__(self, n_qubits: int, depth: int, backend: QuantumBackend) -> None:
        super().__init__(n_qubits, depth, backend, entanglement="linear")
        self.n_parameters = 2 * n_qubits * depth

    def _initialize_parameters(self) -> np.ndarray:
        return np.random.randn(max(2 * self.n_qubits * self.depth, 0)) * 0.1

    @checked(start_idx=int)
    def _add_rotation_layer(self, builder: CircuitBuilder, start_idx: int) -> int:
        width = self.n_qubits
        end = start_idx + 2 * width
        angles = self._angles(start_idx, 2 * width)
        gates = builder.circuit.gates
        ry, rz = GateType.RY, GateType.RZ
        for qubit in range(width):
            gates.append(QuantumGate(ry, [qubit], {"angle": angles[2 * qubit]}))
            gates.append(QuantumGate(rz, [qubit], {"angle": angles[2 * qubit + 1]}))
        return end
