"""Measured shot rows counted into outcome keys, shared by the simulator and IonQ backends.

A row holds one 0-or-1 value per measured qubit and its key writes them in row order, so "01"
is a first column of 0 and a second of 1. Rows are packed to integers with the first column as
the most significant bit, which makes ascending integers ascending key texts; ``np.unique``
counts them and the engine writes the keys. The engine loads on first use, so importing a
backend module stays light.
"""

from __future__ import annotations

from typing import Any

import numpy as np

# Rows pack into signed 64-bit integers, the fastest integer product NumPy has.
_MAX_BITS = 63


def _row_array(rows: Any) -> np.ndarray:
    array = np.asarray(rows)
    if array.ndim != 2:
        raise ValueError(f"measurement rows must form a 2-D array (shots, qubits), got shape {array.shape}")
    if array.shape[1] > _MAX_BITS:
        raise ValueError(f"measurement rows of {array.shape[1]} qubits exceed the {_MAX_BITS}-qubit limit")
    if array.size and not np.all((array == 0) | (array == 1)):
        raise ValueError("measurement rows must hold only 0 and 1 values")
    return array


def integer_keys(values: Any, n_bits: int) -> list[str]:
    """Outcome integers as keys of ``n_bits`` characters, the most significant bit first."""
    from orvessa._engine import outcome_strings

    packed = np.asarray(values, dtype=np.uint64).reshape(-1)
    if packed.size and int(packed.max()) >> n_bits:
        raise ValueError(f"outcome {int(packed.max())} does not fit in {n_bits} bits")
    if n_bits == 0:
        return [""] * packed.size
    return outcome_strings(packed, n_bits, qubit0_first=False)


def count_rows(rows: Any, first_seen: bool = False) -> tuple[list[str], np.ndarray]:
    """(keys, counts) of the distinct rows: keys ascending, or in order of first occurrence."""
    array = _row_array(rows)
    n_shots, n_bits = array.shape
    if n_bits == 0:
        return ([""], np.array([n_shots], dtype=np.int64)) if n_shots else ([], np.zeros(0, np.int64))
    weights = np.left_shift(1, np.arange(n_bits - 1, -1, -1, dtype=np.int64))
    packed = array.astype(np.int64, copy=False) @ weights
    if first_seen:
        values, first, counts = np.unique(packed, return_index=True, return_counts=True)
        order = np.argsort(first, kind="stable")
        values, counts = values[order], counts[order]
    else:
        values, counts = np.unique(packed, return_counts=True)
    return integer_keys(values, n_bits), counts
