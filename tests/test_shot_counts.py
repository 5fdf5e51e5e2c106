import numpy as np
import pytest

from orvessa._shot_counts import apportion


@pytest.mark.parametrize(
    ("quotas", "counts"),
    [
        ([0.5, 0.5], [1, 0]),
        ([2.5, 2.5, 5.0], [3, 2, 5]),
        ([0.4, 0.3, 0.2, 0.1], [1, 0, 0, 0]),
        ([333.7, 666.3], [334, 666]),
        ([0.2499999999 * 4, 0.7500000001 * 4], [1, 3]),
        ([], []),
    ],
)
def test_counts_round_by_largest_remainder_to_the_rounded_total(quotas, counts):
    found = apportion(np.array(quotas))
    assert found.dtype == np.int64 and found.tolist() == counts


@pytest.mark.parametrize("bad", [[np.nan, 1.0], [np.inf], [-0.5, 1.5]])
def test_quotas_that_are_not_finite_and_non_negative_are_refused(bad):
    with pytest.raises(ValueError, match="finite and non-negative"):
        apportion(bad)
