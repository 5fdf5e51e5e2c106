"""Framework-neutral circuit model: gate kinds, parameter and gate records, and ``UnifiedCircuit``.

Other subsystems append ``Gate`` records to ``UnifiedCircuit.gates`` directly and may reassign the
list, so every operation here reads the gate list as it stands; loops that index by qubit check the
range themselves instead of trusting ``add_gate``'s check.
"""

from __future__ import annotations

import copy as _copy
import decimal
import json
import numbers
from collections.abc import Iterable
from dataclasses import dataclass
from enum import Enum
from typing import Any, Optional, Union

from orvessa import _engine
from orvessa._angles import bound_value
from orvessa._checks import as_int, exactly, type_error
from orvessa._parameters import Parameter, stored_angle

__all__ = [
    "GateType",
    "Parameter",
    "Gate",
    "UnifiedCircuit",
]


class GateType(str, Enum):  # noqa: UP042 - members must format as "GateType.RX", not as StrEnum values
    """The seventeen gate kinds; each value is the member's own name ("RX").

    What a kind does is fixed by the converters, up to a global phase: RX/RY/RZ(angle) =
    exp(-i angle P/2); CNOT's targets are [control, target]; GPI(phi) = [[0, e^-i phi], [e^i phi, 0]];
    GPI2(phi) = [[1, -i e^-i phi], [-i e^i phi, 1]] / sqrt 2; MS(angle) = exp(-i angle/2 X(x)X), angle
    pi/4 by default; CCX and CSWAP are X and SWAP on their last target(s) under the other targets.
    ``controls`` are further control qubits: the gate acts when all of them are 1 (an X on [1] with
    controls [0] is a CNOT); they count as occupied qubits (range check, depth, commutation) and
    the IonQ native form refuses them. Under
    controls a kind's global phase matters; it is that of the kind's Cirq form, as in the engine
    (GPI2 holds X**0.5, MS is XX**(angle/pi)).
    """

    # Single-qubit gates
    H = "H"
    X = "X"
    Y = "Y"
    Z = "Z"
    S = "S"
    T = "T"
    RX = "RX"
    RY = "RY"
    RZ = "RZ"

    # Two-qubit gates
    CNOT = "CNOT"
    CZ = "CZ"
    SWAP = "SWAP"

    # IonQ native gates
    GPI = "GPI"
    GPI2 = "GPI2"
    MS = "MS"

    # Three-qubit gates
    CCX = "CCX"
    CSWAP = "CSWAP"

    # Messages show kinds as "GateType.RX", never as the bare value.
    def __str__(self) -> str:
        return f"{type(self).__name__}.{self.name}"

    def __format__(self, format_spec: str) -> str:
        return format(str(self), format_spec)


_SINGLE_QUBIT_GATES = frozenset(
    {
        GateType.H,
        GateType.X,
        GateType.Y,
        GateType.Z,
        GateType.S,
        GateType.T,
        GateType.RX,
        GateType.RY,
        GateType.RZ,
        GateType.GPI,
        GateType.GPI2,
    }
)
_TWO_QUBIT_GATES = frozenset({GateType.CNOT, GateType.CZ, GateType.SWAP, GateType.MS})


def _copy_list(value: Any, memo: dict) -> Any:
    """Deep copy of a qubit-index list that keeps lists shared inside a circuit shared.

    Indices are numbers, whose identity nothing depends on, so a plain list is copied shallowly.
    """
    key = id(value)
    found = memo.get(key)
    if found is not None:
        return found
    if type(value) is list:
        duplicate = value.copy()
        memo[key] = duplicate
        return duplicate
    return _copy.deepcopy(value, memo)


