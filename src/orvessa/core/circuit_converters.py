"""Circuit Converters for Orvessa v4.0: Cirq, Qiskit and IonQ native-gate forms of ``UnifiedCircuit``.

Every conversion keeps the circuit's unitary up to a global phase. A gate's ``controls`` are real
control qubits: Cirq and Qiskit get the controlled operation, and the IonQ native form, which has no
controlled gates, refuses it. Cirq and Qiskit are optional and
are imported the first time a conversion (or the module attribute ``cirq``, ``HAS_CIRQ``,
``QuantumCircuit``, ``QiskitParameter`` or ``HAS_QISKIT``) needs them, so loading the circuit model
does not pay the kits' import time. Loading this module attaches ``to_cirq``, ``to_qiskit``,
``to_ionq_native``, ``from_cirq`` and ``from_qiskit`` to ``UnifiedCircuit``.
"""

import functools
import numbers
from typing import Any, Dict, List, Optional, Union  # noqa: F401, UP035 - kept as module names

import numpy as np

from orvessa._angles import real_angle
from orvessa._checks import exactly, type_error

from ._ionq_native import check_controls, check_record_values, decompose_to_native, native_value
from ._qiskit_reading import qiskit_records, qiskit_steps
from ._read_forms import (
    MAX_CHECKED_QUBITS,
    REWRITE_TOLERANCE,
    FinalMeasurements,
    MidCircuitMeasurement,
    NoModelForm,
    Record,
    add_records,
    bound_records,
    controlled_phase,
    flipped,
    on_qubits,
    rewrite_distance,
    trial_values,
    unchanged,
)
from .unified_circuit import Gate, GateType, Parameter, UnifiedCircuit, _check_qubit_range, _controls_of

__all__ = [
    "CirqConverter",
    "QiskitConverter",
    "IonQNativeConverter",
    "add_converters_to_unified_circuit",
]

_CIRQ_MISSING = "Cirq is required for this conversion. Install with: pip install cirq"
_QISKIT_MISSING = "Qiskit is required for this conversion. Install with: pip install qiskit"

_CIRQ_NAMES = ("cirq", "HAS_CIRQ")
_QISKIT_NAMES = ("QuantumCircuit", "QiskitParameter", "HAS_QISKIT")

# A reload must look for the kits again rather than keep what the previous load found.
for _name in _CIRQ_NAMES + _QISKIT_NAMES:
    globals().pop(_name, None)


def _load_cirq() -> None:
    """Import Cirq once; a value already set on the module (by a test, say) is kept."""
    try:
        import cirq as kit
    except ImportError:
        kit = None
    namespace = globals()
    namespace.setdefault("cirq", kit)
    namespace.setdefault("HAS_CIRQ", kit is not None)


def _load_qiskit() -> None:
    try:
        from qiskit import QuantumCircuit as circuit_class
        from qiskit.circuit import Parameter as parameter_class
    except ImportError:
        circuit_class = parameter_class = None
    namespace = globals()
    namespace.setdefault("QuantumCircuit", circuit_class)
    namespace.setdefault("QiskitParameter", parameter_class)
    namespace.setdefault("HAS_QISKIT", circuit_class is not None)


def __getattr__(name: str) -> Any:
    if name in _CIRQ_NAMES:
        _load_cirq()
        return globals()[name]
    if name in _QISKIT_NAMES:
        _load_qiskit()
        return globals()[name]
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def _kit_value(name: str) -> Any:
    """A kit name of this module as it stands now, importing the kit on first need."""
    namespace = globals()
    if name not in namespace:
        _load_cirq() if name in _CIRQ_NAMES else _load_qiskit()
    return namespace[name]


def _cirq() -> Any:
    return _kit_value("cirq")


def _is_odd_integer(exponent: Any) -> bool:
    return isinstance(exponent, numbers.Real) and float(exponent) % 2 == 1


class CirqConverter:
    """Convert between UnifiedCircuit and Google Cirq"""

    GATE_MAP = {
        GateType.H: lambda q: _cirq().H(q),
        GateType.X: lambda q: _cirq().X(q),
        GateType.Y: lambda q: _cirq().Y(q),
        GateType.Z: lambda q: _cirq().Z(q),
        GateType.S: lambda q: _cirq().S(q),
        GateType.T: lambda q: _cirq().T(q),
        GateType.CNOT: lambda c, t: _cirq().CNOT(c, t),
        GateType.CZ: lambda q1, q2: _cirq().CZ(q1, q2),
        GateType.SWAP: lambda q1, q2: _cirq().SWAP(q1, q2),
    }

    @staticmethod
    def to_cirq(unified_circuit: UnifiedCircuit) -> Any:
        """Convert UnifiedCircuit to Cirq circuit"""
        if not _kit_value("HAS_CIRQ"):
            raise ImportError(_CIRQ_MISSING)
        import sympy

        kit = _cirq()
        qubits = kit.LineQubit.range(unified_circuit.n_qubits)
        cirq_params = {
            name: sympy.Symbol(name)
            for name, entry in unified_circuit.parameters.items()
            if entry.is_symbolic
        }
        moments = _cirq_moments(kit, unified_circuit.gates, qubits, cirq_params)
        from_ops = getattr(kit.Moment, "from_ops", None)
        if from_ops is None:  # Cirq before 1.4
            return kit.Circuit.from_moments(*[kit.Moment(operations) for operations in moments])
        return kit.Circuit.from_moments(*[from_ops(*operations) for operations in moments])

    @staticmethod
    def _convert_gate(gate: Gate, qubits: list, cirq_params: dict) -> Any:
        """Convert a single gate to Cirq format"""
        exactly(qubits, "qubits", list)
        exactly(cirq_params, "cirq_params", dict)
        n_qubits = len(qubits)
        gate = _as_controlled(gate)
        targets = gate.targets
        for index in targets:
            if index >= n_qubits or index < 0:
                raise IndexError(f"Qubit indices must be in range [0, {n_qubits})")
        controls = _controls_of(gate) if gate.controls is not None else ()
        for index in controls:
            if index >= n_qubits or index < 0:
                raise IndexError(f"Qubit indices must be in range [0, {n_qubits})")
        converted = _cirq_form(gate, [qubits[index] for index in targets], cirq_params)
        if converted is None or not controls:
            return converted
        # Every operation of the gate's exact form is controlled: C(ABC) = C(A) C(B) C(C).
        control_qubits = [qubits[index] for index in controls]
        if isinstance(converted, list):
            return [op.controlled_by(*control_qubits) for op in converted]
        return converted.controlled_by(*control_qubits)

    @staticmethod
    def from_cirq(cirq_circuit: Any) -> UnifiedCircuit:
        """Convert Cirq circuit to UnifiedCircuit"""
        if not _kit_value("HAS_CIRQ"):
            raise ImportError(_CIRQ_MISSING)
        if not isinstance(cirq_circuit, _cirq().AbstractCircuit):
            raise _not_a_circuit("cirq_circuit", "a cirq.Circuit", cirq_circuit)
        ordered = sorted(cirq_circuit.all_qubits())
        index_of = {qubit: position for position, qubit in enumerate(ordered)}
        circuit = UnifiedCircuit(n_qubits=len(ordered))
        final = FinalMeasurements()
        rewrites: dict = {}
        position = 0
        for number, moment in enumerate(cirq_circuit):
            for op in moment:
                where = functools.partial(_cirq_where, position, number, op)
                try:
                    add_records(circuit, _cirq_read(op, index_of, final, where, rewrites))
                except (TypeError, ValueError) as error:
                    place = error.where if isinstance(error, MidCircuitMeasurement) else where()
                    raise _placed(error, place) from error
                position += 1
        return circuit

    @staticmethod
    def _add_cirq_operation(circuit: UnifiedCircuit, op: Any, qubits: list[int]) -> None:
        """Add a Cirq operation to UnifiedCircuit"""
        exactly(qubits, "qubits", list)
        index_of = dict(zip(op.qubits, qubits))
        add_records(circuit, _cirq_read(op, index_of, FinalMeasurements(), lambda: repr(op), {}))


