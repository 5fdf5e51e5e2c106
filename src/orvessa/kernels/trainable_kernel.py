"""A quantum kernel whose feature map takes trainable parameters, and the tools to fit them.

Scores are higher-is-better: "alignment" (kernel-target alignment), "margin" (mean same-class minus
mean cross-class similarity over all pairs) and "accuracy" (leave-one-out nearest neighbour).

Settings: parameter vectors and swept values must be finite (0 and negative values are parameters
like any other); `max_iter` is at least 1; `n_iterations` at least 0 (0 returns the parameters
unchanged); `step_size` a finite number above 0; `param_idx` the index of a parameter.
"""

from __future__ import annotations

from collections.abc import Callable, Sequence
from typing import Any

import numpy as np
from scipy.optimize import minimize

from orvessa._checks import at_least, checked, finite_array, optional, positive
from orvessa.core import UnifiedCircuit
from orvessa.kernels.quantum_kernel import QuantumKernel, kernel_target_alignment

__all__ = [
    "TrainableQuantumKernel",
    "gradient_free_optimization",
    "kernel_loss",
    "kernel_parameter_sensitivity",
    "optimize_kernel_parameters",
    "quantum_kernel_svm_score",
]

ParameterizedFeatureMap = Callable[[Any, np.ndarray], UnifiedCircuit]


class _BoundFeatureMap:
    """x -> parameterized_feature_map(x, kernel.parameters), reading the parameters at each call.

    An object rather than a closure, so that a deep copy or an unpickled copy of the kernel holds
    one bound to that copy and its own parameters (a closure would keep the original's).
    """

    def __init__(self, kernel: TrainableQuantumKernel) -> None:
        self.kernel = kernel

    def __call__(self, x: Any) -> UnifiedCircuit:
        kernel = self.kernel
        return kernel.parameterized_feature_map(x, kernel.parameters)


class TrainableQuantumKernel(QuantumKernel):
    """`QuantumKernel` over `parameterized_feature_map(x, parameters)` with its own parameter copy."""

    @checked(n_qubits=optional(at_least(1)))
    def __init__(
        self,
        parameterized_feature_map: ParameterizedFeatureMap,
        initial_parameters: Any,
        n_qubits: int | None = None,
    ) -> None:
        self.parameterized_feature_map = parameterized_feature_map
        # Floats always: integer starting values would make every later step and sweep truncate.
        self.parameters = finite_array(initial_parameters, "initial_parameters")
        self.n_qubits = n_qubits
        self._kernel_cache: dict[Any, Any] = {}
        super().__init__(self._bound_feature_map(), n_qubits)

    def _bound_feature_map(self) -> Callable[[Any], UnifiedCircuit]:
        return _BoundFeatureMap(self)

    def update_parameters(self, new_parameters: Any) -> None:
        self.parameters = finite_array(new_parameters, "new_parameters")
        self.feature_map = self._bound_feature_map()
        self._kernel_cache.clear()

    @checked(loss_fn=str, max_iter=at_least(1), method=str)
    def train(
        self,
        X_train: Sequence[Any],
        y_train: Any,
        loss_fn: str = "alignment",
        max_iter: int = 100,
        method: str = "COBYLA",
    ) -> dict[str, Any]:
        """Maximizes the score of the training kernel matrix with SciPy's `minimize`."""

        def objective(params: np.ndarray) -> float:
            self.update_parameters(params)
            return -kernel_loss(self.compute_matrix(X_train), y_train, loss_fn)

        result = minimize(objective, self.parameters, method=method, options={"maxiter": max_iter})
        self.update_parameters(result.x)
        return {
            "final_parameters": result.x,
            "final_loss": -result.fun,
            "n_evaluations": result.nfev,
            "success": result.success,
        }

    def get_parameters(self) -> np.ndarray:
        return self.parameters.copy()


@checked(loss_fn=str, max_iter=at_least(1))
def optimize_kernel_parameters(
    X: Sequence[Any],
    y: Any,
    parameterized_feature_map: ParameterizedFeatureMap,
    initial_parameters: Any,
    loss_fn: str = "alignment",
    max_iter: int = 100,
) -> tuple[np.ndarray, float]:
    """(fitted parameters, final score) of a COBYLA training on a new kernel."""
    kernel = TrainableQuantumKernel(parameterized_feature_map, initial_parameters)
    result = kernel.train(X, y, loss_fn=loss_fn, max_iter=max_iter)
    return result["final_parameters"], result["final_loss"]


