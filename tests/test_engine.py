"""The engine through its Python lowering, against Cirq's and Qiskit's own unitaries, states and
expectation values."""

import math
import re
from decimal import Decimal
from fractions import Fraction

import cirq
import numpy as np
import pytest
import qiskit
import sympy
from qiskit import quantum_info as qi

from orvessa import _engine, _native
from orvessa._random import engine_seed
from orvessa.backends.quantum_backend_interface import GateType as BGate
from orvessa.backends.quantum_backend_interface import QuantumCircuit, QuantumGate
from orvessa.core import Gate, GateType, Parameter, UnifiedCircuit
from support import circuits

sim = _native.simulation
qinfo = _native.quantum_info


def engine_unitary(circuit) -> np.ndarray:
    return sim.circuit_unitary(_engine.lower_circuit(circuit).native)


def cirq_unitary(cirq_circuit: cirq.Circuit, n_qubits: int) -> np.ndarray:
    # Cirq orders qubit 0 most significant; reversing the order gives the engine's bit order.
    return cirq_circuit.unitary(qubit_order=cirq.LineQubit.range(n_qubits)[::-1])


@pytest.mark.parametrize("seed", range(4))
def test_unified_circuits_have_their_cirq_conversions_unitary(seed):
    n = 2 + seed
    circuit = circuits.random_circuit(seed, kinds=circuits.CONVERTIBLE, n_qubits=n, n_gates=30)
    expected = cirq_unitary(circuit.to_cirq(), n)
    np.testing.assert_allclose(engine_unitary(circuit), expected, atol=1e-10)


def test_gate_defaults_and_rotations_without_angle_follow_the_cirq_conversion():
    circuit = UnifiedCircuit(2)
    circuit.add_gate("MS", [0, 1])
    circuit.add_gate("GPI", [1])
    circuit.add_gate("GPI2", [0], parameters={})
    circuit.add_gate("RX", [0])  # no angle: the conversion leaves it out
    circuit.add_gate("RY", [1], parameters={"angle": None})
    np.testing.assert_allclose(engine_unitary(circuit), cirq_unitary(circuit.to_cirq(), 2), atol=1e-12)


@pytest.mark.parametrize("parameters", [None, {}, {"angel": 0.5}, {"angle": None}])
def test_a_rotation_without_an_angle_is_refused_when_angles_are_required(parameters):
    circuit = UnifiedCircuit(2).add_gate("MS", [0, 1]).add_gate("GPI", [1])
    circuit.gates.append(Gate(GateType.RY, [1], None, parameters))
    refusal = rf"Gate 2 \(RY\) has no 'angle' in its parameters {re.escape(repr(parameters))}"
    with pytest.raises(KeyError, match=refusal):
        _engine.lower_circuit(circuit, require_angles=True)
    with pytest.raises(KeyError, match=refusal):
        _engine.statevector(circuit, require_angles=True)
    with pytest.raises(KeyError, match=refusal):
        _engine.applied(np.eye(4, 1, dtype=complex).ravel(), circuit, require_angles=True)


def test_three_qubit_kinds_and_controls_are_exact():
    q = cirq.LineQubit.range(5)
    circuit = UnifiedCircuit(5)
    for k in range(5):
        circuit.add_gate("H", [k])
    circuit.add_gate("CCX", [3, 0, 4])
    circuit.add_gate("CSWAP", [2, 0, 4])
    circuit.add_gate("RY", [1], controls=[0, 2, 4], parameters={"angle": 0.7})
    circuit.add_gate("CNOT", [4, 3], controls=2)
    circuit.add_gate("CCX", [0, 1, 2, 3])  # leading targets all control the last one
    circuit.add_gate("SWAP", [1, 3], controls=[0])
    reference = cirq.Circuit(
        [cirq.H.on_each(*q)],
        cirq.CCX(q[3], q[0], q[4]),
        cirq.CSWAP(q[2], q[0], q[4]),
        cirq.ry(0.7).on(q[1]).controlled_by(q[0], q[2], q[4]),
        cirq.CNOT(q[4], q[3]).controlled_by(q[2]),
        cirq.X(q[3]).controlled_by(q[0], q[1], q[2]),
        cirq.SWAP(q[1], q[3]).controlled_by(q[0]),
    )
    np.testing.assert_allclose(engine_unitary(circuit), cirq_unitary(reference, 5), atol=1e-12)


