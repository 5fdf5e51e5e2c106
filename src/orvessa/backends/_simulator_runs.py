"""What the Lightning and qsim backends do alike around a run: argument checks, parameter
binding, batch pairing, the result record built from sampled rows, and ``SampledSimulatorBackend``,
their common base (the open check, batches and reset)."""

from __future__ import annotations

import copy
import os
import resource
from collections.abc import Callable
from typing import Any, ClassVar

import numpy as np

from .._angles import real_angle
from .._checks import at_least_one, checked, type_error
from ..core import GateType, UnifiedCircuit
from ..core.unified_circuit import Parameter
from ._outcome_rows import count_rows
from .quantum_backend_interface import BackendType
from .simulator_backend import SimulatorBackend, SimulatorCapabilities, SimulatorExecutionResult

# The kinds both simulators advertise as native, in this order.
NATIVE_GATES = (
    GateType.H,
    GateType.X,
    GateType.Y,
    GateType.Z,
    GateType.S,
    GateType.T,
    GateType.RX,
    GateType.RY,
    GateType.RZ,
    GateType.CNOT,
    GateType.CZ,
    GateType.SWAP,
)


def capabilities(max_qubits: int) -> SimulatorCapabilities:
    return SimulatorCapabilities(
        max_qubits=max_qubits,
        backend_type=BackendType.SIMULATOR,
        supports_batching=True,
        supports_shots=True,
        supports_state_vector=True,
        supports_density_matrix=False,
        native_gates=list(NATIVE_GATES),
    )


def require_circuit(circuit: Any, name: str = "circuit") -> UnifiedCircuit:
    if not isinstance(circuit, UnifiedCircuit):
        raise type_error(name, "UnifiedCircuit", circuit)
    return circuit


def require_shots(shots: int) -> int:
    """Refused before any kit call: a run of no shots has no outcome to report."""
    return at_least_one(shots, "shots")


def _read_int(path: str) -> int | None:
    try:
        with open(path) as handle:
            return int(handle.read().split()[0])
    except (OSError, ValueError, IndexError):
        return None


def _meminfo_available() -> int | None:
    try:
        with open("/proc/meminfo") as handle:
            for line in handle:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    try:
        return os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (OSError, ValueError, AttributeError):
        return None


def available_memory() -> int | None:
    """Bytes this process may still allocate: the least of the machine's available memory, what
    the address-space limit leaves and what the control group's limit leaves; none when nothing
    can be read."""
    figures = [_meminfo_available()]
    soft, _ = resource.getrlimit(resource.RLIMIT_AS)
    if soft != resource.RLIM_INFINITY:
        pages = _read_int("/proc/self/statm")  # first field: the address space in pages
        used = pages * os.sysconf("SC_PAGE_SIZE") if pages is not None else 0
        figures.append(soft - used)
    limit = _read_int("/sys/fs/cgroup/memory.max")  # "max" (no limit) reads as none
    current = _read_int("/sys/fs/cgroup/memory.current")
    if limit is not None and current is not None:
        figures.append(limit - current)
    known = [max(figure, 0) for figure in figures if figure is not None]
    return min(known) if known else None


def _mib(n_bytes: int) -> str:
    return f"{n_bytes / (1 << 20):.1f} MiB"


def require_state_fits(name: str, n_qubits: int, max_qubits: int, amplitude_bytes: int) -> None:
    """Refuses a state the kit could not allocate (it would end the process) before any kit call:
    wider than ``max_qubits`` (a value error), or larger than the memory left (a memory error)."""
    if n_qubits > max_qubits:
        raise ValueError(
            f"{name} simulates at most {max_qubits} qubits; this state has {n_qubits} "
            f"({_mib(amplitude_bytes << n_qubits)})"
        )
    needed = amplitude_bytes << n_qubits
    left = available_memory()
    if left is not None and needed > left:
        raise MemoryError(
            f"a {n_qubits}-qubit {name} state needs {_mib(needed)}; {_mib(left)} of memory is left"
        )


def unbound_parameters(circuit: UnifiedCircuit) -> list[str]:
    """Names of the gate parameters that still have no value, in order of first use."""
    names: dict[str, None] = {}
    for gate in circuit.gates:
        for value in (gate.parameters or {}).values():
            if isinstance(value, Parameter):
                if value.is_symbolic or value.value is None:
                    names[value.name] = None
            elif isinstance(value, str):
                names[value] = None
    return list(names)


def _unbound_text(names: list[str]) -> str:
    listed = ", ".join(repr(name) for name in names)
    return f"Unbound parameter(s) {listed}: give their values in 'parameters'"


