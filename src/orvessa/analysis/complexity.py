"""Gate counts and depth of a circuit, as the resource estimator reads them.

A gate's width is the number of distinct qubits it occupies, its targets and its control qubits
together: an X with one control is a two-qubit gate, a CCX a three-qubit one.

``decomposed_gate_counts`` counts what a device runs: one- and two-qubit gates as themselves, and
every gate on three or more qubits as its standard decomposition into Toffolis, CNOTs and one-qubit
gates, a Toffoli being 6 CNOTs and 9 one-qubit gates. With k controls (w = k + 1 qubits, or k + 2
for a SWAP):

- X (CCX, a controlled CNOT, an X with controls): 2k - 3 Toffolis, ANDing the controls along a
  chain of k - 2 work qubits (one Toffoli for a CCX);
- Z: the same around two Hadamards on the target;
- SWAP (CSWAP and wider): a CNOT each side of an X with k + 1 controls, so 2k - 1 Toffolis and 2 CNOTs;
- any other gate (a rotation, H, S, T, GPI, GPI2 with controls; MS with controls): the textbook
  construction of a (w - 1)-controlled one-qubit gate, 2(w - 2) Toffolis into w - 2 work qubits and
  one singly controlled gate (a two-qubit gate).

Work qubits are assumed clean and are not added to the qubit count.
"""

from __future__ import annotations

from typing import Any, NamedTuple

from orvessa.core.unified_circuit import _qubits_of

__all__ = ["CircuitComplexity", "GateCounts"]

# A Toffoli written in CNOTs and one-qubit gates (H, T, T^dagger).
_TOFFOLI_TWO = 6
_TOFFOLI_SINGLE = 9
_X_KINDS = frozenset({"X", "CNOT", "CCX"})
_Z_KINDS = frozenset({"Z", "CZ"})
_SWAP_KINDS = frozenset({"SWAP", "CSWAP"})


class GateCounts(NamedTuple):
    """One- and two-qubit gates a circuit runs as."""

    single: int
    two: int


def _decomposed(kind: Any, width: int) -> tuple[int, int]:
    """(one-qubit, two-qubit) gates of one gate of ``kind`` on ``width`` distinct qubits."""
    if width <= 1:
        return 1, 0
    if width == 2:
        return 0, 1
    name = getattr(kind, "value", kind)
    extra_single = extra_two = 0
    if name in _X_KINDS:
        toffolis = 2 * (width - 1) - 3
    elif name in _Z_KINDS:
        toffolis, extra_single = 2 * (width - 1) - 3, 2
    elif name in _SWAP_KINDS:
        toffolis, extra_two = 2 * (width - 2) - 1, 2
    else:
        toffolis, extra_two = 2 * (width - 2), 1
    return toffolis * _TOFFOLI_SINGLE + extra_single, toffolis * _TOFFOLI_TWO + extra_two


def _decomposed_counts(kinds_and_widths: list[tuple[Any, int]]) -> GateCounts:
    single = two = 0
    for kind, width in kinds_and_widths:
        one, pair = _decomposed(kind, width)
        single += one
        two += pair
    return GateCounts(single, two)


class CircuitComplexity:
    """Reads the circuit afresh at every call, so gates added later are counted."""

    def __init__(self, circuit: Any) -> None:
        self.circuit = circuit

    def _widths(self) -> list[int]:
        return [len(set(_qubits_of(gate))) for gate in self.circuit.gates]

    def _kinds_and_widths(self) -> list[tuple[Any, int]]:
        """Each gate's kind and width, from one pass over the gates."""
        return [(gate.gate_type, len(set(_qubits_of(gate)))) for gate in self.circuit.gates]

    def single_qubit_gate_count(self) -> int:
        return self._widths().count(1)

    def two_qubit_gate_count(self) -> int:
        return self._widths().count(2)

    def decomposed_gate_counts(self) -> GateCounts:
        """One- and two-qubit gates after every gate on three or more qubits is decomposed."""
        return _decomposed_counts(self._kinds_and_widths())

    def total_gates(self) -> int:
        return len(self.circuit.gates)

    def depth(self) -> int:
        return self.circuit.depth

    def summary(self) -> dict[str, int]:
        """The figures in one map; "multi_qubit_gates" counts the gates of any other width, and
        the "decomposed_" counts are those of ``decomposed_gate_counts``."""
        kinds_and_widths = self._kinds_and_widths()
        widths = [width for _, width in kinds_and_widths]
        single, two = widths.count(1), widths.count(2)
        decomposed = _decomposed_counts(kinds_and_widths)
        return {
            "n_qubits": self.circuit.n_qubits,
            "total_gates": len(widths),
            "single_qubit_gates": single,
            "two_qubit_gates": two,
            "multi_qubit_gates": len(widths) - single - two,
            "depth": self.circuit.depth,
            "decomposed_single_qubit_gates": decomposed.single,
            "decomposed_two_qubit_gates": decomposed.two,
        }
