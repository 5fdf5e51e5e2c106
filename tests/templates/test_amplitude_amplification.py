"""Amplitude-amplification circuits against dense NumPy unitaries and the Grover formula."""

import math
import random

import numpy as np
import pytest

from orvessa.core import GateType, UnifiedCircuit
from orvessa.templates import amplitude_amplification as aa
from support import circuits


def hadamards(circuit):
    for q in range(circuit.n_qubits):
        circuit.add_gate(GateType.H, [q])


def nothing(circuit):
    pass


def marking(marked: str):
    """Phase flip of the basis state whose qubit q is marked[q]."""

    def oracle(circuit):
        flips = [q for q, bit in enumerate(marked) if bit == "0"]
        for q in flips:
            circuit.add_gate(GateType.X, [q])
        aa._apply_multi_controlled_z(circuit, list(range(circuit.n_qubits)))
        for q in flips:
            circuit.add_gate(GateType.X, [q])

    return oracle


def unitary(builder, n):
    circuit = UnifiedCircuit(n)
    builder(circuit)
    return circuits.reference_unitary(circuit)


def same_up_to_phase(a, b):
    return circuits.equal_up_to_phase(a, b)


def gates(circuit):
    return [(g.gate_type, g.targets, g.controls, (g.parameters or {}).get("angle")) for g in circuit.gates]


@pytest.mark.parametrize("n", [1, 2, 3, 4, 5])
def test_grover_success_probability_follows_the_formula(n):
    marked = "".join(random.Random(n).choice("01") for _ in range(n))
    circuit = aa.amplitude_amplification(n, hadamards, marking(marked))
    iterations = max(1, int(math.pi / 4 * math.sqrt(2**n)))
    # reference_state puts qubit 0 first, as `marked` does.
    probability = abs(circuits.reference_state(circuit)[int(marked, 2)]) ** 2
    assert probability == pytest.approx(
        math.sin((2 * iterations + 1) * math.asin(2 ** (-n / 2))) ** 2, abs=1e-10
    )


@pytest.mark.parametrize(("n", "expected"), [(1, 1), (2, 1), (3, 2), (4, 3), (6, 6), (10, 25)])
def test_default_iteration_counts(n, expected):
    assert aa._default_iterations(n) == expected


def test_explicit_iteration_counts_are_truncated_and_may_be_zero():
    oracle_calls = []
    for count, expected in [(0, 0), (-2, 0), (2.9, 2)]:
        oracle_calls.clear()
        circuit = aa.amplitude_amplification(
            2, hadamards, lambda c: oracle_calls.append(c), n_iterations=count
        )
        assert len(oracle_calls) == expected
        if expected == 0:
            assert gates(circuit) == [(GateType.H, [0], None, None), (GateType.H, [1], None, None)]
    with pytest.raises(TypeError, match="Argument 'n_iterations'"):
        aa.amplitude_amplification(2, hadamards, nothing, n_iterations="2")


@pytest.mark.parametrize("k", [1, 2, 3, 4, 5])
def test_multi_controlled_x_and_z_are_exact(k):
    n = k + 1
    qubits = random.Random(k).sample(range(n), n)
    controls, target = qubits[:-1], qubits[-1]
    x_circuit = UnifiedCircuit(n)
    aa._apply_multi_controlled_x(x_circuit, controls, target)
    z_circuit = UnifiedCircuit(n)
    aa._apply_multi_controlled_z(z_circuit, qubits)
    dim = 2**n
    x_expected = np.eye(dim)
    z_expected = np.eye(dim)
    for index in range(dim):
        bits = [(index >> (n - 1 - q)) & 1 for q in range(n)]  # qubit 0 most significant
        if all(bits[c] for c in controls):
            partner = index ^ (1 << (n - 1 - target))
            x_expected[index, index], x_expected[partner, index] = 0, 1
            if bits[target]:
                z_expected[index, index] = -1
    np.testing.assert_allclose(circuits.reference_unitary(x_circuit), x_expected, atol=1e-12)
    np.testing.assert_allclose(circuits.reference_unitary(z_circuit), z_expected, atol=1e-12)


def test_building_blocks_refuse_empty_lists_bad_kinds_and_duplicates():
    circuit = UnifiedCircuit(3)
    with pytest.raises(ValueError, match="at least one qubit"):
        aa._apply_multi_controlled_z(circuit, [])
    with pytest.raises(ValueError, match="at least one control"):
        aa._apply_multi_controlled_x(circuit, [], 0)
    with pytest.raises(ValueError, match="more than once"):
        aa._apply_multi_controlled_x(circuit, [0, 1, 2], 2)
    with pytest.raises(TypeError, match="expected list, got tuple"):
        aa._apply_multi_controlled_z(circuit, (0, 1))
    with pytest.raises(ValueError, match="Qubit indices must be in range"):
        aa._apply_multi_controlled_x(circuit, [0], 5)
    assert circuit.gates == []


