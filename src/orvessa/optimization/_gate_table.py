"""The passes' gate table of a gate list, and the result circuits built from a pass's plan.

A pass reads its input into the engine's table (one engine sweep over the records, read as they
stand now: nothing is kept between calls, so gates edited in place are always seen as they are),
hands the table to one engine call, and builds its result from the plan the engine returns.

Kind codes follow ``GateType``'s order; anything but a ``GateType`` member reads as -1 (unknown).
Each gate carries one number: the "angle" of RX, RY and RZ or the "phi" of GPI and GPI2, with a
state: a float (summed by the engine), absent (counts 0), another real number (converted for
products, but summed here so that its type is kept), or not a number at all.

The reading also finds out whether every gate already meets ``add_gate``'s checks with plain
numbers as parameter values. A result of such gates, and of new gates the pass makes to fit, is
made by the engine directly: each record is what ``add_gate`` would store (the same kind, target
and control lists, a new parameter map with the same entries, no name). Any other input is rebuilt
record by record with the circuit model's own checks and errors.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any, Optional

import numpy as np

from orvessa import _engine
from orvessa.core.unified_circuit import Gate, GateType, UnifiedCircuit

__all__ = [
    "KIND_CODES",
    "KINDS",
    "NO_VALUE",
    "ANGLE",
    "PHI",
    "ZERO_ANGLE",
    "OBJECT",
    "Plan",
    "pack",
    "angle_of",
    "fitting",
    "build",
    "records",
]

KINDS: tuple[GateType, ...] = tuple(GateType)
# Pattern entries compare by equality (the text "H" names GateType.H); gates read by identity.
KIND_CODES: dict[GateType, int] = {kind: code for code, kind in enumerate(KINDS)}
# Targets each kind needs, by code (0: any number).
_TARGET_COUNTS = np.array([1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 1, 1, 2, 0, 0], dtype=np.int64)
# How a new gate of a plan carries its number (the engine's fusion plan uses the same codes).
NO_VALUE, ANGLE, PHI, ZERO_ANGLE, OBJECT = 0, 1, 2, 3, 4


def pack(gates: Sequence[Gate], with_angles: bool = True) -> Any:
    """The engine's gate table of a gate list, read as it stands (nothing checked but types)."""
    return _engine.passes.read_gates(gates, Gate, KINDS, with_angles)


def angle_of(gate: Gate) -> Any:
    """A gate's "angle" for sums: 0 (the integer) when it has none."""
    parameters = gate.parameters
    value = parameters.get("angle") if parameters else None
    return 0 if value is None else value


@dataclass
class Plan:
    """A pass's result list. Entry k copies gate ``sources[k]`` when ``kinds[k]`` is -1 (or
    ``kinds`` is None); otherwise it is a new gate of kind ``kind_objects[kinds[k]]`` on the
    targets of gate ``sources[k]`` (the list itself, or a new list of its first target with
    ``fresh_targets``), without controls, whose parameter map ``value_kinds[k]`` gives: none,
    {"angle": values[k]}, {"phi": values[k]}, {"angle": 0}, or {"angle": the next of ``objects``}.
    """

    sources: np.ndarray
    kinds: Optional[np.ndarray] = None
    value_kinds: Optional[np.ndarray] = None
    values: Optional[np.ndarray] = None
    objects: Sequence[Any] = ()
    fresh_targets: bool = False
    kind_objects: tuple[Any, ...] = KINDS

    def columns(self) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
        count = len(self.sources)
        kinds = np.full(count, -1, dtype=np.int32) if self.kinds is None else self.kinds
        value_kinds = np.zeros(count, dtype=np.uint8) if self.value_kinds is None else self.value_kinds
        values = np.zeros(count) if self.values is None else self.values
        return (
            np.ascontiguousarray(self.sources, dtype=np.int64),
            np.ascontiguousarray(kinds, dtype=np.int32),
            np.ascontiguousarray(value_kinds, dtype=np.uint8),
            np.ascontiguousarray(values, dtype=np.float64),
        )


def fitting(table: Any, plan: Plan) -> bool:
    """Whether every new gate of the plan is of a ``GateType`` kind (the first codes of
    ``kind_objects`` are ``KINDS``) that takes the number of targets it gets."""
    if plan.kinds is None:
        return True
    new = np.flatnonzero(plan.kinds >= 0)
    if len(new) == 0:
        return True
    codes = plan.kinds[new]
    if codes.max() >= len(KINDS):
        return False
    needed = _TARGET_COUNTS[codes]
    given = 1 if plan.fresh_targets else table.target_counts()[plan.sources[new]]
    return bool(np.all((needed == 0) | (needed == given)))


def records(gates: Sequence[Gate], plan: Plan) -> list[Any]:
    """The plan as records for ``UnifiedCircuit._append_gates``: the source gates themselves for
    copies, (kind, targets, controls, parameters) tuples for new gates."""
    result: list[Any] = list(map(gates.__getitem__, plan.sources.tolist()))
    if plan.kinds is None:
        return result
    kinds = plan.kinds.tolist()
    value_kinds = [NO_VALUE] * len(kinds) if plan.value_kinds is None else plan.value_kinds.tolist()
    values = plan.values.tolist() if plan.values is not None else [0.0] * len(kinds)
    objects = iter(plan.objects)
    for k in np.flatnonzero(plan.kinds >= 0).tolist():
        targets = result[k].targets
        value_kind = value_kinds[k]
        parameters: Optional[dict[str, Any]] = None
        if value_kind == ANGLE:
            parameters = {"angle": values[k]}
        elif value_kind == PHI:
            parameters = {"phi": values[k]}
        elif value_kind == ZERO_ANGLE:
            parameters = {"angle": 0}
        elif value_kind == OBJECT:
            parameters = {"angle": next(objects)}
        on = [targets[0]] if plan.fresh_targets else targets
        result[k] = (plan.kind_objects[kinds[k]], on, None, parameters)
    return result


def build(n_qubits: int, gates: Sequence[Gate], plan: Plan, checked: bool) -> UnifiedCircuit:
    """A new circuit of ``n_qubits`` holding the plan's gates, each as ``add_gate`` would store
    it; ``checked`` when the pass knows that they all meet its checks with plain numbers as
    parameter values (the engine then makes the records in one sweep)."""
    circuit = UnifiedCircuit(n_qubits)
    if not checked:
        return circuit._append_gates(records(gates, plan))
    made = _engine.passes.build_records(
        Gate, plan.kind_objects, gates, *plan.columns(), plan.fresh_targets, list(plan.objects)
    )
    circuit.gates.extend(made)
    return circuit
