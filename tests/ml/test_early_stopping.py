import math

import numpy as np
import pytest

from orvessa.ml.early_stopping import ConvergenceDetector, EarlyStopping, create_early_stopping

MODULE = "orvessa.ml.early_stopping"


# --- EarlyStopping ---------------------------------------------------------------------------------


def test_defaults_and_state(logs):
    es = EarlyStopping()
    assert logs.messages() == ["Initialized EarlyStopping: patience=10, min_delta=0.0, mode=min"]
    assert es.get_state() == {
        "wait": 0,
        "stopped_epoch": 0,
        "best_epoch": 0,
        "best_value": math.inf,
        "patience": 10,
        "min_delta": 0.0,
        "mode": "min",
    }


def test_repeated_best_is_no_improvement():
    es = EarlyStopping(verbose=False)
    results = []
    waits = []
    for epoch, value in enumerate([1.0, 0.8, 0.8, 0.9]):
        results.append(es.should_stop(epoch, value))
        waits.append(es.wait)
    assert results == [False] * 4
    assert waits == [0, 0, 1, 2] and es.best_epoch == 1


def test_min_delta_margin():
    es = EarlyStopping(min_delta=0.5, baseline=2.0, verbose=False)
    assert not es._is_improvement(1.5)
    assert es._is_improvement(1.49)
    assert not es._is_improvement(float("nan"))


def test_patience_zero():
    es = EarlyStopping(patience=0, verbose=False)
    assert es.should_stop(0, 1.0) is False
    assert es.should_stop(1, 2.0) is True


def test_baseline_stop_before_any_improvement():
    es = EarlyStopping(patience=3, mode="max", baseline=0.8, verbose=False)
    assert [es.should_stop(e, v, weights={"w": e}) for e, v in enumerate([0.7, 0.75, 0.8])] == [
        False,
        False,
        True,
    ]
    assert (es.best_epoch, es.best_value, es.get_best_weights(), es.stopped_epoch) == (0, 0.8, None, 2)
    assert es.should_stop(7, 0.1) is True and es.stopped_epoch == 7
    assert es.should_stop(8, 0.9) is False and es.wait == 0


def test_weights_kept_by_identity():
    es = EarlyStopping(verbose=False)
    first = {"theta": np.zeros(2)}
    es.should_stop(0, 1.0, weights=first)
    es.should_stop(1, 0.5, weights=None)  # improvement without weights keeps the earlier ones
    assert es.get_best_weights() is first
    first["theta"][0] = 7.0
    assert es.get_best_weights()["theta"][0] == 7.0
    off = EarlyStopping(restore_best_weights=False, verbose=False)
    off.should_stop(0, 1.0, weights=first)
    assert off.get_best_weights() is None


def test_verbose_messages(logs):
    es = EarlyStopping(patience=1)
    logs.clear()
    es.should_stop(3, 0.5)
    es.should_stop(4, 0.7)
    assert logs.messages() == [
        "Epoch 3: min improved to 0.500000",
        "Epoch 4: No improvement for 1 epochs (patience: 1)",
        "Early stopping triggered at epoch 4. Best epoch: 3 with value: 0.500000",
    ]
    quiet = EarlyStopping(verbose=False)
    logs.clear()
    quiet.should_stop(0, 1.0)
    quiet.reset()
    assert logs.messages() == []


