import numpy as np
import pytest
from qiskit.quantum_info import Statevector

from orvessa import _engine
from orvessa.core import UnifiedCircuit
from orvessa.embeddings.feature_maps import IQPFeatureMap, ZZFeatureMap
from orvessa.kernels.quantum_kernel import (
    QuantumKernel,
    center_kernel,
    compute_kernel_matrix,
    compute_kernel_variance,
    create_default_kernel,
    kernel_alignment,
    kernel_target_alignment,
    normalize_kernel,
)
from support import circuits


def qiskit_states(feature_map, data):
    return np.stack([Statevector(feature_map(x).to_qiskit()).data for x in data])


def qiskit_gram(feature_map, X, Y):
    a, b = qiskit_states(feature_map, X), qiskit_states(feature_map, Y)
    return np.abs(a.conj() @ b.T) ** 2


class Counting:
    """A feature map that counts its calls."""

    def __init__(self, feature_map):
        self.feature_map, self.calls = feature_map, 0

    def __call__(self, x):
        self.calls += 1
        return self.feature_map(x)


@pytest.fixture
def data():
    rng = np.random.default_rng(3)
    return rng.uniform(0, 2 * np.pi, (7, 4)), rng.uniform(0, 2 * np.pi, (5, 4))


def test_default_kernel_matches_qiskit_statevectors(data):
    X, Y = data
    kernel = create_default_kernel(4)
    reference_map = ZZFeatureMap(4, reps=2).encode
    np.testing.assert_allclose(kernel.compute_matrix(X), qiskit_gram(reference_map, X, X), atol=1e-12)
    np.testing.assert_allclose(kernel.compute_matrix(X, Y), qiskit_gram(reference_map, X, Y), atol=1e-12)
    np.testing.assert_allclose(
        kernel.compute_matrix(X.tolist()), qiskit_gram(reference_map, X, X), atol=1e-12
    )
    assert kernel.evaluate(X[0], Y[1]) == pytest.approx(
        qiskit_gram(reference_map, X[:1], Y[1:2])[0, 0], abs=1e-12
    )


def test_integer_data_take_the_same_path_as_floats():
    X = np.array([[0, 1, 2], [3, 1, 0]])
    kernel = create_default_kernel(3)
    np.testing.assert_allclose(kernel.compute_matrix(X), kernel.compute_matrix(X.astype(float)), atol=0)
    np.testing.assert_allclose(
        kernel.compute_matrix(X), qiskit_gram(ZZFeatureMap(3, reps=2).encode, X, X), atol=1e-12
    )


@pytest.mark.parametrize(("reps", "entanglement"), [(0, "full"), (1, "linear"), (3, "circular")])
def test_slot_template_reproduces_encode(reps, entanglement, data):
    X, _ = data
    feature_map = ZZFeatureMap(4, reps=reps, entanglement=entanglement)
    circuit, angles = feature_map._slot_template()
    table = angles(X)
    for x, row in zip(X, table):
        bound = UnifiedCircuit(circuit.n_qubits)
        for gate in circuit.gates:
            angle = {"angle": row[int(gate.parameters["angle"].name[1:])]} if gate.parameters else None
            bound.add_gate(gate.gate_type, gate.targets, parameters=angle)
        assert circuits.equal_up_to_phase(
            circuits.reference_state(bound), circuits.reference_state(feature_map.encode(x))
        )
    assert ZZFeatureMap(4, data_map_func=np.sin)._slot_template() is None


def test_overlap_is_the_inner_product_of_the_states(data):
    X, _ = data
    feature_map = IQPFeatureMap(4, reps=1).encode
    kernel = QuantumKernel(feature_map)
    first, second = feature_map(X[0]), feature_map(X[1])
    expected = np.vdot(circuits.reference_state(first), circuits.reference_state(second))
    assert kernel._compute_overlap(first, second) == pytest.approx(expected, abs=1e-12)
    # Equal gate counts, different states: not 1.
    assert kernel.evaluate(X[0], X[1]) == pytest.approx(abs(expected) ** 2, abs=1e-12)
    assert kernel.evaluate(X[0], X[1]) < 0.99


def test_compute_matrix_builds_each_circuit_once(data):
    X, Y = data
    counting = Counting(IQPFeatureMap(4, reps=1).encode)
    kernel = QuantumKernel(counting)
    K = kernel.compute_matrix(X)
    assert counting.calls == len(X)
    np.testing.assert_allclose(K, qiskit_gram(counting.feature_map, X, X), atol=1e-12)
    np.testing.assert_allclose(np.diag(K), 1.0, atol=1e-12)
    counting.calls = 0
    assert kernel.compute_matrix(X, Y).shape == (7, 5)
    assert counting.calls == len(X) + len(Y)
    counting.calls = 0
    assert compute_kernel_matrix([], counting, Y).shape == (0, 5)
    assert counting.calls == 0