def test_many_controls_flip_only_the_all_ones_pattern():
    n = 14
    circuit = UnifiedCircuit(n)
    for k in range(n - 1):
        circuit.add_gate("X", [k])
    circuit.add_gate("X", [n - 1], controls=list(range(n - 1)))
    state = _engine.statevector(circuit)
    assert abs(state[2**n - 1]) == pytest.approx(1.0)


def test_backend_kinds_match_cirq():
    q = cirq.LineQubit.range(3)
    circuit = QuantumCircuit(3)
    reference = []
    rows = [
        (BGate.HADAMARD, [0], None, cirq.H(q[0])),
        (BGate.PAULI_X, [1], None, cirq.X(q[1])),
        (BGate.HADAMARD, [2], None, cirq.H(q[2])),
        (BGate.PAULI_Y, [2], None, cirq.Y(q[2])),
        (BGate.PAULI_Z, [0], None, cirq.Z(q[0])),
        (BGate.PHASE, [1], 0.3, cirq.ZPowGate(exponent=0.3 / np.pi)(q[1])),
        (BGate.S, [2], None, cirq.S(q[2])),
        (BGate.T, [0], None, cirq.T(q[0])),
        (BGate.RX, [1], 0.4, cirq.rx(0.4)(q[1])),
        (BGate.RY, [2], -1.1, cirq.ry(-1.1)(q[2])),
        (BGate.RZ, [0], 2.2, cirq.rz(2.2)(q[0])),
        (BGate.CNOT, [2, 0], None, cirq.CNOT(q[2], q[0])),
        (BGate.CZ, [0, 1], None, cirq.CZ(q[0], q[1])),
        (BGate.SWAP, [0, 2], None, cirq.SWAP(q[0], q[2])),
        (BGate.TOFFOLI, [1, 2, 0], None, cirq.CCX(q[1], q[2], q[0])),
        (BGate.MEASURE, [1], None, None),
    ]
    for kind, qubits, angle, op in rows:
        circuit.add_gate(QuantumGate(kind, qubits, None if angle is None else {"angle": angle}))
        if op is not None:
            reference.append(op)
    lowered = _engine.lower_circuit(circuit)
    assert lowered.measured_qubits == (1,)
    np.testing.assert_allclose(
        sim.circuit_unitary(lowered.native), cirq_unitary(cirq.Circuit(reference), 3), atol=1e-12
    )


def layered_qiskit_pair(n: int, rng: np.random.Generator):
    ours = UnifiedCircuit(n)
    theirs = qiskit.QuantumCircuit(n)
    for _ in range(3):
        for k in range(n):
            a, b, c = rng.uniform(-np.pi, np.pi, size=3)
            ours.add_gate("RX", [k], parameters={"angle": a}).add_gate("RY", [k], parameters={"angle": b})
            ours.add_gate("RZ", [k], parameters={"angle": c})
            theirs.rx(a, k)
            theirs.ry(b, k)
            theirs.rz(c, k)
        for k in range(n - 1):
            ours.add_gate("CNOT", [k, k + 1])
            theirs.cx(k, k + 1)
        ours.add_gate("H", [0]).add_gate("S", [n - 1]).add_gate("CZ", [0, n - 1])
        theirs.h(0)
        theirs.s(n - 1)
        theirs.cz(0, n - 1)
    return ours, theirs


def test_op_facts_give_each_kinds_cirq_width_and_parameters():
    a = sympy.Symbol("a")
    cirq_gates = {
        "H": cirq.H,
        "X": cirq.X,
        "Y": cirq.Y,
        "Z": cirq.Z,
        "S": cirq.S,
        "T": cirq.T,
        "RX": cirq.rx(a),
        "RY": cirq.ry(a),
        "RZ": cirq.rz(a),
        "PHASE": cirq.ZPowGate(exponent=a),
        "GPI": cirq.PhasedXPowGate(phase_exponent=a, exponent=1),
        "GPI2": cirq.PhasedXPowGate(phase_exponent=a, exponent=0.5),
        "MS": cirq.XX**a,
        "SWAP": cirq.SWAP,
        "SDG": cirq.S**-1,
        "TDG": cirq.T**-1,
    }
    facts = {name: (arity, parameterised) for name, arity, parameterised in sim.OP_FACTS}
    assert facts == {name: (cirq.num_qubits(g), cirq.is_parameterized(g)) for name, g in cirq_gates.items()}


