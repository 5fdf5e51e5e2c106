"""Qiskit operations as gate records of the circuit model.

A gate with a direct form becomes its model gates (P(a) is RZ(a), Sdg is RZ(-pi/2), U is three
rotations, RZZ is CNOT RZ CNOT, ...); a controlled gate whose base has an exact model form keeps its
controls, a control on 0 standing between X gates, and a multi-target one (MCMT) is that base under
the controls on each target. Anything else is rewritten by Qiskit's own transpiler into the gates
read here, so library objects (QFT, quantum volume, unitaries, nested instructions) arrive whole;
the operations of one circuit go to the transpiler in one call. The kit's rewrite of an operation on
up to ``MAX_CHECKED_QUBITS`` qubits is checked against the operation's own matrix; where they
differ, the operation's definition, then a decomposition of its matrix, is used instead, and where
neither agrees it is refused. Barriers are left out, and so are final measurements.
"""

from __future__ import annotations

import functools
import math
from dataclasses import dataclass
from typing import Any, Optional

from ._read_forms import (
    MAX_CHECKED_QUBITS,
    REWRITE_TOLERANCE,
    FinalMeasurements,
    MidCircuitMeasurement,
    NoModelForm,
    Record,
    bound_records,
    controlled_phase,
    flipped,
    on_qubits,
    rewrite_distance,
    trial_values,
    unchanged,
)
from .unified_circuit import GateType

__all__ = ["QiskitStep", "qiskit_records", "qiskit_steps"]

_PI = math.pi
_HALF_PI = _PI / 2
_QUARTER_PI = _PI / 4

# The identity up to a global phase: nothing to add, and harmless after a final measurement.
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
    if len(targets) != base.num_qubits:
        # A multi-target gate (MCMT): its one-qubit base under the controls on each target in turn.
        if base.num_qubits != 1:
            return None
        records: list[Record] = []
        for target in targets:
            inner = _controlled(base, controls, [target])
            if inner is None:
                return None
            records.extend(inner)
        return records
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


def _refusal(name: str, operation: Any) -> Optional[NoModelForm]:
    """Why an operation is not a gate of the model on its own terms, or None."""
    if name == "RESET":
        return NoModelForm("has no form in the circuit model: it is not a unitary gate")
    # Qiskit before 2.0 conditions a plain gate with ``c_if``, kept as its ``condition``.
    if _is_control_flow(operation) or getattr(operation, "condition", None) is not None:
        return NoModelForm(
            "has no form in the circuit model: it is control flow, conditioned on measured bits or "
            "repeating its body, which no unitary gate reproduces"
        )
    if getattr(operation, "num_clbits", 0):
        return NoModelForm("has no form in the circuit model: it is not a unitary gate")
    return None


def _is_control_flow(operation: Any) -> bool:
    return isinstance(operation, _control_flow_class())


@functools.lru_cache(maxsize=1)
def _control_flow_class() -> type:
    from qiskit.circuit import ControlFlowOp

    return ControlFlowOp


def _without_kit(name: str, operation: Any, qubits: list[int]) -> Optional[list[Record]]:
    """The records of an operation that the reader forms itself, or None when it needs the kit."""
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
    return None


def qiskit_records(operation: Any, qubits: list[int], rewrite: bool = True) -> list[Record]:
    """The model's records for one Qiskit operation on circuit qubits ``qubits``.

    Measurements and barriers give none (one operation alone cannot tell a final measurement from a
    mid-circuit one; ``qiskit_steps`` reads whole circuits). Raises ``NoModelForm`` for an operation
    without a form (a reset, an opaque gate, ...).
    """
    name = operation.name.upper()
    if name in ("MEASURE", "BARRIER"):
        return []
    refusal = _refusal(name, operation)
    if refusal is not None:
        raise refusal
    records = _without_kit(name, operation, qubits)
    if records is not None:
        return records
    if not rewrite:
        raise NoModelForm(f"has no form in the circuit model: Qiskit rewrote it into {operation.name}")
    rewrites = _KitRewrites()
    index = rewrites.add(operation)
    found = rewrites.resolve()[index]
    if isinstance(found, NoModelForm):
        raise found
    return on_qubits(found, qubits)


@dataclass
class QiskitStep:
    """One operation of a circuit read: its position, name and qubits, and its records or why it has
    none."""

    position: int
    name: str
    qubits: list[int]
    records: Optional[list[Record]] = None
    error: Optional[NoModelForm] = None
    rewrite: int = -1  # index of the operation among those the kit rewrites

    @property
    def where(self) -> str:
        """What a message names: the operation, or the measurement that it follows and that its
        error refuses; made only for a message (most operations are never named)."""
        if isinstance(self.error, MidCircuitMeasurement):
            return self.error.where
        return _where(self.position, self.name, self.qubits)


def _where(position: int, name: str, qubits: list[int]) -> str:
    return f"Qiskit operation {position} ({name} on qubits {qubits})"


