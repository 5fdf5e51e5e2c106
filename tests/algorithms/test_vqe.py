"""The eigensolver against dense NumPy references: simulation of every gate kind, Pauli
expectations, H2 ground energy, start vectors, backends and the ansatz factories."""

import random

import numpy as np
import pytest
from qiskit.quantum_info import SparsePauliOp

from orvessa.algorithms.vqe import VQE, VQEResult, create_hardware_efficient_ansatz, create_uccsd_ansatz
from orvessa.core import Gate, GateType, UnifiedCircuit
from support import circuits, paulis

# Character q acts on qubit q; II includes the nuclear repulsion.
H2 = [(-0.3324043, "II"), (0.3979374, "ZI"), (-0.3979374, "IZ"), (-0.0112801, "ZZ"), (0.1809312, "XX")]
H2_GROUND = -1.137306
CHEMICAL_ACCURACY = 1.6e-3


def engine_order_reference(circuit: UnifiedCircuit) -> np.ndarray:
    return paulis.to_engine_order(circuits.reference_state(circuit))


def test_h2_ground_energy_matches_the_dense_spectrum():
    assert np.linalg.eigvalsh(paulis.hamiltonian_matrix(H2))[0] == pytest.approx(H2_GROUND, abs=1e-6)


@pytest.mark.parametrize("given_start", [False, True])
def test_vqe_finds_the_h2_ground_energy(given_start):
    np.random.seed(7)
    factory = create_hardware_efficient_ansatz(2, 1)
    solver = VQE(H2, factory, tol=1e-5)
    start = np.random.uniform(0, 2 * np.pi, 4) if given_start else None
    result = solver.run(initial_parameters=start)
    assert isinstance(result, VQEResult)
    assert abs(result.eigenvalue - H2_GROUND) < CHEMICAL_ACCURACY
    # The optimal circuit anywhere has the reported energy.
    state = engine_order_reference(result.optimal_circuit)
    energy = np.real(state.conj() @ paulis.hamiltonian_matrix(H2) @ state)
    assert energy == pytest.approx(result.eigenvalue, abs=1e-9)
    assert result.n_iterations == len(result.iteration_history) == solver.n_evals
    assert result.iteration_history is solver.iteration_history
    assert len(result.optimal_parameters) == 4


def random_three_qubit_kinds(seed: int) -> UnifiedCircuit:
    rng = random.Random(seed)
    circuit = circuits.random_circuit(seed, n_qubits=4, n_gates=20)
    for _ in range(4):
        circuit.add_gate(rng.choice([GateType.CCX, GateType.CSWAP]), rng.sample(range(4), 3))
    return circuit


@pytest.mark.parametrize("seed", range(3))
def test_simulation_covers_every_kind_and_controls(seed):
    for circuit in (
        random_three_qubit_kinds(seed),
        circuits.random_controlled_circuit(seed, n_qubits=4, n_gates=20),
    ):
        # GPI2 and MS follow Cirq up to a global phase.
        assert circuits.equal_up_to_phase(VQE._simulate_circuit(circuit), engine_order_reference(circuit))


def test_rotations_are_exp_of_minus_i_theta_over_two():
    circuit = UnifiedCircuit(1).add_gate(GateType.RY, [0], parameters={"angle": np.pi / 2})
    np.testing.assert_allclose(VQE._simulate_circuit(circuit), [np.sqrt(0.5), np.sqrt(0.5)], atol=1e-12)
    circuit = UnifiedCircuit(1).add_gate(GateType.RZ, [0], parameters={"angle": 0.4})
    np.testing.assert_allclose(VQE._simulate_circuit(circuit), [np.exp(-0.2j), 0], atol=1e-12)
    assert np.array_equal(VQE._simulate_circuit(UnifiedCircuit(3)), np.eye(8)[0])


def test_apply_gate_returns_a_new_state_with_controls_applied():
    rng = np.random.default_rng(1)
    state = paulis.random_state(rng, 3)
    before = state.copy()
    gate = Gate(GateType.RX, [2], controls=[0, 1], parameters={"angle": 0.7})
    out = VQE._apply_gate(state, gate, 3.9)
    np.testing.assert_array_equal(state, before)
    circuit = UnifiedCircuit(3)
    circuit.gates.append(gate)
    # The reference unitary has qubit 0 most significant; the engine state has it on bit 0.
    unitary = circuits.reference_unitary(circuit)
    expected = paulis.to_engine_order(unitary @ paulis.to_engine_order(state))
    np.testing.assert_allclose(out, expected, atol=1e-12)
    with pytest.raises(TypeError, match="Argument 'n_qubits'"):
        VQE._apply_gate(state, gate, "3")


