"""Qiskit operations as gate records of the circuit model.

A gate with a direct form becomes its model gates (P(a) is RZ(a), Sdg is RZ(-pi/2), U is three
rotations, RZZ is CNOT RZ CNOT, ...); a controlled gate whose base has an exact model form keeps its
controls, a control on 0 standing between X gates. Anything else is rewritten by Qiskit's own
transpiler into the gates read here, so library objects (QFT, quantum volume, unitaries, nested
instructions) arrive whole. Measurements and barriers are left out.
"""

from __future__ import annotations

import math
from typing import Any, Optional

from ._read_forms import NoModelForm, Record, controlled_phase, flipped
from .unified_circuit import GateType

__all__ = ["qiskit_records"]

_PI = math.pi
_HALF_PI = _PI / 2
_QUARTER_PI = _PI / 4

_LEFT_OUT = frozenset({"MEASURE", "BARRIER"})
# The identity up to a global phase.
_NOTHING = frozenset({"ID", "DELAY", "GLOBAL_PHASE"})

_FIXED = {
    "H": GateType.H,
    "X": GateType.X,
    "Y": GateType.Y,
    "Z": GateType.Z,
    "S": GateType.S,
    "T": GateType.T,
    "CX": GateType.CNOT,
    "CNOT": GateType.CNOT,
    "CZ": GateType.CZ,
    "SWAP": GateType.SWAP,
}
_ROTATIONS = {"RX": GateType.RX, "RY": GateType.RY, "RZ": GateType.RZ, "RXX": GateType.MS}
# Single-qubit gates that are RZ(angle) up to a global phase, by their angle.
_PHASES = {"P": None, "U1": None, "SDG": -_HALF_PI, "TDG": -_QUARTER_PI}
# Bases read exactly (global phase included) under controls; X**0.5 is GPI2(0) in the model.
_EXACT_BASES = {**_FIXED, "SX": GateType.GPI2}
_EXACT_ROTATIONS = {"RX": GateType.RX, "RY": GateType.RY, "RZ": GateType.RZ}

# What the transpiler rewrites other operations into: gates read directly above.
_BASIS = ["h", "x", "y", "z", "s", "sdg", "t", "tdg", "sx", "sxdg", "rx", "ry", "rz", "p", "u", "cx", "cz",
          "swap", "rxx", "rzz", "ccx", "cswap", "cp", "crx", "cry", "crz", "ch", "cy"]  # fmt: skip


def _rz(qubit: int, angle: Any) -> Record:
    return (GateType.RZ, [qubit], None, {"angle": angle})


def _direct(name: str, params: list, qubits: list[int]) -> Optional[list[Record]]:
    """Records of a gate with a form of its own, or None."""
    kind = _FIXED.get(name)
    if kind is not None:
        return [(kind, qubits, None, None)]
    kind = _ROTATIONS.get(name)
    if kind is not None:
        return [(kind, qubits, None, {"angle": params[0] if params else 0})]
    if name in _PHASES:
        angle = _PHASES[name]
        return [_rz(qubits[0], params[0] if angle is None else angle)]
    if name in _NOTHING:
        return []
    if name in ("SX", "SXDG"):
        return [(GateType.RX, qubits, None, {"angle": _HALF_PI if name == "SX" else -_HALF_PI})]
    if name in ("U", "U3", "U2"):
        theta, phi, lam = (_HALF_PI, *params) if name == "U2" else params
        qubit = qubits[0]
        return [_rz(qubit, lam), (GateType.RY, [qubit], None, {"angle": theta}), _rz(qubit, phi)]
    if name == "R":
        theta, phi = params
        qubit = qubits[0]
        return [_rz(qubit, -phi), (GateType.RX, [qubit], None, {"angle": theta}), _rz(qubit, phi)]
    if name in ("RZZ", "RZX"):
        first, second = qubits
        pair = (GateType.CNOT, [first, second], None, None)
        records = [pair, _rz(second, params[0]), pair]
        if name == "RZX":
            hadamard = (GateType.H, [second], None, None)
            records = [hadamard, *records, hadamard]
        return records
    if name == "RYY":
        # RYY = (S x S) RXX (Sdg x Sdg), Sdg being RZ(-pi/2) up to a global phase.
        return [
            *[_rz(qubit, -_HALF_PI) for qubit in qubits],
            (GateType.MS, qubits, None, {"angle": params[0]}),
            *[(GateType.S, [qubit], None, None) for qubit in qubits],
        ]
    if name in ("CCX", "CSWAP"):
        width = 1 if name == "CCX" else 2
        base = GateType.X if name == "CCX" else GateType.SWAP
        return [(base, qubits[-width:], qubits[:-width], None)]
    return None


