"""Runs a list of circuits on one backend and returns their results in list order.

With a backend that offers ``submit_job_async`` every circuit becomes a job and the jobs of a batch
are polled together; otherwise the circuits run concurrently through ``execute_circuit`` under one
time-out. A batch either returns one result per circuit or raises.

Two behaviours are deliberate: jobs still pending when polling times out are not cancelled on the
backend (they stay "submitted" in the active-job map, where ``cancel_job``/``cancel_all`` can
reach them), and failed jobs keep their records in the active-job map with status "failed".
"""

from __future__ import annotations

import asyncio
import logging
import time
from collections import deque
from dataclasses import dataclass
from typing import Any

from .._checks import at_least, checked, positive, setting
from ..backends.quantum_backend_interface import ExecutionResult, QuantumCircuit

logger = logging.getLogger(__name__)

__all__ = ["CircuitBatchManager", "CircuitJob"]

_HISTORY_SIZE = 1000


@dataclass
class CircuitJob:
    """One circuit submitted as a backend job."""

    job_id: str
    circuit: QuantumCircuit
    shots: int
    status: str
    submit_time: float
    complete_time: float | None = None
    result: ExecutionResult | None = None
    error: str | None = None


def _call_timeout(value: Any, name: str) -> float | None:
    """A per-call time-out: none or 0 takes the manager's own, anything else must be a finite
    number of seconds above 0 (NaN or an infinity would poll for ever, a negative one not at all)."""
    return None if value is None or value == 0 else positive(value, name)


