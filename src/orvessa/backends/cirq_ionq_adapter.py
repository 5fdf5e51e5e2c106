"""IonQ cloud backend through Cirq and cirq-ionq (coroutine contract), with job coroutines.

The kits load at ``initialize`` or the first conversion, never when this module loads or a backend
is built. Every execution measures all qubits once, after the last gate, under the key "result";
counts keys put qubit 0 first. Each call into the kit (creating a job, a status lookup, reading
results) runs off the event loop, bounded by ``call_timeout``, and the kit's retry window is a
quarter of it; an execution waits for its job by asking its status once a second, so executions
gathered on one loop run side by side.
"""

from __future__ import annotations

import asyncio
import logging
from collections.abc import Mapping
from typing import Any

import numpy as np

from .._checks import checked
from .._shot_counts import apportion
from ._ionq_common import (
    DEFAULT_CALL_TIMEOUT,
    IonQBackendBase,
    call_timeout_setting,
    gate_angle,
    kit_retry_seconds,
)
from ._outcome_rows import count_rows, integer_keys
from .quantum_backend_interface import (
    BackendType,
    ExecutionResult,
    GateType,
    QuantumCircuit,
    QuantumGate,
)

logger = logging.getLogger(__name__)

_SUPPORTED_GATES = [
    GateType.HADAMARD,
    GateType.PAULI_X,
    GateType.PAULI_Y,
    GateType.PAULI_Z,
    GateType.RX,
    GateType.RY,
    GateType.RZ,
    GateType.CNOT,
    GateType.CZ,
    GateType.SWAP,
    GateType.S,
    GateType.T,
    GateType.MEASURE,
]

_KEY = "result"
_NO_RESULTS = "No results returned from IonQ job"

# Backend kind -> name of the Cirq gate object; rotations take their angle from "angle".
_FIXED_GATES = {
    GateType.HADAMARD: "H",
    GateType.PAULI_X: "X",
    GateType.PAULI_Y: "Y",
    GateType.PAULI_Z: "Z",
    GateType.S: "S",
    GateType.T: "T",
    GateType.CNOT: "CNOT",
    GateType.SWAP: "SWAP",
}
_ROTATIONS = {GateType.RX: "rx", GateType.RY: "ry", GateType.RZ: "rz"}


def _first_result(results: Any) -> Any:
    """A job's results: the first of a list (an empty list is an error), else the value itself."""
    if isinstance(results, list):
        if not results:
            raise ValueError(_NO_RESULTS)
        return results[0]
    return results


def _outcome_keys(values: Mapping, result: Any) -> list[str]:
    """Keys of a kit count or probability map: text as it stands, integers (big-endian over
    ``num_qubits()``, qubit 0 most significant) written with qubit 0 first."""
    keys = list(values)
    if all(isinstance(key, str) for key in keys):
        return keys
    width = getattr(result, "num_qubits", None)
    if not callable(width):
        raise ValueError(f"{type(result).__name__} gives integer outcomes without num_qubits()")
    return integer_keys(keys, width())


def _status_text(status: Any) -> str:
    text = str(status).lower()
    if "complete" in text or "success" in text:
        return "completed"
    if "fail" in text or "error" in text or "cancel" in text:
        return "failed"
    if "running" in text:
        return "running"
    return "submitted"


def _job_finished(status: Any) -> bool:
    """A final state: completed, failed or cancelled, or deleted (which has no result either)."""
    return _status_text(status) in ("completed", "failed") or "delete" in str(status).lower()


