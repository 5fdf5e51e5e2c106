"""Checks the trainer makes before a setting or a checkpoint can change the model.

A refused setting or file raises a type or value error naming the setting or the checkpoint entry;
nothing is changed, so a bad value never reaches the parameters (as a 0-d array or as NaN).
"""

from __future__ import annotations

import math
import numbers
from typing import Any

import numpy as np

from .._checks import at_least, non_negative, positive, type_error

__all__ = [
    "check_checkpoint_states",
    "check_interval",
    "check_rate",
    "check_scheduled_rate",
    "check_step_result",
    "check_step_settings",
    "check_training_settings",
]

# Optimizer entries that hold one value per parameter, and those that hold one number.
_PER_PARAMETER = ("m", "v", "velocity")
_SCALARS = ("beta1", "beta2", "epsilon", "momentum")
# Entries each update rule reads at every step; a plain step reads none.
_RULE_ENTRIES = {
    "adam": ("m", "v", "t", "beta1", "beta2", "epsilon"),
    "sgd": ("velocity", "momentum"),
}
# Decay coefficients: 1 divides by zero in Adam's bias correction (NaN parameters), and outside
# [0, 1) the averages grow without bound.
_DECAYS = ("beta1", "beta2", "momentum")
_MAX_ADAM_STEPS = 2**53


def _is_number(value: Any) -> bool:
    return isinstance(value, numbers.Real) and not isinstance(value, bool)


def _number_setting(config: Any, name: str, kind: str = "float") -> float:
    value = getattr(config, name)
    if not isinstance(value, numbers.Real):
        raise type_error(name, kind, value)
    value = float(value)
    if math.isnan(value):
        raise ValueError(f"{name} must be a number, got nan")
    return value


def check_rate(config: Any) -> float:
    """The learning rate, read at every step: NaN, an infinity or a negative rate is refused."""
    rate = _number_setting(config, "learning_rate")
    if not math.isfinite(rate) or rate < 0:
        raise ValueError(f"learning_rate must be a finite number of at least 0, got {config.learning_rate}")
    return rate


def check_step_settings(config: Any) -> None:
    """Settings every batch step reads, checked at each step too: the trainer keeps the caller's
    configuration object, so a value set after construction reaches the next step."""
    check_rate(config)
    shots = _number_setting(config, "shots_per_circuit", "int")
    if not math.isfinite(shots) or int(shots) < 1:
        raise ValueError(f"shots_per_circuit must be at least 1, got {config.shots_per_circuit}")
    # An infinite limit never clips, which is a valid choice; zero or below turns every step uphill.
    if _number_setting(config, "gradient_clip_value") <= 0:
        raise ValueError(f"gradient_clip_value must be greater than 0, got {config.gradient_clip_value}")


def check_interval(config: Any, name: str) -> int:
    """``checkpoint_interval`` or ``log_interval``: a divisor in the epoch loop, read at each use.

    Below 1 every run would end with a division error; NaN or an infinity would never divide
    evenly and silently turn the checkpoints or progress lines off.
    """
    value = _number_setting(config, name, "int")
    if not math.isfinite(value) or value < 1:
        raise ValueError(f"{name} must be at least 1, got {getattr(config, name)}")
    return getattr(config, name)


# Settings only the collaborators built at construction read, with the rule each must meet and the
# condition under which it is read; the collaborators check them again under their own names.
_BUILD_SETTINGS: tuple[tuple[str, Any, Any], ...] = (
    ("cache_size", at_least(1), lambda c: c.enable_circuit_cache),
    ("max_parallel_circuits", at_least(1), lambda c: c.enable_circuit_batching),
    ("batch_submission_timeout", positive, lambda c: c.enable_circuit_batching),
    ("spsa_c_initial", positive, lambda c: c.gradient_method in _SPSA_METHODS),
    ("spsa_a_initial", non_negative, lambda c: c.gradient_method in _SPSA_METHODS),
    ("gradient_subsample_size", at_least(1), lambda c: c.gradient_method == "spsa_subsampled"),
    ("early_stopping_patience", at_least(0), lambda c: c.enable_early_stopping),
    ("early_stopping_min_delta", non_negative, lambda c: c.enable_early_stopping),
)
_SPSA_METHODS = ("spsa", "spsa_parallel", "spsa_subsampled")


def check_training_settings(config: Any) -> None:
    """Refuses settings that would train to NaN or uphill, hang, or quietly switch a feature off."""
    check_step_settings(config)
    for name in ("checkpoint_interval", "log_interval"):
        check_interval(config, name)
    # Only the SGD rule copies the momentum into its state; 1 or more never damps the velocity.
    if config.optimizer == "sgd":
        momentum = _number_setting(config, "momentum")
        if not 0 <= momentum < 1:
            raise ValueError(f"momentum must be a finite number in [0, 1), got {config.momentum}")
    for name, rule, read in _BUILD_SETTINGS:
        if read(config):
            rule(getattr(config, name), name)


def check_step_result(rule: str, parameters: Any, state: dict) -> None:
    """Refuses an update whose new parameters or optimizer vectors are not all finite.

    A finite rate and gradient can still overflow (a huge rate, Adam's v = g**2 = inf, which would
    leave every later step at zero); the caller puts the previous state back.
    """
    vectors = [parameters] + [state[key] for key in _PER_PARAMETER if state.get(key) is not None]
    if not all(np.isfinite(vector).all() for vector in vectors):
        raise ValueError(
            f"the {rule} step gives values that are not finite; "
            "the parameters and the optimizer state were left unchanged"
        )