def test_reset_returns_to_start():
    es = EarlyStopping(mode="max", baseline=0.3, verbose=False)
    es.should_stop(5, 0.9, weights=object())
    es.reset()
    assert (es.wait, es.best_epoch, es.best_value, es.best_weights) == (0, 0, 0.3, None)
    es2 = EarlyStopping(mode="max", verbose=False)
    es2.should_stop(0, 1.0)
    es2.reset()
    assert es2.best_value == -math.inf


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"mode": "MIN"}, "Mode must be 'min' or 'max', got: MIN"),
        ({"patience": -1}, "Patience must be non-negative, got: -1"),
        ({"mode": "x", "patience": -1}, "Mode must be 'min' or 'max', got: x"),
        ({"min_delta": -1e-05}, "min_delta must be non-negative, got: -1e-05"),
    ],
)
def test_construction_refusals(kwargs, message):
    with pytest.raises(ValueError) as info:
        EarlyStopping(**kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"min_delta": math.nan}, "'min_delta' must be a finite number of at least 0, got nan"),
        ({"min_delta": math.inf}, "'min_delta' must be a finite number of at least 0, got inf"),
        ({"baseline": math.nan}, "'baseline' must be a finite number, got nan"),
        ({"baseline": -math.inf}, "'baseline' must be a finite number, got -inf"),
        ({"baseline": math.inf, "mode": "max"}, "'baseline' must be a finite number, got inf"),
    ],
)
def test_margins_and_baselines_that_nothing_can_beat_are_refused(kwargs, message):
    # Nothing improves on them, so every run stopped at the end of its patience.
    with pytest.raises(ValueError, match=f"^Argument {message}$"):
        EarlyStopping(**kwargs)
    es = EarlyStopping(patience=1, verbose=False)
    (name, value), *_ = kwargs.items()
    with pytest.raises(ValueError, match=message):
        setattr(es, name, value)
    assert (es.min_delta, es.baseline) == (0.0, None)
    assert [es.should_stop(e, v) for e, v in enumerate([1.0, 0.5, 0.4])] == [False, False, False]


def test_later_settings_are_checked_too():
    es = EarlyStopping(verbose=False)
    with pytest.raises(ValueError, match="'patience' must be at least 0, got -2"):
        es.patience = -2
    es.baseline = 2
    es.reset()
    assert es.patience == 10 and es.best_value == 2.0 and type(es.baseline) is float


def test_argument_kinds():
    es = EarlyStopping(patience=2.7, min_delta=1, verbose=False)
    assert es.patience == 2 and es.min_delta == 1.0
    with pytest.raises(TypeError, match="'mode'"):
        EarlyStopping(mode=None)
    with pytest.raises(TypeError, match="'epoch'"):
        es.should_stop("3", 1.0)
    with pytest.raises(TypeError):
        es.should_stop(3, "1.0")
    assert es.wait == 0


def test_trainer_keyword_construction():
    es = EarlyStopping(patience=5, min_delta=0.001, mode="min", restore_best_weights=True, verbose=True)
    snapshot = {"p": [1]}
    assert es.should_stop(epoch=0, current_value=np.float64(0.4), weights=snapshot) is False
    assert es.best_epoch == 0 and es.get_best_weights() is snapshot


# --- ConvergenceDetector ---------------------------------------------------------------------------


def fed(values, **kwargs):
    d = ConvergenceDetector(verbose=False, **kwargs)
    for epoch, v in enumerate(values):
        d.update(epoch, v)
    return d


def test_history_is_bounded():
    d = fed(range(31), window_size=10)
    assert d.history == list(map(float, range(1, 31)))
    assert d.epochs == list(range(1, 31))


def test_insufficient_data():
    d = fed([1, 2, 3], window_size=10)
    assert d.get_statistics() == {"status": "insufficient_data", "samples": 3, "required": 10}
    assert d.get_trend_direction() == "insufficient_data"
    assert not (d.has_plateaued() or d.is_diverging() or d.is_oscillating())


@pytest.mark.parametrize("value", [5.0, 0.0])
def test_flat_series_is_plateau(value):
    d = fed([value] * 10)
    assert d.has_plateaued() and d.get_trend_direction() == "stable"
    assert not d.is_diverging() and not d.is_oscillating()


def test_rising_series_by_mode():
    up = list(range(1, 11))
    d = fed(up)
    assert d._calculate_trend(d.history) == pytest.approx(1.0)
    assert d.is_diverging() and d.get_trend_direction() == "degrading"
    m = fed(up, mode="max")
    assert not m.is_diverging() and m.get_trend_direction() == "improving"


def test_oscillation_counts():
    d = fed([1, 2] * 5)
    assert d.is_oscillating()
    assert fed([1, 1, 2], window_size=3).is_oscillating()
    assert not fed([1, 2], window_size=2).is_oscillating(0.0)


def test_trend_helper():
    d = ConvergenceDetector(verbose=False)
    assert d._calculate_trend([4.0]) == 0.0
    assert d._calculate_trend([3, 1]) == -2.0
    assert d._calculate_trend(np.array([3.0, 1.0])) == -2.0


