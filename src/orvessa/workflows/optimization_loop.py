"""A classical optimization loop for hybrid workflows: update rules, a convergence test, the loop.

The caller supplies the loss (and optionally its gradient) over a parameter array; the loop
evaluates, tests for convergence and updates until the test says stop or the iteration budget is
spent. Updates never change arrays in place. There is no gradient-free rule: without a gradient
function, ``run_optimization_loop`` fails at its first update.

A loss that is not finite (NaN or an infinity) is never a convergence: the loop stops at once with
"converged" false and says why under "stop_reason", and the checker refuses such a loss.
"""

from __future__ import annotations

import math
import numbers
from collections.abc import Callable
from typing import Any, Optional

import numpy as np

from .._checks import as_bool, as_float, checked

__all__ = ["ParameterUpdate", "ConvergenceChecker", "OptimizationLoop", "run_optimization_loop"]

# Fixed decay factors; the differences are the double-precision ones (0.09999999999999998 ...).
_MOMENTUM = 0.9
_BETA1 = 0.9
_BETA2 = 0.999
_EPSILON = 1e-8


def _optional_float(value: Any, name: str) -> Optional[float]:
    return None if value is None else as_float(value, name)


def _loss_value(value: Any, name: str) -> float:
    """Any real number, or a scalar that converts to one (a 0-d array, a framework scalar)."""
    if isinstance(value, numbers.Real):
        return float(value)
    if isinstance(value, (str, bytes)) or not hasattr(value, "__float__"):
        return as_float(value, name)  # refused with the number conversion's own message
    return float(value)


class ParameterUpdate:
    """One update rule (``gradient_descent``, ``momentum`` or ``adam``) and its running state."""

    @checked(learning_rate=float, method=str)
    def __init__(self, learning_rate: float = 0.01, method: str = "gradient_descent") -> None:
        self.learning_rate = learning_rate
        self.method = method
        self.velocity: Optional[np.ndarray] = None
        self.m: Optional[np.ndarray] = None
        self.v: Optional[np.ndarray] = None
        self.t = 0

    @checked(loss_change=_optional_float)
    def update(self, parameters: Any, gradients: Any = None, loss_change: Optional[float] = None) -> Any:
        """New parameters after one step; ``loss_change`` is accepted and unused.

        Parameters and gradients are taken as float64 arrays: lists step like arrays, and integer
        inputs cannot truncate the step or the running state."""
        eta = self.learning_rate
        parameters = np.array(parameters, dtype=np.float64)
        if gradients is not None:
            gradients = np.array(gradients, dtype=np.float64)
        if self.method == "gradient_descent":
            if gradients is None:
                raise ValueError("Gradient descent requires gradients")
            return parameters - eta * gradients
        if self.method == "momentum":
            if gradients is None:
                raise ValueError("Momentum requires gradients")
            if self.velocity is None:
                self.velocity = np.zeros_like(parameters)
            self.velocity = _MOMENTUM * self.velocity + (1 - _MOMENTUM) * gradients
            return parameters - eta * self.velocity
        if self.method == "adam":
            if gradients is None:
                raise ValueError("Adam requires gradients")
            if self.m is None:
                self.m = np.zeros_like(parameters)
                self.v = np.zeros_like(parameters)
            self.t += 1
            self.m = _BETA1 * self.m + (1 - _BETA1) * gradients
            self.v = _BETA2 * self.v + (1 - _BETA2) * gradients**2
            m_hat = self.m / (1 - _BETA1**self.t)
            v_hat = self.v / (1 - _BETA2**self.t)
            return parameters - (eta * m_hat) / (np.sqrt(v_hat) + _EPSILON)
        raise ValueError(f"Unknown update method: {self.method}")

    def reset(self) -> None:
        self.velocity = None
        self.m = None
        self.v = None
        self.t = 0


