"""Every gate kind of the circuit model as IonQ native gates, exactly up to a global phase.

Natives: GPI(phi) = [[0, e^-i phi], [e^i phi, 0]], GPI2(phi) = [[1, -i e^-i phi], [-i e^i phi, 1]] / sqrt 2
and MS(angle) = exp(-i angle/2 X(x)X), phases and angles in radians. Z rotations (Z, S, T, RZ) are
tracked per qubit as a frame phase: a later GPI or GPI2 on the qubit takes its phase minus the
frame (G(phi) RZ(z) = RZ(z) G(phi - z)). MS has no phase fields and does not commute with Z, so
before an MS, and at the end of the circuit, a qubit's frame is realised as GPI(0) then GPI(z/2),
which is RZ(z). A single-qubit gate's global phase is a global phase of the whole circuit.

Under control qubits every kind is rewritten from three exact pieces: a phase on the all-ones
pattern of a set of qubits (a sum of parities, each a Z rotation), controlled X (Toffoli and
beyond), and the gates around them applied whatever the controls read. A controlled kind keeps the
phase of its Cirq form, as in the circuit model (GPI2 holds X**0.5, MS is XX**(angle/pi)).
"""

from __future__ import annotations

import math
import numbers

from orvessa._angles import real_angle

from .unified_circuit import (
    _SINGLE_QUBIT_GATES,
    _TWO_QUBIT_GATES,
    Gate,
    GateType,
    Parameter,
    UnifiedCircuit,
    _check_qubit_range,
    _controls_of,
)

__all__ = ["check_controls", "check_record_values", "decompose_to_native", "native_value"]

_HALF_PI = 1.5707963267948966
_QUARTER_PI = 0.7853981633974483
_TWO_PI = 2 * math.pi

# Z rotation of each fixed diagonal kind, up to a global phase.
_Z_TURNS = {GateType.Z: math.pi, GateType.S: _HALF_PI, GateType.T: _QUARTER_PI}


def _native(kind: GateType, targets: list[int], parameters: dict[str, float]) -> Gate:
    """A gate the writer made: its kind, in-range targets and number parameters are valid by
    construction, so the checks of ``add_gate`` (a third of a conversion's time) are skipped."""
    gate = object.__new__(Gate)
    gate.gate_type = kind
    gate.targets = targets
    gate.controls = None
    gate.parameters = parameters
    gate.name = None
    return gate


def _wrapped(angle: float) -> float:
    """The same phase in [-pi, pi)."""
    return (angle + math.pi) % _TWO_PI - math.pi


