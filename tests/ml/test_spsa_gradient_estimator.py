import asyncio
import inspect
import math

import numpy as np
import pytest

from orvessa.backends.quantum_backend_interface import ExecutionResult, QuantumCircuit
from orvessa.ml.spsa_gradient_estimator import (
    GradientResult,
    SPSAGradientEstimator,
    SPSAOptimizerWithAdaptiveGains,
)

MODULE = "orvessa.ml.spsa_gradient_estimator"


class EchoBackend:
    """Returns the circuit's parameter vector (kept in its metadata) inside the result."""

    def __init__(self, fail=None):
        self.calls = []
        self.fail = fail

    async def execute_circuit(self, circuit, shots=1000, **kwargs):
        self.calls.append((circuit.metadata["params"].copy(), shots, kwargs))
        if self.fail:
            raise self.fail
        return ExecutionResult({}, {}, shots, {"params": circuit.metadata["params"]})


def builder(params):
    return QuantumCircuit(1, metadata={"params": np.array(params, dtype=float)})


def loss_of(f):
    return lambda result: f(result.metadata["params"])


def run(coro):
    return asyncio.run(coro)


def test_gain_schedule_and_floor():
    est = SPSAGradientEstimator(EchoBackend())
    assert est.get_gain_parameters(0) == (0.1, 0.01)
    c1, a1 = est.get_gain_parameters(1)
    assert (c1, a1) == pytest.approx((0.093239, 0.0065884), rel=1e-4)
    assert est.get_gain_parameters(99) == pytest.approx((0.062806, 0.00062517), rel=1e-4)
    tiny = SPSAGradientEstimator(EchoBackend(), c_initial=1e-6)
    assert [tiny.get_gain_parameters(k)[0] for k in (0, 5)] == [1e-4, 1e-4]
    assert tiny.get_gain_parameters(5)[1] < 0.01
    with pytest.raises(ValueError, match="^Argument 'iteration' must be at least 0, got -1$"):
        est.get_gain_parameters(-1)
    with pytest.raises(TypeError, match="expected int, got str"):
        est.get_gain_parameters("1")


@pytest.mark.parametrize("setting", ["c_initial", "min_perturbation"])
@pytest.mark.parametrize("value", [0.0, float("nan"), float("inf"), -0.1])
def test_perturbation_sizes_without_a_gradient_are_refused(setting, value):
    # A zero or NaN size divided the loss difference by zero (NaN gradients, or a bare
    # ZeroDivisionError); NaN as the floor never applied.
    message = f"^Argument '{setting}' must be a finite number greater than 0, got {value}$"
    with pytest.raises(ValueError, match=message):
        SPSAGradientEstimator(EchoBackend(), **{setting: value})
    est = SPSAGradientEstimator(EchoBackend())
    with pytest.raises(ValueError, match=message):
        setattr(est, setting, value)
    assert (est.c_initial, est.min_perturbation) == (0.1, 1e-4)


def test_constructor_kinds():
    est = SPSAGradientEstimator("backend", 1, 0, 2, 3, 4)
    assert all(type(v) is float for v in (est.c_decay, est.a_decay, est.c_initial, est.a_initial))
    with pytest.raises(TypeError, match=r"'c_initial' has incorrect type \(expected float, got str\)"):
        SPSAGradientEstimator("backend", c_initial="big")


def test_first_estimate_gradient_value_and_metadata(logs):
    np.random.seed(0)
    backend = EchoBackend()
    est = SPSAGradientEstimator(backend, c_initial=0.25)
    theta = np.array([0.1, -0.2, 0.3])
    # The loss is linear in the parameters: L(θ) = Σθ, so L+ − L− = 2 c Σδ.
    logs.clear()
    result = run(est.estimate_gradient(builder, loss_of(np.sum), theta, shots=1000.0))
    assert isinstance(result, GradientResult) and result.method == "spsa"
    (plus, shots, kwargs), (minus, _, _) = backend.calls
    delta = np.rint((plus - theta) / 0.25)
    assert set(np.abs(delta)) == {1.0}
    np.testing.assert_allclose(minus, theta - 0.25 * delta)
    assert shots == 1000 and kwargs == {}
    np.testing.assert_allclose(result.gradients, delta.sum() * delta)
    assert result.function_value == pytest.approx(theta.sum())
    assert result.n_circuit_executions == 2
    meta = result.metadata
    assert list(meta) == [
        "iteration",
        "c_k",
        "a_k",
        "loss_plus",
        "loss_minus",
        "perturbation_norm",
        "total_circuits",
    ]
    assert (meta["iteration"], meta["c_k"], meta["a_k"], meta["total_circuits"]) == (1, 0.25, 0.01, 2)
    assert meta["perturbation_norm"] == pytest.approx(math.sqrt(3))
    assert logs.messages()[0] == "SPSA iteration 0: Executing 2 circuits with c_k=0.250000"
    assert logs.messages()[1].startswith("SPSA gradient computed: loss=0.2000, ||∇||=")
    assert logs.messages()[1].endswith("circuits=2")
    np.testing.assert_array_equal(theta, [0.1, -0.2, 0.3])
    assert (est.iteration, est.total_circuits_executed) == (1, 2) and est.total_time_ms >= 0


