import asyncio
import contextlib
import logging
import math
import random
import re
import types
from collections import deque

import numpy as np
import pytest

from orvessa.core import GateType, UnifiedCircuit
from orvessa.runtime.async_executor import AsyncQuantumExecutor
from orvessa.runtime.backend_client import IonQClient, SimulatorClient
from orvessa.runtime.ionq_adapter import IonQBackendClientAdapter
from orvessa.runtime.result_cache import ResultCache
from support import fake_ionq
from support.expectations import angled_circuit, cirq_expectations
from support.hardware_double import IonQHardwareBackend

MODULE = "orvessa.runtime.async_executor"
HANG = "hang"  # a status, result list or cancellation that never answers
# Guards the tests' own waits: reached only when a future never ends.
GUARD = 20


async def forever():
    await asyncio.get_running_loop().create_future()


class ScriptedClient:
    """A job client whose answers the test sets per job: a status text, an exception to raise or
    ``HANG`` (``status``), and the results a completed job gives (``results``, by default one text
    per circuit). ``polled`` is set at every status query. With ``gate`` set, ``submit_batch``
    waits for that event (``entered`` tells it has been called)."""

    name = "scripted"

    def __init__(self, first_status="running"):
        self.first_status = first_status
        self.batches: list[list] = []
        self.status: dict[str, object] = {}
        self.results: dict[str, object] = {}
        self.cancelled: list[str] = []
        self.cancel_error: Exception | None = None
        self.submit_error: Exception | None = None
        self.polled = asyncio.Event()
        self.sent = asyncio.Event()
        self.entered = asyncio.Event()
        self.gate: asyncio.Event | None = None

    async def submit_batch(self, circuits):
        self.entered.set()
        if self.gate is not None:
            await self.gate.wait()
        if self.submit_error is not None:
            raise self.submit_error
        job_id = f"job{len(self.batches)}"
        self.batches.append(list(circuits))
        self.status[job_id] = self.first_status
        self.sent.set()
        return job_id

    async def get_status(self, job_id):
        self.polled.set()
        value = self.status[job_id]
        if value == HANG:
            await forever()
        if isinstance(value, Exception):
            raise value
        return value

    async def get_results(self, job_id):
        value = self.results.get(job_id, [f"result of {c}" for c in self.batches[int(job_id[3:])]])
        if isinstance(value, str) and value == HANG:
            await forever()
        if isinstance(value, Exception):
            raise value
        return value

    async def cancel_job(self, job_id):
        self.cancelled.append(job_id)
        if self.cancel_error == HANG:
            await forever()
        if self.cancel_error is not None:
            raise self.cancel_error


async def passes(client, n=2):
    """Returns after the worker has queried statuses in ``n`` more cycles (a full pass at least)."""
    for _ in range(n):
        client.polled.clear()
        await asyncio.wait_for(client.polled.wait(), 30)


async def sent(client):
    await asyncio.wait_for(client.sent.wait(), 30)
    client.sent.clear()


def executor_over(client, timing=None, **settings):
    """An executor over the client that polls every few milliseconds, with other timing set."""
    executor = AsyncQuantumExecutor(backend_instance=client, **settings)
    for name, value in {"poll_interval": 0.001, "max_poll_interval": 0.004, **(timing or {})}.items():
        setattr(executor, name, value)
    return executor


def test_z_values_through_the_adapter_match_cirq_and_angles_key_apart():
    backend = IonQHardwareBackend()
    executor = AsyncQuantumExecutor(backend_instance=backend, batch_size=2)
    circuits = [
        angled_circuit([0.1, 0.5, 0.9]),
        angled_circuit([0.2, 0.5, 0.9]),
        angled_circuit([0.1, 0.5, 0.95]),
    ]

    async def main():
        results = await executor.submit_batch(circuits)
        again = await executor.submit(circuits[1])
        await executor.shutdown()
        return results, again

    results, again = asyncio.run(main())
    assert executor.backend_name == "ionq_hardware"
    assert isinstance(executor.backend_client, IonQBackendClientAdapter)
    assert (executor.backend_client.max_workers, executor.backend_client.shots) == (10, 1024)
    for circuit, result in zip(circuits, results):
        np.testing.assert_allclose(result["expectations"]["Z"], cirq_expectations(circuit, "Z"), atol=1e-9)
    assert len({tuple(r["expectations"]["Z"]) for r in results}) == 3
    assert again.done() and again.result() is results[1]
    stats = executor.get_stats()
    assert stats["cache_hits"] == 1 and stats["total_submitted"] == 3 and stats["total_completed"] == 3
    assert stats["cache_size"] == 3 and [len(call["circuits"]) for call in backend.calls] == [2, 1]


def test_the_simulator_client_by_name_gives_exact_values():
    executor = AsyncQuantumExecutor("simulator", backend_kwargs={"shots": 64})
    circuit = angled_circuit([0.4, 1.1, 2.0])

    async def main():
        result = await (await executor.submit(circuit))
        await executor.shutdown()
        return result

    result = asyncio.run(main())
    assert isinstance(executor.backend_client, SimulatorClient) and executor.backend_client.shots == 64
    for letter in "ZXY":
        np.testing.assert_allclose(
            result["expectations"][letter], cirq_expectations(circuit, letter), atol=1e-9
        )
    assert sum(result["counts"].values()) == 64