@dataclass(slots=True)
class Gate:
    """One gate application; the two-qubit kinds hold both qubits in ``targets`` (control first)."""

    gate_type: GateType
    targets: list[int]
    controls: Optional[list[int]] = None
    parameters: Optional[dict[str, Union[float, Parameter]]] = None
    name: Optional[str] = None

    def __post_init__(self) -> None:
        gate_type = self.gate_type
        if type(gate_type) is not GateType and isinstance(gate_type, str):  # a member is a str too
            self.gate_type = GateType(gate_type)
        # Indices are held as lists of Python ints, however given (an integer, a tuple, an array of
        # NumPy integers): every reader then joins, compares and writes them alike.
        targets = self.targets
        if type(targets) is list:  # the common case, checked in line: a gate is built per add_gate
            for qubit in targets:
                if type(qubit) is not int:
                    self.targets = _index_list(targets, "targets")
                    break
        else:
            self.targets = _index_list(targets, "targets")
        controls = self.controls
        if controls is not None:
            self.controls = _index_list(controls, "controls")
        self._validate_gate()

    def _validate_gate(self) -> None:
        gate_type = self.gate_type
        if type(gate_type) is not GateType:
            return
        if gate_type in _SINGLE_QUBIT_GATES:
            if len(self.targets) != 1:
                raise ValueError(f"{gate_type} requires exactly 1 target qubit")
        elif gate_type in _TWO_QUBIT_GATES and len(self.targets) != 2:
            raise ValueError(f"{gate_type} requires exactly 2 target qubits")

    def __deepcopy__(self, memo: dict) -> Gate:
        # Fields are copied as they stand, without re-validation, as a generic deep copy would.
        cls = type(self)
        duplicate = object.__new__(cls)
        memo[id(self)] = duplicate
        if cls is not Gate and getattr(self, "__dict__", None):
            duplicate.__dict__.update(_copy.deepcopy(self.__dict__, memo))
        duplicate.gate_type = self.gate_type
        targets = self.targets
        found = memo.get(id(targets))
        if found is None:
            found = _copy_list(targets, memo)
        duplicate.targets = found
        controls = self.controls
        duplicate.controls = None if controls is None else _copy_list(controls, memo)
        parameters = self.parameters
        if parameters is None:
            duplicate.parameters = None
        else:
            copied = memo.get(id(parameters))
            if copied is None:
                copied = {}
                memo[id(parameters)] = copied
                for key, value in parameters.items():
                    kind = type(value)
                    if kind is float or kind is int:
                        copied[key] = value
                    else:
                        copied[key] = memo.get(id(value)) or _copy.deepcopy(value, memo)
            duplicate.parameters = copied
        duplicate.name = self.name
        return duplicate

    def to_dict(self) -> dict[str, Any]:
        gate_type = self.gate_type
        data: dict[str, Any] = {
            "gate_type": gate_type.value if type(gate_type) is GateType else gate_type,
            "targets": self.targets,
        }
        if self.controls is not None:
            data["controls"] = self.controls
        if self.parameters is not None:
            data["parameters"] = {
                key: value.to_dict() if isinstance(value, Parameter) else value
                for key, value in self.parameters.items()
            }
        if self.name is not None:
            data["name"] = self.name
        return data

    @classmethod
    def from_dict(cls, data: dict[str, Any]) -> Gate:
        exactly(data, "data", dict)
        fields = dict(data)
        parameters = fields.get("parameters")
        if parameters is not None:
            fields["parameters"] = {
                key: (Parameter.from_dict(value) if isinstance(value, dict) and "name" in value else value)
                for key, value in parameters.items()
            }
        return cls(**fields)


def _qubits_of(gate: Gate) -> list[int]:
    """The qubits a gate occupies: its targets, then its controls (an integer control counts too)."""
    controls = gate.controls
    if controls is None:
        return gate.targets
    if isinstance(controls, numbers.Integral):
        return [*gate.targets, controls]
    if not controls:
        return gate.targets
    return [*gate.targets, *controls]


def _controls_of(gate: Gate) -> list[int]:
    """A gate's control qubits as a list: none and [] give [], an integer control a one-element list."""
    controls = gate.controls
    if controls is None:
        return []
    if isinstance(controls, numbers.Integral):
        return [controls]
    return list(controls)


# Targets each kind needs (0: any number), for records that skip ``Gate``'s own check.
_TARGET_COUNTS = {
    kind: 1 if kind in _SINGLE_QUBIT_GATES else 2 if kind in _TWO_QUBIT_GATES else 0 for kind in GateType
}


