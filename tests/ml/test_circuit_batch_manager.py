import asyncio

import pytest

from orvessa.backends.backend_manager import MockQuantumBackend
from orvessa.backends.quantum_backend_interface import ExecutionResult, QuantumCircuit
from orvessa.ml.circuit_batch_manager import CircuitBatchManager, CircuitJob

MODULE = "orvessa.ml.circuit_batch_manager"


def circuits(n):
    return [QuantumCircuit(1, metadata={"index": i}) for i in range(n)]


def result_for(circuit, shots):
    return ExecutionResult({"0": shots}, {"0": 1.0}, shots, {"index": circuit.metadata["index"]})


class JobBackend:
    """Offers job coroutines. ``script`` maps a circuit index to the statuses its job reports, one
    per check (the last one repeats); ``"raise"`` makes the check raise. Without a script a job
    completes at its first check."""

    def __new__(cls, *args, with_status=True, with_cancel=True, **kwargs):
        # Leave out the optional job operations by making a subclass that hides them.
        hidden = {
            name
            for name, keep in (("check_job_status", with_status), ("cancel_job", with_cancel))
            if not keep
        }
        if hidden:
            cls = type("PartialJobBackend", (cls,), {"__getattribute__": _hiding(hidden)})
        return super().__new__(cls)

    def __init__(self, script=None, with_status=True, with_cancel=True, fail_submit_at=None):
        self.script = script or {}
        self.jobs = {}
        self.checks = []
        self.cancelled = []
        self.fail_submit_at = fail_submit_at

    async def submit_job_async(self, circuit, shots=1000):
        index = circuit.metadata["index"]
        if index == self.fail_submit_at:
            raise ConnectionError("submission refused")
        job_id = f"job-{index}"
        self.jobs[job_id] = (circuit, shots, list(self.script.get(index, ["completed"])))
        return job_id

    async def check_job_status(self, job_id):
        self.checks.append(job_id)
        statuses = self.jobs[job_id][2]
        status = statuses.pop(0) if len(statuses) > 1 else statuses[0]
        if status == "raise":
            raise OSError("status service down")
        return status

    async def get_job_result(self, job_id):
        circuit, shots, _ = self.jobs[job_id]
        return result_for(circuit, shots)

    async def cancel_job(self, job_id):
        self.cancelled.append(job_id)


def _hiding(hidden):
    def __getattribute__(self, name):
        if name in hidden:
            raise AttributeError(name)
        return object.__getattribute__(self, name)

    return __getattribute__


class DirectBackend:
    """No job coroutines: runs circuits through execute_circuit, optionally slowly or failing."""

    def __init__(self, delays=None, fail_index=None):
        self.delays = delays or {}
        self.fail_index = fail_index
        self.calls = []
        self.finished = []

    async def execute_circuit(self, circuit, shots=1000, **kwargs):
        index = circuit.metadata["index"]
        self.calls.append((index, shots, kwargs))
        await asyncio.sleep(self.delays.get(index, 0))
        if index == self.fail_index:
            raise RuntimeError(f"circuit {index} broke")
        self.finished.append(index)
        return result_for(circuit, shots)


def manager(backend, **kwargs):
    kwargs.setdefault("polling_interval", 0.001)
    return CircuitBatchManager(backend, **kwargs)


def test_construction_defaults_and_kinds():
    m = CircuitBatchManager(object())
    assert (m.max_batch_size, m.polling_interval, m.timeout) == (100, 0.5, 120.0)
    assert m.get_stats() == {
        "circuits_submitted": 0,
        "circuits_completed": 0,
        "active_jobs": 0,
        "total_submission_time_ms": 0.0,
        "total_execution_time_ms": 0.0,
        "avg_submission_ms": 0,
        "avg_execution_ms": 0,
        "avg_total_ms": 0,
    }
    assert CircuitBatchManager(object(), 7.9, 1, 3).max_batch_size == 7
    with pytest.raises(TypeError, match="Argument 'max_batch_size'"):
        CircuitBatchManager(object(), max_batch_size="big")
    with pytest.raises(TypeError):
        CircuitBatchManager(object(), timeout="soon")


@pytest.mark.parametrize("setting", ["polling_interval", "timeout"])
@pytest.mark.parametrize("value", [float("nan"), float("inf"), 0.0, -0.01])
def test_waits_that_never_end_or_never_pause_are_refused(setting, value):
    # NaN never compares past a deadline and sleeps no time; a negative pause polled the backend
    # tens of thousands of times a second.
    message = f"^Argument '{setting}' must be a finite number greater than 0, got {value}$"
    with pytest.raises(ValueError, match=message):
        CircuitBatchManager(object(), **{setting: value})
    m = manager(JobBackend({0: ["running"]}), polling_interval=0.001, timeout=0.05)
    with pytest.raises(ValueError, match=message):
        setattr(m, setting, value)
    assert (m.polling_interval, m.timeout) == (0.001, 0.05)


