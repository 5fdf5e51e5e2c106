"""``LightningBackend``: the synchronous simulator contract on PennyLane's Lightning devices.

Every run creates a fresh device sized to its circuit. Shot counts go to the quantum node
(``qml.set_shots``), not to the device, whose ``shots`` keyword the kit has deprecated. Sampling
draws from NumPy's process-wide generator (no private seed is given to the device), so
``np.random.seed`` makes counts reproducible. Counts keys have one character per qubit of the
circuit, qubit 0 first.

Every kind of the circuit model converts exactly: CCX and CSWAP as the X or SWAP on their last
target(s) under the others, MS as ``IsingXX``, GPI and GPI2 as their matrices. A gate's ``controls``
are applied (``qml.ctrl``); under controls GPI2 and MS keep the phase of their Cirq forms (X**0.5,
XX**(angle/pi)), as in the circuit model, so a controlled MS is applied as its matrix.
"""

from __future__ import annotations

import logging
from typing import Any

import numpy as np

from .._checks import checked
from ..core import GateType, UnifiedCircuit
from ..core.unified_circuit import Parameter, _controls_of
from . import _simulator_runs as runs
from .simulator_backend import SimulatorCapabilities, SimulatorExecutionResult

try:
    import pennylane as qml
    from pennylane import numpy as _pennylane_numpy  # noqa: F401 - part of the kit's presence test

    HAS_PENNYLANE = True
except ImportError:
    qml = None
    HAS_PENNYLANE = False

logger = logging.getLogger(__name__)

__all__ = ["HAS_PENNYLANE", "LightningBackend", "create_lightning_backend"]

_CPU_DEVICE = "lightning.qubit"
_GPU_DEVICE = "lightning.gpu"

# Circuit-model kind -> PennyLane operation name.
_PENNYLANE_OPS = {
    GateType.H: "Hadamard",
    GateType.X: "PauliX",
    GateType.Y: "PauliY",
    GateType.Z: "PauliZ",
    GateType.S: "S",
    GateType.T: "T",
    GateType.RX: "RX",
    GateType.RY: "RY",
    GateType.RZ: "RZ",
    GateType.CNOT: "CNOT",
    GateType.CZ: "CZ",
    GateType.SWAP: "SWAP",
}
_ROTATIONS = frozenset({GateType.RX, GateType.RY, GateType.RZ})
# The kinds that act on their last target(s) under the other targets: (base operation, its width).
_CONTROLLED_KINDS = {GateType.CCX: ("PauliX", 1), GateType.CSWAP: ("SWAP", 2)}
_QUARTER_PI = np.pi / 4
_SQRT_X = np.array([[1 + 1j, 1 - 1j], [1 - 1j, 1 + 1j]]) / 2
_XX = np.kron([[0, 1], [1, 0]], [[0, 1], [1, 0]]).astype(complex)


def _gate_value(gate: Any, key: str, default: float) -> Any:
    value = (gate.parameters or {}).get(key)
    if isinstance(value, Parameter):
        value = value.value
    return default if value is None else value


def _z_frame(phi: float, matrix: np.ndarray) -> np.ndarray:
    """RZ(phi) matrix RZ(-phi): the phase of GPI and GPI2."""
    phases = np.array([np.exp(-0.5j * phi), np.exp(0.5j * phi)])
    return phases[:, None] * matrix * phases.conj()[None, :]


def _ionq_operation(gate: Any, controlled: bool) -> Any:
    """GPI, GPI2 or MS on the gate's targets, with its Cirq form's phase when it will be controlled."""
    kind, wires = gate.gate_type, list(gate.targets)
    if kind == GateType.MS:
        theta = float(_gate_value(gate, "angle", _QUARTER_PI))
        if not controlled:
            return qml.IsingXX(theta, wires=wires)
        # XX**(theta/pi) = e^(i theta/2) exp(-i theta/2 XX)
        matrix = np.exp(0.5j * theta) * (np.cos(theta / 2) * np.eye(4) - 1j * np.sin(theta / 2) * _XX)
        return qml.QubitUnitary(matrix, wires=wires)
    phi = float(_gate_value(gate, "phi", 0.0))
    base = np.array([[0, 1], [1, 0]], dtype=complex) if kind == GateType.GPI else _SQRT_X
    return qml.QubitUnitary(_z_frame(phi, base), wires=wires)