class _Writer:
    """Appends native gates to ``out`` while keeping each qubit's pending Z rotation."""

    def __init__(self, n_qubits: int) -> None:
        self.out = UnifiedCircuit(n_qubits)
        self.frame = [0.0] * n_qubits

    def rotate_z(self, qubit: int, angle: float) -> None:
        self.frame[qubit] = _wrapped(self.frame[qubit] + angle)

    def single(self, kind: GateType, qubit: int, phi: float, targets: list | None = None) -> None:
        self.out.gates.append(_native(kind, targets if targets is not None else [qubit], {"phi": phi}))

    def turn(
        self,
        kind: GateType,
        qubit: int,
        phi: float,
        original: Gate | None = None,
        targets: list | None = None,
    ) -> None:
        """GPI or GPI2 of phase ``phi`` after the qubit's pending Z rotation.

        An input gate that needs no change is kept as the same object; ``targets`` (an input gate's
        own list) is shared by a rewritten gate.
        """
        shift = self.frame[qubit]
        if original is not None and shift == 0.0:
            self.out.gates.append(original)
            return
        if original is not None:
            targets = original.targets
        self.single(kind, qubit, _wrapped(phi - shift) if shift else phi, targets)

    def settle(self, qubit: int) -> None:
        """Realises the pending Z rotation: RZ(z) = GPI(z/2) GPI(0)."""
        z = self.frame[qubit]
        if abs(z) > 1e-15:
            self.single(GateType.GPI, qubit, 0.0)
            self.single(GateType.GPI, qubit, z / 2)
        self.frame[qubit] = 0.0

    def ms(self, first: int, second: int, angle: float, original: Gate | None = None) -> None:
        self.settle(first)
        self.settle(second)
        if original is not None:
            self.out.gates.append(original)
        else:
            self.out.gates.append(_native(GateType.MS, [first, second], {"angle": angle}))

    # -- composite gates -------------------------------------------------------------------------

    def h(self, qubit: int, targets: list | None = None) -> None:
        # H = GPI(0) GPI2(pi/2): a quarter turn about Y, then X.
        self.turn(GateType.GPI2, qubit, _HALF_PI, targets=targets)
        self.turn(GateType.GPI, qubit, 0.0, targets=targets)

    def ry(self, qubit: int, angle: float) -> None:
        # RY(b) = RX(pi/2) RZ(-b) RX(-pi/2), and RX(+-pi/2) are GPI2(0) and GPI2(pi).
        self.turn(GateType.GPI2, qubit, math.pi)
        self.rotate_z(qubit, -angle)
        self.turn(GateType.GPI2, qubit, 0.0)

    def rx(self, qubit: int, angle: float) -> None:
        # RX(a) = RZ(-pi/2) RY(a) RZ(pi/2).
        self.rotate_z(qubit, _HALF_PI)
        self.ry(qubit, angle)
        self.rotate_z(qubit, -_HALF_PI)

    def cnot(self, control: int, target: int) -> None:
        # CNOT = RY(-pi/2)_c RX(-pi/2)_c RX(-pi/2)_t MS(pi/2) RY(pi/2)_c, up to phase.
        self.turn(GateType.GPI2, control, _HALF_PI)
        self.ms(control, target, 2 * _QUARTER_PI)
        self.turn(GateType.GPI2, control, math.pi)
        self.turn(GateType.GPI2, target, math.pi)
        self.turn(GateType.GPI2, control, -_HALF_PI)

    def cz(self, first: int, second: int) -> None:
        self.h(second)
        self.cnot(first, second)
        self.h(second)

    def swap(self, first: int, second: int) -> None:
        self.cnot(first, second)
        self.cnot(second, first)
        self.cnot(first, second)

    def toffoli(self, first: int, second: int, target: int) -> None:
        """The six-CNOT Toffoli; T and T-dagger are Z rotations of +-pi/4."""
        self.h(target)
        self.cnot(second, target)
        self.rotate_z(target, -_QUARTER_PI)
        self.cnot(first, target)
        self.rotate_z(target, _QUARTER_PI)
        self.cnot(second, target)
        self.rotate_z(target, -_QUARTER_PI)
        self.cnot(first, target)
        self.rotate_z(second, _QUARTER_PI)
        self.rotate_z(target, _QUARTER_PI)
        self.h(target)
        self.cnot(first, second)
        self.rotate_z(first, _QUARTER_PI)
        self.rotate_z(second, -_QUARTER_PI)
        self.cnot(first, second)

    def controlled_z(self, qubits: list[int]) -> None:
        """-1 on the all-ones pattern of ``qubits``."""
        self.controlled_phase(qubits, math.pi)

    def controlled_phase(self, qubits: list[int], phase: float) -> None:
        """e^(i phase) on the all-ones pattern of ``qubits``: their bits' product as a sum of parities.

        x1 x2 ... xm = 2^(1-m) * sum over non-empty subsets S of (-1)^(|S|+1) parity(S), so the phase
        is one Z rotation per subset on a qubit that briefly holds the subset's parity.
        """
        if not qubits:
            return  # a global phase
        m = len(qubits)
        for mask in range(1, 1 << m):
            subset = [qubits[i] for i in range(m) if mask >> i & 1]
            holder, others = subset[-1], subset[:-1]
            sign = 1 if len(subset) % 2 else -1
            for qubit in others:
                self.cnot(qubit, holder)
            # A phase e^(i phi) on parity 1 is RZ(phi) up to a global phase.
            self.rotate_z(holder, sign * phase / (1 << (m - 1)))
            for qubit in reversed(others):
                self.cnot(qubit, holder)

    def controlled_x(self, controls: list[int], target: int) -> None:
        if not controls:
            self.turn(GateType.GPI, target, 0.0)
        elif len(controls) == 1:
            self.cnot(controls[0], target)
        elif len(controls) == 2:
            self.toffoli(controls[0], controls[1], target)
        else:
            self.h(target)
            self.controlled_z([*controls, target])
            self.h(target)

    def controlled_swap(self, controls: list[int], first: int, second: int) -> None:
        # SWAP = CNOT(b, a) CNOT(a, b) CNOT(b, a); only the middle one needs the controls.
        self.cnot(second, first)
        self.controlled_x([*controls, first], second)
        self.cnot(second, first)

    def controlled_rz(self, controls: list[int], target: int, angle: float) -> None:
        # RZ(a) = diag(e^-ia/2, e^ia/2): e^(-ia/2) when the controls read all ones, e^(ia) more
        # when the target reads 1 as well.
        self.controlled_phase(controls, -angle / 2)
        self.controlled_phase([*controls, target], angle)

    def controlled_rx(self, controls: list[int], target: int, angle: float) -> None:
        # RX(a) = H RZ(a) H
        self.h(target)
        self.controlled_rz(controls, target, angle)
        self.h(target)

    def controlled_ry(self, controls: list[int], target: int, angle: float) -> None:
        # RY(a) = S RX(a) S-dagger
        self.rotate_z(target, -_HALF_PI)
        self.controlled_rx(controls, target, angle)
        self.rotate_z(target, _HALF_PI)

    def controlled_single(self, kind: GateType, controls: list[int], target: int, value: float) -> None:
        """A one-qubit kind on ``target`` under ``controls`` (``value``: its angle or phase)."""
        if kind == GateType.X:
            self.controlled_x(controls, target)
        elif kind == GateType.Y:
            # Y = S X S-dagger
            self.rotate_z(target, -_HALF_PI)
            self.controlled_x(controls, target)
            self.rotate_z(target, _HALF_PI)
        elif kind in _Z_TURNS:
            self.controlled_phase([*controls, target], _Z_TURNS[kind])
        elif kind == GateType.RZ:
            self.controlled_rz(controls, target, value)
        elif kind == GateType.RX:
            self.controlled_rx(controls, target, value)
        elif kind == GateType.RY:
            self.controlled_ry(controls, target, value)
        elif kind == GateType.H:
            # H = RY(pi/2) Z
            self.controlled_phase([*controls, target], math.pi)
            self.controlled_ry(controls, target, _HALF_PI)
        elif kind == GateType.GPI:
            # GPI(phi) = RZ(phi) X RZ(-phi)
            self.rotate_z(target, -value)
            self.controlled_x(controls, target)
            self.rotate_z(target, value)
        else:
            # GPI2(phi) = RZ(phi) X**0.5 RZ(-phi), and X**0.5 = e^(i pi/4) RX(pi/2)
            self.rotate_z(target, -value)
            self.controlled_phase(controls, _QUARTER_PI)
            self.controlled_rx(controls, target, _HALF_PI)
            self.rotate_z(target, value)

    def controlled_ms(self, controls: list[int], first: int, second: int, angle: float) -> None:
        # XX**(a/pi) = e^(ia/2) exp(-ia/2 XX), and exp(-ia/2 XX) is H H CNOT RZ_b(a) CNOT H H.
        self.controlled_phase(controls, angle / 2)
        self.h(first)
        self.h(second)
        self.cnot(first, second)
        self.controlled_rz(controls, second, angle)
        self.cnot(first, second)
        self.h(first)
        self.h(second)


