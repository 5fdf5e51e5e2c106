"""``AsyncQuantumExecutor``: non-blocking circuit submission with batching, job polling and a
result cache.

``submit`` answers each circuit with a future: at once from the result cache, or after one worker
task on the caller's event loop has sent it, in a batch of up to ``batch_size`` circuits, to a job
client and polled the job to its end. Circuits are keyed by content (``ResultCache.generate_key``:
the circuit's JSON form, else its pickle); a circuit that cannot be keyed runs uncached. A client
that offers ``check_circuit`` has each circuit checked on submission: a circuit it refuses fails
its own future with the reason and never joins a batch.

Every future ends: a job that completes resolves its futures in order (futures left without a
result fail), a job that fails fails them with the client's reason, a job cancelled or no longer
known fails them, and a job reported "running", or whose status or results cannot be fetched, more
than ``job_timeout`` (300) seconds after it was sent is cancelled and fails them with
``TimeoutError``, whether or not the cancellation succeeds. A job reported in a waiting status is
timed out the same way after ``wait_timeout`` (a day). Every client call is bounded: a send by
``job_timeout``, a status or results call by the job's remaining allowance and at most
``call_timeout`` (60 s), a cancellation by ``call_timeout``; a status or results call that runs out
counts as a failed query, a send that runs out fails its batch. Each job is polled on its own schedule: ``poll_interval`` (0.1 s) after it was sent, then
``poll_backoff`` (1.5) times longer each time its status is unchanged, up to ``max_poll_interval``
(2 s), and again from ``poll_interval`` when it changes. The timing attributes may be set per
executor.

``shutdown`` lets the worker drain and waits for it; a caller's time limit on ``shutdown`` does not
stop the worker, which goes on until every future has ended.
"""

from __future__ import annotations

import asyncio
import logging
import time
from collections import deque
from collections.abc import Awaitable, Callable
from dataclasses import dataclass
from typing import Any

from .._checks import at_least_one, checked, exactly
from .backend_client import IonQClient, SimulatorClient
from .result_cache import ResultCache

logger = logging.getLogger(__name__)

__all__ = ["AsyncQuantumExecutor", "JOB_TIMEOUT_SECONDS"]

JOB_TIMEOUT_SECONDS = 300.0
# A queued QPU job may legitimately wait hours; a day bounds a job its client never starts.
WAIT_TIMEOUT_SECONDS = 86400.0
POLL_INTERVAL_SECONDS = 0.1
# Growth of a job's polling interval while its status stays: gentler than doubling, so a job is
# seen done at most half its age late.
POLL_BACKOFF = 1.5
MAX_POLL_INTERVAL_SECONDS = 2.0
# Most one status, results or cancellation call may take; generous, as one IonQ results call
# fetches every circuit of the job in turn.
CALL_TIMEOUT_SECONDS = 60.0
# Statuses with which a client says a job has ended without results.
_ENDED = ("cancelled", "not_found")


class _NoAnswer(TimeoutError):
    """A client call cut off at its bound; ``overdue`` when the bound was the job's last allowance."""

    def __init__(self, message: str, overdue: bool = False) -> None:
        super().__init__(message)
        self.overdue = overdue


@dataclass
class _PollSchedule:
    """When a job in flight is next asked for its status (event-loop time), and the last answer."""

    due: float
    interval: float
    status: Any = None


def _backend_kwargs(value: Any, name: str) -> dict | None:
    return exactly(value, name, dict, allow_none=True)


