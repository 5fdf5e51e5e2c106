"""Checks shared by the state-analysis modules: state vectors are normalised, density matrices are
refused (a value error naming the argument and the failed check) when they are not Hermitian or
their trace is not 1, and, where asked, when they have a negative eigenvalue beyond rounding.

One positivity rule serves every module: a negative eigenvalue no larger in size than
``positivity_tolerance`` (1e-10, more only for low precision or large matrices) is rounding and is
clipped to 0, the trace brought back to 1; a larger one is refused. Estimates that may be far from
positive (linear tomography) are instead projected onto the nearest density matrix.
"""

from __future__ import annotations

from typing import Any, Optional

import numpy as np

__all__ = [
    "check_density_matrix",
    "nearest_density_spectrum",
    "normalised_vector",
    "positivity_tolerance",
    "tolerance",
]


def _rounding(array: np.ndarray, floor: float) -> float:
    """Rounding of the array's precision over its size, and never below ``floor``."""
    dtype = array.dtype if np.issubdtype(array.dtype, np.inexact) else np.dtype(np.float64)
    return max(floor, 100.0 * float(np.finfo(dtype).eps) * max(1, array.shape[0]))


def tolerance(array: np.ndarray) -> float:
    """Absolute tolerance of the trace, Hermiticity and eigenvalue checks: rounding of the array's
    precision over its size, and never below 1e-8."""
    return _rounding(array, 1e-8)


def positivity_tolerance(array: np.ndarray) -> float:
    """Largest negative eigenvalue taken as rounding: 1e-10, or the rounding of the array's precision
    over its size when that is larger."""
    return _rounding(array, 1e-10)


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
    """The matrix as an array after the checks; ``dim`` fixes its row count.

    The array is the caller's (not copied) unless ``positive`` clipped a rounding-size negative
    eigenvalue: then it is a new matrix, the eigenvalues below 0 set to 0 and the trace back to 1.
    """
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
        return _clipped(array, name, kind)
    return array


def _clipped(array: np.ndarray, name: str, kind: str) -> np.ndarray:
    smallest = float(np.linalg.eigvalsh(array)[0])
    if smallest >= 0.0:
        return array
    limit = positivity_tolerance(array)
    if smallest < -limit:
        raise ValueError(
            f"{name} is not a {kind}: it has the negative eigenvalue {smallest:.6g} "
            f"(beyond the rounding tolerance {limit:.3g})"
        )
    eigenvalues, vectors = np.linalg.eigh(array)
    kept = np.maximum(eigenvalues, 0.0)
    return (vectors * (kept / kept.sum())) @ vectors.conj().T


def nearest_density_spectrum(matrix: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """(eigenvalues, eigenvectors as columns) of the density matrix nearest to a Hermitian matrix in
    the Frobenius norm: same eigenvectors, eigenvalues projected onto the probability simplex
    (lambda_i - t clipped at 0, t fixed so that they sum to 1). The clipped ones are exactly 0."""
    eigenvalues, vectors = np.linalg.eigh(np.asarray(matrix))
    descending = eigenvalues[::-1]
    # t is (sum of the k largest - 1) / k for the largest k whose k-th largest eigenvalue exceeds it.
    shifts = (np.cumsum(descending) - 1.0) / np.arange(1, descending.size + 1)
    k = int(np.flatnonzero(descending - shifts > 0)[-1])
    return np.maximum(eigenvalues - shifts[k], 0.0), vectors
