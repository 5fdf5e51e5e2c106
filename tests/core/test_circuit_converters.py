import importlib
import json
import math
import random
import sys
from types import SimpleNamespace

import cirq
import numpy as np
import pytest
import qiskit
import sympy
from qiskit.circuit import Parameter as QiskitParameter
from qiskit.circuit.library import get_standard_gate_name_mapping
from qiskit.quantum_info import Operator

import orvessa.core as core
from orvessa.core import circuit_converters as converters
from orvessa.core.circuit_converters import CirqConverter, IonQNativeConverter, QiskitConverter
from orvessa.core.unified_circuit import Gate, GateType, Parameter, UnifiedCircuit
from support import circuits

PI = math.pi
HALF_PI = 1.5707963267948966
QUARTER_PI = 0.7853981633974483


def kinds_and_params(circuit):
    return [(g.gate_type, g.targets, g.parameters) for g in circuit.gates]


def per_qubit_sequences(circuit):
    """Gate sequence seen by each qubit: the order that any moment layout must keep."""
    sequences = {q: [] for q in range(circuit.n_qubits)}
    for gate in circuit.gates:
        params = {k: round(v, 9) for k, v in (gate.parameters or {}).items()}
        for qubit in gate.targets:
            sequences[qubit].append((gate.gate_type, tuple(gate.targets), tuple(sorted(params.items()))))
    return sequences


def qiskit_unitary(qiskit_circuit):
    return Operator(qiskit_circuit).reverse_qargs().data


# Unitaries ----------------------------------------------------------------------------------------


@pytest.mark.parametrize("seed", range(6))
def test_kit_circuits_have_the_model_unitary(seed, unitary_tools):
    circuit = unitary_tools.circuit(seed)
    expected = unitary_tools.reference(circuit)
    assert unitary_tools.same(cirq.unitary(circuit.to_cirq()), expected)
    assert unitary_tools.same(qiskit_unitary(circuit.to_qiskit()), expected)


@pytest.mark.parametrize("seed", range(4))
def test_reading_back_keeps_the_unitary(seed, unitary_tools):
    circuit = unitary_tools.circuit(seed)
    expected = unitary_tools.reference(circuit)
    from_cirq = UnifiedCircuit.from_cirq(circuit.to_cirq())
    from_qiskit = UnifiedCircuit.from_qiskit(circuit.to_qiskit())
    assert unitary_tools.same(unitary_tools.reference(from_cirq), expected)
    assert unitary_tools.same(unitary_tools.reference(from_qiskit), expected)


@pytest.mark.parametrize("seed", range(4))
def test_round_trips_keep_kinds_and_angles(seed, unitary_tools):
    kinds = [k for k in unitary_tools.convertible if k not in (GateType.GPI, GateType.GPI2)]
    circuit = unitary_tools.circuit(seed, kinds=kinds, n_gates=40)
    # Qiskit keeps the instruction order; Cirq's moments keep the order on every qubit.
    back = UnifiedCircuit.from_qiskit(circuit.to_qiskit())
    assert [(g.gate_type, g.targets) for g in back.gates] == [(g.gate_type, g.targets) for g in circuit.gates]
    for mine, theirs in zip(circuit.gates, back.gates, strict=True):
        if mine.parameters:
            assert theirs.parameters["angle"] == pytest.approx(mine.parameters["angle"], abs=1e-12)
    assert per_qubit_sequences(UnifiedCircuit.from_cirq(circuit.to_cirq())) == per_qubit_sequences(circuit)


def rebuilt_from_records(native):
    rebuilt = UnifiedCircuit(native["qubits"])
    for record in native["circuit"]:
        assert record["gate"] in ("gpi", "gpi2", "ms")
        key, value = ("angle", record["angle"]) if record["gate"] == "ms" else ("phi", record["phase"])
        rebuilt.add_gate(record["gate"].upper(), record["targets"], parameters={key: value})
    return rebuilt


@pytest.mark.parametrize("seed", range(4))
def test_ionq_native_records_have_the_model_unitary(seed):
    # Every kind, CCX and CSWAP with two and three controls included.
    circuit = circuits.random_circuit(seed, kinds=circuits.ALL_KINDS, n_qubits=4, n_gates=30)
    rebuilt = rebuilt_from_records(circuit.to_ionq_native())
    expected = circuits.reference_unitary(circuit)
    assert circuits.equal_up_to_phase(circuits.reference_unitary(rebuilt), expected)
    assert circuits.equal_up_to_phase(cirq.unitary(rebuilt.to_cirq()), expected)


@pytest.mark.parametrize("kind", circuits.ALL_KINDS)
def test_ionq_native_never_drops_a_gate(kind):
    circuit = UnifiedCircuit(3)
    targets = {GateType.CCX: [2, 0, 1], GateType.CSWAP: [1, 2, 0]}.get(kind, [2, 0])
    width = 1 if kind in circuits.CONTROLLABLE or kind in (GateType.GPI, GateType.GPI2) else len(targets)
    params = {"phi": 0.3} if kind in (GateType.GPI, GateType.GPI2) else {"angle": 0.7}
    circuit.add_gate(kind, targets[:width], parameters=params)
    records = circuit.to_ionq_native()["circuit"]
    assert records and circuits.equal_up_to_phase(
        circuits.reference_unitary(rebuilt_from_records({"qubits": 3, "circuit": records})),
        circuits.reference_unitary(circuit),
    )
    if kind not in (GateType.GPI, GateType.GPI2, GateType.MS, GateType.CNOT):
        with pytest.raises(ValueError, match=rf"^Gate 0 \({kind}\) has no IonQ native record"):
            circuit.to_ionq_native(optimize=False)


def test_reference_agrees_with_the_kits_on_each_kind(unitary_tools):
    for kind in unitary_tools.convertible:
        circuit = UnifiedCircuit(2)
        targets = [1, 0] if kind in (GateType.CNOT, GateType.CZ, GateType.SWAP, GateType.MS) else [1]
        params = {"phi": 0.3} if kind in (GateType.GPI, GateType.GPI2) else {"angle": 0.7}
        circuit.add_gate(kind, targets, parameters=params)
        kit_unitary = circuit.to_cirq().unitary(qubit_order=cirq.LineQubit.range(2))
        assert unitary_tools.same(kit_unitary, unitary_tools.reference(circuit)), kind


# Controlled gates ---------------------------------------------------------------------------------


def kit_unitaries(circuit):
    """Cirq's and Qiskit's unitaries of the converted circuit, both with qubit 0 most significant."""
    qubits = cirq.LineQubit.range(circuit.n_qubits)
    return circuit.to_cirq().unitary(qubit_order=qubits), qiskit_unitary(circuit.to_qiskit())


@pytest.mark.parametrize("seed", range(8))
def test_controlled_gates_convert_with_the_engine_unitary(seed, unitary_tools):
    circuit = unitary_tools.controlled_circuit(seed)
    expected = unitary_tools.engine(circuit)
    from_cirq, from_qiskit = kit_unitaries(circuit)
    assert unitary_tools.same(from_cirq, expected) and unitary_tools.same(from_qiskit, expected)


@pytest.mark.parametrize("kind", [k for k in GateType if k not in (GateType.CCX, GateType.CSWAP)])
@pytest.mark.parametrize("n_controls", [1, 2])
def test_every_kind_converts_under_controls(kind, n_controls, unitary_tools):
    # Phases that do not matter for a gate alone (GPI, GPI2 and MS in Qiskit) matter under a control.
    rng = random.Random(f"{kind}{n_controls}")
    circuit = UnifiedCircuit(4)
    for qubit in range(4):
        circuit.add_gate("RY", qubit, parameters={"angle": 0.3 + qubit})
    _, targets, controls, params = unitary_tools.controlled_gate(rng, [kind], 4, n_controls)
    circuit.add_gate(kind, targets, controls, params)
    expected = unitary_tools.engine(circuit)
    for unitary in kit_unitaries(circuit):
        assert unitary_tools.same(unitary, expected)


def described(gate):
    """A gate as kind, targets and sorted controls; CNOT and CZ are X and Z under their first qubit."""
    kind, targets, controls = gate.gate_type, list(gate.targets), list(gate.controls or [])
    if kind in (GateType.CNOT, GateType.CZ):
        kind = GateType.X if kind is GateType.CNOT else GateType.Z
        controls, targets = controls + targets[:1], targets[1:]
    angle = (gate.parameters or {}).get("angle")
    return kind, tuple(targets), tuple(sorted(controls)), None if angle is None else round(angle, 9)


def per_qubit_descriptions(circuit):
    sequences = {q: [] for q in range(circuit.n_qubits)}
    for gate in circuit.gates:
        for qubit in [*gate.targets, *(gate.controls or [])]:
            sequences[qubit].append(described(gate))
    return sequences