def _cirq_where(position: int, number: int, op: Any) -> str:
    return f"Cirq operation {position} (moment {number}): {op!r}"


def _cirq_read(op: Any, index_of: dict, final: FinalMeasurements, where: Any, rewrites: dict) -> list[Record]:
    """The records of one operation of a Cirq circuit, given the measurements read before it.

    A plain measurement is noted and gives none; an operation holding measurements (a circuit
    operation) is read piece by piece; a measurement that a later operation on its qubit follows, an
    operation conditioned on measured bits and a measurement whose outcomes differ from the plain
    ones (inverted, confused, another basis) are refused.
    """
    kit = _cirq()
    gate = op.gate
    if isinstance(gate, kit.MeasurementGate):
        if any(gate.full_invert_mask()) or gate.confusion_map:
            raise NoModelForm(
                "has no form in the circuit model: a measurement with inverted or confused outcomes, "
                "which leaving it out would change"
            )
        final.add(_cirq_indices(op, index_of), where())
        return []
    if kit.is_measurement(op):
        if gate is not None:
            raise NoModelForm(
                "has no form in the circuit model: a measurement other than one in the computational "
                "basis, which leaving it out would change"
            )
        pieces = kit.decompose_once(op, None, flatten=True)
        if pieces is None:
            raise NoModelForm("has no form in the circuit model: it measures, and Cirq does not decompose it")
        records: list[Record] = []
        for piece in pieces:
            inner = functools.partial(_inner_where, where, piece)
            records.extend(_cirq_read(piece, index_of, final, inner, rewrites))
        return records
    if kit.control_keys(op):
        raise NoModelForm("has no form in the circuit model: it is conditioned on measured bits")
    if not op.qubits or isinstance(gate, (kit.IdentityGate, kit.WaitGate)):
        return []  # a global phase or nothing: harmless after a final measurement too
    qubits = _cirq_indices(op, index_of)
    measured = final.refusal(qubits, where)
    if measured is not None:
        raise measured
    return _cirq_records(op, qubits, 0, rewrites)


def _inner_where(where: Any, piece: Any) -> str:
    return f"{where()} (its {piece!r})"


def _cirq_indices(op: Any, index_of: dict) -> list[int]:
    try:
        return [index_of[qubit] for qubit in op.qubits]
    except KeyError:
        raise NoModelForm("has no form in the circuit model: it acts on qubits outside the circuit") from None


_CIRQ_ROTATIONS = {GateType.RX: "rx", GateType.RY: "ry", GateType.RZ: "rz"}
_ONE_QUBIT_FIXED = frozenset({GateType.H, GateType.X, GateType.Y, GateType.Z, GateType.S, GateType.T})
_TWO_QUBIT_FIXED = frozenset({GateType.CNOT, GateType.CZ, GateType.SWAP})