def _where(index: int, gate: Gate) -> str:
    label = f" '{gate.name}'" if gate.name is not None else ""
    return f"Gate {index}{label} ({gate.gate_type})"


def _bound(value: object) -> object:
    """A bound parameter record's value; anything else as it stands."""
    if isinstance(value, Parameter) and value.value is not None and not value.is_symbolic:
        return value.value
    return value


def _number(index: int, gate: Gate, key: str, default: float, symbolic_ok: bool = False) -> float:
    """A gate's angle or phase as a finite float (a real number of any kind, or a bound parameter's
    value), ``default`` when absent; an unbound parameter is refused (or, when ``symbolic_ok``,
    stands for an angle still to be bound: ``default``)."""
    parameters = gate.parameters
    value = _bound(parameters.get(key)) if parameters else None
    if value is None or (symbolic_ok and isinstance(value, (Parameter, str))):
        return default
    if type(value) is float and value - value == 0.0:
        return value
    if isinstance(value, (Parameter, str)):
        name = value.name if isinstance(value, Parameter) else value
        raise TypeError(
            f"{_where(index, gate)}: '{key}' must be a number for the IonQ native form, "
            f"got the unbound parameter {name!r} (bind the parameter first)"
        )
    return real_angle(value, lambda: _where(index, gate), key)


