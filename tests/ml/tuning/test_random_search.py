import logging
import math

import numpy as np
import pytest

from orvessa.ml.tuning.random_search import RandomSearch

MODULE = "orvessa.ml.tuning.random_search"

SPACE = {
    "lr": ("log_uniform", 1e-4, 1e-1),
    "layers": ("int_uniform", 2, 5),
    "noise": ("normal", 0.5, 0.1),
    "optimizer": ("choice", ["adam", "sgd", "rmsprop"]),
    "dropout": ("uniform", 0.0, 0.5),
}


def reference_draws(seed, n_trials):
    """What numpy.random.RandomState(seed) draws for SPACE: trial by trial, parameter by parameter."""
    rng = np.random.RandomState(seed)
    return [
        {
            "lr": np.exp(rng.uniform(np.log(1e-4), np.log(1e-1))),
            "layers": rng.randint(2, 6),
            "noise": rng.normal(0.5, 0.1),
            "optimizer": rng.choice(["adam", "sgd", "rmsprop"]),
            "dropout": rng.uniform(0.0, 0.5),
        }
        for _ in range(n_trials)
    ]


def recorder(score=lambda params: 0.0):
    seen = []

    def objective(params):
        seen.append(params)
        return score(params)

    return objective, seen


def test_draws_follow_the_seeded_generator_in_order():
    objective, seen = recorder()
    search = RandomSearch(SPACE, random_seed=7)
    search.search(objective, n_trials=6)
    assert seen == reference_draws(7, 6)
    assert [list(p) for p in seen] == [list(SPACE)] * 6
    assert isinstance(seen[0]["layers"], int) and isinstance(seen[0]["dropout"], float)
    # A second search goes on with the same generator.
    more, seen_more = recorder()
    search.search(more, n_trials=2)
    assert seen_more == reference_draws(7, 8)[6:]


def test_same_seed_same_draws_whatever_the_objective_does():
    def failing(params):
        raise RuntimeError("no")

    a, b = RandomSearch(SPACE, random_seed=3), RandomSearch(SPACE, random_seed=3)
    objective, seen = recorder()
    a.search(objective, 5)
    b_seen = []
    b.search(lambda p: b_seen.append(p) or failing(p), 5)
    assert seen == b_seen


def test_int_uniform_includes_both_bounds_and_log_uniform_stays_in_range():
    search = RandomSearch({"n": ("int_uniform", 2, 5), "lr": ("log_uniform", 1e-4, 1e-1)}, random_seed=0)
    objective, seen = recorder()
    search.search(objective, 400)
    assert {p["n"] for p in seen} == {2, 3, 4, 5}
    logs = np.log10([p["lr"] for p in seen])
    assert logs.min() >= -4 and logs.max() < -1
    # Logarithms spread evenly: each decade holds about a third.
    assert np.histogram(logs, bins=3, range=(-4, -1))[0] == pytest.approx([133, 133, 133], abs=40)


@pytest.mark.parametrize(("scoring", "infinity"), [("min", math.inf), ("max", -math.inf)])
@pytest.mark.parametrize("n_trials", [0])
def test_no_trials(logs, scoring, infinity, n_trials):
    objective, seen = recorder()
    search = RandomSearch(SPACE, scoring=scoring)
    assert search.search(objective, n_trials) == (None, infinity)
    assert seen == [] and search.get_results() == []
    assert logs.messages()[-1] == f"Random search complete. Best score: {infinity:.6f}, Best params: None"
    assert search.get_best_score() == infinity


def test_minimum_search_logs_each_improvement(logs):
    scores = iter([3.0, 1.0, 1.0, 2.0, 0.5])
    search = RandomSearch({"x": ("uniform", 0, 1)}, random_seed=42)
    best_params, best_score = search.search(lambda p: next(scores), 5)
    assert best_score == 0.5
    assert (
        best_params == search.get_results()[4]["params"]
        and best_params is not search.get_results()[4]["params"]
    )
    assert [r["trial"] for r in search.get_results()] == [0, 1, 2, 3, 4]
    assert logs.messages(logging.INFO) == [
        "RandomSearch initialized: 1 parameters, seed=42",
        "Starting random search with 5 trials",
        "Trial 0/5: New best score = 3.000000",
        "Trial 1/5: New best score = 1.000000",
        "Trial 4/5: New best score = 0.500000",
        f"Random search complete. Best score: 0.500000, Best params: {best_params}",
    ]


