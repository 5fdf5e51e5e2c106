"""Process tomography: transfer and chi matrices against Kraus-operator references."""

import math

import numpy as np
import pytest
from qiskit.quantum_info import Chi, Operator, process_fidelity, random_unitary

from orvessa.tomography.process_tomography import (
    ProcessTomography,
    chi_matrix_reconstruction,
    generate_input_states,
    pauli_transfer_matrix,
    reconstruct_process,
)
from support import paulis


def channel(kraus):
    return lambda rho: sum(k @ rho @ k.conj().T for k in kraus)


def reference_ptm(kraus, n):
    d = 2**n
    process = channel(kraus)
    strings = [paulis.string_matrix(paulis.indexed_string(i, n)) for i in range(d * d)]
    return np.array([[np.trace(p_i @ process(p_j)) / d for p_j in strings] for p_i in strings])


def reference_chi(kraus, n):
    d = 2**n
    strings = [paulis.string_matrix(paulis.indexed_string(i, n)) for i in range(d * d)]
    chi = np.zeros((d * d, d * d), dtype=complex)
    for k in kraus:
        weights = np.array([np.trace(p @ k) / d for p in strings])  # K = sum_m weights[m] P_m
        chi += np.outer(weights, weights.conj())
    return chi


def amplitude_damping(gamma):
    return [np.array([[1, 0], [0, np.sqrt(1 - gamma)]]), np.array([[0, np.sqrt(gamma)], [0, 0]])]


def random_channel(rng, n, rank=2):
    d = 2**n
    stacked, _ = np.linalg.qr(rng.normal(size=(rank * d, d)) + 1j * rng.normal(size=(rank * d, d)))
    return [stacked[r * d : (r + 1) * d] for r in range(rank)]


CNOT = np.eye(4)[[0, 3, 2, 1]]  # control qubit 0 (bit 0), target qubit 1


@pytest.mark.parametrize(
    ("kraus", "n"),
    [
        (amplitude_damping(0.3), 1),
        (random_channel(np.random.default_rng(1), 1, 3), 1),
        ([CNOT], 2),
        (random_channel(np.random.default_rng(2), 2), 2),
    ],
)
def test_transfer_and_chi_matrices_match_kraus_references(kraus, n):
    process = channel(kraus)
    tomography = ProcessTomography(n)
    for state in tomography.input_states:
        tomography.add_input_output(state, process(state))
    ptm = tomography.reconstruct_pauli_transfer_matrix()
    np.testing.assert_allclose(ptm, reference_ptm(kraus, n), atol=1e-10)
    chi = tomography.reconstruct_chi_matrix()
    np.testing.assert_allclose(chi, reference_chi(kraus, n), atol=1e-10)
    assert np.trace(chi) == pytest.approx(1.0)
    pairs = [(state, process(state)) for state in generate_input_states(n)]
    np.testing.assert_allclose(pauli_transfer_matrix(pairs, n), ptm, atol=1e-10)
    np.testing.assert_allclose(chi_matrix_reconstruction(pairs, n), chi, atol=1e-10)
    assert tomography.process_fidelity(reference_chi(kraus, n)) == pytest.approx(
        min(1.0, np.real(np.trace(chi @ reference_chi(kraus, n))))
    )


def test_input_state_lists():
    states = ProcessTomography(1).input_states
    np.testing.assert_allclose(states, [[[1, 0], [0, 0]], [[0, 0], [0, 1]], np.full((2, 2), 0.5),
                                        [[0.5, -0.5j], [0.5j, 0.5]]])  # fmt: skip
    two = ProcessTomography(2).input_states
    assert len(two) == 16
    # Second product: qubit 0 in |0>, qubit 1 in |1> (basis index 2).
    np.testing.assert_allclose(np.diag(two[1]).real, [0, 0, 1, 0])
    six = generate_input_states(1)
    assert len(six) == 6 and len(generate_input_states(2)) == 36
    np.testing.assert_allclose(six[4], [[0.5, -0.5], [-0.5, 0.5]])
    np.testing.assert_allclose(six[5], [[0.5, 0.5j], [-0.5j, 0.5]])
    custom = [np.eye(2) / 2]
    assert ProcessTomography(1, custom).input_states is custom
    assert len(ProcessTomography(1, []).input_states) == 4
    with pytest.raises(ValueError, match="0 to 5 qubits"):
        ProcessTomography(6)
    with pytest.raises(ValueError, match="0 to 5 qubits"):
        generate_input_states(6)