def _cirq_moments(kit: Any, gates: list, qubits: list, cirq_params: dict) -> list[list]:
    """The operations of the gates, moment by moment, as ``cirq.Circuit(operations)`` places them:
    each in the moment after the last one that holds any of its qubits (no operation of a gate
    has a measurement or control key, the placement's other constraints).

    Gates of the common shapes (a plain record of a fixed kind without parameters or of a rotation
    with an angle, on distinct targets in range, without controls) are converted here with Cirq's
    qubit checks off, as these gates meet them by construction; an operation of a fixed kind is
    made once per qubit tuple. Every other gate goes through ``CirqConverter._convert_gate`` with
    the caller's checks, and so meets its errors.
    """
    n_qubits = len(qubits)
    next_free = [0] * n_qubits  # per qubit, the first moment that does not hold it
    moments: list[list] = []
    rotations = {kind: getattr(kit, name) for kind, name in _CIRQ_ROTATIONS.items()}
    fixed_forms = CirqConverter.GATE_MAP
    made: dict[tuple, Any] = {}
    position: dict | None = None
    checks = kit.__cirq_debug__.get()
    with kit.with_debug(False):
        for gate in gates:
            operation = None
            if type(gate) is Gate:
                kind = gate.gate_type
                targets = gate.targets
                controls = gate.controls
                parameters = gate.parameters
                plain = type(targets) is list and (
                    controls is None or (type(controls) is list and not controls)
                )
                if plain and len(targets) == 1 and (parameters is None or type(parameters) is dict):
                    target = targets[0]
                    rotation = rotations.get(kind)
                    if type(target) is int and 0 <= target < n_qubits:
                        if rotation is not None:
                            angle = parameters.get("angle") if parameters else None
                            if angle is not None:
                                if type(angle) is not float or angle - angle != 0.0:
                                    angle = _exported_angle(angle, gate, "angle", cirq_params, _sympy_symbol)
                                operation = rotation(angle).on(qubits[target])
                        elif kind in _ONE_QUBIT_FIXED and not parameters:
                            key = (kind, target)
                            operation = made.get(key)
                            if operation is None:
                                operation = made[key] = fixed_forms[kind](qubits[target])
                    if operation is not None:
                        moment = next_free[target]
                        next_free[target] = moment + 1
                        if moment < len(moments):
                            moments[moment].append(operation)
                        else:
                            moments.append([operation])
                        continue
                elif plain and len(targets) == 2 and kind in _TWO_QUBIT_FIXED and not parameters:
                    first, second = targets
                    if (
                        type(first) is int
                        and type(second) is int
                        and first != second
                        and 0 <= first < n_qubits
                        and 0 <= second < n_qubits
                    ):
                        key = (kind, first, second)
                        operation = made.get(key)
                        if operation is None:
                            operation = made[key] = fixed_forms[kind](qubits[first], qubits[second])
                        a, b = next_free[first], next_free[second]
                        moment = a if a > b else b
                        next_free[first] = next_free[second] = moment + 1
                        if moment < len(moments):
                            moments[moment].append(operation)
                        else:
                            moments.append([operation])
                        continue
            with kit.with_debug(checks):
                converted = CirqConverter._convert_gate(gate, qubits, cirq_params)
            if converted is None:
                continue
            if position is None:
                position = {qubit: index for index, qubit in enumerate(qubits)}
            for operation in converted if isinstance(converted, list) else (converted,):
                indices = [position[qubit] for qubit in operation.qubits]
                moment = max([next_free[index] for index in indices], default=0)
                for index in indices:
                    next_free[index] = moment + 1
                if moment < len(moments):
                    moments[moment].append(operation)
                else:
                    moments.append([operation])
    return moments


# Nested decompositions deeper than this are taken as a decomposition that does not end.
_MAX_DECOMPOSITION_DEPTH = 64


def _cirq_records(op: Any, qubits: list[int], depth: int, rewrites: Optional[dict] = None) -> list[Record]:
    """The model's records for one Cirq operation on circuit qubits ``qubits``.

    An operation read directly keeps its kind (and its controls, exactly); a controlled phase
    (CZ**t, CCZ**t, a controlled Z**t) becomes controlled RZ gates; controls on 0 stand between X
    gates; anything else is decomposed by Cirq, and an operation Cirq cannot decompose by its
    unitary (Shannon decomposition). Measurements and global phases give no records; an operation
    without a unitary (a reset, a noise channel) or a symbolic one without a decomposition is refused.
    """
    kit = _cirq()
    # At depth 0 the caller has read every measurement already.
    if depth and kit.is_measurement(op):
        raise NoModelForm("has no form in the circuit model: its decomposition measures")
    if not op.qubits:
        return []  # a global phase
    gate = op.gate
    found = _read_cirq_controlled(gate, exact=False)
    if found is not None:
        kind, parameters, n_controls = found
        return [(kind, qubits[n_controls:], qubits[:n_controls] or None, parameters)]
    phase = _cirq_controlled_phase(gate, kit)
    if phase is not None:
        angle, n_controls = phase
        return controlled_phase(angle, qubits[:n_controls], qubits[n_controls])
    if depth == 0:
        return _checked_cirq_rewrite(op, qubits, rewrites)
    return _cirq_rewrite(op, qubits, depth)


def _cirq_rewrite(op: Any, qubits: list[int], depth: int) -> list[Record]:
    """Records of the kit's rewrite of one operation: controls on 0 between X gates around the
    operation with every control on 1, Cirq's decomposition, or a Shannon decomposition of its
    unitary when Cirq has none."""
    kit = _cirq()
    gate = op.gate
    if depth > _MAX_DECOMPOSITION_DEPTH:
        raise NoModelForm("has no form in the circuit model: its decomposition does not end")
    opened = _cirq_open_controls(gate, kit)
    if opened is not None:
        on_zero, closed = opened
        inner = _cirq_records(closed.on(*op.qubits), qubits, depth + 1)
        return flipped(inner, [qubits[i] for i in on_zero])
    local = _on_line_qubits(op, kit)
    pieces = kit.decompose_once(local, None, flatten=True)
    if pieces is None or (len(pieces) == 1 and pieces[0] == local):
        if kit.is_parameterized(op):
            raise NoModelForm(
                "has no form in the circuit model: a symbolic operation Cirq does not decompose"
            )
        if not kit.has_unitary(op):
            raise NoModelForm("has no form in the circuit model: it is not unitary")
        pieces = list(kit.quantum_shannon_decomposition(list(local.qubits), kit.unitary(op)))
    return _cirq_pieces(pieces, local.qubits, qubits, depth)


def _on_line_qubits(op: Any, kit: Any) -> Any:
    """The operation's gate on line qubits 0, 1, ... in the operation's qubit order (the operation
    itself when it has no gate or acts on other than qubits). Gates are decomposed there: some of
    Cirq's decompositions (the three-qubit diagonal gate's) are wrong on qubits given out of their
    sorted order."""
    gate = op.gate
    if gate is not None and all(dimension == 2 for dimension in kit.qid_shape(op)):
        return gate.on(*kit.LineQubit.range(len(op.qubits)))
    return op


def _cirq_pieces(pieces: list, local_qubits: Any, qubits: list[int], depth: int) -> list[Record]:
    """Records of a decomposition's operations on ``local_qubits``, which stand for ``qubits``."""
    index_of = dict(zip(local_qubits, qubits))
    records: list[Record] = []
    for piece in pieces:
        try:
            piece_qubits = [index_of[qubit] for qubit in piece.qubits]
        except KeyError:
            raise NoModelForm("has no form in the circuit model: it decomposes onto other qubits") from None
        records.extend(_cirq_records(piece, piece_qubits, depth + 1))
    return records


