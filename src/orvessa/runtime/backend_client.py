"""Job clients of the asynchronous runtime: a list of circuits goes in as one job, and the job is
asked for its status and results.

- ``BackendClient``: the contract, four coroutines (``submit_batch``, ``get_status``,
  ``get_results``, ``cancel_job``); it needs no construction of its own.
- ``SimulatorClient``: runs ``UnifiedCircuit``s and backend-side ``QuantumCircuit``s on the engine,
  one worker thread of the event loop's default pool per job, on copies taken at submission. Each
  result map holds sampled counts (one character per qubit, qubit 0 first, summing to the shots)
  and exact Z, X and Y expectation values per qubit from the final state. The thread writes the
  job's outcome itself, so a job ends even when the event loop it was sent from has stopped.
- ``IonQClient``: one IonQ cloud job per circuit through the Cirq IonQ backend; its kit calls run
  in worker threads, so the event loop goes on serving while the service answers. Counts give the
  Z values, and X and Y, which are not measured, are NaN.

``prepare_circuit`` gives a circuit as the client will send it, or refuses it with the reason
(unbound parameters, angles that are not finite, more qubits than the client runs, a state larger
than the memory left, kinds the route cannot send); ``check_circuit`` only refuses. The executor
calls ``prepare_circuit`` on submission so that one bad circuit fails only its caller, never the
job it would have joined.

Job statuses are "submitted", "running", "completed", "failed", "cancelled", and "not_found" for an
identifier the client does not hold. A completed job's results are handed out once: the client
then forgets the job, so its table does not grow with every job run.
"""

from __future__ import annotations

import asyncio
import copy
import functools
import logging
import math
import numbers
import os
import uuid
import weakref
from abc import ABC, abstractmethod
from dataclasses import dataclass
from typing import Any

from .._checks import as_text, at_least_one, checked, optional
from .._engine import (
    LoweredCircuit,
    lower_circuit,
    pauli_expectations,
    sample_counts,
    simulation,
    statevector,
)
from .._random import engine_seed
from ..backends import _simulator_runs as runs
from ..backends._ionq_common import target_max_qubits
from ..backends.quantum_backend_interface import GateType as BackendGateType
from ..backends.quantum_backend_interface import QuantumCircuit, QuantumGate
from ..core import GateType, UnifiedCircuit
from ..core.unified_circuit import Parameter
from ._result_maps import DEFAULT_BASES, counts_expectations, result_map

logger = logging.getLogger(__name__)

__all__ = ["BackendClient", "IonQClient", "SimulatorClient"]


class BackendClient(ABC):
    """A job client: takes a list of circuits as one job and reports on it."""

    # True when ``prepare_circuit`` gives a form taken at the call (a conversion, a copy) that the
    # caller's later changes to its circuit cannot reach; the executor then makes no copy of its own.
    prepare_takes_copy: bool = False

    @abstractmethod
    async def submit_batch(self, circuits: list) -> str:
        """Starts a job for the circuits and returns its identifier without waiting for it."""

    @abstractmethod
    async def get_status(self, job_id: str) -> str:
        """The job's status text."""

    @abstractmethod
    async def get_results(self, job_id: str) -> list:
        """One result per circuit, in submission order; only for a completed job."""

    @abstractmethod
    async def cancel_job(self, job_id: str) -> None:
        """Asks for the job to stop."""

    def prepare_circuit(self, circuit: Any) -> Any:
        """The circuit as this client will send it, or an error with the reason it cannot run.

        The executor calls it once per circuit on submission, on its own copy, and queues what it
        returns, so a refusal fails only that caller and nothing is converted twice. This default
        refuses a circuit of either circuit model that has an unbound parameter or an angle that is
        not finite, and returns the circuit itself; other objects are left to the client's run.
        """
        if isinstance(circuit, (UnifiedCircuit, QuantumCircuit)):
            _check_angles(circuit, "circuit")
        return circuit

    def check_circuit(self, circuit: Any) -> None:
        """Raises, with the reason, for a circuit this client cannot run."""
        self.prepare_circuit(circuit)

    def _prepared(self, form: Any) -> Any:
        """Notes a form this client's ``prepare_circuit`` made, and gives it back: ``submit_batch``
        then sends it as it stands instead of converting, copying and checking it a second time."""
        forms = self.__dict__.get("_prepared_forms")
        if forms is None:
            forms = self._prepared_forms = _PreparedForms()
        forms.add(form)
        return form

    def _was_prepared(self, circuit: Any) -> bool:
        forms = self.__dict__.get("_prepared_forms")
        return forms is not None and circuit in forms


