import asyncio

import numpy as np
import pytest

from orvessa.ml.spsa_gradient_estimator import SPSAGradientEstimator as BaseSPSAEstimator
from orvessa.runtime.gradient_strategies import (
    AdaptiveGradientEstimator,
    GradientEstimate,
    GradientStrategy,
    NaturalGradientEstimator,
    ParameterShiftGradientEstimator,
    SPSAGradientEstimator,
)

MODULE = "orvessa.runtime.gradient_strategies"


def estimate(strategy, loss, params=None, **kwargs):
    params = np.zeros(3) if params is None else params
    return asyncio.run(strategy.estimate_gradient(None, params, loss, **kwargs))


def test_abstract_interface():
    with pytest.raises(TypeError):
        GradientStrategy()

    class NameOnly(GradientStrategy):
        @property
        def name(self):
            return "x"

    with pytest.raises(TypeError):
        NameOnly()


def test_spsa_construction_and_log(logs):
    logs.clear()
    strategy = SPSAGradientEstimator()
    assert logs.messages() == ["Initialized SPSA gradient estimator: epsilon=0.1, samples=1, adaptive=True"]
    assert isinstance(strategy._base_estimator, BaseSPSAEstimator)
    assert (
        strategy.epsilon,
        strategy.samples_per_gradient,
        strategy.adaptive_epsilon,
        strategy.iteration,
    ) == (
        0.1,
        1,
        True,
        0,
    )
    assert strategy.name == "SPSA"
    assert (
        SPSAGradientEstimator(epsilon=1, samples_per_gradient=2.7, adaptive_epsilon=0).samples_per_gradient
        == 2
    )


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"backend": None}, TypeError),
        ({"samples_per_gradient": "3"}, TypeError),
        ({"epsilon": "big"}, TypeError),
        ({"samples_per_gradient": 0}, ValueError),
        ({"samples_per_gradient": -2}, ValueError),
    ],
)
def test_spsa_construction_errors(kwargs, error):
    with pytest.raises(error):
        SPSAGradientEstimator(**kwargs)


def test_first_estimate_record():
    result = estimate(SPSAGradientEstimator(), lambda p: 2.0, extra="ignored")
    assert isinstance(result, GradientEstimate)
    assert result.gradient.tolist() == [0.0, 0.0, 0.0] and result.variance == 0.0
    assert (result.n_circuit_executions, result.strategy_name) == (2, "SPSA")
    assert result.metadata == {"epsilon": 0.1, "iteration": 1, "samples": 1}


def test_first_parameter_loss_gives_exact_first_entry():
    np.random.seed(3)
    strategy = SPSAGradientEstimator(samples_per_gradient=4)
    result = estimate(strategy, lambda p: p[0])
    assert result.gradient[0] == pytest.approx(1.0) and result.n_circuit_executions == 8


def test_adaptive_and_fixed_epsilon():
    adaptive = SPSAGradientEstimator(epsilon=0.2)
    fixed = SPSAGradientEstimator(epsilon=0.2, adaptive_epsilon=False)
    for strategy, expected in ((adaptive, {100: 0.1, 300: 0.05}), (fixed, {100: 0.2, 300: 0.2})):
        for start, eps in expected.items():
            strategy.iteration = start
            result = estimate(strategy, lambda p: 0.0)
            assert result.metadata["epsilon"] == pytest.approx(eps)
            assert result.metadata["iteration"] == start + 1


def test_samples_average_and_variance():
    np.random.seed(5)
    weights = np.array([1.0, -2.0, 0.5])
    strategy = SPSAGradientEstimator(epsilon=0.1, samples_per_gradient=3)
    seen = []

    def loss(p):
        seen.append(p.copy())
        return float(weights @ p)

    params = np.array([0.3, 0.2, 0.1])
    result = estimate(strategy, loss, params)
    assert len(seen) == 6 and np.array_equal(params, [0.3, 0.2, 0.1])
    samples = []
    for plus, minus in zip(seen[::2], seen[1::2], strict=True):
        delta = np.rint((plus - params) / 0.1)
        np.testing.assert_allclose(minus, params - 0.1 * delta)
        samples.append((weights @ plus - weights @ minus) / 0.2 * delta)
    samples = np.array(samples)
    np.testing.assert_allclose(result.gradient, samples.mean(axis=0))
    assert result.variance == pytest.approx(np.mean(np.var(samples, axis=0)))