@pytest.mark.parametrize("seed", range(8))
def test_round_trips_keep_controls(seed, unitary_tools):
    circuit = unitary_tools.controlled_circuit(seed, n_gates=24)
    assert any(gate.controls for gate in circuit.gates)
    expected = unitary_tools.engine(circuit)
    from_qiskit = UnifiedCircuit.from_qiskit(circuit.to_qiskit())
    assert [described(g) for g in from_qiskit.gates] == [described(g) for g in circuit.gates]
    from_cirq = UnifiedCircuit.from_cirq(circuit.to_cirq())
    assert per_qubit_descriptions(from_cirq) == per_qubit_descriptions(circuit)
    assert unitary_tools.same(unitary_tools.engine(from_qiskit), expected)
    assert unitary_tools.same(unitary_tools.engine(from_cirq), expected)


def test_symbolic_angles_under_controls_stay_shared():
    circuit = (
        UnifiedCircuit(3)
        .add_gate("RX", 2, [0, 1], {"angle": "theta"})
        .add_gate("RZ", 0, 2, {"angle": "theta"})
    )
    for back in (
        UnifiedCircuit.from_cirq(circuit.to_cirq()),
        UnifiedCircuit.from_qiskit(circuit.to_qiskit()),
    ):
        assert back.get_parameter_names() == ["theta"]
        assert [(g.gate_type, g.targets, g.controls) for g in back.gates] == [
            (GateType.RX, [2], [0, 1]),
            (GateType.RZ, [0], [2]),
        ]
        assert (
            back.gates[0].parameters["angle"] is back.gates[1].parameters["angle"] is back.parameters["theta"]
        )
    bound = circuit.bind_parameters({"theta": 0.7})
    resolved = cirq.resolve_parameters(circuit.to_cirq(), {"theta": 0.7})
    assert cirq.allclose_up_to_global_phase(cirq.unitary(resolved), cirq.unitary(bound.to_cirq()))


# Cirq writing -------------------------------------------------------------------------------------


def test_to_cirq_uses_line_qubits_and_earliest_placement():
    circuit = (
        UnifiedCircuit(3).add_gate("H", 0).add_gate("CNOT", [0, 1]).add_gate("X", 2).add_gate("SWAP", [1, 2])
    )
    q = cirq.LineQubit.range(3)
    appended = cirq.Circuit()
    for op in (cirq.H(q[0]), cirq.CNOT(q[0], q[1]), cirq.X(q[2]), cirq.SWAP(q[1], q[2])):
        appended.append(op)
    assert circuit.to_cirq() == appended
    assert UnifiedCircuit(4).to_cirq() == cirq.Circuit()


@pytest.mark.parametrize("seed", range(3))
def test_to_cirq_places_operations_as_appending_would(seed, unitary_tools):
    circuit = unitary_tools.circuit(seed, n_gates=60)
    qubits = cirq.LineQubit.range(circuit.n_qubits)
    appended = cirq.Circuit()
    for gate in circuit.gates:
        converted = CirqConverter._convert_gate(gate, qubits, {})
        for op in converted if isinstance(converted, list) else [converted]:
            appended.append(op)
    assert circuit.to_cirq() == appended


def _placed_by_cirq(circuit):
    """Cirq's own placement of the gate-by-gate conversion: ``cirq.Circuit(operations)``."""
    qubits = cirq.LineQubit.range(circuit.n_qubits)
    symbols = {name: sympy.Symbol(name) for name, entry in circuit.parameters.items() if entry.is_symbolic}
    operations = []
    for gate in circuit.gates:
        converted = CirqConverter._convert_gate(gate, qubits, symbols)
        operations += [] if converted is None else converted if isinstance(converted, list) else [converted]
    return cirq.Circuit(operations)


def _same_moments(circuit, expected):
    """Equal circuits whose moments list the same operations in the same order."""
    assert circuit == expected
    assert [moment.operations for moment in circuit] == [moment.operations for moment in expected]


class _Labelled(Gate):
    __slots__ = ()


def _unusual_gates():
    return [
        Gate("X", [np.int64(1)]),
        Gate("CNOT", [np.int64(0), 2]),
        Gate("H", [0], controls=[]),
        Gate("H", [1], controls=2),
        Gate("X", [0], controls=np.array([1])),
        Gate("Y", [2], controls=()),
        Gate("H", [2], parameters={"angle": 0.5}),
        Gate("RY", [1], parameters={}),
        Gate("RZ", [0], parameters={"angle": np.float64(0.25), "phi": 2.0}),
        Gate("RX", [2], parameters={"angle": 3}),
        _Labelled("CZ", [0, 1]),
        Gate("GPI", [1], parameters={"phi": 0.3}),
        Gate("GPI2", [0]),
        Gate("MS", [1, 2], parameters={"angle": 0.5}),
        Gate("CCX", [0, 1, 2]),
        Gate("CSWAP", [2, 0, 1], name="fredkin"),
    ]


@pytest.mark.parametrize("seed", range(8))
def test_to_cirq_places_as_cirq_places_the_converted_operations(seed):
    circuit = circuits.random_controlled_circuit(seed, kinds=circuits.CONVERTIBLE, n_qubits=5, n_gates=40)
    circuit.add_parameterized_layer("RY", "p")
    circuit.add_gate("RX", 3, controls=[0], parameters={"angle": "p_1"})
    circuit.gates.extend(circuits.random_circuit(seed, kinds=circuits.ALL_KINDS, n_qubits=5).gates)
    circuit.gates.extend(_unusual_gates())
    rng = random.Random(seed)
    circuit.gates.extend(circuit.gates[rng.randrange(len(circuit.gates))] for _ in range(20))
    for converted in (circuit, circuit.bind_parameters({"p_0": 0.5, "p_2": -1.25})):
        _same_moments(converted.to_cirq(), _placed_by_cirq(converted))


def test_to_cirq_without_moment_from_ops(monkeypatch):
    monkeypatch.delattr(cirq.Moment, "from_ops")  # as in Cirq before 1.4
    circuit = circuits.random_controlled_circuit(5, kinds=circuits.CONVERTIBLE, n_qubits=4, n_gates=30)
    _same_moments(circuit.to_cirq(), _placed_by_cirq(circuit))


def test_to_cirq_keeps_cirq_checks_and_the_callers_setting():
    circuit = UnifiedCircuit(2).add_gate("H", 0)
    circuit.gates.append(Gate("CNOT", [1, 1]))
    with pytest.raises(ValueError, match="Duplicate qids"):
        circuit.to_cirq()
    assert cirq.__cirq_debug__.get()
    plain = circuits.random_controlled_circuit(3, kinds=circuits.CONVERTIBLE)
    with cirq.with_debug(False):
        _same_moments(plain.to_cirq(), _placed_by_cirq(plain))
        assert not cirq.__cirq_debug__.get()


@pytest.mark.parametrize(
    "kind, params, expected",
    [
        ("RX", {"angle": 0}, [cirq.rx(0)]),
        ("RY", {"angle": 0.5}, [cirq.ry(0.5)]),
        ("RX", None, []),
        ("RX", {}, []),
        ("RX", {"phi": 1.0}, []),
        ("RZ", {"angle": None}, []),
        ("GPI", None, [cirq.rz(0), cirq.X, cirq.rz(0)]),
        ("GPI2", {"phi": 0.4}, [cirq.rz(-0.4), cirq.XPowGate(exponent=0.5), cirq.rz(0.4)]),
        ("CCX", None, [cirq.X]),  # X on its last target, the other targets being controls
        ("S", None, [cirq.S]),
        ("T", {"angle": 1.0}, [cirq.T]),
    ],
)
def test_single_gate_forms(kind, params, expected):
    circuit = UnifiedCircuit(1).add_gate(kind, [0], parameters=params)
    q0 = cirq.LineQubit(0)
    assert list(circuit.to_cirq().all_operations()) == [gate.on(q0) for gate in expected]


def test_ms_defaults_and_controls():
    circuit = UnifiedCircuit(3).add_gate("MS", [0, 1]).add_gate("CNOT", [1, 2], controls=[0])
    q = cirq.LineQubit.range(3)
    assert list(circuit.to_cirq().all_operations()) == [
        cirq.XXPowGate(exponent=0.25).on(q[0], q[1]),
        cirq.TOFFOLI(q[0], q[1], q[2]),  # a CNOT under a further control
    ]


def test_symbolic_angles_become_sympy_symbols_and_binding_gives_numbers():
    circuit = UnifiedCircuit(1).add_gate("RX", 0, parameters={"angle": "theta"})
    op = next(circuit.to_cirq().all_operations())
    assert op.gate == cirq.rx(sympy.Symbol("theta"))
    bound = circuit.bind_parameters({"theta": 0.25})
    assert next(bound.to_cirq().all_operations()).gate == cirq.rx(0.25)
    resolved = cirq.resolve_parameters(circuit.to_cirq(), {"theta": 0.25})
    assert cirq.allclose_up_to_global_phase(cirq.unitary(resolved), cirq.unitary(bound.to_cirq()))