def test_construction_choices_and_refusals(monkeypatch):
    monkeypatch.setenv("IONQ_API_KEY", "k")
    assert isinstance(AsyncQuantumExecutor("ionq").backend_client, IonQClient)
    plain = AsyncQuantumExecutor(backend_kwargs={})
    assert plain.backend_client.shots == AsyncQuantumExecutor().backend_client.shots == 1024
    assert AsyncQuantumExecutor(max_concurrent=2.7, batch_size=5.9).batch_size == 5

    class Subclass(IonQHardwareBackend):
        pass

    instance = Subclass()
    executor = AsyncQuantumExecutor(backend="nonsense", backend_instance=instance)
    assert executor.backend_client is instance and executor.backend_name == "custom"
    assert executor_over(ScriptedClient()).backend_name == "scripted"
    with pytest.raises(ValueError, match="Unknown backend: IONQ"):
        AsyncQuantumExecutor("IONQ")
    for settings in ({"backend": 1}, {"backend_kwargs": [("shots", 1)]}, {"batch_size": "20"}):
        with pytest.raises(TypeError):
            AsyncQuantumExecutor(**settings)
    for name in ("batch_size", "max_concurrent", "cache_size"):
        with pytest.raises(ValueError, match=f"^{name} must be at least 1, got: 0$"):
            AsyncQuantumExecutor(**{name: 0})


def test_a_new_executor_reports_zeros():
    assert AsyncQuantumExecutor().get_stats() == {
        "total_submitted": 0,
        "total_completed": 0,
        "total_failed": 0,
        "cache_hits": 0,
        "cache_misses": 0,
        "pending_queue_size": 0,
        "in_flight_jobs": 0,
        "cache_size": 0,
        "cache_hit_rate": 0.0,
    }


def test_batches_go_out_in_queue_order_one_per_cycle():
    client = ScriptedClient(first_status="submitted")
    executor = executor_over(client, batch_size=20)
    circuits = [f"c{i}" for i in range(45)]

    async def main():
        futures = [await executor.submit(c) for c in circuits]
        while len(client.batches) < 3:
            await sent(client)
        assert executor.get_stats()["in_flight_jobs"] == 3
        for job_id in client.status:
            client.status[job_id] = "completed"
        return await asyncio.gather(*futures)

    results = asyncio.run(main())
    assert client.batches == [circuits[:20], circuits[20:40], circuits[40:]]
    assert results == [f"result of {c}" for c in circuits]


def test_no_batch_is_sent_while_max_concurrent_jobs_are_in_flight():
    client = ScriptedClient()
    executor = executor_over(client, max_concurrent=1, batch_size=1)

    async def main():
        first = await executor.submit("a")
        await sent(client)
        second = await executor.submit("b")
        await passes(client, 3)
        assert client.batches == [["a"]] and executor.get_stats()["pending_queue_size"] == 1
        client.status["job0"] = "completed"
        await sent(client)
        client.status["job1"] = "completed"
        return await first, await second

    assert asyncio.run(main()) == ("result of a", "result of b")


def test_progress_is_reported_in_input_order_and_an_empty_list_does_nothing():
    client = ScriptedClient(first_status="completed")
    executor = executor_over(client)
    seen = []

    async def main():
        assert await executor.submit_batch([], progress_callback=lambda *a: seen.append(a)) == []
        assert executor._worker_task is None
        return await executor.submit_batch(["x", "y", "z"], progress_callback=lambda *a: seen.append(a))

    assert asyncio.run(main()) == ["result of x", "result of y", "result of z"]
    assert seen == [(1, 3), (2, 3), (3, 3)]
    with pytest.raises(TypeError, match="circuits"):
        asyncio.run(executor.submit_batch(("x",)))


def test_the_same_circuit_twice_before_its_result_runs_twice():
    client = ScriptedClient(first_status="completed")
    executor = executor_over(client, batch_size=1)
    circuit = angled_circuit([0.3])

    async def main():
        return await executor.submit_batch([circuit, circuit])

    results = asyncio.run(main())
    assert len(client.batches) == 2 and results[0] == results[1]
    assert executor.get_stats()["cache_misses"] == 2


def test_a_none_result_is_cached_but_misses_and_uncacheable_circuits_run_uncached():
    client = ScriptedClient(first_status="completed")
    client.results = {"job0": [None], "job1": [None]}
    executor = executor_over(client)
    unpicklable = lambda: None  # noqa: E731 - neither JSON nor a pickle: no content key

    async def main():
        first = await executor.submit_batch(["x"])
        second = await executor.submit_batch(["x"])
        third = await executor.submit_batch([unpicklable])
        return first, second, third

    first, second, third = asyncio.run(main())
    assert first == second == [None] and third == ["result of " + str(unpicklable)]
    stats = executor.get_stats()
    assert (stats["cache_misses"], stats["cache_hits"], stats["total_submitted"]) == (3, 0, 3)
    assert stats["cache_size"] == 1 and stats["cache_hit_rate"] == 0.5  # the cache's own count


def test_a_caller_cancelled_future_is_skipped_but_counted_completed():
    client = ScriptedClient()
    executor = executor_over(client)

    async def main():
        futures = [await executor.submit(c) for c in ("a", "b")]
        await sent(client)
        futures[0].cancel()
        client.status["job0"] = "completed"
        return await futures[1]

    assert asyncio.run(main()) == "result of b"
    assert executor.cache.stats()["size"] == 1 and executor.get_stats()["total_completed"] == 2


@pytest.mark.parametrize(
    ("status", "message"),
    [
        ("failed", "Job job0 failed on backend"),
        ("cancelled", "Job job0 ended with status cancelled"),
        ("not_found", "Job job0 ended with status not_found"),
    ],
)
def test_jobs_that_end_without_results_fail_every_future(logs, status, message):
    client = ScriptedClient()
    executor = executor_over(client)

    async def main():
        futures = [await executor.submit(c) for c in ("a", "b")]
        await sent(client)
        client.status["job0"] = status
        return await asyncio.gather(*futures, return_exceptions=True)

    errors = asyncio.run(main())
    assert all(isinstance(e, RuntimeError) and str(e) == message for e in errors)
    assert errors[0] is errors[1]
    assert executor.get_stats()["total_failed"] == 2 and executor.in_flight == {}
    assert logs.records(logging.ERROR)


