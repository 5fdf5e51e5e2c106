"""Regularization of circuit descriptions during training: quantum dropout (gates of random qubits,
random entangling gates, random measurement bases) and entanglement sparsification.

Outside training every operation hands back the circuit it was given. Gates are opaque objects; a
gate's qubits are read from its `qubits` attribute (a list), its `target` attribute, or item 1 of
a list or tuple gate, and a gate on two or more qubits is entangling. Random draws come from
NumPy's process-wide generator.
"""

from __future__ import annotations

import copy
import logging
from dataclasses import dataclass
from typing import Any

import numpy as np

from orvessa._checks import as_int, checked, exactly

__all__ = [
    "QuantumCircuit",
    "QuantumDropout",
    "QuantumRegularization",
    "apply_quantum_regularization",
    "logger",
]

logger = logging.getLogger(__name__)


@dataclass
class QuantumCircuit:
    """A minimal circuit description: qubit count, gates, measurement bases and metadata."""

    n_qubits: int
    gates: list[Any]
    measurement_bases: list[str]
    metadata: dict[str, Any]

    def copy(self) -> QuantumCircuit:
        return copy.deepcopy(self)


def _gate_qubits(gate: Any) -> list[Any]:
    if hasattr(gate, "qubits"):
        return exactly(gate.qubits, "qubits", list)
    if hasattr(gate, "target"):
        return [gate.target]
    if isinstance(gate, (list, tuple)) and len(gate) > 1:
        item = gate[1]
        return list(item) if isinstance(item, (list, tuple)) else [item]
    return []


def _check_rate(name: str, value: float) -> float:
    if not 0.0 <= value <= 1.0:  # NaN fails too
        raise ValueError(f"{name} must be in [0, 1], got {value}")
    return value


class QuantumDropout:
    """Removes the gates of a random fraction of the qubits, entangling gates at random and a
    fraction of the measurement bases."""

    @checked(qubit_dropout_rate=float, basis_dropout_rate=float, gate_dropout_rate=float)
    def __init__(
        self,
        qubit_dropout_rate: float = 0.1,
        basis_dropout_rate: float = 0.2,
        gate_dropout_rate: float = 0.1,
    ) -> None:
        _check_rate("qubit_dropout_rate", qubit_dropout_rate)
        _check_rate("basis_dropout_rate", basis_dropout_rate)
        _check_rate("gate_dropout_rate", gate_dropout_rate)
        self.qubit_dropout_rate = qubit_dropout_rate
        self.basis_dropout_rate = basis_dropout_rate
        self.gate_dropout_rate = gate_dropout_rate
        logger.info(
            f"Initialized QuantumDropout: qubit={qubit_dropout_rate}, "
            f"basis={basis_dropout_rate}, gate={gate_dropout_rate}"
        )

    @checked(training=bool)
    def apply_dropout(self, circuit: Any, training: bool = True) -> Any:
        if not training:
            return circuit
        exactly(circuit.gates, "gates", list)
        exactly(circuit.measurement_bases, "measurement_bases", list)
        n_qubits = as_int(circuit.n_qubits, "n_qubits")
        result = circuit.copy()
        active, dropped = self._apply_qubit_dropout(n_qubits)
        result.gates = self._apply_gate_dropout(circuit.gates, dropped)
        result.measurement_bases = self._apply_basis_dropout(circuit.measurement_bases)
        metadata = circuit.metadata.copy()
        metadata["quantum_dropout_applied"] = True
        metadata["qubits_dropped"] = len(dropped)
        metadata["gates_before"] = len(circuit.gates)
        metadata["gates_after"] = len(result.gates)
        result.metadata = metadata
        logger.debug(
            f"Applied quantum dropout: qubits: {n_qubits} → {len(active)}, "
            f"gates: {len(circuit.gates)} → {len(result.gates)}, "
            f"bases: {len(circuit.measurement_bases)} → {len(result.measurement_bases)}"
        )
        return result

    @checked(n_qubits=int)
    def _apply_qubit_dropout(self, n_qubits: int) -> tuple[set[int], set[int]]:
        active = set(range(n_qubits))
        n_drop = int(n_qubits * self.qubit_dropout_rate)
        dropped: set[int] = set()
        # A rate that would drop every qubit drops none.
        if 0 < n_drop < n_qubits:
            dropped = set(np.random.choice(n_qubits, n_drop, replace=False).tolist())
            active -= dropped
        return active, dropped

    def _apply_gate_dropout(self, gates: list[Any], dropped_qubits: set[int]) -> list[Any]:
        survivors = []
        for gate in gates:
            qubits = self._get_gate_qubits(gate)
            if any(qubit in dropped_qubits for qubit in qubits):
                continue
            # One draw per entangling gate on active qubits, also when the rate is 0.
            if len(qubits) >= 2 and np.random.random() < self.gate_dropout_rate:
                continue
            survivors.append(gate)
        return survivors

    def _apply_basis_dropout(self, measurement_bases: list[str]) -> list[str]:
        n = len(measurement_bases)
        if n <= 1:
            return measurement_bases
        n_drop = int(n * self.basis_dropout_rate)
        if not 0 < n_drop < n:
            return measurement_bases
        n_keep = max(1, n - n_drop)
        # Kept in the order drawn.
        return [measurement_bases[i] for i in np.random.choice(n, n_keep, replace=False).tolist()]

    def _is_two_qubit_gate(self, gate: Any) -> bool:
        return len(self._get_gate_qubits(gate)) >= 2

    def _get_gate_qubits(self, gate: Any) -> list[Any]:
        return _gate_qubits(gate)


