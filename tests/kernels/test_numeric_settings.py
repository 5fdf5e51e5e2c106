"""Every numeric setting of the kernels against NaN, ±inf, 0 and a negative value: refused naming the
setting, or meaningful as the table says."""

import numpy as np
import pytest

from orvessa.embeddings.feature_maps import ZZFeatureMap
from orvessa.kernels.quantum_kernel import QuantumKernel, create_default_kernel
from orvessa.kernels.trainable_kernel import (
    TrainableQuantumKernel,
    gradient_free_optimization,
    kernel_parameter_sensitivity,
    optimize_kernel_parameters,
)
from support.kernel_maps import scaled_feature_map
from support.settings_table import SWEEP, check_setting

VALUES = SWEEP
X = np.array([[0.2, 0.4], [0.3, 0.1], [2.1, 2.4], [2.3, 2.0]])
Y = np.array([1, 1, -1, -1])


def kernel():
    return TrainableQuantumKernel(scaled_feature_map, [1.0, 1.0, 0.1])


# (what, call with the value, setting named in the refusal, values that have a meaning)
SETTINGS = [
    ("QuantumKernel n_qubits", lambda v: QuantumKernel(ZZFeatureMap(2).encode, v), "n_qubits", set()),
    ("create_default_kernel n_features", lambda v: create_default_kernel(v), "n_features", set()),
    ("create_default_kernel n_qubits", lambda v: create_default_kernel(2, v), "n_qubits", set()),
    (
        "TrainableQuantumKernel n_qubits",
        lambda v: TrainableQuantumKernel(scaled_feature_map, [1.0], v),
        "n_qubits",
        set(),
    ),
    # Parameters are angles or scales: 0 and negative values are parameters like any other.
    (
        "TrainableQuantumKernel initial_parameters",
        lambda v: TrainableQuantumKernel(scaled_feature_map, [1.0, v, 0.1]).compute_matrix(X),
        "initial_parameters",
        {"zero", "negative"},
    ),
    (
        "update_parameters new_parameters",
        lambda v: kernel().update_parameters([v, 1.0, 0.1]),
        "new_parameters",
        {"zero", "negative"},
    ),
    ("train max_iter", lambda v: kernel().train(X, Y, max_iter=v), "max_iter", set()),
    (
        "optimize_kernel_parameters max_iter",
        lambda v: optimize_kernel_parameters(X, Y, scaled_feature_map, [1.0, 1.0, 0.1], max_iter=v),
        "max_iter",
        set(),
    ),
    # No iteration returns the kernel's parameters unchanged.
    (
        "gradient_free_optimization n_iterations",
        lambda v: gradient_free_optimization(X, Y, kernel(), n_iterations=v),
        "n_iterations",
        {"zero"},
    ),
    (
        "gradient_free_optimization step_size",
        lambda v: gradient_free_optimization(X, Y, kernel(), n_iterations=1, step_size=v),
        "step_size",
        set(),
    ),
    (
        "kernel_parameter_sensitivity param_idx",
        lambda v: kernel_parameter_sensitivity(X, Y, kernel(), v, [0.5]),
        "param_idx",
        {"zero"},
    ),
    (
        "kernel_parameter_sensitivity param_range",
        lambda v: kernel_parameter_sensitivity(X, Y, kernel(), 1, [0.5, v]),
        "param_range",
        {"zero", "negative"},
    ),
]


@pytest.mark.parametrize("label", VALUES)
@pytest.mark.parametrize(("what", "call", "name", "meaningful"), SETTINGS, ids=[s[0] for s in SETTINGS])
def test_numeric_settings(what, call, name, meaningful, label):
    check_setting(call, name, VALUES[label], label in meaningful)


def test_a_sweep_index_must_name_a_parameter():
    with pytest.raises(ValueError, match=r"^Argument 'param_idx' must be in \[0, 3\), got 3$"):
        kernel_parameter_sensitivity(X, Y, kernel(), 3, [0.5])
