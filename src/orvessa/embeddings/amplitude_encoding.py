"""Amplitude encoding: a vector of N numbers becomes the state of ceil(log2 N) qubits.

The vector is normalized (optionally) and padded with zeros to a power of two; the circuit then
prepares it up to a global phase, qubit 0 carrying the most significant bit of the amplitude index.
Magnitudes come from a tree of uniformly controlled RY rotations, one level per qubit (the angle at
a node splits the weight of its two halves); phases from uniformly controlled RZ rotations that
peel the diagonal phase operator off qubit by qubit, from the least significant one up. Each
uniformly controlled rotation on k controls is 2^k plain rotations and 2^k CNOTs in Gray-code
order, with angles from a Walsh-Hadamard transform. All angle work is vectorised over amplitudes.

A vector of two entries keeps its one-qubit form: RY(2·atan2(|b|, |a|)), then RZ for the phase
difference when it is not negligible. A (near) zero vector adds no gates.

The rule every amplitude encoder of the package shares (``finite_vector``, ``unit_vector``): NaN or
infinite entries are refused, and a vector is divided by a power of two near its largest part before
its norm is taken, so no square over- or underflows: vectors from 1e-300 to 1.7e308 in size encode like
their normalized form.
"""

from __future__ import annotations

from typing import Any

import numpy as np

from orvessa._checks import exactly
from orvessa._scaling import largest_part, power_of_two
from orvessa.core import GateType, UnifiedCircuit

__all__ = ["AmplitudeEncoding", "amplitude_encode", "finite_vector", "unit_vector"]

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


def finite_vector(data: Any, name: str = "data") -> np.ndarray:
    """``data`` as a new one-dimensional float64 array (complex128 when it holds complex numbers);
    a NaN or infinite entry is a value error naming ``name`` and the entry's index."""
    vector = np.asarray(data)
    if vector.ndim != 1:
        raise ValueError(f"{name} must be one-dimensional, got an array of shape {vector.shape}")
    if vector.dtype.kind not in "biufc":
        vector = vector.astype(np.complex128)
    vector = vector.astype(np.complex128 if vector.dtype.kind == "c" else np.float64)
    finite = np.isfinite(vector)
    if not finite.all():
        index = int(np.argmin(finite))
        raise ValueError(f"{name} must hold finite numbers, got {vector[index]} at index {index}")
    return vector


def _scaled(values: np.ndarray) -> tuple[np.ndarray, float]:
    """(values / scale, scale) for a power of two `scale` at or below the largest real or imaginary
    part, 0.0 for a zero vector: every scaled part is below 2 in size, so their squares neither
    overflow (|z| of 1.7e308 + 1.7e308j would) nor underflow. The parts are scaled one by one, which
    is exact (a complex division by a tiny scale would overflow on the way)."""
    if values.size == 0:
        return values, 0.0
    largest = float(largest_part(values))
    if largest == 0.0:
        return values, 0.0
    scale = float(power_of_two(largest))
    real = np.asarray(values.real, dtype=np.float64) / scale
    if not np.iscomplexobj(values):
        return real, scale
    return real + 1j * (np.asarray(values.imag, dtype=np.float64) / scale), scale


def unit_vector(vector: np.ndarray) -> np.ndarray | None:
    """``vector`` divided by its Euclidean norm, taken on the scaled vector; None for a zero vector."""
    scaled, scale = _scaled(vector)
    if scale == 0.0:
        return None
    return scaled / np.sqrt(np.sum(np.abs(scaled) ** 2))


def _norm(values: np.ndarray) -> float:
    """Euclidean norm of the scaled values times the scale (inf when the true norm passes the
    largest float, which only a comparison with the zero cut-off reads)."""
    scaled, scale = _scaled(values)
    if scale == 0.0:
        return 0.0
    with np.errstate(over="ignore"):
        return scale * float(np.sqrt(np.sum(np.abs(scaled) ** 2)))


class AmplitudeEncoding:
    """Encodes a vector as the amplitudes of a state; `normalize` divides it by its norm first."""

    def __init__(self, normalize: bool = True) -> None:
        self.normalize = bool(normalize)

    def encode(self, data: Any) -> UnifiedCircuit:
        vector = finite_vector(data)
        if self.normalize:
            unit = unit_vector(vector)
            if unit is not None:
                vector = unit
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
        half = needed // 2
        if _norm(amplitudes[:half]) + _norm(amplitudes[half:]) <= _EPSILON:
            return
        # The angles depend on ratios only: on the scaled amplitudes no square overflows.
        scaled, _ = _scaled(amplitudes)
        magnitudes = np.abs(scaled)
        weights = magnitudes**2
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
        pair = np.asarray(amplitudes[:2])
        if len(pair) < 2:
            raise IndexError(f"{len(pair)} amplitude(s) given for one qubit, which needs 2")
        scaled, scale = _scaled(pair)
        with np.errstate(over="ignore"):  # |z| of a huge entry is inf: still above the cut-off
            small_a, small_b = (np.abs(scaled) * scale <= _EPSILON).tolist()
        if small_a and small_b:
            return
        alpha, beta = float(np.angle(pair[0])), float(np.angle(pair[1]))
        theta = 2 * float(np.arctan2(abs(scaled[1]), abs(scaled[0]))) if not small_a else float(np.pi)
        circuit.add_gate(GateType.RY, targets=[qubit], parameters={"angle": theta})
        if abs(beta - alpha) > _EPSILON:
            circuit.add_gate(GateType.RZ, targets=[qubit], parameters={"angle": beta - alpha})


def amplitude_encode(data: Any, normalize: bool = True) -> UnifiedCircuit:
    """`AmplitudeEncoding(normalize).encode(data)`."""
    return AmplitudeEncoding(normalize).encode(data)