@pytest.mark.parametrize("n", [3, 15])
def test_states_and_pauli_expectations_match_qiskit(n):
    """15 qubits crosses the thread and cache-blocking thresholds."""
    rng = np.random.default_rng(n)
    ours, theirs = layered_qiskit_pair(n, rng)
    state = _engine.statevector(ours)
    expected = qi.Statevector(theirs)  # Qiskit's qubit 0 is the least significant bit, as ours
    np.testing.assert_allclose(state, expected.data, atol=1e-10)

    paulis = ["".join(rng.choice(list("IXYZ"), size=n)) for _ in range(6)]
    values = sim.pauli_expectations(state, paulis)
    # Qiskit labels put qubit 0 last.
    reference = [expected.expectation_value(qi.Pauli(p[::-1])).real for p in paulis]
    np.testing.assert_allclose(values, reference, atol=1e-10)
    coefficients = rng.normal(size=len(paulis))
    total = sim.pauli_sum_expectation(state, paulis, coefficients)
    op = qi.SparsePauliOp([p[::-1] for p in paulis], coefficients)
    assert total == pytest.approx(expected.expectation_value(op).real, abs=1e-10)
    batch = sim.pauli_expectations(np.stack([state, state]), paulis)
    np.testing.assert_allclose(batch, [values, values], atol=1e-12)


def test_symbolic_parameters_are_an_error_unless_lowered_as_slots():
    circuit = UnifiedCircuit(2)
    circuit.add_parameterized_layer("RY", "theta")
    circuit.add_gate("CNOT", [0, 1]).add_gate("RZ", [1], parameters={"angle": "phi"})
    with pytest.raises(ValueError, match="parameter 'theta_0' is unbound"):
        _engine.statevector(circuit)

    lowered = _engine.lower_circuit(circuit, symbolic=True)
    assert lowered.parameter_names == ("theta_0", "theta_1", "phi")
    rows = np.random.default_rng(3).uniform(-3, 3, size=(5, 3))
    states = sim.batch_states(lowered.native, rows)
    assert states.shape == (5, 4)
    for row, state in zip(rows, states, strict=True):
        bound = circuit.bind_parameters(dict(zip(lowered.parameter_names, row, strict=True)))
        np.testing.assert_allclose(state, _engine.statevector(bound), atol=1e-12)
    table = _engine.parameter_table(lowered, {"theta_0": [0.1, 0.2], "theta_1": 0.3, "phi": 0.0})
    np.testing.assert_allclose(table, [[0.1, 0.3, 0.0], [0.2, 0.3, 0.0]])
    with pytest.raises(ValueError, match="no value for parameter"):
        _engine.parameter_table(lowered, {"theta_0": 1.0})


def test_bound_parameter_objects_give_their_values():
    circuit = UnifiedCircuit(1)
    circuit.gates.append(Gate("RX", [0], parameters={"angle": Parameter("a", 0.5, False)}))
    expected = cirq_unitary(cirq.Circuit(cirq.rx(0.5)(cirq.LineQubit(0))), 1)
    np.testing.assert_allclose(engine_unitary(circuit), expected, atol=1e-12)


@pytest.mark.parametrize(
    ("gate", "message"),
    [
        (Gate("H", [3]), "qubit 3"),
        (Gate("H", [-1]), "qubit -1"),
        (Gate("CNOT", [0, 1], controls=[7]), "qubit 7"),
        (Gate("CCX", []), "at least 1 target"),
        (Gate("CSWAP", [1]), "at least 2 target"),
        (Gate("CNOT", [0, 0]), "more than once"),
    ],
)
def test_bad_qubits_are_errors_never_wrapped(gate, message):
    circuit = UnifiedCircuit(3)
    circuit.gates.append(gate)
    with pytest.raises(ValueError, match=message):
        _engine.lower_circuit(circuit)


def test_backend_errors_name_the_gate():
    circuit = QuantumCircuit(2, [QuantumGate(BGate.RX, [0])])
    with pytest.raises(ValueError, match="needs an 'angle'"):
        _engine.lower_circuit(circuit)
    circuit = QuantumCircuit(2, [QuantumGate(BGate.CNOT, [0, 5])])
    with pytest.raises(ValueError, match="Gate 0 \\(cnot\\) acts on qubit 5"):
        _engine.lower_circuit(circuit)


