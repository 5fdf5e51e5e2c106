"""What the Cirq and Qiskit IonQ backends share: ``IonQBackendBase`` (construction, connection,
closing, target-derived capabilities and cost, kit versions, the checks made before a job is sent,
kit calls bounded by ``call_timeout`` off the event loop, waiting for a job) and keeping the API key
out of text forms and pickles.

Every call into a kit that may reach the service runs in a daemon thread of its own, so the event
loop goes on with other work meanwhile, and is given up after ``call_timeout`` seconds with a
``TimeoutError`` naming the call. The thread itself cannot be stopped: it ends when the kit returns
(Cirq's retry window is a quarter of ``call_timeout``, so it gives up on its own; qiskit-ionq has no
such setting and retries a status lookup until the service answers). A daemon thread, rather than
the loop's default executor, so that neither ``asyncio.run`` nor the interpreter's exit waits for a
call that was given up.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import importlib
import logging
import threading
from collections.abc import Callable
from typing import Any, ClassVar, TypeVar

from .._angles import real_angle
from .._checks import at_least_one, at_most, checked, positive, setting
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

DEFAULT_CALL_TIMEOUT = 60.0
# How long an execution waits for its job to finish (the Cirq kit's own default wait), and the pause
# between status lookups while it waits.
JOB_WAIT_SECONDS = 7200.0
POLL_SECONDS = 1.0

_T = TypeVar("_T")


def call_timeout_setting(value: Any, name: str) -> float:
    """Seconds above 0 that a thread wait can take; NaN, infinities, 0 and negatives are refused."""
    return at_most(positive(value, name), name, threading.TIMEOUT_MAX)


def kit_retry_seconds(call_timeout: float) -> float:
    """The retry window handed to a kit that takes one: its pauses double from 0.1 s while they stay
    within the window, so they add up to less than twice it, half of ``call_timeout``."""
    return call_timeout / 4


def start_kit_call(call: Callable[[], _T], name: str) -> concurrent.futures.Future[_T]:
    """Runs ``call`` in a new daemon thread; its outcome lands in the returned future."""
    future: concurrent.futures.Future[_T] = concurrent.futures.Future()
    future.set_running_or_notify_cancel()

    def body() -> None:
        try:
            outcome = call()
        except BaseException as error:  # handed to the waiting caller
            future.set_exception(error)
        else:
            future.set_result(outcome)

    threading.Thread(target=body, name=name, daemon=True).start()
    return future


def _settle(waiter: asyncio.Future[None]) -> None:
    if not waiter.done():
        waiter.set_result(None)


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
    _job_wait_seconds: ClassVar[float] = JOB_WAIT_SECONDS
    _poll_seconds: ClassVar[float] = POLL_SECONDS

    # Seconds one kit call may take before it is given up; checked at every assignment.
    call_timeout = setting(call_timeout_setting)

    def __init__(
        self,
        api_key: str | None,
        target: str,
        noise_model: str | None,
        call_timeout: float = DEFAULT_CALL_TIMEOUT,
    ) -> None:
        """Arguments already checked by the subclass; nothing is imported or contacted. A key
        holding whitespace (the line break of a key read from a file) is refused here: the kit
        would fail every call and quote the key in its error."""
        self.api_key = check_secret(api_key, "api_key")
        self.target = target
        self.noise_model = noise_model
        self.call_timeout = call_timeout
        self._initialized = False
        self._forget_kit()

    # -- kit calls ----------------------------------------------------------------------------

    def _overdue(self, what: str) -> TimeoutError:
        return TimeoutError(
            f"{self._label} service call {what} did not finish within call_timeout={self.call_timeout:g} s "
            "(the service may be unreachable; the call may still take effect there)"
        )

    def _bounded_call(self, what: str, call: Callable[[], _T]) -> _T:
        """``call()`` from plain code: its outcome, or ``TimeoutError`` after ``call_timeout``."""
        future = start_kit_call(call, f"{self._label} {what}")
        try:
            return future.result(timeout=self.call_timeout)
        except TimeoutError:
            if future.done():  # the kit's own time-out, not the wait's
                raise
            raise self._overdue(what) from None

    async def _off_loop(self, what: str, call: Callable[[], _T]) -> _T:
        """``call()`` in its own thread while the loop runs other work: its outcome, or
        ``TimeoutError`` after ``call_timeout``."""
        loop = asyncio.get_running_loop()
        waiter: asyncio.Future[None] = loop.create_future()
        future = start_kit_call(call, f"{self._label} {what}")

        def wake(_: Any) -> None:
            try:
                loop.call_soon_threadsafe(_settle, waiter)
            except RuntimeError:
                pass  # the loop has closed: nobody waits for this call any more

        future.add_done_callback(wake)
        try:
            await asyncio.wait_for(waiter, self.call_timeout)
        except TimeoutError:
            if not future.done():
                raise self._overdue(what) from None
        return future.result()

    async def _finished_job_result(
        self, job: Any, finished: Callable[[Any], bool], read: Callable[[], _T]
    ) -> _T:
        """``read()`` once the job's ``status()`` is final, asking every ``_poll_seconds`` (each
        lookup bounded by ``call_timeout``) for at most ``_job_wait_seconds``."""
        loop = asyncio.get_running_loop()
        deadline = loop.time() + self._job_wait_seconds
        while not finished(await self._off_loop("job status", job.status)):
            if loop.time() >= deadline:
                raise TimeoutError(f"{self._label} job did not finish within {self._job_wait_seconds:g} s")
            await asyncio.sleep(self._poll_seconds)
        return await self._off_loop("job result", read)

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
