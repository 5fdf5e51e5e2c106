"""Checks the trainer makes before a setting or a checkpoint can change the model.

A refused setting or file raises a type or value error naming the setting or the checkpoint entry;
nothing is changed, so a bad value never reaches the parameters (as a 0-d array or as NaN).
"""

from __future__ import annotations

import math
import numbers
from typing import Any

from .._checks import type_error

__all__ = ["check_checkpoint_states", "check_scheduled_rate", "check_training_settings"]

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


def check_training_settings(config: Any) -> None:
    """Refuses settings that would train to NaN or uphill: shots, clip limit and learning rate."""
    rate = _number_setting(config, "learning_rate")
    if not math.isfinite(rate) or rate < 0:
        raise ValueError(f"learning_rate must be a finite number of at least 0, got {config.learning_rate}")
    shots = _number_setting(config, "shots_per_circuit", "int")
    if not math.isfinite(shots) or int(shots) < 1:
        raise ValueError(f"shots_per_circuit must be at least 1, got {config.shots_per_circuit}")
    # An infinite limit never clips, which is a valid choice; zero or below turns every step uphill.
    if _number_setting(config, "gradient_clip_value") <= 0:
        raise ValueError(f"gradient_clip_value must be greater than 0, got {config.gradient_clip_value}")
    # Only the SGD rule copies the momentum into its state; 1 or more never damps the velocity.
    if config.optimizer == "sgd":
        momentum = _number_setting(config, "momentum")
        if not 0 <= momentum < 1:
            raise ValueError(f"momentum must be a finite number in [0, 1), got {config.momentum}")


def check_scheduled_rate(rate: Any, scheduler: Any, epoch: int) -> float:
    """The rate a scheduler gives for an epoch, refused when it would train to NaN or uphill."""
    if not _is_number(rate) or not (math.isfinite(rate) and rate >= 0):
        raise ValueError(
            f"Learning-rate scheduler {type(scheduler).__name__} at epoch {epoch} gives learning rate "
            f"{rate}; a learning rate must be finite and at least 0"
        )
    return rate


def _finite_vector(where: str, name: str, value: Any, length: int | None) -> None:
    entry = f"'{name}'"
    if type(value) is not list:
        raise TypeError(f"{where}: {entry} must be a list of numbers, got {type(value).__name__}")
    for index, item in enumerate(value):
        if not _is_number(item):
            raise TypeError(f"{where}: {entry}[{index}] must be a number, got {type(item).__name__}")
        if not math.isfinite(item):
            raise ValueError(f"{where}: {entry}[{index}] must be finite, got {item}")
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
            _finite_vector(where, f"optimizer_state.{key}", optimizer_state[key], length)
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
