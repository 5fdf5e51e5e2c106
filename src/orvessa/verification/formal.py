"""Formal verification for quantum circuits."""

from __future__ import annotations

import numbers
from typing import Any

import numpy as np

from orvessa._checks import checked
from orvessa.core import GateType, UnifiedCircuit
from orvessa.verification.equivalence import _circuit_to_matrix

__all__ = [
    "FormalVerifier",
    "check_algebraic_property",
    "symbolic_circuit_analysis",
    "verify_circuit_identity",
]

# The "inverse" and "commute" tests pass strictly below this Frobenius norm, whatever a verifier's
# tolerance: a product equal to the identity times a phase other than 1 is not an inverse.
IDENTITY_THRESHOLD = 1e-10

# Self-inverse gate kinds: two neighbours on the same targets cancel.
inverse_pairs: dict[GateType, GateType] = {
    GateType.X: GateType.X,
    GateType.Y: GateType.Y,
    GateType.Z: GateType.Z,
    GateType.H: GateType.H,
}


@checked(property_name=str)
def verify_circuit_identity(circuit1: Any, circuit2: Any, property_name: str = "inverse") -> dict[str, Any]:
    """Whether two circuits are each other's "inverse", "equivalent" (up to a global phase) or "commute"."""
    if circuit1.n_qubits != circuit2.n_qubits:
        return {"verified": False, "reason": "Different number of qubits"}
    u1 = _circuit_to_matrix(circuit1)
    u2 = _circuit_to_matrix(circuit2)
    if property_name == "inverse":
        product = u1 @ u2
        distance = float(np.linalg.norm(product - np.eye(product.shape[0]), "fro"))
        return {
            "verified": distance < IDENTITY_THRESHOLD,
            "property": "inverse",
            "distance_from_identity": distance,
        }
    if property_name == "equivalent":
        from orvessa.verification.equivalence import check_unitary_equivalence

        equivalent, distance = check_unitary_equivalence(u1, u2)
        return {"verified": equivalent, "property": "equivalent", "distance": distance}
    if property_name == "commute":
        norm = float(np.linalg.norm(u1 @ u2 - u2 @ u1, "fro"))
        return {"verified": norm < IDENTITY_THRESHOLD, "property": "commute", "commutator_norm": norm}
    return {"verified": False, "reason": f"Unknown property: {property_name}"}


@checked(property_name=str)
def check_algebraic_property(circuit: Any, property_check: Any, property_name: str = "") -> dict[str, Any]:
    """Calls ``property_check`` with the circuit's unitary; any error it raises is reported, not raised."""
    unitary = _circuit_to_matrix(circuit)
    try:
        verified = bool(property_check(unitary))
        return {
            "verified": verified,
            "property": property_name,
            "n_qubits": circuit.n_qubits,
            "n_gates": len(circuit.gates),
        }
    except Exception as error:
        return {"verified": False, "property": property_name, "error": str(error)}


def symbolic_circuit_analysis(circuit: Any) -> dict[str, Any]:
    """Gate counts, neighbouring-gate patterns and matrix properties of one circuit."""
    gates = circuit.gates
    analysis: dict[str, Any] = {"n_qubits": circuit.n_qubits, "n_gates": len(gates), "depth": circuit.depth}
    gate_counts: dict[str, int] = {}
    for gate in gates:
        key = str(gate.gate_type)
        gate_counts[key] = gate_counts.get(key, 0) + 1
    analysis["gate_counts"] = gate_counts

    neighbours = list(zip(gates, gates[1:]))
    patterns = [
        f"Repeated {first.gate_type} at position {i}"
        for i, (first, second) in enumerate(neighbours)
        if first.gate_type == second.gate_type and first.targets == second.targets
    ]
    patterns += [
        f"Inverse pair at position {i}: {first.gate_type}-{second.gate_type}"
        for i, (first, second) in enumerate(neighbours)
        if first.targets == second.targets and inverse_pairs.get(first.gate_type) == second.gate_type
    ]
    analysis["patterns"] = patterns

    unitary = _circuit_to_matrix(circuit)
    analysis["is_hermitian"] = bool(np.allclose(unitary, unitary.conj().T))
    analysis["is_real"] = bool(np.allclose(unitary.imag, 0))
    determinant = complex(np.linalg.det(unitary))
    analysis["determinant"] = determinant
    analysis["determinant_magnitude"] = float(abs(determinant))
    return analysis


class FormalVerifier:
    """Class for formal verification of quantum circuits."""

    @checked(tolerance=numbers.Real)
    def __init__(self, tolerance: float = 1e-10) -> None:
        self.tolerance = tolerance

    @checked(relationship=str)
    def verify_relationship(self, circuit1: Any, circuit2: Any, relationship: str) -> dict[str, Any]:
        return verify_circuit_identity(circuit1, circuit2, relationship)

    @checked(transformation_name=str)
    def verify_transformation(
        self, input_circuit: Any, output_circuit: Any, transformation_name: str
    ) -> dict[str, Any]:
        from orvessa.verification.equivalence import check_circuit_equivalence

        preserved, details = check_circuit_equivalence(input_circuit, output_circuit, self.tolerance)
        input_gates = len(input_circuit.gates)
        output_gates = len(output_circuit.gates)
        return {
            "transformation": transformation_name,
            "preserves_functionality": preserved,
            "input_gates": input_gates,
            "output_gates": output_gates,
            "gate_reduction": input_gates - output_gates,
            "details": details,
        }

    def verify_optimization(self, original: Any, optimized: Any) -> dict[str, Any]:
        result = self.verify_transformation(original, optimized, "optimization")
        original_depth = original.depth
        optimized_depth = optimized.depth
        result["improvements"] = {
            "gate_count_reduction": len(original.gates) - len(optimized.gates),
            "depth_reduction": original_depth - optimized_depth,
            "original_depth": original_depth,
            "optimized_depth": optimized_depth,
        }
        return result

    def verify_decomposition(self, target_gate: Any, decomposition: Any) -> dict[str, Any]:
        from orvessa.verification.properties import verify_gate_decomposition

        correct, details = verify_gate_decomposition(target_gate, decomposition, self.tolerance)
        return {"decomposition_correct": correct, "details": details}

    def comprehensive_verification(self, circuit: Any) -> dict[str, Any]:
        # Both must be importable, in this order, although only the first is used.
        from orvessa.verification.properties import PropertyVerifier

        # isort: split
        from orvessa.verification.equivalence import EquivalenceChecker  # noqa: F401

        properties = PropertyVerifier(self.tolerance).check_all_properties(circuit)
        analysis = symbolic_circuit_analysis(circuit)
        identity = self.verify_relationship(circuit, UnifiedCircuit(circuit.n_qubits), "equivalent")
        return {"properties": properties, "symbolic_analysis": analysis, "is_identity": identity}
