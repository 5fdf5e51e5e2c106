"""Entanglement measures for quantum states.

States are NumPy arrays: density matrices (square, d rows) or, where noted, state vectors. A
bipartite state on A and B uses the index a * dim_b + b: A is the leading Kronecker factor (for
qubits, the most significant ones). Functions that take no dimensions split d rows as
dim_a = floor(sqrt(d)), dim_b = d // dim_a and refuse a d that this does not factor. Entropies are
in bits.

The measures read states, not arbitrary matrices: a state vector is divided by its norm first (so
(1, 0, 0, 1) is the Bell state), and a density matrix that is not Hermitian, whose trace is not 1 or
that has a negative eigenvalue is refused with a value error naming the failed check. A negative
eigenvalue of rounding size (down to -1e-10) is not refused: it is clipped to 0 and the trace brought
back to 1 before the measure is taken. The two partial operations are linear maps and take any
matrix.
"""

from __future__ import annotations

import math
from typing import Optional

import numpy as np
from scipy.linalg import logm, sqrtm  # noqa: F401  # bound for callers of this module

from .._checks import checked, non_negative
from .._states import check_density_matrix, normalised_vector

__all__ = [
    "EntanglementMeasure",
    "concurrence",
    "entanglement_of_formation",
    "entropy_of_entanglement",
    "negativity",
    "partial_trace",
    "partial_transpose",
]

_SIGMA_Y = np.array([[0, -1j], [1j, 0]], dtype=complex)
_SY_SY = np.kron(_SIGMA_Y, _SIGMA_Y)


def _square_rows(state: np.ndarray) -> int:
    if state.ndim != 2 or state.shape[0] != state.shape[1]:
        raise ValueError(f"expected a square density matrix, got shape {state.shape}")
    return state.shape[0]