def rich_preparation(circuit):
    circuit.add_gate(GateType.H, [0])
    circuit.add_gate(GateType.RY, [1], parameters={"angle": 0.3})
    circuit.add_gate(GateType.CNOT, [0, 1])
    circuit.add_gate(GateType.S, [1])
    circuit.add_gate(GateType.T, [2], controls=[0])
    circuit.add_gate(GateType.S, [2], controls=[1])
    circuit.add_gate(GateType.GPI2, [0], parameters={"phi": 0.4})
    circuit.add_gate(GateType.GPI, [1], parameters={"phi": -0.9})
    circuit.add_gate(GateType.MS, [0, 2], parameters={"angle": 0.6})
    circuit.add_gate(GateType.MS, [1, 2])
    circuit.add_gate(GateType.RZ, [0], controls=[1, 2], parameters={"angle": 1.1})
    circuit.add_gate(GateType.CCX, [2, 0, 1])
    circuit.add_gate(GateType.CSWAP, [0, 1, 2])
    circuit.add_gate(GateType.SWAP, [0, 2])
    circuit.add_gate(GateType.CZ, [1, 2])
    circuit.add_gate(GateType.Y, [1], controls=[0])


def test_inverse_preparation_is_the_exact_adjoint_with_controls_kept():
    circuit = UnifiedCircuit(3)
    rich_preparation(circuit)
    aa._apply_inverse_state_preparation(circuit, rich_preparation)
    assert same_up_to_phase(circuits.reference_unitary(circuit), np.eye(8))
    # The recorded gates themselves are untouched.
    scratch = UnifiedCircuit(3)
    rich_preparation(scratch)
    assert scratch.gates[1].parameters == {"angle": 0.3}


def test_inverse_preparation_of_symbolic_rotations_is_a_type_error():
    def symbolic(circuit):
        circuit.add_gate(GateType.RX, [0], parameters={"angle": "theta"})

    with pytest.raises(TypeError):
        aa._apply_inverse_state_preparation(UnifiedCircuit(1), symbolic)


@pytest.mark.parametrize("n", [1, 2, 3])
@pytest.mark.parametrize("angle", [np.pi, np.pi / 2, 0.37])
def test_rotation_about_state_is_exact_at_any_width(n, angle):
    def preparation(circuit):
        for q in range(circuit.n_qubits):
            circuit.add_gate(GateType.RY, [q], parameters={"angle": 0.3 + q})
        if circuit.n_qubits > 1:
            circuit.add_gate(GateType.CNOT, [0, circuit.n_qubits - 1])

    circuit = UnifiedCircuit(n)
    aa._apply_rotation_about_state(circuit, preparation, angle)
    u = unitary(preparation, n)
    psi = u[:, 0]
    expected = np.eye(2**n) + (np.exp(1j * angle) - 1) * np.outer(psi, psi.conj())
    assert same_up_to_phase(circuits.reference_unitary(circuit), expected)


def test_reflection_and_fixed_point_circuits():
    n = 3
    reflection = UnifiedCircuit(n)
    aa._apply_inversion_about_state(reflection, hadamards)
    psi = np.full(2**n, 2 ** (-n / 2))
    assert same_up_to_phase(circuits.reference_unitary(reflection), np.eye(2**n) - 2 * np.outer(psi, psi))

    oracle_calls = []
    circuit = aa.fixed_point_amplification(
        n, hadamards, lambda c: oracle_calls.append(1), target_amplitude=-3
    )
    assert len(oracle_calls) == 2
    expected = np.eye(2**n)
    for k in range(2):
        expected = (np.eye(2**n) + (np.exp(1j * np.pi / (2 * (k + 1))) - 1) * np.outer(psi, psi)) @ expected
    state = circuits.reference_state(circuit)
    assert same_up_to_phase(state, expected @ psi)
    assert gates(aa.fixed_point_amplification(n, hadamards, nothing, 0.5)) == gates(circuit)
    with pytest.raises(TypeError):
        aa.fixed_point_amplification(n, hadamards, nothing, "high")


def test_oblivious_amplification_covers_the_ancillas():
    circuit = aa.oblivious_amplitude_amplification(2, 3, lambda c: None, nothing)
    assert circuit.n_qubits == 5
    assert gates(circuit)[:3] == [(GateType.H, [q], None, None) for q in (2, 3, 4)]
    # Reflection about |0...0> over all five qubits, after the ancilla Hadamards.
    h = np.array([[1, 1], [1, -1]]) / np.sqrt(2)
    hadamard_ancillas = np.kron(np.eye(4), np.kron(h, np.kron(h, h)))
    reflection = np.eye(32) - 2 * np.outer(np.eye(32)[0], np.eye(32)[0])
    assert same_up_to_phase(circuits.reference_unitary(circuit), reflection @ hadamard_ancillas)
    assert aa.oblivious_amplitude_amplification(2, 0, hadamards, nothing).gates[0].targets == [0]
    with pytest.raises(ValueError, match="at least 1 qubit"):
        aa.oblivious_amplitude_amplification(1, -1, hadamards, nothing)


@pytest.mark.parametrize("n", [31, 64, 10**6])
def test_widths_past_the_engine_are_refused_before_building(n):
    calls = []
    for build in (
        lambda: aa.amplitude_amplification(n, calls.append, calls.append),
        lambda: aa.amplitude_amplification(n, calls.append, calls.append, n_iterations=1),
        lambda: aa.fixed_point_amplification(n, calls.append, calls.append),
        lambda: aa.oblivious_amplitude_amplification(n - 1, 1, calls.append, calls.append),
        lambda: aa.oblivious_amplitude_amplification(1, n - 1, calls.append, calls.append),
    ):
        with pytest.raises(ValueError, match=f"{n} qubits.*at most 30"):
            build()
    assert calls == []


def test_the_widest_simulated_width_is_built():
    circuit = aa.amplitude_amplification(30, nothing, nothing, n_iterations=1)
    assert circuit.n_qubits == 30 and len(circuit.gates) == 2 * 30 + 3