def test_ties_keep_the_first_and_max_ranks_descending():
    scores = iter([1, 5, 5, 2])
    search = RandomSearch({"x": ("uniform", 0, 1)}, scoring="max", random_seed=1)
    best_params, best_score = search.search(lambda p: next(scores), 4)
    records = search.get_results()
    assert best_score == 5 and type(best_score) is int
    assert search.get_best_score() == 5.0 and type(search.get_best_score()) is float
    assert best_params == records[1]["params"]
    top = search.get_top_k(3)
    assert [r["trial"] for r in top] == [1, 2, 3] and top[0] is records[1]
    assert [r["trial"] for r in search.get_top_k(10)] == [1, 2, 3, 0]
    assert search.get_top_k(0) == []
    # A negative k sliced from the end: every record but the worst, not a top list.
    with pytest.raises(ValueError, match="^Argument 'k' must be at least 0, got -1$"):
        search.get_top_k(-1)
    assert search.get_top_k(2.9) == top[:2]


@pytest.mark.parametrize(
    ("scoring", "scores", "ranked"),
    [
        ("min", [5.0, math.nan, 1.0, 3.0], [1.0, 3.0, 5.0, math.nan]),
        ("max", [5.0, math.nan, 1.0, 3.0], [5.0, 3.0, 1.0, math.nan]),
        ("min", [math.nan, 2.0, np.float64("nan"), 2.0, 0.5], [0.5, 2.0, 2.0, math.nan, math.nan]),
        ("max", [math.nan, math.nan], [math.nan, math.nan]),
    ],
)
def test_nan_scores_rank_last_in_both_directions(scoring, scores, ranked):
    feed = iter(scores)
    search = RandomSearch({"x": ("uniform", 0, 1)}, scoring=scoring, random_seed=0, verbose=False)
    search.search(lambda p: next(feed), len(scores))
    top = search.get_top_k(len(scores))
    np.testing.assert_array_equal([r["score"] for r in top], ranked)
    sign = 1 if scoring == "min" else -1  # a stable sort: equal scores and NaNs keep trial order
    order = sorted(range(len(scores)), key=lambda i: math.inf if math.isnan(scores[i]) else sign * scores[i])
    assert [r["trial"] for r in top] == order and search.get_top_k(2) == top[:2]


def test_failing_objectives_are_logged_and_skipped(logs):
    def objective(params):
        if params["x"] > 0.5:
            raise ValueError("too big")
        return None if params["x"] < 0.2 else params["x"]

    search = RandomSearch({"x": ("uniform", 0, 1)}, random_seed=5, verbose=False)
    draws = np.random.RandomState(5).uniform(0, 1, size=12)
    best_params, best_score = search.search(objective, 12)
    errors = logs.messages(logging.ERROR)
    assert len(errors) == sum(draws > 0.5) + sum(draws < 0.2)
    assert any(e.startswith("Error in trial") and e.endswith(": too big") for e in errors)
    # Records stay for None scores, not for raised errors.
    assert [r["score"] for r in search.get_results()] == [None if x < 0.2 else x for x in draws if x <= 0.5]
    assert best_score == min(x for x in draws if 0.2 <= x <= 0.5)
    assert logs.messages(logging.INFO) == ["RandomSearch initialized: 1 parameters, seed=5"]


def test_an_objective_that_always_fails(logs):
    def objective(params):
        raise RuntimeError("down")

    search = RandomSearch({"x": ("uniform", 0, 1)}, random_seed=0)
    assert search.search(objective, 3) == (None, math.inf)
    assert search.get_results() == []
    assert len(logs.messages(logging.ERROR)) == 3
    first = logs.messages(logging.ERROR)[0]
    assert first == f"Error in trial 0 with params {{'x': {np.random.RandomState(0).uniform(0, 1)!r}}}: down"