def test_fewer_results_than_circuits_fail_the_rest():
    client = ScriptedClient(first_status="completed")
    client.results = {"job0": iter(["only"])}
    executor = executor_over(client)

    async def main():
        futures = [await executor.submit(c) for c in ("a", "b", "c")]
        return await asyncio.gather(*futures, return_exceptions=True)

    first, *rest = asyncio.run(main())
    assert first == "only"
    assert all(str(e) == "Job job0 returned 1 results for 3 circuits" for e in rest)
    stats = executor.get_stats()
    assert (stats["total_completed"], stats["total_failed"], stats["cache_size"]) == (1, 2, 1)


def test_a_running_job_times_out_strictly_after_300_seconds(clock, logs):
    client = ScriptedClient()
    executor = executor_over(client)

    async def main():
        future = await executor.submit("a")
        await sent(client)
        record = executor.in_flight["job0"]
        assert record["submitted_at"] == clock.now
        record["submitted_at"] = clock.now - 300.0
        await passes(client)
        assert not future.done() and client.cancelled == []
        record["submitted_at"] = clock.now - 300.4
        return await asyncio.gather(future, return_exceptions=True)

    (error,) = asyncio.run(main())
    assert isinstance(error, TimeoutError) and str(error) == "Job job0 timeout"
    assert client.cancelled == ["job0"] and executor.get_stats()["total_failed"] == 1
    assert "Job job0 timeout after 300.4s" in logs.messages(logging.WARNING)


def test_waiting_jobs_are_untimed_until_they_report_running(clock):
    client = ScriptedClient(first_status="submitted")
    executor = executor_over(client)

    async def main():
        future = await executor.submit("a")
        await sent(client)
        executor.in_flight["job0"]["submitted_at"] = clock.now - 400
        await passes(client)
        assert not future.done()
        client.status["job0"] = "running"
        return await asyncio.gather(future, return_exceptions=True)

    (error,) = asyncio.run(main())
    assert isinstance(error, TimeoutError) and client.cancelled == ["job0"]


def test_an_overdue_job_that_cannot_be_cancelled_still_fails_once(clock, logs):
    client = ScriptedClient()
    client.cancel_error = ConnectionError("no route")
    executor = executor_over(client)

    async def main():
        future = await executor.submit("a")
        await sent(client)
        executor.in_flight["job0"]["submitted_at"] = clock.now - 301
        (error,) = await asyncio.wait_for(asyncio.gather(future, return_exceptions=True), GUARD)
        await asyncio.wait_for(executor.shutdown(), GUARD)
        return error

    error = asyncio.run(main())
    assert isinstance(error, TimeoutError) and str(error) == "Job job0 timeout"
    assert client.cancelled == ["job0"] and executor.in_flight == {}
    assert logs.messages(logging.WARNING) == ["Job job0 timeout after 301.0s"]
    assert logs.messages(logging.ERROR) == ["Error cancelling job job0: no route"]


@pytest.mark.parametrize("stage", ["status", "results"])
def test_queries_that_keep_failing_time_the_job_out(clock, logs, stage):
    client = ScriptedClient(first_status="completed")
    client.cancel_error = ConnectionError("cancel refused too")
    failure = ConnectionError("service down")
    if stage == "status":
        client.first_status = failure
    else:
        client.results["job0"] = failure
    executor = executor_over(client)

    async def main():
        future = await executor.submit("a")
        await sent(client)
        await passes(client)
        assert not future.done()  # before the limit the job is only polled again
        executor.in_flight["job0"]["submitted_at"] = clock.now - 300.5
        return await asyncio.gather(future, return_exceptions=True)

    (error,) = asyncio.run(main())
    assert isinstance(error, TimeoutError) and str(error) == "Job job0 timeout"
    assert client.cancelled == ["job0"] and executor.in_flight == {}
    assert "Error polling job job0: service down" in logs.messages(logging.ERROR)
    assert "Error cancelling job job0: cancel refused too" in logs.messages(logging.ERROR)


def test_a_failed_submission_fails_its_batch_and_the_executor_goes_on(logs):
    client = ScriptedClient(first_status="completed")
    client.submit_error = ConnectionError("rejected")
    executor = executor_over(client)

    async def main():
        failed = await asyncio.gather(await executor.submit("a"), return_exceptions=True)
        client.submit_error = None
        return failed, await executor.submit_batch(["b"])

    (error,), results = asyncio.run(main())
    assert error is client.submit_error or str(error) == "rejected"
    assert results == ["result of b"] and executor.get_stats()["total_failed"] == 1
    assert "Batch submission failed: rejected" in logs.messages(logging.ERROR)


def test_a_worker_error_stops_the_worker_and_the_next_submission_restarts_it(logs, monkeypatch):
    client = ScriptedClient(first_status="completed")
    executor = executor_over(client)

    async def broken():
        raise RuntimeError("worker broke")

    async def main():
        monkeypatch.setattr(executor, "_process_pending_batch", broken)
        first = await executor.submit("a")
        await executor._worker_task
        assert executor._running is False and executor.get_stats()["pending_queue_size"] == 1
        monkeypatch.undo()
        second = await executor.submit("b")
        return await first, await second

    assert asyncio.run(main()) == ("result of a", "result of b")
    assert "Worker error: worker broke" in logs.messages(logging.ERROR)
    assert client.batches == [["a", "b"]]


def test_shutdown_drains_queued_and_in_flight_work(logs):
    client = ScriptedClient(first_status="completed")
    executor = executor_over(client, batch_size=2)

    async def main():
        await executor.shutdown()
        futures = [await executor.submit(c) for c in "abcde"]
        await executor.shutdown()
        return futures

    futures = asyncio.run(main())
    assert all(f.done() for f in futures) and executor.get_stats()["total_completed"] == 5
    messages = logs.messages(logging.INFO)
    assert messages[:2] == ["Shutting down AsyncQuantumExecutor...", "AsyncQuantumExecutor shutdown complete"]
    assert messages[-2:] == ["AsyncQuantumExecutor worker stopped", "AsyncQuantumExecutor shutdown complete"]


