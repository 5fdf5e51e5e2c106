"""Static performance figures of a circuit, comparisons of two circuits and rule-based suggestions.

Nothing is simulated: the figures come from the gate list, the targets and the depth. Gates are
classed by their number of targets; control qubits play no part here.
"""

from __future__ import annotations

import decimal
import numbers
from dataclasses import dataclass
from typing import Any

import numpy as np

from orvessa._checks import checked
from orvessa.core import GateType, UnifiedCircuit

__all__ = ["PerformanceAnalyzer", "PerformanceMetrics", "analyze_performance"]

_LARGE_MEMORY_BYTES = 1e9


@dataclass
class PerformanceMetrics:
    execution_time: float
    memory_estimate: int
    gate_efficiency: float
    qubit_utilization: float
    parallelism_score: float


def _gigabytes_text(n_bytes: int) -> str:
    """Decimal gigabytes with two decimals, exact also beyond the range of a float."""
    try:
        return f"{n_bytes / _LARGE_MEMORY_BYTES:.2f}"
    except OverflowError:
        with decimal.localcontext() as context:
            context.prec = n_bytes.bit_length() // 3 + 10
            return f"{decimal.Decimal(n_bytes) / decimal.Decimal(10**9):.2f}"


class PerformanceAnalyzer:
    """Analyses are returned, never kept: ``metrics_history`` stays empty."""

    @checked(tolerance=numbers.Real)
    def __init__(self, tolerance: float = 1e-10) -> None:
        self.tolerance = tolerance
        self.metrics_history: list[PerformanceMetrics] = []

    def analyze_circuit(self, circuit: UnifiedCircuit) -> dict[str, Any]:
        return {
            "n_qubits": circuit.n_qubits,
            "n_gates": len(circuit.gates),
            "depth": circuit.depth,
            "gate_distribution": self._analyze_gate_distribution(circuit),
            "qubit_utilization": self._analyze_qubit_utilization(circuit),
            "parallelism_score": self._estimate_parallelism(circuit),
            "memory_estimate": self._estimate_memory(circuit),
            "efficiency": self._compute_efficiency_metrics(circuit),
        }

    def _analyze_gate_distribution(self, circuit: UnifiedCircuit) -> dict[str, Any]:
        counts: dict[GateType, int] = {}
        single = two = 0
        for gate in circuit.gates:
            counts[gate.gate_type] = counts.get(gate.gate_type, 0) + 1
            n_targets = len(gate.targets)
            if n_targets == 1:
                single += 1
            elif n_targets == 2:
                two += 1
        most_common = None
        for kind, count in counts.items():  # strict: the kind seen first wins a tie
            if most_common is None or count > counts[most_common]:
                most_common = kind
        return {
            "gate_counts": counts,
            "single_qubit_gates": single,
            "two_qubit_gates": two,
            "single_to_two_ratio": single / two if two > 0 else float("inf"),
            "most_common_gate": most_common,
            "unique_gate_types": len(counts),
        }

    def _analyze_qubit_utilization(self, circuit: UnifiedCircuit) -> dict[str, Any]:
        n = circuit.n_qubits
        usage = dict.fromkeys(range(n), 0)
        for gate in circuit.gates:
            for qubit in gate.targets:
                usage[qubit] += 1  # a target outside the circuit raises a key error naming it
        values = list(usage.values())
        total = sum(values)
        mean = np.mean(values) if values else 0.0
        uniformity = 1.0 - np.std(values) / mean if mean > 0 else 0.0
        return {
            "qubit_usage": usage,
            "avg_gates_per_qubit": total / n if n > 0 else 0,
            "max_gates_on_qubit": max(values, default=0),
            "min_gates_on_qubit": min(values, default=0),
            "idle_qubits": values.count(0),
            "utilization_uniformity": float(uniformity),
        }

    def _estimate_parallelism(self, circuit: UnifiedCircuit) -> float:
        n_gates, depth, n = len(circuit.gates), circuit.depth, circuit.n_qubits
        if depth == 0 or n_gates == 0:
            return 0.0
        gates_per_layer = n_gates / depth
        return min(gates_per_layer / n, 1.0) if n > 0 else 0.0

    def _estimate_memory(self, circuit: UnifiedCircuit) -> int:
        """Bytes: 16 per amplitude of the state vector plus 100 per gate, as an exact integer."""
        return 16 * 2**circuit.n_qubits + 100 * len(circuit.gates)

    def _compute_efficiency_metrics(self, circuit: UnifiedCircuit) -> dict[str, float]:
        n_gates, depth, n = len(circuit.gates), circuit.depth, circuit.n_qubits
        return {
            "gates_per_qubit": n_gates / n if n > 0 else 0.0,
            "gates_per_depth": n_gates / depth if depth > 0 else 0.0,
            "depth_to_gates_ratio": depth / n_gates if n_gates > 0 else 0.0,
            "sparsity": 1.0 - n_gates / (n * depth) if n * depth > 0 else 0.0,
        }

    def compare_circuits(self, circuit1: UnifiedCircuit, circuit2: UnifiedCircuit) -> dict[str, Any]:
        """Differences are second minus first; reductions are relative to the first."""
        first = self.analyze_circuit(circuit1)
        second = self.analyze_circuit(circuit2)
        gates1, depth1 = first["n_gates"], first["depth"]
        return {
            "circuit1": first,
            "circuit2": second,
            "differences": {
                "gate_count_diff": second["n_gates"] - gates1,
                "depth_diff": second["depth"] - depth1,
                "memory_diff": second["memory_estimate"] - first["memory_estimate"],
                "parallelism_diff": second["parallelism_score"] - first["parallelism_score"],
                "gate_reduction_pct": 100 * (gates1 - second["n_gates"]) / gates1 if gates1 > 0 else 0.0,
                "depth_reduction_pct": 100 * (depth1 - second["depth"]) / depth1 if depth1 > 0 else 0.0,
            },
        }

    def suggest_optimizations(self, circuit: UnifiedCircuit) -> list[str]:
        analysis = self.analyze_circuit(circuit)
        utilization = analysis["qubit_utilization"]
        distribution = analysis["gate_distribution"]
        suggestions = []
        if analysis["parallelism_score"] < 0.3:
            suggestions.append(
                "Low parallelism detected. Consider reordering gates to increase parallel execution."
            )
        if utilization["idle_qubits"] > 0:
            suggestions.append(
                f"{utilization['idle_qubits']} idle qubits detected. Consider reducing circuit width."
            )
        if utilization["utilization_uniformity"] < 0.5:
            suggestions.append("Uneven qubit utilization. Some qubits are used much more than others.")
        if analysis["efficiency"]["depth_to_gates_ratio"] > 0.5:
            suggestions.append(
                "High depth-to-gates ratio. Circuit may benefit from gate commutation optimizations."
            )
        if distribution["two_qubit_gates"] > distribution["single_qubit_gates"]:
            suggestions.append(
                "High ratio of two-qubit gates. These are typically more expensive to execute."
            )
        memory = analysis["memory_estimate"]
        if memory > _LARGE_MEMORY_BYTES:
            suggestions.append(
                f"Large memory requirement ({_gigabytes_text(memory)} GB). Consider circuit splitting."
            )
        return suggestions


def analyze_performance(circuit: UnifiedCircuit) -> dict[str, Any]:
    return PerformanceAnalyzer().analyze_circuit(circuit)
