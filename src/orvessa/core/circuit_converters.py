"""Circuit Converters for Orvessa v4.0: Cirq, Qiskit and IonQ native-gate forms of ``UnifiedCircuit``.

Every conversion keeps the circuit's unitary up to a global phase. Cirq and Qiskit are optional and
are imported the first time a conversion (or the module attribute ``cirq``, ``HAS_CIRQ``,
``QuantumCircuit``, ``QiskitParameter`` or ``HAS_QISKIT``) needs them, so loading the circuit model
does not pay the kits' import time. Loading this module attaches ``to_cirq``, ``to_qiskit``,
``to_ionq_native``, ``from_cirq`` and ``from_qiskit`` to ``UnifiedCircuit``.
"""

import numbers
from typing import Any, Dict, List, Optional, Union  # noqa: F401, UP035 - kept as module names

import numpy as np

from orvessa._checks import exactly

from .unified_circuit import Gate, GateType, Parameter, UnifiedCircuit, _check_qubit_range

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


def _angle_from_kit(value: Any) -> Any:
    """A kit angle as the circuit model holds it: a number, or a symbol's name (a shared parameter).

    Other symbolic expressions are passed on as they are, and ``add_gate`` leaves them out.
    """
    if isinstance(value, numbers.Real):
        return float(value)
    if getattr(value, "is_Symbol", False):  # sympy.Symbol, as Cirq holds a named angle
        return str(value.name)
    if type(value).__module__.startswith("qiskit"):
        parameter_class = _kit_value("QiskitParameter")
        if parameter_class is not None and isinstance(value, parameter_class):
            return value.name
    try:
        return float(value)  # a bound expression of either kit
    except (TypeError, ValueError):
        return value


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
        operations: list = []
        for gate in unified_circuit.gates:
            converted = CirqConverter._convert_gate(gate, qubits, cirq_params)
            if converted is None:
                continue
            if isinstance(converted, list):
                operations.extend(converted)
            else:
                operations.append(converted)
        # One construction places the operations exactly as appending them one by one would
        # (earliest moment), without the per-append search.
        return kit.Circuit(operations)

    @staticmethod
    def _convert_gate(gate: Gate, qubits: list, cirq_params: dict) -> Any:
        """Convert a single gate to Cirq format"""
        exactly(qubits, "qubits", list)
        exactly(cirq_params, "cirq_params", dict)
        n_qubits = len(qubits)
        targets = gate.targets
        for index in targets:
            if index >= n_qubits or index < 0:
                raise IndexError(f"Qubit indices must be in range [0, {n_qubits})")
        gate_qubits = [qubits[index] for index in targets]
        gate_type = gate.gate_type
        parameters = gate.parameters
        kit = _cirq()

        if parameters and parameters.get("angle") is not None:
            angle = _resolve_angle(parameters["angle"], cirq_params)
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
            phi = parameters.get("phi", 0) if parameters else 0
            qubit = gate_qubits[0]
            return [kit.rz(-phi).on(qubit), kit.X(qubit), kit.rz(phi).on(qubit)]
        if gate_type == GateType.GPI2:
            phi = parameters.get("phi", 0) if parameters else 0
            qubit = gate_qubits[0]
            return [
                kit.rz(-phi).on(qubit),
                kit.XPowGate(exponent=0.5).on(qubit),
                kit.rz(phi).on(qubit),
            ]
        if gate_type == GateType.MS:
            theta = parameters.get("angle", np.pi / 4) if parameters else np.pi / 4
            return kit.XXPowGate(exponent=theta / np.pi).on(gate_qubits[0], gate_qubits[1])
        return None

    @staticmethod
    def from_cirq(cirq_circuit: Any) -> UnifiedCircuit:
        """Convert Cirq circuit to UnifiedCircuit"""
        if not _kit_value("HAS_CIRQ"):
            raise ImportError(_CIRQ_MISSING)
        ordered = sorted(cirq_circuit.all_qubits())
        index_of = {qubit: position for position, qubit in enumerate(ordered)}
        circuit = UnifiedCircuit(n_qubits=len(ordered))
        for moment in cirq_circuit:
            for op in moment:
                CirqConverter._add_cirq_operation(circuit, op, [index_of[q] for q in op.qubits])
        return circuit

    @staticmethod
    def _add_cirq_operation(circuit: UnifiedCircuit, op: Any, qubits: list[int]) -> None:
        """Add a Cirq operation to UnifiedCircuit"""
        exactly(qubits, "qubits", list)
        found = _read_cirq_gate(op.gate)
        if found is None:
            return
        gate_type, parameters = found
        circuit.add_gate(gate_type, qubits, parameters=parameters)


