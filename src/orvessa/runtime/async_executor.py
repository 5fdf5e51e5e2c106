"""``AsyncQuantumExecutor``: non-blocking circuit submission with batching, job polling and a
result cache.

``submit`` answers each circuit with a future: at once from the result cache, or after one worker
task on the caller's event loop has sent it, in a batch of up to ``batch_size`` circuits, to a job
client and polled the job to its end. Circuits are keyed by content (``ResultCache.generate_key``:
the circuit's JSON form, else its pickle) and copied on submission: the job runs, and the cache
keeps, what was submitted, whatever the caller does to its circuit later (a circuit that cannot be
keyed, or copied, runs uncached). A client that offers ``prepare_circuit`` (or ``check_circuit``)
has each circuit checked on submission, the way its route will send it: a circuit it refuses fails
its own future with the reason and never joins a batch.

Every future ends: a job that completes resolves its futures in order (futures left without a
result fail), a job that fails fails them with the client's reason, a job cancelled or no longer
known fails them, and a job reported "running", or whose status or results cannot be fetched, more
than ``job_timeout`` (300) seconds after it was sent is cancelled and fails them with
``TimeoutError``, whether or not the cancellation succeeds. A job reported in a waiting status is
timed out the same way after ``wait_timeout`` (a day). A job past its allowance is timed out
without another status call. Every client call is bounded: a send by ``job_timeout``, a status or
results call by the job's remaining allowance and at most ``call_timeout`` (60 s), a cancellation
by ``call_timeout``; a status or results call that runs out counts as a failed query, a send that
runs out fails its batch. Each job is polled in its own task, so a call that hangs holds only its
own job; batches are sent one at a time, in queue order, while the jobs in flight go on being
polled. Each job is polled on its own schedule: ``poll_interval`` (0.1 s) after it was sent, then
``poll_backoff`` (1.5) times longer each time its status is unchanged, up to ``max_poll_interval``
(2 s), and again from ``poll_interval`` when it changes. The timing settings may be set per
executor; each is checked when set.

The worker runs on the event loop that started it. A submission or ``shutdown`` on another loop
(after ``run_until_complete`` on one loop and then another, say) starts a new worker there, which
takes over what is queued and in flight; futures of a loop that has since closed are still
resolved, though nothing can await them any more. ``shutdown`` lets the worker drain and waits for
it; a caller's time limit on ``shutdown`` does not stop the worker, which goes on until every
future has ended.
"""

from __future__ import annotations

import asyncio
import copy
import logging
import time
from collections import deque
from collections.abc import Awaitable, Callable
from dataclasses import dataclass, field
from typing import Any

from .._checks import as_text, at_least_one, checked, exactly, finite, positive, setting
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

Entry = tuple[Any, asyncio.Future, str | None]


class _NoAnswer(TimeoutError):
    """A client call cut off at its bound, or not made at all; ``overdue`` when the bound was the
    job's last allowance."""

    def __init__(self, message: str, overdue: bool = False) -> None:
        super().__init__(message)
        self.overdue = overdue


@dataclass
class _PollSchedule:
    """When a job in flight is next asked for its status (event-loop time), the last answer,
    whether it has been asked at all, and whether its allowance is ``job_timeout`` (not asked yet,
    last answer "running", or a failed query) rather than ``wait_timeout`` (a waiting status)."""

    due: float
    interval: float
    status: Any = None
    asked: bool = False
    timed: bool = True


@dataclass
class _Worker:
    """One worker task and the work it has under way, all on one event loop."""

    loop: asyncio.AbstractEventLoop
    wake: asyncio.Event
    task: asyncio.Task | None = None
    # Entries taken from the queue for the batch being sent, until the send has returned.
    sending: list[Entry] | None = None
    send_task: asyncio.Task | None = None
    # Job identifier -> the task asking that job's status now.
    polls: dict[str, asyncio.Task] = field(default_factory=dict)

    def alive(self) -> bool:
        return self.task is not None and not self.task.done()


def _backend_kwargs(value: Any, name: str) -> dict | None:
    return exactly(value, name, dict, allow_none=True)


def _growth(value: Any, name: str) -> float:
    """A growth factor: finite and at least 1 (1 keeps the interval as it is)."""
    number = finite(value, name)
    if number < 1:
        raise ValueError(f"Argument '{name}' must be a finite number of at least 1, got {value}")
    return number