class _PreparedForms:
    """Circuits by identity, held weakly: a form nobody holds any more is forgotten, so a later
    object given its identity is never taken for it. Pickled and copied empty."""

    def __init__(self) -> None:
        self._forms: weakref.WeakValueDictionary[int, Any] = weakref.WeakValueDictionary()

    def add(self, form: Any) -> None:
        self._forms[id(form)] = form

    def __contains__(self, circuit: Any) -> bool:
        return self._forms.get(id(circuit)) is circuit

    def __reduce__(self) -> tuple:
        return (_PreparedForms, ())


def _new_job_id(prefix: str) -> str:
    return f"{prefix}_{uuid.uuid4().hex[:16]}"


def _check_kind(circuit: Any, where: str) -> None:
    if not isinstance(circuit, (UnifiedCircuit, QuantumCircuit)):
        raise TypeError(
            f"{where} is a {type(circuit).__name__}; expected a UnifiedCircuit or a QuantumCircuit"
        )


def _check_circuits(circuits: list, *also: type) -> None:
    for index, circuit in enumerate(circuits):
        if not isinstance(circuit, also):
            _check_kind(circuit, f"circuits[{index}]")


def _unbound(where: str, name: str) -> ValueError:
    return ValueError(f"{where}: parameter '{name}' is unbound; bind it before submitting")


def _check_angles(circuit: Any, where: str) -> None:
    """Every gate parameter must be a finite number or a bound parameter; the gate is named."""
    for position, gate in enumerate(circuit.gates):
        if not gate.parameters:
            continue
        for value in gate.parameters.values():
            if isinstance(value, Parameter):
                if value.is_symbolic or value.value is None:
                    raise _unbound(_gate_where(where, position, gate), value.name)
                value = value.value
            elif isinstance(value, str):
                raise _unbound(_gate_where(where, position, gate), value)
            if isinstance(value, numbers.Real) and not math.isfinite(value):
                raise ValueError(f"{_gate_where(where, position, gate)}: angle {value} is not finite")


def _gate_where(where: str, position: int, gate: Any) -> str:
    return f"{where} gate {position} ({getattr(gate.gate_type, 'value', gate.gate_type)})"


# Peak bytes per amplitude of one engine run: the complex128 state and the float64 outcome
# probabilities sampled from it.
_RUN_BYTES_PER_AMPLITUDE = 24
# Runs needing no more than this are not weighed against the memory left: reading it costs more
# than keying a circuit, and a process that cannot find 8 MiB fails whatever it runs.
_UNWEIGHED_BYTES = 8 << 20


def _require_memory(n_qubits: int) -> None:
    """A memory error, naming the need and what is left, for a state the engine could not allocate."""
    if _RUN_BYTES_PER_AMPLITUDE << n_qubits <= _UNWEIGHED_BYTES:
        return
    runs.require_state_fits("engine", n_qubits, simulation.MAX_QUBITS, _RUN_BYTES_PER_AMPLITUDE)


@dataclass(frozen=True)
class _Unrunnable:
    """A circuit whose lowering failed at submission; its job fails with the error when it runs."""

    error: Exception


def _check_width(circuit: Any, where: str, limit: int, runner: str) -> None:
    if circuit.n_qubits > limit:
        raise ValueError(f"{where} has {circuit.n_qubits} qubits; {runner} runs at most {limit}")


