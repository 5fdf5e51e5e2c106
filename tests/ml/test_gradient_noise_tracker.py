"""Gradient statistics over a sliding window, against NumPy's population formulas."""

import numpy as np
import pytest

from orvessa.ml.gradient_noise_tracker import GradientNoiseTracker, GradientStatistics

MODULE = "orvessa.ml.gradient_noise_tracker"


def reference(window: np.ndarray) -> tuple[float, float]:
    """Mean population variance per component and mean |mean| / (std + 1e-8), written out."""
    k = window.shape[0]
    mean = window.sum(axis=0) / k
    variance = ((window - mean) ** 2).sum(axis=0) / k
    return float(variance.mean()), float(np.mean(np.abs(mean) / (np.sqrt(variance) + 1e-8)))


def test_window_statistics_against_numpy():
    rng = np.random.default_rng(5)
    gradients = rng.normal(0.3, 1.0, size=(14, 6))
    tracker = GradientNoiseTracker(window_size=4)
    for step, gradient in enumerate(gradients):
        stats = tracker.update(gradient, step)
        assert stats.step == step
        assert stats.gradient_norm == pytest.approx(np.sqrt(np.sum(gradient**2)))
        window = gradients[max(0, step - 3) : step + 1]
        if step == 0:
            assert (stats.gradient_variance, stats.gradient_snr) == (0.0, 0.0)
        else:
            variance, snr = reference(window)
            assert stats.gradient_variance == pytest.approx(variance)
            assert stats.gradient_snr == pytest.approx(snr)
    assert tracker.total_steps == 14


def test_steady_gradients_have_huge_snr_and_no_variance():
    tracker = GradientNoiseTracker()
    tracker.update([1.0, -2.0], 0)
    stats = tracker.update(np.array([1.0, -2.0]), 1)
    assert stats == GradientStatistics(
        1, pytest.approx(np.sqrt(5)), 0.0, pytest.approx(1.5e8)
    )  # mean of 1e8 and 2e8


def test_shape_is_flattened_and_a_new_width_starts_a_new_window():
    tracker = GradientNoiseTracker()
    tracker.update(np.ones((2, 3)), 0)
    assert tracker.update(np.ones(6) * 3, 1).gradient_variance == pytest.approx(1.0)
    # The circuit grew: eight components now; the old six-component gradients take no part.
    stats = tracker.update(np.ones(8), 2)
    assert (stats.gradient_variance, stats.gradient_snr) == (0.0, 0.0)
    assert tracker.update(np.ones(8) * 2, 3).gradient_variance == pytest.approx(0.25)


@pytest.mark.parametrize(
    ("gradient", "error"),
    [(np.array([1 + 1j]), TypeError), (["a", "b"], TypeError), (np.array([]), ValueError)],
)
def test_refused_gradients_change_nothing(gradient, error):
    tracker = GradientNoiseTracker()
    tracker.update([1.0, 2.0], 0)
    with pytest.raises(error):
        tracker.update(gradient, 1)
    with pytest.raises(TypeError, match="Argument 'step' has incorrect type"):
        tracker.update([1.0, 2.0], "1")
    assert tracker.get_summary()["total_steps"] == 1
    assert tracker.update([3.0, 4.0], 1).gradient_variance == pytest.approx(1.0)


def test_summary_and_reset():
    tracker = GradientNoiseTracker(window_size=3.7)
    assert tracker.window_size == 3
    assert tracker.get_summary() == {"total_steps": 0}
    tracker.update([3.0, 4.0], 10)
    stats = tracker.update([0.0, 0.0], 11)
    assert tracker.get_summary() == {
        "total_steps": 2,
        "last_step": 11,
        "gradient_norm": 0.0,
        "gradient_variance": stats.gradient_variance,
        "gradient_snr": stats.gradient_snr,
    }
    tracker.reset()
    assert tracker.get_summary() == {"total_steps": 0}
    assert tracker.update([1.0, 1.0], 12).gradient_variance == 0.0
    with pytest.raises(ValueError, match="window_size"):
        GradientNoiseTracker(window_size=0)
