"""Gate-by-gate timing of a circuit, and what a recorded profile says about it.

Each gate is handed to a caller's function and timed with the monotonic performance counter;
without a function a one-microsecond pause stands in for it, so the times then measure the pause.
"""

from __future__ import annotations

import numbers
import time
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from orvessa._checks import checked
from orvessa.core import GateType, UnifiedCircuit

__all__ = ["CircuitProfile", "CircuitProfiler", "GateProfile", "profile_circuit"]

_STAND_IN_PAUSE_S = 1e-6


@dataclass
class GateProfile:
    gate_type: GateType
    targets: list[int]
    execution_time: float
    position: int


@dataclass
class CircuitProfile:
    """``avg_gate_time`` is derived as ``total_time`` over the gate profiles when there are any."""

    n_qubits: int
    n_gates: int
    depth: int
    total_time: float
    gate_profiles: list[GateProfile] = field(default_factory=list)
    gate_counts: dict[GateType, int] = field(default_factory=dict)
    avg_gate_time: float = 0.0

    def __post_init__(self) -> None:
        if self.gate_profiles:
            self.avg_gate_time = self.total_time / len(self.gate_profiles)


class CircuitProfiler:
    """Profiles circuits and keeps every profile it returns in ``profiles``."""

    def __init__(self) -> None:
        self.profiles: list[CircuitProfile] = []

    def profile_circuit(
        self, circuit: UnifiedCircuit, execute_fn: Callable[[Any], Any] | None = None
    ) -> CircuitProfile:
        start = time.perf_counter()
        gate_profiles: list[GateProfile] = []
        gate_counts: dict[GateType, int] = {}
        for position, gate in enumerate(circuit.gates):
            gate_start = time.perf_counter()
            if execute_fn:
                execute_fn(gate)
            else:
                time.sleep(_STAND_IN_PAUSE_S)
            elapsed = time.perf_counter() - gate_start
            gate_profiles.append(GateProfile(gate.gate_type, gate.targets, elapsed, position))
            gate_counts[gate.gate_type] = gate_counts.get(gate.gate_type, 0) + 1
        total_time = time.perf_counter() - start
        profile = CircuitProfile(
            n_qubits=circuit.n_qubits,
            n_gates=len(circuit.gates),
            depth=circuit.depth,
            total_time=total_time,
            gate_profiles=gate_profiles,
            gate_counts=gate_counts,
        )
        self.profiles.append(profile)
        return profile

    def get_gate_time_distribution(self, profile: CircuitProfile) -> dict[GateType, float]:
        totals: dict[GateType, float] = {}
        for entry in profile.gate_profiles:
            totals[entry.gate_type] = totals.get(entry.gate_type, 0.0) + entry.execution_time
        return totals

    @checked(threshold=numbers.Real)
    def get_bottlenecks(self, profile: CircuitProfile, threshold: float = 0.1) -> list[GateProfile]:
        """Gates above ``threshold`` of the total time, slowest first (ties keep their order)."""
        cutoff = profile.total_time * threshold
        slow = [entry for entry in profile.gate_profiles if entry.execution_time > cutoff]
        return sorted(slow, key=lambda entry: entry.execution_time, reverse=True)

    def compare_profiles(self, profile1: CircuitProfile, profile2: CircuitProfile) -> dict[str, Any]:
        """``profile1`` is the reference."""
        time1, time2 = profile1.total_time, profile2.total_time
        return {
            "time_diff": time2 - time1,
            "time_ratio": time2 / time1 if time1 > 0 else float("inf"),
            "gate_count_diff": profile2.n_gates - profile1.n_gates,
            "depth_diff": profile2.depth - profile1.depth,
            "speedup": time1 / time2 if time2 > 0 else float("inf"),
        }

    def get_summary(self, profile: CircuitProfile) -> dict[str, Any]:
        times = [entry.execution_time for entry in profile.gate_profiles]
        return {
            "n_qubits": profile.n_qubits,
            "n_gates": profile.n_gates,
            "depth": profile.depth,
            "total_time": profile.total_time,
            "avg_gate_time": profile.avg_gate_time,
            "min_gate_time": min(times) if times else 0.0,
            "max_gate_time": max(times) if times else 0.0,
            "std_gate_time": float(np.std(times)) if times else 0.0,
            "gate_counts": profile.gate_counts,
            "time_per_qubit": profile.total_time / profile.n_qubits if profile.n_qubits > 0 else 0.0,
            "time_per_gate": profile.total_time / profile.n_gates if profile.n_gates > 0 else 0.0,
        }


def profile_circuit(
    circuit: UnifiedCircuit, execute_fn: Callable[[Any], Any] | None = None
) -> CircuitProfile:
    """Profiles one circuit with a throwaway profiler."""
    return CircuitProfiler().profile_circuit(circuit, execute_fn)
