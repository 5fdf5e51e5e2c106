"""Classical vectors to backend-side circuits: amplitude, angle and basis encodings, and feature maps.

Circuits come back without measurement gates; the caller adds them and runs the circuit.
"""

from __future__ import annotations

import logging
import math
from typing import Any

import numpy as np

from .._checks import at_least, checked, finite, optional
from ..backends.quantum_backend_interface import CircuitBuilder, QuantumCircuit
from ..embeddings.amplitude_encoding import finite_vector, unit_vector

logger = logging.getLogger(__name__)

__all__ = ["QuantumDataEncoder", "QuantumFeatureMap"]

# Amplitudes at or below this magnitude get no rotation.
_AMPLITUDE_FLOOR = 1e-10


def _vector(data: Any) -> np.ndarray:
    return np.asarray(data)


def _add_cnot_ladder(builder: CircuitBuilder, n_qubits: int) -> None:
    for qubit in range(n_qubits - 1):
        builder.cnot(qubit, qubit + 1)


# A circuit width: 0 gives the empty circuit, below 0 there is none.
_optional_width = optional(at_least(0))


class QuantumDataEncoder:
    """Encodes one feature vector by the encoding named in ``encoding_type``."""

    @checked(encoding_type=str)
    def __init__(self, encoding_type: str = "amplitude") -> None:
        self.encoding_type = encoding_type

    @checked(normalize=bool)
    def amplitude_encode(self, data: Any, normalize: bool = True) -> QuantumCircuit:
        """One RY per qubit from the leading magnitudes, then a CNOT ladder (not exact state prep).

        NaN or infinite entries are refused; the norm is taken on the vector scaled by its largest
        entry, so vectors from 1e-300 to 1.7e308 in size encode like their normalized form."""
        values = finite_vector(data)
        if normalize:
            unit = unit_vector(values)
            if unit is not None:
                values = unit
            else:
                logger.warning("Cannot normalize zero vector")
        size = len(values)
        # log2(0) is −inf and int(ceil(−inf)) raises OverflowError for the empty vector.
        with np.errstate(divide="ignore"):
            n_qubits = int(np.ceil(np.log2(size)))
        padded = np.concatenate([values, np.zeros(2**n_qubits - size, dtype=values.dtype)])
        return self._build_amplitude_circuit(padded, n_qubits)

    @checked(n_qubits=int)
    def _build_amplitude_circuit(self, amplitudes: Any, n_qubits: int) -> QuantumCircuit:
        builder = CircuitBuilder(n_qubits)
        for qubit in range(min(n_qubits, len(amplitudes))):
            magnitude = abs(amplitudes[qubit])
            if magnitude > _AMPLITUDE_FLOOR:
                builder.ry(qubit, 2 * math.asin(min(float(magnitude), 1.0)))
        _add_cnot_ladder(builder, n_qubits)
        return builder.build()

    @checked(n_qubits=_optional_width)
    def angle_encode(self, data: Any, n_qubits: int | None = None) -> QuantumCircuit:
        values = _vector(data)
        width = len(values) if n_qubits is None else n_qubits
        builder = CircuitBuilder(width)
        for qubit in range(min(width, len(values))):
            builder.ry(qubit, values[qubit] * np.pi)
        _add_cnot_ladder(builder, width)
        return builder.build()

    @checked(threshold=finite)
    def basis_encode(self, data: Any, threshold: float = 0.5) -> QuantumCircuit:
        values = _vector(data)
        builder = CircuitBuilder(len(values))
        for qubit, value in enumerate(values):
            if value > threshold:
                builder.x(qubit)
        return builder.build()

    @checked(n_qubits=_optional_width)
    def encode(self, data: Any, n_qubits: int | None = None) -> QuantumCircuit:
        if self.encoding_type == "amplitude":
            return self.amplitude_encode(data)
        if self.encoding_type == "angle":
            return self.angle_encode(data, n_qubits)
        if self.encoding_type == "basis":
            return self.basis_encode(data)
        raise ValueError(f"Unknown encoding type: {self.encoding_type}")

    @checked(n_qubits=_optional_width)
    def encode_batch(self, batch: Any, n_qubits: int | None = None) -> list[QuantumCircuit]:
        return [self.encode(sample, n_qubits) for sample in batch]


class QuantumFeatureMap:
    """Feature-map circuits of a fixed width: second-order ZZ, first-order Pauli, or angle encoding."""

    @checked(n_qubits=at_least(0), feature_map_type=str)
    def __init__(self, n_qubits: int, feature_map_type: str = "ZZFeatureMap") -> None:
        self.n_qubits = n_qubits
        self.feature_map_type = feature_map_type

    def _hadamards_and_z(self, builder: CircuitBuilder, values: np.ndarray) -> None:
        for qubit in range(self.n_qubits):
            builder.h(qubit)
        for qubit in range(min(self.n_qubits, len(values))):
            builder.rz(qubit, values[qubit])

    @checked(reps=at_least(0))
    def zz_feature_map(self, data: Any, reps: int = 2) -> QuantumCircuit:
        values = _vector(data)
        n, size = self.n_qubits, len(values)
        builder = CircuitBuilder(n)
        for _ in range(reps):
            self._hadamards_and_z(builder, values)
            for i in range(n - 1):
                left = values[i] if i < size else 0.0
                right = values[i + 1] if i + 1 < size else 0.0
                builder.cnot(i, i + 1)
                builder.rz(i + 1, left * right)
                builder.cnot(i, i + 1)
        return builder.build()

    @checked(paulis=str)
    def pauli_feature_map(self, data: Any, paulis: str = "ZZ") -> QuantumCircuit:
        if paulis == "ZZ":
            return self.zz_feature_map(data)
        builder = CircuitBuilder(self.n_qubits)
        self._hadamards_and_z(builder, _vector(data))
        return builder.build()

    def map_features(self, data: Any) -> QuantumCircuit:
        if self.feature_map_type == "ZZFeatureMap":
            return self.zz_feature_map(data)
        if self.feature_map_type == "PauliFeatureMap":
            return self.pauli_feature_map(data)
        return QuantumDataEncoder("angle").angle_encode(data, self.n_qubits)
