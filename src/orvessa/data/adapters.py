"""Dimension reduction and quantum-compatibility checks of feature arrays.

``DimensionReducer`` maps samples × features to samples × ``target_dim`` by principal components
("pca", through a singular value decomposition of the centred data) or by a seeded Gaussian random
projection ("random"). ``QuantumDataAdapter`` says whether data fits an encoding on a number of
qubits: "amplitude" (at most 2^n features, no all-zero sample), "angle" (at most n features) or
"basis" (at most n features, every value 0 or 1).
"""

from __future__ import annotations

from typing import Any

import numpy as np

from orvessa._checks import checked

__all__ = ["DimensionReducer", "QuantumDataAdapter"]

_REDUCTIONS = ("pca", "random")
_ENCODINGS = ("amplitude", "angle", "basis")


def _matrix(data: Any) -> np.ndarray:
    array = np.asarray(data, dtype=np.float64)
    if array.ndim != 2:
        raise ValueError(f"Data must be 2D, got shape {array.shape}")
    return array


class DimensionReducer:
    """Reduces the feature count of a data set to ``target_dim``."""

    @checked(method=str, target_dim=int, random_seed=int)
    def __init__(self, method: str = "pca", target_dim: int = 2, random_seed: int = 0) -> None:
        if method not in _REDUCTIONS:
            raise ValueError(f"Unknown reduction method: {method}. Use 'pca' or 'random'")
        if target_dim < 1:
            raise ValueError(f"target_dim must be at least 1, got {target_dim}")
        self.method = method
        self.target_dim = target_dim
        self.random_seed = random_seed

    def fit_transform(self, data: Any) -> np.ndarray:
        matrix = _matrix(data)
        n_samples, n_features = matrix.shape
        if self.target_dim > n_features:
            raise ValueError(f"target_dim {self.target_dim} exceeds the {n_features} features of the data")
        if self.method == "random":
            projection = np.random.RandomState(self.random_seed).normal(size=(n_features, self.target_dim))
            return matrix @ projection / np.sqrt(self.target_dim)
        if self.target_dim > n_samples:
            raise ValueError(f"PCA gives at most {n_samples} components for {n_samples} samples")
        centred = matrix - matrix.mean(axis=0)
        _, _, rows = np.linalg.svd(centred, full_matrices=False)
        components = rows[: self.target_dim]
        # Each component's largest entry is made positive, so the result does not depend on the
        # sign the decomposition happens to return.
        signs = np.sign(components[np.arange(self.target_dim), np.argmax(np.abs(components), axis=1)])
        return centred @ (components * np.where(signs == 0, 1.0, signs)[:, None]).T


class QuantumDataAdapter:
    """Checks data against an encoding on ``n_qubits`` qubits."""

    @checked(n_qubits=int, encoding=str)
    def __init__(self, n_qubits: int, encoding: str = "amplitude") -> None:
        if n_qubits < 1:
            raise ValueError(f"n_qubits must be at least 1, got {n_qubits}")
        if encoding not in _ENCODINGS:
            raise ValueError(f"Unknown encoding: {encoding}. Use 'amplitude', 'angle', or 'basis'")
        self.n_qubits = n_qubits
        self.encoding = encoding

    def validate(self, data: Any) -> tuple[bool, str]:
        """(whether the data fits, why or why not)."""
        array = np.asarray(data)
        if array.ndim != 2:
            return False, f"Data must be 2D, got shape {array.shape}"
        if array.dtype.kind not in "biuf":
            return False, f"Data must be real numbers, got {array.dtype}"
        if not np.all(np.isfinite(array)):
            return False, "Data holds values that are not finite"
        n_features = array.shape[1]
        n, encoding = self.n_qubits, self.encoding
        capacity = 2**n if encoding == "amplitude" else n
        if n_features > capacity:
            return (
                False,
                f"{encoding} encoding on {n} qubits holds at most {capacity} features, got {n_features}",
            )
        if encoding == "amplitude" and np.any(~array.any(axis=1)):
            return False, "amplitude encoding cannot normalise a sample whose features are all zero"
        if encoding == "basis" and not np.all((array == 0) | (array == 1)):
            return False, "basis encoding needs every value to be 0 or 1"
        return True, f"Data fits {encoding} encoding on {n} qubits"