def test_in_place_application_and_array_checks():
    circuit = UnifiedCircuit(2).add_gate("H", [0]).add_gate("CNOT", [0, 1])
    lowered = _engine.lower_circuit(circuit)
    state = np.zeros(4, dtype=np.complex128)
    state[0] = 1
    sim.apply_circuit(state, lowered.native)
    np.testing.assert_allclose(state, [math.sqrt(0.5), 0, 0, math.sqrt(0.5)])
    with pytest.raises(TypeError):
        sim.apply_circuit(np.zeros(4), lowered.native)  # a copy would lose the result
    with pytest.raises(ValueError, match="qubits given to a circuit"):
        sim.apply_circuit(np.zeros(8, dtype=np.complex128), lowered.native)
    with pytest.raises(ValueError, match="not a power of two"):
        sim.probabilities(np.zeros(6, dtype=np.complex128))


def test_unitary_size_limit_is_a_clear_error():
    wide = UnifiedCircuit(sim.MAX_UNITARY_QUBITS + 1)
    with pytest.raises(ValueError, match="too large"):
        engine_unitary(wide)


def test_sampling_is_seeded_from_numpy_and_formats_both_bit_orders():
    circuit = QuantumCircuit(3, [QuantumGate(BGate.PAULI_X, [0]), QuantumGate(BGate.HADAMARD, [2])])
    state = _engine.statevector(circuit)
    # Bit 0 of a marginal outcome is qubit 2 (random), bit 1 is qubit 0 (always 1).
    np.testing.assert_allclose(sim.probabilities(state, [2, 0]), [0, 0, 0.5, 0.5])
    np.random.seed(5)
    outcomes, counts = sim.sample_state(state, 2000, engine_seed())
    np.random.seed(5)
    again = sim.sample_state(state, 2000, engine_seed())
    np.testing.assert_array_equal(outcomes, again[0])
    np.testing.assert_array_equal(counts, again[1])
    assert list(outcomes) == [1, 5] and counts.sum() == 2000
    assert abs(counts[0] - 1000) < 150
    assert _engine.outcome_strings(outcomes, 3, qubit0_first=True) == ["100", "101"]
    assert _engine.outcome_strings(outcomes, 3, qubit0_first=False) == ["001", "101"]
    marginal = sim.sample_state(state, 10, 1, [2])
    assert marginal[1].sum() == 10

    np.random.seed(9)
    counts_first = _engine.sample_counts(state, 500, qubits=[0, 2])
    np.random.seed(9)
    assert _engine.sample_counts(state, 500, qubits=[0, 2]) == counts_first
    assert set(counts_first) == {"10", "11"} and sum(counts_first.values()) == 500
    last = _engine.sample_counts(state, 500, qubit0_first=False, seed=4)
    assert set(last) == {"001", "101"}


def test_reduced_states_and_measures_match_qiskit():
    rng = np.random.default_rng(11)
    n = 4
    vector = rng.normal(size=2**n) + 1j * rng.normal(size=2**n)
    vector /= np.linalg.norm(vector)
    expected = qi.partial_trace(qi.Statevector(vector), [1, 3])  # keeps qubits 0 and 2
    rho = qinfo.reduced_density_matrix(vector, [0, 2])
    np.testing.assert_allclose(rho, expected.data, atol=1e-12)
    full = np.outer(vector, vector.conj())
    np.testing.assert_allclose(qinfo.partial_trace(full, n, [0, 2]), rho, atol=1e-12)
    assert qinfo.von_neumann_entropy(rho) == pytest.approx(qi.entropy(expected, base=2), abs=1e-10)
    assert qinfo.purity(rho) == pytest.approx(expected.purity().real, abs=1e-12)
    assert qinfo.concurrence(rho) == pytest.approx(qi.concurrence(expected), abs=1e-8)
    # Across a cut of the pure 4-qubit state the negativity is far from 0.
    assert qi.negativity(qi.Statevector(vector), [0, 1]) > 0.5
    assert qinfo.negativity(np.outer(vector, vector.conj()), n, [0, 1]) == pytest.approx(
        qi.negativity(qi.Statevector(vector), [0, 1]), abs=1e-10
    )

    other = rng.normal(size=2**n) + 1j * rng.normal(size=2**n)
    other /= np.linalg.norm(other)
    reference = qi.state_fidelity(qi.Statevector(vector), qi.Statevector(other))
    assert qinfo.fidelity_pure(vector, other) == pytest.approx(reference, abs=1e-12)
    assert qinfo.fidelity_pure_mixed(vector, np.outer(other, other.conj())) == pytest.approx(
        reference, abs=1e-12
    )
    sigma = qi.partial_trace(qi.Statevector(other), [1, 3])
    assert qinfo.fidelity_mixed(rho, sigma.data) == pytest.approx(
        qi.state_fidelity(expected, sigma), abs=1e-8
    )
    transposed = qinfo.partial_transpose(full, n, [0])
    np.testing.assert_allclose(transposed, qi.DensityMatrix(full).partial_transpose([0]).data, atol=1e-12)


