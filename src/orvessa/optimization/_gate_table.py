"""Packing of a gate list into the engine's gate table, and the bulk rebuild of result circuits.

A pass packs its input once, hands the table to one engine call, and builds its result from the
engine's plan in one bulk append. Kind codes follow ``GateType``'s order; anything but a
``GateType`` member packs as -1 (unknown). Each gate carries one number: the "angle" of RX, RY and
RZ or the "phi" of GPI and GPI2, with a state: a float (summed by the engine), absent (counts 0),
another real number (converted for products, but summed here so that its type is kept), or not a
number at all.

Packing also finds out, from the columns it builds anyway, whether every gate already meets
``add_gate``'s checks with plain numbers as parameter values; a result built from such gates (and
from new gates the pass makes the same way) skips the per-gate checks of the rebuild.
"""

from __future__ import annotations

import numbers
import operator
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass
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
    "Packed",
    "pack",
    "angle_value",
    "angle_of",
    "fits",
    "rebuild",
    "copies_with",
]

FLOAT, ABSENT, OTHER_NUMBER, NOT_NUMBER = 0, 1, 2, 3
KINDS: tuple[GateType, ...] = tuple(GateType)
# Pattern entries compare by equality (the text "H" names GateType.H); gates pack by identity.
KIND_CODES: dict[GateType, int] = {kind: code for code, kind in enumerate(KINDS)}
_CODE_OF_ID = {id(kind): code for code, kind in enumerate(KINDS)}
# Targets each kind needs, by code (0: any number).
_TARGET_COUNTS = np.array([1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 1, 1, 2, 0, 0], dtype=np.int64)
_VALUE_KEYS = {
    GateType.RX: "angle",
    GateType.RY: "angle",
    GateType.RZ: "angle",
    GateType.GPI: "phi",
    GateType.GPI2: "phi",
}
_VALUE_CODES = np.array([KIND_CODES[kind] for kind in _VALUE_KEYS], dtype=np.int32)
_VALUE_KEY_OF_CODE = {KIND_CODES[kind]: key for kind, key in _VALUE_KEYS.items()}
_KIND = operator.attrgetter("gate_type")
_TARGETS = operator.attrgetter("targets")
_CONTROLS = operator.attrgetter("controls")
_PARAMETERS = operator.attrgetter("parameters")
_NO_QUBITS = np.zeros(0, dtype=np.int64)
_NONE_TYPE = type(None)


def _offsets(lists: list[Any], count: int) -> np.ndarray:
    offsets = np.zeros(count + 1, dtype=np.int64)
    np.cumsum(np.fromiter(map(len, lists), dtype=np.int64, count=count), out=offsets[1:])
    return offsets


def _qubit_column(lists: list[Any], offsets: np.ndarray, gates: Sequence[Gate]) -> np.ndarray:
    """All qubits of the lists in one int64 column; a non-integer index is refused, not truncated."""
    flat = list(chain.from_iterable(lists))
    if not flat:
        return _NO_QUBITS
    column = np.array(flat)
    if column.dtype.kind in "iu":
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


def angle_of(gate: Gate) -> Any:
    """A gate's "angle" for sums: 0 (the integer) when it has none."""
    parameters = gate.parameters
    value = parameters.get("angle") if parameters else None
    return 0 if value is None else value


def _plain_numbers(maps: list[dict]) -> bool:
    """Whether every value of the maps is a real number (nothing a registry would take up)."""
    kinds = set(map(type, chain.from_iterable(map(dict.values, maps))))
    return all(issubclass(kind, numbers.Real) for kind in kinds)


@dataclass
class Packed:
    """A gate list's engine table, with the columns it was built from."""

    table: Any
    codes: np.ndarray
    target_offsets: np.ndarray
    targets: np.ndarray
    controls: np.ndarray
    _plain_shape: bool

    def plain(self, n_qubits: int) -> bool:
        """Whether every gate meets ``add_gate``'s checks in an ``n_qubits`` circuit and holds only
        numbers as parameter values: a ``GateType`` kind, the target count it needs, lists of
        qubits in range, a parameter map or none."""
        if not self._plain_shape:
            return False
        for column in (self.targets, self.controls):
            if len(column) and (column.min() < 0 or column.max() >= n_qubits):
                return False
        return True


