"""What the Cirq and Qiskit IonQ backends share: ``IonQBackendBase`` (construction, connection,
closing, target-derived capabilities and cost, kit versions, the checks made before a job is sent)
and keeping the API key out of text forms and pickles."""

from __future__ import annotations

import importlib
import logging
from typing import Any, ClassVar

from .._angles import real_angle
from .._checks import at_least_one, checked
from .._redact import check_secret
from .quantum_backend_interface import (
    BackendCapabilities,
    BackendType,
    GateType,
    QuantumBackend,
    QuantumCircuit,
    QuantumGate,
)

_COST_PER_GATE_SHOT = 0.00001
_NATIVE_GATES = (GateType.RX, GateType.RY, GateType.RZ, GateType.CNOT)


def target_backend_type(target: str) -> BackendType:
    return BackendType.SIMULATOR if "simulator" in target else BackendType.QPU


def target_max_qubits(target: str) -> int:
    # First matching substring decides, case-sensitively.
    for marker, width in (("simulator", 29), ("aria", 25), ("forte", 32)):
        if marker in target:
            return width
    return 11


def ionq_capabilities(target: str, supported: list[GateType]) -> BackendCapabilities:
    return BackendCapabilities(
        max_qubits=target_max_qubits(target),
        supported_gates=list(supported),
        backend_type=target_backend_type(target),
        supports_mid_circuit_measurement=False,
        supports_reset=False,
        max_shots=10000,
        native_gate_set=list(_NATIVE_GATES),
        connectivity=None,
    )


def ionq_cost(target: str, circuit: QuantumCircuit, shots: int) -> float:
    """US dollars: nothing on the simulator, else a fixed price per non-measurement gate and shot."""
    if "simulator" in target:
        return 0.0
    n_gates = sum(1 for gate in circuit.gates if gate.gate_type is not GateType.MEASURE)
    return (n_gates * shots) * _COST_PER_GATE_SHOT


def kit_version(module_name: str, label: str, log: logging.Logger) -> str:
    try:
        return importlib.import_module(module_name).__version__
    except Exception as error:
        log.warning(f"Could not determine {label} version: {error}")
        return "unknown"


_PLAIN_SCALARS = (type(None), bool, int, float, complex)
_CONTAINERS = (list, tuple, set, frozenset, dict)


def _plain(value: Any, key: str | None) -> bool:
    """Plain data that cannot carry the key: numbers, text without it, containers of such values."""
    if isinstance(value, _PLAIN_SCALARS):
        return True
    if isinstance(value, str):
        return not key or key not in value
    if type(value) in _CONTAINERS:
        items = [*value.keys(), *value.values()] if isinstance(value, dict) else value
        return all(_plain(item, key) for item in items)
    return False


def _emptied(value: Any) -> Any:
    """What a pickle keeps of a value that is not plain: an empty container of its type, else none."""
    return type(value)() if type(value) in _CONTAINERS else None


class KeyHoldingBackend:
    """Keeps ``api_key`` out of the text form, pickles and deep copies.

    The kit objects made by ``initialize`` (service, provider, device, jobs) hold the key too, so a
    pickle or deep copy keeps plain configuration only: no key, no kit object, and it comes back
    uninitialized, as a backend that was never initialized.
    """

    api_key: str | None
    target: str

    def __repr__(self) -> str:
        return f"{type(self).__name__}(target={self.target!r}, api_key=<hidden>)"

    def __getstate__(self) -> dict[str, Any]:
        key = self.api_key if isinstance(self.api_key, str) else None
        state = {
            name: value if _plain(value, key) else _emptied(value) for name, value in self.__dict__.items()
        }
        state["api_key"] = None
        state["_initialized"] = False
        return state


def gate_angle(index: int, gate: QuantumGate) -> float:
    """A rotation's "angle" as a finite float; a missing map or key fails as the lookup does."""
    return real_angle(gate.parameters["angle"], lambda: f"Gate {index} ({gate.gate_type})", "angle")


class IonQBackendBase(KeyHoldingBackend, QuantumBackend):
    """The IonQ backends' shared half: subclasses name their kit and fill in ``_connect`` (build the
    kit objects), ``_forget_kit`` (drop them) and the conversion and execution of circuits."""

    _sdk: ClassVar[str]  # "cirq" or "qiskit"
    _kit_label: ClassVar[str]  # the kit's name in the version warning
    _label: ClassVar[str]  # "Cirq-IonQ" or "Qiskit-IonQ", in log lines and errors
    _plugin: ClassVar[str]  # the pip package of the IonQ plug-in
    _supported_gates: ClassVar[list[GateType]]
    _log: ClassVar[logging.Logger]  # the subclass module's logger

    def __init__(self, api_key: str | None, target: str, noise_model: str | None) -> None:
        """Arguments already checked by the subclass; nothing is imported or contacted. A key
        holding whitespace (the line break of a key read from a file) is refused here: the kit
        would fail every call and quote the key in its error."""
        self.api_key = check_secret(api_key, "api_key")
        self.target = target
        self.noise_model = noise_model
        self._initialized = False
        self._forget_kit()

    def _connect(self) -> None:
        raise NotImplementedError

    def _forget_kit(self) -> None:
        raise NotImplementedError

    async def initialize(self) -> None:
        if self._initialized:
            return
        try:
            self._connect()
            self._initialized = True
            self._log.info(f"Initialized {self._label} backend: {self.target}")
        except ImportError as error:
            raise ImportError(
                f"{self._plugin} not installed. Install with: pip install {self._plugin}"
            ) from error
        except Exception as error:
            raise RuntimeError(f"Failed to initialize {self._label} backend: {error}") from error

    @staticmethod
    def _sendable_shots(shots: int) -> int:
        """Checked before the service is reached: it would run, and bill, a job of no shots."""
        return at_least_one(shots, "shots")

    def get_capabilities(self) -> BackendCapabilities:
        return ionq_capabilities(self.target, self._supported_gates)

    def get_backend_info(self) -> dict[str, Any]:
        return {
            "provider": "IonQ",
            "sdk": self._sdk,
            "target": self.target,
            "version": self._get_version(),
            "backend_type": self._get_backend_type().value,
        }

    def _get_backend_type(self) -> BackendType:
        return target_backend_type(self.target)

    def _get_version(self) -> str:
        return kit_version(self._sdk, self._kit_label, self._log)

    async def close(self) -> None:
        self._forget_kit()
        self._initialized = False
        self._log.info(f"Closed {self._label} backend")

    def is_available(self) -> bool:
        return self._initialized

    @checked(shots=int)
    def estimate_cost(self, circuit: QuantumCircuit, shots: int) -> float:
        return ionq_cost(self.target, circuit, shots)
