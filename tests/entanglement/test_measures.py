"""Entanglement measures against closed forms and Qiskit's quantum_info."""

import math

import mpmath as mp
import numpy as np
import pytest
from qiskit import quantum_info as qi

from orvessa.entanglement.measures import (
    EntanglementMeasure,
    concurrence,
    entanglement_of_formation,
    entropy_of_entanglement,
    negativity,
    partial_trace,
    partial_transpose,
)
from support import paulis

BELL = np.array([1, 0, 0, 1]) / np.sqrt(2)


def density(psi):
    return np.outer(psi, psi.conj())


def test_bell_and_partially_entangled_states():
    rho = density(BELL)
    assert concurrence(rho) == pytest.approx(1.0)
    assert entanglement_of_formation(rho) == pytest.approx(1.0)
    assert negativity(rho) == pytest.approx(0.5)
    assert entropy_of_entanglement(rho) == pytest.approx(1.0)
    psi = np.array([np.cos(np.pi / 8), 0, 0, np.sin(np.pi / 8)])
    assert concurrence(density(psi)) == pytest.approx(np.sin(np.pi / 4))
    assert negativity(density(psi)) == pytest.approx(0.35355339, abs=1e-7)
    assert entanglement_of_formation(density(psi)) == pytest.approx(0.6008760, abs=1e-6)
    assert entropy_of_entanglement(psi) == pytest.approx(0.6008760, abs=1e-6)


def precise_concurrence(rho):
    """Wootters' formula in 40-digit arithmetic (mpmath), as the reference for rounding."""
    mp.mp.dps = 40
    sy = np.kron([[0, -1j], [1j, 0]], [[0, -1j], [1j, 0]])
    m = mp.matrix(rho.tolist())
    conjugate = mp.matrix([[mp.conj(m[i, j]) for j in range(4)] for i in range(4)])
    flipped = m * mp.matrix(sy.tolist()) * conjugate * mp.matrix(sy.tolist())
    roots = sorted((mp.sqrt(max(mp.re(e), 0)) for e in mp.eig(flipped)[0]), reverse=True)
    return float(max(0, roots[0] - roots[1] - roots[2] - roots[3]))


@pytest.mark.parametrize("seed", range(3))
def test_random_two_qubit_states_match_qiskit(seed):
    rho = paulis.random_density_matrix(np.random.default_rng(seed), 2, rank=2)
    assert concurrence(rho) == pytest.approx(precise_concurrence(rho), abs=1e-13)
    # Qiskit takes square roots of eigenvalues that are 0 up to rounding: its figure for a
    # rank-deficient state carries about 1e-8 of it.
    assert concurrence(rho) == pytest.approx(qi.concurrence(qi.DensityMatrix(rho)), abs=1e-8)
    assert entanglement_of_formation(rho) == pytest.approx(
        qi.entanglement_of_formation(qi.DensityMatrix(rho)), abs=1e-8
    )
    # Qiskit's negativity is the same figure: sum of |negative eigenvalues| of the partial transpose.
    assert negativity(rho) == pytest.approx(qi.negativity(qi.DensityMatrix(rho), [1]), abs=1e-9)


def test_product_and_mixed_states():
    zero = np.zeros((4, 4))
    zero[0, 0] = 1
    assert concurrence(zero) == 0.0 and entanglement_of_formation(zero) == 0.0
    assert negativity(zero) == pytest.approx(0.0, abs=1e-12) and entropy_of_entanglement(zero) == 0.0
    measures = EntanglementMeasure(np.eye(4) / 4).compute_all_measures()
    assert list(measures) == [
        "concurrence",
        "entanglement_of_formation",
        "negativity",
        "entropy_of_entanglement",
    ]
    assert measures["concurrence"] == 0.0 and measures["entropy_of_entanglement"] is None
    with pytest.raises(ValueError, match="Concurrence requires a 4x4"):
        concurrence(BELL)


