"""Parallelization analysis of ``UnifiedCircuit``: parallel layers, depth, statistics, a text
picture, the critical qubit, an execution-time estimate, and a reordering that lists gates layer by
layer.

A gate's qubit set is its targets with its controls; gates whose sets meet conflict. The layers are
the as-soon-as-possible schedule: a gate's layer is one more than the highest layer of the earlier
gates it conflicts with. The engine finds them in one pass over a packed gate table; layers hold
the circuit's own ``Gate`` records. Nothing is cached between calls, and the input is never changed.
"""

from __future__ import annotations

import numbers
from dataclasses import dataclass
from typing import Any, Optional

import numpy as np

from orvessa import _engine
from orvessa._checks import checked
from orvessa.core import Gate, GateType, UnifiedCircuit

from . import _gate_table

__all__ = [
    "ParallelLayer",
    "ParallelizationAnalyzer",
    "find_parallel_layers",
    "compute_circuit_depth",
    "optimize_for_parallelism",
    "analyze_critical_path",
    "get_parallelism_profile",
    "estimate_execution_time",
]

DEFAULT_GATE_TIMES: dict[GateType, float] = {
    GateType.H: 1.0,
    GateType.X: 1.0,
    GateType.Y: 1.0,
    GateType.Z: 1.0,
    GateType.RX: 1.5,
    GateType.RY: 1.5,
    GateType.RZ: 1.5,
    GateType.CNOT: 2.0,
    GateType.CZ: 2.0,
    GateType.SWAP: 3.0,
    GateType.CCX: 4.0,
}
_UNLISTED_TIME = 1.0


@dataclass
class ParallelLayer:
    """One layer: (gate index, the circuit's own gate) pairs in ascending index, and its qubits."""

    layer_id: int
    gates: list[tuple[int, Gate]]
    qubits_used: set[int]
    depth_position: int


def _table(circuit: UnifiedCircuit) -> Any:
    return _gate_table.pack(circuit.gates, with_angles=False)


def _layer_bounds(circuit: UnifiedCircuit) -> tuple[list[int], list[int]]:
    """(gate indices layer by layer, layer offsets into them)."""
    order, offsets = _engine.passes.schedule(_table(circuit))
    return order.tolist(), offsets.tolist()


def find_parallel_layers(circuit: UnifiedCircuit) -> list[ParallelLayer]:
    gates = circuit.gates
    pairs, qubit_sets = _engine.passes.layer_records(gates, *_engine.passes.parallel_layers(_table(circuit)))
    return [
        ParallelLayer(layer, entries, used, layer)
        for layer, (entries, used) in enumerate(zip(pairs, qubit_sets, strict=True))
    ]


def compute_circuit_depth(circuit: UnifiedCircuit) -> int:
    """The number of parallel layers."""
    return len(_layer_bounds(circuit)[1]) - 1


def get_parallelism_profile(circuit: UnifiedCircuit) -> list[int]:
    """The gate count of each layer, in layer order."""
    return np.diff(_engine.passes.schedule(_table(circuit))[1]).tolist()


def optimize_for_parallelism(circuit: UnifiedCircuit) -> UnifiedCircuit:
    """A new circuit holding the same gates layer by layer, ascending index within a layer."""
    table = _table(circuit)
    plan = _gate_table.Plan(_engine.passes.schedule(table)[0])
    return _gate_table.build(circuit.n_qubits, circuit.gates, plan, table.plain(circuit.n_qubits))


def analyze_critical_path(circuit: UnifiedCircuit) -> dict[str, Any]:
    """The qubit with the longest chain of gates (targets, then controls), its chain, and every
    qubit's chain length in order of first appearance; the first qubit wins a tie."""
    qubits, lengths, critical, chain = _engine.passes.critical_path(_table(circuit))
    return {
        "critical_qubit": -1 if critical < 0 else int(qubits[critical]),
        "critical_path_length": len(chain),
        "critical_path_gates": chain.tolist(),
        "qubit_depths": dict(zip(qubits.tolist(), lengths.tolist(), strict=True)),
    }


def _time(value: Any, kind: GateType) -> float:
    if not isinstance(value, numbers.Real):
        raise TypeError(f"gate time of {kind} must be a real number, got {type(value).__name__}")
    return float(value)


@checked(gate_times=(dict, None))
def estimate_execution_time(
    circuit: UnifiedCircuit, gate_times: Optional[dict[GateType, float]] = None
) -> float:
    """Sum over the layers of the longest gate time in each; a caller's table replaces the default
    one entirely, and a kind missing from the table counts 1.0."""
    table = DEFAULT_GATE_TIMES if gate_times is None else gate_times
    kind_times = np.asarray(
        [_time(table.get(kind, _UNLISTED_TIME), kind) for kind in _gate_table.KINDS], dtype=np.float64
    )
    return float(_engine.passes.execution_time(_table(circuit), kind_times, _UNLISTED_TIME))


class ParallelizationAnalyzer:
    """The analyses of one circuit, held by reference; each call recomputes its layers."""

    def __init__(self, circuit: UnifiedCircuit) -> None:
        self.circuit = circuit

    def analyze(self) -> list[ParallelLayer]:
        return find_parallel_layers(self.circuit)

    def compute_depth(self) -> int:
        return compute_circuit_depth(self.circuit)

    def get_parallelism_stats(self) -> dict[str, float]:
        sizes = get_parallelism_profile(self.circuit)
        total = len(self.circuit.gates)
        depth = len(sizes)
        return {
            "total_gates": total,
            "depth": depth,
            "avg_parallelism": sum(sizes) / depth if depth > 0 else 0,
            "max_parallelism": max(sizes) if sizes else 0,
            "efficiency": total / depth if depth > 0 else 0,
        }

    def visualize_layers(self) -> str:
        layers = self.analyze()
        lines = [f"Circuit Depth: {len(layers)} layers", f"Total Gates: {len(self.circuit.gates)}", ""]
        for layer in layers:
            lines.append(f"Layer {layer.layer_id}:")
            lines.extend(
                f"  Gate {index}: {gate.gate_type} on qubits [{','.join(map(str, gate.targets))}]"
                for index, gate in layer.gates
            )
            lines.append("")
        return "\n".join(lines)
