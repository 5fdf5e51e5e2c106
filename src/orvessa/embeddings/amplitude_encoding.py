"""Amplitude encoding: a vector of N numbers becomes the state of ceil(log2 N) qubits.

The vector is normalized (optionally) and padded with zeros to a power of two; the circuit then
prepares it up to a global phase, qubit 0 carrying the most significant bit of the amplitude index.
Magnitudes come from a tree of uniformly controlled RY rotations, one level per qubit (the angle at
a node splits the weight of its two halves); phases from uniformly controlled RZ rotations that
peel the diagonal phase operator off qubit by qubit, from the least significant one up. Each
uniformly controlled rotation on k controls is 2^k plain rotations and 2^k CNOTs in Gray-code
order, with angles from a Walsh-Hadamard transform. All angle work is vectorised over amplitudes.

A vector of two entries keeps its one-qubit form: RY(2·atan2(|b|, |a|)), then RZ for the phase
difference when it is not negligible. A (near) zero vector adds no gates. NaN or infinite entries are
refused; norms are scaled by the largest magnitude, so vectors of magnitude 1e±200 encode like their
normalized form.
"""

from __future__ import annotations

from typing import Any

import numpy as np

from orvessa._checks import exactly
from orvessa.core import GateType, UnifiedCircuit

__all__ = ["AmplitudeEncoding", "amplitude_encode"]

# Magnitudes at or below this are treated as zero.
_EPSILON = 1e-10
# Rotation angles whose size is below this add no gate.
_ANGLE_FLOOR = 1e-12


def _walsh_hadamard(values: np.ndarray) -> np.ndarray:
    """W[h] = sum_p (-1)^{popcount(p & h)} values[p], for 2^m values, in m vectorised passes."""
    m = values.size.bit_length() - 1
    out = values.astype(np.float64, copy=True)
    for bit in range(m):
        view = out.reshape(-1, 2, 1 << bit)
        low, high = view[:, 0, :].copy(), view[:, 1, :].copy()
        view[:, 0, :] = low + high
        view[:, 1, :] = low - high
    return out


def _uniformly_controlled(
    circuit: UnifiedCircuit, kind: GateType, angles: np.ndarray, controls: list[int], target: int
) -> None:
    """Rotation `kind` by angles[p] on `target` for each state p of `controls` (controls[0] the most
    significant bit of p). With g_i the Gray code of i, step i is R(beta_i) then a CNOT from the
    control whose bit flips between g_i and g_{i+1}; conjugating by X negates the rotation, so the
    target sees sum_i (-1)^{popcount(p & g_i)} beta_i, which the transform makes equal angles[p]."""
    m = len(controls)
    if not np.any(np.abs(angles) > _ANGLE_FLOOR):
        return  # every rotation vanishes and the CNOTs of a full Gray cycle cancel
    if m == 0:
        circuit.add_gate(kind, targets=[target], parameters={"angle": float(angles[0])})
        return
    size = 1 << m
    steps = np.arange(size)
    gray = steps ^ (steps >> 1)
    betas = _walsh_hadamard(angles)[gray] / size
    flipped = gray ^ np.roll(gray, -1)  # one bit each; the last step closes the cycle
    control_of_step = (m - 1) - (np.log2(flipped).astype(np.intp))
    for beta, position in zip(betas.tolist(), control_of_step.tolist()):
        if abs(beta) > _ANGLE_FLOOR:
            circuit.add_gate(kind, targets=[target], parameters={"angle": beta})
        circuit.add_gate(GateType.CNOT, targets=[controls[position], target])


def _norm(values: np.ndarray) -> float:
    """Euclidean norm scaled by the largest magnitude, as BLAS nrm2 does: the squares of 1e200 or
    1e-200 overflow or underflow, the squares of the scaled values cannot."""
    magnitudes = np.abs(values)
    scale = float(magnitudes.max()) if magnitudes.size else 0.0
    if scale == 0.0:
        return 0.0
    return scale * float(np.sqrt(np.sum((magnitudes / scale) ** 2)))