def require_bound(
    circuit: UnifiedCircuit,
    *,
    owned: bool = False,
    unbound: Callable[[list[str]], str] = _unbound_text,
) -> UnifiedCircuit:
    """Every angle must be a finite real number: a kit would otherwise fail deep inside, run a stale
    value, or run a NaN as if it were an angle. Unbound parameters are refused first, with the text
    ``unbound`` makes of their names. Angles of other numeric kinds come back as floats (a kit may not
    take a ``Fraction``, ``Decimal`` or 0-d array): in ``circuit`` itself when it is ``owned`` (a copy
    made for this run), else in a copy, so the caller's circuit is never changed."""
    try:
        missing, conversions = _angle_pass(circuit)
        error = None
    except (TypeError, ValueError) as caught:
        # An unbound parameter anywhere outranks a bad angle.
        missing, conversions, error = unbound_parameters(circuit), [], caught
    if missing:
        raise ValueError(unbound(missing))
    if error is not None:
        raise error
    if conversions:
        if not owned:
            circuit = copy.deepcopy(circuit)
        for index, key, angle in conversions:
            parameters = circuit.gates[index].parameters
            value = parameters[key]
            if isinstance(value, Parameter):
                value.value = angle  # gates sharing a parameter still share it
            else:
                parameters[key] = angle
    return circuit


def _angle_pass(circuit: UnifiedCircuit) -> tuple[list[str], list[tuple[int, str, float]]]:
    """One walk over the gates: the unbound parameter names in order of first use, and the angles
    (gate index, key, float) not yet held as a float or plain int; a bad angle raises."""
    missing: dict[str, None] = {}
    conversions: list[tuple[int, str, float]] = []
    for index, gate in enumerate(circuit.gates):
        if not gate.parameters:
            continue
        for key, value in gate.parameters.items():
            if isinstance(value, Parameter):
                if value.is_symbolic or value.value is None:
                    missing[value.name] = None
                    continue
                number = value.value
            elif isinstance(value, str):
                missing[value] = None
                continue
            else:
                number = value
            angle = real_angle(number, lambda index=index, gate=gate: f"Gate {index} ({gate.gate_type})", key)
            if not (isinstance(number, float) or type(number) is int):
                conversions.append((index, key, angle))
    return list(missing), conversions


def bound_circuit(circuit: UnifiedCircuit, parameters: dict[str, float] | None) -> UnifiedCircuit:
    """The circuit bound with ``parameters`` (a copy when any are given), with every angle bound."""
    if parameters:
        return require_bound(circuit.bind_parameters(parameters), owned=True)
    return require_bound(circuit)


def batch_entries(
    circuits: list[Any], parameters: list[dict[str, float] | None] | None
) -> list[tuple[UnifiedCircuit, dict[str, float] | None]]:
    """Circuits paired with their parameter entries, checked whole before anything runs."""
    for circuit in circuits:
        require_circuit(circuit, "circuits")
    if parameters is None:
        return [(circuit, None) for circuit in circuits]
    if len(parameters) != len(circuits):
        raise ValueError(
            f"parameters has {len(parameters)} entries for {len(circuits)} circuits; "
            "give one entry (a map or None) per circuit"
        )
    for entry in parameters:
        if entry is not None and type(entry) is not dict:
            raise type_error("parameters", "dict", entry)
    return list(zip(circuits, parameters))


def sampled_result(samples: np.ndarray, shots: int, metadata: dict[str, Any]) -> SimulatorExecutionResult:
    """Counts and probabilities (count / shots) of the distinct rows, keys ascending."""
    keys, counts = count_rows(samples)
    probabilities = counts / shots
    return SimulatorExecutionResult(
        counts=dict(zip(keys, counts.tolist())),
        probabilities=dict(zip(keys, probabilities.tolist())),
        samples=samples,
        metadata=metadata,
    )


class SampledSimulatorBackend(SimulatorBackend):
    """The contract's parts that the Lightning and qsim backends fill alike: runs refused once
    closed, a batch run through ``execute`` one circuit after another, nothing to reset."""

    # How the refusal of a closed backend's runs names the backend.
    _closed_name: ClassVar[str]
    _initialized: bool

    def _check_open(self) -> None:
        if not self._initialized:
            raise RuntimeError(f"{self._closed_name} not initialized")

    def _runnable(
        self, circuit: Any, shots: int | None = None, parameters: dict[str, float] | None = None
    ) -> UnifiedCircuit:
        """The circuit to run on this open backend: checked, ``shots`` (when given) at least one,
        bound with ``parameters`` (a copy when any are given) and with every angle bound."""
        self._check_open()
        require_circuit(circuit)
        if shots is not None:
            require_shots(shots)
        return bound_circuit(circuit, parameters)

    @checked(circuits=list, shots=int, parameters=(list, None))
    def execute_batch(
        self,
        circuits: list[UnifiedCircuit],
        shots: int = 1000,
        parameters: list[dict[str, float] | None] | None = None,
    ) -> list[SimulatorExecutionResult]:
        require_shots(shots)
        entries = batch_entries(circuits, parameters)
        return [self.execute(circuit, shots=shots, parameters=entry) for circuit, entry in entries]

    def reset(self) -> None:
        pass