def test_statistics_keys_and_detection_logs(logs):
    d = ConvergenceDetector(window_size=3, plateau_threshold=1e-05)
    for e, v in enumerate([9.0, 1.0, 2.0, 3.0]):
        d.update(e, v)
    stats = d.get_statistics()
    assert list(stats) == [
        "current_value",
        "best_value",
        "mean",
        "std",
        "min",
        "max",
        "trend",
        "trend_direction",
        "has_plateaued",
        "is_diverging",
        "is_oscillating",
        "samples_analyzed",
    ]
    assert stats["best_value"] == 1.0 and stats["trend"] == pytest.approx(1.0)
    assert stats["is_diverging"] is True and stats["samples_analyzed"] == 3
    msgs = logs.messages()
    assert msgs[0] == "Initialized ConvergenceDetector: window_size=3, plateau_threshold=1e-05, mode=min"
    assert "Divergence detected: trend=1.000000, threshold=0.1" in msgs
    d.reset()
    assert d.history == [] and logs.messages()[-1] == "Convergence detector state reset"


def test_detector_refusals():
    with pytest.raises(ValueError, match="^Mode must be 'min' or 'max', got: up$"):
        ConvergenceDetector(mode="up", window_size=1)
    with pytest.raises(ValueError, match="^window_size must be at least 2, got: 1$"):
        ConvergenceDetector(window_size=1.9)
    # NaN or 0 thresholds never detect a plateau (or always a divergence), without a word.
    with pytest.raises(
        ValueError, match="'plateau_threshold' must be a finite number greater than 0, got nan"
    ):
        ConvergenceDetector(plateau_threshold=math.nan)
    with pytest.raises(ValueError, match="'divergence_threshold' must be a finite number of at least 0"):
        ConvergenceDetector(divergence_threshold=-0.1)
    with pytest.raises(ValueError, match=r"'oscillation_threshold' must be a finite number in \[0, 1\)"):
        ConvergenceDetector().is_oscillating(math.nan)
    d = ConvergenceDetector(verbose=False)
    with pytest.raises(TypeError):
        d.update(0, "x")
    assert d.history == []


def test_factory():
    assert type(create_early_stopping()) is EarlyStopping
    d = create_early_stopping("convergence", window_size=15)
    assert type(d) is ConvergenceDetector and d.window_size == 15
    with pytest.raises(ValueError, match="^Unsupported strategy: Patience. Use 'patience' or 'convergence'$"):
        create_early_stopping("Patience")
    with pytest.raises(TypeError, match="'strategy'"):
        create_early_stopping(3)
    with pytest.raises(TypeError):
        create_early_stopping("patience", window_size=3)


def test_derived_classes_replace_one_step():
    class RelativeStopping(EarlyStopping):
        def _is_improvement(self, current_value):
            return current_value < 0.5 * self.best_value

    es = RelativeStopping(patience=1, baseline=1.0, verbose=False)
    assert es.should_stop(0, 0.4) is False and es.best_value == 0.4
    assert es.should_stop(1, 0.3) is True  # better, but not by half

    class FallingTrend(ConvergenceDetector):
        def _calculate_trend(self, values):
            return -1.0

    d = FallingTrend(window_size=3, verbose=False)
    for epoch, value in enumerate([1.0, 2.0, 3.0]):
        d.update(epoch, value)
    assert d.get_trend_direction() == "improving" and not d.is_diverging()
    assert d.get_statistics()["trend"] == -1.0


@pytest.mark.parametrize(
    ("call", "name"),
    [
        (lambda: EarlyStopping(min_delta="0.1"), "min_delta"),
        (lambda: EarlyStopping(baseline="low"), "baseline"),
        (lambda: EarlyStopping().should_stop(0, "1.0"), "current_value"),
        (lambda: ConvergenceDetector(plateau_threshold=[0.1]), "plateau_threshold"),
        (lambda: ConvergenceDetector().update(0, None), "value"),
    ],
)
def test_float_arguments_that_are_not_numbers_name_the_argument(call, name):
    with pytest.raises(TypeError, match=f"^Argument '{name}' has incorrect type \\(expected float, got "):
        call()
