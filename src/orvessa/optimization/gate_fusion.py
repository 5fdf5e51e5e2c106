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
# How the engine's plan gives a replacement's number (see fusion.hpp).
_NONE, _ANGLE, _PHI, _ZERO_ANGLE, _CALLER_SUMS = 0, 1, 2, 3, 4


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


class _Plan:
    """The engine's rewritten list, turned into records for the bulk rebuild."""

    def __init__(self, arrays: tuple) -> None:
        sources, kinds, values, value_kinds, opportunities, member_offsets, members, _ = arrays
        self.sources = sources.tolist()
        self.kinds = kinds.tolist()
        self.replaced = np.flatnonzero(kinds >= 0).tolist()
        self.values = values.tolist()
        self.value_kinds = value_kinds.tolist()
        self.opportunities = opportunities.tolist()
        self.member_offsets = member_offsets.tolist()
        self.members = members.tolist()

    def members_of(self, opportunity: int) -> list[int]:
        return self.members[self.member_offsets[opportunity] : self.member_offsets[opportunity + 1]]

    def replacement(self, gates: list[Gate], k: int) -> tuple[GateType, list[int], None, Optional[dict]]:
        """Entry k, a new gate, as a record on the targets of its first member."""
        value_kind = self.value_kinds[k]
        if value_kind == _NONE:
            parameters = None
        elif value_kind == _ANGLE:
            parameters = {"angle": self.values[k]}
        elif value_kind == _PHI:
            parameters = {"phi": self.values[k]}
        elif value_kind == _ZERO_ANGLE:
            parameters = {"angle": 0}
        else:
            parameters = {"angle": _angle_sum(gates, self.members_of(self.opportunities[k]))}
        return _gate_table.KINDS[self.kinds[k]], gates[self.sources[k]].targets, None, parameters

    def records(self, gates: list[Gate]) -> list[Any]:
        return _gate_table.copies_with(
            gates, self.sources, self.replaced, lambda k: [self.replacement(gates, k)]
        )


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
        return _gate_table.pack(self.circuit.gates).table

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
        packed = _gate_table.pack(circuit.gates)
        plan = _Plan(_engine.passes.fusion_plan(packed.table, *_request(opportunities)))
        return _gate_table.rebuild(
            circuit.n_qubits, plan.records(circuit.gates), packed.plain(circuit.n_qubits)
        )

    def _apply_found(self, kind_mask: int) -> UnifiedCircuit:
        """The scan's opportunities of the masked kinds applied, in one engine call."""
        circuit = self.circuit
        packed = _gate_table.pack(circuit.gates)
        selected, arrays = _engine.passes.fuse_found(packed.table, kind_mask)
        if selected == 0:
            return circuit
        records = _Plan(arrays).records(circuit.gates)
        return _gate_table.rebuild(circuit.n_qubits, records, packed.plain(circuit.n_qubits))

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
        plan = _Plan(_engine.passes.fusion_plan(self._table(), *_request([opportunity])))
        for k, index in enumerate(plan.opportunities):
            if index == 0:
                return Gate(*plan.replacement(gates, k))
        return None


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
