"""Feature maps: a classical vector of n features becomes a circuit on n qubits.

Each encoder opens with a Hadamard layer and then adds data-dependent rotation layers; every angle
is 2·v for a value v derived from the data, so it keeps v's number type (NumPy integer and
single-precision values included). A value that is not a real number (a 0-d array, for instance) is
turned into a float, and one that cannot be is refused, so no angle silently drops out of a gate.

Every map needs at least one feature; `reps` 0 is meaningful and gives the opening Hadamard layer
alone (and, for the IQP map, its closing one), a negative count is refused.
"""

from __future__ import annotations

import numbers
from collections.abc import Callable
from typing import Any

import numpy as np

from orvessa._checks import at_least, checked, exactly
from orvessa.core import GateType, UnifiedCircuit

__all__ = ["IQPFeatureMap", "PauliFeatureMap", "ZZFeatureMap"]

_DEFAULT_PAULIS = ["Z", "ZZ"]


def _identity(value: Any) -> Any:
    return value


def _angle(value: Any) -> Any:
    """2·value as a gate angle: real numbers unchanged in kind, anything else as a float."""
    angle = 2 * value
    if isinstance(angle, numbers.Real):
        return angle
    return float(angle)


def _open_circuit(data: Any, n_features: int) -> UnifiedCircuit:
    """Length check, a new circuit and the Hadamard layer every encoder starts with."""
    if len(data) != n_features:
        raise ValueError(f"Data dimension {len(data)} != n_features {n_features}")
    circuit = UnifiedCircuit(n_qubits=n_features)
    for qubit in range(n_features):
        circuit.add_gate(GateType.H, targets=[qubit])
    return circuit


def _rz(circuit: UnifiedCircuit, qubit: int, angle: Any) -> None:
    circuit.add_gate(GateType.RZ, targets=[qubit], parameters={"angle": angle})


def _zz_interaction(circuit: UnifiedCircuit, i: int, j: int, angle: Any) -> None:
    circuit.add_gate(GateType.CNOT, targets=[i, j])
    _rz(circuit, j, angle)
    circuit.add_gate(GateType.CNOT, targets=[i, j])


def _full_pairs(n: int) -> list[tuple[int, int]]:
    return [(i, j) for i in range(n) for j in range(i + 1, n)]


def _linear_pairs(n: int) -> list[tuple[int, int]]:
    return [(i, i + 1) for i in range(n - 1)]


class ZZFeatureMap:
    """Hadamards, then `reps` layers of Z rotations 2·f(x_i), each but the last (or the only one
    when `reps` is 1) followed by ZZ interactions 2·f((π − x_i)(π − x_j)) over the pair pattern."""

    @checked(n_features=at_least(1), reps=at_least(0), entanglement=str)
    def __init__(
        self,
        n_features: int,
        reps: int = 2,
        entanglement: str = "full",
        data_map_func: Callable[[Any], Any] | None = None,
    ) -> None:
        self.n_features = n_features
        self.reps = reps
        self.entanglement = entanglement
        self.data_map_func = data_map_func if data_map_func else _identity

    def encode(self, data: Any) -> UnifiedCircuit:
        circuit = _open_circuit(data, self.n_features)
        f = self.data_map_func
        reps = self.reps
        for rep in range(reps):
            for i in range(self.n_features):
                _rz(circuit, i, _angle(f(data[i])))
            if rep < reps - 1 or reps == 1:
                self._add_entangling_layer(circuit, data)
        return circuit

    def _add_entangling_layer(self, circuit: UnifiedCircuit, data: Any) -> None:
        f = self.data_map_func
        for i, j in self._get_entangling_pairs():
            phi = f((np.pi - data[i]) * (np.pi - data[j]))
            _zz_interaction(circuit, i, j, _angle(phi))

    def _get_entangling_pairs(self) -> list[tuple[int, int]]:
        n = self.n_features
        if self.entanglement == "full":
            return _full_pairs(n)
        if self.entanglement == "linear":
            return _linear_pairs(n)
        if self.entanglement == "circular":
            pairs = _linear_pairs(n)
            if n > 2:
                pairs.append((n - 1, 0))
            return pairs
        raise ValueError(f"Unknown entanglement: {self.entanglement}")

    def _slot_template(self) -> tuple[UnifiedCircuit, Callable[[np.ndarray], np.ndarray]] | None:
        """The circuit with one symbolic angle per rotation, and a function from a float64 data table
        (samples × features) to the angle table (samples × rotations, in gate order).

        It stands for ``encode`` only for this class itself with the identity data map (a subclass
        or another map may change the gates), and gives None otherwise; binding the rows of the
        table reproduces ``encode`` of each sample exactly.
        """
        if type(self) is not ZZFeatureMap or self.data_map_func is not _identity or self.n_features < 1:
            return None
        n, reps = self.n_features, self.reps
        entangled = [rep < reps - 1 or reps == 1 for rep in range(reps)]
        pairs = self._get_entangling_pairs() if any(entangled) else []
        circuit = UnifiedCircuit(n_qubits=n)
        slot = 0
        for qubit in range(n):
            circuit.add_gate(GateType.H, targets=[qubit])
        for rep in range(reps):
            for i in range(n):
                _rz(circuit, i, f"a{slot}")
                slot += 1
            if entangled[rep]:
                for i, j in pairs:
                    _zz_interaction(circuit, i, j, f"a{slot}")
                    slot += 1
        first = np.array([i for i, _ in pairs], dtype=np.intp)
        second = np.array([j for _, j in pairs], dtype=np.intp)

        def angles(x: np.ndarray) -> np.ndarray:
            singles = 2 * x
            products = 2 * ((np.pi - x[:, first]) * (np.pi - x[:, second]))
            blocks = []
            for rep in range(reps):
                blocks.append(singles)
                if entangled[rep]:
                    blocks.append(products)
            if not blocks:
                return np.zeros((x.shape[0], 0))
            return np.concatenate(blocks, axis=1)

        return circuit, angles