@functools.cache
def _pauli_strings(n_qubits: int) -> tuple[str, ...]:
    """Z on each qubit, then X on each, then Y on each (character q acts on qubit q)."""
    return tuple("I" * q + letter + "I" * (n_qubits - q - 1) for letter in "ZXY" for q in range(n_qubits))


@dataclass
class _SimulatorJob:
    """One job; its thread writes the outcome itself, so the job ends whatever becomes of the event
    loop it was sent from."""

    future: asyncio.Future | None = None
    started: bool = False
    finished: bool = False
    cancelled: bool = False
    results: list | None = None
    error: BaseException | None = None


class SimulatorClient(BackendClient):
    """Runs jobs on the engine in the event loop's default thread pool, ``shots`` shots a circuit.

    Circuits are lowered to the engine's form when they are prepared or submitted: that form is what
    runs, so a caller's later change to a circuit does not reach its job."""

    prepare_takes_copy = True

    @checked(shots=int)
    def __init__(self, shots: int = 1024) -> None:
        self.shots = at_least_one(shots, "shots")
        self._jobs: dict[str, _SimulatorJob] = {}

    def prepare_circuit(self, circuit: Any) -> Any:
        _check_kind(circuit, "circuit")
        if circuit.n_qubits > simulation.MAX_QUBITS:
            raise ValueError(
                f"circuit: the engine simulates 1 to {simulation.MAX_QUBITS} qubits, got {circuit.n_qubits}"
            )
        _require_memory(circuit.n_qubits)
        _check_angles(circuit, "circuit")
        return lower_circuit(circuit)

    @staticmethod
    def _lowered(circuit: Any) -> LoweredCircuit | _Unrunnable:
        if isinstance(circuit, LoweredCircuit):
            return circuit
        try:
            return lower_circuit(circuit)
        except Exception as error:
            return _Unrunnable(error)

    def _run_circuit(self, circuit: Any, seed: int) -> dict[str, Any]:
        """The blocking run of one circuit: its result map."""
        if isinstance(circuit, _Unrunnable):
            raise circuit.error
        lowered = lower_circuit(circuit)
        # Checked again here, as the memory left may have shrunk since submission: a memory error
        # names the need instead of the engine's allocation failure.
        _require_memory(lowered.n_qubits)
        state = statevector(lowered)
        n_qubits = lowered.n_qubits
        values = pauli_expectations(state, _pauli_strings(n_qubits)).tolist()
        expectations = {
            "Z": values[:n_qubits],
            "X": values[n_qubits : 2 * n_qubits],
            "Y": values[2 * n_qubits :],
        }
        counts = sample_counts(state, self.shots, qubit0_first=True, seed=seed)
        metadata = {"backend": "simulator", "shots": self.shots, "n_qubits": n_qubits}
        return result_map(expectations, counts, metadata)

    def _run_job(self, job_id: str, job: _SimulatorJob, circuits: list, seeds: list[int]) -> None:
        job.started = True
        try:
            job.results = [self._run_circuit(circuit, seed) for circuit, seed in zip(circuits, seeds)]
        except Exception as error:
            job.error = error
            # The executor reports only that the job failed; the reason is told here.
            logger.error(f"Job {job_id} failed: {error}")
        finally:
            job.finished = True

    @checked(circuits=list)
    async def submit_batch(self, circuits: list) -> str:
        _check_circuits(circuits, LoweredCircuit)
        # The job runs the circuits as they are now; a caller's later change does not reach it.
        lowered = [self._lowered(circuit) for circuit in circuits]
        # Seeds are drawn here, in submission order on the loop's thread, so seeding NumPy makes
        # the counts reproducible whatever order the pool's threads run in.
        seeds = [engine_seed() for _ in circuits]
        job_id = _new_job_id("sim")
        loop = asyncio.get_running_loop()
        job = _SimulatorJob()
        job.future = loop.run_in_executor(None, self._run_job, job_id, job, lowered, seeds)
        self._jobs[job_id] = job
        logger.debug(f"Job {job_id} submitted ({len(circuits)} circuits)")
        return job_id

    @staticmethod
    def _status(job: _SimulatorJob) -> str:
        if job.cancelled:
            return "cancelled"
        if not job.finished:
            return "running" if job.started else "submitted"
        return "failed" if job.error is not None else "completed"

    @checked(job_id=as_text)
    async def get_status(self, job_id: str) -> str:
        job = self._jobs.get(job_id)
        return "not_found" if job is None else self._status(job)

    @checked(job_id=as_text)
    async def get_results(self, job_id: str) -> list[dict[str, Any]]:
        job = self._jobs.get(job_id)
        if job is None:
            raise ValueError(f"Job {job_id} not found")
        status = self._status(job)
        if status == "failed":
            raise RuntimeError(f"Job {job_id} failed: {job.error}") from job.error
        if status != "completed":
            raise RuntimeError(f"Job {job_id} not completed yet (status: {status})")
        del self._jobs[job_id]
        return job.results

    @checked(job_id=as_text)
    async def cancel_job(self, job_id: str) -> None:
        """Cancels a job that has not finished; a circuit already running in a thread runs to its
        end, but its results are dropped."""
        job = self._jobs.get(job_id)
        if job is not None and not (job.finished or job.cancelled):
            job.cancelled = True
            job.future.cancel()  # a job not yet started never starts
            logger.info(f"Job {job_id} cancelled")