def test_unbound_angles_are_a_type_error():
    circuit = UnifiedCircuit(1).add_gate(GateType.RX, [0], parameters={"angle": "theta"})
    with pytest.raises(TypeError, match="theta"):
        VQE._simulate_circuit(circuit)
    with pytest.raises(TypeError, match="theta"):
        VQE._apply_gate(np.array([1, 0], dtype=complex), circuit.gates[0], 1)


def test_pauli_expectations_match_dense_matrices():
    rng = np.random.default_rng(4)
    state = paulis.random_state(rng, 3)
    for text in ["XYZ", "YYI", "ZZ", "Y", "", "IIZ", "ZXYZZ"[:3], "ZIZZZ"]:
        letters = text[:3].ljust(3, "I")
        expected = np.real(state.conj() @ paulis.string_matrix(letters) @ state)
        assert VQE._pauli_expectation(state, text) == pytest.approx(expected, abs=1e-12)
    with pytest.raises(IndexError, match="qubit 3"):
        VQE._pauli_expectation(state, "IIIX")
    with pytest.raises(TypeError, match="Argument 'pauli_string'"):
        VQE._pauli_expectation(state, ["Z"])


def test_backend_state_is_used_as_returned():
    class StateBackend:
        def __init__(self):
            self.calls = []

        def execute(self, circuit):
            self.calls.append(circuit)
            return [0, 1, 0, 0]  # qubit 0 set

    backend = StateBackend()
    solver = VQE(H2, create_hardware_efficient_ansatz(2, 1))
    energy = solver._compute_expectation(np.zeros(4), backend)
    assert energy == pytest.approx(-0.3324043 - 0.3979374 - 0.3979374 + 0.0112801)
    assert len(backend.calls) == 1 and isinstance(backend.calls[0], UnifiedCircuit)


def test_empty_hamiltonian_and_malformed_terms():
    assert VQE([], create_hardware_efficient_ansatz(1, 1))._compute_expectation(np.zeros(2)) == 0.0
    with pytest.raises(ValueError, match="too many values to unpack"):
        VQE([(1.0, "Z", 3)], create_hardware_efficient_ansatz(1, 1))._compute_expectation(np.zeros(2))


@pytest.mark.parametrize(
    ("arguments", "message"),
    [
        ({"hamiltonian": tuple(H2)}, "expected list, got tuple"),
        ({"optimizer_method": 3}, "expected str, got int"),
        ({"max_iterations": "10"}, "expected int, got str"),
        ({"tol": "small"}, "Argument .tol. has incorrect type"),
    ],
)
def test_constructor_refuses_wrong_kinds(arguments, message):
    values = {"hamiltonian": H2, "ansatz_factory": create_hardware_efficient_ansatz(2, 1), **arguments}
    with pytest.raises(TypeError, match=message):
        VQE(**values)


def indexing_factory(needed: int):
    def factory(params):
        circuit = UnifiedCircuit(1)
        for k in range(needed):
            circuit.add_gate(GateType.RY, [0], parameters={"angle": params[k]})
        return circuit

    return factory


def symbolic_factory(params):
    circuit = UnifiedCircuit(2)
    circuit.add_parameterized_layer(GateType.RY, "theta")
    return circuit


@pytest.mark.parametrize(
    ("factory", "length"),
    [
        (create_hardware_efficient_ansatz(3, 2), 12),
        (create_uccsd_ansatz(4, 2), 4),
        (symbolic_factory, 2),
        (indexing_factory(0), 0),
        (indexing_factory(1), 1),
        (indexing_factory(37), 37),
        (indexing_factory(4096), 4096),
    ],
)
def test_start_vector_length_without_initial_parameters(factory, length):
    assert VQE(H2, factory)._parameter_count() == length


def test_factories_needing_too_many_parameters_ask_for_initial_parameters():
    with pytest.raises(ValueError, match="pass initial_parameters"):
        VQE(H2, indexing_factory(4097)).run()


def test_runs_keep_their_own_histories():
    np.random.seed(3)
    solver = VQE([(1.0, "Z")], create_hardware_efficient_ansatz(1, 1), max_iterations=20)
    first = solver.run()
    assert first.eigenvalue == pytest.approx(-1.0, abs=1e-3)
    length = len(first.iteration_history)
    second = solver.run(initial_parameters=np.array([0.1, 0.2]))
    assert len(first.iteration_history) == length and second.iteration_history is not first.iteration_history
    np.testing.assert_array_equal(second.iteration_history[0][0], [0.1, 0.2])


