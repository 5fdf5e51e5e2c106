import logging
import math
import sys

import numpy as np
import pytest

from orvessa.ml.tuning.bayesian_optimizer import BayesianOptimizer

MODULE = "orvessa.ml.tuning.bayesian_optimizer"
BOUNDS = {"lr": (0.001, 0.1), "layers": (4, 12)}


def peak(params):
    """Highest, 0, at lr = 0.03 and layers = 8."""
    return -((params["lr"] - 0.03) ** 2) * 100 - (params["layers"] - 8) ** 2 / 16


@pytest.fixture
def no_kit(monkeypatch):
    monkeypatch.setitem(sys.modules, "bayes_opt", None)


class RecordingKit:
    """Wraps the kit's optimizer class and records how it is built and run."""

    def __init__(self, kit_class):
        self.kit_class = kit_class
        self.built = []
        self.runs = []

    def __call__(self, **kwargs):
        self.built.append(kwargs)
        optimizer = self.kit_class(**kwargs)
        maximize = optimizer.maximize

        def recorded(**run):
            self.runs.append(run)
            return maximize(**run)

        optimizer.maximize = recorded
        return optimizer


@pytest.fixture
def recording():
    def attach(optimizer):
        kit = RecordingKit(optimizer.BayesianOptimization)
        optimizer.BayesianOptimization = kit
        return kit

    return attach


class TestBayesianPath:
    def test_maximizes_with_the_kit(self, logs, recording):
        optimizer = BayesianOptimizer(BOUNDS, random_seed=3, n_init_points=4)
        kit = recording(optimizer)
        best_params, best_score = optimizer.optimize(peak, n_trials=6)
        assert optimizer.bayes_opt_available is True
        assert kit.built[0]["pbounds"] is BOUNDS
        assert (kit.built[0]["random_state"], kit.built[0]["verbose"]) == (3, 0)
        assert kit.runs == [{"init_points": 4, "n_iter": 2}]
        results = optimizer.get_results()
        assert len(results) == 6 and all(list(r) == ["params", "score"] for r in results)
        assert best_score == max(r["score"] for r in results) == pytest.approx(peak(best_params))
        assert optimizer.get_best_params() is best_params
        assert logs.messages(logging.INFO) == [
            "BayesianOptimizer initialized: 2 parameters",
            "Starting Bayesian optimization with 6 trials",
            f"Optimization complete. Best score: {best_score:.6f}, Best params: {best_params}",
        ]

    def test_minimizing_negates_for_the_kit_only(self, recording):
        optimizer = BayesianOptimizer(BOUNDS, scoring="min", random_seed=0, n_init_points=3, verbose=3)
        kit = recording(optimizer)
        seen = []
        best_params, best_score = optimizer.optimize(lambda p: seen.append(dict(p)) or -peak(p), n_trials=4)
        assert kit.built[0]["verbose"] == 2
        scores = [r["score"] for r in optimizer.get_results()]
        assert scores == [-peak(p) for p in seen] and all(s >= 0 for s in scores)
        assert best_score == pytest.approx(min(scores))
        assert [r["params"] for r in optimizer.get_results()] == seen

    def test_a_seed_makes_runs_reproducible(self):
        first = BayesianOptimizer(BOUNDS, random_seed=11, verbose=0, n_init_points=2)
        second = BayesianOptimizer(BOUNDS, random_seed=11, verbose=0, n_init_points=2)
        first.optimize(peak, 3)
        second.optimize(peak, 3)
        assert first.get_results() == second.get_results()

    @pytest.mark.parametrize(("n_trials", "n_iter"), [(5, 0), (3, -2)])
    def test_iteration_count_is_passed_unclamped(self, recording, n_trials, n_iter):
        optimizer = BayesianOptimizer(BOUNDS, random_seed=1, verbose=0)
        kit = recording(optimizer)
        optimizer.optimize(peak, n_trials)
        assert kit.runs == [{"init_points": 5, "n_iter": n_iter}]
        assert len(optimizer.get_results()) == 5  # the kit still evaluates its initial points

    def test_errors_propagate_and_keep_earlier_records(self):
        calls = []

        def objective(params):
            calls.append(params)
            if len(calls) == 3:
                raise RuntimeError("objective failed")
            return 1.0

        optimizer = BayesianOptimizer(BOUNDS, random_seed=1, verbose=0)
        with pytest.raises(RuntimeError, match="objective failed"):
            optimizer.optimize(objective, 6)
        assert len(optimizer.get_results()) == 2
        assert (optimizer.get_best_params(), optimizer.get_best_score()) == (None, None)

    @pytest.mark.parametrize("scoring", ["min", "max"])
    @pytest.mark.parametrize("bad", [math.nan, np.float64("nan"), math.inf])
    def test_a_non_finite_objective_names_its_trial_and_parameters(self, scoring, bad):
        calls = []

        def objective(params):
            calls.append(dict(params))
            return bad if len(calls) == 3 else peak(params)

        optimizer = BayesianOptimizer(BOUNDS, scoring=scoring, random_seed=1, verbose=0, n_init_points=4)
        with pytest.raises(ValueError) as info:
            optimizer.optimize(objective, 6)
        text = str(info.value)
        assert text.startswith(f"Objective returned {float(bad)} at trial 2 with params {calls[2]}")
        assert len(calls) == 3 and optimizer.get_results()[-1]["params"] == calls[2]
        assert (optimizer.get_best_params(), optimizer.get_best_score()) == (None, None)

    def test_two_runs_accumulate_records(self):
        optimizer = BayesianOptimizer(BOUNDS, random_seed=2, verbose=0, n_init_points=2)
        optimizer.optimize(peak, 2)
        optimizer.optimize(peak, 3)
        assert len(optimizer.get_results()) == 5