@pytest.fixture
def engine_calls(monkeypatch):
    """Records the states each batched engine call makes, and the states each Gram call holds."""
    made: list[int] = []
    held: list[int] = []
    for name in ("batch_states", "circuit_states"):

        def making(*args, _original=getattr(_engine, name)):
            states = _original(*args)
            made.append(states.shape[0])
            return states

        monkeypatch.setattr(_engine, name, making)

    def gram(a, b, _original=_engine.fidelity_matrix):
        held.append(a.shape[0] + (0 if b is a else b.shape[0]))
        return _original(a, b)

    monkeypatch.setattr(_engine, "fidelity_matrix", gram)
    return made, held


@pytest.mark.parametrize("budget_states", [6, 2, 1])
@pytest.mark.parametrize("kind", ["default", "iqp"])
@pytest.mark.parametrize("pair", [False, True])
def test_gram_matrix_in_blocks_within_a_memory_budget(monkeypatch, engine_calls, budget_states, kind, pair):
    rng = np.random.default_rng(8)
    X, Y = rng.uniform(0, 2 * np.pi, (23, 4)), rng.uniform(0, 2 * np.pi, (11, 4))
    Y = Y if pair else None
    if kind == "default":
        make, reference_map = (lambda: create_default_kernel(4)), ZZFeatureMap(4, reps=2).encode
    else:
        reference_map = IQPFeatureMap(4, reps=1).encode
        make = lambda: QuantumKernel(Counting(reference_map))  # noqa: E731
    whole = make().compute_matrix(X, Y)  # today's single call: every state fits the default budget
    made, held = engine_calls
    assert len(made) == (2 if pair else 1)
    made.clear(), held.clear()

    monkeypatch.setattr(_engine, "STATE_BUDGET_BYTES", budget_states * 16 * 2**4)
    kernel = make()
    blocked = kernel.compute_matrix(X, Y)
    expected = qiskit_gram(reference_map, X, X if Y is None else Y)
    np.testing.assert_allclose(blocked, expected, atol=1e-12)
    np.testing.assert_allclose(blocked, whole, rtol=0, atol=1e-14)
    # No call makes or holds more states than the budget allows (two when it holds less than two).
    assert len(held) > 3 and max(made) <= budget_states and max(held) <= max(budget_states, 2)
    if kind == "iqp":
        assert kernel.feature_map.calls == len(X) + (len(Y) if pair else 0)


def test_subclass_overrides_take_the_pair_loop(data):
    X, _ = data

    class Constant(QuantumKernel):
        def _compute_overlap(self, circuit1, circuit2):
            return 0.5j

    counting = Counting(ZZFeatureMap(4).encode)
    K = Constant(counting).compute_matrix(X[:3], X[:2])
    np.testing.assert_allclose(K, np.full((3, 2), 0.25))
    assert counting.calls == 2 * 3 * 2


def test_n_qubits_is_filled_in_by_either_operation(data):
    X, _ = data
    for run in (lambda k: k.compute_matrix(X[:2]), lambda k: k.evaluate(X[0], X[1])):
        kernel = QuantumKernel(ZZFeatureMap(4).encode)
        assert kernel.n_qubits is None
        run(kernel)
        assert kernel.n_qubits == 4
    kept = QuantumKernel(ZZFeatureMap(4).encode, n_qubits=3)
    kept.compute_matrix(X[:2])
    assert kept.n_qubits == 3


def test_unequal_qubit_counts_are_refused():
    def feature_map(x):
        return ZZFeatureMap(len(x)).encode(x)

    kernel = QuantumKernel(feature_map)
    message = "^Feature-map circuits have different qubit counts: 2 and 3$"
    with pytest.raises(ValueError, match=message):
        kernel.evaluate([1.0, 2.0], [1.0, 2.0, 3.0])
    with pytest.raises(ValueError, match=message):
        kernel.compute_matrix([[1.0, 2.0]], [[1.0, 2.0, 3.0]])
    with pytest.raises(ValueError, match=message):
        kernel.compute_matrix([[1.0, 2.0], [1.0, 2.0, 3.0]])


def test_default_kernel_configuration():
    kernel = create_default_kernel(4)
    assert kernel.n_qubits == 4
    assert len(kernel.feature_map(np.zeros(4)).gates) == 30
    with pytest.raises(ValueError, match=r"^Data dimension 3 != n_features 4$"):
        kernel.compute_matrix(np.ones((2, 3)))
    narrow = create_default_kernel(4, n_qubits=2)
    assert narrow.n_qubits == 2 and narrow.compute_matrix(np.ones((2, 2))).shape == (2, 2)
    with pytest.raises(TypeError, match="'n_qubits'"):
        create_default_kernel(4, n_qubits="2")
    assert create_default_kernel(4.7).n_qubits == 4


