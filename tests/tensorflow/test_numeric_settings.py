"""Every numeric setting of the TensorFlow bridge against NaN, ±inf, 0 and a negative value: refused
naming the setting, or meaningful as the table says."""

import math

import numpy as np
import pytest
import tensorflow as tf

from orvessa.tensorflow.circuit_executor import TensorFlowCircuitExecutor
from orvessa.tensorflow.spsa_gradients import (
    finite_difference_gradient,
    parameter_shift_gradient,
    spsa_gradient,
)
from support.settings_table import check_setting

VALUES = {"nan": math.nan, "+inf": math.inf, "-inf": -math.inf, "zero": 0, "negative": -0.5}
PARAMS = tf.constant([0.3, -0.2], tf.float64)


def forward(inputs, params):
    return tf.reshape(tf.sin(params[0]) + 2.0 * tf.cos(params[1]), (1, 1))


def assigned_shots(v):
    executor = TensorFlowCircuitExecutor()
    executor.shots = v  # read again for every circuit


# (what, call with the value, setting named in the refusal, values that have a meaning)
SETTINGS = [
    ("TensorFlowCircuitExecutor shots", lambda v: TensorFlowCircuitExecutor(shots=v), "shots", set()),
    ("TensorFlowCircuitExecutor shots assigned later", assigned_shots, "shots", set()),
    # A negative step is the same SPSA estimate, a backward difference, a shift of the other sign.
    (
        "spsa_gradient epsilon",
        lambda v: spsa_gradient(forward, PARAMS, None, epsilon=v),
        "epsilon",
        {"negative"},
    ),
    (
        "parameter_shift_gradient shift",
        lambda v: parameter_shift_gradient(forward, PARAMS, None, shift=v),
        "shift",
        {"negative"},
    ),
    (
        "finite_difference_gradient epsilon",
        lambda v: finite_difference_gradient(forward, PARAMS, None, epsilon=v),
        "epsilon",
        {"negative"},
    ),
]


@pytest.mark.parametrize("label", VALUES)
@pytest.mark.parametrize(("what", "call", "name", "meaningful"), SETTINGS, ids=[s[0] for s in SETTINGS])
def test_numeric_settings(what, call, name, meaningful, label):
    check_setting(call, name, VALUES[label], label in meaningful)


def test_negative_steps_estimate_the_same_gradient():
    exact = [np.cos(0.3), -2.0 * np.sin(-0.2)]
    np.testing.assert_allclose(
        parameter_shift_gradient(forward, PARAMS, None, shift=-0.7).numpy(), exact, atol=1e-12
    )
    backward = finite_difference_gradient(forward, PARAMS, None, epsilon=-1e-6).numpy()
    np.testing.assert_allclose(backward, exact, atol=1e-5)
    # With one parameter SPSA is a central difference, whatever the sign of the step.
    one = tf.constant([0.3], tf.float64)
    estimate = spsa_gradient(lambda x, p: tf.reshape(tf.sin(p[0]), (1, 1)), one, None, epsilon=-1e-5)
    np.testing.assert_allclose(estimate.numpy(), [np.cos(0.3)], atol=1e-9)
