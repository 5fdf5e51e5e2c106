"""Properties of one circuit's unitary, and gate decompositions checked against a target matrix.

Matrices are in the engine's bit order: qubit q is bit q of the row and column indices (qubit 0
least significant), so a target gate on qubits (0, 1) is written with qubit 0 as the low bit.
"""

from __future__ import annotations

from typing import Any

import numpy as np

from orvessa import _engine
from orvessa._checks import checked
from orvessa.verification.equivalence import (
    DEFAULT_TOLERANCE,
    _circuit_to_matrix,
    _tolerance,
    check_unitary_equivalence,
)

__all__ = ["PropertyVerifier", "verify_gate_decomposition"]


@checked(tolerance=_tolerance)
def verify_gate_decomposition(
    target_gate: Any, decomposition: Any, tolerance: float = DEFAULT_TOLERANCE
) -> tuple[bool, dict[str, Any]]:
    """(correct, details): whether ``decomposition`` implements ``target_gate`` up to a global phase.

    ``target_gate`` is the 2^n x 2^n matrix over the decomposition's n qubits; the details hold
    "n_qubits", "distance" (phase-aligned, as in the equivalence checks) and "tolerance".
    """
    target = np.asarray(target_gate)
    width = _engine.check_unitary_width(decomposition.n_qubits)
    dim = 1 << width
    if target.ndim != 2 or target.shape != (dim, dim):
        raise ValueError(
            f"target gate of shape {target.shape} does not fit a {width}-qubit decomposition "
            f"(expected a 2^{width} x 2^{width} matrix)"
        )
    correct, distance = check_unitary_equivalence(target, _circuit_to_matrix(decomposition), tolerance)
    return correct, {"n_qubits": width, "distance": distance, "tolerance": tolerance}


class PropertyVerifier:
    """Tests a circuit's unitary for identity (up to a global phase), diagonality and hermiticity."""

    @checked(tolerance=_tolerance)
    def __init__(self, tolerance: float = 1e-10) -> None:
        self.tolerance = tolerance

    def check_all_properties(self, circuit: Any) -> dict[str, Any]:
        """A map: "n_qubits", "n_gates", "is_identity", "identity_distance", "is_diagonal", "is_hermitian".

        Entries count as equal when they differ by at most the tolerance.
        """
        unitary = _circuit_to_matrix(circuit)
        dim = unitary.shape[0]
        identity_distance = _engine.unitary_distance(unitary, np.eye(dim, dtype=np.complex128, order="F"))
        off_diagonal = unitary - np.diag(np.diagonal(unitary))
        return {
            "n_qubits": circuit.n_qubits,
            "n_gates": len(circuit.gates),
            "is_identity": bool(identity_distance <= self.tolerance),
            "identity_distance": identity_distance,
            "is_diagonal": bool(np.max(np.abs(off_diagonal)) <= self.tolerance),
            "is_hermitian": bool(np.allclose(unitary, unitary.conj().T, rtol=0.0, atol=self.tolerance)),
        }