def _cancel(task: asyncio.Task) -> None:
    """Cancels a task on its own event loop: at once on the running loop, else when its loop next
    runs. A task of a loop that has closed can never run again: it is left to be collected, without
    the warning for a pending task."""
    loop = task.get_loop()
    try:
        running = asyncio.get_running_loop()
    except RuntimeError:
        running = None
    if loop is running:
        task.cancel()
    elif not loop.is_closed():
        loop.call_soon_threadsafe(task.cancel)
    else:
        task._log_destroy_pending = False


def _resolve(future: asyncio.Future, result: Any = None, error: BaseException | None = None) -> None:
    """Ends a future that has not ended. A future of an event loop that has since closed still
    takes its outcome; the callbacks waiting on it can never run, and are dropped."""
    if future.done():
        return
    try:
        if error is None:
            future.set_result(result)
        else:
            future.set_exception(error)
    except RuntimeError:
        if not future.done() or not future.get_loop().is_closed():
            raise
        logger.debug("A future of a closed event loop was resolved; its callbacks cannot run")


class AsyncQuantumExecutor:
    """Batches circuits to a job client on the caller's event loop and caches their results."""

    # Timing in seconds, checked at every assignment; set on an executor to change it for that one.
    poll_interval = setting(positive)
    poll_backoff = setting(_growth)
    max_poll_interval = setting(positive)
    job_timeout = setting(positive)
    wait_timeout = setting(positive)
    call_timeout = setting(positive)

    @checked(
        backend=as_text, max_concurrent=int, batch_size=int, cache_size=int, backend_kwargs=_backend_kwargs
    )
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
        self.pending_queue: deque[Entry] = deque()
        self.in_flight: dict[str, dict[str, Any]] = {}
        self._worker_task: asyncio.Task | None = None
        self._running = False
        self._worker_state: _Worker | None = None
        self._polls: dict[str, _PollSchedule] = {}
        self.poll_interval = POLL_INTERVAL_SECONDS
        self.poll_backoff = POLL_BACKOFF
        self.max_poll_interval = MAX_POLL_INTERVAL_SECONDS
        self.job_timeout = JOB_TIMEOUT_SECONDS
        self.wait_timeout = WAIT_TIMEOUT_SECONDS
        self.call_timeout = CALL_TIMEOUT_SECONDS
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
        try:
            sendable, key = self._taken(circuit, key)
        except Exception as refusal:
            # Only this caller's circuit fails; the others of its batch would have failed with it.
            logger.warning(f"Circuit refused: {refusal}")
            future.set_exception(refusal)
            self.stats["total_failed"] += 1
            return future
        self.pending_queue.append((sendable, future, key))
        self.stats["total_submitted"] += 1
        await self._start_worker()
        self._wake_worker()
        return future

    def _taken(self, circuit: Any, key: str | None) -> tuple[Any, str | None]:
        """What is sent for a circuit, and its cache key: a form taken now, so the job runs, and the
        cache keeps, the content keyed here, whatever the caller does to its circuit later; then the
        client's own preparation, which refuses with the reason a circuit it cannot send. The form
        is the client's prepared one when the client takes it at the call (``prepare_takes_copy``),
        else a copy; a circuit that cannot be copied is sent as it stands and runs uncached."""
        prepare = getattr(self.backend_client, "prepare_circuit", None)
        if prepare is not None and getattr(self.backend_client, "prepare_takes_copy", False):
            return prepare(circuit), key
        try:
            snapshot = copy.deepcopy(circuit)
        except Exception as error:
            logger.debug(
                f"Circuit of type {type(circuit).__name__} cannot be copied; it runs uncached: {error}"
            )
            snapshot, key = circuit, None
        if prepare is not None:
            return prepare(snapshot), key
        check = getattr(self.backend_client, "check_circuit", None)
        if check is not None:
            check(snapshot)
        return snapshot, key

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
        """Starts a worker on the running loop unless one is alive there; a worker alive on another
        loop (which no longer runs it) is replaced, and its work taken over."""
        loop = asyncio.get_running_loop()
        current = self._worker_state
        if current is not None and current.alive():
            if current.loop is loop:
                return
            self._abandon(current)
        self._running = True
        worker = _Worker(loop=loop, wake=asyncio.Event())
        self._worker_state = worker
        worker.task = self._worker_task = loop.create_task(self._worker(worker))

    def _abandon(self, worker: _Worker) -> None:
        """Gives up a worker whose event loop is not the running one: the batch it was sending goes
        back to the head of the queue, its polls are dropped (the jobs stay in flight) and its
        tasks are cancelled on their loop, should that loop run again."""
        logger.warning(
            "AsyncQuantumExecutor worker belongs to another event loop; a worker on this one takes "
            "over its queued and in-flight work"
        )
        self._release(worker)
        for schedule in self._polls.values():
            schedule.due = 0.0  # every job in flight is asked at once on the new loop
        _cancel(worker.task)

    def _release(self, worker: _Worker) -> None:
        """Puts back what a worker had under way: the batch being sent to the head of the queue;
        its send and its polls are cancelled, and the jobs stay in flight."""
        if worker.sending is not None:
            self.pending_queue.extendleft(reversed(worker.sending))
            worker.sending = None
        tasks = [task for task in (worker.send_task, *worker.polls.values()) if task is not None]
        worker.send_task, worker.polls = None, {}
        for task in tasks:
            _cancel(task)

    def _wake_worker(self) -> None:
        worker = self._worker_state
        if worker is not None and worker.loop is asyncio.get_running_loop():
            worker.wake.set()

    async def _worker(self, worker: _Worker) -> None:
        logger.info("AsyncQuantumExecutor worker started")
        try:
            while self._worker_state is worker and (
                self._running or self.pending_queue or self.in_flight or worker.send_task is not None
            ):
                if self.pending_queue:
                    await self._process_pending_batch()
                if self.in_flight:
                    await self._poll_in_flight_jobs()
                await self._idle(worker)
        except Exception as error:
            logger.error(f"Worker error: {error}", exc_info=True)
        finally:
            if self._worker_state is worker:
                self._release(worker)
                self._running = False
            logger.info("AsyncQuantumExecutor worker stopped")

    async def _idle(self, worker: _Worker) -> None:
        """Waits until a job not being polled is due, a send or poll ends, a circuit is queued or a
        shutdown begins; only yields when a queued batch can be sent now."""
        if self.pending_queue and worker.send_task is None and len(self.in_flight) < self.max_concurrent:
            await asyncio.sleep(0)
            return
        if not (self._running or self.pending_queue or self.in_flight or worker.send_task is not None):
            return
        delay = None
        waiting = [job_id for job_id in self.in_flight if job_id not in worker.polls]
        if waiting:
            loop = asyncio.get_running_loop()
            delay = max(0.0, min(self._schedule(job_id).due for job_id in waiting) - loop.time())
        worker.wake.clear()
        try:
            async with asyncio.timeout(delay):
                await worker.wake.wait()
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

    def _deadline(self, record: dict[str, Any], schedule: _PollSchedule) -> float:
        """Wall-clock end of the job's allowance, by what its last query said."""
        limit = self.job_timeout if schedule.timed else self.wait_timeout
        return record["submitted_at"] + limit

    async def _query(self, deadline: float, call: Callable[..., Awaitable[Any]], job_id: str) -> Any:
        """A status or results call, bounded by the job's remaining allowance as well (nothing left:
        only an answer given at once counts)."""
        remaining = max(deadline - time.time(), 0.0)
        if remaining <= self.call_timeout:
            try:
                return await self._within(remaining, call, job_id)
            except _NoAnswer as error:
                error.overdue = True
                raise
        return await self._within(self.call_timeout, call, job_id)

    async def _process_pending_batch(self) -> None:
        """Takes the next batch from the queue and starts sending it, unless a send is under way or
        ``max_concurrent`` jobs are in flight."""
        worker = self._worker_state
        if worker is None or worker.send_task is not None:
            return
        if len(self.in_flight) >= self.max_concurrent:
            return
        entries = []
        for _ in range(min(self.batch_size, len(self.pending_queue))):
            if not self.pending_queue:
                break
            entries.append(self.pending_queue.popleft())
        if not entries:
            return
        worker.sending = entries
        worker.send_task = worker.loop.create_task(self._send(worker, entries))

    async def _send(self, worker: _Worker, entries: list[Entry]) -> None:
        """Sends one batch as a job and puts it in flight; a send that fails fails the batch."""
        circuits = [entry[0] for entry in entries]
        futures = [entry[1] for entry in entries]
        keys = [entry[2] for entry in entries]
        try:
            # A send may upload every circuit in turn; the job's whole allowance bounds it.
            job_id = await self._within(self.job_timeout, self.backend_client.submit_batch, circuits)
        except asyncio.CancelledError:
            # The send was cut short: unless its worker already put the batch back, it goes back
            # to the head of the queue, so the next worker sends it first and its futures still end.
            if worker.sending is entries:
                self.pending_queue.extendleft(reversed(entries))
                worker.sending = None
            raise
        except Exception as error:
            if worker.sending is entries:
                worker.sending = None
                logger.error(f"Batch submission failed: {error}")
                for future in futures:
                    _resolve(future, error=error)
                self.stats["total_failed"] += len(circuits)
        else:
            if worker.sending is not entries:
                # Its worker was replaced meanwhile, and the batch went back to the queue to be sent
                # again: this job would run it twice.
                logger.warning(f"Job {job_id} was sent by a replaced worker; cancelling it")
                try:
                    await self._within(self.call_timeout, self.backend_client.cancel_job, job_id)
                except Exception as error:
                    logger.error(f"Error cancelling job {job_id}: {error}")
                return
            worker.sending = None
            self.in_flight[job_id] = {
                "circuits": circuits,
                "futures": futures,
                "cache_keys": keys,
                "submitted_at": time.time(),
            }
            loop = asyncio.get_running_loop()
            self._polls[job_id] = _PollSchedule(loop.time() + self.poll_interval, self.poll_interval)
            logger.debug(f"Submitted batch {job_id} with {len(circuits)} circuits")
        finally:
            if worker.send_task is asyncio.current_task():
                worker.send_task = None
            if not worker.loop.is_closed():
                worker.wake.set()

    def _fail(self, record: dict[str, Any], error: BaseException) -> None:
        """Every unfinished future of the job gets the one error; all its futures count failed."""
        for future in record["futures"]:
            _resolve(future, error=error)
        self.stats["total_failed"] += len(record["futures"])

    def _complete(self, job_id: str, record: dict[str, Any], results: list) -> None:
        futures, keys = record["futures"], record["cache_keys"]
        for result, future, key in zip(results, futures, keys):
            if future.done():
                continue
            _resolve(future, result)
            if key is not None:
                self.cache.put(key, result)
        delivered = min(len(results), len(futures))
        self.stats["total_completed"] += delivered
        if delivered < len(futures):
            shortfall = RuntimeError(
                f"Job {job_id} returned {len(results)} results for {len(futures)} circuits"
            )
            for future in futures[delivered:]:
                _resolve(future, error=shortfall)
            self.stats["total_failed"] += len(futures) - delivered
            logger.error(str(shortfall))
            return
        logger.debug(f"Job {job_id} completed successfully")

    async def _fail_on_backend(
        self, worker: _Worker, job_id: str, record: dict[str, Any], deadline: float
    ) -> bool:
        """Fails a job its client reports "failed", with the reason the client's results call gives;
        false when its worker was replaced meanwhile (the new one handles the job)."""
        message = f"Job {job_id} failed on backend"
        reason: Exception | None = None
        try:
            await self._query(deadline, self.backend_client.get_results, job_id)
        except Exception as error:
            reason = error
        if self._worker_state is not worker:
            return False
        if reason is not None:
            message = f"{message}: {reason}"
        failure = RuntimeError(message)
        failure.__cause__ = reason
        self._fail(record, failure)
        logger.error(f"Job {job_id} failed" + (f": {reason}" if reason is not None else ""))
        return True

    async def _time_out(self, worker: _Worker, job_id: str, record: dict[str, Any], elapsed: float) -> bool:
        """Asks the client to cancel an overdue job, then fails it whatever the cancellation did;
        false when its worker was replaced meanwhile (the new one handles the job)."""
        logger.warning(f"Job {job_id} timeout after {elapsed:.1f}s")
        try:
            await self._within(self.call_timeout, self.backend_client.cancel_job, job_id)
        except Exception as error:
            logger.error(f"Error cancelling job {job_id}: {error}")
        if self._worker_state is not worker:
            return False
        self._fail(record, TimeoutError(f"Job {job_id} timeout"))
        return True

    def _schedule(self, job_id: str) -> _PollSchedule:
        schedule = self._polls.get(job_id)
        if schedule is None:  # a job put in flight from outside: due at once
            schedule = self._polls[job_id] = _PollSchedule(
                asyncio.get_running_loop().time(), self.poll_interval
            )
        return schedule

    def _reschedule(self, schedule: _PollSchedule, status: Any, answered: bool) -> None:
        """The next query waits longer than the last while nothing changes, up to the cap."""
        schedule.asked = True
        schedule.timed = not answered or status == "running"
        if answered and status != schedule.status:
            schedule.status = status
            schedule.interval = self.poll_interval
        else:
            schedule.interval = min(schedule.interval * self.poll_backoff, self.max_poll_interval)
        schedule.due = asyncio.get_running_loop().time() + schedule.interval

    async def _poll_in_flight_jobs(self) -> None:
        """Starts a status query, each in its own task, for every job that is due and not already
        being asked; a query that hangs holds only its own job."""
        worker = self._worker_state
        loop = asyncio.get_running_loop()
        for job_id, record in list(self.in_flight.items()):
            if job_id in worker.polls:
                continue
            schedule = self._schedule(job_id)
            if schedule.due > loop.time():
                continue
            worker.polls[job_id] = loop.create_task(self._poll_task(worker, job_id, record, schedule))

    async def _poll_task(
        self, worker: _Worker, job_id: str, record: dict[str, Any], schedule: _PollSchedule
    ) -> None:
        try:
            ended = await self._poll_job(worker, job_id, record, schedule)
        finally:
            if worker.polls.get(job_id) is asyncio.current_task():
                del worker.polls[job_id]
            if not worker.loop.is_closed():
                worker.wake.set()
        if ended and self._worker_state is worker:
            self.in_flight.pop(job_id, None)
            self._polls.pop(job_id, None)

    async def _poll_job(
        self, worker: _Worker, job_id: str, record: dict[str, Any], schedule: _PollSchedule
    ) -> bool:
        """One status query and what follows from it; true when the job has ended. A job already
        past its allowance (by what it last answered) is timed out without a query. Nothing is
        settled, or asked, for a worker that has been replaced (its poll may still start, should
        its loop run again): the new worker asks again."""
        if self._worker_state is not worker:
            return False
        deadline = self._deadline(record, schedule)
        elapsed = time.time() - record["submitted_at"]
        if schedule.asked and elapsed > deadline - record["submitted_at"]:
            return await self._time_out(worker, job_id, record, elapsed)
        querying = True
        try:
            status = await self._query(deadline, self.backend_client.get_status, job_id)
            if self._worker_state is not worker:
                return False
            self._reschedule(schedule, status, answered=True)
            if status == "completed":
                results = list(await self._query(deadline, self.backend_client.get_results, job_id))
                if self._worker_state is not worker:
                    return False
                querying = False
                self._complete(job_id, record, results)
                return True
            querying = False
            if status == "failed":
                return await self._fail_on_backend(worker, job_id, record, deadline)
            if status in _ENDED:
                self._fail(record, RuntimeError(f"Job {job_id} ended with status {status}"))
                logger.error(f"Job {job_id} ended with status {status}")
                return True
            elapsed = time.time() - record["submitted_at"]
            limit = self.job_timeout if status == "running" else self.wait_timeout
            if elapsed > limit:
                return await self._time_out(worker, job_id, record, elapsed)
            return False
        except Exception as error:
            if self._worker_state is not worker:
                return False
            logger.error(f"Error polling job {job_id}: {error}")
            if not querying:
                return False
            self._reschedule(schedule, None, answered=False)
            elapsed = time.time() - record["submitted_at"]
            if elapsed > self.job_timeout or getattr(error, "overdue", False):
                return await self._time_out(worker, job_id, record, elapsed)
            return False

    async def shutdown(self) -> None:
        """Lets the worker send what is queued and poll what is in flight to the end, then returns.

        Neither any job nor the worker is cancelled, also when the caller stops waiting (a time
        limit on ``shutdown``): the worker goes on until every future has ended. Work left by a
        worker that ended early (cancelled, or after an error) or that belongs to another event
        loop is drained by a new one. The job client is not closed.
        """
        logger.info("Shutting down AsyncQuantumExecutor...")
        current = self._worker_state
        elsewhere = current is not None and current.alive() and current.loop is not asyncio.get_running_loop()
        task = self._worker_task
        if elsewhere or ((task is None or task.done()) and (self.pending_queue or self.in_flight)):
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
