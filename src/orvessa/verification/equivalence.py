"""Circuit unitaries and equivalence up to a global phase.

Two unitaries are equivalent when their phase-aligned distance
``||U1 - e^{i phi} U2||_F / sqrt(d)`` (``e^{i phi}`` the phase of ``tr(U2^dagger U1)``) is within the
tolerance; the engine computes it in one pass over the two matrices. Unitaries are in the engine's
bit order: qubit q is bit q of the row and column indices (qubit 0 least significant).
"""

from __future__ import annotations

from typing import Any

import numpy as np

from orvessa import _engine
from orvessa._checks import as_real, checked

__all__ = [
    "EquivalenceChecker",
    "check_circuit_equivalence",
    "check_unitary_equivalence",
]

DEFAULT_TOLERANCE = 1e-8


def _circuit_to_matrix(circuit: Any) -> np.ndarray:
    """The circuit's unitary (complex128, engine bit order); at most ``MAX_UNITARY_QUBITS`` qubits."""
    return _engine.circuit_unitary(circuit)


def _square_pair(u1: Any, u2: Any) -> tuple[np.ndarray, np.ndarray]:
    a = np.asarray(u1)
    b = np.asarray(u2)
    for matrix in (a, b):
        if not np.issubdtype(matrix.dtype, np.number):
            raise TypeError(f"a unitary must be a numeric array, got dtype {matrix.dtype}")
    if a.ndim != 2 or a.shape[0] != a.shape[1] or a.shape != b.shape:
        raise ValueError(f"unitaries of shapes {a.shape} and {b.shape} are not square matrices of one size")
    if a.size == 0:
        raise ValueError("unitaries of shape (0, 0) have nothing to compare")
    return a, b


def _tolerance(value: Any, name: str) -> float:
    """A tolerance: any real number of at least 0 (NaN is refused too)."""
    tolerance = as_real(value, name)
    if not tolerance >= 0:
        raise ValueError(f"{name} must be at least 0, got: {value}")
    return tolerance


@checked(tolerance=_tolerance)
def check_unitary_equivalence(u1: Any, u2: Any, tolerance: float = DEFAULT_TOLERANCE) -> tuple[bool, float]:
    """(equivalent, distance): whether the phase-aligned distance is within ``tolerance``."""
    a, b = _square_pair(u1, u2)
    distance = _engine.unitary_distance(a, b)
    return bool(distance <= tolerance), distance


@checked(tolerance=_tolerance)
def check_circuit_equivalence(
    circuit1: Any, circuit2: Any, tolerance: float = DEFAULT_TOLERANCE
) -> tuple[bool, dict[str, Any]]:
    """(equivalent, details) of two circuits; circuits of different widths are not equivalent.

    The details hold "n_qubits", "distance" and "tolerance", or "reason" when the widths differ.
    """
    if circuit1.n_qubits != circuit2.n_qubits:
        return False, {
            "reason": "Different number of qubits",
            "n_qubits": (circuit1.n_qubits, circuit2.n_qubits),
        }
    equivalent, distance = check_unitary_equivalence(
        _circuit_to_matrix(circuit1), _circuit_to_matrix(circuit2), tolerance
    )
    return equivalent, {"n_qubits": circuit1.n_qubits, "distance": distance, "tolerance": tolerance}


class EquivalenceChecker:
    """Checks circuit pairs against one tolerance."""

    @checked(tolerance=_tolerance)
    def __init__(self, tolerance: float = DEFAULT_TOLERANCE) -> None:
        self.tolerance = tolerance

    def check(self, circuit1: Any, circuit2: Any) -> tuple[bool, dict[str, Any]]:
        """(equivalent, details) as ``check_circuit_equivalence`` gives them."""
        return check_circuit_equivalence(circuit1, circuit2, self.tolerance)
