"""``IonQBackendClientAdapter``: a job client over a blocking hardware backend.

Each submitted batch becomes an in-memory job record; its circuits run through the backend's
blocking ``execute_batch`` in a worker thread of the event loop's default pool, so the loop never
waits on hardware. Layer circuits (gate maps with "type", "qubit", "param", ...) are rebuilt as
``UnifiedCircuit``s on submission (other ``UnifiedCircuit``s are copied), every circuit is checked
as the backend will send it before the backend is called, and results are formatted anew at every
``get_results`` into result maps with counts, metadata and expectation values per basis.

The worker thread writes the job's outcome when the backend call ends, so a job in flight when its
event loop ends still ends "completed" or "failed"; a job whose execution task was cancelled before
it started ends "failed", and one its loop never started is started by a status query on another.

Only Z is measured: its values come from the counts (character q is qubit q). X and Y (and any
basis other than Z) are not measured, so their values are NaN per qubit rather than made up.

Jobs stay in the table until ``cleanup_old_jobs`` prunes finished ones; ``cancel_job`` is a mark
that a backend call still under way overwrites when it ends.
"""

from __future__ import annotations

import asyncio
import copy
import functools
import logging
import math
import time
import uuid
from dataclasses import dataclass
from typing import Any

from .._checks import as_text, at_least, at_least_one, checked
from ..core import GateType, UnifiedCircuit
from ._result_maps import DEFAULT_BASES, counts_expectations, result_map
from .backend_client import BackendClient, _check_angles

logger = logging.getLogger(__name__)

__all__ = ["AdapterJob", "IonQBackendClientAdapter"]

_FINAL = ("completed", "failed", "cancelled")
_ROTATIONS = {"RY": GateType.RY, "RZ": GateType.RZ}
_FIXED = {"H": GateType.H, "X": GateType.X, "Y": GateType.Y, "Z": GateType.Z}


@dataclass
class AdapterJob:
    """One submitted batch: its circuits, status, raw results or error, and wall-clock times."""

    job_id: str
    circuits: list
    status: str
    results: Any = None
    error: str | None = None
    submitted_at: float = 0.0
    completed_at: float | None = None