def _registered_parameters(
    parameters: dict[str, Any], registry: dict[str, Parameter], gate_type: Any
) -> dict[str, Any]:
    """A gate's own copy of a parameter map under ``add_gate``'s rule: text (or a kit's single
    symbol) names a shared symbol of the registry, a ``Parameter`` is kept (and registered when
    symbolic and new), a number is a fixed angle (a float, or an int when integral), and none, which
    is no value, leaves the key out (so every reader takes its default).

    No value is dropped otherwise: a complex or non-numeric value is a type error and any other symbolic
    expression a value error, both naming the gate and the parameter; the names this map would
    have registered are then taken out again.
    """
    processed: dict[str, Any] = {}
    new_names: list[str] = []
    try:
        for key, value in parameters.items():
            kind = type(value)
            if kind is float or kind is int:
                processed[key] = value
                continue
            if not isinstance(value, (str, Parameter)):
                if value is None:
                    continue  # no value: the key stays absent, so every reader takes its default
                value = stored_angle(value, gate_type, key)
            if isinstance(value, str):
                entry = registry.get(value)
                if entry is None:
                    entry = registry[value] = Parameter(value, None, True)
                    new_names.append(value)
                processed[key] = entry
            elif isinstance(value, Parameter):
                processed[key] = value
                if value.is_symbolic and value.name not in registry:
                    registry[value.name] = value
                    new_names.append(value.name)
            else:
                processed[key] = value
    except (TypeError, ValueError):
        for name in new_names:
            del registry[name]
        raise
    return processed


def _out_of_range(n_qubits: int) -> ValueError:
    return ValueError(f"Qubit indices must be in range [0, {n_qubits})")


def _index_list(qubits: Any, name: str) -> list[int]:
    """Qubit indices as a list of Python ints: an integer alone (NumPy's too) or a sequence of them
    (a list, a tuple, a range, a 1-d array). A list that holds Python ints already is returned
    itself. 1.5 or "1" would name no qubit, and truth values are refused as well (a ``TypeError``
    naming the argument)."""
    if type(qubits) is list:
        for qubit in qubits:
            if type(qubit) is not int:
                break
        else:
            return qubits
    elif isinstance(qubits, numbers.Integral) and not isinstance(qubits, bool):
        return [int(qubits)]
    elif getattr(qubits, "ndim", None) == 0 and getattr(qubits, "dtype", None) is not None:
        if qubits.dtype.kind in "iu":  # a 0-d integer array is one index, as a NumPy integer is
            return [int(qubits)]
    if isinstance(qubits, numbers.Number | str | bytes | dict) or not (
        hasattr(qubits, "__len__") and hasattr(qubits, "__getitem__")
    ):
        raise type_error(name, "int or list of int", qubits)
    try:
        items = list(qubits)
    except TypeError:
        raise type_error(name, "int or list of int", qubits) from None  # a 0-d array, say
    for qubit in items:
        if type(qubit) is not int and (not isinstance(qubit, numbers.Integral) or isinstance(qubit, bool)):
            raise type_error(name, "int", qubit)
    return [int(qubit) for qubit in items]


def _check_qubit_range(qubits: Iterable[int], n_qubits: int) -> None:
    """Refuse indices outside [0, n_qubits): a negative index must never wrap around a list."""
    for qubit in qubits:
        if qubit >= n_qubits or qubit < 0:
            raise _out_of_range(n_qubits)


def _json_default(value: Any) -> Any:
    # Real scalars of any kind (NumPy's, Decimal, a 0-d array or tensor a gate was built with
    # directly) are written as the numbers they are; arrays and other objects still fail as the
    # JSON writer's type error.
    if isinstance(value, numbers.Integral):
        return int(value)
    if isinstance(value, numbers.Real | decimal.Decimal):
        return float(value)
    if getattr(value, "ndim", None) == 0 and hasattr(value, "item"):
        number = value.item()
        if isinstance(number, numbers.Real) and not isinstance(number, bool):
            return number
    raise TypeError(f"Object of type {type(value).__name__} is not JSON serializable")


_INFINITY = float("inf")
_encode_text = json.encoder.encode_basestring_ascii