# Symbolic native kinds and bound values of any kind ----------------------------------------------

NATIVE_VALUES = {"a": 0.37, "b": -1.21}


def _symbolic_natives(controlled):
    circuit = UnifiedCircuit(3)
    for qubit in range(3):
        circuit.add_gate("RY", qubit, parameters={"angle": 0.3 + qubit})
    circuit.add_gate("MS", [0, 1], parameters={"angle": "a"}).add_gate("GPI", 2, parameters={"phi": "b"})
    circuit.add_gate("GPI2", 1, parameters={"phi": "a"}).add_gate("MS", [2, 0], parameters={"angle": "b"})
    if controlled:
        circuit.add_gate("MS", [1, 2], [0], {"angle": "b"}).add_gate("GPI2", 0, [2], {"phi": "b"})
        circuit.add_gate("GPI", 1, [0, 2], {"phi": "a"})
    return circuit


def _with_numbers(circuit, values):
    """The same gates with each parameter record replaced by its number in ``values``."""
    numbers = UnifiedCircuit(circuit.n_qubits)
    for gate in circuit.gates:
        parameters = {
            key: values[value.name] if isinstance(value, Parameter) else value
            for key, value in (gate.parameters or {}).items()
        }
        numbers.add_gate(gate.gate_type, gate.targets, gate.controls, parameters or None)
    return numbers


def _bound_in_the_kits(circuit, values):
    """Cirq's and Qiskit's unitaries of the symbolic exports, bound by the kits themselves."""
    exported = circuit.to_cirq()
    assert cirq.parameter_names(exported) == set(values)
    resolved = cirq.resolve_parameters(exported, values)
    written = circuit.to_qiskit()
    assert {parameter.name for parameter in written.parameters} == set(values)
    assigned = written.assign_parameters({p: values[p.name] for p in written.parameters})
    return resolved.unitary(qubit_order=cirq.LineQubit.range(circuit.n_qubits)), qiskit_unitary(assigned)


@pytest.mark.parametrize("controlled", [False, True])
def test_symbolic_native_kinds_leave_as_the_kits_symbols_and_bound_as_numbers(controlled, unitary_tools):
    circuit = _symbolic_natives(controlled)
    numbers = _with_numbers(circuit, NATIVE_VALUES)
    # Alone a gate is its matrix up to phase; under controls the model's phase counts (the engine's).
    expected = unitary_tools.engine(numbers) if controlled else unitary_tools.reference(numbers)
    for unitary in _bound_in_the_kits(circuit, NATIVE_VALUES):
        assert unitary_tools.same(unitary, expected)
    bound = circuit.bind_parameters(NATIVE_VALUES)
    assert not cirq.is_parameterized(bound.to_cirq()) and not bound.to_qiskit().parameters
    for unitary in kit_unitaries(bound):
        assert unitary_tools.same(unitary, expected)


@pytest.mark.parametrize(
    "kind, key, value, error",
    [("RX", "angle", math.nan, ValueError), ("GPI", "phi", math.inf, ValueError), ("MS", "angle", [0.5], TypeError),
     ("GPI2", "phi", 1j, TypeError), ("RZ", "angle", "nan record", ValueError)],
)  # fmt: skip
@pytest.mark.parametrize("convert", ["to_cirq", "to_qiskit"])
def test_kit_exits_refuse_values_that_are_no_finite_real_number(convert, kind, key, value, error):
    circuit = UnifiedCircuit(2).add_gate("H", 0)
    gate = Gate(kind, [0, 1] if kind == "MS" else [1], parameters={key: 0.5})
    if value == "nan record":
        value = Parameter("p", 0.5, False)
        value.value = math.nan  # assigned past the record's own check
    gate.parameters[key] = value  # held as it stands, past every check
    circuit.gates.append(gate)
    with pytest.raises(error, match=rf"GateType\.{kind}.*'{key}'"):
        getattr(circuit, convert)()


def _qiskit_symbolic_sources():
    from qiskit.circuit.library import n_local

    t, u = QiskitParameter("t"), QiskitParameter("u")
    pairs = qiskit.QuantumCircuit(3)
    pairs.h(0)
    pairs.rxx(t, 0, 1)
    pairs.ryy(u, 2, 1)
    pairs.rxx(u, 1, 2)
    return [pairs, n_local(3, "ry", "rxx", reps=1)]


@pytest.mark.parametrize("index", [0, 1])
def test_symbolic_qiskit_two_qubit_rotations_read_and_written_back_keep_their_operator(index):
    source = _qiskit_symbolic_sources()[index]
    values = {p.name: 0.4 + 0.3 * i for i, p in enumerate(source.parameters)}
    expected = qiskit_unitary(source.assign_parameters({p: values[p.name] for p in source.parameters}))
    circuit = UnifiedCircuit.from_qiskit(source)
    assert GateType.MS in {gate.gate_type for gate in circuit.gates}
    for unitary in _bound_in_the_kits(circuit, values):
        assert circuits.equal_up_to_phase(unitary, expected)


def _halves():
    """0.5 as each kind of real scalar a caller may bind."""
    import decimal
    import fractions

    import torch

    return [
        torch.tensor(0.5), torch.tensor(0.5, requires_grad=True), np.array(0.5), np.float32(0.5),
        decimal.Decimal("0.5"), fractions.Fraction(1, 2), sympy.Rational(1, 2), sympy.Float(0.5),
    ]  # fmt: skip


@pytest.mark.parametrize("value", _halves(), ids=lambda value: type(value).__name__)
def test_values_bound_of_any_real_kind_leave_by_every_exit(value, unitary_tools):
    circuit = UnifiedCircuit(2).add_gate("H", 0).add_gate("RX", 0, parameters={"angle": "t"})
    circuit.add_gate("MS", [0, 1], parameters={"angle": "t"}).add_gate("GPI", 1, parameters={"phi": "t"})
    circuit.add_gate("GPI2", 0, parameters={"phi": "t"}).add_gate("RZ", 1, [0], {"angle": "t"})
    bound = circuit.bind_parameters({"t": value})
    numbers = _with_numbers(circuit, {"t": 0.5})
    expected = unitary_tools.engine(numbers)
    for unitary in kit_unitaries(bound):
        assert unitary_tools.same(unitary, expected)
    assert unitary_tools.same(unitary_tools.engine(bound), expected)
    assert json.loads(bound.to_json())["parameters"]["t"] == {"name": "t", "value": 0.5, "is_symbolic": False}
    assert bound.to_ionq_native() == numbers.to_ionq_native()
    rebuilt = rebuilt_from_records(bound.to_ionq_native())
    assert unitary_tools.same(unitary_tools.reference(rebuilt), expected)


@pytest.mark.parametrize(
    "convert, error, gate",
    [("to_cirq", IndexError, Gate("X", [1])), ("to_cirq", IndexError, Gate("X", [-1])),
     ("to_cirq", IndexError, Gate("CCX", [0, 2])), ("to_qiskit", ValueError, Gate("H", [1])),
     ("to_qiskit", ValueError, Gate("H", [-1])), ("to_qiskit", ValueError, Gate("MS", [0, -1])),
     ("to_cirq", IndexError, Gate("X", [0], controls=[1])), ("to_cirq", IndexError, Gate("X", [0], controls=-1)),
     ("to_qiskit", ValueError, Gate("X", [0], controls=[1])), ("to_qiskit", ValueError, Gate("GPI", [0], controls=[-1]))],
)  # fmt: skip
def test_kit_conversions_refuse_indices_outside_the_circuit(convert, error, gate):
    circuit = UnifiedCircuit(1)
    circuit.gates.append(gate)
    with pytest.raises(error, match=r"^Qubit indices must be in range \[0, 1\)$"):
        getattr(circuit, convert)()


def test_convert_gate_argument_kinds():
    qubits = cirq.LineQubit.range(1)
    with pytest.raises(TypeError, match="'qubits'"):
        CirqConverter._convert_gate(Gate("H", [0]), tuple(qubits), {})
    with pytest.raises(TypeError, match="'cirq_params'"):
        CirqConverter._convert_gate(Gate("H", [0]), qubits, [])
    with pytest.raises(ValueError, match="CSWAP needs at least 2 target qubit"):
        CirqConverter._convert_gate(Gate("CSWAP", [0]), qubits, {})
    assert list(CirqConverter.GATE_MAP) == [
        GateType.H, GateType.X, GateType.Y, GateType.Z, GateType.S, GateType.T, GateType.CNOT, GateType.CZ, GateType.SWAP,
    ]  # fmt: skip