def qiskit_steps(circuit: Any) -> list[QiskitStep]:
    """The records of a Qiskit circuit's operations, in order, up to the first one that has none.

    Operations without a form of their own are rewritten by the kit together, once per distinct
    operation; a refusal ends the list, so the first refused operation is the last step.
    """
    final = FinalMeasurements()
    rewrites = _KitRewrites()
    steps: list[QiskitStep] = []
    find_bit = circuit.find_bit
    for position, instruction in enumerate(circuit.data):
        if hasattr(instruction, "operation"):  # Qiskit >= 1.2 deprecates unpacking
            operation, instruction_qubits = instruction.operation, instruction.qubits
        else:
            operation, instruction_qubits, _clbits = instruction
        qubits = [find_bit(qubit).index for qubit in instruction_qubits]
        name = operation.name.upper()
        if name == "BARRIER" or name in _NOTHING:
            continue
        if name == "MEASURE":
            final.add(qubits, _where(position, operation.name, qubits))
            continue
        step = QiskitStep(position, operation.name, qubits)
        steps.append(step)
        refusal = _refusal(name, operation)
        if refusal is not None:
            step.error = refusal
            break
        measured = final.refusal(qubits, lambda step=step: step.where)
        if measured is not None:
            step.error = measured
            break
        records = _without_kit(name, operation, qubits)
        if records is None:
            step.rewrite = rewrites.add(operation)
        else:
            step.records = records
    rewritten = rewrites.resolve()
    for step in steps:
        if step.rewrite >= 0:
            found = rewritten[step.rewrite]
            if isinstance(found, NoModelForm):
                step.error = found
            else:
                step.records = on_qubits(found, step.qubits)
    return steps


# Marks the ends of the operations in the one circuit handed to the transpiler.
_SPLIT = "orvessa:end-of-operation"


class _KitRewrites:
    """Operations that need the kit: each distinct one rewritten once, all in one transpile call,
    and each rewrite checked against the operation's matrix."""

    def __init__(self) -> None:
        self._index: dict[Any, int] = {}
        self._operations: list[Any] = []

    def add(self, operation: Any) -> int:
        key = _same_operation_key(operation)
        index = self._index.get(key)
        if index is None:
            index = self._index[key] = len(self._operations)
            self._operations.append(operation)
        return index

    def resolve(self) -> list[Any]:
        """Per operation, its records on local qubits 0, 1, ..., or the ``NoModelForm`` refusing it."""
        if not self._operations:
            return []
        return [
            _refusal_or(_checked, operation, rewritten)
            for operation, rewritten in zip(self._operations, _rewritten(self._operations))
        ]


def _refusal_or(check: Any, operation: Any, rewritten: Any) -> Any:
    try:
        return check(operation, rewritten)
    except NoModelForm as error:
        return error


@functools.lru_cache(maxsize=1)
def _standard_gates() -> dict[str, Any]:
    from qiskit.circuit.library import get_standard_gate_name_mapping

    return get_standard_gate_name_mapping()


def _same_operation_key(operation: Any) -> Any:
    """Standard gates with numeric parameters are the same operation when name and numbers agree;
    any other operation is only itself (its definition may differ under the same name)."""
    standard = _standard_gates().get(operation.name)
    params = getattr(operation, "params", [])
    if (
        standard is not None
        and type(standard) is type(operation)
        and all(type(p) in (int, float) for p in params)
    ):
        return (operation.name, tuple(params), getattr(operation, "ctrl_state", None))
    return ("object", id(operation))


def _rewritten(operations: list[Any]) -> list[Any]:
    """Per operation, the kit's rewrite of it (a circuit of the gates read directly) or the
    ``NoModelForm`` carrying the kit's reason. One transpile call for all of them; only when that
    call fails is each one rewritten alone, to find the one the kit refuses."""
    from qiskit import QuantumCircuit, transpile

    width = max(operation.num_qubits for operation in operations)
    batch = QuantumCircuit(width)
    try:
        for operation in operations:
            batch.append(operation, range(operation.num_qubits))
            batch.barrier(label=_SPLIT)
        rewritten = transpile(batch, basis_gates=_BASIS, optimization_level=0)
    except Exception:  # noqa: BLE001 - one operation the kit cannot rewrite; found below
        return [_rewritten_alone(operation) for operation in operations]
    pieces: list[Any] = []
    current = QuantumCircuit(width)
    highest = -1
    for instruction in rewritten.data:
        operation = instruction.operation
        if operation.name == "barrier" and getattr(operation, "label", None) == _SPLIT:
            original = operations[len(pieces)]
            # The kit may borrow the idle qubits above a narrow operation as ancillas; such a
            # rewrite acts beyond the operation, so that operation is rewritten alone.
            pieces.append(current if highest < original.num_qubits else _rewritten_alone(original))
            current = QuantumCircuit(width)
            highest = -1
        else:
            qubits = [rewritten.find_bit(qubit).index for qubit in instruction.qubits]
            highest = max(highest, *qubits) if qubits else highest
            current.append(operation, qubits)
    return pieces


