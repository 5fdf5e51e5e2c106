"""The shot allocator: tiers, spread of gradient norms against NumPy, clipping, history and statistics."""

import logging

import numpy as np
import pytest

from orvessa.ml.adaptive_shot_allocator import AdaptiveShotAllocator

MODULE = "orvessa.ml.adaptive_shot_allocator"


def spread(gradients) -> float:
    """Population standard deviation of the Euclidean norms, written out."""
    norms = np.array([np.sqrt(np.sum(np.abs(np.asarray(g, dtype=float)) ** 2)) for g in gradients])
    return float(np.sqrt(np.mean((norms - norms.mean()) ** 2)))


def with_norms(*norms: float) -> list[np.ndarray]:
    """Gradients of the given Euclidean norms (3 components each, different directions)."""
    rng = np.random.default_rng(7)
    out = []
    for n in norms:
        direction = rng.normal(size=3)
        out.append(direction / np.linalg.norm(direction) * n)
    return out


@pytest.mark.parametrize(
    ("total_epochs", "tiers"),
    [
        (10, [500] * 3 + [1000] * 4 + [2000] * 3),
        (20, [500] * 6 + [1000] * 8 + [2000] * 6),
        (1, [500]),
        (3, [500, 1000, 1000]),
    ],
)
def test_tiers_follow_progress(total_epochs, tiers):
    allocator = AdaptiveShotAllocator()
    assert [allocator.get_shots_for_batch(e, total_epochs) for e in range(total_epochs)] == tiers
    assert allocator.shot_history == tiers


def test_non_positive_run_length_divides_by_one(logs):
    allocator = AdaptiveShotAllocator()
    assert allocator.get_shots_for_batch(0, 0) == 500
    assert allocator.get_shots_for_batch(1, 0) == 2000
    assert allocator.get_shots_for_batch(3, 10) == 1000
    with pytest.raises(ValueError, match="'total_epochs' must be at least 0, got -4"):
        allocator.get_shots_for_batch(1, -4)
    assert logs.messages(logging.DEBUG) == [
        "Shot allocation: epoch 0/0 (progress=0.00%) → 500 shots",
        "Shot allocation: epoch 1/0 (progress=100.00%) → 2000 shots",
        "Shot allocation: epoch 3/10 (progress=30.00%) → 1000 shots",
    ]


@pytest.mark.parametrize(
    ("norms", "expected"),
    [
        ((1.0, 1.0), {0: 500, 5: 750, 9: 1500}),  # spread 0: low (375 raised by the clip)
        ((1.0, 2.0), {0: 750, 5: 1500, 9: 2000}),  # spread 0.5: high (3000 lowered by the clip)
        ((1.0, 1.1), {0: 500, 5: 1000, 9: 2000}),  # spread 0.05: between the thresholds
    ],
)
def test_spread_scales_the_tier(norms, expected):
    gradients = with_norms(*norms)
    assert spread(gradients) == pytest.approx((norms[1] - norms[0]) / 2)
    allocator = AdaptiveShotAllocator()
    assert {e: allocator.get_shots_for_batch(e, 10, gradients) for e in expected} == expected


@pytest.mark.parametrize(
    "settings",
    [{"high_variance_threshold": 0.25}, {"low_variance_threshold": 0.25, "high_variance_threshold": 1.0}],
)
def test_spread_at_a_threshold_changes_nothing(settings):
    gradients = [np.array([1.0]), np.array([-1.5])]  # norms 1 and 1.5: spread exactly 0.25
    assert spread(gradients) == 0.25
    assert AdaptiveShotAllocator(**settings).get_shots_for_batch(5, 10, gradients) == 1000


def test_spread_uses_all_elements_of_any_shape():
    gradients = [np.ones((2, 2)), 3 * np.ones((2, 2)), np.zeros((2, 2))]  # norms 2, 6, 0
    allocator = AdaptiveShotAllocator(high_variance_threshold=2.5)
    assert spread(gradients) == pytest.approx(np.std([2.0, 6.0, 0.0]))  # 2.494…: not above 2.5
    assert allocator.get_shots_for_batch(5, 10, gradients) == 1000
    allocator.high_variance_threshold = 2.49
    assert allocator.get_shots_for_batch(5, 10, gradients) == 1500