def test_partial_operations_on_products():
    rng = np.random.default_rng(3)
    rho_a, rho_b = paulis.random_density_matrix(rng, 1), paulis.random_density_matrix(rng, 2, rank=3)
    joint = np.kron(rho_a, rho_b)
    np.testing.assert_allclose(partial_trace(joint, 2, 4), rho_a, atol=1e-12)
    np.testing.assert_allclose(partial_trace(joint, 2, 4, keep=1), rho_b, atol=1e-12)
    assert partial_trace(np.eye(4).real, 2, 2).dtype == complex
    transposed = partial_transpose(joint, 2, 4)
    np.testing.assert_allclose(transposed, np.kron(rho_a.T, rho_b), atol=1e-12)
    np.testing.assert_allclose(
        partial_transpose(joint, 2, 4, subsystem=1.7), np.kron(rho_a, rho_b.T), atol=1e-12
    )
    np.testing.assert_allclose(partial_transpose(transposed, 2, 4), joint, atol=1e-12)
    assert partial_transpose(np.eye(4), 2, 2).dtype == np.eye(4).dtype
    with pytest.raises(ValueError, match="does not match"):
        partial_trace(joint, 2, 3)
    with pytest.raises(ValueError, match="does not match"):
        partial_transpose(joint, 4, 4)
    with pytest.raises(TypeError, match="Argument 'dim_a'"):
        partial_trace(joint, "2", 4)


def test_guessed_splits():
    ghz = np.zeros(8)
    ghz[[0, 7]] = 1 / np.sqrt(2)
    measures = EntanglementMeasure(ghz).compute_all_measures()
    assert "concurrence" not in measures
    assert measures["entropy_of_entanglement"] == pytest.approx(1.0)  # leading qubit against two
    wide = np.eye(32) / 32
    with pytest.raises(ValueError, match="Cannot determine subsystem dimensions"):
        negativity(wide)
    with pytest.raises(ValueError, match="Cannot determine subsystem dimensions"):
        entropy_of_entanglement(wide)
    assert EntanglementMeasure(wide).compute_all_measures() == {
        "negativity": None,
        "entropy_of_entanglement": None,
    }
    assert EntanglementMeasure(wide).is_entangled() is False


def test_measure_object_keeps_the_state_and_tests_entanglement():
    vector_measure = EntanglementMeasure(BELL)
    assert vector_measure.dim == 4
    np.testing.assert_allclose(vector_measure.state, density(BELL))
    assert vector_measure.is_entangled() and not vector_measure.is_entangled(threshold=0.6)
    rho = density(BELL)
    assert EntanglementMeasure(rho).state is rho
    with pytest.raises(TypeError):
        vector_measure.is_entangled(threshold="low")


def test_state_vectors_are_normalised_first():
    # Bell written as (1, 0, 0, 1): the figures of the normalised state, as Qiskit gives them.
    unnormalised = np.array([1, 0, 0, 1])
    state = qi.Statevector(unnormalised / np.sqrt(2))
    expected_entropy = qi.entropy(qi.partial_trace(state, [0]), base=2)
    assert entropy_of_entanglement(unnormalised) == pytest.approx(expected_entropy, abs=1e-12)
    measures = EntanglementMeasure(unnormalised).compute_all_measures()
    assert measures["concurrence"] == pytest.approx(qi.concurrence(state), abs=1e-12)
    assert measures["entanglement_of_formation"] == pytest.approx(
        qi.entanglement_of_formation(qi.DensityMatrix(state)), abs=1e-12
    )
    assert measures["negativity"] == pytest.approx(qi.negativity(state, [1]), abs=1e-12)
    assert measures["entropy_of_entanglement"] == pytest.approx(expected_entropy, abs=1e-12)
    np.testing.assert_allclose(EntanglementMeasure(3j * BELL).state, density(BELL), atol=1e-15)
    for empty in (np.zeros(4), np.array([np.nan, 0, 0, 1])):
        with pytest.raises(ValueError, match="state vector"):
            entropy_of_entanglement(empty)
        with pytest.raises(ValueError, match="state vector"):
            EntanglementMeasure(empty)


NOT_HERMITIAN = density(BELL) + np.diag([0.2], k=3)  # one corner changed, the other not
TRACE_TWO = 2 * density(BELL)


@pytest.mark.parametrize(
    "measure",
    [concurrence, entanglement_of_formation, negativity, entropy_of_entanglement, EntanglementMeasure],
)
@pytest.mark.parametrize(
    ("matrix", "check"), [(NOT_HERMITIAN, "not Hermitian"), (TRACE_TWO, "its trace is 2, not 1")]
)
def test_matrices_that_are_not_density_matrices_are_refused(measure, matrix, check):
    with pytest.raises(ValueError, match=f"state is not a density matrix: {check}"):
        measure(matrix)


