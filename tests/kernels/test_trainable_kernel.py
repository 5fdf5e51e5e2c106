import numpy as np
import pytest

from orvessa.kernels.quantum_kernel import kernel_target_alignment
from orvessa.kernels.trainable_kernel import (
    TrainableQuantumKernel,
    gradient_free_optimization,
    kernel_loss,
    kernel_parameter_sensitivity,
    optimize_kernel_parameters,
    quantum_kernel_svm_score,
)
from support import circuits
from support.kernel_maps import scaled_feature_map


@pytest.fixture
def labelled():
    rng = np.random.default_rng(4)
    X = np.concatenate([rng.normal(0.4, 0.2, (5, 2)), rng.normal(2.2, 0.2, (5, 2))])
    return X, np.array([1, 1, 1, 1, 1, -1, -1, -1, -1, -1])


def reference_matrix(X, params):
    states = np.stack([circuits.reference_state(scaled_feature_map(x, params)) for x in X])
    return np.abs(states.conj() @ states.T) ** 2


def test_parameters_are_copied_in_and_out():
    initial = np.array([1.0, 2.0, 3.0])
    kernel = TrainableQuantumKernel(scaled_feature_map, initial)
    initial[0] = 9.0
    kernel.get_parameters()[1] = 9.0
    new = np.array([0.5, 0.5, 0.5])
    kernel.update_parameters(new)
    new[2] = 9.0
    assert kernel.get_parameters().tolist() == [0.5, 0.5, 0.5]


def test_kernel_uses_the_installed_parameters(labelled):
    X, _ = labelled
    kernel = TrainableQuantumKernel(scaled_feature_map, [1.0, 1.0, 0.0])
    kernel._kernel_cache["stale"] = 1
    kernel.update_parameters([0.3, 1.7, 0.2])
    assert kernel._kernel_cache == {}
    np.testing.assert_allclose(kernel.compute_matrix(X), reference_matrix(X, [0.3, 1.7, 0.2]), atol=1e-12)
    assert kernel.evaluate(X[0], X[6]) == pytest.approx(reference_matrix(X[[0, 6]], [0.3, 1.7, 0.2])[0, 1])


def test_train_raises_the_alignment(labelled):
    X, y = labelled
    kernel = TrainableQuantumKernel(scaled_feature_map, [0.1, 0.1, 0.0])
    start = kernel_target_alignment(kernel.compute_matrix(X), y)
    result = kernel.train(X, y, max_iter=30)
    assert set(result) == {"final_parameters", "final_loss", "n_evaluations", "success"}
    np.testing.assert_array_equal(kernel.get_parameters(), result["final_parameters"])
    assert result["final_loss"] > start + 0.05
    assert result["final_loss"] == pytest.approx(
        kernel_target_alignment(reference_matrix(X, kernel.parameters), y)
    )
    assert 0 < result["n_evaluations"] <= 30
    params, score = optimize_kernel_parameters(X, y, scaled_feature_map, [0.1, 0.1, 0.0], max_iter=5)
    assert params.shape == (3,) and np.isfinite(score)


def test_unknown_loss_fails_at_the_first_evaluation(labelled):
    X, y = labelled
    kernel = TrainableQuantumKernel(scaled_feature_map, [1.0, 1.0, 0.0])
    with pytest.raises(ValueError, match="^Unknown loss type: hinge$"):
        kernel.train(X, y, loss_fn="hinge")
    with pytest.raises(TypeError, match="'loss_fn'"):
        kernel.train(X, y, loss_fn=None)


@pytest.mark.parametrize(
    ("K", "y", "loss", "expected"),
    [
        (np.eye(2), [0, 1], "margin", 0.5),
        (np.ones((3, 3)), [1, 1, 1], "margin", 1.0),
        (np.eye(1), [5], "accuracy", 1.0),
        (np.eye(2), ["a", "b"], "accuracy", 0.0),
        (np.array([[1, 0.9, 0.1], [0.9, 1, 0.2], [0.1, 0.2, 1]]), ["a", "a", "b"], "accuracy", 2 / 3),
    ],
)
def test_scores(K, y, loss, expected):
    assert kernel_loss(K, y, loss) == pytest.approx(expected)


def test_score_edge_errors():
    with pytest.raises(ZeroDivisionError):
        kernel_loss(np.zeros((0, 0)), [], "accuracy")
    with pytest.raises(ZeroDivisionError):
        quantum_kernel_svm_score(None, np.zeros((0, 2)), [1, 2], [])


def test_svm_score_reads_the_test_kernel_only():
    K_test = np.array([[0.9, 0.1], [0.2, 0.8], [0.7, 0.3]])
    for K_train in (None, np.eye(2)):
        assert quantum_kernel_svm_score(K_train, K_test, ["a", "b"], ["a", "b", "b"]) == pytest.approx(2 / 3)


@pytest.mark.parametrize(
    ("K_test", "y_train", "y_test", "shown"),
    [
        (
            np.array([[0.9, 0.1]]),
            ["a", "b"],
            ["a", "b", "b"],
            r"K_test has shape \(1, 2\); expected \(3, 2\)",
        ),
        (
            np.array([[0.9, 0.1, 0.3], [0.2, 0.8, 0.1]]),
            ["a", "b"],
            ["a", "b"],
            r"shape \(2, 3\); expected \(2, 2\)",
        ),
        (np.array([0.9, 0.1]), ["a", "b"], ["a", "b"], r"K_test has shape \(2,\); expected \(2, 2\)"),
        (np.ones((2, 2)), np.array([["a", "b"]]), ["a", "b"], "y_train must be one-dimensional"),
    ],
)
def test_svm_score_refuses_mismatched_shapes(K_test, y_train, y_test, shown):
    with pytest.raises(ValueError, match=shown):
        quantum_kernel_svm_score(None, K_test, y_train, y_test)