class AmplitudeEncoding:
    """Encodes a vector as the amplitudes of a state; `normalize` divides it by its norm first."""

    def __init__(self, normalize: bool = True) -> None:
        self.normalize = bool(normalize)

    def encode(self, data: Any) -> UnifiedCircuit:
        vector = np.asarray(data)
        if vector.ndim != 1:
            raise ValueError(f"data must be one-dimensional, got an array of shape {vector.shape}")
        if vector.dtype.kind not in "biufc":
            vector = vector.astype(np.complex128)
        vector = vector.astype(np.complex128 if vector.dtype.kind == "c" else np.float64)
        finite = np.isfinite(vector)
        if not finite.all():
            index = int(np.argmin(finite))
            raise ValueError(f"data must hold finite numbers, got {vector[index]} at index {index}")
        if self.normalize:
            norm = _norm(vector)
            if norm > 0:
                vector = vector / norm
        length = len(vector)
        with np.errstate(divide="ignore"):
            n_qubits = int(np.ceil(np.log2(length)))  # an empty vector: overflow error
        padded = np.zeros(1 << max(n_qubits, 0), dtype=vector.dtype)
        padded[:length] = vector
        circuit = UnifiedCircuit(n_qubits=n_qubits)
        self._recursive_state_preparation(circuit, padded, list(range(n_qubits)))
        return circuit

    def _recursive_state_preparation(
        self, circuit: UnifiedCircuit, amplitudes: Any, qubits: list[int]
    ) -> None:
        """Appends the gates that prepare `amplitudes` (2^len(qubits) entries) on `qubits`, the first
        listed qubit carrying the most significant bit."""
        exactly(qubits, "qubits", list)
        k = len(qubits)
        if k == 0:
            return
        amplitudes = np.asarray(amplitudes)
        needed = 1 << k
        if len(amplitudes) < needed:
            raise IndexError(f"{len(amplitudes)} amplitudes given for {k} qubits, which need {needed}")
        amplitudes = amplitudes[:needed]
        if k == 1:
            self._prepare_pair(circuit, amplitudes, qubits[0])
            return
        magnitudes = np.abs(amplitudes)
        half = needed // 2
        if _norm(magnitudes[:half]) + _norm(magnitudes[half:]) <= _EPSILON:
            return
        # The angles depend on ratios only: scaled by the largest magnitude, no square overflows.
        weights = (magnitudes / magnitudes.max()) ** 2
        for level in range(k):
            halves = np.sqrt(weights.reshape(1 << level, 2, -1).sum(axis=2))
            thetas = 2 * np.arctan2(halves[:, 1], halves[:, 0])
            _uniformly_controlled(circuit, GateType.RY, thetas, qubits[:level], qubits[level])
        phases = np.where(magnitudes > 0, np.angle(amplitudes), 0.0)
        for level in reversed(range(k)):
            pairs = phases.reshape(-1, 2)
            _uniformly_controlled(
                circuit, GateType.RZ, pairs[:, 1] - pairs[:, 0], qubits[:level], qubits[level]
            )
            phases = pairs.mean(axis=1)  # what remains is diagonal on the qubits above

    @staticmethod
    def _prepare_pair(circuit: UnifiedCircuit, amplitudes: np.ndarray, qubit: int) -> None:
        a, b = complex(amplitudes[0]), complex(amplitudes[1])
        if abs(a) <= _EPSILON and abs(b) <= _EPSILON:
            return
        alpha, beta = float(np.angle(a)), float(np.angle(b))
        theta = 2 * float(np.arctan2(abs(b), abs(a))) if abs(a) > _EPSILON else float(np.pi)
        circuit.add_gate(GateType.RY, targets=[qubit], parameters={"angle": theta})
        if abs(beta - alpha) > _EPSILON:
            circuit.add_gate(GateType.RZ, targets=[qubit], parameters={"angle": beta - alpha})


def amplitude_encode(data: Any, normalize: bool = True) -> UnifiedCircuit:
    """`AmplitudeEncoding(normalize).encode(data)`."""
    return AmplitudeEncoding(normalize).encode(data)