@pytest.fixture
def ionq_services(monkeypatch):
    return fake_ionq.install_cirq_service(monkeypatch)


def test_a_status_lookup_error_is_retried_not_taken_as_a_failed_job(ionq_services, monkeypatch):
    lookups = []
    lookup = fake_ionq.FakeService.get_job

    def get_job_once_refused(service, job_id):
        lookups.append(job_id)
        if len(lookups) == 1:
            raise ConnectionError("HTTP 429")
        return lookup(service, job_id)

    monkeypatch.setattr(fake_ionq.FakeService, "get_job", get_job_once_refused)
    executor = executor_over(IonQClient(api_key="k", shots=1000))
    circuit = angled_circuit([0.4, 1.0, 2.2])

    async def main():
        return await asyncio.wait_for(asyncio.gather(await executor.submit(circuit)), GUARD)

    (result,) = asyncio.run(main())
    # The stand-in service gives exact probabilities, truncated to whole counts of 1000 shots.
    np.testing.assert_allclose(result["expectations"]["Z"], cirq_expectations(circuit, "Z"), atol=8 / 1000)
    assert len(lookups) >= 2 and executor.get_stats()["total_failed"] == 0


def test_polls_back_off_while_the_status_stays_and_start_over_when_it_changes():
    client = ScriptedClient(first_status="submitted")
    executor = AsyncQuantumExecutor(backend_instance=client)
    defaults = (
        executor.poll_interval,
        executor.poll_backoff,
        executor.max_poll_interval,
        executor.job_timeout,
    )
    assert defaults == (0.1, 1.5, 2.0, 300.0)
    executor.poll_interval, executor.poll_backoff, executor.max_poll_interval = 0.01, 2.0, 0.08
    script = ["submitted"] * 6 + ["running"] * 2 + ["completed"]
    times, intervals = [], []

    async def get_status(job_id):
        times.append(asyncio.get_running_loop().time())
        intervals.append(executor._polls[job_id].interval)  # the wait that led to this query
        return script[min(len(times), len(script)) - 1]

    client.get_status = get_status

    async def main():
        return await asyncio.wait_for(await executor.submit("a"), GUARD)

    assert asyncio.run(main()) == "result of a"
    gaps = np.diff(times)
    # While "submitted": each wait is twice the one before, up to the cap (a wait never ends early).
    assert np.all(gaps[:5] >= 0.99 * np.array([0.01, 0.02, 0.04, 0.08, 0.08]))
    assert intervals[1:7] == [0.01, 0.02, 0.04, 0.08, 0.08, 0.08]
    # The first "running" answer starts the interval over.
    assert intervals[7:] == [0.01, 0.02] and len(times) == len(script)


@pytest.mark.parametrize("stage", ["status", "results", "cancel"])
def test_a_client_call_that_never_returns_counts_as_a_failed_query(logs, stage):
    client = ScriptedClient()
    executor = executor_over(client, batch_size=1, timing={"job_timeout": 0.6, "call_timeout": 0.1})

    async def main():
        first = await executor.submit("a")
        await sent(client)
        if stage == "status":
            client.status["job0"] = HANG
        elif stage == "results":
            client.results["job0"] = HANG
            client.status["job0"] = "completed"
        else:
            client.cancel_error = HANG
        client.first_status = "completed"
        second = await executor.submit("b")
        outcomes = await asyncio.wait_for(asyncio.gather(first, second, return_exceptions=True), GUARD)
        await asyncio.wait_for(executor.shutdown(), GUARD)
        return outcomes

    error, result = asyncio.run(main())
    assert result == "result of b" and client.batches == [["a"], ["b"]]
    assert isinstance(error, TimeoutError) and str(error) == "Job job0 timeout"
    assert executor.in_flight == {} and executor.get_stats()["total_failed"] == 1
    if stage != "cancel":
        assert any(m.startswith("Error polling job job0: ") for m in logs.messages(logging.ERROR))


def gated(**settings):
    """A client whose jobs complete at once but whose sends wait at its gate, and an executor over it."""
    client = ScriptedClient(first_status="completed")
    client.gate = asyncio.Event()
    return client, executor_over(client, **settings)


async def held(executor, client, *circuits):
    """The circuits' futures, once the client's send has begun and waits at its gate."""
    futures = [await executor.submit(c) for c in circuits]
    await asyncio.wait_for(client.entered.wait(), GUARD)
    return futures


async def cancel_worker(executor):
    executor._worker_task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await executor._worker_task


def test_a_bounded_shutdown_leaves_the_worker_to_finish():
    client, executor = gated()

    async def main():
        (future,) = await held(executor, client, "a")
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(executor.shutdown(), 0.01)
        client.gate.set()
        result = await asyncio.wait_for(future, GUARD)
        await asyncio.wait_for(executor.shutdown(), GUARD)
        return result

    assert asyncio.run(main()) == "result of a" and client.batches == [["a"]]


def test_a_send_cut_short_by_cancellation_goes_back_to_the_head_of_the_queue():
    client, executor = gated(batch_size=1)

    async def main():
        first, second = await held(executor, client, "a", "b")
        await cancel_worker(executor)
        assert [entry[0] for entry in executor.pending_queue] == ["a", "b"]
        client.gate.set()
        third = await executor.submit("c")
        return await asyncio.wait_for(asyncio.gather(first, second, third), GUARD)

    assert asyncio.run(main()) == ["result of a", "result of b", "result of c"]
    assert client.batches == [["a"], ["b"], ["c"]]


def unbound_circuit():
    return UnifiedCircuit(2).add_gate(GateType.RY, [0], parameters={"angle": "theta"})


