"""Gate fusion over ``UnifiedCircuit``: adjacent inverse pairs, rotation runs and single-qubit runs.

``GateFuser`` reports each place where gates can merge as a ``FusionOpportunity`` and builds a new
circuit in which chosen opportunities are applied; the input circuit is never modified. The scans
and the products of single-qubit runs run in the engine over one packed gate table.

What replaces an opportunity's members never changes what the circuit computes:

- uncontrolled rotations of one kind on one qubit: that rotation by the sum of their angles;
- a true inverse pair (same self-inverse kind, same targets, equal controls): nothing;
- otherwise, for uncontrolled one-target gates on one qubit with numeric values, the product of
  their matrices: the identity up to phase removes them, a library gate equal to it up to phase
  (H, X, Y, Z, S, T, RX/RY/RZ with "angle", GPI/GPI2 with "phi") stands where the first member
  stood; in every other case, a symbolic angle included, the members stay as they are.

A controlled gate neither starts nor joins a run; on the run's qubit it ends the run. Caller-made
records obey the same rule, and one whose members overlap those of a record already applied
(largest start first) is left out.
"""

from __future__ import annotations

import operator
from dataclasses import dataclass
from typing import Any, Optional

import numpy as np

from orvessa import _engine
from orvessa._checks import checked
from orvessa.core import Gate, GateType, UnifiedCircuit

from . import _gate_table

__all__ = [
    "FusionOpportunity",
    "GateFuser",
    "fuse_single_qubit_gates",
    "fuse_rotation_gates",
    "identify_fusion_opportunities",
]

_PAIR, _ROTATION_RUN, _SINGLE_QUBIT_RUN = 0, 1, 2
_ALL_KINDS = 0b111
_CANCEL = "Cancel inverse gates"


@dataclass
class FusionOpportunity:
    """A place where gates merge: positions of its first and last gate, kinds, qubits, savings."""

    start_idx: int
    end_idx: int
    gate_types: list[GateType]
    qubits: list[int]
    description: str
    savings: int


def _angle_sum(gates: list[Gate], members: list[int]) -> Any:
    """The members' angles added in order from the integer 0; a symbolic one is a type error."""
    total: Any = 0
    for member in members:
        total = total + _gate_table.angle_of(gates[member])
    return total


def _fusion_plan(gates: list[Gate], arrays: tuple) -> _gate_table.Plan:
    """The engine's rewritten list as a plan; the angles of rotation runs that hold values other
    than floats are summed here, in their own arithmetic."""
    sources, kinds, values, value_kinds, opportunities, member_offsets, members, _ = arrays
    bounds = member_offsets.tolist()
    members = members.tolist()
    sums = [
        _angle_sum(gates, members[bounds[opportunity] : bounds[opportunity + 1]])
        for opportunity in opportunities[value_kinds == _gate_table.OBJECT].tolist()
    ]
    return _gate_table.Plan(sources, kinds, value_kinds, values, sums)


def _request(opportunities: list[FusionOpportunity]) -> tuple[np.ndarray, ...]:
    """Caller records as the engine's request columns."""
    starts, ends, offsets, qubits, cancel = [], [], [0], [], []
    for position, opportunity in enumerate(opportunities):
        if not isinstance(opportunity, FusionOpportunity):
            raise TypeError(
                f"opportunities[{position}] is a {type(opportunity).__name__}, not a FusionOpportunity"
            )
        starts.append(operator.index(opportunity.start_idx))
        ends.append(operator.index(opportunity.end_idx))
        qubits.extend(operator.index(qubit) for qubit in opportunity.qubits)
        offsets.append(len(qubits))
        cancel.append(opportunity.description == _CANCEL)
    return (
        np.asarray(starts, dtype=np.int64),
        np.asarray(ends, dtype=np.int64),
        np.asarray(offsets, dtype=np.int64),
        np.asarray(qubits, dtype=np.int64),
        np.asarray(cancel, dtype=np.uint8),
    )