def _checked_targets(index: int, gate: Gate, n_qubits: int) -> list[int]:
    kind = gate.gate_type
    targets = list(gate.targets)
    if kind in _SINGLE_QUBIT_GATES and len(targets) != 1:
        raise ValueError(f"{kind} requires exactly 1 target qubit")
    if kind in _TWO_QUBIT_GATES and len(targets) != 2:
        raise ValueError(f"{kind} requires exactly 2 target qubits")
    least = {GateType.CCX: 1, GateType.CSWAP: 2}.get(kind, 1)
    if len(targets) < least:
        raise ValueError(f"{_where(index, gate)} needs at least {least} target qubit(s), got {targets}")
    for qubit in targets:
        if type(qubit) is not int and (not isinstance(qubit, numbers.Integral) or isinstance(qubit, bool)):
            raise TypeError(f"{_where(index, gate)}: qubit index {qubit!r} is not an integer")
    _check_qubit_range(targets, n_qubits)
    if len(set(targets)) != len(targets):
        raise ValueError(f"{_where(index, gate)} acts on a qubit twice: {targets}")
    return [int(qubit) for qubit in targets]


def native_value(gate: Gate, key: str, default: float) -> float:
    """A native record's phase or angle: the gate's number or bound parameter, ``default`` when absent."""
    parameters = gate.parameters
    value = _bound(parameters.get(key)) if parameters else None
    if value is None:
        return default
    return real_angle(value, lambda: f"{gate.gate_type}", key)


def check_record_values(circuit: UnifiedCircuit) -> None:
    """The phases and angles that records written without decomposition carry, checked by gate and
    parameter as the decomposition checks them."""
    for index, gate in enumerate(circuit.gates):
        kind = gate.gate_type
        if kind == GateType.GPI or kind == GateType.GPI2:
            _number(index, gate, "phi", 0.0)
        elif kind == GateType.MS:
            _number(index, gate, "angle", _QUARTER_PI)


def _checked_controls(index: int, gate: Gate, n_qubits: int, targets: list[int]) -> list[int]:
    controls = _controls_of(gate)
    if not controls:
        return controls  # most gates: nothing to check
    for qubit in controls:
        if type(qubit) is not int and (not isinstance(qubit, numbers.Integral) or isinstance(qubit, bool)):
            raise TypeError(f"{_where(index, gate)}: control qubit index {qubit!r} is not an integer")
    _check_qubit_range(controls, n_qubits)
    shared = sorted(set(controls) & set(targets))
    if shared or len(set(controls)) != len(controls):
        raise ValueError(
            f"{_where(index, gate)} acts on qubit {(shared or controls)[0]} twice (controls {controls})"
        )
    return [int(qubit) for qubit in controls]


def check_controls(circuit: UnifiedCircuit, decomposed: bool = True) -> None:
    """Controls are rewritten by the decomposition; the records alone have no controlled form."""
    if decomposed:
        return  # checked gate by gate as the decomposition reaches them
    for index, gate in enumerate(circuit.gates):
        if gate.controls is not None and _controls_of(gate):
            raise ValueError(
                f"{_where(index, gate)} has control qubits {_controls_of(gate)}; "
                "the IonQ native records have no controlled gates (convert with decomposition on)"
            )


