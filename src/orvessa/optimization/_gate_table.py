"""Packing of a gate list into the engine's gate table, and the bulk rebuild of result circuits.

A pass packs its input once, hands the table to one engine call, and builds its result from the
engine's plan in one bulk append. Kind codes follow ``GateType``'s order; a kind the model does not
define packs as -1. Each gate carries one number: the "angle" of RX, RY and RZ or the "phi" of GPI
and GPI2, with a state: a float (summed by the engine), absent (counts 0), another real number
(converted for products, but summed here so that its type is kept), or not a number at all.
"""

from __future__ import annotations

import numbers
import operator
from collections.abc import Iterable, Sequence
from itertools import chain, repeat
from typing import Any

import numpy as np

from orvessa import _engine
from orvessa.core.unified_circuit import Gate, GateType, UnifiedCircuit, _controls_of

__all__ = [
    "FLOAT",
    "ABSENT",
    "OTHER_NUMBER",
    "NOT_NUMBER",
    "KIND_CODES",
    "KINDS",
    "pack",
    "angle_value",
    "rebuild",
    "copies_with",
]

FLOAT, ABSENT, OTHER_NUMBER, NOT_NUMBER = 0, 1, 2, 3
KINDS: tuple[GateType, ...] = tuple(GateType)
KIND_CODES: dict[GateType, int] = {kind: code for code, kind in enumerate(KINDS)}
_VALUE_KEYS = {
    GateType.RX: "angle",
    GateType.RY: "angle",
    GateType.RZ: "angle",
    GateType.GPI: "phi",
    GateType.GPI2: "phi",
}
_KIND = operator.attrgetter("gate_type")
_TARGETS = operator.attrgetter("targets")
_CONTROLS = operator.attrgetter("controls")
_PARAMETERS = operator.attrgetter("parameters")
_NO_QUBITS = np.zeros(0, dtype=np.int64)


def _offsets(lists: list[Any], count: int) -> np.ndarray:
    offsets = np.zeros(count + 1, dtype=np.int64)
    np.cumsum(np.array(list(map(len, lists)), dtype=np.int64), out=offsets[1:])
    return offsets


def _qubit_column(lists: list[Any], offsets: np.ndarray, gates: Sequence[Gate]) -> np.ndarray:
    """All qubits of the lists in one int64 column; a non-integer index is refused, not truncated."""
    flat = list(chain.from_iterable(lists))
    if not flat:
        return _NO_QUBITS
    column = np.array(flat)
    if column.dtype.kind in "iub":
        return column.astype(np.int64, copy=False)
    for position, value in enumerate(flat):
        try:
            operator.index(value)
        except TypeError:
            gate = int(np.searchsorted(offsets, position, side="right")) - 1
            raise TypeError(
                f"Gate {gate} ({gates[gate].gate_type}): qubit index {value!r} is not an integer"
            ) from None
    return np.array([operator.index(value) for value in flat], dtype=np.int64)


def angle_value(value: Any) -> tuple[float, int]:
    """(number for the engine, state) of one "angle" or "phi" entry."""
    if type(value) is float:
        return value, FLOAT
    if value is None:
        return 0.0, ABSENT
    if isinstance(value, numbers.Real):
        try:
            return float(value), OTHER_NUMBER
        except (OverflowError, TypeError, ValueError):
            return 0.0, NOT_NUMBER
    return 0.0, NOT_NUMBER


def _angle_columns(kinds: list[Any], gates: Sequence[Gate]) -> tuple[np.ndarray, np.ndarray]:
    count = len(kinds)
    angles = np.zeros(count)
    states = np.full(count, ABSENT, dtype=np.uint8)
    parameters = list(map(_PARAMETERS, gates))
    carrying = [i for i, entries in enumerate(parameters) if entries and kinds[i] in _VALUE_KEYS]
    if not carrying:
        return angles, states
    values = [parameters[i].get(_VALUE_KEYS[kinds[i]]) for i in carrying]
    if all(type(value) is float for value in values):
        angles[carrying] = values
        states[carrying] = FLOAT
        return angles, states
    pairs = list(map(angle_value, values))
    angles[carrying] = [number for number, _ in pairs]
    states[carrying] = [state for _, state in pairs]
    return angles, states


def pack(gates: Sequence[Gate], with_angles: bool = True) -> Any:
    """The engine's gate table of a gate list (read as it stands, nothing checked but types)."""
    count = len(gates)
    kinds = list(map(_KIND, gates))
    codes = np.array(list(map(KIND_CODES.get, kinds, repeat(-1, count))), dtype=np.int32)
    targets = list(map(_TARGETS, gates))
    target_offsets = _offsets(targets, count)
    target_column = _qubit_column(targets, target_offsets, gates)
    controls = list(map(_CONTROLS, gates))
    if controls.count(None) == count:
        control_offsets = np.zeros(count + 1, dtype=np.int64)
        control_column = _NO_QUBITS
    else:
        controls = list(map(_controls_of, gates))
        control_offsets = _offsets(controls, count)
        control_column = _qubit_column(controls, control_offsets, gates)
    if with_angles:
        angles, states = _angle_columns(kinds, gates)
    else:
        angles, states = np.zeros(0), np.zeros(0, dtype=np.uint8)
    return _engine.passes.GateTable(
        codes, target_offsets, target_column, control_offsets, control_column, angles, states
    )


def copies_with(
    gates: Sequence[Gate], sources: list[int], replaced: list[int], replacement: Any
) -> list[Any]:
    """Records for the bulk rebuild: gate ``sources[k]`` itself for every entry k, except at the
    ascending entries ``replaced``, whose records ``replacement(k)`` gives (a list, maybe empty)."""
    records: list[Any] = []
    previous = 0
    pick = gates.__getitem__
    for k in replaced:
        records.extend(map(pick, sources[previous:k]))
        records.extend(replacement(k))
        previous = k + 1
    records.extend(map(pick, sources[previous:]))
    return records


def rebuild(n_qubits: int, records: Iterable[tuple[Any, Any, Any, Any]]) -> UnifiedCircuit:
    """A new circuit of ``n_qubits`` holding the records (gates to add again, or (kind, targets,
    controls, parameters) tuples), each added as ``add_gate`` would."""
    return UnifiedCircuit(n_qubits)._append_gates(records)