def _checked_cirq_rewrite(op: Any, qubits: list[int], rewrites: Optional[dict]) -> list[Record]:
    """The kit's rewrite of an operation, checked against its own matrix, once per distinct gate.

    The rewrite is made on line qubits 0, 1, ... in the operation's order, so one gate's records
    serve all its placements. Where Cirq's decomposition has another matrix, a Shannon decomposition
    of the matrix is used; where that does not agree either (or the operation is symbolic), the
    operation is refused.
    """
    local = _on_line_qubits(op, _cirq())
    key = op if local is op else op.gate
    try:
        found = rewrites.get(key) if rewrites is not None else None
    except TypeError:  # an operation that cannot be a key is rewritten each time
        found, rewrites = None, None
    if found is None:
        found = _checked_local_rewrite(local)
        if rewrites is not None:
            rewrites[key] = found
    if isinstance(found, NoModelForm):
        raise found
    return on_qubits(found, qubits)


def _checked_local_rewrite(local: Any) -> Any:
    """Records of ``local`` on qubits 0, 1, ... in its qubit order, or the ``NoModelForm`` refusing it."""
    kit = _cirq()
    width = len(local.qubits)
    positions = list(range(width))
    try:
        records = _cirq_rewrite(local, positions, 0)
    except (ArithmeticError, ValueError) as error:
        if not isinstance(error, NoModelForm):  # the kit's own failure (a non-finite exponent, say)
            error = NoModelForm(f"has no form in the circuit model: Cirq does not decompose it: {error}")
        # A decomposition onto ancilla qubits, say: the matrix's own decomposition may still serve.
        if width > MAX_CHECKED_QUBITS or kit.is_parameterized(local):
            return error
        matrix = _cirq_matrix(local)
        other = _shannon_records(local, matrix, positions) if matrix is not None else None
        return other if other is not None else error
    if width > MAX_CHECKED_QUBITS:
        return records
    number: Any = unchanged
    resolved = local
    if kit.is_parameterized(local):
        import sympy

        values = trial_values(sorted(kit.parameter_names(local)))
        resolved = kit.resolve_parameters(local, values)
        symbols = {sympy.Symbol(name): value for name, value in values.items()}

        def number(value: Any) -> Any:
            return float(value.subs(symbols)) if isinstance(value, sympy.Basic) else value

    try:
        matrix = _cirq_matrix(resolved)
    except NoModelForm as error:
        return error
    if matrix is None:
        return NoModelForm(
            "has no form in the circuit model: its matrix, against which Cirq's decomposition is checked, "
            "is not available"
        )
    distance = rewrite_distance(bound_records(records, number), width, matrix, qubit0_high=True)
    if distance <= REWRITE_TOLERANCE:
        return records
    if number is unchanged:
        other = _shannon_records(local, matrix, positions)
        if other is not None:
            return other
    return NoModelForm(
        f"has no form in the circuit model: Cirq's decomposition of it has another matrix (distance "
        f"{distance:.3g} from its own), and no decomposition of its matrix gives its matrix"
    )


def _cirq_matrix(op: Any) -> Any:
    """``cirq.unitary`` of the operation, None when it has none; the kit's arithmetic failure (a
    non-finite exponent) is a ``NoModelForm``."""
    try:
        return _cirq().unitary(op, None)
    except ArithmeticError as error:
        raise NoModelForm(f"has no form in the circuit model: Cirq gives no matrix for it: {error}") from None


def _shannon_records(local: Any, matrix: Any, positions: list[int]) -> Optional[list[Record]]:
    """Records of Cirq's Shannon decomposition of ``matrix`` on ``local``'s qubits, if they have it."""
    kit = _cirq()
    try:
        pieces = list(kit.quantum_shannon_decomposition(list(local.qubits), matrix))
        records = _cirq_pieces(pieces, local.qubits, positions, 0)
    except NoModelForm:
        return None
    if rewrite_distance(records, len(positions), matrix, qubit0_high=True) > REWRITE_TOLERANCE:
        return None
    return records


def _cirq_controlled_phase(gate: Any, kit: Any) -> Optional[tuple]:
    """(angle, number of controls) of a controlled P(angle): CZ**t, CCZ**t, or Z**t under controls."""
    if gate is None:
        return None
    n_controls = 0
    if isinstance(gate, kit.ControlledGate):
        if not _qubit_controls_on_one(gate):
            return None
        n_controls = gate.num_controls()
        gate = gate.sub_gate
    for power_class, controls in ((kit.CZPowGate, 1), (kit.CCZPowGate, 2), (kit.ZPowGate, 0)):
        if isinstance(gate, power_class):
            n_controls += controls
            break
    else:
        return None
    if not n_controls or gate.global_shift != 0:
        return None
    return gate.exponent * _sympy_pi_if_symbolic(gate.exponent), n_controls


def _sympy_pi_if_symbolic(exponent: Any) -> Any:
    if isinstance(exponent, numbers.Real):
        return np.pi
    import sympy

    return sympy.pi


def _qubit_controls_on_one(gate: Any) -> bool:
    """Whether a ``cirq.ControlledGate``'s controls are all qubits, each acting on 1."""
    if any(dimension != 2 for dimension in gate.control_qid_shape):
        return False
    return tuple(gate.control_values.expand()) == ((1,) * gate.num_controls(),)


def _cirq_open_controls(gate: Any, kit: Any) -> Optional[tuple]:
    """(positions of the controls on 0, the gate with every control on 1) of a controlled gate
    whose qubit controls each take one value, some of them 0; else None."""
    if not isinstance(gate, kit.ControlledGate):
        return None
    if any(dimension != 2 for dimension in gate.control_qid_shape):
        return None
    values = tuple(gate.control_values.expand())
    if len(values) != 1:
        return None
    (wanted,) = values
    on_zero = [position for position, value in enumerate(wanted) if value == 0]
    if not on_zero:
        return None
    return on_zero, kit.ControlledGate(gate.sub_gate, num_controls=gate.num_controls())