def _resolve_angle(angle: Any, symbols: dict) -> Any:
    """A gate's angle for a kit: a symbolic record becomes the conversion's symbol of that name."""
    if isinstance(angle, Parameter):
        return symbols[angle.name] if angle.name in symbols else angle.value
    return angle


def _qubit_at(targets: list, position: int, n_qubits: int) -> int:
    """The target at ``position``; Qiskit would read a negative index from the end, so refuse it."""
    qubit = targets[position]
    _check_qubit_range((qubit,), n_qubits)
    return qubit


def _rotation_angle(gate: Any) -> Any:
    """Radians of a Cirq rotation; ``_rads`` keeps the exact angle that built the gate."""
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
            return kind, {"angle": _angle_from_kit(_rotation_angle(gate))}
    if isinstance(gate, kit.HPowGate):
        return (GateType.H, None) if _is_odd_integer(exponent) else None
    if isinstance(gate, kit.XPowGate):
        if _is_odd_integer(exponent):
            return GateType.X, None
        return GateType.RX, {"angle": _angle_from_kit(_rotation_angle(gate))}
    if isinstance(gate, kit.YPowGate):
        if _is_odd_integer(exponent):
            return GateType.Y, None
        return GateType.RY, {"angle": _angle_from_kit(_rotation_angle(gate))}
    if isinstance(gate, kit.ZPowGate):
        if isinstance(exponent, numbers.Real):
            named = {1.0: GateType.Z, 0.5: GateType.S, 0.25: GateType.T}.get(float(exponent) % 2)
            if named is not None:
                return named, None
        return GateType.RZ, {"angle": _angle_from_kit(_rotation_angle(gate))}
    for power_class, kind in (
        (kit.CNotPowGate, GateType.CNOT),
        (kit.CZPowGate, GateType.CZ),
        (kit.SwapPowGate, GateType.SWAP),
    ):
        if isinstance(gate, power_class):
            return (kind, None) if _is_odd_integer(exponent) else None
    if isinstance(gate, kit.XXPowGate):
        return GateType.MS, {"angle": _angle_from_kit(_rotation_angle(gate))}
    if isinstance(gate, kit.PhasedXPowGate):
        return _read_phased_x(gate)
    gate_name = getattr(gate, "_gate_name", None)
    if gate_name is not None:
        for text, kind in (("Rx", GateType.RX), ("Ry", GateType.RY), ("Rz", GateType.RZ)):
            if text in gate_name:
                return kind, {"angle": _angle_from_kit(_rotation_angle(gate))}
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
        gate_type = gate.gate_type
        targets = gate.targets
        parameters = gate.parameters
        n_qubits = qiskit_circuit.num_qubits

        if parameters:
            angle = parameters.get("angle")
            if angle is not None:
                angle = _resolve_angle(angle, qiskit_params)
                method = _QISKIT_ROTATION_METHODS.get(gate_type)
                if method is not None:
                    getattr(qiskit_circuit, method)(angle, _qubit_at(targets, 0, n_qubits))
                    return

        simple = _QISKIT_SIMPLE.get(gate_type)
        if simple is not None:
            width = 2 if gate_type in _QISKIT_PAIRS else 1
            getattr(qiskit_circuit, simple)(*[_qubit_at(targets, i, n_qubits) for i in range(width)])
        elif gate_type == GateType.GPI or gate_type == GateType.GPI2:
            # GPI(phi) = RZ(phi) RX(pi) RZ(-phi) and GPI2(phi) = RZ(phi) RX(pi/2) RZ(-phi), up to phase.
            t0 = _qubit_at(targets, 0, n_qubits)
            phi = parameters.get("phi", 0) if parameters else 0
            half_turns = np.pi if gate_type == GateType.GPI else np.pi / 2
            qiskit_circuit.rz(-phi, t0)
            qiskit_circuit.rx(half_turns, t0)
            qiskit_circuit.rz(phi, t0)
        elif gate_type == GateType.MS:
            theta = parameters.get("angle", np.pi / 4) if parameters else np.pi / 4
            qiskit_circuit.rxx(theta, _qubit_at(targets, 0, n_qubits), _qubit_at(targets, 1, n_qubits))

    @staticmethod
    def from_qiskit(qiskit_circuit: Any) -> UnifiedCircuit:
        """Convert Qiskit circuit to UnifiedCircuit"""
        if not _kit_value("HAS_QISKIT"):
            raise ImportError(_QISKIT_MISSING)
        circuit = UnifiedCircuit(qiskit_circuit.num_qubits)
        for instruction in qiskit_circuit.data:
            if hasattr(instruction, "operation"):  # Qiskit >= 1.2 deprecates unpacking
                operation, instruction_qubits = instruction.operation, instruction.qubits
            else:
                operation, instruction_qubits, _clbits = instruction
            qubits = [qiskit_circuit.find_bit(qubit).index for qubit in instruction_qubits]
            QiskitConverter._add_qiskit_instruction(circuit, operation, qubits)
        return circuit

    @staticmethod
    def _add_qiskit_instruction(circuit: UnifiedCircuit, instruction: Any, qubits: list[int]) -> None:
        """Add a Qiskit instruction to UnifiedCircuit"""
        exactly(qubits, "qubits", list)
        name = instruction.name.upper()
        gate_map = {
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
        kind = gate_map.get(name)
        if kind is not None:
            circuit.add_gate(kind, qubits)
            return
        rotation = _QISKIT_ROTATIONS.get(name)
        if rotation is not None:
            params = instruction.params
            angle = _angle_from_kit(params[0]) if params else 0
            circuit.add_gate(rotation, qubits, parameters={"angle": angle})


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
_QISKIT_PAIRS = frozenset({GateType.CNOT, GateType.CZ, GateType.SWAP})
# RXX(theta) is the model's MS(theta), so it is read back as MS rather than dropped.
_QISKIT_ROTATIONS = {"RX": GateType.RX, "RY": GateType.RY, "RZ": GateType.RZ, "RXX": GateType.MS}


_HALF_PI = 1.5707963267948966
_QUARTER_PI = 0.7853981633974483


class IonQNativeConverter:
    """Convert UnifiedCircuit to IonQ native gate format

    Records are GPI, GPI2 (phase "phase" in radians) and MS (angle "angle" in radians, MS(theta)
    being exp(-i theta/2 XX)); with decomposition on, H, X, Y and CNOT are first rewritten into them.
    """

    @staticmethod
    def to_ionq_native(unified_circuit: UnifiedCircuit, optimize: bool = True) -> dict[str, Any]:
        """Convert UnifiedCircuit to IonQ native gate JSON format"""
        circuit = IonQNativeConverter._decompose_to_native(unified_circuit) if optimize else unified_circuit
        n_qubits = circuit.n_qubits
        records: list = []
        for gate in circuit.gates:
            record = IonQNativeConverter._gate_to_ionq_json(gate)
            if record:
                # Records go to hardware as they stand, so a stray index must fail here.
                used = gate.targets[:2] if gate.gate_type == GateType.CNOT else gate.targets
                _check_qubit_range(used, n_qubits)
                records.append(record)
        return {"qubits": n_qubits, "circuit": records}

    @staticmethod
    def _decompose_to_native(circuit: UnifiedCircuit) -> UnifiedCircuit:
        """Decompose standard gates to IonQ native gates"""
        native = UnifiedCircuit(circuit.n_qubits)
        for gate in circuit.gates:
            gate_type = gate.gate_type
            targets = gate.targets
            if gate_type == GateType.H:
                # H = GPI(0) GPI2(pi/2): a quarter turn about Y, then X.
                native.add_gate(GateType.GPI2, targets, parameters={"phi": _HALF_PI})
                native.add_gate(GateType.GPI, targets, parameters={"phi": 0})
            elif gate_type == GateType.X:
                native.add_gate(GateType.GPI, targets, parameters={"phi": 0})
            elif gate_type == GateType.Y:
                native.add_gate(GateType.GPI, targets, parameters={"phi": _HALF_PI})
            elif gate_type == GateType.CNOT:
                if len(targets) != 2:
                    raise ValueError(f"{gate_type} requires exactly 2 target qubits")
                control, target = targets
                # CNOT = RY(-pi/2)_c RX(-pi/2)_c RX(-pi/2)_t MS(pi/2) RY(pi/2)_c, up to phase.
                native.add_gate(GateType.GPI2, [control], parameters={"phi": _HALF_PI})
                native.add_gate(GateType.MS, [control, target], parameters={"angle": 2 * _QUARTER_PI})
                native.add_gate(GateType.GPI2, [control], parameters={"phi": np.pi})
                native.add_gate(GateType.GPI2, [target], parameters={"phi": np.pi})
                native.add_gate(GateType.GPI2, [control], parameters={"phi": -_HALF_PI})
            else:
                native.gates.append(gate)
        return native

    @staticmethod
    def _gate_to_ionq_json(gate: Gate) -> Optional[dict[str, Any]]:
        """Convert a gate to IonQ JSON format"""
        gate_type = gate.gate_type
        parameters = gate.parameters
        if gate_type == GateType.GPI or gate_type == GateType.GPI2:
            phi = parameters.get("phi", 0) if parameters else 0
            return {
                "gate": "gpi" if gate_type == GateType.GPI else "gpi2",
                "targets": gate.targets,
                "phase": float(phi),
            }
        if gate_type == GateType.MS:
            theta = parameters.get("angle", _QUARTER_PI) if parameters else _QUARTER_PI
            return {"gate": "ms", "targets": gate.targets, "angle": float(theta)}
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