class QuantumRegularization:
    """Dropout, then entanglement sparsification when `entanglement_penalty` > 0.

    The penalty is the fraction of entangling gates that sparsification removes; a value above 1
    (or NaN) is refused at construction. `measurement_penalty` is stored and read by nothing.
    """

    @checked(entanglement_penalty=float, measurement_penalty=float)
    def __init__(
        self,
        dropout: QuantumDropout | None = None,
        entanglement_penalty: float = 0.0,
        measurement_penalty: float = 0.0,
    ) -> None:
        if not entanglement_penalty <= 1.0:
            raise ValueError(f"entanglement_penalty must be at most 1, got {entanglement_penalty}")
        self.dropout = dropout if dropout else QuantumDropout()
        self.entanglement_penalty = entanglement_penalty
        self.measurement_penalty = measurement_penalty
        logger.info(f"Initialized QuantumRegularization: entanglement_penalty={entanglement_penalty}")

    @checked(training=bool)
    def regularize_circuit(self, circuit: Any, training: bool = True) -> Any:
        if not training:
            return circuit
        result = self.dropout.apply_dropout(circuit, training=True)
        if self.entanglement_penalty > 0:
            result = self._sparsify_entanglement(result)
        return result

    def _sparsify_entanglement(self, circuit: Any) -> Any:
        """Keeps a random int(n·(1 − penalty)) of the n entangling gates; every surviving gate keeps
        its place in the gate order."""
        gates = list(circuit.gates)
        entangling = [
            position for position, gate in enumerate(gates) if len(self._get_gate_qubits(gate)) >= 2
        ]
        n = len(entangling)
        target = int(n * (1 - self.entanglement_penalty))
        if n <= target:
            return circuit
        kept = {entangling[k] for k in np.random.choice(n, target, replace=False).tolist()}
        removed = set(entangling) - kept
        result = circuit.copy()
        result.gates = [gate for position, gate in enumerate(gates) if position not in removed]
        metadata = circuit.metadata.copy()
        metadata["entanglement_sparsified"] = True
        metadata["entangling_gates_before"] = n
        metadata["entangling_gates_after"] = target
        result.metadata = metadata
        logger.debug(
            f"Sparsified entanglement: {n} → {target} gates ({self.entanglement_penalty * 100:.0f}% reduction)"
        )
        return result

    def _get_gate_qubits(self, gate: Any) -> list[Any]:
        return _gate_qubits(gate)


@checked(training=bool)
def apply_quantum_regularization(
    circuit: Any,
    training: bool = True,
    qubit_dropout: float = 0.1,
    basis_dropout: float = 0.2,
    gate_dropout: float = 0.1,
    entanglement_penalty: float = 0.0,
) -> Any:
    """Builds the dropout and the regularization from the rates (refusing bad ones, also outside
    training) and regularizes `circuit`."""
    dropout = QuantumDropout(
        qubit_dropout_rate=qubit_dropout, basis_dropout_rate=basis_dropout, gate_dropout_rate=gate_dropout
    )
    regularization = QuantumRegularization(dropout=dropout, entanglement_penalty=entanglement_penalty)
    return regularization.regularize_circuit(circuit, training=training)