@pytest.mark.parametrize("value", [float("nan"), float("inf"), -1.0])
def test_per_call_time_outs_that_never_end_are_refused(value):
    m = manager(JobBackend({0: ["running"]}), polling_interval=0.001, timeout=0.05)
    message = f"^Argument 'timeout' must be a finite number greater than 0, got {value}$"
    with pytest.raises(ValueError, match=message):
        m.execute_batch(circuits(1), timeout=value)
    with pytest.raises(ValueError, match=message):
        m.wait_for_job("job-0", timeout=value)
    assert m.get_stats()["circuits_submitted"] == 0
    # None and 0 take the manager's own time-out.
    for default in (None, 0, 0.0):
        with pytest.raises(TimeoutError):
            asyncio.run(m.execute_batch(circuits(1), timeout=default))


def test_argument_kinds_are_checked_before_the_coroutine_exists():
    m = manager(JobBackend())
    with pytest.raises(TypeError, match="expected list, got tuple"):
        m.execute_batch(tuple(circuits(1)))
    with pytest.raises(TypeError, match="Argument 'job_id'"):
        m.wait_for_job(3)
    with pytest.raises(TypeError, match="Argument 'job_id'"):
        m.get_job_status(3)


@pytest.mark.parametrize("backend", [JobBackend(), DirectBackend()])
@pytest.mark.parametrize("wait", [True, False])
def test_empty_batch_returns_at_once(backend, wait, logs):
    m = manager(backend)
    logs.clear()
    assert asyncio.run(m.execute_batch([], wait_for_results=wait)) == []
    assert logs.records() == [] and m.get_stats()["circuits_completed"] == 0


def test_job_path_returns_results_in_submission_order(logs):
    # Job 0 finishes last, job 2 first: results still come back in submission order.
    backend = JobBackend({0: ["running", "running", "completed"], 1: ["submitted", "completed"]})
    m = manager(backend)
    logs.clear()
    results = asyncio.run(m.execute_batch(circuits(3), shots=250.9))
    assert [r.metadata["index"] for r in results] == [0, 1, 2]
    assert all(r.total_shots == 250 for r in results)
    assert [j[1] for j in backend.jobs.values()] == [250, 250, 250]
    assert any(r.message.startswith("Batch execution complete: 3 circuits in") for r in logs.records())
    stats = m.get_stats()
    assert stats["circuits_submitted"] == 3 and stats["circuits_completed"] == 3
    assert stats["active_jobs"] == 0 and stats["total_execution_time_ms"] > 0
    assert [m.get_job_status(f"job-{i}") for i in range(3)] == ["completed"] * 3
    record = m._completed_jobs[0]
    assert isinstance(record, CircuitJob) and record.result is not None and record.complete_time


def test_backend_without_status_check_is_fetched_in_one_pass():
    backend = JobBackend(with_status=False)
    m = manager(backend, polling_interval=30.0)  # a pause would make the test hang visibly
    results = asyncio.run(m.execute_batch(circuits(2)))
    assert [r.metadata["index"] for r in results] == [0, 1]


def test_submit_without_waiting_then_wait_for_job():
    backend = JobBackend()
    m = manager(backend)
    ids = asyncio.run(m.execute_batch(circuits(2), wait_for_results=False))
    assert ids == ["job-0", "job-1"]
    assert [m.get_job_status(i) for i in ids] == ["submitted", "submitted"]
    assert backend.checks == []
    result = asyncio.run(m.wait_for_job("job-1", timeout=0.0))
    assert result.metadata["index"] == 1
    assert m.get_job_status("job-1") == "completed" and m.get_stats()["active_jobs"] == 1


def test_failed_job_fails_the_batch_and_keeps_its_record(logs):
    backend = JobBackend({1: ["running", "failed"]})
    m = manager(backend)
    with pytest.raises(RuntimeError) as error:
        asyncio.run(m.execute_batch(circuits(3)))
    assert str(error.value) == "1 out of 3 jobs failed during execution"
    assert "Job job-1 failed" in logs.messages() and "1/3 jobs failed" in logs.messages()
    assert m.get_job_status("job-1") == "failed" and list(m._active_jobs) == ["job-1"]
    assert len(m._completed_jobs) == 2


def test_raising_status_check_counts_as_failed(logs):
    backend = JobBackend({0: ["raise"]})
    m = manager(backend)
    with pytest.raises(RuntimeError, match="1 out of 2"):
        asyncio.run(m.execute_batch(circuits(2)))
    assert "Error checking job job-0: status service down" in logs.messages()
    assert m.get_job_status("job-0") == "submitted"


