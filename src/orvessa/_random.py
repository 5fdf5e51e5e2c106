"""Seeds for engine randomness, drawn from NumPy's process-wide generator.

Seeding NumPy (``np.random.seed``) therefore makes engine draws reproducible; a component with a
private ``numpy.random.Generator`` passes that instead.
"""

from __future__ import annotations

import numpy as np

_SEED_BOUND = 2**63 - 1
# 53 random bits from one double: np.random.random is several times cheaper per call than randint,
# and seeds are drawn once per engine call on hot paths.
_DOUBLE_SCALE = float(2**53)


def engine_seed(generator: np.random.Generator | np.random.RandomState | None = None) -> int:
    """A non-negative seed below 2**63 for one engine call."""
    if generator is None:
        return int(np.random.random() * _DOUBLE_SCALE)
    if isinstance(generator, np.random.Generator):
        return int(generator.integers(0, _SEED_BOUND, dtype=np.int64))
    return int(generator.randint(0, _SEED_BOUND, dtype=np.int64))