def _dumps_at(value: Any, level: int) -> str:
    """Any value as indented JSON text, shifted to start at nesting ``level``."""
    text = json.dumps(value, indent=2, default=_json_default)
    return text.replace("\n", "\n" + "  " * level) if level else text


def _value_text(value: Any, level: int) -> str:
    """JSON text of one value; the common exact types are written directly, the rest by ``json``."""
    kind = type(value)
    if kind is int:
        return int.__repr__(value)
    if kind is float:
        if value != value:
            return "NaN"
        if value in (_INFINITY, -_INFINITY):
            return "Infinity" if value > 0 else "-Infinity"
        return float.__repr__(value)
    if kind is str:
        return _encode_text(value)
    if value is None:
        return "null"
    if value is True:
        return "true"
    if value is False:
        return "false"
    if kind is dict and not value:
        return "{}"
    if kind is list and all(type(item) is int for item in value):
        if not value:
            return "[]"
        pad = "  " * (level + 1)
        items = ",\n".join([pad + int.__repr__(item) for item in value])
        return f"[\n{items}\n{'  ' * level}]"
    return _dumps_at(value, level)


def _parameter_text(entry: Parameter, level: int) -> str:
    pad = "  " * (level + 1)
    return (
        f'{{\n{pad}"name": {_value_text(entry.name, level + 1)},\n'
        f'{pad}"value": {_value_text(entry.value, level + 1)},\n'
        f'{pad}"is_symbolic": {_value_text(entry.is_symbolic, level + 1)}\n{"  " * level}}}'
    )


def _gate_parameters_text(parameters: dict, level: int) -> str:
    if not parameters:
        return "{}"
    if not all(type(key) is str for key in parameters):
        converted = {
            key: value.to_dict() if isinstance(value, Parameter) else value
            for key, value in parameters.items()
        }
        return _dumps_at(converted, level)
    pad = "  " * (level + 1)
    members = []
    for key, value in parameters.items():
        if type(value) is Parameter:
            text = _parameter_text(value, level + 1)
        elif isinstance(value, Parameter):
            text = _dumps_at(value.to_dict(), level + 1)
        else:
            text = _value_text(value, level + 1)
        members.append(f"{pad}{_encode_text(key)}: {text}")
    return "{\n" + ",\n".join(members) + "\n" + "  " * level + "}"


# Gates sit at nesting level 2 of the document; their text starts with a fixed head per kind.
_GATE_HEADS = {kind: f'{{\n      "gate_type": "{kind.value}",\n      "targets": ' for kind in GateType}


def _gate_text(gate: Gate, level: int) -> str:
    if type(gate) is not Gate:
        return _dumps_at(gate.to_dict(), level)
    gate_type = gate.gate_type
    targets = gate.targets
    head = _GATE_HEADS.get(gate_type) if level == 2 and type(gate_type) is GateType else None
    if head is not None and type(targets) is list and targets and all(type(q) is int for q in targets):
        text = head + "[\n        " + ",\n        ".join(map(int.__repr__, targets)) + "\n      ]"
    else:
        pad = "  " * (level + 1)
        kind = gate_type.value if type(gate_type) is GateType else gate_type
        text = (
            f'{{\n{pad}"gate_type": {_value_text(kind, level + 1)},\n'
            f'{pad}"targets": {_value_text(targets, level + 1)}'
        )
    pad = "  " * (level + 1)
    if gate.controls is not None:
        text += f',\n{pad}"controls": {_value_text(gate.controls, level + 1)}'
    if gate.parameters is not None:
        text += f',\n{pad}"parameters": {_gate_parameters_text(gate.parameters, level + 1)}'
    if gate.name is not None:
        text += f',\n{pad}"name": {_value_text(gate.name, level + 1)}'
    return text + "\n" + "  " * level + "}"


def _registry_text(registry: Any) -> str:
    """A parameter registry at nesting level 1."""
    if type(registry) is dict and all(
        type(name) is str and type(entry) is Parameter for name, entry in registry.items()
    ):
        members = [
            f"    {_encode_text(name)}: {_parameter_text(entry, 2)}" for name, entry in registry.items()
        ]
        return "{\n" + ",\n".join(members) + "\n  }"
    return _dumps_at({name: entry.to_dict() for name, entry in registry.items()}, 1)