def test_coroutine_loss_is_called_for_both_points_before_awaiting():
    order = []

    async def loss(p):
        order.append(("called", float(p[0])))
        await asyncio.sleep(0)
        order.append(("done", float(p[0])))
        return float(p[0])

    np.random.seed(0)
    result = estimate(SPSAGradientEstimator(), loss, np.zeros(1))
    assert [step for step, _ in order] == ["called", "called", "done", "done"]
    assert order[0][1] == -order[1][1] and result.gradient[0] == pytest.approx(1.0)


def test_loss_failure_propagates_without_counting():
    strategy = SPSAGradientEstimator()

    def loss(p):
        raise ArithmeticError("bad loss")

    with pytest.raises(ArithmeticError):
        estimate(strategy, loss)
    assert strategy.iteration == 0


def test_sample_count_lowered_below_one_later_is_refused():
    strategy = SPSAGradientEstimator()
    with pytest.raises(ValueError, match="^Argument 'samples_per_gradient' must be at least 1, got 0$"):
        strategy.samples_per_gradient = 0
    assert strategy.samples_per_gradient == 1


@pytest.mark.parametrize("value", [0.0, float("nan")])
def test_perturbation_of_zero_or_nan_is_refused_where_it_is_set(value):
    # It divided the loss difference by zero: NaN gradients returned as a result.
    with pytest.raises(
        ValueError, match=f"^Argument 'epsilon' must be a finite number greater than 0, got {value}$"
    ):
        SPSAGradientEstimator(epsilon=value)
    strategy = SPSAGradientEstimator()
    with pytest.raises(ValueError, match="'epsilon'"):
        strategy.epsilon = value
    assert np.isfinite(estimate(strategy, lambda p: float(p[0])).gradient).all()


NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize(
    "setting, takes, build",
    [
        # A perturbation size (a negative one would only mirror the perturbation).
        ("epsilon", set(), lambda v: SPSAGradientEstimator(epsilon=v)),
        ("samples_per_gradient", set(), lambda v: SPSAGradientEstimator(samples_per_gradient=v)),
        # 0: every non-zero recent variance adds a sample.
        ("variance_threshold", {0.0}, lambda v: AdaptiveGradientEstimator(None, variance_threshold=v)),
        # Stored for callers (estimation never looks at the circuit); a depth count, 0 included.
        ("depth_threshold", {0.0}, lambda v: AdaptiveGradientEstimator(None, depth_threshold=v)),
    ],
)
def test_every_numeric_setting_is_refused_by_name_or_meaningful(setting, takes, build):
    for value in (NAN, INF, -INF, 0.0, -1.0):
        if value in takes:
            build(value)
            continue
        with pytest.raises(ValueError, match=f"'{setting}'"):
            build(value)


# -- adaptive strategy -------------------------------------------------------------------------------


class ScriptedSPSA:
    """Wrapped strategy whose estimates report queued variances."""

    def __init__(self, variances, samples=1):
        self.variances = list(variances)
        self.samples_per_gradient = samples
        self.kwargs = []

    async def estimate_gradient(self, circuit, params, loss_fn, **kwargs):
        self.kwargs.append(kwargs)
        variance = self.variances.pop(0)
        return GradientEstimate(np.zeros(1), variance, 2, 0.0, "SPSA", {"epsilon": 0.1})


def run_adaptive(adaptive, n, **kwargs):
    async def go():
        return [await adaptive.estimate_gradient(None, np.zeros(1), None, **kwargs) for _ in range(n)]

    return asyncio.run(go())


