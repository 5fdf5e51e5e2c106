"""State tomography from sampled and exact Pauli-basis data, against NumPy states."""

import numpy as np
import pytest
from qiskit import QuantumCircuit
from qiskit.quantum_info import DensityMatrix, state_fidelity
from qiskit_aer import AerSimulator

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


COUNTS = {"Z": [900, 100], "X": [500, 500], "Y": [500, 500]}


@pytest.mark.parametrize("method", ["linear", "mle"])
def test_counts_are_normalised_per_basis(method):
    # 900 / 100 in Z: <Z> = 0.8, so rho = (I + 0.8 Z) / 2 whatever the totals.
    rho = reconstruct_state(COUNTS, 1, method)
    np.testing.assert_allclose(rho, [[0.9, 0], [0, 0.1]], atol=1e-6)
    uneven = dict(COUNTS, X=[5, 5])  # another total in another basis changes nothing
    np.testing.assert_allclose(reconstruct_state(uneven, 1, method), rho, atol=1e-6)


def test_fidelity_of_counts_matches_qiskit():
    tomography = StateTomoGraphy(1)
    for basis, counts in COUNTS.items():
        tomography.add_measurement(basis, counts)
    for target in (np.diag([1.0, 0.0]), np.diag([0.0, 1.0]), np.full((2, 2), 0.5)):
        expected = state_fidelity(DensityMatrix(np.diag([0.9, 0.1])), DensityMatrix(target))
        assert tomography.fidelity(target) == pytest.approx(expected, abs=1e-12)


def nearest_state(mu: np.ndarray) -> np.ndarray:
    """Nearest density matrix to a Hermitian trace-1 matrix: negative eigenvalues, smallest first,
    are set to 0 while their sum is spread evenly over the eigenvalues still kept."""
    values, vectors = np.linalg.eigh(mu)
    d = values.size
    removed, i = 0.0, 0
    while i < d and values[i] + removed / (d - i) < 0:
        removed += values[i]
        values[i] = 0.0
        i += 1
    values[i:] += removed / (d - i)
    return (vectors * values) @ vectors.conj().T


def qiskit_fidelity(rho, target):
    return state_fidelity(DensityMatrix(rho), DensityMatrix(target), validate=False)


# The fidelity takes square roots of states; for a pure target (eigenvalues 0 up to rounding) any
# two correct computations differ by about the square root of rounding.
PURE_TARGET_ABS = 1e-8


def every_basis_reads_plus_one(n):
    return {basis: np.eye(2**n)[0] for basis in generate_measurement_bases(n)}


@pytest.mark.parametrize("n", [1, 2])
def test_inconsistent_data_give_the_fidelity_of_the_nearest_state(n):
    # <P> = 1 for every Pauli string is no state: linear inversion has negative eigenvalues.
    data = every_basis_reads_plus_one(n)
    linear = linear_inversion(data, n)
    assert np.linalg.eigvalsh(linear)[0] < -0.1
    tomography = StateTomoGraphy(n)
    for basis, frequencies in data.items():
        tomography.add_measurement(basis, frequencies)
    zero = np.diag(np.eye(2**n)[0])
    expected = qiskit_fidelity(nearest_state(linear), zero)
    assert tomography.fidelity(zero) == pytest.approx(expected, abs=1e-12)
    if n == 1:  # the nearest state is pure along (1, 1, 1) / sqrt(3)
        assert tomography.fidelity(zero) == pytest.approx((1 + 1 / np.sqrt(3)) / 2, abs=1e-12)
    mle = tomography.reconstruct("mle")
    assert tomography.fidelity(zero, "mle") == pytest.approx(qiskit_fidelity(mle, zero), abs=1e-9)


@pytest.mark.parametrize("n", [2, 3])
@pytest.mark.parametrize("shots", [1_000, 100_000, 10_000_000])
def test_sampled_pure_states_give_a_fidelity(n, shots):
    # Linear inversion of finite-shot data of a pure state always has a negative eigenvalue.
    refused_before = 0
    for seed in range(4):
        rng = np.random.default_rng([n, shots, seed])
        psi = paulis.random_state(rng, n)
        target = np.outer(psi, psi.conj())
        data = measured(target, n, shots=shots, rng=rng)
        refused_before += np.linalg.eigvalsh(linear_inversion(data, n))[0] < 0
        tomography = StateTomoGraphy(n)
        for basis, frequencies in data.items():
            tomography.add_measurement(basis, frequencies)
        value = tomography.fidelity(target)
        expected = qiskit_fidelity(nearest_state(linear_inversion(data, n)), target)
        assert value == pytest.approx(expected, abs=PURE_TARGET_ABS) and 0.0 <= value <= 1.0
        assert value >= (0.85 if shots == 1_000 else 0.99)
    assert refused_before == 4


def aer_counts(circuit, n, shots, seed):
    """{basis: outcome counts} from Aer, outcome index bit q for qubit q (0 for the +1 eigenvector)."""
    simulator = AerSimulator(seed_simulator=seed)
    data = {}
    for basis in generate_measurement_bases(n):
        rotated = circuit.copy()
        for qubit, letter in enumerate(basis):
            if letter == "Y":
                rotated.sdg(qubit)
            if letter in "XY":
                rotated.h(qubit)
        rotated.measure_all()
        counts = simulator.run(rotated, shots=shots).result().get_counts()
        row = np.zeros(2**n)
        for key, count in counts.items():
            row[int(key, 2)] = count  # Qiskit writes qubit 0 last: int() puts it on bit 0
        data[basis] = row
    return data


