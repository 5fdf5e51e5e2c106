"""``AsyncQuantumExecutor``: non-blocking circuit submission with batching, job polling and a
result cache.

``submit`` answers each circuit with a future: at once from the result cache, or after one worker
task on the caller's event loop has sent it, in a batch of up to ``batch_size`` circuits, to a job
client and polled the job to its end. Circuits are keyed by content (``ResultCache.generate_key``:
the circuit's JSON form, else its pickle); a circuit that cannot be keyed runs uncached.

Every future ends: a job that completes resolves its futures in order (futures left without a
result fail), a job that fails, is cancelled or is no longer known fails them, and a job reported
"running", or whose status or results cannot be fetched, more than 300 seconds after it was sent
is cancelled and fails them with ``TimeoutError``. Jobs in a waiting status are not timed.
"""

from __future__ import annotations

import asyncio
import logging
import time
from collections import deque
from collections.abc import Callable
from typing import Any

from .._checks import at_least_one, checked, exactly
from .backend_client import IonQClient, SimulatorClient
from .result_cache import ResultCache

logger = logging.getLogger(__name__)

__all__ = ["AsyncQuantumExecutor", "JOB_TIMEOUT_SECONDS"]

JOB_TIMEOUT_SECONDS = 300.0
_CYCLE_SECONDS = 0.01
# Statuses with which a client says a job has ended without results.
_ENDED = ("cancelled", "not_found")


def _backend_kwargs(value: Any, name: str) -> dict | None:
    return exactly(value, name, dict, allow_none=True)


class AsyncQuantumExecutor:
    """Batches circuits to a job client on the caller's event loop and caches their results."""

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
        """A future for the circuit's result: resolved at once on a cache hit, else queued."""
        key = self._cache_key(circuit)
        cached = self.cache.get(key) if key is not None else None
        loop = asyncio.get_running_loop()
        future = loop.create_future()
        if cached is not None:
            self.stats["cache_hits"] += 1
            future.set_result(cached)
            return future
        self.stats["cache_misses"] += 1
        self.pending_queue.append((circuit, future, key))
        self.stats["total_submitted"] += 1
        if not self._running:
            await self._start_worker()
        return future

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

    async def _worker(self) -> None:
        logger.info("AsyncQuantumExecutor worker started")
        try:
            while self._running or self.pending_queue or self.in_flight:
                if self.pending_queue:
                    await self._process_pending_batch()
                if self.in_flight:
                    await self._poll_in_flight_jobs()
                await asyncio.sleep(_CYCLE_SECONDS)
        except Exception as error:
            logger.error(f"Worker error: {error}", exc_info=True)
        finally:
            self._running = False
            logger.info("AsyncQuantumExecutor worker stopped")

    async def _process_pending_batch(self) -> None:
        if len(self.in_flight) >= self.max_concurrent:
            return
        circuits, futures, keys = [], [], []
        for _ in range(min(self.batch_size, len(self.pending_queue))):
            if not self.pending_queue:
                break
            circuit, future, key = self.pending_queue.popleft()
            circuits.append(circuit)
            futures.append(future)
            keys.append(key)
        if not circuits:
            return
        try:
            job_id = await self.backend_client.submit_batch(circuits)
            self.in_flight[job_id] = {
                "circuits": circuits,
                "futures": futures,
                "cache_keys": keys,
                "submitted_at": time.time(),
            }
            logger.debug(f"Submitted batch {job_id} with {len(circuits)} circuits")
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

    async def _time_out(self, job_id: str, record: dict[str, Any], elapsed: float) -> None:
        """Cancels an overdue job whose status or results could not be fetched, and fails it even
        when the cancellation fails too."""
        logger.warning(f"Job {job_id} timeout after {elapsed:.1f}s")
        try:
            await self.backend_client.cancel_job(job_id)
        except Exception as error:
            logger.error(f"Error cancelling job {job_id}: {error}")
        self._fail(record, TimeoutError(f"Job {job_id} timeout"))

    async def _poll_in_flight_jobs(self) -> None:
        finished: list[str] = []
        for job_id, record in list(self.in_flight.items()):
            # A failing status query or result fetch may time the job out; a failing cancellation
            # of a running job is retried on the next pass.
            querying = True
            try:
                status = await self.backend_client.get_status(job_id)
                if status == "completed":
                    results = list(await self.backend_client.get_results(job_id))
                    querying = False
                    self._complete(job_id, record, results)
                    finished.append(job_id)
                elif status == "failed":
                    querying = False
                    self._fail(record, RuntimeError(f"Job {job_id} failed on backend"))
                    finished.append(job_id)
                    logger.error(f"Job {job_id} failed")
                elif status == "running":
                    elapsed = time.time() - record["submitted_at"]
                    if elapsed > JOB_TIMEOUT_SECONDS:
                        querying = False
                        logger.warning(f"Job {job_id} timeout after {elapsed:.1f}s")
                        await self.backend_client.cancel_job(job_id)
                        self._fail(record, TimeoutError(f"Job {job_id} timeout"))
                        finished.append(job_id)
                elif status in _ENDED:
                    querying = False
                    self._fail(record, RuntimeError(f"Job {job_id} ended with status {status}"))
                    finished.append(job_id)
                    logger.error(f"Job {job_id} ended with status {status}")
            except Exception as error:
                logger.error(f"Error polling job {job_id}: {error}")
                elapsed = time.time() - record["submitted_at"]
                if querying and job_id not in finished and elapsed > JOB_TIMEOUT_SECONDS:
                    await self._time_out(job_id, record, elapsed)
                    finished.append(job_id)
        for job_id in finished:
            self.in_flight.pop(job_id, None)

    async def shutdown(self) -> None:
        """Lets the worker send what is queued and poll what is in flight to the end, then returns.

        Neither the worker nor any job is cancelled, and the job client is not closed.
        """
        logger.info("Shutting down AsyncQuantumExecutor...")
        self._running = False
        if self._worker_task is not None:
            await self._worker_task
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