class LightningBackend(runs.SampledSimulatorBackend):
    """PennyLane Lightning state-vector simulator; "auto" or "lightning.gpu" probe the GPU device."""

    _closed_name = "LightningBackend"

    @checked(device=str, wires=(int, None), shots=int)
    def __init__(self, device: str = _CPU_DEVICE, wires: int | None = None, shots: int = 1000) -> None:
        if not HAS_PENNYLANE:
            raise ImportError(
                "PennyLane is required for LightningBackend. "
                "Install with: pip install pennylane pennylane-lightning"
            )
        self.device_name = device
        self.n_wires = wires
        self.default_shots = shots
        self._gpu_available = False
        if device in (_GPU_DEVICE, "auto"):
            try:
                qml.device(_GPU_DEVICE, wires=2)
            except Exception as error:
                logger.warning(f"GPU device unavailable ({error}), falling back to CPU")
                self.device_name = _CPU_DEVICE
            else:
                self._gpu_available = True
                self.device_name = _GPU_DEVICE
                logger.info("Lightning GPU device available")
        self._initialized = True
        logger.info(f"LightningBackend initialized (device={self.device_name})")

    def _create_device(self, n_qubits: int) -> Any:
        """A new device with one wire per qubit; it samples only under a quantum node's shots."""
        return qml.device(self.device_name, wires=n_qubits)

    def get_capabilities(self) -> SimulatorCapabilities:
        return runs.capabilities(30 if self._gpu_available else 25)

    def _unified_to_pennylane(self, circuit: UnifiedCircuit) -> list[Any]:
        """PennyLane operations of the circuit's gates, in order, built outside any quantum function."""
        operations = []
        for gate in circuit.gates:
            kind = gate.gate_type
            controls = _controls_of(gate)
            name = _PENNYLANE_OPS.get(kind)
            if name is None:
                operation = self._other_kind(gate, controls)
                if operation is not None:
                    operations.append(operation)
                continue
            make = getattr(qml, name)
            targets = gate.targets
            if kind in _ROTATIONS:
                angle = (gate.parameters or {}).get("angle")
                if isinstance(angle, Parameter):
                    angle = angle.value
                if angle is None:
                    logger.warning(f"Unsupported gate configuration: {gate}")
                    continue
                operation = make(angle, wires=targets[0])
            elif len(targets) == 1:
                operation = make(wires=targets[0])
            elif len(targets) == 2:
                operation = make(wires=list(targets))
            else:
                logger.warning(f"Unsupported gate configuration: {gate}")
                continue
            if controls:
                operation = qml.ctrl(operation, control=controls)
            operations.append(operation)
        return operations

    @staticmethod
    def _other_kind(gate: Any, controls: list[int]) -> Any:
        """The operation of a kind outside the table (IonQ natives, CCX, CSWAP), or none with a
        warning for a gate no operation can be built for."""
        kind = gate.gate_type
        if kind in _CONTROLLED_KINDS:
            name, width = _CONTROLLED_KINDS[kind]
            targets = list(gate.targets)
            if len(targets) < width:
                logger.warning(f"Unsupported gate configuration: {gate}")
                return None
            wires = targets[-width:]
            operation = getattr(qml, name)(wires=wires[0] if width == 1 else wires)
            controls = targets[:-width] + controls
        elif kind in (GateType.GPI, GateType.GPI2, GateType.MS):
            operation = _ionq_operation(gate, bool(controls))
        else:
            logger.warning(f"Gate type {kind} not supported in PennyLane conversion")
            return None
        return qml.ctrl(operation, control=controls) if controls else operation

    @checked(shots=int, parameters=(dict, None))
    def execute(
        self, circuit: UnifiedCircuit, shots: int = 1000, parameters: dict[str, float] | None = None
    ) -> SimulatorExecutionResult:
        circuit = self._runnable(circuit, shots, parameters)
        n_qubits = circuit.n_qubits
        device = self._create_device(n_qubits)
        operations = self._unified_to_pennylane(circuit)

        def circuit_func() -> Any:
            for operation in operations:
                qml.apply(operation)
            return qml.sample()

        node = qml.set_shots(qml.QNode(circuit_func, device), shots=shots)
        try:
            # The kit gives (shots, wires) for every shot count, one shot and one wire included.
            samples = np.asarray(node()).reshape(shots, n_qubits)
            return runs.sampled_result(
                samples,
                shots,
                {
                    "backend": "lightning",
                    "device": self.device_name,
                    "shots": shots,
                    "num_qubits": n_qubits,
                    "gpu_used": self._gpu_available,
                },
            )
        except Exception as error:
            logger.error(f"Lightning execution failed: {error}")
            raise

    def get_state_vector(self, circuit: UnifiedCircuit) -> np.ndarray:
        circuit = self._runnable(circuit)
        device = self._create_device(circuit.n_qubits)
        operations = self._unified_to_pennylane(circuit)

        def circuit_func() -> Any:
            for operation in operations:
                qml.apply(operation)
            return qml.state()

        return np.asarray(qml.QNode(circuit_func, device)())

    @checked(parameters=(dict, None))
    def compute_expectation(
        self, circuit: UnifiedCircuit, observable: Any, parameters: dict[str, float] | None = None
    ) -> float:
        """Works on a closed backend too: every call makes its own device."""
        runs.require_circuit(circuit)
        circuit = runs.bound_circuit(circuit, parameters)
        device = self._create_device(circuit.n_qubits)
        operations = self._unified_to_pennylane(circuit)
        if isinstance(observable, str) and observable == "Z":
            observable = qml.PauliZ(0)

        def circuit_func() -> Any:
            for operation in operations:
                qml.apply(operation)
            return qml.expval(observable)

        return float(qml.QNode(circuit_func, device)())

    def close(self) -> None:
        self._initialized = False
        logger.info("Lightning backend closed")


def create_lightning_backend(use_gpu: bool = True) -> LightningBackend:
    """A Lightning backend on the GPU device when ``use_gpu`` (with the CPU fall-back), else the CPU."""
    return LightningBackend(device=_GPU_DEVICE if use_gpu else _CPU_DEVICE)