def check_scheduled_rate(rate: Any, scheduler: Any, epoch: int) -> float:
    """The rate a scheduler gives for an epoch, refused when it would train to NaN or uphill."""
    if not _is_number(rate) or not (math.isfinite(rate) and rate >= 0):
        raise ValueError(
            f"Learning-rate scheduler {type(scheduler).__name__} at epoch {epoch} gives learning rate "
            f"{rate}; a learning rate must be finite and at least 0"
        )
    return rate


def _finite_vector(where: str, name: str, value: Any, length: int | None, non_negative: bool = False) -> None:
    entry = f"'{name}'"
    if type(value) is not list:
        raise TypeError(f"{where}: {entry} must be a list of numbers, got {type(value).__name__}")
    for index, item in enumerate(value):
        if not _is_number(item):
            raise TypeError(f"{where}: {entry}[{index}] must be a number, got {type(item).__name__}")
        if not math.isfinite(item):
            raise ValueError(f"{where}: {entry}[{index}] must be finite, got {item}")
        if non_negative and item < 0:
            raise ValueError(f"{where}: {entry}[{index}] must be at least 0, got {item}")
    if length is not None and len(value) != length:
        raise ValueError(f"{where}: {entry} holds {len(value)} values, the model's layer has {length}")


def _layer_length(model: Any) -> int | None:
    layer = getattr(model, "quantum_layer", None)
    if layer is None:
        return None
    count = getattr(layer, "n_parameters", None)
    if isinstance(count, numbers.Integral):
        return int(count)
    parameters = getattr(layer, "parameters", None)
    return None if parameters is None else len(parameters)


def check_checkpoint_states(
    where: str, model_state: dict, optimizer_state: dict, model: Any, optimizer: Any = None
) -> None:
    """Every value a load would write: the layer's parameters and frozen indices, the optimizer's
    per-parameter vectors, step count and coefficients, and the entries the configured
    ``optimizer``'s rule reads at its next step."""
    length = _layer_length(model)
    if "quantum_layer" in model_state or hasattr(model, "quantum_layer"):
        _check_layer_state(where, model_state.get("quantum_layer"), length)
    needed = _RULE_ENTRIES.get(optimizer, ()) if isinstance(optimizer, str) else ()
    missing = [key for key in needed if key not in optimizer_state]
    if missing:
        names = ", ".join(f"'{key}'" for key in missing)
        raise KeyError(f"{where}: 'optimizer_state' lacks {names} that the '{optimizer}' optimizer needs")
    _check_optimizer_state(where, optimizer_state, length)


def _check_layer_state(where: str, layer_state: Any, length: int | None) -> None:
    if not isinstance(layer_state, dict):
        raise TypeError(
            f"{where}: 'model_state.quantum_layer' must be an object, got {type(layer_state).__name__}"
        )
    for key in ("parameters", "frozen_params"):
        if key not in layer_state:
            raise KeyError(f"{where}: 'model_state.quantum_layer' lacks '{key}'")
    parameters = layer_state["parameters"]
    _finite_vector(where, "model_state.quantum_layer.parameters", parameters, length)
    limit = len(parameters)
    frozen = layer_state["frozen_params"]
    entry = "'model_state.quantum_layer.frozen_params'"
    if type(frozen) is not list:
        raise TypeError(f"{where}: {entry} must be a list of parameter indices, got {type(frozen).__name__}")
    for index, item in enumerate(frozen):
        if not isinstance(item, numbers.Integral) or isinstance(item, bool):
            raise TypeError(f"{where}: {entry}[{index}] must be a whole number, got {type(item).__name__}")
        if not 0 <= item < limit:
            raise ValueError(
                f"{where}: {entry}[{index}] = {item} is outside the parameter range [0, {limit})"
            )


def _check_optimizer_state(where: str, optimizer_state: dict, length: int | None) -> None:
    for key in _PER_PARAMETER:
        if optimizer_state.get(key) is not None:
            # Adam's v is a running mean of squares: a negative entry has a NaN square root.
            _finite_vector(where, f"optimizer_state.{key}", optimizer_state[key], length, key == "v")
    for key in _SCALARS:
        if key in optimizer_state:
            value = optimizer_state[key]
            if not _is_number(value):
                raise TypeError(
                    f"{where}: 'optimizer_state.{key}' must be a number, got {type(value).__name__}"
                )
            if not math.isfinite(value):
                raise ValueError(f"{where}: 'optimizer_state.{key}' must be finite, got {value}")
            if key in _DECAYS and not 0 <= value < 1:
                raise ValueError(f"{where}: 'optimizer_state.{key}' must be in [0, 1), got {value}")
            # Adam's first step divides 0 by the square root of 0 plus epsilon.
            if key == "epsilon" and value <= 0:
                raise ValueError(f"{where}: 'optimizer_state.epsilon' must be greater than 0, got {value}")
    if ("m" in optimizer_state or "v" in optimizer_state) and (optimizer_state.get("m") is None) != (
        optimizer_state.get("v") is None
    ):
        raise ValueError(
            f"{where}: 'optimizer_state.m' and 'optimizer_state.v' must both be null or both be lists"
        )
    if "t" in optimizer_state:
        steps = optimizer_state["t"]
        if not isinstance(steps, numbers.Integral) or isinstance(steps, bool):
            raise TypeError(
                f"{where}: 'optimizer_state.t' must be a whole number, got {type(steps).__name__}"
            )
        if steps < 0:
            raise ValueError(f"{where}: 'optimizer_state.t' must not be negative, got {steps}")
        # The bias correction raises the decays to the power t as a double; past 2**53 the count is
        # no longer exact, and past about 1.8e308 the power fails after the step began.
        if steps > _MAX_ADAM_STEPS:
            raise ValueError(f"{where}: 'optimizer_state.t' must be at most 2**53, got {steps}")
