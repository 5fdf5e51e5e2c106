"""Hardware-agnostic backend layer: circuit, gate, result and capability records, the abstract
coroutine backend, the fluent circuit builder and a few prepared circuits."""

from __future__ import annotations

import logging
import math
import numbers
from abc import ABC, abstractmethod
from dataclasses import dataclass, field
from enum import Enum
from typing import Any

import numpy as np

from .._checks import as_float, as_int

logger = logging.getLogger(__name__)

__all__ = [
    "BackendType",
    "GateType",
    "QuantumGate",
    "QuantumCircuit",
    "ExecutionResult",
    "BackendCapabilities",
    "QuantumBackend",
    "CircuitBuilder",
    "amplitude_encode_to_circuit",
    "create_bell_state_circuit",
    "create_ghz_state_circuit",
]


class BackendType(Enum):
    """Kind of a backend. A plain enumeration: a member never equals its value string."""

    SIMULATOR = "simulator"
    NOISY_SIMULATOR = "noisy_simulator"
    QPU = "qpu"
    MOCK = "mock"


class GateType(Enum):
    """Backend-side gate kinds."""

    HADAMARD = "h"
    PAULI_X = "x"
    PAULI_Y = "y"
    PAULI_Z = "z"
    PHASE = "p"
    S = "s"
    T = "t"
    RX = "rx"
    RY = "ry"
    RZ = "rz"
    CNOT = "cnot"
    CZ = "cz"
    SWAP = "swap"
    TOFFOLI = "toffoli"
    MEASURE = "measure"


def _value_text(value: Any) -> str:
    """A map value as the built-in map's text shows it; NumPy scalars print as the plain number."""
    if isinstance(value, bool | np.bool_):
        return repr(bool(value))
    if isinstance(value, numbers.Integral):
        return repr(int(value))
    if isinstance(value, numbers.Real):
        return repr(float(value))
    return repr(value)


def _map_text(values: dict[Any, Any]) -> str:
    return "{" + ", ".join(f"{key!r}: {_value_text(value)}" for key, value in values.items()) + "}"


@dataclass
class QuantumGate:
    """One gate: kind, qubits (control first for CNOT/CZ), optional {"angle": radians}, label."""

    gate_type: GateType
    qubits: list[int]
    parameters: dict[str, float] | None = None
    label: str | None = None

    def __str__(self) -> str:
        qubits = ",".join(str(q) for q in self.qubits)
        params = f", params={_map_text(self.parameters)}" if self.parameters else ""
        return f"{self.gate_type.value}({qubits}{params})"

    __repr__ = __str__


@dataclass
class QuantumCircuit:
    """Backend-side circuit: width, gates in application order, metadata."""

    n_qubits: int
    gates: list[QuantumGate] = field(default_factory=list)
    metadata: dict[str, Any] = field(default_factory=dict)

    def add_gate(self, gate: QuantumGate) -> None:
        """Appends the gate itself after checking its qubits against the width."""
        qubits = gate.qubits
        largest = max(qubits) if qubits else -1
        if largest >= self.n_qubits:
            raise ValueError(f"Gate acts on qubit {largest} but circuit has only {self.n_qubits} qubits")
        if qubits and min(qubits) < 0:
            raise ValueError(f"Gate acts on negative qubit index {min(qubits)}")
        self.gates.append(gate)

    def depth(self) -> int:
        """The total number of gates (every gate counts once, measurements included)."""
        return len(self.gates)

    def gate_count(self) -> dict[GateType, int]:
        """Gates counted by kind, keys in order of first occurrence."""
        counts: dict[GateType, int] = {}
        for gate in self.gates:
            counts[gate.gate_type] = counts.get(gate.gate_type, 0) + 1
        return counts

    def __str__(self) -> str:
        depth = self.depth()
        return f"QuantumCircuit(n_qubits={self.n_qubits}, depth={depth}, gates={len(self.gates)})"

    __repr__ = __str__


@dataclass
class ExecutionResult:
    """Normalized run result: counts and probabilities by bit string, shots, metadata."""

    counts: dict[str, int]
    probabilities: dict[str, float]
    total_shots: int
    metadata: dict[str, Any] = field(default_factory=dict)

    def most_common(self, n: int = 5) -> list[tuple[str, int]]:
        """The n most frequent outcomes; ties keep insertion order, a negative n drops from the end."""
        ranked = sorted(self.counts.items(), key=lambda item: -item[1])
        return ranked[:n]


@dataclass
class BackendCapabilities:
    """What a backend can do; max_shots, native gates and connectivity are descriptive."""

    max_qubits: int
    supported_gates: list[GateType]
    backend_type: BackendType
    supports_mid_circuit_measurement: bool = False
    supports_reset: bool = False
    max_shots: int = 10000
    native_gate_set: list[GateType] | None = None
    connectivity: list[tuple[int, int]] | None = None

    def supports_gate(self, gate_type: GateType) -> bool:
        return gate_type in self.supported_gates