class PauliFeatureMap:
    """Hadamards, then `reps` repetitions of the rotation layers named in `paulis` ("X", "Y", "Z":
    rotations 2·x_i; "ZZ": interactions 2·x_i·x_j over the "linear" or "full" pairs)."""

    @checked(n_features=at_least(1), paulis=list, reps=at_least(0), entanglement=str)
    def __init__(
        self,
        n_features: int,
        paulis: list[str] = _DEFAULT_PAULIS,
        reps: int = 2,
        entanglement: str = "linear",
    ) -> None:
        self.n_features = n_features
        # The caller's list itself (the default one is shared by every instance built without one).
        self.paulis = paulis
        self.reps = reps
        self.entanglement = entanglement

    def encode(self, data: Any) -> UnifiedCircuit:
        circuit = _open_circuit(data, self.n_features)
        for _ in range(self.reps):
            for pauli in self.paulis:
                self._apply_pauli_rotation(circuit, pauli, data)
        return circuit

    def _apply_pauli_rotation(self, circuit: UnifiedCircuit, pauli: str, data: Any) -> None:
        exactly(pauli, "pauli", str)
        kinds = {"Z": GateType.RZ, "Y": GateType.RY, "X": GateType.RX}
        if pauli in kinds:
            for i in range(self.n_features):
                circuit.add_gate(kinds[pauli], targets=[i], parameters={"angle": _angle(data[i])})
        elif pauli == "ZZ":
            for i, j in self._get_pairs():
                _zz_interaction(circuit, i, j, _angle(data[i] * data[j]))
        # Any other string adds no gate.

    def _get_pairs(self) -> list[tuple[int, int]]:
        if self.entanglement == "linear":
            return _linear_pairs(self.n_features)
        if self.entanglement == "full":
            return _full_pairs(self.n_features)
        return []


class IQPFeatureMap:
    """Hadamards, `reps` repetitions of Z rotations 2·x_i and H-conjugated ZZ interactions
    2·x_i·x_j on every pair, then a closing Hadamard layer."""

    @checked(n_features=at_least(1), reps=at_least(0))
    def __init__(self, n_features: int, reps: int = 2) -> None:
        self.n_features = n_features
        self.reps = reps

    def encode(self, data: Any) -> UnifiedCircuit:
        n = self.n_features
        circuit = _open_circuit(data, n)
        for _ in range(self.reps):
            for i in range(n):
                _rz(circuit, i, _angle(data[i]))
            for i, j in _full_pairs(n):
                angle = _angle(data[i] * data[j])
                circuit.add_gate(GateType.H, targets=[j])
                _zz_interaction(circuit, i, j, angle)
                circuit.add_gate(GateType.H, targets=[j])
        for qubit in range(n):
            circuit.add_gate(GateType.H, targets=[qubit])
        return circuit