def nan_circuit():
    return UnifiedCircuit(2).add_gate(GateType.RX, [1], parameters={"angle": math.nan})


@pytest.mark.parametrize(
    ("make_client", "wide", "widths", "atol"),
    [
        # The simulator client's values are exact; the QPU stand-in samples 100 shots (5 sigma).
        (lambda: SimulatorClient(shots=100), 31, "1 to 30 qubits, got 31", 1e-9),
        (lambda: IonQClient(api_key="k", target="qpu.test", shots=100), 12, "12 qubits.*at most 11", 0.5),
        # The hardware adapter knows no qubit limit; its stand-in's counts are exact weights.
        (lambda: IonQBackendClientAdapter(IonQHardwareBackend()), None, None, 1e-9),
    ],
)
def test_a_circuit_the_client_cannot_run_fails_only_its_callers_future(
    ionq_services, make_client, wide, widths, atol
):
    good = [angled_circuit([0.3, 0.7, 1.9]), angled_circuit([1.3, 0.2, 2.9])]
    bad = {"'theta' is unbound": unbound_circuit(), r"angle nan is not finite": nan_circuit()}
    if wide is not None:
        bad[widths] = UnifiedCircuit(wide).add_gate(GateType.H, [0])
    executor = executor_over(make_client(), batch_size=10)

    async def main():
        futures = [await executor.submit(c) for c in [good[0], *bad.values(), good[1]]]
        outcomes = await asyncio.wait_for(asyncio.gather(*futures, return_exceptions=True), GUARD)
        await executor.shutdown()
        return outcomes

    first, *refused, last = asyncio.run(main())
    for circuit, result in zip(good, (first, last)):
        np.testing.assert_allclose(result["expectations"]["Z"], cirq_expectations(circuit, "Z"), atol=atol)
    for cause, error in zip(bad, refused):
        assert isinstance(error, ValueError) and re.search(cause, str(error))
    stats = executor.get_stats()
    assert (stats["total_submitted"], stats["total_completed"], stats["total_failed"]) == (2, 2, len(bad))


def test_a_job_that_fails_on_the_backend_carries_the_clients_reason():
    backend = IonQHardwareBackend(fail=RuntimeError("trap lost"))
    executor = AsyncQuantumExecutor(backend_instance=backend, batch_size=2)
    executor.poll_interval = 0.001

    async def main():
        futures = [await executor.submit(angled_circuit([a])) for a in (0.1, 0.2)]
        return await asyncio.wait_for(asyncio.gather(*futures, return_exceptions=True), GUARD)

    errors = asyncio.run(main())
    assert errors[0] is errors[1] and isinstance(errors[0], RuntimeError)
    assert re.fullmatch(r"Job (\S+) failed on backend: Job \1 failed: trap lost", str(errors[0]))


class FlakyClient:
    """Jobs answer "running" for a few status queries, then "completed" ("failed" for one job in
    ten); one job in five never gets past "running". A status query raises 10 % of the time and
    never returns 3 % of the time, and a result fetch raises 10 % of the time. Every choice comes
    from one seeded generator."""

    def __init__(self, seed: int) -> None:
        self.rng = random.Random(seed)
        self.jobs: dict[str, dict] = {}
        self.sent: list[str] = []

    async def submit_batch(self, circuits):
        if self.rng.random() < 0.2:
            await asyncio.sleep(0.002)
        job_id = f"job{len(self.jobs)}"
        fate = {3: "failed", 1: "stuck", 6: "stuck"}.get(len(self.jobs) % 10, "completed")
        self.jobs[job_id] = {"circuits": list(circuits), "left": self.rng.randint(0, 4), "fate": fate}
        self.sent.extend(circuits)
        return job_id

    async def get_status(self, job_id):
        draw = self.rng.random()
        if draw < 0.03:
            await forever()
        if draw < 0.13:
            raise ConnectionError("HTTP 429")
        job = self.jobs[job_id]
        if job["left"] or job["fate"] == "stuck":
            job["left"] = max(job["left"] - 1, 0)
            return "running"
        return job["fate"]

    async def get_results(self, job_id):
        job = self.jobs[job_id]
        if job["fate"] == "failed":
            raise RuntimeError(f"Job {job_id} failed: device fault")
        if self.rng.random() < 0.1:
            raise ConnectionError("connection reset")
        return [f"result of {c}" for c in job["circuits"]]

    async def cancel_job(self, job_id):
        pass


@pytest.mark.parametrize("bounded_shutdown", [False, True])
@pytest.mark.parametrize("seed", range(25))
def test_soak_every_future_ends_once_whatever_call_hangs(seed, bounded_shutdown):
    client = FlakyClient(seed)
    # Small allowances, and the default 60 s call bound: a call made for a job past its allowance,
    # or one call that never returns, would hold every other job for a minute.
    timing = {"poll_interval": 0.002, "max_poll_interval": 0.02, "job_timeout": 0.15}
    executor = executor_over(client, batch_size=3, max_concurrent=6, timing=timing)
    assert executor.call_timeout == 60.0
    circuits = [[f"c{caller}-{i}" for i in range(8)] for caller in range(8)]
    futures: dict[str, asyncio.Future] = {}
    endings: dict[str, int] = {}
    halfway = asyncio.Event()

    async def caller(names):
        for name in names:
            future = await executor.submit(name)
            future.add_done_callback(lambda _, name=name: endings.__setitem__(name, endings.get(name, 0) + 1))
            futures[name] = future
            if len(futures) == 32:
                halfway.set()
            await asyncio.sleep(client.rng.choice([0, 0, 0.001]))

    async def shutdown_halfway():
        await halfway.wait()
        if bounded_shutdown:
            with contextlib.suppress(TimeoutError):
                await asyncio.wait_for(executor.shutdown(), 0.005)

    async def main():
        await asyncio.gather(*(caller(names) for names in circuits), shutdown_halfway())
        await executor.shutdown()
        return await asyncio.gather(*futures.values(), return_exceptions=True)

    outcomes = dict(zip(futures, asyncio.run(asyncio.wait_for(main(), GUARD))))
    names = [name for names in circuits for name in names]
    assert sorted(outcomes) == sorted(names) and endings == dict.fromkeys(names, 1)
    assert sorted(client.sent) == sorted(names)  # each circuit went out in exactly one job
    job_of = {c: job_id for job_id, job in client.jobs.items() for c in job["circuits"]}
    for name, outcome in outcomes.items():
        job_id = job_of[name]
        fate = client.jobs[job_id]["fate"]
        if isinstance(outcome, TimeoutError):
            assert str(outcome) == f"Job {job_id} timeout"
        elif fate == "failed":
            assert re.fullmatch(
                rf"Job {job_id} failed on backend: Job {job_id} failed: device fault", str(outcome)
            )
        else:
            assert fate == "completed" and outcome == f"result of {name}"
    stats = executor.get_stats()
    assert stats["total_completed"] + stats["total_failed"] == len(names)
    assert (stats["pending_queue_size"], stats["in_flight_jobs"]) == (0, 0)


