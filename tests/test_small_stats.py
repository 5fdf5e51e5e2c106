"""Short-sequence statistics give NumPy's own figures."""

from collections import deque

import numpy as np
import pytest

from orvessa._small_stats import mean, population_std


@pytest.mark.parametrize("n", [1, 2, 5, 20, 100])
def test_same_figures_as_numpy(n):
    values = list(np.random.default_rng(n).normal(3.0, 2.0, n))
    assert mean(values) == float(np.mean(values))
    assert population_std(values) == float(np.std(values))
    assert mean(deque(values)) == float(np.mean(values))


def test_integers_and_non_numbers():
    assert mean([500, 1000, 2000]) == pytest.approx(3500 / 3) and type(mean([1, 2])) is float
    assert population_std([1.0, 2.0]) == 0.5
    with pytest.raises((TypeError, ValueError)):
        mean(["a", "b"])