def _split(state: np.ndarray) -> tuple[int, int]:
    """(dim_a, dim_b) guessed from the row count; a count it does not factor is refused."""
    rows = state.shape[0]
    dim_a = math.isqrt(rows) if rows > 0 else 0
    if dim_a == 0 or dim_a * (rows // dim_a) != rows:
        raise ValueError("Cannot determine subsystem dimensions")
    return dim_a, rows // dim_a


def _checked_blocks(state: np.ndarray, dim_a: int, dim_b: int) -> np.ndarray:
    rows = _square_rows(state)
    if dim_a < 1 or dim_b < 1 or dim_a * dim_b != rows:
        raise ValueError(f"dim_a * dim_b = {dim_a} * {dim_b} does not match a state of {rows} rows")
    return state.reshape(dim_a, dim_b, dim_a, dim_b)


def concurrence(state: np.ndarray) -> float:
    """Wootters' concurrence of a two-qubit density matrix: 0 separable, 1 maximally entangled."""
    if np.shape(state) != (4, 4):
        raise ValueError("Concurrence requires a 4x4 two-qubit density matrix")
    state = check_density_matrix(state, positive=True)
    # The square roots of the eigenvalues of rho (Y rho* Y) are the singular values of
    # sqrt(rho) Y sqrt(rho)*: taken that way, the zero ones stay at rounding size instead of the
    # square root of it (1e-8), which rank-deficient states would otherwise show.
    eigenvalues, vectors = np.linalg.eigh(state)
    root = (vectors * np.sqrt(np.maximum(eigenvalues, 0.0))) @ vectors.conj().T
    roots = np.linalg.svd(root @ _SY_SY @ np.conj(root), compute_uv=False)
    value = roots[0] - roots[1] - roots[2] - roots[3]
    # At most 1 for a state; only rounding takes a pure maximally entangled state past it.
    return min(1.0, float(value)) if value > 0 else 0.0


@checked(dim_a=int, dim_b=int, subsystem=int)
def partial_transpose(state: np.ndarray, dim_a: int, dim_b: int, subsystem: int = 0) -> np.ndarray:
    """Transposes the indices of A (``subsystem`` 0) or of B (any other value)."""
    blocks = _checked_blocks(state, dim_a, dim_b)
    axes = (2, 1, 0, 3) if subsystem == 0 else (0, 3, 2, 1)
    return blocks.transpose(axes).reshape(state.shape).copy()


@checked(subsystem=int)
def negativity(state: np.ndarray, subsystem: int = 0) -> float:
    """(||rho^T_X||_1 - 1) / 2 for the guessed split; not clipped at zero."""
    _square_rows(state)
    state = check_density_matrix(state, positive=True)
    dim_a, dim_b = _split(state)
    transposed = partial_transpose(state, dim_a, dim_b, subsystem)
    trace_norm = np.sum(np.abs(np.linalg.eigvalsh(transposed)))
    return float((trace_norm - 1) / 2)


def _density(state: np.ndarray) -> np.ndarray:
    """A vector's normalised pure state, or the checked density matrix: the caller's array itself,
    or its clipped copy when it had a rounding-size negative eigenvalue."""
    if np.ndim(state) == 1:
        psi = normalised_vector(state)
        return np.outer(psi, np.conj(psi))
    _square_rows(np.asarray(state))
    return check_density_matrix(state, positive=True)


def entropy_of_entanglement(state: np.ndarray) -> float:
    """Von Neumann entropy (bits) of A's reduced state; a vector is normalised and taken as a pure state."""
    rho = _density(state)
    dim_a, dim_b = _split(rho)
    eigenvalues = np.linalg.eigvalsh(partial_trace(rho, dim_a, dim_b, keep=0))
    kept = eigenvalues[eigenvalues > 1e-10]
    return float(-np.sum(kept * np.log2(kept)))


@checked(dim_a=int, dim_b=int, keep=int)
def partial_trace(state: np.ndarray, dim_a: int, dim_b: int, keep: int = 0) -> np.ndarray:
    """Reduced state of A (``keep`` 0) or of B (any other value), as a complex matrix."""
    blocks = _checked_blocks(state, dim_a, dim_b)
    subscripts = "ikjk->ij" if keep == 0 else "kikj->ij"
    return np.einsum(subscripts, blocks).astype(complex)


def entanglement_of_formation(state: np.ndarray) -> float:
    """Binary entropy of (1 + sqrt(1 - C^2)) / 2, C the concurrence (two qubits)."""
    c = concurrence(state)
    if c == 0:
        return 0.0
    x = (1 + np.sqrt(1 - c**2)) / 2
    if x == 0 or x == 1:
        return 0.0
    return float(-x * np.log2(x) - (1 - x) * np.log2(1 - x))


class EntanglementMeasure:
    """Class for computing various entanglement measures."""

    def __init__(self, state: np.ndarray) -> None:
        # A vector is normalised; a density matrix is checked and kept as the caller's array (or
        # its clipped copy).
        self.state = _density(state)
        self.dim = self.state.shape[0]

    def compute_all_measures(self) -> dict[str, Optional[float]]:
        """Every measure that applies; a measure that fails is None."""
        measures: dict[str, Optional[float]] = {}
        if self.dim == 4:
            try:
                measures["concurrence"] = concurrence(self.state)
                measures["entanglement_of_formation"] = entanglement_of_formation(self.state)
            except Exception:
                measures["concurrence"] = None
                measures["entanglement_of_formation"] = None
        try:
            measures["negativity"] = negativity(self.state, subsystem=0)
        except Exception:
            measures["negativity"] = None
        try:
            purity = np.real(np.trace(self.state @ self.state))
            measures["entropy_of_entanglement"] = (
                entropy_of_entanglement(self.state) if purity > 0.99 else None
            )
        except Exception:
            measures["entropy_of_entanglement"] = None
        return measures

    @checked(threshold=non_negative)
    def is_entangled(self, threshold: float = 1e-6) -> bool:
        """Whether the negativity exceeds ``threshold`` (False when it cannot be computed).

        The threshold is finite and at least 0: below 0 every state, past every bound none, would pass.
        """
        try:
            return negativity(self.state, subsystem=0) > threshold
        except Exception:
            return False