def test_polling_time_out_leaves_jobs_submitted(logs):
    backend = JobBackend({0: ["running"]})
    m = manager(backend, timeout=0.02)
    with pytest.raises(TimeoutError) as error:
        asyncio.run(m.execute_batch(circuits(2)))
    assert str(error.value) == "Batch execution timeout: 1 jobs incomplete"
    assert any(
        msg.startswith("Polling timeout after") and msg.endswith("1/2 jobs still pending")
        for msg in logs.messages()
    )
    assert m.get_job_status("job-0") == "submitted" and backend.cancelled == []
    assert m.get_stats()["total_execution_time_ms"] == 0.0
    with pytest.raises(TimeoutError, match="1 jobs incomplete"):
        asyncio.run(m.wait_for_job("job-0", timeout=0.01))


def test_failing_submission_keeps_earlier_records():
    m = manager(JobBackend(fail_submit_at=1))
    with pytest.raises(ConnectionError):
        asyncio.run(m.execute_batch(circuits(3)))
    assert list(m._active_jobs) == ["job-0"]
    assert m.get_stats()["circuits_submitted"] == 0


@pytest.mark.parametrize("with_cancel", [True, False])
def test_cancel_job_and_cancel_all(with_cancel):
    backend = JobBackend(with_cancel=with_cancel)
    m = manager(backend)
    ids = asyncio.run(m.execute_batch(circuits(3), wait_for_results=False))

    async def cancel():
        await m.cancel_job("job-1")
        await m.cancel_job("never-submitted")
        await m.cancel_all()

    asyncio.run(cancel())
    assert m.get_stats()["active_jobs"] == 0
    assert [m.get_job_status(i) for i in ids] == [None, None, None]
    assert backend.cancelled == (["job-1", "job-0", "job-2"] if with_cancel else [])


def test_cancel_of_a_completed_job_does_nothing():
    backend = JobBackend()
    m = manager(backend)
    asyncio.run(m.execute_batch(circuits(1)))
    asyncio.run(m.cancel_job("job-0"))
    assert backend.cancelled == [] and m.get_job_status("job-0") == "completed"


def test_cancel_error_keeps_the_record():
    backend = JobBackend()

    async def broken(job_id):
        raise PermissionError("no")

    backend.cancel_job = broken
    m = manager(backend)
    asyncio.run(m.execute_batch(circuits(1), wait_for_results=False))
    with pytest.raises(PermissionError):
        asyncio.run(m.cancel_job("job-0"))
    assert m.get_job_status("job-0") == "submitted"


def test_history_keeps_the_latest_thousand():
    m = manager(JobBackend(with_status=False))
    asyncio.run(m.execute_batch(circuits(1)))
    asyncio.run(m.execute_batch([QuantumCircuit(1, metadata={"index": i}) for i in range(1, 1001)]))
    assert len(m._completed_jobs) == 1000
    assert m.get_job_status("job-0") is None and m.get_job_status("job-1000") == "completed"


# -- direct path ----------------------------------------------------------------------------------


def test_direct_path_runs_concurrently_and_keeps_order():
    backend = DirectBackend(delays={0: 0.03, 1: 0.0, 2: 0.01})
    m = manager(backend)
    results = asyncio.run(m.execute_batch(circuits(3), shots=64, wait_for_results=False))
    assert [r.metadata["index"] for r in results] == [0, 1, 2]
    assert backend.finished == [1, 2, 0]
    assert [call[1:] for call in backend.calls] == [(64, {})] * 3
    stats = m.get_stats()
    assert stats["circuits_completed"] == 3 and stats["circuits_submitted"] == 0
    assert stats["total_execution_time_ms"] == 0.0


def test_direct_path_failure_propagates(logs):
    backend = DirectBackend(delays={0: 0.01}, fail_index=1)
    m = manager(backend)

    async def run():
        with pytest.raises(RuntimeError, match="circuit 1 broke"):
            await m.execute_batch(circuits(3))
        await asyncio.sleep(0.03)  # the other runs go on by themselves

    logs.clear()
    asyncio.run(run())
    assert "Circuit execution failed: circuit 1 broke" in logs.messages()
    assert sorted(backend.finished) == [0, 2] and m.get_stats()["circuits_completed"] == 2


def test_direct_path_time_out_cancels_unfinished_runs(logs):
    backend = DirectBackend(delays={1: 5.0})
    m = manager(backend, timeout=60)

    with pytest.raises(TimeoutError):
        asyncio.run(m.execute_batch(circuits(2), timeout=0.05))
    assert "Batch execution timeout after 0.05s for 2 circuits" in logs.messages()
    assert backend.finished == [0] and m.get_stats()["circuits_completed"] == 1


def test_mock_backend_batch():
    m = CircuitBatchManager(MockQuantumBackend())
    circuit = QuantumCircuit(2)
    results = asyncio.run(m.execute_batch([circuit] * 4, 100))
    assert len(results) == 4 and all(r.total_shots == 100 for r in results)
    assert all(sum(r.counts.values()) == 100 for r in results)
