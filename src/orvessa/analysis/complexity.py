"""Gate counts and depth of a circuit, as the resource estimator reads them.

A gate's width is the number of distinct qubits it occupies, its targets and its control qubits
together: an X with one control is a two-qubit gate, a CCX a three-qubit one.
"""

from __future__ import annotations

from typing import Any

from orvessa.core.unified_circuit import _qubits_of

__all__ = ["CircuitComplexity"]


class CircuitComplexity:
    """Reads the circuit afresh at every call, so gates added later are counted."""

    def __init__(self, circuit: Any) -> None:
        self.circuit = circuit

    def _widths(self) -> list[int]:
        return [len(set(_qubits_of(gate))) for gate in self.circuit.gates]

    def single_qubit_gate_count(self) -> int:
        return self._widths().count(1)

    def two_qubit_gate_count(self) -> int:
        return self._widths().count(2)

    def total_gates(self) -> int:
        return len(self.circuit.gates)

    def depth(self) -> int:
        return self.circuit.depth

    def summary(self) -> dict[str, int]:
        """The figures in one map; "multi_qubit_gates" counts the gates of any other width."""
        widths = self._widths()
        single, two = widths.count(1), widths.count(2)
        return {
            "n_qubits": self.circuit.n_qubits,
            "total_gates": len(widths),
            "single_qubit_gates": single,
            "two_qubit_gates": two,
            "multi_qubit_gates": len(widths) - single - two,
            "depth": self.circuit.depth,
        }