class CircuitBatchManager:
    """Submits batches of circuits as polled jobs, or runs them concurrently.

    The settings are checked at every assignment, the constructor's and later ones: a NaN time-out
    or pause never ends a wait, and a pause of 0 or less polls without pause.
    """

    max_batch_size = setting(at_least(1))
    polling_interval = setting(positive)
    timeout = setting(positive)

    @checked(max_batch_size=int, polling_interval=float, timeout=float)
    def __init__(
        self,
        backend: Any,
        max_batch_size: int = 100,
        polling_interval: float = 0.5,
        timeout: float = 120.0,
    ) -> None:
        self.backend = backend
        self.max_batch_size = max_batch_size
        self.polling_interval = polling_interval
        self.timeout = timeout
        self._active_jobs: dict[str, CircuitJob] = {}
        self._completed_jobs: deque[CircuitJob] = deque(maxlen=_HISTORY_SIZE)
        self.total_circuits_submitted = 0
        self.total_circuits_completed = 0
        self.total_submission_time_ms = 0.0
        self.total_execution_time_ms = 0.0

    def _effective_timeout(self, timeout: float | None) -> float:
        return timeout if timeout else self.timeout

    @checked(circuits=list, shots=at_least(1), wait_for_results=bool, timeout=_call_timeout)
    async def execute_batch(
        self,
        circuits: list[QuantumCircuit],
        shots: int = 1000,
        wait_for_results: bool = True,
        timeout: float | None = None,
    ) -> list[Any]:
        if not circuits:
            return []
        start = time.time()
        limit = self._effective_timeout(timeout)
        if hasattr(self.backend, "submit_job_async"):
            results = await self._execute_batch_async(circuits, shots, wait_for_results, limit)
        else:
            results = await self._execute_batch_parallel(circuits, shots, limit)
        batch_time = (time.time() - start) * 1000
        n = len(circuits)
        logger.info(
            f"Batch execution complete: {n} circuits in {batch_time:.2f}ms "
            f"({batch_time / n:.2f}ms per circuit)"
        )
        return results

    # -- job path -------------------------------------------------------------------------------

    @checked(circuits=list, shots=at_least(1), wait_for_results=bool, timeout=positive)
    async def _execute_batch_async(
        self,
        circuits: list[QuantumCircuit],
        shots: int,
        wait_for_results: bool,
        timeout: float,
    ) -> list[Any]:
        start = time.time()
        n = len(circuits)
        job_ids: list[str] = []
        logger.debug(f"Submitting {n} circuits asynchronously...")
        for circuit in circuits:
            job_id = await self.backend.submit_job_async(circuit, shots)
            job_ids.append(job_id)
            self._active_jobs[job_id] = CircuitJob(job_id, circuit, shots, "submitted", time.time())
        submit_time = (time.time() - start) * 1000
        self.total_submission_time_ms += submit_time
        self.total_circuits_submitted += n
        logger.debug(f"Submitted {n} circuits in {submit_time:.2f}ms ({submit_time / n:.2f}ms per circuit)")
        if not wait_for_results:
            return job_ids
        return await self._poll_for_results(job_ids, timeout)

    async def _visit_job(self, job_id: str, outcomes: dict[str, Any], pending: set[str]) -> None:
        """One status check (and result fetch when completed) of one pending job."""
        backend = self.backend
        if hasattr(backend, "check_job_status"):
            status = await backend.check_job_status(job_id)
        else:
            status = "completed"
        if status == "completed":
            result = await backend.get_job_result(job_id)
            outcomes[job_id] = result
            pending.discard(job_id)
            record = self._active_jobs.pop(job_id, None)
            if record is not None:
                record.status = "completed"
                record.complete_time = time.time()
                record.result = result
                self._completed_jobs.append(record)
            self.total_circuits_completed += 1
        elif status == "failed":
            logger.error(f"Job {job_id} failed")
            pending.discard(job_id)
            record = self._active_jobs.get(job_id)
            if record is not None:
                record.status = "failed"
            outcomes[job_id] = None

    @checked(job_ids=list, timeout=positive)
    async def _poll_for_results(self, job_ids: list[str], timeout: float) -> list[ExecutionResult]:
        start = time.time()
        outcomes: dict[str, Any] = {}
        pending = set(job_ids)
        n = len(job_ids)
        logger.debug(f"Polling for {n} job results...")
        while pending:
            elapsed = time.time() - start
            if elapsed > timeout:
                logger.error(f"Polling timeout after {elapsed:.2f}s, {len(pending)}/{n} jobs still pending")
                raise TimeoutError(f"Batch execution timeout: {len(pending)} jobs incomplete")
            for job_id in list(pending):
                try:
                    await self._visit_job(job_id, outcomes, pending)
                except Exception as error:
                    logger.warning(f"Error checking job {job_id}: {error}")
                    if job_id not in outcomes:
                        outcomes[job_id] = None
                        pending.discard(job_id)
            if pending:
                await asyncio.sleep(self.polling_interval)
                if len(pending) < n:
                    logger.debug(f"Polling progress: {n - len(pending)}/{n} complete")
        poll_time = (time.time() - start) * 1000
        self.total_execution_time_ms += poll_time
        logger.debug(f"Polling complete: {n} results in {poll_time:.2f}ms")
        ordered = [outcomes.get(job_id) for job_id in job_ids]
        failed = sum(1 for outcome in ordered if outcome is None)
        if failed > 0:
            logger.error(f"{failed}/{n} jobs failed")
            raise RuntimeError(f"{failed} out of {n} jobs failed during execution")
        return ordered

    # -- direct path ----------------------------------------------------------------------------

    @checked(shots=at_least(1))
    async def _execute_single_circuit(self, circuit: QuantumCircuit, shots: int) -> ExecutionResult:
        return await self._run_circuit(circuit, shots)

    async def _run_circuit(self, circuit: QuantumCircuit, shots: int) -> ExecutionResult:
        """One direct run; the batch path calls it with the already-converted shot count."""
        try:
            result = await self.backend.execute_circuit(circuit, shots)
        except Exception as error:
            logger.error(f"Circuit execution failed: {error}")
            raise
        self.total_circuits_completed += 1
        return result

    @checked(circuits=list, shots=at_least(1), timeout=positive)
    async def _execute_batch_parallel(
        self, circuits: list[QuantumCircuit], shots: int, timeout: float
    ) -> list[ExecutionResult]:
        n = len(circuits)
        logger.debug(f"Executing {n} circuits in parallel (backend doesn't support async submission)")
        runs = [asyncio.ensure_future(self._run_circuit(c, shots)) for c in circuits]
        try:
            return await asyncio.wait_for(asyncio.gather(*runs), timeout)
        except TimeoutError:
            logger.error(f"Batch execution timeout after {timeout}s for {n} circuits")
            raise

    # -- single jobs, status, cancellation, statistics ------------------------------------------

    @checked(job_id=str, timeout=_call_timeout)
    async def wait_for_job(self, job_id: str, timeout: float | None = None) -> ExecutionResult:
        results = await self._poll_for_results([job_id], self._effective_timeout(timeout))
        return results[0]

    @checked(job_id=str)
    def get_job_status(self, job_id: str) -> str | None:
        record = self._active_jobs.get(job_id)
        if record is not None:
            return record.status
        for record in self._completed_jobs:
            if record.job_id == job_id:
                return record.status
        return None

    @checked(job_id=str)
    async def cancel_job(self, job_id: str) -> None:
        record = self._active_jobs.get(job_id)
        if record is None:
            return
        if hasattr(self.backend, "cancel_job"):
            await self.backend.cancel_job(job_id)
        record.status = "cancelled"
        self._active_jobs.pop(job_id, None)

    async def cancel_all(self) -> None:
        for job_id in list(self._active_jobs):
            await self.cancel_job(job_id)

    def get_stats(self) -> dict[str, Any]:
        submitted = self.total_circuits_submitted
        completed = self.total_circuits_completed
        avg_submission = self.total_submission_time_ms / submitted if submitted > 0 else 0
        avg_execution = self.total_execution_time_ms / completed if completed > 0 else 0
        return {
            "circuits_submitted": submitted,
            "circuits_completed": completed,
            "active_jobs": len(self._active_jobs),
            "total_submission_time_ms": self.total_submission_time_ms,
            "total_execution_time_ms": self.total_execution_time_ms,
            "avg_submission_ms": avg_submission,
            "avg_execution_ms": avg_execution,
            "avg_total_ms": avg_submission + avg_execution,
        }