def test_a_second_search_competes_only_with_its_own_trials():
    scores = iter([1.0, 2.0, 5.0, 6.0])
    search = RandomSearch({"x": ("uniform", 0, 1)}, random_seed=0, verbose=False)
    first_params, _ = search.search(lambda p: next(scores), 2)
    assert search.search(lambda p: next(scores), 2)[1] == 5.0
    assert [r["trial"] for r in search.get_results()] == [0, 1, 0, 1]
    assert search.get_best_params() != first_params
    # A search in which no trial succeeds returns the earlier configuration with infinity.
    earlier = search.get_best_params()
    assert search.search(lambda p: 1 / 0, 1) == (earlier, math.inf)


def test_a_new_search_has_nothing():
    search = RandomSearch(SPACE)
    assert (search.get_results(), search.get_best_params(), search.get_best_score(), search.get_top_k()) == (
        [],
        None,
        None,
        [],
    )


@pytest.mark.parametrize("scoring", ["MIN", "minimize"])
def test_scoring_is_min_or_max(scoring):
    with pytest.raises(ValueError, match=f"^scoring must be 'min' or 'max', got: {scoring}$"):
        RandomSearch(SPACE, scoring=scoring)


@pytest.mark.parametrize(
    ("spec", "error", "text"),
    [
        (("beta", 1, 2), ValueError, "^Unknown distribution type: beta$"),
        (["uniform", 0, 1], TypeError, "Argument 'distribution'"),
        (("uniform", 0), ValueError, "needs 2 argument"),
        (("choice",), ValueError, "needs 1 argument"),
        ((), ValueError, "no kind"),
        (("choice", []), ValueError, "empty"),
    ],
)
def test_bad_distributions_fail_at_the_first_trial(spec, error, text):
    objective, seen = recorder()
    search = RandomSearch({"p": spec})
    with pytest.raises(error, match=text):
        search.search(objective, 3)
    assert seen == [] and search.get_best_score() == math.inf


@pytest.mark.parametrize(
    "spec",
    [
        ("uniform", math.nan, 1.0),
        ("uniform", 0.0, math.inf),
        ("uniform", 2.0, 1.0),
        ("int_uniform", -math.inf, 3),
        ("log_uniform", 0.0, 1.0),
        ("log_uniform", -1.0, 1.0),
        ("normal", math.nan, 1.0),
        ("normal", 0.0, -0.1),
        ("normal", 0.0, math.inf),
    ],
)
def test_numeric_distribution_settings_are_refused_when_set(spec):
    # They drew NaN or infinite values (or raised deep inside NumPy) at every trial.
    with pytest.raises(ValueError, match=r"^Argument 'param_distributions' entry 'p': "):
        RandomSearch({"p": spec})


@pytest.mark.parametrize("call, name", [(lambda v: RandomSearch(SPACE, random_seed=v), "random_seed")])
def test_seeds_and_counts_are_refused_outside_their_range(call, name):
    for value in (-1, 2**32):
        with pytest.raises(ValueError, match=f"'?{name}'? must be"):
            call(value)
    with pytest.raises(ValueError, match="^Argument 'n_trials' must be at least 0, got -3$"):
        RandomSearch(SPACE).search(lambda p: 0.0, -3)


def test_construction_line_without_a_seed(logs):
    RandomSearch({"a": ("uniform", 0, 1), "b": ("uniform", 0, 1)}, random_seed=None)
    assert logs.messages() == ["RandomSearch initialized: 2 parameters, seed=None"]


@pytest.mark.parametrize(
    ("call", "name"),
    [
        (lambda: RandomSearch([("uniform", 0, 1)]), "param_distributions"),
        (lambda: RandomSearch(SPACE, scoring=None), "scoring"),
        (lambda: RandomSearch(SPACE, random_seed="42"), "random_seed"),
        (lambda: RandomSearch(SPACE).search(lambda p: 0, "5"), "n_trials"),
        (lambda: RandomSearch(SPACE).get_top_k("3"), "k"),
    ],
)
def test_argument_kinds(call, name):
    with pytest.raises(TypeError, match=f"Argument '{name}'"):
        call()


def test_a_float_seed_is_truncated():
    a, b = recorder(), recorder()
    RandomSearch(SPACE, random_seed=7.9).search(a[0], 2)
    RandomSearch(SPACE, random_seed=7).search(b[0], 2)
    assert a[1] == b[1]