def counted_linear_estimate(data, n):
    """sum_P <P> P / 2^n, <P> averaged over the bases that measure P's letters."""
    rho = np.zeros((2**n, 2**n), dtype=complex)
    for index in range(4**n):
        letters = paulis.indexed_string(index, n)
        values = []
        for basis, counts in data.items():
            if all(p in ("I", b) for p, b in zip(letters, basis)):
                signs = [
                    (-1) ** sum((k >> q) & 1 for q, p in enumerate(letters) if p != "I") for k in range(2**n)
                ]
                values.append(np.dot(signs, counts) / counts.sum())
        rho += np.mean(values) * paulis.string_matrix(letters) / 2**n
    return rho


def prepared(n, seed):
    circuit = QuantumCircuit(n)
    rng = np.random.default_rng(seed)
    for qubit in range(n):
        circuit.ry(rng.uniform(0, np.pi), qubit)
        circuit.rz(rng.uniform(0, 2 * np.pi), qubit)
    for qubit in range(n - 1):
        circuit.cx(qubit, qubit + 1)
    return circuit


@pytest.mark.parametrize("n", [1, 2, 3])
def test_fidelity_of_aer_counts_matches_qiskit(n):
    for seed in range(3):
        circuit = prepared(n, seed)
        target = DensityMatrix(circuit).data
        data = aer_counts(circuit, n, shots=4000, seed=seed + 10 * n)
        tomography = StateTomoGraphy(n)
        for basis, counts in data.items():
            tomography.add_measurement(basis, counts)
        expected = state_fidelity(
            DensityMatrix(nearest_state(counted_linear_estimate(data, n))), DensityMatrix(target)
        )
        assert tomography.fidelity(target) == pytest.approx(expected, abs=PURE_TARGET_ABS)
        assert expected > 0.97
        mle = tomography.reconstruct("mle")
        assert tomography.fidelity(target, "mle") == pytest.approx(
            qiskit_fidelity(mle, target), abs=PURE_TARGET_ABS
        )


@pytest.mark.parametrize(
    ("target", "message"),
    [
        (np.diag([2.0, 0.0]), "its trace is 2"),
        (np.array([[0.5, 0.5], [0.0, 0.5]]), "not Hermitian"),
        (np.diag([1.1, -0.1]), "negative eigenvalue -0.1"),
        (np.diag([1.0, np.nan]), "non-finite"),
        (np.eye(4) / 4, "shape"),
    ],
)
def test_fidelity_refuses_targets_that_are_not_states(target, message):
    tomography = StateTomoGraphy(1)
    tomography.add_measurement("Z", [1, 0])
    with pytest.raises(ValueError, match=f"target_state.*{message}"):
        tomography.fidelity(target)


def test_fidelity_takes_a_target_with_rounding_size_negative_eigenvalues():
    tomography = StateTomoGraphy(1)
    tomography.add_measurement("Z", [1, 0])
    assert tomography.fidelity(np.diag([1.0 + 1e-13, -1e-13])) == pytest.approx(1.0, abs=1e-12)


@pytest.mark.parametrize("method", ["linear", "mle"])
@pytest.mark.parametrize(
    ("data", "message"),
    [
        ({"Z": [np.nan, 1.0], "X": [1, 0]}, "basis 'Z'.*finite"),
        ({"Z": [1.0, 0.0], "X": [np.inf, 0.0]}, "basis 'X'.*finite"),
        ({"Z": [1.0, -2.0]}, "basis 'Z'.*non-negative"),
        ({"Z": [-1.0, -1.0], "X": [1, 0]}, "basis 'Z'.*non-negative"),
    ],
)
def test_every_basis_row_is_checked_before_any_is_skipped(method, data, message):
    with pytest.raises(ValueError, match=message):
        reconstruct_state(data, 1, method)


@pytest.mark.parametrize("method", ["linear", "mle"])
def test_bases_without_counts_are_skipped(method):
    rho = reconstruct_state({"Z": [0, 0], "X": [3, 0]}, 1, method)
    np.testing.assert_allclose(rho, np.full((2, 2), 0.5), atol=1e-5)
    np.testing.assert_allclose(reconstruct_state({"Z": [0, 0]}, 1, method), np.eye(2) / 2, atol=1e-12)


@pytest.mark.parametrize("basis", ["z", "x", "Zz", "ZZ", "I", "", "A"])
def test_bases_of_other_letters_or_lengths_are_refused(basis):
    tomography = StateTomoGraphy(1)
    with pytest.raises(ValueError, match=repr(basis)):
        tomography.add_measurement(basis, [1, 0])
    assert tomography.measurements == {}
    with pytest.raises(ValueError, match=repr(basis)):
        maximum_likelihood_estimation({"Z": [1, 0], basis: [0, 1]}, 1)


@pytest.mark.parametrize(
    "call", [StateTomoGraphy, generate_measurement_bases, lambda n: reconstruct_state({}, n)]
)
@pytest.mark.parametrize("value", [float("nan"), float("inf"), -float("inf"), 0, -1])
def test_every_numeric_setting_refuses_values_without_meaning(call, value):
    if value == 0:  # no qubit: the 1 x 1 state [[1]]
        call(value)
        return
    with pytest.raises(ValueError, match="n_qubits"):
        call(value)
