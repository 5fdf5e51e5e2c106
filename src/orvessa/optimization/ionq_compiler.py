"""Rewrites Cirq circuits gate by gate for IonQ hardware and keeps running gate statistics.

Pauli gates become pi rotations, H becomes Rz(pi) then Ry(pi/2), CZ becomes H-CNOT-H on its second
qubit; rotations, CNOT and every other gate pass through unchanged. Each rewrite equals its gate up
to a global phase. From level 2 up, Cirq's transformers then merge single-qubit gates and drop
empty moments and negligible operations. Dispatch is by the gate's text name, so a power such as
X**0.5 matches no rule and passes through.
"""

from __future__ import annotations

from typing import Any

import cirq
import numpy as np

from orvessa._checks import checked

__all__ = ["IonQNativeCompiler"]

_HALF_PI = np.pi / 2


def _gate_key(gate: Any) -> str:
    """The gate's text form cut before its first "(": "Rx(0.5π)" gives "Rx"."""
    return str(gate).split("(", 1)[0]


class IonQNativeCompiler:
    """Compiles Cirq circuits into IonQ-friendly gates."""

    @checked(optimization_level=int)
    def __init__(self, optimization_level: int = 2) -> None:
        self.optimization_level = optimization_level
        self.circuits_compiled = 0
        self.total_gates_before = 0
        self.total_gates_after = 0

    def compile(self, circuit: Any) -> Any:
        """A new circuit with every operation rewritten; the input is left unchanged."""
        gates_before = len(list(circuit.all_operations()))
        output = cirq.Circuit()
        for moment in circuit:
            for operation in moment:
                output.append(self._decompose_gate(operation.gate, operation.qubits))
        if self.optimization_level >= 2:
            output = self._optimize_circuit(output)
        gates_after = len(list(output.all_operations()))
        self.circuits_compiled += 1
        self.total_gates_before += gates_before
        self.total_gates_after += gates_after
        return output

    def _decompose_gate(self, gate: Any, qubits: tuple) -> list:
        key = _gate_key(gate)
        if key == "Rx":
            result = self._decompose_rx(gate, qubits)
        elif key == "Ry":
            result = self._decompose_ry(gate, qubits)
        elif key == "Rz":
            result = self._decompose_rz(gate, qubits)
        elif key in ("X", "Y", "Z"):
            result = self._decompose_pauli(gate, qubits)
        elif key == "H":
            result = self._decompose_h(qubits)
        elif key in ("CNOT", "CX"):
            result = self._decompose_cnot(qubits)
        elif key == "CZ":
            result = self._decompose_cz(qubits)
        else:
            result = [gate.on(*qubits)]
        if result is not None and type(result) is not list:
            raise TypeError(f"Expected list, got {type(result).__name__}")
        return result

    def _decompose_rx(self, gate: Any, qubits: tuple) -> list:
        return [gate.on(*qubits)]

    def _decompose_ry(self, gate: Any, qubits: tuple) -> list:
        return [gate.on(*qubits)]

    def _decompose_rz(self, gate: Any, qubits: tuple) -> list:
        return [gate.on(*qubits)]

    def _decompose_pauli(self, gate: Any, qubits: tuple) -> list:
        """X, Y, Z as rotations by pi (each -i times the Pauli)."""
        rotation = {"X": cirq.rx, "Y": cirq.ry, "Z": cirq.rz}.get(_gate_key(gate))
        if rotation is None:
            return [gate.on(*qubits)]
        return [rotation(np.pi).on(*qubits)]

    def _decompose_h(self, qubits: tuple) -> list:
        """H = i Ry(pi/2) Rz(pi): Rz first."""
        return [cirq.rz(np.pi).on(*qubits), cirq.ry(_HALF_PI).on(*qubits)]

    def _decompose_cz(self, qubits: tuple) -> list:
        control, target = qubits
        return [cirq.H(target), cirq.CNOT(control, target), cirq.H(target)]

    def _decompose_cnot(self, qubits: tuple) -> list:
        return [cirq.CNOT(*qubits)]

    def _optimize_circuit(self, circuit: Any) -> Any:
        """Cirq's merge passes; a pass that fails leaves the last good circuit.

        Runs of single-qubit gates merge into one PhasedX and one Z rotation each (Cirq's
        ``merge_single_qubit_gates_to_phased_x_and_z``; Cirq has no transformer named
        ``merge_single_qubit_gates_to_phased_x_z``, and asking for it would skip every pass).
        """
        try:
            circuit = cirq.merge_single_qubit_gates_to_phased_x_and_z(circuit)
            circuit = cirq.drop_empty_moments(circuit)
            circuit = cirq.drop_negligible_operations(circuit, atol=1e-8)
        except Exception:
            pass
        return circuit

    def estimate_speedup(self) -> float:
        """1 / (1 - 0.8 r) for the gate reduction r over all compiled circuits."""
        if self.total_gates_before == 0:
            return 1.0
        reduction = 1 - self.total_gates_after / self.total_gates_before
        return 1 / (1 - reduction * 0.8)

    def stats(self) -> dict[str, Any]:
        if self.circuits_compiled == 0:
            return {
                "circuits_compiled": 0,
                "avg_gates_before": 0,
                "avg_gates_after": 0,
                "gate_reduction": 0,
                "estimated_speedup": 1.0,
            }
        avg_before = self.total_gates_before / self.circuits_compiled
        avg_after = self.total_gates_after / self.circuits_compiled
        reduction = 1 - avg_after / avg_before if avg_before > 0 else 0
        return {
            "circuits_compiled": self.circuits_compiled,
            "total_gates_before": self.total_gates_before,
            "total_gates_after": self.total_gates_after,
            "avg_gates_before": avg_before,
            "avg_gates_after": avg_after,
            "gate_reduction": reduction,
            "estimated_speedup": self.estimate_speedup(),
            "optimization_level": self.optimization_level,
        }
