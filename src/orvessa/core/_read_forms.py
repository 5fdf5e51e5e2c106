"""Gate records for operations read from Cirq and Qiskit, and the forms both readers share.

A record is (kind, targets, controls, parameters), added with ``add_gate``. Every operation read
from a kit becomes records whose product is its unitary up to a global phase; an operation that has
none is refused with ``NoModelForm``.
"""

from __future__ import annotations

from typing import Any, Optional

from .unified_circuit import GateType, UnifiedCircuit

__all__ = ["NoModelForm", "Record", "add_records", "controlled_phase", "flipped"]

Record = tuple[GateType, list[int], Optional[list[int]], Optional[dict[str, Any]]]


class NoModelForm(ValueError):
    """An operation that no gates of the circuit model reproduce; its message says why."""


def controlled_phase(angle: Any, controls: list[int], target: int) -> list[Record]:
    """P(angle) on ``target`` under ``controls`` (all on 1), exactly up to a global phase.

    C^n P(a) is RZ(a) on the target under the n controls followed by C^(n-1) P(a/2) on the last
    control, so CP(a) is a controlled RZ(a) and RZ(a/2) on the control; the uncontrolled P at the
    end is an RZ, the two differing by a global phase only.
    """
    records: list[Record] = []
    remaining = list(controls)
    while remaining:
        records.append((GateType.RZ, [target], list(remaining), {"angle": angle}))
        angle = angle / 2
        target = remaining.pop()
    records.append((GateType.RZ, [target], None, {"angle": angle}))
    return records


def flipped(records: list[Record], qubits: list[int]) -> list[Record]:
    """``records`` between X gates on ``qubits``: controls that act on 0 made controls on 1."""
    flips: list[Record] = [(GateType.X, [qubit], None, None) for qubit in qubits]
    return [*flips, *records, *flips]


def add_records(circuit: UnifiedCircuit, records: list[Record]) -> None:
    for kind, targets, controls, parameters in records:
        circuit.add_gate(kind, targets, controls or None, parameters)
