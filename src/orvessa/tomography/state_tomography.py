"""Quantum state tomography implementation.

Data are outcome frequencies per Pauli measurement basis. A basis is a text of one letter per
qubit ("X", "Y" or "Z"; letter q for qubit q), and its frequencies are indexed by outcome, bit q of
the outcome (weight 2^q) for qubit q, 0 meaning the +1 eigenvector. Reconstructed density
matrices use the same order: qubit q is bit q of the row and column index.

Frequencies may be raw counts: each basis is divided by its own total, and a basis whose total is 0
is skipped (after every basis was checked to hold finite, non-negative values). Basis keys must
have exactly n letters from X, Y, Z; any other key is refused when it is added.

Linear inversion estimates every Pauli expectation value <P> as the average over the bases that
measure P's letters, sets unmeasured ones to 0 and returns rho = sum <P> P / 2^n: Hermitian and of
trace 1, but not always positive (finite shots of a nearly pure state, inconsistent data), so the
fidelity takes it projected onto the nearest density matrix. Maximum likelihood
iterates rho <- R rho R / tr(R rho R) from I / 2^n until an update changes rho by less than 1e-10 or
after 10,000 updates; its result is Hermitian, positive semi-definite and of trace 1.
"""

from __future__ import annotations

import itertools
from typing import Any, Optional

import numpy as np
from scipy.optimize import minimize  # noqa: F401  # bound for callers of this module

from .. import _engine
from .._checks import checked
from .._states import check_density_matrix, nearest_density_spectrum
from ..core import GateType, UnifiedCircuit  # noqa: F401  # the circuit model this data comes from

__all__ = [
    "StateTomoGraphy",
    "generate_measurement_bases",
    "linear_inversion",
    "maximum_likelihood_estimation",
    "reconstruct_state",
]

# 3^8 = 6,561 bases of 256 outcomes each; wider states are refused.
_MAX_QUBITS = 8
_MLE_MAX_STEPS = 10_000
_MLE_TOLERANCE = 1e-10
_LETTER_CODES = {"X": 1, "Y": 2, "Z": 3}


def _check_width(n_qubits: int) -> None:
    if n_qubits < 0 or n_qubits > _MAX_QUBITS:
        raise ValueError(f"state tomography handles 0 to {_MAX_QUBITS} qubits, got n_qubits={n_qubits}")


def _all_bases(n_qubits: int) -> list[str]:
    """All 3^n bases; as a base-3 count with Z, X, Y as digits 0, 1, 2, the first letter most
    significant (ZZ, ZX, ZY, XZ, ...)."""
    _check_width(n_qubits)
    return ["".join(letters) for letters in itertools.product("ZXY", repeat=n_qubits)]