class FakeKernel:
    """A kernel whose alignment is a known function of the parameters (higher near `best`)."""

    def __init__(self, params, best):
        self.params, self.best, self.updates = np.array(params, dtype=float), np.array(best), 0

    def get_parameters(self):
        return self.params.copy()

    def update_parameters(self, params):
        self.params, self.updates = np.array(params, dtype=float), self.updates + 1

    def compute_matrix(self, X):
        closeness = np.exp(-np.sum((self.params - self.best) ** 2))
        return np.array([[1.0, -closeness], [-closeness, 1.0]])


def test_coordinate_search_moves_one_parameter_per_iteration():
    kernel = FakeKernel([0.0, 0.0], best=[0.25, -0.1])
    params = gradient_free_optimization(None, [1, -1], kernel, n_iterations=3, step_size=0.1)
    np.testing.assert_allclose(params, [0.2, -0.1])
    np.testing.assert_allclose(kernel.params, params)
    assert kernel.updates == 3 * 5
    unchanged = FakeKernel([0.3, 0.4], best=[0.3, 0.4])
    np.testing.assert_allclose(
        gradient_free_optimization(None, [1, -1], unchanged, n_iterations=2), [0.3, 0.4]
    )
    assert gradient_free_optimization(
        None, [1, -1], FakeKernel([1.0], best=[0.0]), n_iterations=0
    ).tolist() == [1.0]


def test_plus_trial_wins_a_tie():
    kernel = FakeKernel([0.0], best=[0.0])
    kernel.compute_matrix = lambda X: np.array([[1.0, -1.0 if kernel.params[0] != 0 else 0.5], [0, 1.0]])
    assert gradient_free_optimization(None, [1, -1], kernel, n_iterations=1, step_size=0.5).tolist() == [0.5]


def test_sensitivity_sweeps_and_restores(labelled):
    X, y = labelled
    kernel = TrainableQuantumKernel(scaled_feature_map, [1.0, 1.0, 0.0])
    values = [0.2, 1.0, 2.0]
    losses = kernel_parameter_sensitivity(X, y, kernel, 0, values)
    expected = [kernel_target_alignment(reference_matrix(X, [v, 1.0, 0.0]), y) for v in values]
    np.testing.assert_allclose(losses, expected, atol=1e-12)
    assert kernel.get_parameters().tolist() == [1.0, 1.0, 0.0]


def test_integer_starting_parameters_are_held_as_floats(labelled):
    X, y = labelled
    kernel = TrainableQuantumKernel(scaled_feature_map, [1, 1, 0])
    assert kernel.get_parameters().dtype == np.float64
    kernel.update_parameters(np.array([1, 2, 0]))
    assert kernel.get_parameters().dtype == np.float64
    kernel.update_parameters([1, 1, 0])
    moved = gradient_free_optimization(X, y, kernel, n_iterations=1, step_size=0.1)
    # The best single ±0.1 move by the NumPy reference; the start wins unless a trial beats it.
    start = np.array([1.0, 1.0, 0.0])
    trials = [start] + [start + sign * 0.1 * np.eye(3)[i] for i in range(3) for sign in (1, -1)]
    scores = [kernel_target_alignment(reference_matrix(X, trial), y) for trial in trials]
    np.testing.assert_allclose(moved, trials[int(np.argmax(scores))], atol=1e-15)
    assert not np.array_equal(moved, start)


def test_sweep_of_integer_parameters_scores_the_given_values(labelled):
    X, y = labelled
    kernel = TrainableQuantumKernel(scaled_feature_map, [1, 1, 0])
    values = [0.5, 1.5]
    losses = kernel_parameter_sensitivity(X, y, kernel, 0, values)
    expected = [kernel_target_alignment(reference_matrix(X, [v, 1.0, 0.0]), y) for v in values]
    np.testing.assert_allclose(losses, expected, atol=1e-12)


@pytest.mark.parametrize("how", ["deepcopy", "pickle"])
def test_a_copy_owns_its_parameters(labelled, how):
    import copy
    import pickle

    X, _ = labelled
    kernel = TrainableQuantumKernel(scaled_feature_map, [0.3, 1.7, 0.2])
    kernel.compute_matrix(X)
    twin = copy.deepcopy(kernel) if how == "deepcopy" else pickle.loads(pickle.dumps(kernel))
    kernel.update_parameters([2.0, 2.0, 2.0])
    np.testing.assert_allclose(twin.compute_matrix(X), reference_matrix(X, [0.3, 1.7, 0.2]), atol=1e-12)
    assert twin.evaluate(X[0], X[6]) == pytest.approx(reference_matrix(X[[0, 6]], [0.3, 1.7, 0.2])[0, 1])
    twin.update_parameters([1.1, 0.4, 0.9])
    np.testing.assert_allclose(twin.compute_matrix(X), reference_matrix(X, [1.1, 0.4, 0.9]), atol=1e-12)
    np.testing.assert_allclose(kernel.compute_matrix(X), reference_matrix(X, [2.0, 2.0, 2.0]), atol=1e-12)