def test_alignments():
    K = np.array([[2.0, 0.5], [0.5, 1.0]])
    assert kernel_alignment(K, K) == pytest.approx(1.0)
    assert kernel_alignment(K, 2 * K) == pytest.approx(1.0)
    assert kernel_alignment(K, -K) == pytest.approx(-1.0)
    assert kernel_alignment(K, np.zeros((2, 2))) == 0.0
    assert kernel_target_alignment(np.eye(2), [1, -1]) == pytest.approx(1 / np.sqrt(2))
    assert kernel_target_alignment(np.eye(2), [1, 0]) == pytest.approx(1 / np.sqrt(2))
    assert kernel_target_alignment(np.eye(2), [0, 0]) == 0.0


def test_matrix_utilities():
    assert compute_kernel_variance(np.eye(2)) == 0.25
    np.testing.assert_allclose(normalize_kernel(np.array([[4.0, 2.0], [2.0, 1.0]])), np.ones((2, 2)))
    np.testing.assert_allclose(normalize_kernel(np.array([[0.0, 3.0], [3.0, 4.0]])), [[0, 3], [3, 1]])
    np.testing.assert_allclose(center_kernel(np.eye(2)), [[0.5, -0.5], [-0.5, 0.5]])
    np.testing.assert_allclose(center_kernel(np.full((3, 3), 7.0)), np.zeros((3, 3)), atol=1e-12)
    np.testing.assert_allclose(center_kernel(np.array([[5.0]])), [[0.0]])
    centered = center_kernel(np.random.default_rng(0).normal(size=(4, 4)))
    np.testing.assert_allclose(centered.sum(axis=0), 0, atol=1e-12)
    np.testing.assert_allclose(centered.sum(axis=1), 0, atol=1e-12)


# --- copies, pickles and the data a kernel accepts --------------------------------------------------


def test_a_kernel_that_has_run_copies_and_pickles(data):
    import copy
    import pickle

    X, Y = data
    kernel = create_default_kernel(4)
    expected = kernel.compute_matrix(X, Y)
    for twin in (copy.deepcopy(kernel), pickle.loads(pickle.dumps(kernel))):
        np.testing.assert_allclose(twin.compute_matrix(X, Y), expected, atol=1e-14)
        assert twin.n_qubits == 4
    np.testing.assert_allclose(kernel.compute_matrix(X, Y), expected, atol=0)


def test_scikit_learn_searches_and_pickles_an_svm_on_the_kernel():
    import pickle

    from sklearn.model_selection import GridSearchCV
    from sklearn.svm import SVC

    rng = np.random.default_rng(11)
    X = np.concatenate([rng.normal(0.3, 0.2, (8, 2)), rng.normal(1.8, 0.2, (8, 2))])
    y = np.array([0] * 8 + [1] * 8)
    kernel = create_default_kernel(2)
    kernel.compute_matrix(X[:2])  # a kernel that has run holds its lowered template
    search = GridSearchCV(SVC(kernel=kernel.compute_matrix), {"C": [0.5, 1.0]}, cv=2).fit(X, y)
    restored = pickle.loads(pickle.dumps(search.best_estimator_))
    np.testing.assert_array_equal(restored.predict(X), search.best_estimator_.predict(X))
    reference = SVC(kernel="precomputed", C=search.best_params_["C"])
    reference.fit(qiskit_gram(ZZFeatureMap(2, reps=2).encode, X, X), y)
    np.testing.assert_array_equal(
        restored.predict(X), reference.predict(qiskit_gram(ZZFeatureMap(2, reps=2).encode, X, X))
    )


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_non_finite_data_are_refused_on_every_path(bad, dtype):
    X = np.array([[0.1, 0.2], [0.3, 0.4]], dtype=dtype)
    X[1, 0] = bad
    kernels = [create_default_kernel(2), QuantumKernel(ZZFeatureMap(2, reps=2).encode)]
    for kernel in kernels:
        with pytest.raises(ValueError, match="finite"):
            kernel.compute_matrix(X)
        with pytest.raises(ValueError, match="finite"):
            kernel.compute_matrix(X[:1], X)
        with pytest.raises(ValueError, match="finite"):
            kernel.evaluate(X[0], X[1])


def test_a_data_frame_is_taken_as_its_values():
    import pandas as pd

    values = np.array([[0.1, 0.2], [0.3, 0.4], [1.5, -0.5]])
    kernel = create_default_kernel(2)
    for frame in (pd.DataFrame(values.astype(np.float32)), pd.DataFrame(values, columns=["a", "b"])):
        rows = frame.to_numpy()
        expected = qiskit_gram(ZZFeatureMap(2, reps=2).encode, rows, rows)
        np.testing.assert_allclose(kernel.compute_matrix(frame), expected, atol=1e-12)
        np.testing.assert_allclose(kernel.compute_matrix(frame, frame.iloc[:1]), expected[:, :1], atol=1e-12)