@checked(loss_type=str)
def kernel_loss(K: np.ndarray, y: Any, loss_type: str = "alignment") -> float:
    """A score of kernel matrix `K` against labels `y`; higher is better."""
    if loss_type == "alignment":
        return kernel_target_alignment(K, y)
    if loss_type == "margin":
        labels = np.asarray(y).reshape(-1, 1)
        same = (labels == labels.T).astype(float)
        n = len(labels)
        return float((np.sum(K * same) - np.sum(K * (1 - same))) / n**2)
    if loss_type == "accuracy":
        labels = np.asarray(y)
        n = len(labels)
        rows = np.array(K, dtype=float, copy=True)
        rows[np.arange(n), np.arange(n)] = -np.inf  # a sample is not its own neighbour
        hits = int(np.sum(labels == labels[np.argmax(rows, axis=1)])) if n else 0
        return hits / n
    raise ValueError(f"Unknown loss type: {loss_type}")


@checked(n_iterations=at_least(0), step_size=positive)
def gradient_free_optimization(
    X: Sequence[Any],
    y: Any,
    kernel: TrainableQuantumKernel,
    n_iterations: int = 50,
    step_size: float = 0.1,
) -> np.ndarray:
    """Greedy coordinate search: each iteration moves at most one parameter by ±`step_size`, to the
    best of its trials (plus before minus), and only when that beats the iteration's start."""
    params = np.array(kernel.get_parameters(), dtype=np.float64)  # a ±step on integers would truncate
    for _ in range(n_iterations):
        best_loss = kernel_loss(kernel.compute_matrix(X), y, "alignment")
        best_params = params.copy()
        for i in range(len(params)):
            for sign in (1.0, -1.0):
                trial = params.copy()
                trial[i] += sign * step_size
                kernel.update_parameters(trial)
                loss = kernel_loss(kernel.compute_matrix(X), y, "alignment")
                if loss > best_loss:
                    best_loss, best_params = loss, trial
        params = best_params
        kernel.update_parameters(params)
    return params


def quantum_kernel_svm_score(K_train: np.ndarray, K_test: np.ndarray, y_train: Any, y_test: Any) -> float:
    """Nearest-neighbour test accuracy from `K_test` [test][train]; `K_train` is not read. Labels
    must be one-dimensional and `K_test` of shape (len(y_test), len(y_train))."""
    test_labels, train_labels = np.asarray(y_test), np.asarray(y_train)
    for name, labels in (("y_train", train_labels), ("y_test", test_labels)):
        if labels.ndim != 1:
            raise ValueError(f"{name} must be one-dimensional, got shape {labels.shape}")
    # Any other shape would be sliced or broadcast into an accuracy of the wrong pairs.
    kernel = np.asarray(K_test)
    expected = (len(test_labels), len(train_labels))
    if kernel.shape != expected:
        raise ValueError(
            f"K_test has shape {kernel.shape}; expected {expected}: "
            "one row per test label and one column per training label"
        )
    n_test = len(test_labels)
    nearest = np.argmax(kernel, axis=1) if n_test else np.zeros(0, dtype=np.intp)
    hits = int(np.sum(train_labels[nearest] == test_labels))
    return hits / n_test


@checked(param_idx=int)
def kernel_parameter_sensitivity(
    X: Sequence[Any],
    y: Any,
    kernel: TrainableQuantumKernel,
    param_idx: int,
    param_range: Sequence[float],
) -> np.ndarray:
    """Alignment scores with parameter `param_idx` set to each value of `param_range` in turn; the
    kernel's parameters are restored afterwards."""
    original_params = kernel.get_parameters()
    if not 0 <= param_idx < len(original_params):
        raise ValueError(f"Argument 'param_idx' must be in [0, {len(original_params)}), got {param_idx}")
    param_range = finite_array(param_range, "param_range")
    losses = np.zeros(len(param_range))
    for i, value in enumerate(param_range):
        trial = np.array(original_params, dtype=np.float64)
        trial[param_idx] = value
        kernel.update_parameters(trial)
        losses[i] = kernel_loss(kernel.compute_matrix(X), y, "alignment")
    kernel.update_parameters(original_params)
    return losses