class ConvergenceChecker:
    """Stops after ``patience`` checks without an absolute improvement of more than ``tolerance``,
    on a gradient norm below ``tolerance`` (when enabled), or when the loss changed by less than it."""

    @checked(tolerance=float, patience=int, check_gradient=as_bool)
    def __init__(self, tolerance: float = 1e-6, patience: int = 10, check_gradient: bool = False) -> None:
        self.tolerance = tolerance
        self.patience = patience
        self.check_gradient = check_gradient
        self.best_loss = float("inf")
        self.no_improvement_count = 0
        self.loss_history: list[float] = []

    @checked(loss=_loss_value)
    def check(self, loss: float, parameters: Any = None, gradients: Any = None) -> bool:
        """True when the run should stop; ``parameters`` is accepted and unused.

        A loss that is not finite is refused (a value error) before anything is recorded: it
        can neither improve nor settle, so it must not count toward patience.
        """
        if not math.isfinite(loss):
            raise ValueError(f"loss is not finite: {loss}")
        self.loss_history.append(loss)
        if loss < self.best_loss - self.tolerance:
            self.best_loss = loss
            self.no_improvement_count = 0
        else:
            self.no_improvement_count += 1
        if self.no_improvement_count >= self.patience:
            return True
        if self.check_gradient and gradients is not None:
            if np.linalg.norm(gradients) < self.tolerance:
                return True
        if len(self.loss_history) >= 2:
            return abs(self.loss_history[-1] - self.loss_history[-2]) < self.tolerance
        return False

    def reset(self) -> None:
        self.best_loss = float("inf")
        self.no_improvement_count = 0
        self.loss_history = []


class OptimizationLoop:
    """Evaluate, check, update, up to ``max_iterations`` times."""

    @checked(max_iterations=int)
    def __init__(
        self,
        loss_function: Callable[[Any], Any],
        parameter_updater: Any,
        convergence_checker: Any = None,
        max_iterations: int = 100,
    ) -> None:
        self.loss_function = loss_function
        self.parameter_updater = parameter_updater
        self.convergence_checker = convergence_checker or ConvergenceChecker()
        self.max_iterations = max_iterations

    def run(
        self,
        initial_parameters: Any,
        gradient_function: Optional[Callable[[Any], Any]] = None,
        callback: Optional[Callable[[int, Any, Any], Any]] = None,
    ) -> dict[str, Any]:
        """Result map: "parameters", "loss", "loss_history", "iterations", "converged" and
        "stop_reason" ("converged", "max_iterations", or "non-finite loss {value} at iteration {i}")."""
        parameters = initial_parameters.copy()
        losses: list[Any] = []
        converged = False
        stop_reason = "max_iterations"
        for iteration in range(self.max_iterations):
            loss = self.loss_function(parameters)
            losses.append(loss)
            value = _loss_value(loss, "loss")
            if not math.isfinite(value):
                # The parameters are the ones that gave this loss; no update, no gradient call.
                stop_reason = f"non-finite loss {value} at iteration {iteration}"
                break
            gradients = gradient_function(parameters) if gradient_function is not None else None
            if self.convergence_checker.check(loss, parameters, gradients):
                converged = True
                stop_reason = "converged"
                break
            parameters = self.parameter_updater.update(parameters, gradients=gradients)
            if callback is not None:
                callback(iteration, parameters, loss)
        return {
            "parameters": parameters,
            "loss": losses[-1] if losses else None,
            "loss_history": losses,
            "iterations": len(losses),
            "converged": converged,
            "stop_reason": stop_reason,
        }


@checked(learning_rate=float, max_iterations=int, tolerance=float)
def run_optimization_loop(
    loss_function: Callable[[Any], Any],
    initial_parameters: Any,
    learning_rate: float = 0.01,
    max_iterations: int = 100,
    tolerance: float = 1e-6,
    gradient_function: Optional[Callable[[Any], Any]] = None,
) -> dict[str, Any]:
    """One loop: Adam with a gradient function, plain gradient descent (which needs one) without."""
    updater = ParameterUpdate(
        learning_rate=learning_rate, method="adam" if gradient_function else "gradient_descent"
    )
    checker = ConvergenceChecker(tolerance=tolerance, patience=10)
    loop = OptimizationLoop(
        loss_function=loss_function,
        parameter_updater=updater,
        convergence_checker=checker,
        max_iterations=max_iterations,
    )
    return loop.run(initial_parameters=initial_parameters, gradient_function=gradient_function)
