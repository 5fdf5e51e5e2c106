"""Update rules, the convergence test and the loop, against hand-computed steps."""

import numpy as np
import pytest

from orvessa.workflows.optimization_loop import (
    ConvergenceChecker,
    OptimizationLoop,
    ParameterUpdate,
    run_optimization_loop,
)


def test_update_rules_match_their_formulas():
    theta, g = np.array([1.0, -2.0]), np.array([0.5, -4.0])
    np.testing.assert_allclose(ParameterUpdate(0.1).update(theta, gradients=g), theta - 0.1 * g)
    momentum = ParameterUpdate(0.1, "momentum")
    first = momentum.update(theta, gradients=g)
    np.testing.assert_allclose(first, theta - 0.1 * (1 - 0.9) * g)
    np.testing.assert_allclose(momentum.update(first, gradients=g), first - 0.1 * (0.9 * 0.1 * g + 0.1 * g))
    adam = ParameterUpdate(0.01, "adam")
    step = adam.update(theta, gradients=g)
    np.testing.assert_allclose(step, theta - 0.01 * g / (np.abs(g) + 1e-8))
    m = 0.9 * (0.1 * g) + 0.1 * g
    v = 0.999 * (0.001 * g**2) + 0.001 * g**2
    expected = step - 0.01 * (m / (1 - 0.9**2)) / (np.sqrt(v / (1 - 0.999**2)) + 1e-8)
    np.testing.assert_allclose(adam.update(step, gradients=g), expected)
    assert adam.t == 2
    adam.reset()
    assert (adam.m, adam.v, adam.t, adam.learning_rate, adam.method) == (None, None, 0, 0.01, "adam")
    np.testing.assert_array_equal(theta, [1.0, -2.0])


@pytest.mark.parametrize("method", ["gradient_descent", "momentum", "adam"])
def test_integer_and_list_inputs_step_like_floats(method):
    floats = ParameterUpdate(0.3, method)
    expected = [floats.update(np.array([1.0, -2.0]), np.array([1.0, 3.0])) for _ in range(2)]
    for theta, g in (([1, -2], [1, 3]), (np.array([1, -2]), np.array([1, 3], dtype=np.int32))):
        updater = ParameterUpdate(0.3, method)
        got = [updater.update(theta, gradients=g) for _ in range(2)]
        assert all(step.dtype == np.float64 for step in got)
        np.testing.assert_allclose(got, expected, rtol=0, atol=1e-15)


@pytest.mark.parametrize(
    ("method", "message"),
    [("gradient_descent", "Gradient descent requires gradients"), ("momentum", "Momentum requires gradients"),
     ("adam", "Adam requires gradients"), ("newton", "Unknown update method: newton")],
)  # fmt: skip
def test_update_errors_leave_the_state_alone(method, message):
    updater = ParameterUpdate(method=method)
    with pytest.raises(ValueError, match=message):
        updater.update(np.zeros(2))
    assert (updater.velocity, updater.m, updater.t) == (None, None, 0)
    with pytest.raises(TypeError):
        ParameterUpdate(method=3)
    with pytest.raises(TypeError):
        ParameterUpdate().update(np.zeros(1), np.zeros(1), loss_change="big")


def test_convergence_checker_tests_in_order():
    checker = ConvergenceChecker(tolerance=0.1, patience=2)
    assert checker.check(1.0) is False
    assert checker.check(0.5) is False
    assert checker.check(0.45) is True  # changed by less than the tolerance
    assert checker.no_improvement_count == 1 and checker.loss_history == [1.0, 0.5, 0.45]
    for bad in (float("nan"), float("inf"), -np.inf):
        refusing = ConvergenceChecker(patience=0)
        with pytest.raises(ValueError, match="not finite"):
            refusing.check(bad)
        assert refusing.loss_history == [] and refusing.no_improvement_count == 0
    assert ConvergenceChecker(tolerance=1e-3, check_gradient=True).check(5.0, None, np.array([1e-4])) is True
    assert ConvergenceChecker(patience=0).check(5.0) is True
    checker.reset()
    assert (checker.best_loss, checker.no_improvement_count, checker.loss_history) == (float("inf"), 0, [])
    assert ConvergenceChecker().check(np.array(2.0)) is False
    with pytest.raises(TypeError):
        ConvergenceChecker().check("1.0")