def test_plus_minus_losses_give_the_perturbation():
    np.random.seed(1)
    est = SPSAGradientEstimator(EchoBackend(), c_initial=0.25)
    theta = np.zeros(4)
    # Plus side loss 0.75, minus side 0.25, told apart by the sign of the first perturbed entry.
    first = {}

    def loss(result):
        p = result.metadata["params"]
        first.setdefault("plus_sign", np.sign(p[0]))
        return 0.75 if np.sign(p[0]) == first["plus_sign"] else 0.25

    result = run(est.estimate_gradient(builder, loss, theta))
    assert set(np.abs(result.gradients)) == {1.0} and result.function_value == 0.5


@pytest.mark.parametrize("frozen", [{0, 1, 2}, {-1}, set(), None])
def test_frozen_indices(frozen):
    np.random.seed(2)
    backend = EchoBackend()
    est = SPSAGradientEstimator(backend)
    theta = np.array([1.0, 2.0, 3.0])
    result = run(
        est.estimate_gradient(builder, loss_of(lambda p: p @ [1, 2, 3]), theta, frozen_indices=frozen)
    )
    plus = backend.calls[0][0]
    moved = np.flatnonzero(plus != theta).tolist()
    expected_moved = {frozenset({0, 1, 2}): [], frozenset({-1}): [0, 1]}.get(
        frozenset(frozen or ()), [0, 1, 2]
    )
    assert moved == expected_moved
    assert np.all(result.gradients[[i for i in range(3) if i not in moved]] == 0)
    assert result.metadata["perturbation_norm"] == pytest.approx(math.sqrt(len(expected_moved)))
    assert est.iteration == 1 and len(backend.calls) == 2


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"frozen_indices": [0]}, "Argument 'frozen_indices' has incorrect type (expected set, got list)"),
        (
            {"frozen_indices": frozenset()},
            "Argument 'frozen_indices' has incorrect type (expected set, got frozenset)",
        ),
        ({"shots": None}, "Argument 'shots' has incorrect type (expected int, got NoneType)"),
    ],
)
def test_argument_errors_before_anything_runs(kwargs, message):
    backend = EchoBackend()
    est = SPSAGradientEstimator(backend)
    built = []
    with pytest.raises(TypeError) as error:
        est.estimate_gradient(lambda p: built.append(p), loss_of(np.sum), np.zeros(2), **kwargs)
    assert str(error.value) == message
    assert built == [] and est.iteration == 0
    assert inspect.iscoroutinefunction(est.estimate_gradient)


def test_out_of_range_frozen_index_fails_before_building():
    built = []
    est = SPSAGradientEstimator(EchoBackend())
    with pytest.raises(IndexError):
        run(
            est.estimate_gradient(lambda p: built.append(p), loss_of(np.sum), np.zeros(2), frozen_indices={2})
        )
    assert built == []


def test_failure_moves_no_counter():
    est = SPSAGradientEstimator(EchoBackend(fail=RuntimeError("busy")))
    with pytest.raises(RuntimeError, match="busy"):
        run(est.estimate_gradient(builder, loss_of(np.sum), np.zeros(2)))
    assert (est.iteration, est.total_circuits_executed, est.total_time_ms) == (0, 0, 0.0)


def test_statistics_and_reset():
    est = SPSAGradientEstimator(EchoBackend())
    assert est.get_statistics() == {
        "iteration": 0,
        "total_circuits_executed": 0,
        "total_time_ms": 0.0,
        "avg_time_per_gradient_ms": 0,
        "current_c_k": 0.1,
        "current_a_k": 0.01,
    }
    run(est.estimate_gradient(builder, loss_of(np.sum), np.zeros(2)))
    stats = est.get_statistics()
    assert stats["iteration"] == 1 and stats["current_c_k"] == pytest.approx(0.093239, rel=1e-4)
    est.reset()
    assert est.get_statistics()["iteration"] == 0