def pack(gates: Sequence[Gate], with_angles: bool = True) -> Packed:
    """The engine's gate table of a gate list (read as it stands, nothing checked but types)."""
    count = len(gates)
    kinds = list(map(_KIND, gates))
    if set(map(type, kinds)) <= {GateType}:
        codes = np.array(list(map(KIND_CODES.__getitem__, kinds)), dtype=np.int32)
    else:
        codes = np.fromiter(
            map(_CODE_OF_ID.get, map(id, kinds), repeat(-1, count)), dtype=np.int32, count=count
        )
    targets = list(map(_TARGETS, gates))
    target_offsets = _offsets(targets, count)
    target_column = _qubit_column(targets, target_offsets, gates)
    controls = list(map(_CONTROLS, gates))
    plain = set(map(type, targets)) <= {list} and set(map(type, controls)) <= {_NONE_TYPE, list}
    if controls.count(None) == count:
        control_offsets = np.zeros(count + 1, dtype=np.int64)
        control_column = _NO_QUBITS
    else:
        controls = list(map(_controls_of, gates))
        control_offsets = _offsets(controls, count)
        control_column = _qubit_column(controls, control_offsets, gates)
    parameters = list(map(_PARAMETERS, gates))
    plain = plain and set(map(type, parameters)) <= {_NONE_TYPE, dict}
    plain = plain and _plain_numbers(list(filter(None, parameters)))
    if plain and count:
        needed = _TARGET_COUNTS[np.maximum(codes, 0)]
        fitting = (needed == 0) | (needed == np.diff(target_offsets))
        plain = bool(np.all(codes >= 0) and np.all(fitting))
    angles, states = np.zeros(0), np.zeros(0, dtype=np.uint8)
    if with_angles:
        angles, states = np.zeros(count), np.full(count, ABSENT, dtype=np.uint8)
        with_map = np.fromiter(map(bool, parameters), dtype=bool, count=count)
        carrying = np.flatnonzero(with_map & np.isin(codes, _VALUE_CODES)).tolist()
        if carrying:
            keys = map(_VALUE_KEY_OF_CODE.__getitem__, codes[carrying].tolist())
            values = list(map(dict.get, map(parameters.__getitem__, carrying), keys))
            if set(map(type, values)) == {float}:
                angles[carrying] = values
                states[carrying] = FLOAT
            else:
                pairs = list(map(angle_value, values))
                angles[carrying] = [number for number, _ in pairs]
                states[carrying] = [state for _, state in pairs]
    table = _engine.passes.GateTable(
        codes, target_offsets, target_column, control_offsets, control_column, angles, states
    )
    return Packed(table, codes, target_offsets, target_column, control_column, plain)


def fits(kind: Any, targets: list[int]) -> bool:
    """Whether a new gate of ``kind`` on targets taken from a plain gate meets ``add_gate``'s checks."""
    code = _CODE_OF_ID.get(id(kind))
    return code is not None and _TARGET_COUNTS[code] in (0, len(targets))


def copies_with(
    gates: Sequence[Gate], sources: list[int], replaced: list[int], replacement: Callable[[int], list]
) -> list[Any]:
    """Records for the bulk rebuild: gate ``sources[k]`` itself for every entry k, except at the
    entries ``replaced``, whose records ``replacement(k)`` gives (a list, maybe empty)."""
    records: list[Any] = list(map(gates.__getitem__, sources))
    spread = False
    for k in replaced:
        new = replacement(k)
        if len(new) == 1:
            records[k] = new[0]
        else:
            records[k] = new
            spread = True
    if not spread:
        return records
    return [record for entry in records for record in (entry if type(entry) is list else (entry,))]


def rebuild(n_qubits: int, records: Iterable[Any], checked: bool = False) -> UnifiedCircuit:
    """A new circuit of ``n_qubits`` holding the records (gates to add again, or (kind, targets,
    controls, parameters) tuples), each added as ``add_gate`` would; ``checked`` when the pass
    knows that they all meet its checks with plain numbers as parameter values."""
    return UnifiedCircuit(n_qubits)._append_gates(records, checked)
