import asyncio
import logging

import numpy as np
import pytest

from orvessa.runtime.async_executor import AsyncQuantumExecutor
from orvessa.runtime.backend_client import IonQClient, SimulatorClient
from orvessa.runtime.ionq_adapter import IonQBackendClientAdapter
from support.expectations import angled_circuit, cirq_expectations
from support.hardware_double import IonQHardwareBackend

MODULE = "orvessa.runtime.async_executor"


class ScriptedClient:
    """A job client whose answers the test sets per job: a status text or an exception to raise
    (``status``), and the results a completed job gives (``results``, by default one text per
    circuit). ``polled`` is set at every status query."""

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

    async def submit_batch(self, circuits):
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
        if isinstance(value, Exception):
            raise value
        return value

    async def get_results(self, job_id):
        value = self.results.get(job_id, [f"result of {c}" for c in self.batches[int(job_id[3:])]])
        if isinstance(value, Exception):
            raise value
        return value

    async def cancel_job(self, job_id):
        self.cancelled.append(job_id)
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


def executor_over(client, **settings):
    return AsyncQuantumExecutor(backend_instance=client, **settings)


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


def test_a_failing_cancellation_is_retried_on_the_next_pass(clock, logs):
    client = ScriptedClient()
    client.cancel_error = ConnectionError("no route")
    executor = executor_over(client)

    async def main():
        future = await executor.submit("a")
        await sent(client)
        executor.in_flight["job0"]["submitted_at"] = clock.now - 301
        await passes(client, 3)
        assert not future.done() and len(client.cancelled) >= 2
        client.cancel_error = None
        return await asyncio.gather(future, return_exceptions=True)

    (error,) = asyncio.run(main())
    assert isinstance(error, TimeoutError)
    assert "Error polling job job0: no route" in logs.messages(logging.ERROR)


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