def test_momentum_smoothing_and_reset():
    est = SPSAGradientEstimator(EchoBackend())

    async def two():
        g1 = await est.estimate_gradient_with_momentum(builder, loss_of(lambda p: 3 * p[0]), np.zeros(2))
        raw1 = g1.gradients.copy()
        np.random.seed(4)
        g2 = await est.estimate_gradient_with_momentum(builder, loss_of(lambda p: p[1]), np.zeros(2))
        return raw1, g2

    np.random.seed(3)
    raw1, g2 = run(two())
    np.random.seed(4)
    raw2 = run(
        SPSAGradientEstimator(
            EchoBackend(), c_initial=est.get_gain_parameters(1)[0], c_decay=0.0
        ).estimate_gradient(builder, loss_of(lambda p: p[1]), np.zeros(2))
    ).gradients
    np.testing.assert_allclose(g2.gradients, 0.9 * raw1 + 0.1 * raw2)
    assert est._momentum_buffer is g2.gradients
    est.reset()
    assert not hasattr(est, "_momentum_buffer")
    third = run(est.estimate_gradient_with_momentum(builder, loss_of(lambda p: p[0]), np.zeros(2), 0.5))
    assert est._momentum_buffer is third.gradients


# -- adaptive gains ------------------------------------------------------------------------------


@pytest.mark.parametrize("adapt_every", [0, -3, 0.9])
def test_adapt_every_must_be_positive(adapt_every):
    with pytest.raises(ValueError, match="adapt_every"):
        SPSAOptimizerWithAdaptiveGains(EchoBackend(), adapt_every=adapt_every)
    with pytest.raises(TypeError, match="Argument 'adapt_every'"):
        SPSAOptimizerWithAdaptiveGains(EchoBackend(), adapt_every="ten")


def test_adaptation_period_and_rules(logs):
    opt = SPSAOptimizerWithAdaptiveGains(EchoBackend(), adapt_every=10)

    async def estimates(n, f):
        for _ in range(n):
            await opt.estimate_gradient(builder, loss_of(f), np.zeros(3), shots=10)

    logs.clear()
    logs.clear()
    run(estimates(10, lambda p: 1.0))  # constant loss: zero gradients, no improvement
    assert opt.spsa.c_initial == 0.1 and opt.spsa.a_initial == 0.01
    logs.clear()
    run(estimates(1, lambda p: 1.0))
    assert opt.spsa.c_initial == pytest.approx(0.09) and opt.spsa.a_initial == pytest.approx(0.011)
    assert "SPSA: Decreased c_initial due to low gradient variance" in logs.messages()
    assert "SPSA: Increased a_initial due to slow convergence" in logs.messages()
    assert opt.get_statistics()["gradient_history_length"] == 11
    assert opt.gradient_history[-1] is not None and opt.loss_history[-1] == 1.0
    opt.reset()
    stats = opt.get_statistics()
    assert (stats["iteration"], stats["gradient_history_length"], stats["loss_history_length"]) == (0, 0, 0)
    assert opt.spsa.c_initial == pytest.approx(0.09)


def test_adapt_gains_directly():
    opt = SPSAOptimizerWithAdaptiveGains(EchoBackend())
    opt._adapt_gains()  # fewer than two entries: nothing
    assert opt.spsa.c_initial == 0.1
    opt.gradient_history = [np.array([0.0]), np.array([3.0])]  # norms 0 and 3: variance 2.25
    opt.loss_history = [1.0, 0.5]  # a 50 % improvement leaves a_initial alone
    opt._adapt_gains()
    assert opt.spsa.c_initial == pytest.approx(0.11) and opt.spsa.a_initial == 0.01
    opt.gradient_history = [np.array([0.0]), np.array([2.0])]  # variance exactly 1.0: no change
    opt.loss_history = [0.0, 0.0]  # zero first loss: no division, no a_initial change
    opt._adapt_gains()
    assert opt.spsa.c_initial == pytest.approx(0.11) and opt.spsa.a_initial == 0.01


def test_adaptive_wrapper_passes_keywords_and_refuses_extra_positionals():
    backend = EchoBackend()
    opt = SPSAOptimizerWithAdaptiveGains(backend, adapt_every=1)
    run(opt.estimate_gradient(builder, loss_of(np.sum), np.zeros(2), shots=77, frozen_indices={0}))
    assert backend.calls[0][1] == 77 and backend.calls[0][0][0] == 0.0
    with pytest.raises(TypeError):
        run(opt.estimate_gradient(builder, loss_of(np.sum), np.zeros(2), 77))
    with pytest.raises(TypeError, match="frozen_indices"):
        run(opt.estimate_gradient(builder, loss_of(np.sum), np.zeros(2), frozen_indices=[0]))
    assert len(opt.gradient_history) == 1