def _as_controlled(gate: Gate) -> Gate:
    """CCX and CSWAP as the X or SWAP on their last target(s) under the other targets as controls.

    This is how the engine reads them (any number of leading targets), so every converter gives them
    the same unitary; other gates are returned unchanged.
    """
    gate_type = gate.gate_type
    if gate_type != GateType.CCX and gate_type != GateType.CSWAP:
        return gate
    width = 1 if gate_type == GateType.CCX else 2
    targets = list(gate.targets)
    if len(targets) < width:
        raise ValueError(f"{gate_type} needs at least {width} target qubit(s), got {targets}")
    base = GateType.X if gate_type == GateType.CCX else GateType.SWAP
    extra = _controls_of(gate) if gate.controls is not None else []
    return Gate(base, targets[-width:], controls=targets[:-width] + list(extra), name=gate.name)


def _cirq_form(gate: Gate, gate_qubits: list, cirq_params: dict) -> Any:
    """The Cirq operation (or operations, in time order) of a gate without its controls."""
    gate_type = gate.gate_type
    parameters = gate.parameters
    kit = _cirq()

    if parameters and parameters.get("angle") is not None:
        angle = _exported_angle(parameters["angle"], gate, "angle", cirq_params, _sympy_symbol)
        if gate_type == GateType.RX:
            return kit.rx(angle).on(gate_qubits[0])
        if gate_type == GateType.RY:
            return kit.ry(angle).on(gate_qubits[0])
        if gate_type == GateType.RZ:
            return kit.rz(angle).on(gate_qubits[0])

    build = CirqConverter.GATE_MAP.get(gate_type)
    if build is not None:
        return build(*gate_qubits)
    if gate_type == GateType.GPI:
        phi = _gate_angle(gate, "phi", 0.0, cirq_params, _sympy_symbol)
        qubit = gate_qubits[0]
        return [kit.rz(-phi).on(qubit), kit.X(qubit), kit.rz(phi).on(qubit)]
    if gate_type == GateType.GPI2:
        phi = _gate_angle(gate, "phi", 0.0, cirq_params, _sympy_symbol)
        qubit = gate_qubits[0]
        return [
            kit.rz(-phi).on(qubit),
            kit.XPowGate(exponent=0.5).on(qubit),
            kit.rz(phi).on(qubit),
        ]
    if gate_type == GateType.MS:
        theta = _gate_angle(gate, "angle", _QUARTER_PI, cirq_params, _sympy_symbol)
        half_turns = theta / np.pi if type(theta) is float else theta / _sympy_pi_if_symbolic(theta)
        return kit.XXPowGate(exponent=half_turns).on(gate_qubits[0], gate_qubits[1])
    return None


def _sympy_symbol(name: str) -> Any:
    import sympy

    return sympy.Symbol(name)


def _exported_angle(value: Any, gate: Gate, key: str, symbols: dict, make_symbol: Any) -> Any:
    """A gate's angle or phase as a kit takes it: a finite float (a bound parameter's value), or,
    for a parameter still unbound, the kit's symbol of its name, made once per name in ``symbols``.
    A value that is no finite real number is refused naming the gate and the parameter."""
    if isinstance(value, Parameter):
        if value.value is not None and not value.is_symbolic:
            return real_angle(value.value, lambda: _gate_label(gate), key)
        name = value.name
    elif isinstance(value, str):
        name = value  # a name held by a gate built directly
    else:
        return real_angle(value, lambda: _gate_label(gate), key)
    symbol = symbols.get(name)
    if symbol is None:
        symbol = symbols[name] = make_symbol(name)
    return symbol


def _gate_angle(gate: Gate, key: str, default: float, symbols: dict, make_symbol: Any) -> Any:
    """``_exported_angle`` of a gate's ``key``, ``default`` when the gate has none."""
    parameters = gate.parameters
    value = parameters.get(key) if parameters else None
    if value is None:
        return default
    if type(value) is float and value - value == 0.0:
        return value
    return _exported_angle(value, gate, key, symbols, make_symbol)


def _gate_label(gate: Gate) -> str:
    return f"{gate.gate_type} '{gate.name}'" if gate.name is not None else f"{gate.gate_type}"


def _qubit_at(targets: list, position: int, n_qubits: int) -> int:
    """The target at ``position``; Qiskit would read a negative index from the end, so refuse it."""
    qubit = targets[position]
    _check_qubit_range((qubit,), n_qubits)
    return qubit


def _rotation_angle(gate: Any) -> Any:
    """Radians of a Cirq rotation; ``_rads`` keeps the exact angle that built the gate.

    A symbol or an expression is returned as it is: ``add_gate`` turns a single symbol into a shared
    parameter and refuses any other expression by name.
    """
    rads = getattr(gate, "_rads", None)
    if rads is not None:
        return rads
    exponent = getattr(gate, "exponent", 1.0)
    if isinstance(exponent, numbers.Real):
        return float(exponent) * np.pi
    import sympy

    return exponent * sympy.pi


def _read_cirq_gate(gate: Any) -> Optional[tuple]:
    """The model's kind and parameters for one Cirq gate, or None when it has no exact model form.

    Fractional powers are read as the rotation they are (X**0.5 is RX(pi/2), Z**0.5 is S), never as
    the whole gate, so the unitary survives up to a global phase.
    """
    if gate is None:
        return None
    kit = _cirq()
    exponent = getattr(gate, "exponent", 1.0)
    for rotation, kind in ((kit.Rx, GateType.RX), (kit.Ry, GateType.RY), (kit.Rz, GateType.RZ)):
        if isinstance(gate, rotation):
            return kind, {"angle": _rotation_angle(gate)}
    if isinstance(gate, kit.HPowGate):
        return (GateType.H, None) if _is_odd_integer(exponent) else None
    if isinstance(gate, kit.XPowGate):
        if _is_odd_integer(exponent):
            return GateType.X, None
        return GateType.RX, {"angle": _rotation_angle(gate)}
    if isinstance(gate, kit.YPowGate):
        if _is_odd_integer(exponent):
            return GateType.Y, None
        return GateType.RY, {"angle": _rotation_angle(gate)}
    if isinstance(gate, kit.ZPowGate):
        if isinstance(exponent, numbers.Real):
            named = {1.0: GateType.Z, 0.5: GateType.S, 0.25: GateType.T}.get(float(exponent) % 2)
            if named is not None:
                return named, None
        return GateType.RZ, {"angle": _rotation_angle(gate)}
    for power_class, kind in (
        (kit.CNotPowGate, GateType.CNOT),
        (kit.CZPowGate, GateType.CZ),
        (kit.SwapPowGate, GateType.SWAP),
    ):
        if isinstance(gate, power_class):
            return (kind, None) if _is_odd_integer(exponent) else None
    if isinstance(gate, kit.XXPowGate):
        return GateType.MS, {"angle": _rotation_angle(gate)}
    if isinstance(gate, kit.PhasedXPowGate):
        return _read_phased_x(gate)
    gate_name = getattr(gate, "_gate_name", None)
    if gate_name is not None:
        for text, kind in (("Rx", GateType.RX), ("Ry", GateType.RY), ("Rz", GateType.RZ)):
            if text in gate_name:
                return kind, {"angle": _rotation_angle(gate)}
    return None


