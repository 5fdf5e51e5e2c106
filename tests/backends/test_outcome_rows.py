from collections import Counter

import numpy as np
import pytest

from orvessa.backends._outcome_rows import count_rows, integer_keys


def python_counts(rows):
    return Counter("".join(str(int(v)) for v in row) for row in rows)


@pytest.mark.parametrize("n_bits", [1, 3, 7])
def test_counts_match_a_plain_python_count(n_bits):
    rows = np.random.default_rng(n_bits).integers(0, 2, size=(500, n_bits))
    reference = python_counts(rows)
    keys, counts = count_rows(rows)
    assert dict(zip(keys, counts.tolist())) == reference and keys == sorted(reference)
    keys, counts = count_rows(rows, first_seen=True)
    assert dict(zip(keys, counts.tolist())) == reference and keys == list(reference)


@pytest.mark.parametrize(
    ("rows", "keys", "counts"),
    [
        ([[0, 1], [1, 1], [0, 1]], ["01", "11"], [2, 1]),
        ([[True, False]], ["10"], [1]),
        (np.zeros((3, 0), dtype=int), [""], [3]),
        (np.zeros((0, 2), dtype=int), [], []),
    ],
)
def test_small_row_sets_in_first_seen_order(rows, keys, counts):
    found_keys, found_counts = count_rows(rows, first_seen=True)
    assert (found_keys, found_counts.tolist()) == (keys, counts)


@pytest.mark.parametrize(("rows", "message"), [([0, 1], "2-D"), ([[0, 2]], "only 0 and 1")])
def test_rows_that_are_not_bits_are_refused(rows, message):
    with pytest.raises(ValueError, match=message):
        count_rows(rows)


def test_integer_keys_put_the_most_significant_bit_first():
    assert integer_keys([0, 1, 6], 3) == ["000", "001", "110"]
    with pytest.raises(ValueError, match="does not fit in 2 bits"):
        integer_keys([4], 2)