# Cirq reading -------------------------------------------------------------------------------------


def test_from_cirq_numbers_used_qubits_in_order():
    q2, q5 = cirq.LineQubit(2), cirq.LineQubit(5)
    circuit = UnifiedCircuit.from_cirq(cirq.Circuit([cirq.H(q5), cirq.CNOT(q5, q2)]))
    assert circuit.n_qubits == 2 and kinds_and_params(circuit) == [
        (GateType.H, [1], None),
        (GateType.CNOT, [1, 0], None),
    ]
    assert circuit.parameters == {} and circuit._metadata == {}
    assert circuit.to_cirq().all_qubits() == frozenset(cirq.LineQubit.range(2))


def test_idle_qubits_are_not_read_back():
    circuit = UnifiedCircuit(3).add_gate("X", 0).add_gate("Y", 2)
    back = UnifiedCircuit.from_cirq(circuit.to_cirq())
    assert back.n_qubits == 2 and [g.targets for g in back.gates] == [[0], [1]]


def test_measurements_and_empty_circuits():
    q = cirq.LineQubit(0)
    assert UnifiedCircuit.from_cirq(cirq.Circuit(cirq.measure(q))).gates == []
    with pytest.raises(ValueError, match="Circuit must have at least 1 qubit"):
        UnifiedCircuit.from_cirq(cirq.Circuit())


@pytest.mark.parametrize(
    "gate, kind, params",
    [
        (cirq.rx(0.3), GateType.RX, {"angle": 0.3}),
        (cirq.ry(-1.2), GateType.RY, {"angle": -1.2}),
        (cirq.rz(2.0), GateType.RZ, {"angle": 2.0}),
        (cirq.S, GateType.S, None),
        (cirq.T, GateType.T, None),
        (cirq.Z, GateType.Z, None),
        (cirq.X**-1, GateType.X, None),
        (cirq.X**0.5, GateType.RX, {"angle": HALF_PI}),
        (cirq.Y**0.25, GateType.RY, {"angle": QUARTER_PI}),
        (cirq.Z**-0.5, GateType.RZ, {"angle": -HALF_PI}),
        (cirq.PhasedXPowGate(phase_exponent=0.25), GateType.GPI, {"phi": QUARTER_PI}),
        (cirq.PhasedXPowGate(phase_exponent=0.5, exponent=0.5), GateType.GPI2, {"phi": HALF_PI}),
        (cirq.rx(sympy.Symbol("a")), GateType.RX, "a"),
    ],
)
def test_reading_cirq_single_qubit_gates(gate, kind, params):
    circuit = UnifiedCircuit.from_cirq(cirq.Circuit(gate.on(cirq.LineQubit(0))))
    (read,) = circuit.gates
    assert read.gate_type is kind
    if params == "a":
        assert read.parameters["angle"] is circuit.parameters["a"] and circuit.parameters["a"].is_symbolic
        return
    if params is None:
        assert read.parameters is None
    else:
        assert read.parameters == pytest.approx(params)
    assert cirq.allclose_up_to_global_phase(cirq.unitary(circuit.to_cirq()), cirq.unitary(gate))


def test_symbols_read_from_cirq_are_shared_and_bindable():
    a = sympy.Symbol("a")
    q = cirq.LineQubit.range(2)
    circuit = UnifiedCircuit.from_cirq(cirq.Circuit([cirq.rz(a).on(q[0]), cirq.ry(a).on(q[1])]))
    assert circuit.n_parameters == 1
    assert circuit.gates[0].parameters["angle"] is circuit.gates[1].parameters["angle"]
    bound = circuit.bind_parameters({"a": 0.5})
    expected = cirq.resolve_parameters(circuit.to_cirq(), {"a": 0.5})
    assert cirq.allclose_up_to_global_phase(cirq.unitary(bound.to_cirq()), cirq.unitary(expected))


@pytest.mark.parametrize(
    "operation, read",
    [
        (cirq.CZ, [(GateType.CZ, [0, 1], None)]),
        (cirq.SWAP, [(GateType.SWAP, [0, 1], None)]),
        (cirq.XXPowGate(exponent=0.5), [(GateType.MS, [0, 1], {"angle": pytest.approx(HALF_PI)})]),
    ],
)
def test_reading_cirq_multi_qubit_gates(operation, read):
    qubits = cirq.LineQubit.range(cirq.num_qubits(operation))
    circuit = UnifiedCircuit.from_cirq(cirq.Circuit(operation.on(*qubits)))
    assert kinds_and_params(circuit) == read


def with_controls(circuit):
    return [(g.gate_type, g.targets, g.controls, g.parameters) for g in circuit.gates]


@pytest.mark.parametrize(
    "gate, read",
    [
        (cirq.CCX, (GateType.X, [2], [0, 1], None)),
        (cirq.CCZ, (GateType.Z, [2], [0, 1], None)),
        (cirq.FREDKIN, (GateType.SWAP, [1, 2], [0], None)),
        (cirq.CZ**0.5, (GateType.S, [1], [0], None)),
        (cirq.CCZ**0.25, (GateType.T, [2], [0, 1], None)),
        (cirq.CNOT**0.5, (GateType.GPI2, [1], [0], {"phi": 0.0})),  # X**0.5 exactly, not RX(pi/2)
        (cirq.ControlledGate(cirq.H), (GateType.H, [1], [0], None)),
        (cirq.ControlledGate(cirq.rx(0.3), num_controls=3), (GateType.RX, [3], [0, 1, 2], {"angle": 0.3})),
        (cirq.ControlledGate(cirq.CNOT), (GateType.CNOT, [1, 2], [0], None)),
        (cirq.ControlledGate(cirq.ControlledGate(cirq.Y)), (GateType.Y, [2], [0, 1], None)),
        (cirq.ControlledGate(cirq.XXPowGate(exponent=0.5)), (GateType.MS, [1, 2], [0], {"angle": HALF_PI})),
        (cirq.ControlledGate(cirq.PhasedXPowGate(phase_exponent=0.25)), (GateType.GPI, [1], [0], {"phi": QUARTER_PI})),
        # Under a control a global phase becomes relative: these have no model kind of their own and
        # are decomposed (by Cirq, or by their unitary), controls on 0 standing between X gates.
        (cirq.ControlledGate(cirq.X**0.3), None),
        (cirq.ControlledGate(cirq.XPowGate(exponent=1, global_shift=0.5)), None),
        (cirq.ControlledGate(cirq.XXPowGate(exponent=0.5, global_shift=0.1)), None),
        (cirq.ControlledGate(cirq.H, control_values=[0]), None),
        (cirq.ControlledGate(cirq.H, control_values=[(0, 1)]), None),
        (cirq.ControlledGate(cirq.MatrixGate(np.eye(2))), None),
    ],
)  # fmt: skip
def test_reading_cirq_controlled_gates(gate, read):
    qubits = cirq.LineQubit.range(cirq.num_qubits(gate))
    source = cirq.Circuit(gate.on(*qubits))
    circuit = UnifiedCircuit.from_cirq(source)
    if read is None:
        assert circuits.equal_up_to_phase(circuits.engine_unitary(circuit), cirq.unitary(source))
        return
    (found,) = with_controls(circuit)
    assert found[:3] == read[:3] and found[3] == (read[3] if read[3] is None else pytest.approx(read[3]))
    assert cirq.allclose_up_to_global_phase(
        circuit.to_cirq().unitary(qubit_order=qubits), cirq.unitary(source)
    )


class NamedRotation(cirq.Gate):
    """A gate known only by its name, as some kits label rotations."""

    def __init__(self, name, exponent=None):
        self._gate_name = name
        if exponent is not None:
            self.exponent = exponent

    def _num_qubits_(self):
        return 1


@pytest.mark.parametrize(
    "gate, kind, angle",
    [(NamedRotation("Rx", 0.5), GateType.RX, HALF_PI), (NamedRotation("MyRy"), GateType.RY, PI), (NamedRotation("Rz", 1), GateType.RZ, PI)],
)  # fmt: skip
def test_named_rotations_are_read_by_name(gate, kind, angle):
    circuit = UnifiedCircuit(1)
    CirqConverter._add_cirq_operation(circuit, gate.on(cirq.LineQubit(0)), [0])
    assert kinds_and_params(circuit) == [(kind, [0], {"angle": pytest.approx(angle)})]


def test_add_cirq_operation_needs_a_list():
    with pytest.raises(TypeError, match="'qubits'"):
        CirqConverter._add_cirq_operation(UnifiedCircuit(1), cirq.X(cirq.LineQubit(0)), (0,))


# Qiskit -------------------------------------------------------------------------------------------


