"""Gate records for operations read from Cirq and Qiskit, and the rules both readers share.

A record is (kind, targets, controls, parameters), added with ``add_gate``. Every operation read
from a kit becomes records whose product is its unitary up to a global phase; an operation that has
none is refused with ``NoModelForm``. The model has no measurements: a final one is left out, and
one that a later operation on its qubit follows is refused (``FinalMeasurements``). Records that a
kit's own rewrite produced are checked against the operation's matrix (``rewrite_distance``).
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any, Optional

import numpy as np

from orvessa import _engine

from .unified_circuit import GateType, UnifiedCircuit

__all__ = [
    "MAX_CHECKED_QUBITS",
    "REWRITE_TOLERANCE",
    "FinalMeasurements",
    "MidCircuitMeasurement",
    "NoModelForm",
    "Record",
    "add_records",
    "bound_records",
    "controlled_phase",
    "flipped",
    "on_qubits",
    "rewrite_distance",
    "trial_values",
    "unchanged",
]

Record = tuple[GateType, list[int], Optional[list[int]], Optional[dict[str, Any]]]

# Kit rewrites of operations on up to this many qubits are checked against the operation's matrix.
MAX_CHECKED_QUBITS = 10
# Phase-aligned distance (Frobenius norm over sqrt(dimension)) below which two unitaries agree.
REWRITE_TOLERANCE = 1e-8


class NoModelForm(ValueError):
    """An operation that no gates of the circuit model reproduce; its message says why."""


class MidCircuitMeasurement(NoModelForm):
    """A measurement that a later operation on its qubit follows; ``where`` names the measurement."""

    def __init__(self, message: str, where: str) -> None:
        super().__init__(message)
        self.where = where


class FinalMeasurements:
    """The measurements read so far, by circuit qubit.

    A measurement is left out, which keeps what a final measurement samples; an operation that acts
    on a measured qubit afterwards would act on the collapsed state, which no gate of the model
    reproduces, so it makes the measurement a refusal.
    """

    def __init__(self) -> None:
        self._where: dict[int, str] = {}

    def add(self, qubits: list[int], where: str) -> None:
        for qubit in qubits:
            self._where.setdefault(qubit, where)

    def refusal(self, qubits: list[int], later: Callable[[], str]) -> Optional[MidCircuitMeasurement]:
        """The refusal of the measurement of one of ``qubits``, if any; ``later`` names the operation
        that follows it."""
        if not self._where:
            return None
        for qubit in qubits:
            where = self._where.get(qubit)
            if where is not None:
                return MidCircuitMeasurement(
                    f"measures qubit {qubit} in mid-circuit: {later()} acts on it afterwards, and the "
                    "circuit model has no measurements (only final ones are left out)",
                    where,
                )
        return None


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


def on_qubits(records: list[Record], qubits: list[int]) -> list[Record]:
    """Records on local qubits 0, 1, ... moved onto ``qubits`` (local qubit i is ``qubits[i]``)."""
    return [
        (kind, [qubits[i] for i in targets], [qubits[i] for i in controls] if controls else None, parameters)
        for kind, targets, controls, parameters in records
    ]


def trial_values(names: list[str]) -> dict[str, float]:
    """Values at which a symbolic operation and its rewrite are compared: distinct, none special."""
    return {name: 0.3711 + 0.1237 * index for index, name in enumerate(sorted(names))}


def unchanged(value: Any) -> Any:
    """The binding of an operation without symbols: every value stays as it is."""
    return value


def bound_records(records: list[Record], number: Callable[[Any], Any]) -> list[Record]:
    """``records`` with every parameter value passed through ``number`` (a kit's symbol binding)."""
    return [
        (
            kind,
            targets,
            controls,
            {key: number(value) for key, value in parameters.items()} if parameters else parameters,
        )
        for kind, targets, controls, parameters in records
    ]


def rewrite_distance(records: list[Record], width: int, matrix: Any, qubit0_high: bool) -> float:
    """Phase-aligned distance between the engine's unitary of ``records`` on local qubits 0 to
    ``width`` - 1 and ``matrix``, in which local qubit 0 is the most significant bit when
    ``qubit0_high`` (Cirq's order) and the least (Qiskit's and the engine's). A matrix or a record
    holding a value that is not finite is a ``NoModelForm``."""
    expected = np.asarray(matrix, dtype=np.complex128)
    size = 1 << width
    if expected.shape != (size, size):
        return float("inf")
    if not np.isfinite(expected).all():
        raise NoModelForm("has no form in the circuit model: its matrix holds values that are not finite")
    circuit = UnifiedCircuit(width)
    try:
        add_records(circuit, records)
        actual = _engine.circuit_unitary(circuit)
    except ValueError as error:  # an angle that is not a finite number
        raise NoModelForm(f"has no form in the circuit model: its rewrite does not run: {error}") from None
    if qubit0_high and width > 1:
        axes = [*reversed(range(width)), *(width + axis for axis in reversed(range(width)))]
        actual = np.asarray(actual).reshape([2] * (2 * width)).transpose(axes).reshape(size, size)
    return _engine.unitary_distance(actual, expected)