class CirqIonQBackend(IonQBackendBase):
    """IonQ simulator or QPU through Cirq; the key is never logged, shown or pickled.

    ``noise_model`` (a name such as "aria-1") is sent with every job on a simulator target, as the
    service's noise setting; a QPU target cannot take one, so there it is ignored with a warning
    and results report none. ``call_timeout`` (seconds, above 0) bounds each call into the kit.
    """

    _sdk = "cirq"
    _kit_label = "Cirq"
    _label = "Cirq-IonQ"
    _plugin = "cirq-ionq"
    _supported_gates = _SUPPORTED_GATES
    _log = logger

    @checked(api_key=str, target=str, noise_model=(str, None), call_timeout=call_timeout_setting)
    def __init__(
        self,
        api_key: str,
        target: str = "simulator",
        noise_model: str | None = None,
        call_timeout: float = DEFAULT_CALL_TIMEOUT,
    ) -> None:
        super().__init__(api_key, target, noise_model, call_timeout)
        if noise_model is not None and self._get_backend_type() is not BackendType.SIMULATOR:
            logger.warning(
                f"Noise model {noise_model!r} applies to simulator targets only; "
                f"jobs on {target!r} run without it"
            )

    def _connect(self) -> None:
        import cirq  # noqa: F401
        import cirq_ionq

        self._service = cirq_ionq.Service(
            api_key=self.api_key, max_retry_seconds=kit_retry_seconds(self.call_timeout)
        )

    def _forget_kit(self) -> None:
        self._service: Any = None

    def _applied_noise_model(self) -> str | None:
        """The noise model the jobs carry: none on a QPU target, where it cannot apply."""
        if self._get_backend_type() is BackendType.SIMULATOR:
            return self.noise_model
        return None

    def _job_settings(self) -> dict[str, Any]:
        noise_model = self._applied_noise_model()
        return {} if noise_model is None else {"noise": {"model": noise_model}}

    def _convert_to_cirq(self, circuit: QuantumCircuit) -> Any:
        """The circuit's gates as Cirq operations in order; MEASURE and unsupported kinds add none."""
        import cirq

        qubits = cirq.LineQubit.range(circuit.n_qubits)
        cirq_circuit = cirq.Circuit()
        for index, gate in enumerate(circuit.gates):
            operation = self._gate_to_cirq(gate, qubits, index)
            if operation is not None:
                cirq_circuit.append(operation)
        return cirq_circuit

    def _gate_to_cirq(self, gate: QuantumGate, qubits: list, index: int = 0) -> Any:
        """One gate as a Cirq operation (CZ as three), or none for MEASURE and unsupported kinds;
        ``index`` (the gate's position) names it when its angle is refused."""
        import cirq

        resolved = []
        for qubit in gate.qubits:
            # A negative index would silently act on a qubit counted from the end.
            if qubit < 0:
                raise IndexError(f"qubit index {qubit} is negative")
            resolved.append(qubits[qubit])
        kind = gate.gate_type
        if kind is GateType.MEASURE:
            return None
        if kind in _FIXED_GATES:
            return getattr(cirq, _FIXED_GATES[kind])(*resolved)
        if kind in _ROTATIONS:
            return getattr(cirq, _ROTATIONS[kind])(gate_angle(index, gate))(*resolved)
        if kind is GateType.CZ:
            # The IonQ serializer refuses cirq.CZ; H CNOT H on the target is the same unitary.
            control, target = resolved
            return [cirq.H(target), cirq.CNOT(control, target), cirq.H(target)]
        logger.warning(f"Unsupported gate type: {kind}")
        return None

    def _measured_circuit(self, circuit: QuantumCircuit) -> Any:
        import cirq

        cirq_circuit = self._convert_to_cirq(circuit)
        cirq_circuit.append(cirq.measure(*cirq.LineQubit.range(circuit.n_qubits), key=_KEY))
        return cirq_circuit

    @checked(shots=int)
    async def execute_circuit(
        self, circuit: QuantumCircuit, shots: int = 1000, **kwargs: Any
    ) -> ExecutionResult:
        self._sendable_shots(shots)
        if not self._initialized:
            await self.initialize()
        cirq_circuit = self._measured_circuit(circuit)
        service = self._service
        try:
            job = await self._off_loop(
                "create_job",
                lambda: service.create_job(
                    circuit=cirq_circuit,
                    repetitions=shots,
                    target=self.target,
                    name=kwargs.get("name", "quantum_db_query"),
                    **self._job_settings(),
                ),
            )
            results = await self._job_results(job)
            return self._convert_result(_first_result(results), shots, circuit)
        except Exception as error:
            logger.error(f"Circuit execution failed: {error}")
            raise

    async def _job_results(self, job: Any) -> Any:
        """The job's results once it has finished; a job without ``status`` is read at once."""
        if not callable(getattr(job, "status", None)):
            return await self._off_loop("job results", job.results)
        return await self._finished_job_result(job, _job_finished, job.results)

    def _convert_result(
        self, cirq_result: Any, total_shots: int, original_circuit: QuantumCircuit | None
    ) -> ExecutionResult:
        """Counts and probabilities of one job result; a shape that nothing reads is refused.

        The kit's result types are read through their own operations: a QPU result's counts and a
        simulator result's probabilities, keyed by big-endian integers over ``num_qubits()``
        (qubit 0 the most significant bit), which become keys with qubit 0 first. Counts from
        probabilities are rounded by largest remainder, so they add up to ``total_shots``. Shot rows
        under "result" (a mapping, or a ``measurements``/``data`` holder) are counted, keys in
        order of first occurrence. ``original_circuit`` is not read: no outcome is made up from
        the circuit's width.
        """
        counts, probabilities = self._read_result(cirq_result, total_shots)
        if probabilities is None:
            probabilities = {key: count / total_shots for key, count in counts.items()}
        return ExecutionResult(
            counts=counts,
            probabilities=probabilities,
            total_shots=total_shots,
            metadata={
                "backend": "cirq_ionq",
                "target": self.target,
                "noise_model": self._applied_noise_model(),
            },
        )

    def _read_result(self, result: Any, total_shots: int) -> tuple[dict[str, int], dict[str, float] | None]:
        """(counts, probabilities or none to derive them from the counts) of one result object."""
        rows = None
        held = getattr(result, "measurement_dict", None)
        if isinstance(held, Mapping) and _KEY in held:
            rows = held[_KEY]
        elif callable(getattr(result, "counts", None)):
            kit_counts = result.counts()
            keys = _outcome_keys(kit_counts, result)
            return dict(zip(keys, (int(count) for count in kit_counts.values()))), None
        elif callable(getattr(result, "probabilities", None)):
            kit_probabilities = result.probabilities()
            keys = _outcome_keys(kit_probabilities, result)
            values = np.array([float(p) for p in kit_probabilities.values()], dtype=np.float64)
            probabilities = dict(zip(keys, values.tolist()))
            # Largest remainder: the counts add up to the shots; outcomes of no shot get no key.
            shots = apportion(values * total_shots).tolist()
            counts = {key: count for key, count in zip(keys, shots) if count}
            return counts, probabilities
        elif hasattr(result, "measurements"):
            held = result.measurements
            rows = held.get(_KEY) if isinstance(held, Mapping) else held
        elif hasattr(result, "data"):
            rows = result.data.get(_KEY, None)
        elif isinstance(result, Mapping):
            rows = result.get(_KEY)
        if rows is None:
            raise ValueError(
                f"Unreadable IonQ result of type {type(result).__name__}: no shot rows under '{_KEY}'"
            )
        keys, row_counts = count_rows(np.asarray(rows), first_seen=True)
        return dict(zip(keys, row_counts.tolist())), None

    @checked(shots=int)
    async def submit_job_async(self, circuit: QuantumCircuit, shots: int = 1000, **kwargs: Any) -> str:
        self._sendable_shots(shots)
        if not self._initialized:
            await self.initialize()
        cirq_circuit = self._measured_circuit(circuit)
        service = self._service
        try:
            default_name = f"quantum_ml_{asyncio.current_task().get_name()}"

            def create() -> Any:
                job = service.create_job(
                    circuit=cirq_circuit,
                    repetitions=shots,
                    target=self.target,
                    name=kwargs.get("name", default_name),
                    **self._job_settings(),
                )
                return job.job_id()

            job_id = await self._off_loop("create_job", create)
            if not isinstance(job_id, str):
                raise TypeError(f"job identifier must be text, got {type(job_id).__name__}")
            logger.debug(f"Submitted job: {job_id}")
            return job_id
        except Exception as error:
            logger.error(f"Job submission failed: {error}")
            raise

    def _status_lookup(self, job_id: str) -> Any:
        """The kit call that reads a job's status text; the backend must be initialized."""
        service = self._service
        if service is None:
            raise RuntimeError(f"{self._label} backend not initialized; await initialize() first")
        return lambda: _status_text(service.get_job(job_id).status())

    @checked(job_id=str)
    def lookup_job_status(self, job_id: str) -> str:
        """ "completed", "failed", "running" or "submitted", asked of the service now (blocking for
        at most ``call_timeout``); a lookup error is raised as the service gave it, an overdue one as
        ``TimeoutError``. The backend must be initialized."""
        return self._bounded_call("job status", self._status_lookup(job_id))

    @checked(job_id=str)
    async def check_job_status(self, job_id: str) -> str:
        """ "completed", "failed", "running" or "submitted"; any lookup error (an overdue lookup
        included) answers "failed"."""
        if not self._initialized:
            await self.initialize()
        try:
            return await self._off_loop("job status", self._status_lookup(job_id))
        except Exception as error:
            logger.error(f"Error checking job status: {error}")
            return "failed"

    @checked(job_id=str)
    async def get_job_result(
        self, job_id: str, original_circuit: QuantumCircuit | None = None
    ) -> ExecutionResult:
        if not self._initialized:
            await self.initialize()
        service = self._service

        def fetch() -> tuple[Any, int]:
            job = service.get_job(job_id)
            results = job.results()
            return results, (job.repetitions() if hasattr(job, "repetitions") else 1000)

        try:
            results, shots = await self._off_loop("job results", fetch)
            return self._convert_result(_first_result(results), shots, original_circuit)
        except Exception as error:
            logger.error(f"Error fetching job result: {error}")
            raise

    @checked(shots=int)
    def execute_circuit_sync(self, circuit: QuantumCircuit, shots: int = 1000) -> ExecutionResult:
        """Runs ``execute_circuit`` to completion from ordinary code (never from a running loop)."""
        try:
            asyncio.get_running_loop()
        except RuntimeError:
            loop_running = False
        else:
            loop_running = True
        if not isinstance(circuit, QuantumCircuit):
            logger.warning("Sync execution with native circuit - may not work correctly")
            raise NotImplementedError("Sync execution with native circuit not fully supported")
        if loop_running:
            raise RuntimeError(
                "execute_circuit_sync cannot run inside a running event loop; await execute_circuit instead"
            )
        return asyncio.run(self.execute_circuit(circuit, shots))