def test_to_qiskit_shares_one_parameter_per_name():
    circuit = (
        UnifiedCircuit(2)
        .add_gate("RX", 0, parameters={"angle": "theta"})
        .add_gate("RX", 1, parameters={"angle": "theta"})
    )
    qiskit_circuit = circuit.to_qiskit()
    assert qiskit_circuit.num_clbits == 0 and len(qiskit_circuit.parameters) == 1
    first, second = (instruction.operation.params[0] for instruction in qiskit_circuit.data)
    assert first == second and first.name == "theta"  # one parameter (same identity key)
    bound = circuit.bind_parameters({"theta": 0.5}).to_qiskit()
    assert len(bound.parameters) == 0 and [i.operation.params for i in bound.data] == [[0.5], [0.5]]


@pytest.mark.parametrize(
    "kind, targets, params, instructions",
    [
        ("RX", [2], {"angle": 0.5}, [("rx", [0.5], [2])]),
        ("RX", [2], {"phi": 0.5}, []),
        ("GPI", [0], {"phi": 0.3}, [("rz", [-0.3], [0]), ("rx", [PI], [0]), ("rz", [0.3], [0])]),
        ("GPI2", [1], None, [("rz", [0], [1]), ("rx", [HALF_PI], [1]), ("rz", [0], [1])]),
        ("MS", [2, 0], None, [("rxx", [QUARTER_PI], [2, 0])]),
        ("CNOT", [1, 0], None, [("cx", [], [1, 0])]),
        ("CCX", [0, 1, 2], None, [("ccx", [], [0, 1, 2])]),
        ("CSWAP", [2, 0, 1], None, [("cswap", [], [2, 0, 1])]),
    ],
)
def test_qiskit_gate_forms(kind, targets, params, instructions):
    qiskit_circuit = UnifiedCircuit(3).add_gate(kind, targets, parameters=params).to_qiskit()
    found = [
        (
            i.operation.name,
            [float(p) for p in i.operation.params],
            [qiskit_circuit.find_bit(q).index for q in i.qubits],
        )
        for i in qiskit_circuit.data
    ]
    assert found == instructions


def test_qiskit_convert_gate_needs_a_plain_map():
    class Mapping(dict):
        pass

    with pytest.raises(TypeError, match="'qiskit_params'"):
        QiskitConverter._convert_gate(qiskit.QuantumCircuit(1), Gate("H", [0]), Mapping())


def test_from_qiskit_reads_the_supported_instructions():
    source = qiskit.QuantumCircuit(3, 1)
    source.cx(1, 0)
    source.barrier()
    source.rx(0.25, 2)
    source.rxx(0.4, 0, 2)
    source.ccx(0, 1, 2)
    source.sdg(0)
    source.measure(0, 0)
    source.s(1)
    circuit = UnifiedCircuit.from_qiskit(source)
    assert circuit.n_qubits == 3
    assert kinds_and_params(circuit) == [
        (GateType.CNOT, [1, 0], None),
        (GateType.RX, [2], {"angle": 0.25}),
        (GateType.MS, [0, 2], {"angle": 0.4}),
        (GateType.X, [2], None),
        (GateType.RZ, [0], {"angle": -HALF_PI}),  # S-dagger, up to a global phase
        (GateType.S, [1], None),
    ]
    assert circuit.gates[3].controls == [0, 1]
    assert UnifiedCircuit.from_qiskit(qiskit.QuantumCircuit(2)).gates == []


def test_qiskit_symbols_become_circuit_parameters():
    source = qiskit.QuantumCircuit(1)
    theta = QiskitParameter("theta")
    source.ry(theta, 0)
    source.rz(theta, 0)
    circuit = UnifiedCircuit.from_qiskit(source)
    assert circuit.get_parameter_names() == ["theta"]
    assert (
        circuit.gates[0].parameters["angle"]
        is circuit.parameters["theta"]
        is circuit.gates[1].parameters["angle"]
    )
    source.rx(2 * theta, 0)  # an expression has no model form
    with pytest.raises(ValueError, match=r"^Qiskit operation 2 \(rx on qubits \[0\]\): .*2\*theta"):
        UnifiedCircuit.from_qiskit(source)


def test_add_qiskit_instruction_names_and_arguments():
    circuit = UnifiedCircuit(2)
    QiskitConverter._add_qiskit_instruction(circuit, SimpleNamespace(name="cnot", params=[]), [0, 1])
    QiskitConverter._add_qiskit_instruction(circuit, SimpleNamespace(name="rz", params=[]), [1])
    assert kinds_and_params(circuit) == [(GateType.CNOT, [0, 1], None), (GateType.RZ, [1], {"angle": 0})]
    with pytest.raises(TypeError, match="'qubits'"):
        QiskitConverter._add_qiskit_instruction(circuit, SimpleNamespace(name="h", params=[]), (0,))


def test_from_qiskit_reads_controlled_gates_with_all_controls_on_one():
    from qiskit.circuit.library import C3XGate, HGate, RXXGate

    source = qiskit.QuantumCircuit(4)
    source.mcx([0, 1, 2], 3)
    source.append(C3XGate(), [3, 2, 1, 0])
    source.ccz(0, 1, 2)
    source.ch(1, 0)
    source.crx(0.3, 0, 1)
    source.cswap(0, 1, 2)
    source.cs(2, 3)
    source.append(HGate().control(2, annotated=False), [3, 0, 1])
    read = UnifiedCircuit.from_qiskit(source)
    assert with_controls(read) == [
        (GateType.X, [3], [0, 1, 2], None),
        (GateType.X, [0], [3, 2, 1], None),
        (GateType.Z, [2], [0, 1], None),
        (GateType.H, [0], [1], None),
        (GateType.RX, [1], [0], {"angle": 0.3}),
        (GateType.SWAP, [1, 2], [0], None),
        (GateType.S, [3], [2], None),
        (GateType.H, [1], [3, 0], None),
    ]
    # Controls on 0 stand between X gates; a controlled phase is a controlled RZ and an RZ on the
    # control; RXX, which is MS only up to a phase, is rewritten by Qiskit.
    more = qiskit.QuantumCircuit(4)
    more.h(range(4))
    more.cx(0, 1, ctrl_state=0)
    more.append(HGate().control(2, ctrl_state=1, annotated=False), [0, 1, 2])
    more.cp(0.2, 0, 1)
    more.csdg(0, 1)
    more.append(RXXGate(0.3).control(1, annotated=False), [0, 1, 2])
    read = UnifiedCircuit.from_qiskit(more)
    assert with_controls(read)[4:8] == [
        (GateType.X, [0], None, None),
        (GateType.X, [1], [0], None),
        (GateType.X, [0], None, None),
        (GateType.X, [1], None, None),
    ]
    assert circuits.equal_up_to_phase(circuits.engine_unitary(read), qiskit_unitary(more))
    assert circuits.equal_up_to_phase(
        circuits.engine_unitary(UnifiedCircuit.from_qiskit(source)), qiskit_unitary(source)
    )


@pytest.mark.parametrize(
    "kind, targets, controls, params, instructions",
    [
        ("X", [2], [0], None, [("cx", [0, 2])]),
        ("X", [2], [1, 0], None, [("ccx", [1, 0, 2])]),
        ("CNOT", [1, 2], 0, None, [("ccx", [0, 1, 2])]),
        ("RY", [0], [2], {"angle": 0.5}, [("cry", [2, 0])]),
        ("H", [2], [], None, [("h", [2])]),
        ("GPI", [1], [0], {"phi": 0.3}, [("crz", [0, 1]), ("cx", [0, 1]), ("crz", [0, 1])]),
        ("GPI2", [1], [0], None, [("crz", [0, 1]), ("ch", [0, 1]), ("cs", [0, 1]), ("ch", [0, 1]), ("crz", [0, 1])]),
        ("RX", [1], [0], None, []),
        ("CCX", [0, 1, 2], [3], None, [("mcx", [0, 1, 3, 2])]),
    ],
)  # fmt: skip
def test_qiskit_forms_of_controlled_gates(kind, targets, controls, params, instructions):
    qiskit_circuit = UnifiedCircuit(4).add_gate(kind, targets, controls, params).to_qiskit()
    found = [
        (i.operation.name, [qiskit_circuit.find_bit(q).index for q in i.qubits]) for i in qiskit_circuit.data
    ]
    assert found == instructions


# IonQ native --------------------------------------------------------------------------------------


@pytest.mark.parametrize("controls", [[1], 1, 0, [0, 1]])
@pytest.mark.parametrize("optimize", [True, False])
def test_ionq_native_records_alone_refuse_controlled_gates(controls, optimize):
    circuit = UnifiedCircuit(3).add_gate("GPI", 2, parameters={"phi": 0.1})
    circuit.gates.append(Gate("X", [2], controls=controls, name="flip"))
    if optimize:  # the decomposition rewrites controlled gates (checked in test_ionq_native.py)
        assert "ms" in [r["gate"] for r in circuit.to_ionq_native(optimize)["circuit"]]
    else:
        with pytest.raises(
            ValueError, match=r"^Gate 1 'flip' \(GateType\.X\) has control qubits \["
        ) as raised:
            circuit.to_ionq_native(optimize)
        assert "IonQ native records have no controlled gates" in str(raised.value)
    circuit.gates[1] = Gate("GPI", [2], controls=[])  # no controls at all
    assert [r["gate"] for r in circuit.to_ionq_native(optimize)["circuit"]] == ["gpi", "gpi"]