def test_a_job_left_waiting_beyond_the_wait_limit_is_cancelled_and_failed(clock):
    client = ScriptedClient(first_status="queued")
    executor = executor_over(client)
    assert executor.wait_timeout == 86400.0

    async def main():
        future = await executor.submit("a")
        await sent(client)
        executor.in_flight["job0"]["submitted_at"] = clock.now - 86400.0
        await passes(client)
        assert not future.done()
        executor.in_flight["job0"]["submitted_at"] = clock.now - 86400.5
        return await asyncio.wait_for(asyncio.gather(future, return_exceptions=True), GUARD)

    (error,) = asyncio.run(main())
    assert isinstance(error, TimeoutError) and str(error) == "Job job0 timeout"
    assert client.cancelled == ["job0"]


def test_shutdown_drains_what_a_cancelled_worker_left():
    client, executor = gated()

    async def main():
        (future,) = await held(executor, client, "a")
        await cancel_worker(executor)
        client.gate.set()
        await asyncio.wait_for(executor.shutdown(), GUARD)
        return future

    future = asyncio.run(main())
    assert future.result() == "result of a" and client.batches == [["a"]]


class PlainClient:
    """A job client kept in plain maps, with no asyncio objects, so any event loop may drive it:
    a new job answers ``first_status`` until the test sets its status."""

    name = "plain"

    def __init__(self):
        self.batches: list[list] = []
        self.status: dict[str, str] = {}
        self.first_status = "running"

    async def submit_batch(self, circuits):
        job_id = f"job{len(self.batches)}"
        self.batches.append(list(circuits))
        self.status[job_id] = self.first_status
        return job_id

    async def get_status(self, job_id):
        return self.status[job_id]

    async def get_results(self, job_id):
        return [f"result of {c}" for c in self.batches[int(job_id[3:])]]

    async def cancel_job(self, job_id):
        pass


async def until(condition, limit=GUARD):
    """Yields to the loop until the condition holds (a test failure after ``limit`` seconds)."""
    deadline = asyncio.get_running_loop().time() + limit
    while not condition():
        assert asyncio.get_running_loop().time() < deadline, "condition never held"
        await asyncio.sleep(0.001)


@pytest.mark.parametrize("first_loop_closed", [False, True])
@pytest.mark.parametrize("next_call", ["submit", "shutdown"])
def test_a_second_event_loop_takes_over_queued_and_in_flight_work(first_loop_closed, next_call):
    client = PlainClient()
    executor = executor_over(client, batch_size=1)
    first_loop = asyncio.new_event_loop()

    async def on_the_first_loop():
        early = await executor.submit("a")
        early.add_done_callback(lambda _: None)  # a callback its own loop, once closed, cannot run
        await until(lambda: client.batches)
        return early, await executor.submit("b")  # the loop stops with "b" queued or just sent

    early, late = first_loop.run_until_complete(on_the_first_loop())
    if first_loop_closed:
        first_loop.close()
    client.status = dict.fromkeys(client.status, "completed")
    client.first_status = "completed"

    async def on_the_second_loop():
        if next_call == "submit":
            future = await executor.submit("c")
            assert await asyncio.wait_for(future, GUARD) == "result of c"
        await asyncio.wait_for(executor.shutdown(), GUARD)

    asyncio.run(on_the_second_loop())
    assert (early.result(), late.result()) == ("result of a", "result of b")
    sent = sorted(c for batch in client.batches for c in batch)
    assert sent == (["a", "b", "c"] if next_call == "submit" else ["a", "b"])
    assert (executor.pending_queue, executor.in_flight, executor._running) == (deque(), {}, False)
    if not first_loop_closed:
        # The replaced worker, should its loop run again, leaves the executor as it is.
        first_loop.run_until_complete(asyncio.sleep(0.01))
        assert (executor.pending_queue, executor.in_flight, executor._running) == (deque(), {}, False)
        first_loop.close()


def test_a_poll_a_replaced_worker_left_unstarted_does_nothing_when_its_loop_runs_again():
    client = PlainClient()
    executor = executor_over(client)
    first_loop = asyncio.new_event_loop()
    poll = executor._poll_in_flight_jobs

    async def poll_then_stop():
        await poll()
        if executor._worker_state.polls:  # a poll task made, not yet started
            asyncio.get_running_loop().stop()

    executor._poll_in_flight_jobs = poll_then_stop
    future = first_loop.run_until_complete(executor.submit("a"))
    first_loop.run_forever()
    del executor._poll_in_flight_jobs
    client.status["job0"] = "completed"
    asyncio.run(asyncio.wait_for(executor.shutdown(), GUARD))
    first_loop.run_until_complete(asyncio.sleep(0.01))  # the left poll runs, then is cancelled
    first_loop.close()
    stats = executor.get_stats()
    assert future.result() == "result of a" and client.batches == [["a"]]
    assert (stats["total_completed"], stats["total_failed"]) == (1, 0)