def _read_phased_x(gate: Any) -> Optional[tuple]:
    """Z**p X**t Z**-p: an X rotation when p is even, GPI (t = 1) or GPI2 (t = 1/2) with phase pi*p."""
    phase = gate.phase_exponent
    exponent = gate.exponent
    if not isinstance(phase, numbers.Real) or not isinstance(exponent, numbers.Real):
        return None
    if float(phase) % 2 == 0:
        if _is_odd_integer(exponent):
            return GateType.X, None
        return GateType.RX, {"angle": float(exponent) * np.pi}
    if float(exponent) % 2 == 1:
        return GateType.GPI, {"phi": float(phase) * np.pi}
    if float(exponent) % 2 == 0.5:
        return GateType.GPI2, {"phi": float(phase) * np.pi}
    return None


def _read_cirq_controlled(gate: Any, exact: bool) -> Optional[tuple]:
    """(kind, parameters, number of leading control qubits) for one Cirq gate, or None.

    Controlled gates (``cirq.ControlledGate`` with all controls on 1, and the kit's own controlled
    powers such as CCX or CZ**0.5) become their sub-gate's kind with controls. Under a control a
    sub-gate's global phase turns into a relative phase, so there (``exact``) a sub-gate is read
    only when the model gate has exactly its matrix: X**0.5 under a control is not an RX.
    """
    if gate is None:
        return None
    kit = _cirq()
    if isinstance(gate, kit.ControlledGate):
        if not _qubit_controls_on_one(gate):
            return None
        n_controls = gate.num_controls()
        inner = _read_cirq_controlled(gate.sub_gate, exact=True)
        if inner is None:
            return None
        return inner[0], inner[1], inner[2] + n_controls
    found = _read_cirq_gate(gate)
    if found is not None and (not exact or _reads_exactly(gate)):
        return found[0], found[1], 0
    split = _controlled_power(gate, kit)
    if split is not None and (not exact or getattr(gate, "global_shift", 0) == 0):
        sub_gate, n_controls = split
        inner = _read_cirq_controlled(sub_gate, exact=True)
        if inner is not None:
            return inner[0], inner[1], inner[2] + n_controls
    if exact and type(gate) is kit.XPowGate and gate.global_shift == 0:
        # X**0.5 exactly is GPI2(0), which the model has (the controlled form of a GPI2 holds it).
        exponent = gate.exponent
        if isinstance(exponent, numbers.Real) and float(exponent) % 2 == 0.5:
            return GateType.GPI2, {"phi": 0.0}, 0
    return None


def _controlled_power(gate: Any, kit: Any) -> Optional[tuple]:
    """(sub-gate, number of controls) of the kit's controlled powers, up to their global phase."""
    for power_class, base_class, n_controls in (
        (kit.CNotPowGate, kit.XPowGate, 1),
        (getattr(kit, "CYPowGate", None), kit.YPowGate, 1),  # newer Cirq only
        (kit.CZPowGate, kit.ZPowGate, 1),
        (kit.CCXPowGate, kit.XPowGate, 2),
        (getattr(kit, "CCYPowGate", None), kit.YPowGate, 2),
        (kit.CCZPowGate, kit.ZPowGate, 2),
    ):
        if power_class is not None and isinstance(gate, power_class):
            return base_class(exponent=gate.exponent), n_controls
    if isinstance(gate, kit.CSwapGate):
        return kit.SWAP, 1
    return None


def _reads_exactly(gate: Any) -> bool:
    """``_compare_exactly``, worked out once per distinct gate: a circuit repeats its controlled gates,
    and each comparison builds and multiplies matrices. Gates of different classes may compare equal
    (``Rx(pi)`` and ``X**1`` with its shift) yet read as different kinds, so the class is in the key."""
    key = (type(gate), gate)
    try:
        hash(key)
    except TypeError:  # a gate that cannot be a key is compared each time
        return _compare_exactly(gate)
    return _compared_exactly(key)


@functools.lru_cache(maxsize=256)
def _compared_exactly(key: tuple) -> bool:
    return _compare_exactly(key[1])


def _compare_exactly(gate: Any) -> bool:
    """Whether the model gate read from ``gate`` has exactly its matrix, global phase included.

    A symbolic gate is compared at one arbitrary value of its symbols.
    """
    kit = _cirq()
    if kit.is_parameterized(gate):
        names = sorted(kit.parameter_names(gate))
        gate = kit.resolve_parameters(gate, {name: 0.37 + 0.11 * i for i, name in enumerate(names)})
    found = _read_cirq_gate(gate)
    if found is None:
        return False
    expected = kit.unitary(gate, None)
    if expected is None:
        return False
    width = kit.num_qubits(gate)
    qubits = kit.LineQubit.range(width)
    model_gate = Gate(found[0], list(range(width)), None, found[1])
    converted = _cirq_form(model_gate, qubits, {})
    if converted is None:
        return False
    operations = converted if isinstance(converted, list) else [converted]
    actual = kit.Circuit(operations).unitary(qubit_order=qubits)
    return actual.shape == expected.shape and bool(np.allclose(actual, expected, atol=1e-10))


