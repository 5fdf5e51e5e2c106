"""Execution time, error budget, hardware fit and cost of one circuit on a modelled device.

Gate and measurement times, ``t1``, ``t2`` and the execution-time estimate are microseconds; the cost
map's "execution_time_seconds" is seconds; the cost itself has no unit. Gate counts and depth come
from ``CircuitComplexity``; of the circuit itself only the qubit count is read.

Time and error count every gate by its qubit count: a gate on three or more qubits (a Toffoli, a
CSWAP, a gate with several controls) costs the one- and two-qubit gates of its standard
decomposition (``CircuitComplexity.decomposed_gate_counts``; a Toffoli is 6 CNOTs and 9 one-qubit
gates). The average gate time is that decomposed time over the circuit's own gate count, so each of
the circuit's layers lasts as long as its average gate runs.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np

from orvessa._checks import checked
from orvessa.core import UnifiedCircuit

from .complexity import CircuitComplexity

__all__ = [
    "HARDWARE_MODELS",
    "HardwareModel",
    "ResourceEstimator",
    "estimate_execution_time",
    "estimate_hardware_cost",
    "estimate_resources",
]


@dataclass
class HardwareModel:
    """Characteristics of a device; the defaults are the generic device."""

    name: str = "Generic"
    single_qubit_gate_time: float = 0.05
    two_qubit_gate_time: float = 0.3
    measurement_time: float = 1.0
    single_qubit_error_rate: float = 0.001
    two_qubit_error_rate: float = 0.01
    readout_error_rate: float = 0.01
    t1: float = 100.0
    t2: float = 50.0
    max_qubits: int = 127
    connectivity: str = "all-to-all"


HARDWARE_MODELS: dict[str, HardwareModel] = {
    "generic": HardwareModel(),
    "ibm_quantum": HardwareModel(
        name="IBM Quantum",
        single_qubit_gate_time=0.05,
        two_qubit_gate_time=0.3,
        measurement_time=1.0,
        single_qubit_error_rate=0.0005,
        two_qubit_error_rate=0.01,
        readout_error_rate=0.015,
        t1=100.0,
        t2=80.0,
        max_qubits=127,
        connectivity="grid",
    ),
    "ionq": HardwareModel(
        name="IonQ",
        single_qubit_gate_time=10.0,
        two_qubit_gate_time=200.0,
        measurement_time=100.0,
        single_qubit_error_rate=0.0001,
        two_qubit_error_rate=0.005,
        readout_error_rate=0.001,
        t1=1000000.0,
        t2=500000.0,
        max_qubits=32,
        connectivity="all-to-all",
    ),
    "rigetti": HardwareModel(
        name="Rigetti",
        single_qubit_gate_time=0.05,
        two_qubit_gate_time=0.2,
        measurement_time=2.0,
        single_qubit_error_rate=0.001,
        two_qubit_error_rate=0.02,
        readout_error_rate=0.03,
        t1=50.0,
        t2=30.0,
        max_qubits=80,
        connectivity="linear",
    ),
}


class ResourceEstimator:
    """Estimates for one circuit on one device; nothing is cached, every call reads afresh."""

    def __init__(self, circuit: UnifiedCircuit, hardware_model: HardwareModel | None = None) -> None:
        self.circuit = circuit
        self.hardware = hardware_model if hardware_model else HARDWARE_MODELS["generic"]
        self.complexity = CircuitComplexity(circuit)

    def estimate_execution_time(self) -> float:
        """Microseconds for one shot: depth times the average gate time, then the measurement."""
        hardware = self.hardware
        single, two = self.complexity.decomposed_gate_counts()
        depth = self.complexity.depth()
        total = self.complexity.total_gates()
        average_gate_time = (
            single * hardware.single_qubit_gate_time + two * hardware.two_qubit_gate_time
        ) / max(total, 1)
        return depth * average_gate_time + hardware.measurement_time

    def estimate_error_rate(self) -> float:
        """First-order sum of gate (decomposed) and readout errors, capped at 1.0."""
        hardware = self.hardware
        single, two = self.complexity.decomposed_gate_counts()
        gate_error = single * hardware.single_qubit_error_rate + two * hardware.two_qubit_error_rate
        readout_error = self.circuit.n_qubits * hardware.readout_error_rate
        return min(gate_error + readout_error, 1.0)

    def estimate_decoherence_error(self) -> float:
        """Probability of relaxation or dephasing during one shot."""
        duration = self.estimate_execution_time()
        t1_error = 1 - np.exp(-duration / self.hardware.t1)
        t2_error = 1 - np.exp(-duration / self.hardware.t2)
        return float(1 - (1 - t1_error) * (1 - t2_error))

    def check_hardware_compatibility(self) -> dict[str, Any]:
        """Only the qubit count decides compatibility; a high error rate is listed as an issue."""
        hardware = self.hardware
        n_qubits = self.circuit.n_qubits
        compatible = True
        issues: list[str] = []
        if n_qubits > hardware.max_qubits:
            compatible = False
            issues.append(f"Circuit requires {n_qubits} qubits, hardware supports {hardware.max_qubits}")
        error_rate = self.estimate_error_rate()
        if error_rate > 0.5:
            issues.append(f"High estimated error rate: {error_rate:.2%}")
        return {
            "compatible": compatible,
            "issues": issues,
            "hardware": hardware.name,
            "qubits_required": n_qubits,
            "estimated_error_rate": error_rate,
        }

    @checked(shots=int)
    def estimate_cost(self, shots: int = 1024) -> dict[str, Any]:
        """A unitless cost from the circuit's size, and the run time of ``shots`` shots in seconds."""
        time_per_shot = self.estimate_execution_time()
        execution_time_seconds = time_per_shot * shots / 1000000
        qubit_cost = self.circuit.n_qubits * 0.1
        gate_cost = self.complexity.total_gates() * 0.01
        depth_cost = self.complexity.depth() * 0.05
        base_cost = qubit_cost + gate_cost + depth_cost
        return {
            "base_cost_per_shot": base_cost,
            "total_cost": base_cost * shots,
            "execution_time_seconds": execution_time_seconds,
            "shots": shots,
        }

    @checked(shots=int)
    def summary(self, shots: int = 1024) -> dict[str, Any]:
        return {
            "complexity": self.complexity.summary(),
            "execution_time_us": self.estimate_execution_time(),
            "error_rate": self.estimate_error_rate(),
            "decoherence_error": self.estimate_decoherence_error(),
            "hardware_compatibility": self.check_hardware_compatibility(),
            "cost_estimate": self.estimate_cost(shots),
        }


def _estimator(circuit: UnifiedCircuit, hardware: str) -> ResourceEstimator:
    # A name that is not a key selects the generic device; the results name the device used.
    return ResourceEstimator(circuit, HARDWARE_MODELS.get(hardware, HARDWARE_MODELS["generic"]))


@checked(hardware=str, shots=int)
def estimate_resources(
    circuit: UnifiedCircuit, hardware: str = "generic", shots: int = 1024
) -> dict[str, Any]:
    return _estimator(circuit, hardware).summary(shots)


@checked(hardware=str)
def estimate_execution_time(circuit: UnifiedCircuit, hardware: str = "generic") -> float:
    return _estimator(circuit, hardware).estimate_execution_time()


@checked(hardware=str, shots=int)
def estimate_hardware_cost(
    circuit: UnifiedCircuit, hardware: str = "generic", shots: int = 1024
) -> dict[str, Any]:
    return _estimator(circuit, hardware).estimate_cost(shots)