_KINDS = tuple(GateType)
_KIND_HEADS = tuple(_GATE_HEADS[kind] for kind in _KINDS)


def _circuit_json(circuit: UnifiedCircuit) -> str:
    """The circuit document laid out exactly as ``json.dumps(circuit.to_dict(), indent=2)``.

    Written by hand because the standard encoder falls back to its slow pure-Python path whenever
    an indent is asked for. A gate list and a registry are written by the engine, which hands any
    gate of an unusual shape back to ``_gate_text``; anything unusual is still handed to ``json``
    so its rules apply.
    """
    gates = circuit.gates
    registry = circuit.parameters
    writers = _engine.passes
    if type(gates) is list:
        gates = writers.gates_json(gates, Gate, Parameter, _KINDS, _KIND_HEADS, _gate_text)
    elif gates:
        gates = "[\n" + ",\n".join(["    " + _gate_text(gate, 2) for gate in gates]) + "\n  ]"
    else:
        gates = "[]"
    if not registry:
        parameters = "{}"
    else:
        parameters = writers.registry_json(registry, Parameter)
        if parameters is None:
            parameters = _registry_text(registry)
    return (
        f'{{\n  "n_qubits": {_value_text(circuit.n_qubits, 1)},\n  "gates": {gates},\n'
        f'  "parameters": {parameters},\n  "metadata": {_value_text(circuit._metadata, 1)}\n}}'
    )


def _share_registry_records(gates: list[Gate], registry: dict[str, Parameter]) -> None:
    """Gates read from a document hold the registry's record wherever theirs has the same fields.

    The document writes a shared record once per use; sharing it again makes a read circuit bind
    like the one that was written. A record that differs from the registry's entry of its name was
    the gate's own, and stays so.
    """
    for gate in gates:
        parameters = gate.parameters
        if not parameters:
            continue
        for key, value in parameters.items():
            if type(value) is Parameter:
                entry = registry.get(value.name)
                if entry is not None and entry == value:
                    parameters[key] = entry