def with_negative_eigenvalue(rho, eigenvalue):
    """rho with its smallest eigenvalue moved to ``eigenvalue`` and the trace kept at 1."""
    values, vectors = np.linalg.eigh(rho)
    values[0] = eigenvalue
    values[1:] *= (1 - eigenvalue) / values[1:].sum()
    return (vectors * values) @ vectors.conj().T


def clipped_reference(rho):
    """Negative eigenvalues set to 0, trace brought back to 1 (NumPy, independent of the library)."""
    values, vectors = np.linalg.eigh(rho)
    values = np.clip(values, 0, None)
    return (vectors * (values / values.sum())) @ vectors.conj().T


MIXED = paulis.random_density_matrix(np.random.default_rng(11), 2, rank=3)
ROUNDING_CASES = [
    (density(BELL), -1e-15),
    (density(BELL), -1e-11),
    (MIXED, -1e-13),
    (MIXED, -5e-11),
]


@pytest.mark.parametrize(("rho", "eigenvalue"), ROUNDING_CASES)
def test_rounding_size_negative_eigenvalues_are_clipped_to_qiskits_figures(rho, eigenvalue):
    noisy = with_negative_eigenvalue(rho, eigenvalue)
    assert np.linalg.eigvalsh(noisy)[0] < 0
    state = qi.DensityMatrix(clipped_reference(noisy))
    expected = {
        "concurrence": qi.concurrence(state),
        "entanglement_of_formation": qi.entanglement_of_formation(state),
        "negativity": qi.negativity(state, [1]),
        "entropy_of_entanglement": qi.entropy(qi.partial_trace(state, [0]), base=2),
    }
    got = {
        "concurrence": concurrence(noisy),
        "entanglement_of_formation": entanglement_of_formation(noisy),
        "negativity": negativity(noisy),
        "entropy_of_entanglement": entropy_of_entanglement(noisy),
    }
    assert got == pytest.approx(expected, abs=1e-8)  # Qiskit's own rounding; see above
    assert got["concurrence"] == pytest.approx(precise_concurrence(clipped_reference(noisy)), abs=1e-12)
    assert 0.0 <= got["concurrence"] <= 1.0 and 0.0 <= got["entanglement_of_formation"] <= 1.0
    measures = EntanglementMeasure(noisy).compute_all_measures()
    assert measures["concurrence"] == pytest.approx(got["concurrence"], abs=1e-12)
    assert measures["entanglement_of_formation"] == pytest.approx(got["entanglement_of_formation"], abs=1e-12)
    assert np.linalg.eigvalsh(EntanglementMeasure(noisy).state)[0] >= -1e-15


@pytest.mark.parametrize(
    "measure",
    [concurrence, entanglement_of_formation, negativity, entropy_of_entanglement, EntanglementMeasure],
)
@pytest.mark.parametrize("eigenvalue", [-3e-3, -1e-6, -1e-9])
def test_negative_eigenvalues_beyond_rounding_are_refused(measure, eigenvalue):
    noisy = with_negative_eigenvalue(density(BELL), eigenvalue)
    with pytest.raises(ValueError, match="state is not a density matrix: it has the negative eigenvalue"):
        measure(noisy)


SETTINGS = [
    (lambda v: EntanglementMeasure(BELL).is_entangled(threshold=v), "threshold"),
    (lambda v: partial_trace(density(BELL), v, 2), "dim_a"),
    (lambda v: partial_transpose(density(BELL), 2, v), "dim_b"),
    (lambda v: negativity(density(BELL), subsystem=v), "subsystem"),
]


@pytest.mark.parametrize(("call", "name"), SETTINGS)
@pytest.mark.parametrize("value", [float("nan"), float("inf"), -float("inf"), 0, -1])
def test_every_numeric_setting_refuses_values_without_meaning(call, name, value):
    # Meaningful: a threshold of 0 (any positive negativity), subsystem 0 (A) and any other
    # integer (B). Everything else is refused naming the setting.
    if (name == "threshold" and value == 0) or (name == "subsystem" and math.isfinite(value)):
        call(value)
        return
    with pytest.raises(ValueError, match=name):
        call(value)
