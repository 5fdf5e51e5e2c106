"""The per-circuit result map the runtime's job clients hand out, and its expectation values read
from measured counts.

Counts measure every qubit in Z only, so a Z value comes from the counts and every other basis
gets NaN per qubit: an X or Y value would have to be invented.
"""

from __future__ import annotations

import math
from typing import Any

from .. import _engine

DEFAULT_BASES = ("Z", "X", "Y")


def result_map(expectations: dict[str, list[float]], counts: Any, metadata: Any) -> dict[str, Any]:
    return {"expectations": expectations, "counts": counts, "metadata": metadata}


def counts_expectations(counts: dict, total_shots: int, bases: list) -> dict[str, list[float]]:
    """Basis name -> one value per qubit: Z from the counts (qubit 0 the first character), NaN for
    any other basis. The width is the first key's length; empty counts give empty lists."""
    if counts and total_shots == 0:
        raise ZeroDivisionError(f"total_shots is 0 for a counts map of {len(counts)} keys")
    # One engine pass over the keys: character q is qubit q, "0" reads 0 and any other character 1;
    # clamped to [-1, 1] with a NaN kept.
    z = _engine.runtime.z_expectations(counts, total_shots).tolist() if counts else []
    unmeasured = [math.nan] * len(z)
    # A basis named twice keeps its first position; both lists are equal anyway.
    return {basis: list(z) if basis == "Z" else list(unmeasured) for basis in bases}