def test_messages_and_truncation(logs):
    allocator = AdaptiveShotAllocator(base_shots=1001, max_shots=5000, high_variance_multiplier=1.5)
    assert allocator.get_shots_for_batch(5, 10, with_norms(1.0, 2.0)) == 1501
    allocator.base_shots = 999
    assert allocator.get_shots_for_batch(5, 10, with_norms(1.0, 1.0)) == 749
    allocator.high_variance_multiplier = 2
    allocator.get_shots_for_batch(5, 10, with_norms(1.0, 1.5))
    debug = [m for m in logs.messages(logging.DEBUG) if "variance" in m]
    assert debug == [
        "High gradient variance (0.5000) → increasing shots by 1.5x",
        "Low gradient variance (0.0000) → decreasing shots by 0.75x",
        "High gradient variance (0.2500) → increasing shots by 2.0x",
    ]
    assert logs.messages(logging.INFO) == ["Initialized adaptive shot allocator: shots 500-5000, base=1001"]


def test_recent_gradients_take_precedence_over_history():
    allocator = AdaptiveShotAllocator()
    for g in with_norms(1.0, 2.0, 3.0):
        allocator.update_gradient_history(g)
    assert allocator.get_shots_for_batch(5, 10) == 1500  # stored history: high spread
    assert allocator.get_shots_for_batch(5, 10, with_norms(1.0)) == 1000  # one entry: no adjustment
    assert allocator.get_shots_for_batch(5, 10, []) == 1500  # empty list behaves as None
    assert allocator.get_shots_for_batch(5, 10, with_norms(2.0, 2.0)) == 750


def test_history_path_needs_three_and_uses_the_window():
    allocator = AdaptiveShotAllocator(variance_window=2)
    gradients = with_norms(5.0, 1.0, 1.0)
    allocator.update_gradient_history(gradients[0])
    allocator.update_gradient_history(gradients[1])
    assert allocator.get_shots_for_batch(5, 10) == 1000  # two stored: no adjustment
    allocator.update_gradient_history(gradients[2])
    # The newest two (norms 1 and 1) decide, not the wide spread of all three.
    assert allocator.get_shots_for_batch(5, 10) == 750


def test_history_is_copied_and_bounded():
    allocator = AdaptiveShotAllocator()
    gradient = np.array([1.0, 2.0])
    allocator.update_gradient_history(gradient)
    gradient[0] = 100.0
    assert allocator.gradient_history[0][0] == 1.0
    for k in range(9):
        allocator.update_gradient_history(np.full(2, float(k)))
    assert len(allocator.gradient_history) == 10
    allocator.update_gradient_history(np.full(2, 9.0))
    assert [g[0] for g in allocator.gradient_history] == [5.0, 6.0, 7.0, 8.0, 9.0]
    with pytest.raises(AttributeError):
        allocator.update_gradient_history(7)
    assert len(allocator.gradient_history) == 5


@pytest.mark.parametrize(
    "settings, message",
    [
        # A window of 0 kept every gradient for ever, a negative one kept none.
        ({"variance_window": 0}, "'variance_window' must be at least 1, got 0"),
        ({"variance_window": -2}, "'variance_window' must be at least 1, got -2"),
        ({"min_shots": 0}, "'min_shots' must be at least 1, got 0"),
        ({"base_shots": float("nan")}, "'base_shots' must be a finite number, got nan"),
        (
            {"high_variance_threshold": float("nan")},
            "'high_variance_threshold' must be a finite number of at least 0",
        ),
        (
            {"low_variance_multiplier": 0.0},
            "'low_variance_multiplier' must be a finite number greater than 0",
        ),
    ],
)
def test_settings_without_a_reading_are_refused(settings, message):
    with pytest.raises(ValueError, match=f"^Argument {message}"):
        AdaptiveShotAllocator(**settings)
    allocator = AdaptiveShotAllocator()
    (name, value), *_ = settings.items()
    with pytest.raises(ValueError, match=message):
        setattr(allocator, name, value)
    with pytest.raises(ValueError, match="'epoch' must be at least 0, got -1"):
        allocator.get_shots_for_batch(-1, 10)


