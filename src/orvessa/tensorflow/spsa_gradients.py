"""Gradient estimates of a forward function `forward_fn(inputs, params)` with respect to a
one-dimensional parameter tensor, for outputs TensorFlow cannot differentiate (circuit results).

- `spsa_gradient`: all parameters perturbed at once by random signs; two evaluations.
- `parameter_shift_gradient`: each parameter shifted by ±`shift`; the difference is divided by
  2·sin(`shift`), which makes it the exact derivative of a sinusoidal output for any shift.
- `finite_difference_gradient`: forward differences; one evaluation per parameter plus one.

Steps must be finite numbers other than 0 (a zero step divides by zero); a negative one is
meaningful: the same SPSA estimate, a shift of the other sign, a backward difference.

Parameters may be any real tensor, array or list: integer ones are taken as float64 (a step added to
an integer would be truncated). The gradient has the parameters' float type, whatever the type of
the forward function's outputs.
"""

from __future__ import annotations

import math
from collections.abc import Callable
from typing import Any

import numpy as np
import tensorflow as tf

from orvessa._checks import checked, finite, nonzero

__all__ = ["finite_difference_gradient", "parameter_shift_gradient", "spsa_gradient"]

_DEFAULT_SHIFT = np.pi / 2
# |sin(shift)| below this leaves the shift difference meaningless (the shift is a multiple of π).
_MIN_SINE = 1e-12

ForwardFn = Callable[[Any, tf.Tensor], tf.Tensor]


def _float_params(params: Any) -> tf.Tensor:
    params = tf.convert_to_tensor(params)
    if not params.dtype.is_floating:
        if not (params.dtype.is_integer or params.dtype == tf.bool):
            raise TypeError(f"Argument 'params' must hold real numbers, got {params.dtype.name}")
        params = tf.cast(params, tf.float64)
    return params


def _as(values: tf.Tensor, params: tf.Tensor) -> tf.Tensor:
    return tf.cast(values, params.dtype)


@checked(epsilon=nonzero)
def spsa_gradient(forward_fn: ForwardFn, params: tf.Tensor, inputs: Any, epsilon: float = 0.01) -> tf.Tensor:
    """Mean over axis 0 of (f(p + εδ) − f(p − εδ)) / (2εδ) with δ random ±1 per parameter."""
    params = _float_params(params)
    draws = tf.random.uniform(tf.shape(params), minval=0, maxval=1, dtype=params.dtype)
    delta = tf.where(draws < 0.5, -tf.ones_like(params), tf.ones_like(params))
    output_plus = forward_fn(inputs, params + epsilon * delta)
    output_minus = forward_fn(inputs, params - epsilon * delta)
    difference = output_plus - output_minus
    grad = difference / tf.cast((2 * epsilon) * delta, difference.dtype)
    return _as(tf.reduce_mean(grad, axis=0), params)


def _with_entry(params: tf.Tensor, i: int, value: tf.Tensor) -> tf.Tensor:
    return tf.tensor_scatter_nd_update(params, [[i]], [value])


@checked(shift=finite)
def parameter_shift_gradient(
    forward_fn: ForwardFn, params: tf.Tensor, inputs: Any, shift: float = _DEFAULT_SHIFT
) -> tf.Tensor:
    """Per parameter, the mean over all output elements of (f(p_i + s) − f(p_i − s)) / (2 sin s)."""
    params = _float_params(params)
    divisor = 2 * math.sin(shift)
    if abs(divisor) < 2 * _MIN_SINE:
        raise ValueError(
            f"shift {shift} has sin(shift) = {math.sin(shift):.3g}; the parameter shift needs it nonzero"
        )
    values = []
    for i in range(params.shape[0]):
        params_plus = _with_entry(params, i, params[i] + shift)
        params_minus = _with_entry(params, i, params[i] - shift)
        output_plus = forward_fn(inputs, params_plus)
        output_minus = forward_fn(inputs, params_minus)
        values.append(_as(tf.reduce_mean((output_plus - output_minus) / divisor), params))
    return tf.stack(values) if values else tf.zeros((0,), params.dtype)


@checked(epsilon=nonzero)
def finite_difference_gradient(
    forward_fn: ForwardFn, params: tf.Tensor, inputs: Any, epsilon: float = 1e-5
) -> tf.Tensor:
    """Per parameter, the mean over all output elements of (f(p_i + ε) − f(p)) / ε."""
    params = _float_params(params)
    output_base = forward_fn(inputs, params)
    values = []
    for i in range(params.shape[0]):
        output_pert = forward_fn(inputs, _with_entry(params, i, params[i] + epsilon))
        values.append(_as(tf.reduce_mean((output_pert - output_base) / epsilon), params))
    return tf.stack(values) if values else tf.zeros((0,), params.dtype)