class QuantumBackend(ABC):
    """Abstract coroutine backend: runs a QuantumCircuit and returns an ExecutionResult."""

    @abstractmethod
    async def initialize(self) -> None:
        """Connect, authenticate and the like; raises when initialization fails."""

    @abstractmethod
    async def execute_circuit(
        self, circuit: QuantumCircuit, shots: int = 1000, **kwargs: Any
    ) -> ExecutionResult:
        """Run the circuit with the given number of shots."""

    @abstractmethod
    def get_capabilities(self) -> BackendCapabilities:
        """Describe what this backend can do."""

    @abstractmethod
    def get_backend_info(self) -> dict[str, Any]:
        """Name, version, status and other details."""

    @abstractmethod
    async def close(self) -> None:
        """Release what initialize acquired."""

    @abstractmethod
    def is_available(self) -> bool:
        """True when the backend can execute circuits now."""

    async def validate_circuit(self, circuit: QuantumCircuit) -> bool:
        """True when the circuit fits the width and every gate kind is supported."""
        capabilities = self.get_capabilities()
        if circuit.n_qubits > capabilities.max_qubits:
            return False
        return all(capabilities.supports_gate(gate.gate_type) for gate in circuit.gates)

    def optimize_circuit(self, circuit: QuantumCircuit) -> QuantumCircuit:
        return circuit

    def estimate_cost(self, circuit: QuantumCircuit, shots: int) -> float:
        """Estimated cost in US dollars; a simulator costs nothing."""
        return 0.0


class CircuitBuilder:
    """Builds one QuantumCircuit by chained calls; ``build`` hands out that same circuit."""

    def __init__(self, n_qubits: int) -> None:
        self.circuit = QuantumCircuit(n_qubits)

    def _add(self, gate_type: GateType, qubits: list[int], angle: float | None = None) -> CircuitBuilder:
        # Qubits are integer arguments and the angle a float argument (a refusal names them).
        qubits = [q if type(q) is int else as_int(q, "qubit") for q in qubits]
        parameters = None if angle is None else {"angle": as_float(angle, "angle")}
        self.circuit.add_gate(QuantumGate(gate_type, qubits, parameters))
        return self

    def h(self, qubit: int) -> CircuitBuilder:
        return self._add(GateType.HADAMARD, [qubit])

    def x(self, qubit: int) -> CircuitBuilder:
        return self._add(GateType.PAULI_X, [qubit])

    def y(self, qubit: int) -> CircuitBuilder:
        return self._add(GateType.PAULI_Y, [qubit])

    def z(self, qubit: int) -> CircuitBuilder:
        return self._add(GateType.PAULI_Z, [qubit])

    def rx(self, qubit: int, angle: float) -> CircuitBuilder:
        return self._add(GateType.RX, [qubit], angle)

    def ry(self, qubit: int, angle: float) -> CircuitBuilder:
        return self._add(GateType.RY, [qubit], angle)

    def rz(self, qubit: int, angle: float) -> CircuitBuilder:
        return self._add(GateType.RZ, [qubit], angle)

    def cnot(self, control: int, target: int) -> CircuitBuilder:
        return self._add(GateType.CNOT, [control, target])

    def cz(self, control: int, target: int) -> CircuitBuilder:
        return self._add(GateType.CZ, [control, target])

    def swap(self, qubit1: int, qubit2: int) -> CircuitBuilder:
        return self._add(GateType.SWAP, [qubit1, qubit2])

    def measure_all(self) -> CircuitBuilder:
        for qubit in range(self.circuit.n_qubits):
            self._add(GateType.MEASURE, [qubit])
        return self

    def measure(self, *qubits: int) -> CircuitBuilder:
        for qubit in qubits:
            self._add(GateType.MEASURE, [qubit])
        return self

    def build(self) -> QuantumCircuit:
        return self.circuit


def amplitude_encode_to_circuit(vector: Any) -> QuantumCircuit:
    """One RY per qubit from the first normalized entries, then a CNOT chain.

    This is a fixed rotation pattern, not a preparation of the state whose amplitudes are the
    normalized entries. NaN or infinite entries are refused; the norm is taken on the vector scaled
    by its largest entry (the rule of every amplitude encoder), so any finite size encodes.
    """
    # Imported on use: the embeddings load the circuit model, which loads this module.
    from ..embeddings.amplitude_encoding import finite_vector, unit_vector

    values = finite_vector(np.ravel(vector), "vector")
    if values.size == 0:
        raise ValueError("Cannot encode an empty vector: the circuit width is undefined")
    unit = unit_vector(values)
    normalized = values if unit is None else unit
    n_qubits = math.ceil(math.log2(values.size))
    builder = CircuitBuilder(n_qubits)
    for qubit in range(min(n_qubits, values.size)):
        magnitude = abs(float(normalized[qubit]))
        if magnitude > 1e-10:
            builder.ry(qubit, 2.0 * math.asin(min(magnitude, 1.0)))
    for qubit in range(n_qubits - 1):
        builder.cnot(qubit, qubit + 1)
    return builder.build()


def create_bell_state_circuit() -> QuantumCircuit:
    return CircuitBuilder(2).h(0).cnot(0, 1).measure_all().build()


def create_ghz_state_circuit(n_qubits: int) -> QuantumCircuit:
    builder = CircuitBuilder(n_qubits).h(0)
    for qubit in range(n_qubits - 1):
        builder.cnot(qubit, qubit + 1)
    return builder.measure_all().build()