def test_min_above_max_always_gives_max():
    allocator = AdaptiveShotAllocator(min_shots=3000, max_shots=2000)
    assert {allocator.get_shots_for_batch(e, 10) for e in range(10)} == {2000}


def test_statistics_against_numpy():
    allocator = AdaptiveShotAllocator()
    assert allocator.get_statistics() == {
        "min_shots": 500,
        "max_shots": 2000,
        "base_shots": 1000,
        "total_allocations": 0,
    }
    for epoch in (0, 5, 9):
        allocator.get_shots_for_batch(epoch, 10)
    rng = np.random.default_rng(11)
    stored = [rng.normal(size=(3, 4)) for _ in range(7)]
    for g in stored:
        allocator.update_gradient_history(g)
    stats = allocator.get_statistics()
    assert list(stats) == [
        "min_shots",
        "max_shots",
        "base_shots",
        "total_allocations",
        "average_shots",
        "current_shots",
        "shot_range",
        "gradient_variance",
        "gradient_mean_norm",
    ]
    assert stats["total_allocations"] == 3
    assert stats["average_shots"] == pytest.approx(3500 / 3)
    assert stats["current_shots"] == 2000 and stats["shot_range"] == (500, 2000)
    norms = np.sqrt([np.sum(g**2) for g in stored])
    assert stats["gradient_variance"] == pytest.approx(np.std(norms, ddof=0))
    assert stats["gradient_mean_norm"] == pytest.approx(norms.mean())
    assert stats["gradient_variance"] == pytest.approx(spread(stored))

    allocator.reset()
    assert allocator.get_statistics() == {
        "min_shots": 500,
        "max_shots": 2000,
        "base_shots": 1000,
        "total_allocations": 0,
    }
    assert allocator.gradient_history == [] and allocator.shot_history == []


def test_non_finite_gradients_leave_the_count():
    allocator = AdaptiveShotAllocator()
    assert allocator.get_shots_for_batch(5, 10, [np.array([np.nan]), np.array([1.0])]) == 1000


def test_subclass_override_is_used():
    class Doubling(AdaptiveShotAllocator):
        def _adjust_for_variance(self, base_shots, gradients):
            return 2 * base_shots

    assert Doubling(max_shots=5000).get_shots_for_batch(5, 10, with_norms(1.0, 1.0)) == 2000


@pytest.mark.parametrize(
    ("call", "name", "expected", "got"),
    [
        (lambda a: a.get_shots_for_batch("1", 10), "epoch", "int", "str"),
        (lambda a: a.get_shots_for_batch(1, None), "total_epochs", "int", "NoneType"),
        (lambda a: a.get_shots_for_batch(1, 10, (np.ones(2),)), "recent_gradients", "list", "tuple"),
        (lambda a: a._adjust_for_variance(1000, None), "gradients", "list", "NoneType"),
        (lambda a: a._adjust_for_variance(1000, np.ones((2, 2))), "gradients", "list", "ndarray"),
        (lambda a: AdaptiveShotAllocator(min_shots="500"), "min_shots", "int", "str"),
        (
            lambda a: AdaptiveShotAllocator(high_variance_threshold="0.1"),
            "high_variance_threshold",
            "float",
            "str",
        ),
    ],
)
def test_argument_kinds(call, name, expected, got):
    allocator = AdaptiveShotAllocator()
    with pytest.raises(
        TypeError, match=rf"^Argument '{name}' has incorrect type \(expected {expected}, got {got}\)$"
    ):
        call(allocator)
    assert allocator.shot_history == []


def test_list_subclass_refused_and_numbers_truncated():
    class Gradients(list):
        pass

    allocator = AdaptiveShotAllocator(2.9, 5000.7, 1.9)
    assert (allocator.min_shots, allocator.max_shots, allocator.base_shots) == (2, 5000, 1)
    assert type(allocator.high_variance_multiplier) is float
    with pytest.raises(TypeError, match="expected list, got Gradients"):
        allocator.get_shots_for_batch(1, 10, Gradients([np.ones(2), np.ones(2)]))
    assert allocator.get_shots_for_batch(9.9, 10.2) == 5000  # epoch 9 of 10: late tier