def controlled(kind, angle=None):
    circuit = UnifiedCircuit(3).add_gate(GateType.H, [0])
    parameters = None if angle is None else {"angle": angle}
    if kind in (GateType.CCX, GateType.CSWAP):
        return circuit.add_gate(kind, [0, 1, 2])
    return circuit.add_gate(kind, [2], controls=[0], parameters=parameters)


def test_a_gate_the_ionq_serializer_refuses_fails_only_its_caller_before_any_cloud_job(ionq_services):
    from orvessa.backends.ionq_hardware import IonQHardwareBackend as HardwareBackend

    executor = executor_over(HardwareBackend(api_key="k"), batch_size=10)
    good = [angled_circuit([0.3, 0.7, 1.9]), angled_circuit([1.3, 0.2, 2.9])]
    bad = [controlled(GateType.CCX), controlled(GateType.CSWAP), controlled(GateType.RY, 0.4)]

    async def main():
        futures = [await executor.submit(c) for c in [good[0], *bad, good[1]]]
        outcomes = await asyncio.wait_for(asyncio.gather(*futures, return_exceptions=True), GUARD)
        await asyncio.wait_for(executor.shutdown(), GUARD)
        return outcomes

    first, *refused, last = asyncio.run(main())
    for circuit, result in zip(good, (first, last)):  # 1024 sampled shots: within 5 sigma
        np.testing.assert_allclose(result["expectations"]["Z"], cirq_expectations(circuit, "Z"), atol=0.16)
    for error, gate in zip(refused, ("TOFFOLI", "CSWAP", "CRy")):
        assert isinstance(error, ValueError) and re.search(
            f"{gate}.*cannot be serialized by IonQ", str(error)
        )
    # Only the two good circuits reached the service, in one batch.
    assert len(ionq_services[0].created) == 2
    stats = executor.get_stats()
    assert (stats["total_submitted"], stats["total_completed"], stats["total_failed"]) == (2, 2, 3)


@pytest.mark.parametrize(
    ("make_client", "prepare"),
    [
        (lambda: IonQClient(api_key="k"), "_runnable"),
        (lambda: IonQBackendClientAdapter(IonQHardwareBackend()), "_sendable"),
    ],
)
def test_a_circuit_is_prepared_once_on_its_way_to_the_client(
    ionq_services, monkeypatch, make_client, prepare
):
    client = make_client()
    names = []
    original = getattr(client, prepare)

    def counted(circuit, name):
        names.append(name)
        return original(circuit, name)

    monkeypatch.setattr(client, prepare, counted)
    executor = executor_over(client, batch_size=10)
    circuits = [angled_circuit([0.4, 1.2]), angled_circuit([2.1, 0.3])]

    async def main():
        futures = [await executor.submit(c) for c in circuits]
        return await asyncio.wait_for(asyncio.gather(*futures), GUARD)

    results = asyncio.run(main())
    for circuit, result in zip(circuits, results):  # 1024 sampled shots: within 5 sigma
        np.testing.assert_allclose(result["expectations"]["Z"], cirq_expectations(circuit, "Z"), atol=0.16)
    assert names == ["circuit", "circuit"]


def test_a_layer_circuit_naming_a_qubit_outside_it_fails_only_its_caller():
    backend = IonQHardwareBackend()
    executor = executor_over(backend, batch_size=10)
    good_layer = types.SimpleNamespace(
        n_qubits=2,
        gates=[{"type": "RY", "qubit": 1, "param": "t"}, {"type": "CNOT", "control": 1, "target": 0}],
        parameters={"t": 0.8},
    )
    bad_layer = types.SimpleNamespace(n_qubits=2, gates=[{"type": "X", "qubit": 2}], parameters={})
    plain = angled_circuit([0.5, 1.5])
    reference = UnifiedCircuit(2).add_gate(GateType.RY, [1], parameters={"angle": 0.8})
    reference.add_gate(GateType.CNOT, [1, 0])

    async def main():
        futures = [await executor.submit(c) for c in (good_layer, bad_layer, plain)]
        return await asyncio.wait_for(asyncio.gather(*futures, return_exceptions=True), GUARD)

    layer_result, error, plain_result = asyncio.run(main())
    np.testing.assert_allclose(
        layer_result["expectations"]["Z"], cirq_expectations(reference, "Z"), atol=1e-9
    )
    np.testing.assert_allclose(plain_result["expectations"]["Z"], cirq_expectations(plain, "Z"), atol=1e-9)
    assert isinstance(error, ValueError) and str(error) == "Qubit indices must be in range [0, 2)"
    assert [len(call["circuits"]) for call in backend.calls] == [2]


@pytest.mark.parametrize("n_qubits", [19, 28, 30])
def test_a_circuit_too_large_for_the_memory_left_fails_only_its_caller(monkeypatch, n_qubits):
    from orvessa.backends import _simulator_runs

    monkeypatch.setattr(_simulator_runs, "available_memory", lambda: 3 << 20)  # 3 MiB
    executor = executor_over(SimulatorClient(shots=100), batch_size=10)
    small = [angled_circuit([0.2, 0.9]), angled_circuit([1.1, 2.3])]
    wide = UnifiedCircuit(n_qubits).add_gate(GateType.H, [0])

    async def main():
        futures = [await executor.submit(c) for c in (small[0], wide, small[1])]
        return await asyncio.wait_for(asyncio.gather(*futures, return_exceptions=True), GUARD)

    first, error, last = asyncio.run(main())
    for circuit, result in zip(small, (first, last)):
        np.testing.assert_allclose(result["expectations"]["Z"], cirq_expectations(circuit, "Z"), atol=1e-9)
    assert isinstance(error, MemoryError)
    assert re.fullmatch(
        rf"a {n_qubits}-qubit engine state needs [\d.]+ MiB; 3\.0 MiB of memory is left", str(error)
    )