class QiskitConverter:
    """Convert between UnifiedCircuit and IBM Qiskit"""

    @staticmethod
    def to_qiskit(unified_circuit: UnifiedCircuit) -> Any:
        """Convert UnifiedCircuit to Qiskit circuit"""
        if not _kit_value("HAS_QISKIT"):
            raise ImportError(_QISKIT_MISSING)
        circuit_class = _kit_value("QuantumCircuit")
        parameter_class = _kit_value("QiskitParameter")
        qiskit_circuit = circuit_class(unified_circuit.n_qubits)
        qiskit_params = {
            name: parameter_class(name)
            for name, entry in unified_circuit.parameters.items()
            if entry.is_symbolic
        }
        for gate in unified_circuit.gates:
            QiskitConverter._convert_gate(qiskit_circuit, gate, qiskit_params)
        return qiskit_circuit

    @staticmethod
    def _convert_gate(qiskit_circuit: Any, gate: Gate, qiskit_params: dict) -> None:
        """Convert a single gate to Qiskit format"""
        exactly(qiskit_params, "qiskit_params", dict)
        gate = _as_controlled(gate)
        if gate.controls is not None:
            controls = _controls_of(gate)
            if controls:
                _append_controlled_qiskit(qiskit_circuit, gate, controls, qiskit_params)
                return
        gate_type = gate.gate_type
        targets = gate.targets
        parameters = gate.parameters
        n_qubits = qiskit_circuit.num_qubits

        if parameters:
            method = _QISKIT_ROTATION_METHODS.get(gate_type)
            if method is not None and parameters.get("angle") is not None:
                angle = _gate_angle(gate, "angle", 0.0, qiskit_params, _qiskit_symbol)
                getattr(qiskit_circuit, method)(angle, _qubit_at(targets, 0, n_qubits))
                return

        simple = _QISKIT_SIMPLE.get(gate_type)
        if simple is not None:
            width = 2 if gate_type in _QISKIT_PAIRS else 1
            getattr(qiskit_circuit, simple)(*[_qubit_at(targets, i, n_qubits) for i in range(width)])
        elif gate_type == GateType.GPI or gate_type == GateType.GPI2:
            # GPI(phi) = RZ(phi) RX(pi) RZ(-phi) and GPI2(phi) = RZ(phi) RX(pi/2) RZ(-phi), up to phase.
            t0 = _qubit_at(targets, 0, n_qubits)
            phi = _gate_angle(gate, "phi", 0.0, qiskit_params, _qiskit_symbol)
            half_turns = np.pi if gate_type == GateType.GPI else np.pi / 2
            qiskit_circuit.rz(-phi, t0)
            qiskit_circuit.rx(half_turns, t0)
            qiskit_circuit.rz(phi, t0)
        elif gate_type == GateType.MS:
            theta = _gate_angle(gate, "angle", _QUARTER_PI, qiskit_params, _qiskit_symbol)
            qiskit_circuit.rxx(theta, _qubit_at(targets, 0, n_qubits), _qubit_at(targets, 1, n_qubits))

    @staticmethod
    def from_qiskit(qiskit_circuit: Any) -> UnifiedCircuit:
        """Convert Qiskit circuit to UnifiedCircuit"""
        if not _kit_value("HAS_QISKIT"):
            raise ImportError(_QISKIT_MISSING)
        if not isinstance(qiskit_circuit, _kit_value("QuantumCircuit")):
            raise _not_a_circuit("qiskit_circuit", "a Qiskit QuantumCircuit", qiskit_circuit)
        circuit = UnifiedCircuit(qiskit_circuit.num_qubits)
        for step in qiskit_steps(qiskit_circuit):
            if step.error is not None:
                raise _placed(step.error, step.where) from step.error
            try:
                add_records(circuit, step.records)
            except (TypeError, ValueError) as error:
                raise _placed(error, step.where) from error
        return circuit

    @staticmethod
    def _add_qiskit_instruction(circuit: UnifiedCircuit, instruction: Any, qubits: list[int]) -> None:
        """Add a Qiskit instruction to UnifiedCircuit"""
        exactly(qubits, "qubits", list)
        add_records(circuit, qiskit_records(instruction, qubits))


# What each reader points to when given the other kit's circuit or OpenQASM text.
_OTHER_READER = {
    "qiskit_circuit": ("a Cirq circuit is read with from_cirq", "qiskit.qasm2.loads or qiskit.qasm3.loads"),
    "cirq_circuit": (
        "a Qiskit circuit is read with from_qiskit",
        "cirq.contrib.qasm_import.circuit_from_qasm",
    ),
}


def _not_a_circuit(name: str, expected: str, value: Any) -> TypeError:
    """The type error for a reader given something other than its kit's circuit."""
    other_kit, text_reader = _OTHER_READER[name]
    error = type_error(name, expected, value)
    kit = type(value).__module__.split(".")[0]
    if isinstance(value, str):
        return TypeError(f"{error}: read OpenQASM text with {text_reader} first")
    if kit in ("cirq", "qiskit") and not name.startswith(kit):
        return TypeError(f"{error}: {other_kit}")
    return error


def _placed(error: Exception, where: str) -> Exception:
    """The error of one read operation, with the operation and its position in front."""
    kind = ValueError if isinstance(error, ValueError) else TypeError
    separator = " " if isinstance(error, NoModelForm) else ": "
    return kind(f"{where}{separator}{error}")