def _controlled(base: Any, controls: list[int], targets: list[int]) -> Optional[list[Record]]:
    """Records of ``base`` under ``controls`` (all on 1) when the model has its exact form."""
    nested = getattr(base, "num_ctrl_qubits", 0)
    if nested and getattr(base, "base_gate", None) is not None and base.ctrl_state == (1 << nested) - 1:
        return _controlled(base.base_gate, [*controls, *targets[:nested]], targets[nested:])
    name = base.name.upper()
    params = base.params
    kind = _EXACT_BASES.get(name)
    if kind is not None:
        parameters = {"phi": 0.0} if kind is GateType.GPI2 else None
        return [(kind, targets, controls, parameters)]
    kind = _EXACT_ROTATIONS.get(name)
    if kind is not None:
        return [(kind, targets, controls, {"angle": params[0]})]
    if name in _PHASES and len(targets) == 1:
        angle = _PHASES[name]
        return controlled_phase(params[0] if angle is None else angle, controls, targets[0])
    if name in ("CCX", "CSWAP"):
        width = 1 if name == "CCX" else 2
        base_kind = GateType.X if name == "CCX" else GateType.SWAP
        return [(base_kind, targets[-width:], [*controls, *targets[:-width]], None)]
    return None


def _transpiled(operation: Any, qubits: list[int]) -> list[Record]:
    """Qiskit's own rewrite of one operation into the gates read directly."""
    from qiskit import QuantumCircuit, transpile

    width = len(qubits)
    single = QuantumCircuit(width)
    try:
        single.append(operation, range(width))
        rewritten = transpile(single, basis_gates=_BASIS, optimization_level=0)
    except Exception as error:  # noqa: BLE001 - the kit's reason is part of the refusal
        raise NoModelForm(f"has no form in the circuit model: {error}") from None
    records: list[Record] = []
    for instruction in rewritten.data:
        local = [rewritten.find_bit(qubit).index for qubit in instruction.qubits]
        records.extend(qiskit_records(instruction.operation, [qubits[i] for i in local], rewrite=False))
    return records


def qiskit_records(operation: Any, qubits: list[int], rewrite: bool = True) -> list[Record]:
    """The model's records for one Qiskit operation on circuit qubits ``qubits``.

    Raises ``NoModelForm`` for an operation without one (a reset, an opaque gate, ...).
    """
    name = operation.name.upper()
    if name in _LEFT_OUT:
        return []
    if name == "RESET" or getattr(operation, "num_clbits", 0):
        raise NoModelForm("has no form in the circuit model: it is not a unitary gate")
    params = list(getattr(operation, "params", []))
    records = _direct(name, params, qubits)
    if records is not None:
        return records
    n_controls = getattr(operation, "num_ctrl_qubits", 0)
    base = getattr(operation, "base_gate", None)
    if n_controls and base is not None:
        controls = qubits[:n_controls]
        inner = _controlled(base, controls, qubits[n_controls:])
        if inner is not None:
            state = operation.ctrl_state
            on_zero = [controls[i] for i in range(n_controls) if not (state >> i) & 1]
            return flipped(inner, on_zero) if on_zero else inner
    if not rewrite:
        raise NoModelForm(f"has no form in the circuit model: Qiskit rewrote it into {operation.name}")
    return _transpiled(operation, qubits)