class AngleClient(PlainClient):
    """A client of its own (no preparation) that reads each circuit's first angle only when its
    results are asked for: Z = cos(angle). Its jobs complete at once."""

    def __init__(self):
        super().__init__()
        self.first_status = "completed"

    async def get_results(self, job_id):
        circuits = self.batches[int(job_id[3:])]
        return [{"expectations": {"Z": [math.cos(c.gates[0].parameters["angle"])]}} for c in circuits]


@pytest.mark.parametrize(
    "make_executor",
    [
        lambda: AsyncQuantumExecutor("simulator", backend_kwargs={"shots": 64}),
        lambda: AsyncQuantumExecutor(backend_instance=IonQHardwareBackend()),
        lambda: AsyncQuantumExecutor(backend_instance=AngleClient()),
    ],
)
def test_a_circuit_changed_after_submission_runs_and_is_cached_as_submitted(make_executor):
    executor = make_executor()
    executor.poll_interval = 0.001

    def ry(angle):
        return UnifiedCircuit(1).add_gate(GateType.RY, [0], parameters={"angle": angle})

    async def main():
        circuit = ry(0.0)
        future = await executor.submit(circuit)
        circuit.gates[0].parameters["angle"] = math.pi  # before the worker sends it
        first = await asyncio.wait_for(future, GUARD)
        fresh = await asyncio.wait_for(await executor.submit(ry(0.0)), GUARD)
        flipped = await asyncio.wait_for(await executor.submit(ry(math.pi)), GUARD)
        await executor.shutdown()
        return first, fresh, flipped

    first, fresh, flipped = asyncio.run(main())
    assert first["expectations"]["Z"] == pytest.approx([1.0]) and fresh is first
    assert flipped["expectations"]["Z"] == pytest.approx([-1.0])


def set_on_executor(name):
    return lambda value: setattr(AsyncQuantumExecutor(), name, value)


NUMERIC_SETTINGS = [
    *(
        (lambda value, name=name: AsyncQuantumExecutor(**{name: value}), name)
        for name in ("max_concurrent", "batch_size", "cache_size")
    ),
    *(
        (set_on_executor(name), name)
        for name in (
            "poll_interval",
            "poll_backoff",
            "max_poll_interval",
            "job_timeout",
            "wait_timeout",
            "call_timeout",
        )
    ),
    (lambda value: IonQBackendClientAdapter(IonQHardwareBackend(), max_workers=value), "max_workers"),
    (lambda value: IonQBackendClientAdapter(IonQHardwareBackend(), shots=value), "shots"),
    (lambda value: SimulatorClient(shots=value), "shots"),
    (lambda value: IonQClient(api_key="k", shots=value), "shots"),
    (lambda value: ResultCache(max_size=value), "max_size"),
]


@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf, 0, -2])
@pytest.mark.parametrize(("make", "name"), NUMERIC_SETTINGS)
def test_every_numeric_setting_refuses_nan_infinities_zero_and_negatives(make, name, value):
    with pytest.raises(ValueError, match=rf"\b{name}\b"):
        make(value)


def test_text_given_as_a_str_subclass_is_taken(ionq_services):
    text = np.str_
    executor = AsyncQuantumExecutor(text("simulator"), backend_kwargs={"shots": 16})
    assert isinstance(executor.backend_client, SimulatorClient) and type(executor.backend_name) is str
    ionq = IonQClient(api_key=text("k"), target=text("simulator"))
    adapter = IonQBackendClientAdapter(IonQHardwareBackend())
    cache = ResultCache()
    cache.put(text("key"), 1)
    assert cache.get(text("key")) == 1 and text("key") in cache

    async def main():
        answers = []
        for client in (executor.backend_client, ionq, adapter):
            job_id = text(await client.submit_batch([angled_circuit([0.4])]))
            answers.append(await client.get_status(job_id))
            await client.cancel_job(job_id)
        return answers

    assert all(isinstance(answer, str) for answer in asyncio.run(main()))


def test_a_job_past_its_allowance_is_timed_out_without_another_status_call(clock):
    client = ScriptedClient()
    executor = executor_over(client, batch_size=1)
    queries = []
    ask = client.get_status

    async def get_status(job_id):
        queries.append(job_id)
        return await ask(job_id)

    client.get_status = get_status

    async def main():
        future = await executor.submit("a")
        await sent(client)
        await passes(client)  # answered "running"
        client.status["job0"] = HANG  # a call now would hold for the default 60 s
        asked = len(queries)
        executor.in_flight["job0"]["submitted_at"] = clock.now - 301
        (error,) = await asyncio.wait_for(asyncio.gather(future, return_exceptions=True), GUARD)
        return error, len(queries) - asked

    error, later_queries = asyncio.run(main())
    assert isinstance(error, TimeoutError) and str(error) == "Job job0 timeout"
    assert later_queries == 0 and client.cancelled == ["job0"]


def test_a_status_call_that_hangs_holds_only_its_own_job():
    client = ScriptedClient()
    executor = executor_over(client, batch_size=1)  # default bounds: 60 s a call, 300 s a job

    async def main():
        stuck = await executor.submit("a")
        await sent(client)
        client.status["job0"] = HANG
        await passes(client, 1)  # job0's status call has begun, and never returns
        client.first_status = "completed"
        later = await executor.submit("b")
        result = await asyncio.wait_for(later, GUARD)
        return stuck.done(), result

    stuck_done, result = asyncio.run(main())
    assert result == "result of b" and not stuck_done