def test_adaptive_construction_and_statistics(logs):
    logs.clear()
    adaptive = AdaptiveGradientEstimator(ScriptedSPSA([]), variance_threshold=1, depth_threshold=3.5)
    assert logs.messages() == [
        "Initialized adaptive gradient estimator: variance_threshold=1.0, depth_threshold=3"
    ]
    assert adaptive.name == "Adaptive" and adaptive.get_statistics() == {}


def test_adaptive_raises_samples_after_ten_noisy_estimates(logs):
    spsa = ScriptedSPSA([1.0] * 12)
    adaptive = AdaptiveGradientEstimator(spsa, variance_threshold=0.1)
    records = run_adaptive(adaptive, 9, shots=5)
    assert spsa.samples_per_gradient == 1 and spsa.kwargs[0] == {"shots": 5}
    logs.clear()
    records += run_adaptive(adaptive, 1)
    assert spsa.samples_per_gradient == 2
    assert logs.messages() == ["Increased SPSA samples: 1 → 2 (variance=1.0000)"]
    last = records[-1]
    assert last.strategy_name == "SPSA"
    assert last.metadata == {"epsilon": 0.1, "adaptive_strategy": True, "variance_history_size": 10}
    stats = adaptive.get_statistics()
    assert stats == {
        "variance_history_size": 10,
        "mean_variance": 1.0,
        "std_variance": 0.0,
        "current_spsa_samples": 2,
    }


@pytest.mark.parametrize(
    "start, variance, end, message",
    [
        (5, 1.0, 5, None),
        (1, 0.01, 1, None),
        (3, 0.01, 2, "Reduced SPSA samples: 3 → 2 (variance=0.0100)"),
        (3, 0.1, 3, None),
        (3, 0.05, 3, None),
    ],
)
def test_adaptive_bounds_and_strict_tests(start, variance, end, message, logs):
    spsa = ScriptedSPSA([variance] * 10, samples=start)
    adaptive = AdaptiveGradientEstimator(spsa)
    logs.clear()
    run_adaptive(adaptive, 10)
    assert spsa.samples_per_gradient == end
    assert logs.messages() == ([message] if message else [])


def test_adaptive_history_cap_and_real_spsa():
    spsa = ScriptedSPSA([float(i) for i in range(101)])
    adaptive = AdaptiveGradientEstimator(spsa, variance_threshold=1000.0)
    records = run_adaptive(adaptive, 101)
    assert len(adaptive.variance_history) == 100 and adaptive.variance_history[0] == 1.0
    assert records[-1].metadata["variance_history_size"] == 100
    real = SPSAGradientEstimator()
    wrapped = AdaptiveGradientEstimator(real)
    for _ in range(12):
        asyncio.run(wrapped.estimate_gradient(None, np.zeros(2), lambda p: float(p.sum())))
    assert real.samples_per_gradient == 1  # one sample always reports variance 0.0
    empty_meta = ScriptedSPSA([0.0])
    empty_meta.estimate_gradient = _without_metadata
    record = run_adaptive(AdaptiveGradientEstimator(empty_meta), 1)[0]
    assert record.metadata == {"adaptive_strategy": True, "variance_history_size": 1}


async def _without_metadata(circuit, params, loss_fn, **kwargs):
    return GradientEstimate(np.zeros(1), 0.0, 2, 0.0, "SPSA")


def test_reserved_strategies():
    with pytest.raises(
        NotImplementedError, match="^Parameter-shift gradient estimator will be implemented in v4.2$"
    ):
        ParameterShiftGradientEstimator()
    with pytest.raises(NotImplementedError, match="^Natural gradient estimator is in research phase$"):
        NaturalGradientEstimator()
    for cls, name in (
        (ParameterShiftGradientEstimator, "ParameterShift"),
        (NaturalGradientEstimator, "NaturalGradient"),
    ):
        instance = object.__new__(cls)
        assert instance.name == name
        with pytest.raises(NotImplementedError, match="^Not yet implemented$"):
            asyncio.run(instance.estimate_gradient(None, np.zeros(1), None))