def test_loop_runs_to_convergence_or_budget():
    quadratic = lambda p: float(np.sum(p**2))  # noqa: E731
    gradient = lambda p: 2 * p  # noqa: E731
    calls = []
    loop = OptimizationLoop(quadratic, ParameterUpdate(0.1), max_iterations=3)
    result = loop.run(np.array([1.0]), gradient, lambda i, p, loss: calls.append((i, p.copy(), loss)))
    assert list(result) == ["parameters", "loss", "loss_history", "iterations", "converged", "stop_reason"]
    assert result["stop_reason"] == "max_iterations"
    np.testing.assert_allclose(result["parameters"], [0.8**3])
    assert result["loss"] == pytest.approx(0.8**4) and result["iterations"] == 3 and not result["converged"]
    assert [c[0] for c in calls] == [0, 1, 2] and calls[0][2] == 1.0

    constant = OptimizationLoop(lambda p: 1.0, ParameterUpdate(0.1)).run(
        np.array([1.0]), lambda p: np.ones(1)
    )
    assert constant["converged"] and constant["iterations"] == 2 and constant["stop_reason"] == "converged"
    np.testing.assert_allclose(constant["parameters"], [0.9])

    empty = OptimizationLoop(quadratic, ParameterUpdate(), max_iterations=0).run(np.array([2.0]))
    assert empty == {"parameters": empty["parameters"], "loss": None, "loss_history": [], "iterations": 0,
                     "converged": False, "stop_reason": "max_iterations"}  # fmt: skip


def test_convenience_function_uses_adam_and_fails_without_gradients():
    loss = lambda p: float(np.sum((p - 3) ** 2))  # noqa: E731
    gradient = lambda p: 2 * (p - 3)  # noqa: E731
    # Adam's first step is the learning rate (0.01 by default) against the gradient's sign.
    one_step = run_optimization_loop(loss, np.array([0.0]), max_iterations=1, gradient_function=gradient)
    np.testing.assert_allclose(one_step["parameters"], [0.01])
    result = run_optimization_loop(loss, np.array([0.0]), 0.05, 2000, 1e-9, gradient)
    assert result["parameters"][0] == pytest.approx(3.0, abs=0.05)
    with pytest.raises(ValueError, match="Gradient descent requires gradients"):
        run_optimization_loop(lambda p: 1.0, np.array([0.0]))


@pytest.mark.parametrize(
    ("loss", "learning_rate", "iterations"),
    [
        (lambda p: float("nan"), 0.1, 1),  # constant NaN
        (lambda p: float(np.sum(p**2)), 1e100, 3),  # a diverging step: 1, 4e200, then inf
        (lambda p: np.float64(-np.inf), 0.1, 1),
    ],
    ids=["constant NaN", "diverging", "minus infinity"],
)
def test_a_non_finite_loss_stops_the_run_unconverged(loss, learning_rate, iterations):
    with np.errstate(over="ignore", invalid="ignore"):
        result = OptimizationLoop(loss, ParameterUpdate(learning_rate), max_iterations=50).run(
            np.array([1.0]), lambda p: 2 * p
        )
    assert result["converged"] is False and result["iterations"] == iterations
    assert not np.isfinite(result["loss"]) and result["loss"] is result["loss_history"][-1]
    assert (
        result["stop_reason"].startswith("non-finite loss")
        and f"iteration {iterations - 1}" in result["stop_reason"]
    )


def test_the_convenience_function_stops_on_a_nan_loss():
    result = run_optimization_loop(lambda p: float("nan"), np.array([1.0]), gradient_function=lambda p: p)
    assert result["converged"] is False and result["iterations"] == 1
    assert result["stop_reason"] == "non-finite loss nan at iteration 0"