def test_reconstruct_process_and_fidelities():
    calls = []

    def identity(rho):
        calls.append(rho)
        return rho

    result = reconstruct_process(identity, 1, n_measurements=5)
    assert list(result) == ["chi_matrix", "ptm", "average_fidelity"] and len(calls) == 6
    np.testing.assert_allclose(result["chi_matrix"], np.diag([1, 0, 0, 0]), atol=1e-12)
    np.testing.assert_allclose(result["ptm"], np.eye(4), atol=1e-12)
    assert result["average_fidelity"] == pytest.approx(1.0)
    calls.clear()
    assert reconstruct_process(identity, 2)["average_fidelity"] == pytest.approx(1.0) and len(calls) == 36

    reset = ProcessTomography(1)
    assert reset.average_gate_fidelity() == 0.0
    for state in generate_input_states(1):
        reset.add_input_output(state, np.diag([1.0, 0.0]))
    assert reset.average_gate_fidelity() == pytest.approx(0.5)
    identity_tomography = ProcessTomography(1)
    for state in identity_tomography.input_states:
        identity_tomography.add_input_output(state, state)
    assert identity_tomography.process_fidelity(np.diag([1, 0, 0, 0])) == pytest.approx(1.0)
    assert identity_tomography.process_fidelity(np.diag([0, 1, 0, 0])) == pytest.approx(0.0)


def unitary_tomography(u):
    tomography = ProcessTomography(1)
    for state in tomography.input_states:
        tomography.add_input_output(state, u @ state @ u.conj().T)
    return tomography


def test_process_fidelity_matches_qiskit_for_a_trace_one_target():
    u, v = random_unitary(2, seed=3), random_unitary(2, seed=4)
    target = Chi(v).data / 2  # Qiskit's chi has trace 2 for one qubit
    expected = process_fidelity(Operator(u), Operator(v))
    assert unitary_tomography(u.data).process_fidelity(target) == pytest.approx(expected, abs=1e-12)


@pytest.mark.parametrize(
    ("target", "message"),
    [
        (Chi(random_unitary(2, seed=4)).data, "trace"),
        (-np.eye(4), "trace"),
        (4 * np.eye(4), "trace"),
        (np.diag([1, 0, 0, 0]) + np.eye(4, k=1), "Hermitian"),
        (np.eye(2) / 2, "shape"),
    ],
)
def test_process_fidelity_refuses_targets_that_are_not_chi_matrices(target, message):
    with pytest.raises(ValueError, match=f"target_process.*{message}"):
        unitary_tomography(np.eye(2)).process_fidelity(target)


def test_inputs_that_do_not_span_are_refused():
    with pytest.raises(ValueError, match="no input/output pairs"):
        pauli_transfer_matrix([], 1)
    zero = np.diag([1.0, 0.0])
    with pytest.raises(ValueError, match="span 2 of the 4 Pauli directions"):
        pauli_transfer_matrix([(zero, zero), (np.eye(2) / 2, np.eye(2) / 2)], 1)
    with pytest.raises(ValueError, match="input state 0 has shape"):
        pauli_transfer_matrix([(np.eye(4), np.eye(4))], 1)
    with pytest.raises(ValueError):
        pauli_transfer_matrix([(zero, zero, zero)], 1)
    with pytest.raises(TypeError, match="Argument 'input_output_pairs'"):
        chi_matrix_reconstruction(((zero, zero),), 1)
    with pytest.raises(TypeError, match="Argument 'n_measurements'"):
        reconstruct_process(lambda r: r, 1, "100")


def _with_nan(matrix):
    spoiled = np.array(matrix, dtype=complex)
    spoiled[0, 1] = np.nan
    return spoiled


@pytest.mark.parametrize("which", ["output", "input"])
@pytest.mark.parametrize("bad", [np.nan, np.inf])
def test_states_with_non_finite_entries_are_refused(which, bad):
    states = ProcessTomography(1).input_states
    pairs = [(state, state.copy()) for state in states]
    spoiled = np.array(pairs[2][0 if which == "input" else 1], dtype=complex)
    spoiled[0, 1] = bad
    pairs[2] = (spoiled, pairs[2][1]) if which == "input" else (pairs[2][0], spoiled)
    for reconstruct in (pauli_transfer_matrix, chi_matrix_reconstruction):
        with pytest.raises(ValueError, match=f"{which} state 2 has non-finite entries"):
            reconstruct(pairs, 1)
    tomography = ProcessTomography(1)
    for pair in pairs:
        tomography.add_input_output(*pair)
    for figure in (
        tomography.average_gate_fidelity,
        lambda: tomography.process_fidelity(np.diag([1, 0, 0, 0])),
    ):
        with pytest.raises(ValueError, match=f"{which} state 2 has non-finite entries"):
            figure()


def test_a_process_returning_nan_is_refused():
    with pytest.raises(ValueError, match="output state 0 has non-finite entries"):
        reconstruct_process(_with_nan, 1)


@pytest.mark.parametrize(
    ("call", "name"),
    [
        (ProcessTomography, "n_qubits"),
        (generate_input_states, "n_qubits"),
        (lambda v: reconstruct_process(lambda r: r, v), "n_qubits"),
        (lambda v: reconstruct_process(lambda r: r, 1, v), "n_measurements"),
    ],
)
@pytest.mark.parametrize("value", [float("nan"), float("inf"), -float("inf"), 0, -1])
def test_every_numeric_setting_refuses_values_without_meaning(call, name, value):
    # Meaningful: 0 qubits (the 1 x 1 process) and any finite n_measurements, which has no effect.
    if value == 0 or (name == "n_measurements" and math.isfinite(value)):
        call(value)
        return
    with pytest.raises(ValueError, match=name):
        call(value)