def test_ionq_native_records():
    circuit = UnifiedCircuit(3).add_gate("H", 0).add_gate("X", 2).add_gate("Y", 1).add_gate("CNOT", [0, 1])
    records = circuit.to_ionq_native()["circuit"]
    assert records[:4] == [
        {"gate": "gpi2", "targets": [0], "phase": HALF_PI},
        {"gate": "gpi", "targets": [0], "phase": 0.0},
        {"gate": "gpi", "targets": [2], "phase": 0.0},
        {"gate": "gpi", "targets": [1], "phase": HALF_PI},
    ]
    assert [r["gate"] for r in records[4:]] == ["gpi2", "ms", "gpi2", "gpi2", "gpi2"]
    assert records[5] == {"gate": "ms", "targets": [0, 1], "angle": HALF_PI}
    assert list(records[0]) == ["gate", "targets", "phase"]


def test_ionq_native_without_decomposition():
    circuit = UnifiedCircuit(2).add_gate("CNOT", [0, 1]).add_gate("GPI", 1, parameters={"phi": 0.25})
    circuit.add_gate("MS", [1, 0]).add_gate("GPI2", 0, parameters={"angle": 1.0})
    assert circuit.to_ionq_native(optimize=0) == {
        "qubits": 2,
        "circuit": [
            {"gate": "cnot", "control": 0, "target": 1},
            {"gate": "gpi", "targets": [1], "phase": 0.25},
            {"gate": "ms", "targets": [1, 0], "angle": QUARTER_PI},
            {"gate": "gpi2", "targets": [0], "phase": 0.0},
        ],
    }


def test_ionq_native_tracks_z_rotations_as_phases():
    circuit = UnifiedCircuit(2).add_gate("RZ", 0, parameters={"angle": 0.5}).add_gate("S", 0)
    circuit.add_gate("GPI2", 0, parameters={"phi": 0.25}).add_gate("T", 1).add_gate("MS", [0, 1])
    records = circuit.to_ionq_native()["circuit"]
    # The pending rotation shifts the next phase; before MS it is realised as GPI(0) then GPI(z/2).
    assert records == [
        {"gate": "gpi2", "targets": [0], "phase": pytest.approx(0.25 - 0.5 - HALF_PI)},
        {"gate": "gpi", "targets": [0], "phase": 0.0},
        {"gate": "gpi", "targets": [0], "phase": pytest.approx((0.5 + HALF_PI) / 2)},
        {"gate": "gpi", "targets": [1], "phase": 0.0},
        {"gate": "gpi", "targets": [1], "phase": pytest.approx(QUARTER_PI / 2)},
        {"gate": "ms", "targets": [0, 1], "angle": QUARTER_PI},
    ]


def test_ionq_native_shares_and_keeps_the_input():
    circuit = (
        UnifiedCircuit(2)
        .add_gate("X", 0)
        .add_gate("GPI", 1, parameters={"phi": 1.0})
        .add_gate("RZ", 0, parameters={"angle": 0.1})
    )
    before = circuit.to_json()
    native = IonQNativeConverter._decompose_to_native(circuit)
    assert native.gates[1] is circuit.gates[1] and len(native.gates) == 4  # RZ: two GPI at the end
    assert native.gates[0].targets is circuit.gates[0].targets and native._metadata == {}
    records = circuit.to_ionq_native()["circuit"]
    assert (
        records[0]["targets"] is circuit.gates[0].targets
        and records[1]["targets"] is circuit.gates[1].targets
    )
    assert circuit.to_json() == before


@pytest.mark.parametrize("value", [Parameter("p", None, True), "p"])
@pytest.mark.parametrize("kind, key", [("GPI", "phi"), ("RX", "angle"), ("RZ", "angle")])
def test_ionq_native_refuses_unbound_parameter_records(value, kind, key):
    circuit = UnifiedCircuit(1).add_gate(kind, 0, parameters={key: value})
    with pytest.raises(TypeError, match=f"'{key}' must be a number"):
        circuit.to_ionq_native()
    # Bound, the value is used (test_ionq_native.py checks the records).
    assert circuit.bind_parameters({"p": 0.5}).to_ionq_native()["circuit"]


def test_ionq_native_takes_real_scalars_held_by_a_gate_and_names_what_is_no_number():
    import torch

    circuit = UnifiedCircuit(2)
    circuit.gates.append(Gate("GPI", [0], parameters={"phi": torch.tensor(0.5)}))
    circuit.gates.append(Gate("MS", [0, 1], parameters={"angle": np.array(0.25)}))
    expected = UnifiedCircuit(2).add_gate("GPI", 0, parameters={"phi": 0.5})
    expected.add_gate("MS", [0, 1], parameters={"angle": 0.25})
    for optimize in (True, False):
        assert circuit.to_ionq_native(optimize) == expected.to_ionq_native(optimize)
    circuit.gates.append(Gate("GPI2", [1], parameters={"phi": 1j}))
    for optimize in (True, False):
        with pytest.raises(
            TypeError, match=r"Gate 2 \(GateType\.GPI2\): 'phi' must be a real number"
        ) as raised:
            circuit.to_ionq_native(optimize)
        assert "bind" not in str(raised.value)


def test_ionq_native_refuses_non_finite_angles():
    circuit = UnifiedCircuit(1).add_gate("RY", 0, parameters={"angle": math.nan})
    with pytest.raises(ValueError, match=r"^Gate 0 \(GateType\.RY\): 'angle' must be a finite angle"):
        circuit.to_ionq_native()


@pytest.mark.parametrize("gate", [Gate("MS", [0, 2]), Gate("GPI", [-1]), Gate("H", [4])])
def test_ionq_native_refuses_indices_outside_the_circuit(gate):
    circuit = UnifiedCircuit(2)
    circuit.gates.append(gate)
    with pytest.raises(ValueError, match=r"Qubit indices must be in range \[0, 2\)"):
        circuit.to_ionq_native()


def test_ionq_native_cnot_needs_two_targets():
    circuit = UnifiedCircuit(3)
    circuit.gates.append(Gate("CNOT", [0, 1]))
    circuit.gates[0].targets = [0, 1, 2]
    with pytest.raises(ValueError, match="requires exactly 2"):
        circuit.to_ionq_native()
    assert circuit.to_ionq_native(False)["circuit"] == [{"gate": "cnot", "control": 0, "target": 1}]


# Module loading and attached methods --------------------------------------------------------------


@pytest.fixture
def reload_converters():
    # Afterwards the module holds its original objects again: modules that imported its classes
    # before the reload (the gate decomposer, say) must keep seeing the classes the module exports.
    saved = dict(vars(converters))
    yield lambda: importlib.reload(converters)
    vars(converters).clear()
    vars(converters).update(saved)
    converters.add_converters_to_unified_circuit()


def test_without_cirq_the_module_loads_and_refuses(monkeypatch, reload_converters):
    monkeypatch.setitem(sys.modules, "cirq", None)
    module = reload_converters()
    assert module.HAS_CIRQ is False and module.cirq is None and module.HAS_QISKIT is True
    circuit = UnifiedCircuit(1).add_gate("X", 0)
    message = "^Cirq is required for this conversion. Install with: pip install cirq$"
    with pytest.raises(ImportError, match=message):
        circuit.to_cirq()
    with pytest.raises(ImportError, match=message):
        UnifiedCircuit.from_cirq(None)
    with pytest.raises(AttributeError):
        module.CirqConverter.GATE_MAP[GateType.X](0)
    assert circuit.to_ionq_native()["circuit"] == [{"gate": "gpi", "targets": [0], "phase": 0.0}]


def test_without_qiskit_circuit_the_qiskit_side_refuses(monkeypatch, reload_converters):
    monkeypatch.setitem(sys.modules, "qiskit.circuit", None)
    module = reload_converters()
    assert (module.HAS_QISKIT, module.QuantumCircuit, module.QiskitParameter) == (False, None, None)
    message = "^Qiskit is required for this conversion. Install with: pip install qiskit$"
    with pytest.raises(ImportError, match=message):
        UnifiedCircuit(1).to_qiskit()
    with pytest.raises(ImportError, match=message):
        UnifiedCircuit.from_qiskit(None)