class TestFallback:
    def test_warns_once_and_draws_what_the_seeded_generator_draws(self, no_kit, logs):
        optimizer = BayesianOptimizer(BOUNDS, random_seed=9)
        assert optimizer.bayes_opt_available is False
        assert logs.messages(logging.WARNING) == [
            "bayesian-optimization not available. Install with: pip install bayesian-optimization\n"
            "Falling back to random search."
        ]
        seen = []
        best_params, best_score = optimizer.optimize(lambda p: seen.append(p) or peak(p), 5)
        rng = np.random.RandomState(9)
        expected = [{"lr": rng.uniform(0.001, 0.1), "layers": rng.uniform(4, 12)} for _ in range(5)]
        assert seen == expected and isinstance(seen[0]["layers"], float)
        assert [r["params"] for r in optimizer.get_results()] == seen
        assert optimizer.get_results()[0]["params"] is seen[0]
        assert best_score == max(peak(p) for p in seen)
        assert best_params == max(seen, key=peak) and best_params is not max(seen, key=peak)
        # Every run starts a fresh generator from the seed.
        again = []
        optimizer.optimize(again.append, 5)
        assert again == expected
        assert logs.messages(logging.WARNING) == logs.messages(logging.WARNING)[:1]

    @pytest.mark.parametrize(("scoring", "infinity"), [("min", math.inf), ("max", -math.inf)])
    def test_no_trials(self, no_kit, scoring, infinity):
        optimizer = BayesianOptimizer(BOUNDS, scoring=scoring)
        assert optimizer.optimize(peak, 0) == (None, infinity)
        assert optimizer.get_results() == [] and optimizer.get_best_score() == infinity

    def test_failures_are_logged_and_skipped(self, no_kit, logs):
        def objective(params):
            raise ValueError("bad trial")

        optimizer = BayesianOptimizer({}, scoring="min", verbose=0)
        assert optimizer.optimize(objective, 3) == (None, math.inf)
        assert logs.messages(logging.ERROR) == [f"Error in trial {t}: bad trial" for t in range(3)]
        assert logs.messages(logging.INFO) == [
            "BayesianOptimizer initialized: 0 parameters",
            "Using random search fallback",
        ]

    def test_ties_keep_the_earliest_and_verbose_logs_improvements(self, no_kit, logs):
        scores = iter([2, 3, 3, 1])
        optimizer = BayesianOptimizer({"x": (0, 1)}, random_seed=4)
        best_params, best_score = optimizer.optimize(lambda p: next(scores), 4)
        assert best_score == 3 and type(best_score) is int and optimizer.get_best_score() == 3.0
        assert best_params == optimizer.get_results()[1]["params"]
        assert logs.messages(logging.INFO)[-2:] == [
            "Trial 0: New best = 2.000000",
            "Trial 1: New best = 3.000000",
        ]

    def test_a_score_that_does_not_compare_keeps_its_record(self, no_kit, logs):
        optimizer = BayesianOptimizer({"x": (0, 1)}, random_seed=4)
        optimizer.optimize(lambda p: None, 1)
        assert optimizer.get_results()[0]["score"] is None
        assert logs.messages(logging.ERROR)[0].startswith("Error in trial 0: '>' not supported")

    def test_a_bound_that_is_not_a_pair_ends_the_run(self, no_kit):
        with pytest.raises((TypeError, ValueError)):
            BayesianOptimizer({"x": 3}).optimize(peak, 2)