def _controlled(
    writer: _Writer, index: int, gate: Gate, targets: list[int], controls: list[int], symbolic: bool
) -> None:
    """One gate under control qubits, rewritten exactly (its Cirq form's phase included)."""
    kind = gate.gate_type
    if kind == GateType.CNOT:
        writer.controlled_x([*controls, targets[0]], targets[1])
    elif kind == GateType.CZ:
        writer.controlled_phase([*controls, *targets], math.pi)
    elif kind == GateType.SWAP:
        writer.controlled_swap(controls, targets[0], targets[1])
    elif kind == GateType.CCX:
        writer.controlled_x([*targets[:-1], *controls], targets[-1])
    elif kind == GateType.CSWAP:
        writer.controlled_swap([*targets[:-2], *controls], targets[-2], targets[-1])
    elif kind == GateType.MS:
        writer.controlled_ms(controls, targets[0], targets[1], _number(index, gate, "angle", _QUARTER_PI))
    elif kind == GateType.GPI or kind == GateType.GPI2:
        writer.controlled_single(kind, controls, targets[0], _number(index, gate, "phi", 0.0))
    elif kind in (GateType.RX, GateType.RY, GateType.RZ):
        angle = _number(index, gate, "angle", 0.0, symbolic)
        writer.controlled_single(kind, controls, targets[0], angle)
    else:
        writer.controlled_single(kind, controls, targets[0], 0.0)


def decompose_to_native(circuit: UnifiedCircuit, symbolic_rotations: bool = False) -> UnifiedCircuit:
    """A new circuit of GPI, GPI2 and MS gates with the input's unitary up to a global phase.

    Native input gates that need no phase change are kept as the same objects. Every kind converts,
    under controls too; a value that is no kind is a value error naming it; no gate is ever left
    out. ``symbolic_rotations`` lets RX, RY and RZ angles be parameter records (for a check of a
    circuit not yet bound; the result then does not hold those rotations' angles).
    """
    writer = _Writer(circuit.n_qubits)
    for index, gate in enumerate(circuit.gates):
        kind = gate.gate_type
        if type(kind) is not GateType:
            raise ValueError(f"{_where(index, gate)} has no IonQ native form")
        targets = _checked_targets(index, gate, circuit.n_qubits)
        controls = _checked_controls(index, gate, circuit.n_qubits, targets)
        first = targets[0]
        if controls:
            _controlled(writer, index, gate, targets, controls, symbolic_rotations)
        elif kind == GateType.GPI or kind == GateType.GPI2:
            writer.turn(kind, first, _number(index, gate, "phi", 0.0), gate)
        elif kind == GateType.MS:
            _number(index, gate, "angle", _QUARTER_PI)  # checked here, written by the record
            writer.ms(first, targets[1], 0.0, gate)
        elif kind == GateType.X:
            writer.turn(GateType.GPI, first, 0.0, targets=gate.targets)
        elif kind == GateType.Y:
            writer.turn(GateType.GPI, first, _HALF_PI, targets=gate.targets)
        elif kind == GateType.H:
            writer.h(first, gate.targets)
        elif kind in _Z_TURNS:
            writer.rotate_z(first, _Z_TURNS[kind])
        elif kind == GateType.RZ:
            writer.rotate_z(first, _number(index, gate, "angle", 0.0, symbolic_rotations))
        elif kind == GateType.RX:
            angle = _number(index, gate, "angle", 0.0, symbolic_rotations)
            if angle:
                writer.rx(first, angle)
        elif kind == GateType.RY:
            angle = _number(index, gate, "angle", 0.0, symbolic_rotations)
            if angle:
                writer.ry(first, angle)
        elif kind == GateType.CNOT:
            writer.cnot(first, targets[1])
        elif kind == GateType.CZ:
            writer.cz(first, targets[1])
        elif kind == GateType.SWAP:
            writer.swap(first, targets[1])
        elif kind == GateType.CCX:
            writer.controlled_x(targets[:-1], targets[-1])
        elif kind == GateType.CSWAP:
            writer.controlled_swap(targets[:-2], targets[-2], targets[-1])
        else:
            raise ValueError(f"{_where(index, gate)} has no IonQ native form")
    for qubit in range(circuit.n_qubits):
        writer.settle(qubit)
    return writer.out