def _append_controlled_qiskit(
    qiskit_circuit: Any, gate: Gate, controls: list[int], qiskit_params: dict
) -> None:
    """Append a gate with control qubits: its exact form, every instruction under the controls.

    The uncontrolled forms of GPI, GPI2 and MS are off by a global phase, which a control would make
    relative, so here they are built with their exact matrices (GPI2's X**0.5 as H S H, which reads
    back; MS as one controlled block carrying its phase).
    """
    gate_type = gate.gate_type
    if gate_type == GateType.CCX or gate_type == GateType.CSWAP:
        return  # no converted form, controlled or not
    n_qubits = qiskit_circuit.num_qubits
    _check_qubit_range(controls, n_qubits)
    width = 2 if gate_type in _QISKIT_PAIRS or gate_type == GateType.MS else 1
    targets = [_qubit_at(gate.targets, position, n_qubits) for position in range(width)]
    body = _kit_value("QuantumCircuit")(width)
    parameters = gate.parameters
    if gate_type == GateType.GPI or gate_type == GateType.GPI2:
        # GPI(phi) = RZ(phi) X RZ(-phi) and GPI2(phi) = RZ(phi) H S H RZ(-phi), exactly.
        phi = _gate_angle(gate, "phi", 0.0, qiskit_params, _qiskit_symbol)
        body.rz(-phi, 0)
        if gate_type == GateType.GPI:
            body.x(0)
        else:
            body.h(0)
            body.s(0)
            body.h(0)
        body.rz(phi, 0)
    elif gate_type == GateType.MS:
        # MS(theta) = exp(i theta/2) RXX(theta): the engine's and Cirq's XX**(theta/pi).
        theta = _gate_angle(gate, "angle", _QUARTER_PI, qiskit_params, _qiskit_symbol)
        body.rxx(theta, 0, 1)
        body.global_phase = theta / 2
    else:
        local = Gate(gate_type, list(range(width)), None, parameters)
        QiskitConverter._convert_gate(body, local, qiskit_params)
    if not body.data:
        return
    n_controls = len(controls)
    if body.global_phase != 0:
        qiskit_circuit.append(body.to_gate().control(n_controls, annotated=False), [*controls, *targets])
        return
    for instruction in body.data:
        local_qubits = [body.find_bit(qubit).index for qubit in instruction.qubits]
        qiskit_circuit.append(
            instruction.operation.control(n_controls, annotated=False),
            [*controls, *[targets[i] for i in local_qubits]],
        )


_QISKIT_SIMPLE = {
    GateType.H: "h",
    GateType.X: "x",
    GateType.Y: "y",
    GateType.Z: "z",
    GateType.S: "s",
    GateType.T: "t",
    GateType.CNOT: "cx",
    GateType.CZ: "cz",
    GateType.SWAP: "swap",
}
_QISKIT_ROTATION_METHODS = {GateType.RX: "rx", GateType.RY: "ry", GateType.RZ: "rz"}


def _qiskit_symbol(name: str) -> Any:
    return _kit_value("QiskitParameter")(name)


_QISKIT_PAIRS = frozenset({GateType.CNOT, GateType.CZ, GateType.SWAP})


_QUARTER_PI = 0.7853981633974483


class IonQNativeConverter:
    """Convert UnifiedCircuit to IonQ native gate format

    Records are GPI, GPI2 (phase "phase" in radians) and MS (angle "angle" in radians, MS(theta)
    being exp(-i theta/2 XX)). With decomposition on, every other kind is first rewritten into them
    with the same unitary up to a global phase (Z rotations as tracked phases); with it off, a kind
    without a record of its own (all but GPI, GPI2, MS and CNOT) is a value error. No gate is
    ever left out.
    """

    @staticmethod
    def to_ionq_native(unified_circuit: UnifiedCircuit, optimize: bool = True) -> dict[str, Any]:
        """Convert UnifiedCircuit to IonQ native gate JSON format"""
        check_controls(unified_circuit, decomposed=bool(optimize))
        if not optimize:
            check_record_values(unified_circuit)  # the decomposition checks them as it goes
        circuit = IonQNativeConverter._decompose_to_native(unified_circuit) if optimize else unified_circuit
        n_qubits = circuit.n_qubits
        records: list = []
        for index, gate in enumerate(circuit.gates):
            record = IonQNativeConverter._gate_to_ionq_json(gate)
            if not record:
                label = f" '{gate.name}'" if gate.name is not None else ""
                raise ValueError(
                    f"Gate {index}{label} ({gate.gate_type}) has no IonQ native record; "
                    "convert with decomposition on (optimize=True)"
                )
            # Records go to hardware as they stand, so a stray index must fail here.
            used = gate.targets[:2] if gate.gate_type == GateType.CNOT else gate.targets
            _check_qubit_range(used, n_qubits)
            records.append(record)
        return {"qubits": n_qubits, "circuit": records}

    @staticmethod
    def _decompose_to_native(circuit: UnifiedCircuit) -> UnifiedCircuit:
        """Decompose standard gates to IonQ native gates"""
        return decompose_to_native(circuit)

    @staticmethod
    def _gate_to_ionq_json(gate: Gate) -> Optional[dict[str, Any]]:
        """Convert a gate to IonQ JSON format"""
        gate_type = gate.gate_type
        if gate_type == GateType.GPI or gate_type == GateType.GPI2:
            return {
                "gate": "gpi" if gate_type == GateType.GPI else "gpi2",
                "targets": gate.targets,
                "phase": native_value(gate, "phi", 0.0),
            }
        if gate_type == GateType.MS:
            return {"gate": "ms", "targets": gate.targets, "angle": native_value(gate, "angle", _QUARTER_PI)}
        if gate_type == GateType.CNOT:
            return {"gate": "cnot", "control": gate.targets[0], "target": gate.targets[1]}
        return None


def add_converters_to_unified_circuit() -> None:
    """Add conversion methods to UnifiedCircuit class"""

    def to_cirq(self) -> "cirq.Circuit":  # noqa: F821
        """Convert to Cirq circuit"""
        return CirqConverter.to_cirq(self)

    def to_qiskit(self) -> "QuantumCircuit":  # noqa: F821
        """Convert to Qiskit circuit"""
        return QiskitConverter.to_qiskit(self)

    def to_ionq_native(self, optimize: bool = True) -> dict[str, Any]:
        """Convert to IonQ native gates"""
        return IonQNativeConverter.to_ionq_native(self, optimize=bool(optimize))

    def from_cirq(cls, circuit: "cirq.Circuit") -> "UnifiedCircuit":  # noqa: F821
        """Create from Cirq circuit"""
        return CirqConverter.from_cirq(circuit)

    def from_qiskit(cls, circuit: "QuantumCircuit") -> "UnifiedCircuit":  # noqa: F821
        """Create from Qiskit circuit"""
        return QiskitConverter.from_qiskit(circuit)

    UnifiedCircuit.to_cirq = to_cirq
    UnifiedCircuit.to_qiskit = to_qiskit
    UnifiedCircuit.to_ionq_native = to_ionq_native
    UnifiedCircuit.from_cirq = classmethod(from_cirq)
    UnifiedCircuit.from_qiskit = classmethod(from_qiskit)


add_converters_to_unified_circuit()