def _rewritten_alone(operation: Any) -> Any:
    from qiskit import QuantumCircuit, transpile

    single = QuantumCircuit(operation.num_qubits)
    try:
        single.append(operation, range(operation.num_qubits))
        return transpile(single, basis_gates=_BASIS, optimization_level=0)
    except Exception as error:  # noqa: BLE001 - the kit's reason is part of the refusal
        return NoModelForm(f"has no form in the circuit model: {error}")


def _circuit_records(circuit: Any) -> list[Record]:
    """Records of a rewritten circuit, whose operations are all read directly."""
    records: list[Record] = []
    for instruction in circuit.data:
        qubits = [circuit.find_bit(qubit).index for qubit in instruction.qubits]
        records.extend(qiskit_records(instruction.operation, qubits, rewrite=False))
    return records


def _checked(operation: Any, rewritten: Any) -> Any:
    """The records of the kit's rewrite of ``operation`` if they have its matrix; else those of its
    definition or of a decomposition of its matrix that do; else the refusal. An operation the kit
    cannot rewrite (a gate known by its matrix only) is tried the same way."""
    refusal = rewritten if isinstance(rewritten, NoModelForm) else None
    records = None
    if refusal is None:
        try:
            records = _circuit_records(rewritten)
        except NoModelForm as error:
            refusal = error
    width = operation.num_qubits
    if width == 0 or width > MAX_CHECKED_QUBITS:
        return refusal if refusal is not None else records
    try:
        matrix, number = _own_matrix(operation)
    except Exception as error:  # noqa: BLE001 - the kit's reason is part of the refusal
        return refusal or NoModelForm(
            f"has no form in the circuit model: its matrix, against which the kit's rewrite is "
            f"checked, is not available: {error}"
        )
    distance = None
    if records is not None:
        distance = rewrite_distance(bound_records(records, number), width, matrix, qubit0_high=False)
        if distance <= REWRITE_TOLERANCE:
            return records
    for alternative in (_definition_records, _matrix_records):
        try:
            other = alternative(operation, matrix, number)
        except NoModelForm:
            continue
        if (
            other is not None
            and rewrite_distance(bound_records(other, number), width, matrix, False) <= REWRITE_TOLERANCE
        ):
            return other
    return refusal or NoModelForm(
        f"has no form in the circuit model: Qiskit's rewrite of it has another matrix (distance "
        f"{distance:.3g} from its own), and neither its definition nor a decomposition of its matrix "
        "gives its matrix"
    )


def _symbols(operation: Any) -> dict[Any, float]:
    """The operation's free parameters, each with a trial value."""
    from qiskit.circuit import ParameterExpression

    found: dict[str, Any] = {}
    for value in getattr(operation, "params", []):
        if isinstance(value, ParameterExpression):
            for parameter in value.parameters:
                found[parameter.name] = parameter
    values = trial_values(list(found))
    return {found[name]: value for name, value in values.items()}


def _own_matrix(operation: Any) -> tuple[Any, Any]:
    """(the operation's matrix, the binding of its symbols' trial values), symbols at trial values."""
    from qiskit import QuantumCircuit
    from qiskit.circuit import ParameterExpression
    from qiskit.quantum_info import Operator

    symbols = _symbols(operation)
    if not symbols:
        return Operator(operation).data, unchanged
    single = QuantumCircuit(operation.num_qubits)
    single.append(operation, range(operation.num_qubits))

    def number(value: Any) -> Any:
        if isinstance(value, ParameterExpression):
            return float(value.bind({p: symbols[p] for p in value.parameters if p in symbols}))
        return value

    return Operator(single.assign_parameters(symbols)).data, number


# Definitions nested deeper than this are taken as a definition that does not end.
_MAX_DEFINITION_DEPTH = 16
_definition_depth = [0]


def _definition_records(operation: Any, matrix: Any, number: Any) -> Optional[list[Record]]:
    """Records of the operation's own definition, read as a circuit (its operations checked in turn)."""
    definition = getattr(operation, "definition", None)
    if definition is None or _definition_depth[0] >= _MAX_DEFINITION_DEPTH:
        return None
    _definition_depth[0] += 1
    try:
        steps = qiskit_steps(definition)
    finally:
        _definition_depth[0] -= 1
    records: list[Record] = []
    for step in steps:
        if step.error is not None:
            raise step.error
        records.extend(step.records)
    return records


def _matrix_records(operation: Any, matrix: Any, number: Any) -> Optional[list[Record]]:
    """Records of the kit's decomposition of the operation's matrix (numeric operations only)."""
    if number is not unchanged:
        return None
    from qiskit.circuit.library import UnitaryGate

    rewritten = _rewritten_alone(UnitaryGate(matrix, check_input=False))
    if isinstance(rewritten, NoModelForm):
        raise rewritten
    return _circuit_records(rewritten)
