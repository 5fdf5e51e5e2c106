"""State tomography from sampled and exact Pauli-basis data, against NumPy states."""

import numpy as np
import pytest

from orvessa.tomography.state_tomography import (
    StateTomoGraphy,
    generate_measurement_bases,
    linear_inversion,
    maximum_likelihood_estimation,
    reconstruct_state,
)
from support import paulis

H = np.array([[1, 1], [1, -1]]) / np.sqrt(2)
# Rows are the +1 and -1 eigenvectors (conjugated): measuring in the basis applies this rotation.
ROTATION = {"Z": np.eye(2), "X": H, "Y": H @ np.diag([1, -1j])}


def basis_probabilities(rho: np.ndarray, basis: str) -> np.ndarray:
    """Outcome probabilities with outcome bit q for qubit q (qubit q is bit q of rho's index)."""
    rotation = np.eye(1)
    for letter in basis:
        rotation = np.kron(ROTATION[letter], rotation)
    return np.real(np.diag(rotation @ rho @ rotation.conj().T))


def measured(rho, n, shots=None, rng=None):
    data = {}
    for basis in generate_measurement_bases(n):
        p = np.clip(basis_probabilities(rho, basis), 0, None)
        data[basis] = p if shots is None else rng.multinomial(shots, p / p.sum()) / shots
    return data


@pytest.mark.parametrize("n", [2, 3])
def test_sampled_data_reconstruct_with_high_fidelity(n):
    rng = np.random.default_rng(n)
    psi = paulis.random_state(rng, n)
    data = measured(np.outer(psi, psi.conj()), n, shots=20_000, rng=rng)
    for method in ("linear", "mle"):
        rho = reconstruct_state(data, n, method)
        assert np.real(psi.conj() @ rho @ psi) >= 0.99
    mle = maximum_likelihood_estimation(data, n)
    assert np.trace(mle) == pytest.approx(1.0, abs=1e-12)
    np.testing.assert_allclose(mle, mle.conj().T, atol=1e-14)
    assert np.linalg.eigvalsh(mle).min() >= -1e-12


def test_exact_data_give_the_state_back():
    rho = paulis.random_density_matrix(np.random.default_rng(5), 2, rank=2)
    data = measured(rho, 2)
    np.testing.assert_allclose(linear_inversion(data, 2), rho, atol=1e-12)
    np.testing.assert_allclose(maximum_likelihood_estimation(data, 2), rho, atol=1e-4)


def test_qubit_order_of_bases_outcomes_and_matrix():
    # Qubit 0 in |+>, qubit 1 in |1>: "XZ" puts X on qubit 0; outcome 2 has qubit 1 at 1.
    data = {"XZ": [0, 0, 1, 0]}
    rho = linear_inversion(data, 2)
    expected = np.kron(np.diag([0, 1]), np.full((2, 2), 0.5))
    np.testing.assert_allclose(rho, expected, atol=1e-12)


@pytest.mark.parametrize(
    ("data", "expected"),
    [
        ({}, [[0.5, 0], [0, 0.5]]),
        ({"Z": [1, 0]}, [[1, 0], [0, 0]]),
        ({"Z": [0, 1]}, [[0, 0], [0, 1]]),
        ({"X": [1, 0]}, [[0.5, 0.5], [0.5, 0.5]]),
        ({"Y": [1, 0]}, [[0.5, -0.5j], [0.5j, 0.5]]),
        ({"Z": [1, 0], "ZZ": [0, 0, 0, 1], "x": [0, 1]}, [[1, 0], [0, 0]]),
    ],
)
def test_one_qubit_linear_inversion(data, expected):
    tomography = StateTomoGraphy(1)
    for basis, probabilities in data.items():
        tomography.add_measurement(basis, probabilities)
    np.testing.assert_allclose(tomography.reconstruct(), expected, atol=1e-12)


def test_maximum_likelihood_skips_unseen_unlikely_outcomes():
    rho = maximum_likelihood_estimation({"Z": [1, 0]}, 1)
    assert np.all(np.isfinite(rho))
    np.testing.assert_allclose(rho, [[1, 0], [0, 0]], atol=1e-12)
    np.testing.assert_allclose(StateTomoGraphy(2).reconstruct("mle"), np.eye(4) / 4)


def test_bases_lists_and_fidelity():
    assert generate_measurement_bases(2) == ["ZZ", "ZX", "ZY", "XZ", "XX", "XY", "YZ", "YX", "YY"]
    three = generate_measurement_bases(3)
    assert len(three) == 27 and (three[0], three[-1]) == ("ZZZ", "YYY")
    assert len(generate_measurement_bases(4)) == 81 and generate_measurement_bases(0) == [""]
    assert StateTomoGraphy(2).measurement_bases == generate_measurement_bases(2)
    assert StateTomoGraphy(1, []).measurement_bases == ["Z", "X", "Y"]
    assert StateTomoGraphy(1, ["X"]).measurement_bases == ["X"]
    with pytest.raises(ValueError, match="0 to 8 qubits"):
        generate_measurement_bases(9)
    with pytest.raises(ValueError, match="0 to 8 qubits"):
        StateTomoGraphy(-1)
    unmeasured = StateTomoGraphy(1.7)
    assert unmeasured.n_qubits == 1
    assert unmeasured.fidelity(np.diag([1, 0])) == pytest.approx(0.5)
    unmeasured.add_measurement("Z", np.array([1.0, 0.0]))
    assert unmeasured.fidelity(np.diag([1, 0])) == pytest.approx(1.0)


def test_argument_and_data_errors():
    with pytest.raises(TypeError, match="Argument 'n_qubits'"):
        StateTomoGraphy("1")
    with pytest.raises(TypeError, match="Argument 'measurement_bases'"):
        StateTomoGraphy(1, ("Z",))
    with pytest.raises(TypeError, match="Argument 'basis'"):
        StateTomoGraphy(1).add_measurement(0, [1, 0])
    with pytest.raises(TypeError, match="Argument 'n_qubits'"):
        linear_inversion([], "1")
    with pytest.raises(TypeError, match="Argument 'measurements'"):
        linear_inversion([("Z", [1, 0])], 1)
    with pytest.raises(ValueError, match="Unknown method: MLE"):
        reconstruct_state({"Z": [1, 0]}, 1, "MLE")
    with pytest.raises(ValueError, match="needs 4 outcome frequencies"):
        linear_inversion({"ZZ": [1, 0]}, 2)
    with pytest.raises(ValueError, match="non-negative"):
        maximum_likelihood_estimation({"Z": [1.5, -0.5]}, 1)
