"""Checks shared by the state-analysis modules: state vectors are normalised, density matrices are
refused (a value error naming the argument and the failed check) when they are not Hermitian or
their trace is not 1, and, where asked, when they have a negative eigenvalue.
"""

from __future__ import annotations

from typing import Any, Optional

import numpy as np

__all__ = ["check_density_matrix", "normalised_vector", "tolerance"]


def tolerance(array: np.ndarray) -> float:
    """Absolute tolerance of the trace, Hermiticity and eigenvalue checks: rounding of the array's
    precision over its size, and never below 1e-8."""
    dtype = array.dtype if np.issubdtype(array.dtype, np.inexact) else np.dtype(np.float64)
    return max(1e-8, 100.0 * float(np.finfo(dtype).eps) * max(1, array.shape[0]))


def normalised_vector(vector: Any, name: str = "state") -> np.ndarray:
    """A new array: the vector divided by its norm; a zero or non-finite norm is refused."""
    array = np.asarray(vector)
    norm = float(np.linalg.norm(array))
    if not np.isfinite(norm) or norm == 0.0:
        raise ValueError(f"{name} is not a state vector: its norm is {norm}")
    return array / norm


def check_density_matrix(
    matrix: Any,
    name: str = "state",
    dim: Optional[int] = None,
    positive: bool = False,
    kind: str = "density matrix",
) -> np.ndarray:
    """The matrix as an array (not copied) after the checks; ``dim`` fixes its row count."""
    array = np.asarray(matrix)
    if array.ndim != 2 or array.shape[0] != array.shape[1] or (dim is not None and array.shape[0] != dim):
        expected = f"({dim}, {dim})" if dim is not None else "a square shape"
        raise ValueError(f"{name} has shape {array.shape}, expected {expected}")
    if not np.all(np.isfinite(array)):
        raise ValueError(f"{name} is not a {kind}: it has non-finite entries")
    limit = tolerance(array)
    skew = float(np.max(np.abs(array - array.conj().T), initial=0.0))
    if skew > limit:
        raise ValueError(f"{name} is not a {kind}: not Hermitian (largest |A - A^dagger| entry {skew:.3g})")
    trace = complex(np.trace(array))
    if abs(trace - 1) > limit:
        raise ValueError(f"{name} is not a {kind}: its trace is {trace.real:.6g}, not 1")
    if positive:
        smallest = float(np.linalg.eigvalsh(array)[0])
        if smallest < -limit:
            raise ValueError(f"{name} is not a {kind}: it has the negative eigenvalue {smallest:.6g}")
    return array