def test_fidelity_matrix_is_squared_overlaps():
    rng = np.random.default_rng(2)
    a = rng.normal(size=(5, 8)) + 1j * rng.normal(size=(5, 8))
    b = rng.normal(size=(3, 8)) + 1j * rng.normal(size=(3, 8))
    np.testing.assert_allclose(sim.fidelity_matrix(a, b), np.abs(a.conj() @ b.T) ** 2, rtol=1e-12)
    with pytest.raises(ValueError, match="lengths"):
        sim.fidelity_matrix(a, b[:, :4])


def test_lowering_rejects_unknown_kinds_and_non_numbers():
    circuit = UnifiedCircuit(1)
    circuit.gates.append(Gate("RX", [0], parameters={"angle": object()}))
    with pytest.raises(TypeError, match="not a number"):
        _engine.lower_circuit(circuit)
    assert set(GateType.__members__) == set(_engine._UNIFIED_OPS)
    assert set(BGate) - {BGate.MEASURE} == set(_engine._BACKEND_OPS)


def _held(kind, key, value, n_qubits=2):
    """A circuit whose second gate holds ``value`` itself under ``key``."""
    circuit = UnifiedCircuit(n_qubits)
    circuit.gates += [Gate("H", [0]), Gate(kind, [1], parameters={key: value})]
    return circuit


def _bound(value):
    """A circuit whose second gate holds a bound record of ``value``, set past binding's own check."""
    circuit = (
        UnifiedCircuit(2)
        .add_gate("H", 0)
        .add_gate("RY", 1, parameters={"angle": "t"})
        .bind_parameters({"t": 0.0})
    )
    circuit.parameters["t"].value = value
    return circuit


@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf, np.float32("nan")])
def test_non_finite_angles_are_refused_by_gate_and_parameter(value):
    for circuit, kind, key in [
        (_held("RX", "angle", value), "RX", "angle"),
        (_held("GPI", "phi", value), "GPI", "phi"),
        (_bound(value), "RY", "angle"),
    ]:
        with pytest.raises(
            ValueError, match=rf"^Gate 1 \(GateType\.{kind}\): '{key}' must be a finite angle"
        ):
            _engine.lower_circuit(circuit)
        with pytest.raises(ValueError, match=rf"'{key}' must be a finite angle"):
            _engine.statevector(circuit)
    backend = QuantumCircuit(
        1, [QuantumGate(BGate.HADAMARD, [0]), QuantumGate(BGate.RX, [0], {"angle": value})]
    )
    with pytest.raises(ValueError, match=r"^Gate 1 \(rx\): 'angle' must be a finite angle"):
        _engine.lower_circuit(backend)
    lowered = _engine.lower_circuit(
        UnifiedCircuit(1).add_gate("RX", 0, parameters={"angle": "t"}), symbolic=True
    )
    for values in ({"t": value}, {"t": [0.1, value]}, [[value]]):
        with pytest.raises(ValueError, match="'t'.*finite"):
            _engine.parameter_table(lowered, values)


@pytest.mark.parametrize("value", ["0.5", 0.5 + 1j, np.complex128(1.0)])
def test_text_and_complex_angles_are_type_errors(value):
    backend = QuantumCircuit(1, [QuantumGate(BGate.RX, [0], {"angle": value})])
    with pytest.raises(TypeError, match=r"^Gate 0 \(rx\): 'angle' must be a real number"):
        _engine.lower_circuit(backend)
    with pytest.raises(TypeError, match=r"^Gate 1 \(GateType\.RY\): 'angle' must be a real number"):
        _engine.lower_circuit(_bound(value))
    lowered = _engine.lower_circuit(
        UnifiedCircuit(1).add_gate("RX", 0, parameters={"angle": "t"}), symbolic=True
    )
    with pytest.raises(TypeError, match="'t'.*real number"):
        _engine.parameter_table(lowered, {"t": value})


def test_real_angles_of_any_kind_lower_as_floats():
    expected = _engine.statevector(_held("RX", "angle", 0.5))
    for value in (np.float32(0.5), np.array(0.5), Fraction(1, 2), Decimal("0.5")):
        np.testing.assert_allclose(_engine.statevector(_held("RX", "angle", value)), expected, atol=1e-7)
        np.testing.assert_allclose(
            _engine.statevector(_bound(value)), _engine.statevector(_bound(0.5)), atol=1e-7
        )