class AsyncQuantumExecutor:
    """Batches circuits to a job client on the caller's event loop and caches their results."""

    # Timing in seconds; set on an executor to change it for that executor.
    poll_interval: float = POLL_INTERVAL_SECONDS
    poll_backoff: float = POLL_BACKOFF
    max_poll_interval: float = MAX_POLL_INTERVAL_SECONDS
    job_timeout: float = JOB_TIMEOUT_SECONDS
    wait_timeout: float = WAIT_TIMEOUT_SECONDS
    call_timeout: float = CALL_TIMEOUT_SECONDS

    @checked(backend=str, max_concurrent=int, batch_size=int, cache_size=int, backend_kwargs=_backend_kwargs)
    def __init__(
        self,
        backend: str = "simulator",
        max_concurrent: int = 100,
        batch_size: int = 20,
        cache_size: int = 1000,
        backend_kwargs: dict[str, Any] | None = None,
        backend_instance: Any = None,
    ) -> None:
        self.backend_name = backend
        # Below 1 nothing would ever be sent and every future would wait forever.
        self.max_concurrent = at_least_one(max_concurrent, "max_concurrent")
        self.batch_size = at_least_one(batch_size, "batch_size")
        at_least_one(cache_size, "cache_size")
        if not backend_kwargs:
            backend_kwargs = {}
        if backend_instance is not None and type(backend_instance).__name__ == "IonQHardwareBackend":
            from .ionq_adapter import IonQBackendClientAdapter

            logger.info("Automatically wrapping IonQHardwareBackend with async adapter")
            self.backend_client: Any = IonQBackendClientAdapter(backend_instance)
            self.backend_name = "ionq_hardware"
        elif backend_instance is not None:
            self.backend_client = backend_instance
            self.backend_name = getattr(backend_instance, "name", "custom")
        else:
            self.backend_client = self._create_backend_client(backend, backend_kwargs)
        self.cache = ResultCache(max_size=cache_size)
        self.pending_queue: deque[tuple[Any, asyncio.Future, str | None]] = deque()
        self.in_flight: dict[str, dict[str, Any]] = {}
        self._worker_task: asyncio.Task | None = None
        self._running = False
        self._polls: dict[str, _PollSchedule] = {}
        # Set to wake an idle worker (a new circuit, a shutdown); made by each worker on its loop.
        self._wake: asyncio.Event | None = None
        self.stats = {
            "total_submitted": 0,
            "total_completed": 0,
            "total_failed": 0,
            "cache_hits": 0,
            "cache_misses": 0,
        }

    def _create_backend_client(self, backend: str, kwargs: dict[str, Any]) -> Any:
        if backend == "simulator":
            return SimulatorClient(**dict(kwargs))
        if backend == "ionq":
            return IonQClient(**dict(kwargs))
        raise ValueError(f"Unknown backend: {backend}")

    @staticmethod
    def _cache_key(circuit: Any) -> str | None:
        """The circuit's content key, or none for a circuit that cannot be keyed (it runs uncached)."""
        try:
            return ResultCache.generate_key(circuit)
        except Exception as error:
            logger.debug(f"Circuit of type {type(circuit).__name__} runs uncached: {error}")
            return None

    async def submit(self, circuit: Any) -> asyncio.Future:
        """A future for the circuit's result: resolved at once on a cache hit, failed at once when
        the client refuses the circuit, else queued."""
        key = self._cache_key(circuit)
        cached = self.cache.get(key) if key is not None else None
        loop = asyncio.get_running_loop()
        future = loop.create_future()
        if cached is not None:
            self.stats["cache_hits"] += 1
            future.set_result(cached)
            return future
        self.stats["cache_misses"] += 1
        refusal = self._refusal(circuit)
        if refusal is not None:
            # Only this caller's circuit fails; the others of its batch would have failed with it.
            logger.warning(f"Circuit refused: {refusal}")
            future.set_exception(refusal)
            self.stats["total_failed"] += 1
            return future
        self.pending_queue.append((circuit, future, key))
        self.stats["total_submitted"] += 1
        self._wake_worker()
        if not self._running:
            await self._start_worker()
        return future

    def _refusal(self, circuit: Any) -> Exception | None:
        """Why the client cannot run the circuit, when it offers ``check_circuit`` and refuses it."""
        check = getattr(self.backend_client, "check_circuit", None)
        if check is None:
            return None
        try:
            check(circuit)
        except Exception as error:
            return error
        return None

    @checked(circuits=list)
    async def submit_batch(
        self, circuits: list, progress_callback: Callable[[int, int], Any] | None = None
    ) -> list[Any]:
        """Results in input order; ``progress_callback(done, total)`` after each, in input order."""
        futures = [await self.submit(circuit) for circuit in circuits]
        if progress_callback:
            results = []
            for future in futures:
                results.append(await future)
                progress_callback(len(results), len(futures))
            return results
        return list(await asyncio.gather(*futures))

    async def _start_worker(self) -> None:
        if self._worker_task is None or self._worker_task.done():
            self._running = True
            self._worker_task = asyncio.get_running_loop().create_task(self._worker())

    def _wake_worker(self) -> None:
        if self._wake is not None:
            self._wake.set()

    async def _worker(self) -> None:
        logger.info("AsyncQuantumExecutor worker started")
        self._wake = asyncio.Event()
        try:
            while self._running or self.pending_queue or self.in_flight:
                if self.pending_queue:
                    await self._process_pending_batch()
                if self.in_flight:
                    await self._poll_in_flight_jobs()
                await self._idle()
        except Exception as error:
            logger.error(f"Worker error: {error}", exc_info=True)
        finally:
            self._running = False
            logger.info("AsyncQuantumExecutor worker stopped")

    async def _idle(self) -> None:
        """Waits until a job is due for polling, a circuit is queued or a shutdown begins; only
        yields when a queued batch can be sent now."""
        if self.pending_queue and len(self.in_flight) < self.max_concurrent:
            await asyncio.sleep(0)
            return
        if not (self._running or self.pending_queue or self.in_flight):
            return
        delay = None
        if self.in_flight:
            loop = asyncio.get_running_loop()
            due = min((self._schedule(job_id).due for job_id in self.in_flight), default=loop.time())
            delay = max(0.0, due - loop.time())
        self._wake.clear()
        try:
            await asyncio.wait_for(self._wake.wait(), delay)
        except TimeoutError:
            pass

    async def _within(self, seconds: float, call: Callable[..., Awaitable[Any]], *args: Any) -> Any:
        """Awaits a client call for at most ``seconds``; ``_NoAnswer`` when it runs out."""
        try:
            async with asyncio.timeout(seconds) as scope:
                return await call(*args)
        except TimeoutError:
            if not scope.expired():
                raise  # the client's own error
            name = getattr(call, "__name__", "client call")
            raise _NoAnswer(f"{name} gave no answer within {seconds:.3g}s") from None

    async def _query(self, record: dict[str, Any], call: Callable[..., Awaitable[Any]], job_id: str) -> Any:
        """A status or results call, bounded by the job's remaining allowance as well."""
        remaining = self.job_timeout - (time.time() - record["submitted_at"])
        if 0 < remaining <= self.call_timeout:
            try:
                return await self._within(remaining, call, job_id)
            except _NoAnswer as error:
                error.overdue = True
                raise
        return await self._within(self.call_timeout, call, job_id)

    async def _process_pending_batch(self) -> None:
        if len(self.in_flight) >= self.max_concurrent:
            return
        entries = []
        for _ in range(min(self.batch_size, len(self.pending_queue))):
            if not self.pending_queue:
                break
            entries.append(self.pending_queue.popleft())
        if not entries:
            return
        circuits = [entry[0] for entry in entries]
        futures = [entry[1] for entry in entries]
        keys = [entry[2] for entry in entries]
        try:
            # A send may upload every circuit in turn; the job's whole allowance bounds it.
            job_id = await self._within(self.job_timeout, self.backend_client.submit_batch, circuits)
            self.in_flight[job_id] = {
                "circuits": circuits,
                "futures": futures,
                "cache_keys": keys,
                "submitted_at": time.time(),
            }
            loop = asyncio.get_running_loop()
            self._polls[job_id] = _PollSchedule(loop.time() + self.poll_interval, self.poll_interval)
            logger.debug(f"Submitted batch {job_id} with {len(circuits)} circuits")
        except asyncio.CancelledError:
            # The worker itself is being cancelled: the batch goes back to the head of the queue,
            # so the next worker sends it first and its futures still end.
            self.pending_queue.extendleft(reversed(entries))
            raise
        except Exception as error:
            logger.error(f"Batch submission failed: {error}")
            for future in futures:
                if not future.done():
                    future.set_exception(error)
            self.stats["total_failed"] += len(circuits)

    def _fail(self, record: dict[str, Any], error: BaseException) -> None:
        """Every unfinished future of the job gets the one error; all its futures count failed."""
        for future in record["futures"]:
            if not future.done():
                future.set_exception(error)
        self.stats["total_failed"] += len(record["futures"])

    def _complete(self, job_id: str, record: dict[str, Any], results: list) -> None:
        futures, keys = record["futures"], record["cache_keys"]
        for result, future, key in zip(results, futures, keys):
            if future.done():
                continue
            future.set_result(result)
            if key is not None:
                self.cache.put(key, result)
        delivered = min(len(results), len(futures))
        self.stats["total_completed"] += delivered
        if delivered < len(futures):
            shortfall = RuntimeError(
                f"Job {job_id} returned {len(results)} results for {len(futures)} circuits"
            )
            for future in futures[delivered:]:
                if not future.done():
                    future.set_exception(shortfall)
            self.stats["total_failed"] += len(futures) - delivered
            logger.error(str(shortfall))
            return
        logger.debug(f"Job {job_id} completed successfully")

    async def _fail_on_backend(self, job_id: str, record: dict[str, Any]) -> None:
        """Fails a job its client reports "failed", with the reason the client's results call gives."""
        message = f"Job {job_id} failed on backend"
        reason: Exception | None = None
        try:
            await self._query(record, self.backend_client.get_results, job_id)
        except Exception as error:
            reason = error
        if reason is not None:
            message = f"{message}: {reason}"
        failure = RuntimeError(message)
        failure.__cause__ = reason
        self._fail(record, failure)
        logger.error(f"Job {job_id} failed" + (f": {reason}" if reason is not None else ""))

    async def _time_out(self, job_id: str, record: dict[str, Any], elapsed: float) -> None:
        """Asks the client to cancel an overdue job, then fails it whatever the cancellation did."""
        logger.warning(f"Job {job_id} timeout after {elapsed:.1f}s")
        try:
            await self._within(self.call_timeout, self.backend_client.cancel_job, job_id)
        except Exception as error:
            logger.error(f"Error cancelling job {job_id}: {error}")
        self._fail(record, TimeoutError(f"Job {job_id} timeout"))

    def _schedule(self, job_id: str) -> _PollSchedule:
        schedule = self._polls.get(job_id)
        if schedule is None:  # a job put in flight from outside: due at once
            schedule = self._polls[job_id] = _PollSchedule(
                asyncio.get_running_loop().time(), self.poll_interval
            )
        return schedule

    def _reschedule(self, schedule: _PollSchedule, status: Any, answered: bool) -> None:
        """The next query waits longer than the last while nothing changes, up to the cap."""
        if answered and status != schedule.status:
            schedule.status = status
            schedule.interval = self.poll_interval
        else:
            schedule.interval = min(schedule.interval * self.poll_backoff, self.max_poll_interval)
        schedule.due = asyncio.get_running_loop().time() + schedule.interval

    async def _poll_in_flight_jobs(self) -> None:
        """Asks every job that is due for its status and settles the jobs that have ended."""
        finished: list[str] = []
        loop = asyncio.get_running_loop()
        for job_id, record in list(self.in_flight.items()):
            schedule = self._schedule(job_id)
            if schedule.due > loop.time():
                continue
            if await self._poll_job(job_id, record, schedule):
                finished.append(job_id)
        for job_id in finished:
            self.in_flight.pop(job_id, None)
            self._polls.pop(job_id, None)

    async def _poll_job(self, job_id: str, record: dict[str, Any], schedule: _PollSchedule) -> bool:
        """One status query and what follows from it; true when the job has ended."""
        querying = True
        try:
            status = await self._query(record, self.backend_client.get_status, job_id)
            self._reschedule(schedule, status, answered=True)
            if status == "completed":
                results = list(await self._query(record, self.backend_client.get_results, job_id))
                querying = False
                self._complete(job_id, record, results)
                return True
            querying = False
            if status == "failed":
                await self._fail_on_backend(job_id, record)
                return True
            if status in _ENDED:
                self._fail(record, RuntimeError(f"Job {job_id} ended with status {status}"))
                logger.error(f"Job {job_id} ended with status {status}")
                return True
            elapsed = time.time() - record["submitted_at"]
            limit = self.job_timeout if status == "running" else self.wait_timeout
            if elapsed > limit:
                await self._time_out(job_id, record, elapsed)
                return True
            return False
        except Exception as error:
            logger.error(f"Error polling job {job_id}: {error}")
            if not querying:
                return False
            self._reschedule(schedule, None, answered=False)
            elapsed = time.time() - record["submitted_at"]
            if elapsed > self.job_timeout or getattr(error, "overdue", False):
                await self._time_out(job_id, record, elapsed)
                return True
            return False

    async def shutdown(self) -> None:
        """Lets the worker send what is queued and poll what is in flight to the end, then returns.

        Neither any job nor the worker is cancelled, also when the caller stops waiting (a time
        limit on ``shutdown``): the worker goes on until every future has ended. Work left by a
        worker that ended early (cancelled, or after an error) is drained by a new one. The job
        client is not closed.
        """
        logger.info("Shutting down AsyncQuantumExecutor...")
        task = self._worker_task
        if (task is None or task.done()) and (self.pending_queue or self.in_flight):
            await self._start_worker()
        self._running = False
        self._wake_worker()
        if self._worker_task is not None:
            await asyncio.shield(self._worker_task)
        logger.info("AsyncQuantumExecutor shutdown complete")

    def get_stats(self) -> dict[str, Any]:
        cache = self.cache.stats()
        return {
            **self.stats,
            "pending_queue_size": len(self.pending_queue),
            "in_flight_jobs": len(self.in_flight),
            "cache_size": cache["size"],
            "cache_hit_rate": cache["hit_rate"],
        }
