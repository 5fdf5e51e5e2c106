import numpy as np
import pytest
from qiskit.quantum_info import Operator

from orvessa.core import GateType, UnifiedCircuit
from orvessa.verification.equivalence import (
    EquivalenceChecker,
    _circuit_to_matrix,
    check_circuit_equivalence,
    check_unitary_equivalence,
)
from support import circuits, qiskit_circuits
from support.unitaries import phase_aligned_distance as numpy_distance
from support.unitaries import random_unitary


@pytest.mark.parametrize("seed", range(4))
def test_circuit_matrix_is_the_unitary_with_qubit_0_on_the_lowest_bit(seed):
    circuit = circuits.random_controlled_circuit(seed, n_qubits=4)
    n = circuit.n_qubits
    reference = circuits.reference_unitary(circuit)  # qubit 0 most significant
    axes = [*reversed(range(n)), *(n + a for a in reversed(range(n)))]
    expected = reference.reshape([2] * 2 * n).transpose(axes).reshape(2**n, 2**n)
    matrix = _circuit_to_matrix(circuit)
    assert matrix.dtype == np.complex128
    np.testing.assert_allclose(matrix, expected, atol=1e-12)


def test_circuit_matrix_matches_qiskit_operator():
    circuit = circuits.random_circuit(7, kinds=qiskit_circuits.KINDS, n_qubits=5, n_gates=40)
    expected = Operator(qiskit_circuits.to_qiskit(circuit)).data
    np.testing.assert_allclose(_circuit_to_matrix(circuit), expected, atol=1e-12)


@pytest.mark.parametrize("width", [13, 30])
def test_wide_circuits_are_refused_before_anything_is_built(width):
    with pytest.raises(ValueError, match=rf"{width}-qubit circuit .* limit is 12 qubits"):
        _circuit_to_matrix(UnifiedCircuit(width))


@pytest.mark.parametrize("seed", range(3))
def test_distance_is_the_phase_aligned_frobenius_norm(seed):
    u1, u2 = random_unitary(16, seed), random_unitary(16, seed + 100)
    equivalent, distance = check_unitary_equivalence(u1, u2)
    assert not equivalent
    assert distance == pytest.approx(numpy_distance(u1, u2), rel=1e-12)
    # Transposed (column-major) inputs and mixed layouts give the same value.
    assert check_unitary_equivalence(np.asfortranarray(u1), np.asfortranarray(u2))[1] == pytest.approx(
        distance
    )
    assert check_unitary_equivalence(np.asfortranarray(u1), u2)[1] == pytest.approx(distance)


def test_a_global_phase_is_equivalent_and_a_tiny_rotation_is_not():
    u = random_unitary(8, 1)
    assert check_unitary_equivalence(u, np.exp(0.7j) * u) == (True, pytest.approx(0.0, abs=1e-14))
    # A 1e-6 rotation on one qubit: distance 5e-7 with phases aligned, visible above 1e-8.
    rz = np.kron(np.eye(4), np.diag(np.exp([-0.5e-6j, 0.5e-6j])))
    equivalent, distance = check_unitary_equivalence(u, rz @ u)
    assert not equivalent
    assert distance == pytest.approx(5e-7, rel=1e-6)
    assert check_unitary_equivalence(u, rz @ u, tolerance=1e-6)[0]


@pytest.mark.parametrize(
    ("u1", "u2", "error", "text"),
    [
        (np.eye(2), np.eye(4), ValueError, r"shapes \(2, 2\) and \(4, 4\)"),
        (np.ones((2, 4)), np.ones((2, 4)), ValueError, "not square"),
        (np.eye(2)[0], np.eye(2)[0], ValueError, "not square"),
        (np.array([["a"]]), np.array([["b"]]), TypeError, "numeric array"),
    ],
)
def test_unitaries_that_cannot_be_compared_are_refused(u1, u2, error, text):
    with pytest.raises(error, match=text):
        check_unitary_equivalence(u1, u2)


@pytest.mark.parametrize(
    ("tolerance", "error"), [(-1e-9, ValueError), ("1e-8", TypeError), (None, TypeError)]
)
def test_tolerance_must_be_a_non_negative_number(tolerance, error):
    with pytest.raises(error, match="tolerance"):
        check_unitary_equivalence(np.eye(2), np.eye(2), tolerance)


def test_circuit_equivalence_reports_the_distance_and_refuses_other_widths():
    a = UnifiedCircuit(2).add_gate(GateType.CNOT, [0, 1])
    b = UnifiedCircuit(2).add_gate(GateType.H, 1).add_gate(GateType.CZ, [0, 1]).add_gate(GateType.H, 1)
    equivalent, details = check_circuit_equivalence(a, b)
    assert equivalent
    assert details == {"n_qubits": 2, "distance": pytest.approx(0.0, abs=1e-14), "tolerance": 1e-8}
    assert check_circuit_equivalence(a, UnifiedCircuit(3)) == (
        False,
        {"reason": "Different number of qubits", "n_qubits": (2, 3)},
    )
    assert EquivalenceChecker(1e-12).check(a, b)[0]
    swapped = UnifiedCircuit(2).add_gate(GateType.CNOT, [1, 0])
    equivalent, details = EquivalenceChecker().check(a, swapped)
    assert not equivalent
    assert details["distance"] == pytest.approx(
        numpy_distance(_circuit_to_matrix(a), _circuit_to_matrix(swapped))
    )