class UnifiedCircuit:
    """Framework-neutral circuit: qubit count, gates, shared parameter registry, metadata."""

    def __init__(self, n_qubits: int) -> None:
        n_qubits = as_int(n_qubits, "n_qubits")
        if n_qubits < 1:
            raise ValueError("Circuit must have at least 1 qubit")
        self.n_qubits: int = n_qubits
        self.gates: list[Gate] = []
        self.parameters: dict[str, Parameter] = {}
        self._metadata: dict[str, Any] = {}
        self._depth: Optional[int] = None

    def add_gate(
        self,
        gate_type: Union[GateType, str],
        targets: Union[int, list[int]],
        controls: Optional[Union[int, list[int]]] = None,
        parameters: Optional[dict[str, Any]] = None,
        name: Optional[str] = None,
    ) -> UnifiedCircuit:
        """Append one gate; text parameter values name shared symbolic registry entries."""
        if parameters is not None and type(parameters) is not dict:
            exactly(parameters, "parameters", dict, allow_none=True)
        if name is not None and type(name) is not str:
            name = exactly(name, "name", str, allow_none=True)
        if type(targets) is not list:
            targets = _index_list(targets, "targets")
        else:
            for qubit in targets:  # in line: the common list of Python ints needs no call
                if type(qubit) is not int:
                    targets = _index_list(targets, "targets")
                    break
        if controls is not None:
            controls = _index_list(controls, "controls")
        n_qubits = self.n_qubits
        for qubit in targets:
            if qubit >= n_qubits or qubit < 0:
                raise _out_of_range(n_qubits)
        if controls:
            for qubit in controls:
                if qubit >= n_qubits or qubit < 0:
                    raise _out_of_range(n_qubits)

        processed = (
            None if parameters is None else _registered_parameters(parameters, self.parameters, gate_type)
        )
        self.gates.append(Gate(gate_type, targets, controls, processed, name))
        self._depth = None
        return self

    def _append_gates(self, records: Iterable[Any]) -> UnifiedCircuit:
        """Appends gates as ``add_gate`` would, one after the other, for passes that rebuild whole
        circuits. A record is a ``Gate``, whose kind, targets, controls and parameters are added
        again (its name is not), or a (gate_type, targets, controls, parameters) tuple.

        A record of a known kind whose target count fits skips ``Gate``'s own checks, which it
        meets already; any other goes through the ``Gate`` constructor and its errors. On an error
        the records before it stay appended.
        """
        n_qubits = self.n_qubits
        registry = self.parameters
        append = self.gates.append
        new_gate = object.__new__
        target_counts = _TARGET_COUNTS
        try:
            for record in records:
                if isinstance(record, Gate):
                    gate_type = record.gate_type
                    targets = record.targets
                    controls = record.controls
                    parameters = record.parameters
                else:
                    gate_type, targets, controls, parameters = record
                if parameters is not None and type(parameters) is not dict:
                    exactly(parameters, "parameters", dict, allow_none=True)
                targets = _index_list(targets, "targets")
                for qubit in targets:
                    if qubit >= n_qubits or qubit < 0:
                        raise _out_of_range(n_qubits)
                if controls is not None:
                    controls = _index_list(controls, "controls")
                    for qubit in controls:
                        if qubit >= n_qubits or qubit < 0:
                            raise _out_of_range(n_qubits)
                if parameters is not None:
                    processed = parameters.copy()
                    for value in processed.values():
                        if type(value) is not float:
                            processed = _registered_parameters(parameters, registry, gate_type)
                            break
                    parameters = processed
                expected = target_counts.get(gate_type) if type(gate_type) is GateType else None
                if expected is None or (expected and len(targets) != expected):
                    append(Gate(gate_type, targets, controls, parameters))
                    continue
                gate = new_gate(Gate)
                gate.gate_type = gate_type
                gate.targets = targets
                gate.controls = controls
                gate.parameters = parameters
                gate.name = None
                append(gate)
        finally:
            self._depth = None
        return self

    def add_parameterized_layer(
        self,
        gate_type: Union[GateType, str],
        param_prefix: str,
        qubits: Optional[list[int]] = None,
    ) -> UnifiedCircuit:
        """One gate per qubit, each with the symbolic angle "{param_prefix}_{qubit}"."""
        exactly(param_prefix, "param_prefix", str)
        exactly(qubits, "qubits", list, allow_none=True)
        if qubits is None:
            qubits = list(range(self.n_qubits))
        for qubit in qubits:
            self.add_gate(gate_type, [qubit], parameters={"angle": f"{param_prefix}_{qubit}"})
        return self

    def add_entangling_layer(
        self,
        gate_type: Union[GateType, str] = GateType.CNOT,
        pattern: str = "linear",
    ) -> UnifiedCircuit:
        """Two-qubit gates over the pairs of a "linear", "circular" or "full" pattern."""
        exactly(pattern, "pattern", str)
        n = self.n_qubits
        if pattern == "linear":
            pairs = [[i, i + 1] for i in range(n - 1)]
        elif pattern == "circular":
            pairs = [[i, i + 1] for i in range(n - 1)]
            if n > 2:
                pairs.append([n - 1, 0])
        elif pattern == "full":
            pairs = [[i, j] for i in range(n) for j in range(i + 1, n)]
        else:
            raise ValueError(f"Unknown entanglement pattern: {pattern}")
        for pair in pairs:
            self.add_gate(gate_type, pair)
        return self

    @property
    def depth(self) -> int:
        """As-soon-as-possible layer count with unit gate time; cached until the next ``add_gate``."""
        if self._depth is not None:
            return self._depth
        n_qubits = self.n_qubits
        qubit_times = [0] * n_qubits
        for gate in self.gates:
            qubits = _qubits_of(gate)
            if len(qubits) == 1:
                qubit = qubits[0]
                if qubit >= n_qubits or qubit < 0:
                    raise _out_of_range(n_qubits)
                qubit_times[qubit] += 1
                continue
            for qubit in qubits:
                if qubit >= n_qubits or qubit < 0:
                    raise _out_of_range(n_qubits)
            ready_time = max([qubit_times[qubit] for qubit in qubits]) + 1
            for qubit in qubits:
                qubit_times[qubit] = ready_time
        depth = max(qubit_times, default=0)
        self._depth = depth
        return depth

    @property
    def n_parameters(self) -> int:
        return len(self.parameters)

    def get_parameter_names(self) -> list[str]:
        return list(self.parameters)

    def bind_parameters(self, values: dict[str, float]) -> UnifiedCircuit:
        """A deep copy whose registry entries named in ``values`` hold those values."""
        exactly(values, "values", dict)
        registry = self.parameters
        # Checked before the copy: a value is held as a float, as a parameter record holds it, and
        # what is no finite real number is refused naming the parameter. Other names bind nothing.
        bound = [
            (name, bound_value(value, name, "bind_parameters"))
            for name, value in values.items()
            if name in registry
        ]
        new_circuit = self.copy()
        registry = new_circuit.parameters
        for name, value in bound:
            entry = registry[name]
            entry.value = value
            entry.is_symbolic = False
        return new_circuit

    def _with_gates(self, gates: list[Gate], n_qubits: Optional[int] = None) -> UnifiedCircuit:
        """A new circuit (this width unless given, no metadata) holding ``gates`` and a copy of this
        registry: gates that keep this circuit's parameter records then bind by name in it too."""
        result = UnifiedCircuit(self.n_qubits if n_qubits is None else n_qubits)
        result.gates = gates
        result.parameters = dict(self.parameters)
        return result

    def copy(self) -> UnifiedCircuit:
        """Deep copy; objects shared inside the circuit (registry entries) stay shared in the copy."""
        return _copy.deepcopy(self)

    def __deepcopy__(self, memo: dict) -> UnifiedCircuit:
        # The generic deep copy, with the gate list walked directly: bind_parameters copies the
        # whole circuit before every execution of a parameterized circuit.
        duplicate = object.__new__(type(self))
        memo[id(self)] = duplicate
        for attribute, value in self.__dict__.items():
            if attribute == "gates" and type(value) is list:
                gates: list = []
                memo[id(value)] = gates
                for gate in value:
                    found = memo.get(id(gate))
                    if found is None:
                        found = gate.__deepcopy__(memo) if type(gate) is Gate else _copy.deepcopy(gate, memo)
                    gates.append(found)
                duplicate.__dict__[attribute] = gates
            else:
                duplicate.__dict__[attribute] = _copy.deepcopy(value, memo)
        return duplicate

    def to_dict(self) -> dict[str, Any]:
        return {
            "n_qubits": self.n_qubits,
            "gates": [gate.to_dict() for gate in self.gates],
            "parameters": {name: entry.to_dict() for name, entry in self.parameters.items()},
            "metadata": self._metadata,
        }

    def to_json(self) -> str:
        return _circuit_json(self)

    @classmethod
    def from_dict(cls, data: dict[str, Any]) -> UnifiedCircuit:
        exactly(data, "data", dict)
        circuit = cls(n_qubits=data["n_qubits"])
        registry = {name: Parameter.from_dict(entry) for name, entry in data["parameters"].items()}
        circuit.parameters = registry
        gates = [Gate.from_dict(entry) for entry in data["gates"]]
        if registry:
            _share_registry_records(gates, registry)
        circuit.gates = gates
        circuit._metadata = data["metadata"] if "metadata" in data else {}
        return circuit

    @classmethod
    def from_json(cls, json_str: str) -> UnifiedCircuit:
        exactly(json_str, "json_str", str)
        return cls.from_dict(json.loads(json_str))

    def __len__(self) -> int:
        return len(self.gates)

    def __repr__(self) -> str:
        return (
            f"UnifiedCircuit(n_qubits={self.n_qubits}, n_gates={len(self.gates)}, "
            f"n_parameters={self.n_parameters}, depth={self.depth})"
        )

    def __str__(self) -> str:
        lines = [
            "UnifiedCircuit:",
            f"  Qubits: {self.n_qubits}",
            f"  Gates: {len(self.gates)}",
            f"  Depth: {self.depth}",
            f"  Parameters: {self.n_parameters}",
        ]
        if self.parameters:
            lines.append("  Parameter names:")
            lines.extend(f"    - {name}" for name in sorted(self.parameters))
        return "\n".join(lines)
