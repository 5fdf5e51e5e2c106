import numpy as np
import pytest
import tensorflow as tf

from orvessa.tensorflow.spsa_gradients import (
    finite_difference_gradient,
    parameter_shift_gradient,
    spsa_gradient,
)


class Recorder:
    """Wraps a forward function and records the parameter vectors it receives."""

    def __init__(self, fn):
        self.fn, self.seen = fn, []

    def __call__(self, inputs, params):
        self.seen.append(params.numpy().copy())
        return self.fn(inputs, params)


def test_spsa_two_calls_and_sign_quotients():
    forward = Recorder(lambda x, p: tf.reshape(p[0] + 2 * p[1], (1, 1)))
    params = tf.constant([0.5, -0.2], dtype=tf.float64)
    grad = spsa_gradient(forward, params, None).numpy()
    assert len(forward.seen) == 2
    delta = np.sign(forward.seen[0] - params.numpy())
    np.testing.assert_allclose(grad, (delta[0] + 2 * delta[1]) / delta, rtol=1e-9)
    np.testing.assert_allclose(forward.seen[1], params.numpy() - 0.01 * delta)


def test_spsa_batches_and_scalars():
    batch = spsa_gradient(
        lambda x, p: tf.ones((4, 1), tf.float64) * tf.reduce_sum(p), tf.zeros(3, tf.float64), None
    )
    assert batch.shape == (3,)
    scalar = spsa_gradient(lambda x, p: tf.reduce_sum(p), tf.zeros(3, tf.float64), None)
    assert scalar.shape == ()


def test_parameter_shift_order_and_values():
    forward = Recorder(lambda x, p: tf.stack([[tf.sin(p[0]) + tf.cos(p[1])], [tf.sin(p[0])]]))
    params = tf.constant([0.0, 1.0], dtype=tf.float64)
    grad = parameter_shift_gradient(forward, params, "inputs")
    np.testing.assert_allclose(grad.numpy(), [1.0, -np.sin(1.0) / 2], atol=1e-12)
    shift = np.pi / 2
    expected = [[shift, 1.0], [-shift, 1.0], [0.0, 1.0 + shift], [0.0, 1.0 - shift]]
    np.testing.assert_allclose(forward.seen, expected)
    assert params.numpy().tolist() == [0.0, 1.0]


@pytest.mark.parametrize("shift", [np.pi / 4, 0.3, 2.0])
def test_parameter_shift_is_exact_for_any_shift(shift):
    grad = parameter_shift_gradient(
        lambda x, p: tf.reshape(tf.sin(p[0] + 0.4), (1, 1)), tf.constant([0.2], tf.float64), None, shift=shift
    )
    np.testing.assert_allclose(grad.numpy(), [np.cos(0.6)], atol=1e-12)


@pytest.mark.parametrize("shift", [0.0, np.pi, -2 * np.pi])
def test_parameter_shift_refuses_a_zero_sine_before_running(shift):
    forward = Recorder(lambda x, p: p)
    with pytest.raises(ValueError, match="sin"):
        parameter_shift_gradient(forward, tf.constant([0.1]), None, shift=shift)
    assert forward.seen == []


def test_finite_difference():
    forward = Recorder(lambda x, p: tf.reshape(p[0] ** 2, (1, 1)))
    grad = finite_difference_gradient(forward, tf.constant([1.0], tf.float64), None)
    assert grad.numpy()[0] == pytest.approx(2.00001, abs=1e-6)
    assert forward.seen[0].tolist() == [1.0] and len(forward.seen) == 2


def test_zero_parameters_and_argument_kinds():
    forward = Recorder(lambda x, p: tf.constant([[1.0]]))
    assert parameter_shift_gradient(forward, tf.zeros((0,)), None).shape == (0,)
    assert forward.seen == []
    assert finite_difference_gradient(forward, tf.zeros((0,)), None).shape == (0,)
    assert len(forward.seen) == 1
    with pytest.raises(TypeError):
        spsa_gradient(forward, tf.zeros((1,)), None, epsilon="small")


def sine_forward(x, p):
    """sin(p0) + cos(p1) computed in double precision whatever the parameters' type."""
    p = tf.cast(p, tf.float64)
    return tf.reshape(tf.sin(p[0]) + tf.cos(p[1]), (1, 1))


@pytest.mark.parametrize(
    "estimator, kwargs, atol",
    [(parameter_shift_gradient, {}, 1e-12), (finite_difference_gradient, {"epsilon": 1e-7}, 1e-6)],
)
@pytest.mark.parametrize("params", [[0, 1], np.array([0, 1], np.int32), tf.constant([0, 1], tf.int64)])
def test_integer_parameters_give_the_float_gradient(estimator, kwargs, atol, params):
    grad = estimator(sine_forward, params, None, **kwargs)
    assert grad.dtype == tf.float64
    np.testing.assert_allclose(grad.numpy(), [np.cos(0.0), -np.sin(1.0)], atol=atol)


@pytest.mark.parametrize("params", [[0, 1], tf.constant([0, 1], tf.int32)])
def test_spsa_takes_integer_parameters(params):
    forward = Recorder(lambda x, p: tf.reshape(p[0] + 2 * p[1], (1, 1)))
    grad = spsa_gradient(forward, params, None, epsilon=0.25)
    delta = np.sign(forward.seen[0] - np.array([0.0, 1.0]))
    assert forward.seen[0].dtype == np.float64 and set(np.abs(delta)) == {1.0}
    np.testing.assert_allclose(grad.numpy(), (delta[0] + 2 * delta[1]) / delta, rtol=1e-12)


@pytest.mark.parametrize("estimator", [spsa_gradient, parameter_shift_gradient, finite_difference_gradient])
def test_float32_parameters_with_double_outputs(estimator):
    """Single-precision parameters and a double-precision circuit result: the gradient keeps the
    parameters' type."""
    grad = estimator(sine_forward, tf.constant([0.3, 0.7], tf.float32), None)
    assert grad.dtype == tf.float32 and grad.shape == (2,)
    if estimator is parameter_shift_gradient:
        np.testing.assert_allclose(grad.numpy(), [np.cos(0.3), -np.sin(0.7)], rtol=1e-6)