def test_flags_are_read_at_each_call(monkeypatch):
    monkeypatch.setattr(converters, "HAS_QISKIT", False)
    with pytest.raises(ImportError, match="Qiskit is required"):
        UnifiedCircuit(1).to_qiskit()
    monkeypatch.setattr(converters, "HAS_CIRQ", False)
    with pytest.raises(ImportError, match="Cirq is required"):
        CirqConverter.to_cirq(UnifiedCircuit(1))


def test_module_names_of_the_kits():
    assert converters.cirq is cirq and converters.HAS_CIRQ is True
    assert (
        converters.QuantumCircuit is qiskit.QuantumCircuit and converters.QiskitParameter is QiskitParameter
    )
    with pytest.raises(AttributeError):
        converters.not_a_name  # noqa: B018


def test_attached_methods(monkeypatch):
    for name in ("to_cirq", "to_qiskit", "to_ionq_native", "from_cirq", "from_qiskit"):
        monkeypatch.delattr(UnifiedCircuit, name)
    earlier = UnifiedCircuit(1).add_gate("H", 0)
    assert converters.add_converters_to_unified_circuit() is None
    assert earlier.to_cirq() == cirq.Circuit(cirq.H(cirq.LineQubit(0)))
    assert UnifiedCircuit.to_cirq.__qualname__ == "add_converters_to_unified_circuit.<locals>.to_cirq"
    assert UnifiedCircuit.to_ionq_native.__doc__ == "Convert to IonQ native gates"
    first = earlier.to_ionq_native()
    converters.add_converters_to_unified_circuit()
    assert earlier.to_ionq_native() == first == earlier.to_ionq_native(optimize=1)

    class Labelled(UnifiedCircuit):
        pass

    source = earlier.to_cirq()
    assert type(Labelled.from_cirq(source)) is UnifiedCircuit
    assert kinds_and_params(earlier.from_cirq(source)) == kinds_and_params(UnifiedCircuit.from_cirq(source))
    assert type(Labelled.from_qiskit(earlier.to_qiskit())) is UnifiedCircuit


def test_package_initializer_loads_converters_and_optimizer():
    assert core.UnifiedCircuit is UnifiedCircuit and core.GateType is GateType and core.Gate is Gate
    from orvessa.core.circuit_optimizer import CircuitOptimizer

    assert core.CircuitOptimizer is CircuitOptimizer
    for name in ("to_cirq", "to_qiskit", "to_ionq_native", "from_cirq", "from_qiskit", "optimize"):
        assert callable(getattr(core.UnifiedCircuit, name))


def test_numpy_pi_is_the_converters_constant():
    assert converters.np is np


def test_loading_the_circuit_model_leaves_the_kits_unloaded():
    import subprocess

    code = (
        "import sys, orvessa.core as core;"
        "assert hasattr(core.UnifiedCircuit, 'to_cirq') and hasattr(core.UnifiedCircuit, 'optimize');"
        "print(sorted(m for m in ('cirq', 'qiskit', 'sympy') if m in sys.modules));"
        "core.UnifiedCircuit(1).add_gate('H', 0).to_cirq();"
        "print('cirq' in sys.modules)"
    )
    output = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert output.split("\n")[:2] == ["[]", "True"]


@pytest.mark.parametrize(
    "kind, targets, controls",
    [("CCX", [0, 1, 3], None), ("CCX", [2, 1], [0]), ("CSWAP", [3, 0, 2], None), ("CSWAP", [1, 2], [3])],
)
def test_ccx_and_cswap_convert_with_the_engines_unitary(kind, targets, controls, unitary_tools):
    from orvessa._native import simulation

    from orvessa import _engine

    circuit = UnifiedCircuit(4).add_gate("H", [0]).add_gate("RY", [2], parameters={"angle": 0.7})
    circuit.add_gate("RX", [3], parameters={"angle": 0.2}).add_gate("H", [1])
    circuit.add_gate(kind, targets, controls)
    # The engine, like Qiskit, puts qubit 0 on the lowest bit; Cirq puts it on the highest.
    engine = np.asarray(simulation.circuit_unitary(_engine.lower_circuit(circuit).native))
    assert unitary_tools.same(Operator(circuit.to_qiskit()).data, engine)
    assert unitary_tools.same(cirq.unitary(circuit.to_cirq()), qiskit_unitary(circuit.to_qiskit()))


# Every operation of both kits is read with its unitary, or refused by name -----------------------

# Measurements and resets are not unitary (tested apart); a delay and a global phase give no gates.
_QISKIT_NOT_GATES = ("measure", "reset")
QISKIT_STANDARD = sorted(set(get_standard_gate_name_mapping()) - set(_QISKIT_NOT_GATES))


def qiskit_standard_circuit(name, width=4, seed=0):
    """The standard gate ``name`` with numeric angles on shuffled qubits of a ``width``-qubit circuit."""
    gate = get_standard_gate_name_mapping()[name]
    qubits = random.Random(seed).sample(range(width), gate.num_qubits)
    source = qiskit.QuantumCircuit(width)
    source.h(range(width))
    source.append(gate, qubits)
    values = {
        parameter: 3 if name == "delay" else 0.3 + 0.41 * i for i, parameter in enumerate(source.parameters)
    }
    return source.assign_parameters(values)


def assert_reads_with_the_kits_unitary(source, circuit, unitary_tools):
    """The engine's unitary of the model circuit against the kit's own unitary of the source."""
    if isinstance(source, cirq.Circuit):
        expected = cirq.unitary(source)
    else:
        expected = qiskit_unitary(source)
    assert unitary_tools.same(unitary_tools.engine(circuit), expected)


@pytest.mark.parametrize("name", QISKIT_STANDARD)
def test_every_standard_qiskit_gate_is_read_with_its_unitary(name, unitary_tools):
    source = qiskit_standard_circuit(name)
    circuit = UnifiedCircuit.from_qiskit(source)
    assert len(circuit.gates) > 4 or name in ("id", "delay", "global_phase")
    assert_reads_with_the_kits_unitary(source, circuit, unitary_tools)


def test_reading_qiskit_gates_with_direct_forms():
    source = qiskit.QuantumCircuit(2)
    source.h(0)
    source.cp(0.5, 0, 1)
    source.sdg(1)
    source.tdg(0)
    source.p(0.25, 1)
    source.u(0.1, 0.2, 0.3, 0)
    assert with_controls(UnifiedCircuit.from_qiskit(source)) == [
        (GateType.H, [0], None, None),
        (GateType.RZ, [1], [0], {"angle": 0.5}),
        (GateType.RZ, [0], None, {"angle": 0.25}),
        (GateType.RZ, [1], None, {"angle": -HALF_PI}),
        (GateType.RZ, [0], None, {"angle": -QUARTER_PI}),
        (GateType.RZ, [1], None, {"angle": 0.25}),
        (GateType.RZ, [0], None, {"angle": 0.3}),
        (GateType.RY, [0], None, {"angle": 0.1}),
        (GateType.RZ, [0], None, {"angle": 0.2}),
    ]


def _open_controlled_circuit():
    from qiskit.circuit.library import HGate, RYGate, SwapGate

    source = qiskit.QuantumCircuit(4)
    source.h(range(4))
    source.cx(0, 1, ctrl_state=0)
    source.append(HGate().control(2, ctrl_state=1, annotated=False), [0, 1, 2])
    source.append(RYGate(0.7).control(3, ctrl_state="010", annotated=False), [3, 1, 0, 2])
    source.append(SwapGate().control(1, ctrl_state=0, annotated=False), [2, 0, 3])
    source.mcp(0.4, [1, 2, 3], 0)
    source.csdg(2, 1)
    return source


def _qiskit_library_circuits():
    from qiskit.circuit.library import QFTGate, UnitaryGate, quantum_volume
    from qiskit.circuit.random import random_circuit
    from qiskit.quantum_info import random_unitary

    qft = qiskit.QuantumCircuit(4)
    qft.h(range(4))
    qft.append(QFTGate(4), range(4))
    nested = qiskit.QuantumCircuit(3)
    inner = qiskit.QuantumCircuit(2, name="block")
    inner.rzz(0.3, 0, 1)
    inner.append(UnitaryGate(random_unitary(4, seed=3)), [1, 0])
    nested.h(range(3))
    nested.append(inner.to_instruction(), [2, 0])
    nested.append(inner.to_gate().control(1, ctrl_state=0), [1, 0, 2])
    return [
        ("qft", qft),
        ("quantum_volume", quantum_volume(4, seed=7)),
        ("open_controls", _open_controlled_circuit()),
        ("nested", nested),
        *[(f"random_{seed}", random_circuit(4, 6, max_operands=3, seed=seed)) for seed in range(6)],
    ]