class IonQBackendClientAdapter(BackendClient):
    """Runs a blocking hardware backend's ``execute_batch`` as asynchronous jobs.

    ``max_workers`` and ``shots`` (each at least 1) go unchanged to every ``execute_batch`` call;
    the adapter makes no thread pool of its own and never closes the backend. A backend that offers
    ``check_circuit(circuit, name=...)`` has every circuit checked with it before any job is made.
    """

    prepare_takes_copy = True

    @checked(max_workers=int, shots=int)
    def __init__(self, ionq_backend: Any, max_workers: int = 10, shots: int = 1024) -> None:
        self.ionq_backend = ionq_backend
        # Below 1 every job would fail in the backend, long after the mistake was made.
        self.max_workers = at_least_one(max_workers, "max_workers")
        self.shots = at_least_one(shots, "shots")
        self._jobs: dict[str, AdapterJob] = {}
        # Execution tasks, held only so that none is collected while it runs.
        self._tasks: set[asyncio.Task] = set()
        # The task meant to start each job's backend call, until it has started it.
        self._starters: dict[str, asyncio.Task] = {}
        logger.info(
            f"IonQBackendClientAdapter initialized (target={ionq_backend.target}, "
            f"max_workers={max_workers}, shots={shots})"
        )

    def _generate_job_id(self) -> str:
        return f"ionq_hw_{int(time.time() * 1000)}_{uuid.uuid4().hex[:8]}"

    def _sendable(self, circuit: Any, name: str) -> UnifiedCircuit:
        """The circuit as the backend will run it, taken now, or the reason it cannot be sent: a
        layer circuit is rebuilt, a ``UnifiedCircuit`` copied (a caller's later change does not
        reach the job), angles must be bound and finite, and the backend's own check must pass."""
        unified = self._convert_to_unified_circuit(circuit)
        if unified is circuit:
            unified = copy.deepcopy(unified)
        _check_angles(unified, name)
        check = getattr(self.ionq_backend, "check_circuit", None)
        if check is not None:
            check(unified, name=name)
        return unified

    def prepare_circuit(self, circuit: Any) -> UnifiedCircuit:
        return self._prepared(self._sendable(circuit, "circuit"))

    @checked(circuits=list)
    async def submit_batch(self, circuits: list) -> str:
        job_id = self._generate_job_id()
        try:
            # Every circuit is checked before the backend is called, so a circuit it cannot send
            # never leaves the others' jobs made (and billed) with their results dropped.
            converted = [
                circuit if self._was_prepared(circuit) else self._sendable(circuit, f"circuits[{index}]")
                for index, circuit in enumerate(circuits)
            ]
        except Exception as error:
            logger.error(f"Circuit conversion failed: {error}")
            submitted_at = time.time()
            self._jobs[job_id] = AdapterJob(
                job_id=job_id,
                circuits=circuits,
                status="failed",
                error=f"Circuit conversion failed: {error}",
                submitted_at=submitted_at,
                completed_at=time.time(),
            )
            return job_id
        self._jobs[job_id] = AdapterJob(
            job_id=job_id, circuits=converted, status="submitted", submitted_at=time.time()
        )
        logger.debug(f"Job {job_id} submitted ({len(circuits)} circuits)")
        self._start(job_id)
        return job_id

    def _start(self, job_id: str) -> None:
        task = asyncio.get_running_loop().create_task(self._execute_in_thread(job_id))
        self._starters[job_id] = task
        self._tasks.add(task)
        task.add_done_callback(functools.partial(self._task_ended, job_id))

    def _task_ended(self, job_id: str, task: asyncio.Task) -> None:
        self._tasks.discard(task)
        if self._starters.get(job_id) is not task:
            return
        del self._starters[job_id]
        job = self._jobs.get(job_id)
        if task.cancelled():
            if job is not None and job.status == "submitted":
                # Cancelled before it started (its event loop ended): no backend call was made.
                job.error = "never ran: its execution task was cancelled before the backend call"
                job.status = "failed"
                job.completed_at = time.time()
                logger.error(f"Job {job_id} {job.error}")
            return
        task.exception()  # a record removed before its task started; nobody awaits the task

    def _adopt_stranded(self, job_id: str, job: AdapterJob) -> None:
        """Starts, on the running loop, a job whose starting task waits on a loop that no longer
        runs (closed, or left after ``run_until_complete``)."""
        task = self._starters.get(job_id)
        if job.status not in ("submitted", "cancelled") or task is None or task.done():
            return
        loop = asyncio.get_running_loop()
        stranded = task.get_loop()
        if stranded is loop or stranded.is_running():
            return
        if stranded.is_closed():
            task.get_coro().close()  # it can never run now
        else:
            stranded.call_soon_threadsafe(task.cancel)
        self._tasks.discard(task)
        logger.info(f"Job {job_id} was never started by its event loop; starting it on this one")
        self._start(job_id)

    async def _execute_in_thread(self, job_id: str) -> None:
        job = self._jobs[job_id]
        if self._starters.get(job_id) is not asyncio.current_task():
            return  # another loop's task has taken the job over
        job.status = "running"
        logger.debug(f"Job {job_id} executing in thread pool")
        # The thread writes the outcome itself: should this task be cancelled, or its event loop end,
        # while the backend works, the record still ends "completed" or "failed" when the call does.
        run = functools.partial(self._run_backend_call, job_id, job)
        await asyncio.get_running_loop().run_in_executor(None, run)

    def _run_backend_call(self, job_id: str, job: AdapterJob) -> None:
        """The blocking backend call and the record's outcome (in a worker thread)."""
        try:
            results = self.ionq_backend.execute_batch(
                circuits=job.circuits, shots=self.shots, max_workers=self.max_workers, use_parallel=True
            )
            job.results = results
            count = len(results)
            job.completed_at = time.time()
            job.status = "completed"
            elapsed = job.completed_at - job.submitted_at
            logger.info(f"Job {job_id} completed successfully ({count} results, {elapsed:.1f}s)")
        except Exception as error:
            job.error = str(error)
            job.completed_at = time.time()
            job.status = "failed"
            logger.error(f"Job {job_id} failed: {error}", exc_info=True)

    @checked(job_id=as_text)
    async def get_status(self, job_id: str) -> str:
        job = self._jobs.get(job_id)
        if job is None:
            return "not_found"
        self._adopt_stranded(job_id, job)
        return job.status

    @checked(job_id=as_text)
    async def get_results(self, job_id: str) -> list[dict[str, Any]]:
        job = self._jobs.get(job_id)
        if job is None:
            raise ValueError(f"Job {job_id} not found")
        if job.status == "completed":
            return self._format_results(job.results, job.circuits)
        if job.status == "failed":
            raise RuntimeError(f"Job {job_id} failed: {job.error}")
        raise RuntimeError(f"Job {job_id} not completed yet (status: {job.status})")

    @checked(job_id=as_text)
    async def cancel_job(self, job_id: str) -> None:
        job = self._jobs.get(job_id)
        if job is not None and job.status in ("submitted", "running"):
            job.status = "cancelled"
            job.completed_at = time.time()
            logger.info(f"Job {job_id} marked as cancelled")

    def get_stats(self) -> dict[str, int]:
        statuses = [job.status for job in self._jobs.values()]
        return {
            "total_jobs": len(statuses),
            "active_jobs": statuses.count("running"),
            "completed_jobs": statuses.count("completed"),
            "failed_jobs": statuses.count("failed"),
            "cancelled_jobs": statuses.count("cancelled"),
        }

    @checked(max_age_seconds=at_least(0))
    def cleanup_old_jobs(self, max_age_seconds: int = 3600) -> None:
        now = time.time()
        old = [
            job_id
            for job_id, job in self._jobs.items()
            if job.status in _FINAL and job.completed_at and now - job.completed_at > max_age_seconds
        ]
        for job_id in old:
            del self._jobs[job_id]
        if old:
            logger.debug(f"Cleaned up {len(old)} old jobs")

    def _convert_to_unified_circuit(self, circuit: Any) -> UnifiedCircuit:
        """A ``UnifiedCircuit`` as it stands; a layer circuit rebuilt gate map by gate map.

        Encoding gates are skipped (data enters through the parameterized gates), as are gate maps
        without a qubit, control or target, or of an unknown type, each with a warning.
        """
        if isinstance(circuit, UnifiedCircuit):
            return circuit
        if not hasattr(circuit, "n_qubits") or not hasattr(circuit, "gates"):
            raise TypeError(
                f"Cannot convert {type(circuit).__name__} to UnifiedCircuit. Expected UnifiedCircuit "
                "or QuantumCircuit with n_qubits and gates attributes."
            )
        n_qubits = circuit.n_qubits
        unified = UnifiedCircuit(n_qubits=n_qubits)
        logger.info(f"Converting circuit with {n_qubits} qubits, {len(circuit.gates)} gates")
        small = n_qubits <= 4
        if small and hasattr(circuit, "parameters"):
            logger.info(f"Circuit parameters: {list(circuit.parameters)[:10]}")
        seen: dict[str, int] = {}
        for gate in circuit.gates:
            gate_type = gate.get("type", "")
            seen[gate_type] = seen.get(gate_type, 0) + 1
            if gate_type == "encoding":
                logger.debug("Skipping encoding gate (data embedded via parameterized gates)")
            elif gate_type in _ROTATIONS or gate_type in _FIXED:
                qubit = gate.get("qubit")
                if qubit is None:
                    logger.warning(f"Skipping {gate_type} gate - no qubit specified")
                    continue
                param = gate.get("param")
                theta = circuit.parameters[param] if param and param in circuit.parameters else 0.0
                if small and (math.isnan(theta) or math.isinf(theta)):
                    logger.error(f"Invalid parameter value for {gate_type} gate: {param}={theta}")
                if gate_type in _ROTATIONS:
                    unified.add_gate(_ROTATIONS[gate_type], targets=[qubit], parameters={"angle": theta})
                else:
                    unified.add_gate(_FIXED[gate_type], targets=[qubit])
            elif gate_type == "CNOT":
                control, target = gate.get("control"), gate.get("target")
                if control is None or target is None:
                    logger.warning("Skipping CNOT gate - control or target not specified")
                    continue
                unified.add_gate(GateType.CNOT, targets=[control, target])
            else:
                logger.warning(f"Unknown gate type: {gate_type}, skipping")
        logger.info(f"Gate types seen: {seen}")
        logger.info(f"Converted circuit has {len(unified.gates)} gates")
        return unified

    @checked(execution_results=list, circuits=list)
    def _format_results(self, execution_results: list, circuits: list) -> list[dict[str, Any]]:
        """One result map per execution result; a circuit with ``measurement_bases`` chooses the
        bases of its result, others get Z, X and Y."""
        formatted = []
        for index, result in enumerate(execution_results):
            circuit = circuits[index] if index < len(circuits) else None
            bases = list(DEFAULT_BASES)
            if circuit is not None and hasattr(circuit, "measurement_bases"):
                bases = circuit.measurement_bases
            expectations = self._extract_expectations(result.counts, result.total_shots, bases)
            formatted.append(result_map(expectations, result.counts, result.metadata))
        return formatted

    @checked(counts=dict, total_shots=int, measurement_bases=list)
    def _extract_expectations(
        self, counts: dict, total_shots: int, measurement_bases: list
    ) -> dict[str, list[float]]:
        """Basis name -> one value per qubit, in qubit order.

        Z is read from the counts (character q is qubit q, "0" is outcome 0 and any other character
        1; keys too short for a qubit add nothing to it), clamped to [-1, 1]. No other basis was
        measured, so every other basis, X and Y included, gets NaN for each qubit: nothing is
        invented from the Z values. A NaN stays NaN.
        """
        return counts_expectations(counts, total_shots, measurement_bases)