# Circuit-model kind -> backend-side kind, for the kinds the Cirq IonQ backend converts.
_IONQ_KINDS = {
    GateType.H: BackendGateType.HADAMARD,
    GateType.X: BackendGateType.PAULI_X,
    GateType.Y: BackendGateType.PAULI_Y,
    GateType.Z: BackendGateType.PAULI_Z,
    GateType.S: BackendGateType.S,
    GateType.T: BackendGateType.T,
    GateType.RX: BackendGateType.RX,
    GateType.RY: BackendGateType.RY,
    GateType.RZ: BackendGateType.RZ,
    GateType.CNOT: BackendGateType.CNOT,
    GateType.CZ: BackendGateType.CZ,
    GateType.SWAP: BackendGateType.SWAP,
}
_ROTATIONS = (GateType.RX, GateType.RY, GateType.RZ)


def _angle(value: Any, where: str) -> float:
    if isinstance(value, Parameter):
        if value.is_symbolic or value.value is None:
            raise _unbound(where, value.name)
        value = value.value
    if isinstance(value, str):
        raise _unbound(where, value)
    return float(value)


def _backend_circuit(circuit: Any, name: str) -> QuantumCircuit:
    """A copy of a backend-side circuit; a circuit-model circuit rebuilt gate by gate. Either way
    a new circuit, which a caller's later change to its own does not reach.

    Kinds the Cirq IonQ backend would drop (GPI, GPI2, MS, CCX, CSWAP) and gates with control
    qubits are refused, so no job runs a different circuit than the one given.
    """
    if isinstance(circuit, QuantumCircuit):
        return copy.deepcopy(circuit)
    converted = QuantumCircuit(circuit.n_qubits)
    for position, gate in enumerate(circuit.gates):
        kind = GateType(gate.gate_type)
        where = f"{name} gate {position} ({kind.value})"
        if kind not in _IONQ_KINDS or gate.controls:
            raise ValueError(f"{where} cannot run on IonQ through Cirq")
        parameters = None
        if kind in _ROTATIONS:
            value = (gate.parameters or {}).get("angle")
            if value is None:
                continue  # a rotation without an angle does nothing
            parameters = {"angle": _angle(value, where)}
        converted.add_gate(QuantumGate(_IONQ_KINDS[kind], list(gate.targets), parameters))
    return converted


# Waits between attempts of one failed upload; with the attempts themselves a lasting failure
# fails the batch in about 20 s (no attempt starts once UPLOAD_RETRY_SECONDS have passed).
UPLOAD_RETRY_DELAYS = (0.5, 1.0, 2.0, 4.0, 8.0)
UPLOAD_RETRY_SECONDS = 20.0
# Service answers worth another attempt: rate limiting, server errors, gateway errors.
_TRANSIENT_STATUS = frozenset({408, 429, 500, 502, 503, 504, *range(520, 530)})
# Cloud job states in which there is nothing left to cancel.
_CLOUD_ENDED = ("completed", "canceled", "failed", "deleted")