@pytest.mark.parametrize("label, source", _qiskit_library_circuits(), ids=lambda value: str(value)[:20])
def test_qiskit_library_objects_and_random_circuits_keep_their_unitary(label, source, unitary_tools):
    circuit = UnifiedCircuit.from_qiskit(source)
    assert circuit.n_qubits == source.num_qubits and len(circuit.gates) >= source.size()
    assert_reads_with_the_kits_unitary(source, circuit, unitary_tools)


def test_qiskit_symbols_survive_direct_forms_and_expressions_are_refused():
    t = QiskitParameter("t")
    source = qiskit.QuantumCircuit(2)
    source.rzz(t, 0, 1)
    source.u(t, 0.2, t, 1)
    source.ryy(0.3, 1, 0)
    circuit = UnifiedCircuit.from_qiskit(source)
    assert circuit.get_parameter_names() == ["t"]
    bound = circuit.bind_parameters({"t": 0.37})
    expected = qiskit_unitary(source.assign_parameters({t: 0.37}))
    assert circuits.equal_up_to_phase(circuits.engine_unitary(bound), expected)
    other = qiskit.QuantumCircuit(2)
    other.h(0)
    other.cp(t, 0, 1)  # its phase on the control is t/2, which no model parameter holds
    with pytest.raises(ValueError, match=r"^Qiskit operation 1 \(cp on qubits \[0, 1\]\).*t/2"):
        UnifiedCircuit.from_qiskit(other)


def test_qiskit_operations_without_a_model_form_are_refused_by_name_and_position():
    source = qiskit.QuantumCircuit(2, 1)
    source.h(0)
    source.barrier()
    source.measure(0, 0)  # measurements and barriers are left out, as before
    assert kinds_and_params(UnifiedCircuit.from_qiskit(source)) == [(GateType.H, [0], None)]
    source.reset(1)
    with pytest.raises(ValueError, match=r"^Qiskit operation 3 \(reset on qubits \[1\]\) has no form"):
        UnifiedCircuit.from_qiskit(source)
    opaque = qiskit.QuantumCircuit(2)
    opaque.x(1)
    opaque.append(qiskit.circuit.Gate("mystery", 2, []), [1, 0])
    with pytest.raises(ValueError, match=r"^Qiskit operation 1 \(mystery on qubits \[1, 0\]\) has no form"):
        UnifiedCircuit.from_qiskit(opaque)


_Q = cirq.LineQubit.range(4)
_U2 = cirq.testing.random_unitary(4, random_state=5)
_U3 = cirq.testing.random_unitary(8, random_state=6)

CIRQ_COMMON = {
    "H": cirq.H, "X": cirq.X, "Y": cirq.Y, "Z": cirq.Z, "S": cirq.S, "T": cirq.T, "I": cirq.I,
    "rx": cirq.rx(0.3), "ry": cirq.ry(-0.4), "rz": cirq.rz(1.1), "X**0.3": cirq.X**0.3, "Y**-0.7": cirq.Y**-0.7,
    "Z**0.1": cirq.Z**0.1, "H**0.5": cirq.H**0.5, "XPow_shift": cirq.XPowGate(exponent=0.3, global_shift=0.2),
    "PhasedX": cirq.PhasedXPowGate(phase_exponent=0.3, exponent=0.6),
    "PhasedXZ": cirq.PhasedXZGate(x_exponent=0.3, z_exponent=0.2, axis_phase_exponent=0.1),
    "matrix_1": cirq.MatrixGate(cirq.testing.random_unitary(2, random_state=4)),
    "CNOT": cirq.CNOT, "CZ": cirq.CZ, "SWAP": cirq.SWAP, "CY": cirq.CY, "CZ**0.3": cirq.CZ**0.3,
    "CNOT**0.6": cirq.CNOT**0.6, "SWAP**0.5": cirq.SWAP**0.5, "ISWAP": cirq.ISWAP, "ISWAP_INV": cirq.ISWAP_INV,
    "SQRT_ISWAP": cirq.SQRT_ISWAP, "ISWAP**0.3": cirq.ISWAP**0.3, "XX": cirq.XX**0.3, "YY": cirq.YY**0.4,
    "ZZ": cirq.ZZ**0.6, "ms": cirq.ms(0.3), "FSim": cirq.FSimGate(theta=0.3, phi=0.2),
    "PhasedFSim": cirq.PhasedFSimGate(0.3, 0.1, 0.2, 0.4, 0.5),
    "PhasedISwap": cirq.PhasedISwapPowGate(phase_exponent=0.2, exponent=0.3), "givens": cirq.givens(0.3),
    "riswap": cirq.riswap(0.4), "CXSWAP": cirq.CXSWAP, "CZSWAP": cirq.CZSWAP, "matrix_2": cirq.MatrixGate(_U2),
    "diagonal_2": cirq.TwoQubitDiagonalGate([0.1, 0.2, 0.3, 0.4]),
    "CCX": cirq.CCX, "CCZ": cirq.CCZ, "CCY": cirq.CCY, "CSWAP": cirq.CSWAP, "CCZ**0.3": cirq.CCZ**0.3,
    "CCX**0.4": cirq.CCX**0.4, "matrix_3": cirq.MatrixGate(_U3),
    "diagonal_3": cirq.ThreeQubitDiagonalGate([0.1 * k for k in range(8)]),
    "qft_3": cirq.QuantumFourierTransformGate(3), "permutation": cirq.QubitPermutationGate([2, 0, 1]),
    "open_control": cirq.ControlledGate(cirq.H, control_values=[0]),
    "open_controls": cirq.ControlledGate(cirq.ry(0.7), control_values=[1, 0]),
    "controlled_X**0.3": cirq.ControlledGate(cirq.X**0.3),
    "either_control": cirq.ControlledGate(cirq.H, control_values=[(0, 1)]),
}  # fmt: skip


@pytest.mark.parametrize("name", list(CIRQ_COMMON))
def test_every_common_cirq_gate_is_read_with_its_unitary(name, unitary_tools):
    gate = CIRQ_COMMON[name]
    qubits = random.Random(name).sample(_Q, cirq.num_qubits(gate))
    source = cirq.Circuit([cirq.H.on_each(*_Q), gate.on(*qubits)])
    circuit = UnifiedCircuit.from_cirq(source)
    assert len(circuit.gates) > 4 or name == "I"
    assert_reads_with_the_kits_unitary(source, circuit, unitary_tools)


@pytest.mark.parametrize("seed", range(6))
def test_cirq_random_circuits_and_operation_trees_keep_their_unitary(seed, unitary_tools):
    source = cirq.testing.random_circuit(_Q, n_moments=8, op_density=0.9, random_state=seed)
    source.append(cirq.CircuitOperation(cirq.FrozenCircuit(cirq.ISWAP(_Q[0], _Q[2]), cirq.X(_Q[1]) ** 0.2)))
    source.append(cirq.X(_Q[3]).controlled_by(_Q[0], _Q[1], control_values=[0, 1]))
    source.append(cirq.X(_Q[0]) * cirq.Y(_Q[2]))  # a Pauli string
    source.append(cirq.PauliStringPhasor(cirq.X(_Q[1]) * cirq.Z(_Q[3]), exponent_neg=0.3))
    circuit = UnifiedCircuit.from_cirq(source)
    assert_reads_with_the_kits_unitary(source, circuit, unitary_tools)


def test_cirq_symbols_survive_and_expressions_are_refused():
    t = sympy.Symbol("t")
    q = cirq.LineQubit.range(2)
    source = cirq.Circuit(
        [
            cirq.rx(t).on(q[0]),
            cirq.PhasedXZGate(x_exponent=0.3, z_exponent=0.2, axis_phase_exponent=0.1).on(q[1]),
        ]
    )
    circuit = UnifiedCircuit.from_cirq(source)
    assert circuit.get_parameter_names() == ["t"]
    expected = cirq.unitary(cirq.resolve_parameters(source, {"t": 0.37}))
    assert circuits.equal_up_to_phase(circuits.engine_unitary(circuit.bind_parameters({"t": 0.37})), expected)
    with pytest.raises(ValueError, match=r"^Cirq operation 1 \(moment 1\): .*ISWAP.*t"):
        UnifiedCircuit.from_cirq(cirq.Circuit([cirq.H(q[0]), cirq.ISWAP(*q) ** t]))


def test_cirq_operations_without_a_model_form_are_refused_by_name_and_position():
    q = cirq.LineQubit.range(2)
    kept = UnifiedCircuit.from_cirq(cirq.Circuit([cirq.H(q[0]), cirq.measure(*q, key="m")]))
    assert kinds_and_params(kept) == [(GateType.H, [0], None)]
    for channel in (cirq.ResetChannel(), cirq.depolarize(0.1)):
        with pytest.raises(ValueError, match=r"^Cirq operation 2 \(moment 1\): .* has no form"):
            UnifiedCircuit.from_cirq(cirq.Circuit([cirq.H(q[0]), cirq.X(q[1]), channel.on(q[0])]))