class StateTomoGraphy:
    """Quantum state tomography for reconstructing density matrices."""

    @checked(n_qubits=int, measurement_bases=(list, None))
    def __init__(self, n_qubits: int, measurement_bases: Optional[list] = None) -> None:
        _check_width(n_qubits)
        self.n_qubits = n_qubits
        self.measurement_bases = measurement_bases if measurement_bases else self._default_bases()
        self.measurements: dict[str, Any] = {}

    def _default_bases(self) -> list[str]:
        return _all_bases(self.n_qubits)

    @checked(basis=str)
    def add_measurement(self, basis: str, probabilities: Any) -> None:
        """Stores the frequencies (or counts) of one basis, replacing earlier ones of that basis."""
        _check_basis(basis, self.n_qubits)
        self.measurements[basis] = probabilities

    @checked(method=str)
    def reconstruct(self, method: str = "linear") -> np.ndarray:
        if method == "linear":
            return self._linear_inversion()
        if method == "mle":
            return self._maximum_likelihood()
        raise ValueError(f"Unknown method: {method}")

    def _basis_data(self) -> tuple[np.ndarray, np.ndarray]:
        """Letter codes (bases, n) and frequencies (bases, 2^n), each basis divided by its total.

        Every stored basis is checked first (its key, and finite, non-negative values); only then
        are the bases with a total of exactly 0 left out.
        """
        n = self.n_qubits
        size = 1 << n
        letters = []
        frequencies = []
        for basis, probabilities in self.measurements.items():
            _check_basis(basis, n)
            values = np.asarray(probabilities, dtype=np.float64)
            if values.shape != (size,):
                raise ValueError(
                    f"basis {basis!r} needs {size} outcome frequencies, got shape {values.shape}"
                )
            letters.append([_LETTER_CODES[letter] for letter in basis])
            frequencies.append(values)
        codes = np.array(letters, dtype=np.uint8).reshape(len(letters), n)
        table = np.array(frequencies, dtype=np.float64).reshape(len(frequencies), size)
        # The values are checked on the whole table at once; the first basis with a bad value is named.
        finite = np.isfinite(table)
        bad = np.flatnonzero(~(finite & (table >= 0)).all(axis=1))
        if bad.size:
            row = int(bad[0])
            basis = list(self.measurements)[row]
            values = table[row]
            if not finite[row].all():
                raise ValueError(f"basis {basis!r}: frequencies must be finite, got {values.tolist()}")
            raise ValueError(f"basis {basis!r}: frequencies must be non-negative, got {values.tolist()}")
        totals = table.sum(axis=1)
        seen = totals > 0
        return codes[seen], table[seen] / totals[seen, np.newaxis]

    def _linear_inversion(self) -> np.ndarray:
        letters, frequencies = self._basis_data()
        if self.n_qubits == 0:
            return np.ones((1, 1), dtype=complex)
        return _engine.linear_inversion(self.n_qubits, letters, frequencies)

    def _maximum_likelihood(self) -> np.ndarray:
        size = 1 << self.n_qubits
        letters, frequencies = self._basis_data()
        if self.n_qubits == 0 or len(frequencies) == 0:
            return np.eye(size, dtype=complex) / size  # no data: the starting state
        rho, _, _ = _engine.maximum_likelihood(
            self.n_qubits, letters, frequencies, _MLE_MAX_STEPS, _MLE_TOLERANCE
        )
        return rho

    @checked(method=str)
    def fidelity(self, target_state: np.ndarray, method: str = "linear") -> np.floating:
        """(tr sqrt(sqrt(rho) sigma sqrt(rho)))^2 of a physical estimate rho and the target sigma,
        in [0, 1] for any data that are frequencies.

        rho is, for ``method="linear"``, the linear-inversion estimate projected onto the nearest
        density matrix (Frobenius norm: its eigenvalues projected onto the probability simplex),
        since that estimate of a nearly pure state from finite shots has negative eigenvalues, and
        inconsistent data can give larger ones; for ``method="mle"``, the maximum-likelihood
        estimate. The target must be a density matrix (Hermitian, trace 1, no negative eigenvalue
        beyond rounding).
        """
        estimate = self.reconstruct(method)
        # The square root is taken from the spectrum itself: rebuilding the projected matrix and
        # diagonalising it again would turn its exact zero eigenvalues into rounding, and their
        # square roots (about 1e-8) into the fidelity.
        eigenvalues, vectors = (
            nearest_density_spectrum(estimate) if method == "linear" else np.linalg.eigh(estimate)
        )
        sigma = check_density_matrix(target_state, "target_state", estimate.shape[0], positive=True)
        root = _root_of_spectrum(eigenvalues, vectors)
        # tr sqrt(sqrt(rho) sigma sqrt(rho)) is the sum of the singular values of sqrt(rho) sqrt(sigma),
        # which keeps zero ones at rounding size rather than at its square root.
        value = np.sum(np.linalg.svd(root @ self._matrix_sqrt(sigma), compute_uv=False)) ** 2
        # Both are states, so only rounding can leave [0, 1].
        return np.clip(value, 0, 1)

    def _matrix_sqrt(self, matrix: np.ndarray) -> np.ndarray:
        """Square root of the positive part of a Hermitian matrix."""
        return _root_of_spectrum(*np.linalg.eigh(matrix))


def _root_of_spectrum(eigenvalues: np.ndarray, vectors: np.ndarray) -> np.ndarray:
    """Square root of the positive part of the Hermitian matrix with this spectrum (vectors as columns)."""
    return (vectors * np.sqrt(np.maximum(eigenvalues, 0.0))) @ vectors.conj().T


def _check_basis(basis: str, n_qubits: int) -> None:
    if len(basis) != n_qubits or any(letter not in _LETTER_CODES for letter in basis):
        raise ValueError(
            f"basis {basis!r} is not a measurement basis of {n_qubits} qubit(s): "
            f"it needs {n_qubits} letter(s) from X, Y, Z"
        )


@checked(n_qubits=int)
def generate_measurement_bases(n_qubits: int) -> list[str]:
    """All 3^n bases (at most 8 qubits), ZZ..., ZX..., first letter most significant."""
    return _all_bases(n_qubits)


def _from_map(measurements: dict, n_qubits: int, method: str) -> np.ndarray:
    tomography = StateTomoGraphy(n_qubits)
    for basis, probabilities in measurements.items():
        tomography.add_measurement(basis, probabilities)
    return tomography.reconstruct(method)


@checked(n_qubits=int, measurements=dict)
def linear_inversion(measurements: dict, n_qubits: int) -> np.ndarray:
    return _from_map(measurements, n_qubits, "linear")


@checked(n_qubits=int, measurements=dict)
def maximum_likelihood_estimation(measurements: dict, n_qubits: int) -> np.ndarray:
    return _from_map(measurements, n_qubits, "mle")


@checked(n_qubits=int, measurements=dict, method=str)
def reconstruct_state(measurements: dict, n_qubits: int, method: str = "linear") -> np.ndarray:
    return _from_map(measurements, n_qubits, method)