def gate_list(circuit):
    return [(g.gate_type, g.targets, (g.parameters or {}).get("angle")) for g in circuit.gates]


def test_hardware_efficient_gate_order_and_count():
    factory = create_hardware_efficient_ansatz(2, 1)
    assert factory.n_parameters == 4
    circuit = factory([0.1, 0.2, 0.3, 0.4])
    assert gate_list(circuit) == [
        (GateType.RY, [0], 0.1),
        (GateType.RZ, [0], 0.2),
        (GateType.RY, [1], 0.3),
        (GateType.RZ, [1], 0.4),
        (GateType.CNOT, [0, 1], None),
    ]
    assert circuit.n_parameters == 0
    assert len(create_hardware_efficient_ansatz(3, 2)(np.zeros(12)).gates) == 2 * (3 * 3 - 1)
    assert create_hardware_efficient_ansatz(2, 0)([]).gates == []
    with pytest.raises(IndexError):
        factory([0.1, 0.2, 0.3])
    with pytest.raises(ValueError, match="at least 1 qubit"):
        create_hardware_efficient_ansatz(0, 1)([])
    with pytest.raises(TypeError, match="Argument 'n_layers'"):
        create_hardware_efficient_ansatz(2, "1")


def test_uccsd_gate_order_and_limits():
    factory = create_uccsd_ansatz(4, 2)
    assert factory.n_parameters == 4
    excitations = []
    for i, a, angle in [(0, 2, 0.1), (0, 3, 0.2), (1, 2, 0.3), (1, 3, 0.4)]:
        excitations += [
            (GateType.CNOT, [i, a], None),
            (GateType.RY, [a], angle),
            (GateType.CNOT, [i, a], None),
        ]
    assert (
        gate_list(factory([0.1, 0.2, 0.3, 0.4]))
        == [(GateType.X, [0], None), (GateType.X, [1], None)] + excitations
    )
    assert create_uccsd_ansatz(3, 0)([]).gates == []
    assert len(create_uccsd_ansatz(2, 2)([]).gates) == 2
    with pytest.raises(ValueError, match="Qubit indices must be in range"):
        create_uccsd_ansatz(2, 3)([])


@pytest.mark.parametrize("text", ["zi", "IxZ", "Zz", "ZA", "Z I", "ZIIIq"])
def test_letters_other_than_i_x_y_z_are_refused(text):
    state = paulis.random_state(np.random.default_rng(1), 2)
    with pytest.raises(ValueError, match=repr(text)):
        VQE._pauli_expectation(state, text)
    solver = VQE([(1.0, "ZI"), (0.5, text)], create_hardware_efficient_ansatz(2, 1))
    with pytest.raises(ValueError, match=repr(text)):
        solver._compute_expectation(np.zeros(4))
    with pytest.raises(ValueError, match=repr(text)):
        solver.run(initial_parameters=np.zeros(4))


def rotation_factory(parameters_of):
    def factory(params):
        circuit = UnifiedCircuit(1)
        circuit.gates.append(Gate(GateType.RY, [0], None, parameters_of(params)))
        return circuit

    return factory


@pytest.mark.parametrize(
    "parameters_of",
    [lambda p: {"angel": p[0]}, lambda p: {}, lambda p: None, lambda p: {"angle": None}],
    ids=["key typo", "empty map", "no map", "no value"],
)
def test_a_rotation_without_an_angle_is_a_key_error_naming_the_gate(parameters_of):
    # RY(pi) on |0> gives <Z> = -1; run as the identity it would give +1.
    solver = VQE([(1.0, "Z")], rotation_factory(parameters_of))
    with pytest.raises(KeyError, match=r"Gate 0 \(RY\).*'angle'"):
        solver._compute_expectation(np.array([np.pi]))
    gate = rotation_factory(parameters_of)([np.pi]).gates[0]
    with pytest.raises(KeyError, match=r"RY.*'angle'"):
        VQE._apply_gate(np.array([1, 0], dtype=complex), gate, 1)


def test_a_complex_parameter_vector_is_refused_naming_the_gate():
    def factory(params):
        return UnifiedCircuit(1).add_gate(GateType.RY, [0], parameters={"angle": params[0]})

    with pytest.raises((KeyError, TypeError), match="RY"):
        VQE([(1.0, "Z")], factory)._compute_expectation(np.array([np.pi + 0j]))
    direct = rotation_factory(lambda p: {"angle": p[0]})
    with pytest.raises(TypeError, match=r"Gate 0 \(.*RY\)"):
        VQE([(1.0, "Z")], direct)._compute_expectation(np.array([np.pi + 0j]))