class GateFuser:
    """Finds and applies fusion opportunities of one circuit, held by reference; caches nothing."""

    def __init__(self, circuit: UnifiedCircuit) -> None:
        self.circuit = circuit

    def _table(self) -> Any:
        return _gate_table.pack(self.circuit.gates)

    def find_fusion_opportunities(self) -> list[FusionOpportunity]:
        """Non-overlapping opportunities in circuit order."""
        gates = self.circuit.gates
        kinds, starts, ends, qubits, member_offsets, members = _engine.passes.fusion_opportunities(
            self._table()
        )
        members = members.tolist()
        bounds = member_offsets.tolist()
        found = []
        for k, (kind, start, end, qubit) in enumerate(
            zip(kinds.tolist(), starts.tolist(), ends.tolist(), qubits.tolist(), strict=True)
        ):
            found.append(self._record(kind, start, end, qubit, members[bounds[k] : bounds[k + 1]], gates))
        return found

    @staticmethod
    def _record(
        kind: int, start: int, end: int, qubit: int, members: list[int], gates: list[Gate]
    ) -> FusionOpportunity:
        first = gates[members[0]]
        count = len(members)
        if kind == _PAIR:
            return FusionOpportunity(start, end, [first.gate_type] * 2, first.targets, _CANCEL, 2)
        if kind == _ROTATION_RUN:
            return FusionOpportunity(
                start, end, [first.gate_type] * count, [qubit],
                f"Combine {count} {first.gate_type} rotations", count - 1,
            )  # fmt: skip
        return FusionOpportunity(
            start, end, [gates[m].gate_type for m in members], [qubit],
            f"Fuse {count} single-qubit gates", count - 1,
        )  # fmt: skip

    @checked(opportunities=(list, None))
    def apply_fusions(self, opportunities: Optional[list[FusionOpportunity]] = None) -> UnifiedCircuit:
        """A new circuit with the opportunities (all found ones without a list) applied; the
        fuser's own circuit when there is nothing to apply."""
        if opportunities is None:
            return self._apply_found(_ALL_KINDS)
        circuit = self.circuit
        if not opportunities:
            return circuit
        table = _gate_table.pack(circuit.gates)
        plan = _fusion_plan(circuit.gates, _engine.passes.fusion_plan(table, *_request(opportunities)))
        return _gate_table.build(circuit.n_qubits, circuit.gates, plan, table.plain(circuit.n_qubits))

    def _apply_found(self, kind_mask: int) -> UnifiedCircuit:
        """The scan's opportunities of the masked kinds applied, in one engine call."""
        circuit = self.circuit
        table = _gate_table.pack(circuit.gates)
        selected, arrays = _engine.passes.fuse_found(table, kind_mask)
        if selected == 0:
            return circuit
        plan = _fusion_plan(circuit.gates, arrays)
        return _gate_table.build(circuit.n_qubits, circuit.gates, plan, table.plain(circuit.n_qubits))

    def _find(self, finder: int, start_idx: int) -> Optional[FusionOpportunity]:
        gates = self.circuit.gates
        found, qubit, members = _engine.passes.fusion_finder(self._table(), finder, operator.index(start_idx))
        if not found:
            return None
        members = members.tolist()
        return self._record(finder, members[0], members[-1], qubit, members, gates)

    def _find_inverse_pair(self, start_idx: int) -> Optional[FusionOpportunity]:
        return self._find(_PAIR, start_idx)

    def _find_rotation_sequence(self, start_idx: int) -> Optional[FusionOpportunity]:
        return self._find(_ROTATION_RUN, start_idx)

    def _find_single_qubit_sequence(self, start_idx: int) -> Optional[FusionOpportunity]:
        return self._find(_SINGLE_QUBIT_RUN, start_idx)

    def _create_fused_gate(self, opportunity: FusionOpportunity) -> Optional[Gate]:
        """The gate that replaces the opportunity's members; none when they are removed or stay."""
        gates = self.circuit.gates
        plan = _fusion_plan(gates, _engine.passes.fusion_plan(self._table(), *_request([opportunity])))
        new = np.flatnonzero(plan.kinds >= 0)
        if len(new) == 0:
            return None
        return Gate(*_gate_table.records(gates, plan)[new[0]])


def _fuser_apply(circuit: UnifiedCircuit, kind: int) -> UnifiedCircuit:
    return GateFuser(circuit)._apply_found(1 << kind)


def fuse_single_qubit_gates(circuit: UnifiedCircuit) -> UnifiedCircuit:
    """Applies only the single-qubit runs; the input circuit itself when there is none."""
    return _fuser_apply(circuit, _SINGLE_QUBIT_RUN)


def fuse_rotation_gates(circuit: UnifiedCircuit) -> UnifiedCircuit:
    """Applies only the rotation runs; the input circuit itself when there is none."""
    return _fuser_apply(circuit, _ROTATION_RUN)


def identify_fusion_opportunities(circuit: UnifiedCircuit) -> list[FusionOpportunity]:
    return GateFuser(circuit).find_fusion_opportunities()