async def _pause(seconds: float) -> None:
    await asyncio.sleep(seconds)


def _transient(error: BaseException) -> bool:
    """A failure another attempt may not meet: a dropped or refused connection, or a service answer
    of rate limiting or a server error. A refused request (400, 401, 404) or a circuit the service
    cannot take is not; nor is a call that ran out of time, which the kit has already retried within
    its own window and which may still take effect at the service (another attempt could make a
    second job)."""
    if isinstance(error, TimeoutError):
        return False
    if isinstance(error, OSError):  # requests' connection errors are OSErrors too
        return True
    return getattr(error, "status_code", None) in _TRANSIENT_STATUS


class IonQClient(BackendClient):
    """IonQ cloud jobs through the Cirq IonQ backend, one cloud job per circuit.

    The key comes from ``api_key`` or the ``IONQ_API_KEY`` environment variable and stays in the
    backend, which never logs, shows or pickles it. Kit calls run in worker threads. An upload that
    fails for a passing reason is tried again, backing off (``UPLOAD_RETRY_DELAYS``), for about
    20 s at most. A status lookup that fails raises (it says nothing about the job); a cloud job
    that reports failure makes the job "failed". ``cancel_job`` marks the job cancelled and asks
    the service to cancel its cloud jobs.
    """

    @checked(api_key=optional(as_text), target=as_text, shots=int)
    def __init__(self, api_key: str | None = None, target: str = "simulator", shots: int = 1024) -> None:
        from ..backends.cirq_ionq_adapter import CirqIonQBackend

        key = api_key if api_key is not None else os.environ.get("IONQ_API_KEY")
        if not key:
            raise ValueError("IonQClient needs an API key: pass api_key or set IONQ_API_KEY")
        self.target = target
        self.shots = at_least_one(shots, "shots")
        self.backend = CirqIonQBackend(api_key=key, target=target)
        self._jobs: dict[str, list[str]] = {}
        self._cancelled: set[str] = set()

    prepare_takes_copy = True

    def _runnable(self, circuit: Any, where: str) -> QuantumCircuit:
        """The circuit as the backend takes it, or the reason it cannot run on the target."""
        _check_kind(circuit, where)
        converted = _backend_circuit(circuit, where)
        _check_angles(converted, where)
        _check_width(converted, where, target_max_qubits(self.target), f"target '{self.target}'")
        return converted

    def prepare_circuit(self, circuit: Any) -> QuantumCircuit:
        return self._prepared(self._runnable(circuit, "circuit"))

    @checked(circuits=list)
    async def submit_batch(self, circuits: list) -> str:
        _check_circuits(circuits)
        # Every circuit converts before the first cloud job is made.
        converted = [
            circuit if self._was_prepared(circuit) else self._runnable(circuit, f"circuits[{index}]")
            for index, circuit in enumerate(circuits)
        ]
        await self.backend.initialize()
        name = f"quantum_ml_{asyncio.current_task().get_name()}"
        # Filled from the worker threads, so a job created after a cancellation is still listed.
        sent: list[str] = []
        try:
            for circuit in converted:
                await self._upload(circuit, name, sent)
        except asyncio.CancelledError:
            self._mark_unfinished_batch(sent)
            raise
        except Exception as error:
            if not sent:
                raise
            job_id = self._mark_unfinished_batch(sent)
            await asyncio.to_thread(self._cancel_cloud_jobs, list(sent))
            raise RuntimeError(
                f"IonQ upload of circuit {len(sent) + 1} of {len(converted)} failed ({error}); "
                f"cloud jobs already sent for this batch marked cancelled as job {job_id}: {', '.join(sent)}"
            ) from error
        job_id = _new_job_id("ionq")
        self._jobs[job_id] = sent
        logger.debug(f"Job {job_id} submitted ({len(circuits)} circuits)")
        return job_id

    async def _upload(self, circuit: QuantumCircuit, name: str, sent: list[str]) -> None:
        """One cloud job, tried again after a passing failure until the retry time runs out."""
        loop = asyncio.get_running_loop()
        started = loop.time()
        delays = iter(UPLOAD_RETRY_DELAYS)
        while True:
            try:
                await asyncio.to_thread(self._send, circuit, name, sent)
                return
            except Exception as error:
                delay = next(delays, None)
                if (
                    delay is None
                    or not _transient(error)
                    or loop.time() - started + delay > UPLOAD_RETRY_SECONDS
                ):
                    raise
                logger.warning(f"IonQ upload of a circuit failed ({error}); trying again in {delay:g}s")
                await _pause(delay)

    def _send(self, circuit: QuantumCircuit, name: str, sent: list[str]) -> None:
        """Creates one cloud job (in a worker thread) and lists its identifier."""
        sent.append(asyncio.run(self.backend.submit_job_async(circuit, self.shots, name=name)))

    def _cancel_cloud_jobs(self, cloud_ids: list[str]) -> None:
        """Asks the service to cancel the cloud jobs that have not ended (in a worker thread); a
        failure is logged and the other jobs are still asked."""
        service = getattr(self.backend, "_service", None)
        if service is None:
            return
        for cloud_id in cloud_ids:
            try:
                job = service.get_job(cloud_id)
                if job.status() not in _CLOUD_ENDED:
                    job.cancel()
            except Exception as error:
                logger.warning(f"IonQ cloud job {cloud_id} could not be cancelled: {error}")

    def _mark_unfinished_batch(self, sent: list[str]) -> str:
        """Keeps the cloud jobs of a batch that could not be sent whole, marked cancelled."""
        job_id = _new_job_id("ionq")
        self._jobs[job_id] = sent
        self._cancelled.add(job_id)
        logger.warning(
            f"Job {job_id} marked as cancelled: batch not sent whole; cloud jobs already sent: "
            f"{', '.join(sent) or 'none yet'}"
        )
        return job_id

    def _cloud_statuses(self, cloud_ids: list[str]) -> list[str]:
        """Status texts of cloud jobs (in a worker thread); a failed lookup raises."""
        return [self.backend.lookup_job_status(cloud_id) for cloud_id in cloud_ids]

    @checked(job_id=as_text)
    async def get_status(self, job_id: str) -> str:
        cloud_ids = self._jobs.get(job_id)
        if cloud_ids is None:
            return "not_found"
        if job_id in self._cancelled:
            return "cancelled"
        await self.backend.initialize()
        statuses = await asyncio.to_thread(self._cloud_statuses, list(cloud_ids))
        if "failed" in statuses:
            return "failed"
        if all(status == "completed" for status in statuses):
            return "completed"
        if any(status in ("running", "completed") for status in statuses):
            return "running"
        return "submitted"

    @checked(job_id=as_text)
    async def get_results(self, job_id: str) -> list[dict[str, Any]]:
        cloud_ids = self._jobs.get(job_id)
        if cloud_ids is None:
            raise ValueError(f"Job {job_id} not found")
        if job_id in self._cancelled:
            raise RuntimeError(f"Job {job_id} not completed yet (status: cancelled)")
        results = []
        for cloud_id in list(cloud_ids):
            # The backend reads each result off the event loop itself.
            result = await self.backend.get_job_result(cloud_id)
            expectations = counts_expectations(result.counts, result.total_shots, list(DEFAULT_BASES))
            metadata = dict(result.metadata, job_id=cloud_id)
            results.append(result_map(expectations, result.counts, metadata))
        self._jobs.pop(job_id, None)
        return results

    @checked(job_id=as_text)
    async def cancel_job(self, job_id: str) -> None:
        if job_id in self._jobs and job_id not in self._cancelled:
            self._cancelled.add(job_id)
            logger.info(f"Job {job_id} marked as cancelled")
            # Cloud jobs left running would still run, and bill; finished ones refuse, and are logged.
            await asyncio.to_thread(self._cancel_cloud_jobs, list(self._jobs[job_id]))