@pytest.mark.parametrize("given_start", [False, True])
def test_a_factory_without_parameters_is_evaluated_once(given_start):
    def fixed(params):
        return UnifiedCircuit(2).add_gate(GateType.X, [0]).add_gate(GateType.H, [1])

    expected = (
        np.real(np.kron([1, 1], [0, 1]).conj() @ paulis.hamiltonian_matrix(H2) @ np.kron([1, 1], [0, 1])) / 2
    )  # qubit 0 is the less significant factor
    solver = VQE(H2, fixed)
    result = solver.run(initial_parameters=np.zeros(0) if given_start else None)
    assert result.eigenvalue == pytest.approx(expected, abs=1e-12)
    assert result.n_iterations == 1 and len(result.iteration_history) == 1
    assert result.optimal_parameters.shape == (0,) and result.success
    assert "no parameters" in result.message


def from_sparse_pauli_op(op):
    """(coefficient, string) pairs as Qiskit holds them: complex coefficients, and labels written
    with qubit 0 last, reversed here to put character q on qubit q."""
    return [(coefficient, label[::-1]) for label, coefficient in op.to_list()]


H2_OP = SparsePauliOp.from_list([(string[::-1], coefficient) for coefficient, string in H2])


def test_complex_coefficients_with_zero_imaginary_parts_are_taken_as_real():
    hamiltonian = from_sparse_pauli_op(H2_OP)
    assert all(isinstance(c, complex) for c, _ in hamiltonian)
    # A coefficient computed through a complex sum carries an imaginary part of rounding size.
    hamiltonian[4] = (hamiltonian[4][0] + 1e-17j, hamiltonian[4][1])
    np.random.seed(7)
    result = VQE(hamiltonian, create_hardware_efficient_ansatz(2, 1), tol=1e-5).run()
    exact = np.linalg.eigvalsh(H2_OP.to_matrix())[0]
    assert isinstance(result.eigenvalue, float)
    assert abs(result.eigenvalue - exact) < CHEMICAL_ACCURACY
    assert all(type(energy) is float for _, energy in result.iteration_history)


@pytest.mark.parametrize(
    ("coefficient", "message"),
    [
        (float("nan"), r"Hamiltonian term 2 \(coefficient nan, 'IZ'\).*finite"),
        (float("inf"), r"Hamiltonian term 2 \(coefficient inf, 'IZ'\).*finite"),
        (-np.inf, r"Hamiltonian term 2 \(coefficient -inf, 'IZ'\).*finite"),
        (complex(np.nan, 0.0), r"Hamiltonian term 2 .*finite"),
        (0.3 + 0.2j, r"Hamiltonian term 2 \(coefficient \(0.3\+0.2j\), 'IZ'\).*real"),
        (1 + 1e-6j, r"Hamiltonian term 2 .*real"),
        ("0.3", r"Hamiltonian term 2 .*number"),
    ],
)
def test_coefficients_without_a_real_value_are_refused_naming_the_term(coefficient, message):
    hamiltonian = list(H2)
    hamiltonian[2] = (coefficient, "IZ")
    solver = VQE(hamiltonian, create_hardware_efficient_ansatz(2, 1))
    error = TypeError if isinstance(coefficient, str) else ValueError
    with pytest.raises(error, match=message):
        solver.run(initial_parameters=np.zeros(4))
    assert solver.n_evals == 0  # refused before the minimizer ran
    with pytest.raises(error, match=message):
        solver._compute_expectation(np.zeros(4))


def test_a_backend_state_with_non_finite_amplitudes_is_refused():
    class NanBackend:
        def execute(self, circuit):
            return [np.nan, 1, 0, 0]

    solver = VQE(H2, create_hardware_efficient_ansatz(2, 1))
    with pytest.raises(ValueError, match="non-finite amplitudes"):
        solver.run(initial_parameters=np.zeros(4), backend=NanBackend())


@pytest.mark.parametrize("name", ["max_iterations", "tol"])
@pytest.mark.parametrize("value", [float("nan"), float("inf"), -float("inf"), 0, -1])
def test_every_numeric_setting_refuses_values_without_meaning(name, value):
    with pytest.raises(ValueError, match=name):
        VQE(H2, create_hardware_efficient_ansatz(2, 1), **{name: value})
