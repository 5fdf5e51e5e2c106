"""Seeds for engine randomness, drawn from NumPy's process-wide generator.

Seeding NumPy (``np.random.seed``) therefore makes engine draws reproducible; a component with a
private ``numpy.random.Generator`` passes that instead.
"""

from __future__ import annotations

import numpy as np

_SEED_BOUND = 2**63 - 1


def engine_seed(generator: np.random.Generator | np.random.RandomState | None = None) -> int:
    """A 63-bit seed for one engine call."""
    if generator is None:
        return int(np.random.randint(0, _SEED_BOUND, dtype=np.int64))
    if isinstance(generator, np.random.Generator):
        return int(generator.integers(0, _SEED_BOUND, dtype=np.int64))
    return int(generator.randint(0, _SEED_BOUND, dtype=np.int64))