@pytest.mark.parametrize("scoring", ["MAX", "minimize"])
def test_scoring_is_min_or_max(logs, scoring):
    with pytest.raises(ValueError, match=f"^scoring must be 'min' or 'max', got: {scoring}$"):
        BayesianOptimizer(BOUNDS, scoring=scoring)
    assert logs.messages() == []


def test_a_new_optimizer_has_nothing():
    optimizer = BayesianOptimizer(BOUNDS)
    assert (optimizer.get_results(), optimizer.get_best_params(), optimizer.get_best_score()) == (
        [],
        None,
        None,
    )


@pytest.mark.parametrize(
    ("call", "name"),
    [
        (lambda: BayesianOptimizer([("x", (0, 1))]), "param_bounds"),
        (lambda: BayesianOptimizer(BOUNDS, scoring=1), "scoring"),
        (lambda: BayesianOptimizer(BOUNDS, random_seed="1"), "random_seed"),
        (lambda: BayesianOptimizer(BOUNDS, verbose=None), "verbose"),
        (lambda: BayesianOptimizer(BOUNDS, n_init_points="5"), "n_init_points"),
        (lambda: BayesianOptimizer(BOUNDS).optimize(peak, "5"), "n_trials"),
    ],
)
def test_argument_kinds(call, name):
    with pytest.raises(TypeError, match=f"Argument '{name}'"):
        call()


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: BayesianOptimizer({"x": (math.nan, 1.0)}), "'param_bounds' entry 'x': "),
        (lambda: BayesianOptimizer({"x": (0.0, math.inf)}), "'param_bounds' entry 'x': "),
        (lambda: BayesianOptimizer({"x": (2.0, 1.0)}), "'param_bounds' entry 'x': "),
        (lambda: BayesianOptimizer(BOUNDS, n_init_points=-1), "'n_init_points' must be at least 0, got -1"),
        (lambda: BayesianOptimizer(BOUNDS, random_seed=-3), "'random_seed' must be at least 0, got -3"),
        (lambda: BayesianOptimizer(BOUNDS).optimize(peak, -1), "'n_trials' must be at least 0, got -1"),
    ],
)
def test_settings_without_a_search_are_refused(call, message):
    with pytest.raises(ValueError, match=f"^Argument {message}"):
        call()


@pytest.mark.parametrize("kit", [True, False], ids=["kit", "fallback"])
def test_bounds_may_be_numpy_pairs(monkeypatch, kit):
    if not kit:
        monkeypatch.setitem(sys.modules, "bayes_opt", None)
    optimizer = BayesianOptimizer({"x": np.array([0.0, 1.0])}, random_seed=1, verbose=0, n_init_points=2)
    best, _ = optimizer.optimize(lambda params: -((params["x"] - 0.3) ** 2), 3)
    assert 0.0 <= best["x"] <= 1.0
    with pytest.raises(ValueError, match="^Argument 'param_bounds' entry 'x': expected"):
        BayesianOptimizer({"x": np.array([1.0])})


def test_numbers_are_truncated():
    optimizer = BayesianOptimizer(BOUNDS, random_seed=3.7, verbose=True, n_init_points=2.9)
    assert (optimizer.random_seed, optimizer.verbose, optimizer.n_init_points) == (3, 1, 2)
