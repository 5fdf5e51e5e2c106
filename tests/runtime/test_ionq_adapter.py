import asyncio
import logging
import math
import re
import threading
import time
import types

import numpy as np
import pytest

from orvessa.core import GateType, UnifiedCircuit
from orvessa.runtime.ionq_adapter import AdapterJob, IonQBackendClientAdapter
from support.expectations import angled_circuit, cirq_expectations
from support.hardware_double import IonQHardwareBackend, Result

MODULE = "orvessa.runtime.ionq_adapter"


async def drain(adapter):
    """Waits for the adapter's execution tasks (each ends when its backend call returns)."""
    if adapter._tasks:
        await asyncio.wait(set(adapter._tasks))


def layer(n_qubits=2, gates=(), parameters=None):
    circuit = types.SimpleNamespace(n_qubits=n_qubits, gates=list(gates))
    if parameters is not None:
        circuit.parameters = parameters
    return circuit


def test_construction_logs_and_converts_its_numbers(logs):
    adapter = IonQBackendClientAdapter(IonQHardwareBackend(target="qpu.aria-1"), max_workers=2.9, shots=100.7)
    assert (adapter.max_workers, adapter.shots, adapter._jobs) == (2, 100, {})
    assert logs.messages(logging.INFO) == [
        "IonQBackendClientAdapter initialized (target=qpu.aria-1, max_workers=2, shots=100)"
    ]
    with pytest.raises(TypeError, match="max_workers"):
        IonQBackendClientAdapter(IonQHardwareBackend(), max_workers="4")
    with pytest.raises(AttributeError):
        IonQBackendClientAdapter(object())


def test_a_job_runs_in_a_worker_thread_and_its_z_values_match_cirq(logs):
    backend = IonQHardwareBackend(hold=True)
    adapter = IonQBackendClientAdapter(backend, max_workers=3, shots=2000)
    circuits = [angled_circuit([0.1, 0.7, 1.3]), angled_circuit([0.2, 0.7, 1.3])]

    async def main():
        job_id = await adapter.submit_batch(circuits)
        assert re.fullmatch(r"ionq_hw_\d+_[0-9a-f]{8}", job_id)
        assert await adapter.get_status(job_id) == "submitted"
        with pytest.raises(RuntimeError, match=r"not completed yet \(status: submitted\)"):
            await adapter.get_results(job_id)
        await asyncio.to_thread(backend.entered.wait, 30)
        assert await adapter.get_status(job_id) == "running"  # the loop is free while the backend works
        backend.release.set()
        await drain(adapter)
        return job_id, await adapter.get_results(job_id), threading.get_ident()

    job_id, results, loop_thread = asyncio.run(main())
    call = backend.calls[0]
    # The backend runs copies taken at submission, with the caller's content.
    assert [c.to_dict() for c in call["circuits"]] == [c.to_dict() for c in circuits]
    assert all(sent is not given for sent, given in zip(call["circuits"], circuits))
    assert (call["shots"], call["max_workers"], call["use_parallel"]) == (2000, 3, True)
    assert backend.threads[0] != loop_thread
    for circuit, result in zip(circuits, results):
        assert list(result) == ["expectations", "counts", "metadata"]
        assert list(result["expectations"]) == ["Z", "X", "Y"]
        np.testing.assert_allclose(result["expectations"]["Z"], cirq_expectations(circuit, "Z"), atol=1e-9)
        # X and Y are not measured: NaN for each qubit, never a value made up from Z.
        assert all(math.isnan(v) for v in result["expectations"]["X"] + result["expectations"]["Y"])
        assert len(result["expectations"]["X"]) == 3
    assert results[0]["expectations"]["Z"] != results[1]["expectations"]["Z"]
    job = adapter._jobs[job_id]
    assert results[1]["counts"] is job.results[1].counts and results[1]["metadata"] is job.results[1].metadata
    assert job.status == "completed" and job.completed_at >= job.submitted_at
    assert f"Job {job_id} submitted (2 circuits)" in logs.messages(logging.DEBUG)
    assert any(m.startswith(f"Job {job_id} completed successfully (2 results, ") for m in logs.messages())


def test_results_are_formatted_anew_at_every_call():
    adapter = IonQBackendClientAdapter(IonQHardwareBackend())

    async def main():
        job_id = await adapter.submit_batch([angled_circuit([0.3, 0.4, 0.5])])
        await drain(adapter)
        return await adapter.get_results(job_id), await adapter.get_results(job_id)

    first, second = asyncio.run(main())
    assert first is not second and first[0]["expectations"] is not second[0]["expectations"]
    assert first[0]["expectations"]["Z"] == second[0]["expectations"]["Z"]


def test_a_failed_conversion_fails_the_job_at_once_without_calling_the_backend(logs):
    backend = IonQHardwareBackend()
    adapter = IonQBackendClientAdapter(backend)
    given = [angled_circuit([0.1]), layer(2, [{"type": "RY", "qubit": 2}], {})]

    async def main():
        job_id = await adapter.submit_batch(given)
        return job_id, await adapter.get_status(job_id)

    job_id, status = asyncio.run(main())
    job = adapter._jobs[job_id]
    assert status == "failed" and backend.calls == []
    assert job.circuits is given and job.completed_at >= job.submitted_at
    assert job.error == "Circuit conversion failed: Qubit indices must be in range [0, 2)"
    assert "Circuit conversion failed: Qubit indices must be in range [0, 2)" in logs.messages(logging.ERROR)
    with pytest.raises(RuntimeError, match=re.escape(f"Job {job_id} failed: {job.error}")):
        asyncio.run(adapter.get_results(job_id))


@pytest.mark.parametrize(
    ("backend", "error"),
    [
        (IonQHardwareBackend(fail=ConnectionError("QPU offline")), "QPU offline"),
        (IonQHardwareBackend(returns=None), "object of type 'NoneType' has no len()"),
        (
            types.SimpleNamespace(target="t"),
            "'types.SimpleNamespace' object has no attribute 'execute_batch'",
        ),
    ],
)
def test_a_backend_failure_fails_the_job_with_its_text(logs, backend, error):
    adapter = IonQBackendClientAdapter(backend)

    async def main():
        job_id = await adapter.submit_batch([angled_circuit([0.1])])
        await drain(adapter)
        return job_id

    job_id = asyncio.run(main())
    job = adapter._jobs[job_id]
    assert (job.status, job.error) == ("failed", error)
    record = logs.records(logging.ERROR)[-1]
    assert record.getMessage() == f"Job {job_id} failed: {error}" and record.exc_info is not None
    with pytest.raises(RuntimeError, match=re.escape(f"Job {job_id} failed: {error}")):
        asyncio.run(adapter.get_results(job_id))


def test_cancel_is_a_mark_that_the_running_task_overwrites(logs):
    backend = IonQHardwareBackend(hold=True)
    adapter = IonQBackendClientAdapter(backend)

    async def main():
        job_id = await adapter.submit_batch([angled_circuit([0.1])])
        await adapter.cancel_job(job_id)
        cancelled = await adapter.get_status(job_id)
        with pytest.raises(RuntimeError, match=r"status: cancelled"):
            await adapter.get_results(job_id)
        await asyncio.to_thread(backend.entered.wait, 30)
        running = await adapter.get_status(job_id)
        backend.release.set()
        await drain(adapter)
        return job_id, cancelled, running, await adapter.get_status(job_id)

    job_id, cancelled, running, final = asyncio.run(main())
    assert (cancelled, running, final) == ("cancelled", "running", "completed")
    assert f"Job {job_id} marked as cancelled" in logs.messages(logging.INFO)


def test_cancel_does_nothing_for_finished_or_unknown_jobs(logs):
    adapter = IonQBackendClientAdapter(IonQHardwareBackend())

    async def main():
        job_id = await adapter.submit_batch([angled_circuit([0.1])])
        await drain(adapter)
        logs.clear()
        await adapter.cancel_job(job_id)
        await adapter.cancel_job("nope")
        return await adapter.get_status(job_id), await adapter.get_status("nope")

    assert asyncio.run(main()) == ("completed", "not_found")
    assert logs.messages() == []
    with pytest.raises(ValueError, match="Job nope not found"):
        asyncio.run(adapter.get_results("nope"))
    with pytest.raises(TypeError, match="job_id"):
        asyncio.run(adapter.get_status(7))


def test_an_empty_batch_reaches_the_backend_as_an_empty_list(logs):
    backend = IonQHardwareBackend()
    adapter = IonQBackendClientAdapter(backend)

    async def main():
        job_id = await adapter.submit_batch([])
        assert adapter.get_stats() == {
            "total_jobs": 1,
            "active_jobs": 0,
            "completed_jobs": 0,
            "failed_jobs": 0,
            "cancelled_jobs": 0,
        }
        await drain(adapter)
        return job_id, await adapter.get_results(job_id)

    job_id, results = asyncio.run(main())
    assert results == [] and backend.calls[0]["circuits"] == []
    assert f"Job {job_id} submitted (0 circuits)" in logs.messages(logging.DEBUG)
    with pytest.raises(TypeError, match="circuits"):
        asyncio.run(adapter.submit_batch((angled_circuit([0.1]),)))


def test_stats_and_cleanup_by_age(clock, logs):
    adapter = IonQBackendClientAdapter(IonQHardwareBackend())
    for job_id, status, completed in [
        ("old", "completed", 1000.0 - 3601),
        ("edge", "failed", 1000.0 - 3600),
        ("gone", "cancelled", 1000.0 - 5000),
        ("unset", "completed", 0.0),
        ("busy", "running", None),
        ("waiting", "submitted", None),
    ]:
        adapter._jobs[job_id] = AdapterJob(job_id, [], status, submitted_at=1.0, completed_at=completed)
    assert adapter.get_stats() == {
        "total_jobs": 6,
        "active_jobs": 1,
        "completed_jobs": 2,
        "failed_jobs": 1,
        "cancelled_jobs": 1,
    }
    adapter.cleanup_old_jobs()
    assert list(adapter._jobs) == ["edge", "unset", "busy", "waiting"]
    assert "Cleaned up 2 old jobs" in logs.messages(logging.DEBUG)
    logs.clear()
    adapter.cleanup_old_jobs(max_age_seconds=3600.9)
    assert logs.messages() == []
    adapter.cleanup_old_jobs(0)
    assert list(adapter._jobs) == ["unset", "busy", "waiting"]


def test_layer_circuits_are_rebuilt_gate_by_gate(logs):
    adapter = IonQBackendClientAdapter(IonQHardwareBackend())
    logs.clear()
    circuit = layer(
        2,
        [
            {"type": "encoding"},
            {"type": "RY", "qubit": 0, "param": "theta_0"},
            {"type": "RZ", "qubit": 1, "param": "missing"},
            {"type": "RY", "qubit": 1},
            {"type": "H", "qubit": 1, "param": "theta_0"},
            {"type": "CNOT", "control": 0, "target": 1},
            {"type": "CNOT", "control": 0},
            {"type": "ry", "qubit": 0},
            {"qubit": 0},
            {"type": "X"},
        ],
        {"theta_0": 0.5, "theta_1": 0.25},
    )
    unified = adapter._convert_to_unified_circuit(circuit)
    described = [(g.gate_type, g.targets, g.controls, g.parameters) for g in unified.gates]
    assert described == [
        (GateType.RY, [0], None, {"angle": 0.5}),
        (GateType.RZ, [1], None, {"angle": 0.0}),
        (GateType.RY, [1], None, {"angle": 0.0}),
        (GateType.H, [1], None, None),
        (GateType.CNOT, [0, 1], None, None),
    ]
    assert logs.messages() == [
        "Converting circuit with 2 qubits, 10 gates",
        "Circuit parameters: ['theta_0', 'theta_1']",
        "Skipping encoding gate (data embedded via parameterized gates)",
        "Skipping CNOT gate - control or target not specified",
        "Unknown gate type: ry, skipping",
        "Unknown gate type: , skipping",
        "Skipping X gate - no qubit specified",
        "Gate types seen: {'encoding': 1, 'RY': 2, 'RZ': 1, 'H': 1, 'CNOT': 2, 'ry': 1, '': 1, 'X': 1}",
        "Converted circuit has 5 gates",
    ]


def test_conversion_edge_cases(logs):
    adapter = IonQBackendClientAdapter(IonQHardwareBackend())
    logs.clear()
    same = UnifiedCircuit(2)
    assert adapter._convert_to_unified_circuit(same) is same
    assert logs.messages() == []
    with pytest.raises(TypeError, match=r"^Cannot convert int to UnifiedCircuit\. Expected UnifiedCircuit"):
        adapter._convert_to_unified_circuit(3)
    # A NaN angle on a small circuit is logged and used as it is.
    nan = adapter._convert_to_unified_circuit(
        layer(1, [{"type": "RY", "qubit": 0, "param": "a"}], {"a": math.nan})
    )
    assert math.isnan(nan.gates[0].parameters["angle"])
    assert "Invalid parameter value for RY gate: a=nan" in logs.messages(logging.ERROR)
    with pytest.raises(AttributeError):  # a named parameter needs a parameters map
        adapter._convert_to_unified_circuit(layer(1, [{"type": "RY", "qubit": 0, "param": "a"}]))
    with pytest.raises(ValueError, match="at least 1 qubit"):
        adapter._convert_to_unified_circuit(layer(0))


def random_counts(rng, n_qubits, n_keys):
    keys = {"".join(rng.choice(list("01"), size=n_qubits)) for _ in range(n_keys)}
    return {key: int(rng.integers(1, 50)) for key in sorted(keys)}


@pytest.mark.parametrize("seed", range(3))
def test_z_values_follow_the_counts_formula(seed):
    rng = np.random.default_rng(seed)
    counts = random_counts(rng, 5, 20)
    shots = sum(counts.values())
    bits = np.array([[int(c) for c in key] for key in counts])
    weights = np.array(list(counts.values())) / shots
    expected = weights @ (1 - 2 * bits)  # +1 for outcome 0, -1 for outcome 1, qubit q = column q
    adapter = IonQBackendClientAdapter(IonQHardwareBackend())
    values = adapter._extract_expectations(counts, shots, ["Z", "X", "Y"])
    np.testing.assert_allclose(values["Z"], expected, atol=1e-12)


@pytest.mark.parametrize(
    ("counts", "shots", "bases", "expected"),
    [
        ({"00": 500, "11": 500}, 1000, ["Z"], {"Z": [0.0, 0.0]}),
        ({"01": 1000}, 1000, ["Z"], {"Z": [1.0, -1.0]}),
        ({"01": 3000}, 1000, ["Z"], {"Z": [1.0, -1.0]}),  # overfull counts are clamped
        ({"0a": 5, "1": 5}, 10, ["Z"], {"Z": [0.0, -0.5]}),  # any non-"0" reads 1; short keys skip
        ({}, 1000, ["Z", "X"], {"Z": [], "X": []}),
        ({"0": 1}, 1.9, ["Z", "Z"], {"Z": [1.0]}),
    ],
)
def test_expectation_extraction_cases(counts, shots, bases, expected):
    adapter = IonQBackendClientAdapter(IonQHardwareBackend())
    assert adapter._extract_expectations(counts, shots, bases) == expected


def test_unmeasured_bases_are_nan_and_nan_counts_stay_nan():
    adapter = IonQBackendClientAdapter(IonQHardwareBackend())
    values = adapter._extract_expectations({"01": 400, "11": 600}, 1000, ["X", "Y", "W"])
    assert list(values) == ["X", "Y", "W"]
    assert all(len(v) == 2 and all(math.isnan(x) for x in v) for v in values.values())
    nan = adapter._extract_expectations({"0": math.nan}, 10, ["Z"])
    assert math.isnan(nan["Z"][0])


@pytest.mark.parametrize(
    ("args", "error"),
    [
        (([("0", 1)], 10, ["Z"]), TypeError),
        (({"0": 1}, "10", ["Z"]), TypeError),
        (({"0": 1}, 10, ("Z",)), TypeError),
        (({"0": "1"}, 10, ["Z"]), TypeError),
        (({"0": 1}, 0, ["Z"]), ZeroDivisionError),
    ],
)
def test_expectation_extraction_refusals(args, error):
    adapter = IonQBackendClientAdapter(IonQHardwareBackend())
    with pytest.raises(error):
        adapter._extract_expectations(*args)


def test_formatting_pairs_results_with_circuits_and_their_bases():
    adapter = IonQBackendClientAdapter(IonQHardwareBackend())
    chosen = UnifiedCircuit(1)
    chosen.measurement_bases = ["Z"]
    results = [Result({"0": 10}, 10, {"i": i}) for i in range(3)]
    formatted = adapter._format_results(results, [chosen, UnifiedCircuit(1)])
    assert [list(item["expectations"]) for item in formatted] == [["Z"], ["Z", "X", "Y"], ["Z", "X", "Y"]]
    assert [item["metadata"]["i"] for item in formatted] == [0, 1, 2]
    with pytest.raises(TypeError, match="execution_results"):
        adapter._format_results(tuple(results), [])
    with pytest.raises(AttributeError):
        adapter._format_results([object()], [])


def wait_while_running(adapter, job_id, limit=30.0):
    """The job's status once its backend call has ended (a test failure after ``limit`` seconds)."""
    deadline = time.monotonic() + limit
    while adapter._jobs[job_id].status == "running":
        assert time.monotonic() < deadline, "the job stayed running"
        time.sleep(0.002)
    return adapter._jobs[job_id].status


@pytest.mark.parametrize("loop_end", ["closed", "task cancelled"])
def test_a_job_whose_event_loop_ends_mid_call_records_the_calls_outcome(loop_end):
    backend = IonQHardwareBackend(hold=True)
    adapter = IonQBackendClientAdapter(backend)
    circuit = angled_circuit([0.6, 1.4])

    async def start():
        job_id = await adapter.submit_batch([circuit])
        await asyncio.to_thread(backend.entered.wait, 30)
        if loop_end == "task cancelled":
            for task in list(adapter._tasks):
                task.cancel()
            await asyncio.sleep(0)
            backend.release.set()  # the loop's end waits for the call's thread
        return job_id

    if loop_end == "closed":
        loop = asyncio.new_event_loop()
        job_id = loop.run_until_complete(start())
        loop.close()
        backend.release.set()
    else:
        job_id = asyncio.run(start())
    assert wait_while_running(adapter, job_id) == "completed"

    async def later():
        return await adapter.get_status(job_id), await adapter.get_results(job_id)

    status, (result,) = asyncio.run(later())
    assert status == "completed"
    np.testing.assert_allclose(result["expectations"]["Z"], cirq_expectations(circuit, "Z"), atol=1e-9)


def test_a_job_whose_task_is_cancelled_before_it_starts_fails_with_the_reason():
    backend = IonQHardwareBackend()
    adapter = IonQBackendClientAdapter(backend)

    async def main():
        job_id = await adapter.submit_batch([angled_circuit([0.1])])
        tasks = list(adapter._tasks)
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        return job_id, await adapter.get_status(job_id)

    job_id, status = asyncio.run(main())
    assert status == "failed" and backend.calls == []
    assert "never ran" in adapter._jobs[job_id].error


def test_a_batch_with_a_gate_the_ionq_serializer_refuses_fails_before_any_cloud_job(monkeypatch):
    from orvessa.backends.ionq_hardware import IonQHardwareBackend as HardwareBackend
    from support import fake_ionq

    services = fake_ionq.install_cirq_service(monkeypatch)
    adapter = IonQBackendClientAdapter(HardwareBackend(api_key="k"))
    ccx = UnifiedCircuit(3).add_gate(GateType.CCX, [0, 1, 2])

    async def main():
        job_id = await adapter.submit_batch([angled_circuit([0.2]), ccx])
        await drain(adapter)
        return job_id, await adapter.get_status(job_id)

    job_id, status = asyncio.run(main())
    assert status == "failed" and (services == [] or services[0].created == [])
    assert re.search(r"circuits\[1\].*TOFFOLI.*cannot be serialized by IonQ", adapter._jobs[job_id].error)


def test_circuits_changed_after_submission_run_as_submitted():
    backend = IonQHardwareBackend(hold=True)
    adapter = IonQBackendClientAdapter(backend)
    circuit = UnifiedCircuit(1).add_gate(GateType.RY, [0], parameters={"angle": 0.0})

    async def main():
        job_id = await adapter.submit_batch([circuit])
        circuit.gates[0].parameters["angle"] = math.pi
        backend.release.set()
        await drain(adapter)
        return await adapter.get_results(job_id)

    (result,) = asyncio.run(main())
    assert result["expectations"]["Z"] == pytest.approx([1.0])


@pytest.mark.parametrize("first_loop_closed", [False, True])
def test_a_job_its_event_loop_never_started_starts_on_the_next_loop(first_loop_closed):
    backend = IonQHardwareBackend()
    adapter = IonQBackendClientAdapter(backend)
    circuit = angled_circuit([0.9, 0.3])

    async def submit_and_stop():
        job_id = await adapter.submit_batch([circuit])
        asyncio.get_running_loop().stop()  # before the job's execution task has run
        return job_id

    first_loop = asyncio.new_event_loop()
    job_id = first_loop.run_until_complete(submit_and_stop())
    assert adapter._jobs[job_id].status == "submitted"
    if first_loop_closed:
        first_loop.close()

    async def later():
        deadline = asyncio.get_running_loop().time() + 30
        while (status := await adapter.get_status(job_id)) in ("submitted", "running"):
            assert asyncio.get_running_loop().time() < deadline, "the job never ran"
            await asyncio.sleep(0.002)
        return status, await adapter.get_results(job_id)

    status, (result,) = asyncio.run(later())
    assert status == "completed" and len(backend.calls) == 1
    np.testing.assert_allclose(result["expectations"]["Z"], cirq_expectations(circuit, "Z"), atol=1e-9)
    if not first_loop_closed:
        first_loop.call_soon(first_loop.stop)
        first_loop.run_forever()  # the stale task, run at last, does nothing
        assert len(backend.calls) == 1 and adapter._jobs[job_id].status == "completed"
        first_loop.close()


@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf, -1])
def test_cleanup_refuses_an_age_that_is_not_a_finite_count_of_at_least_0(value):
    # 0 is meaningful: every finished job goes.
    with pytest.raises(ValueError, match="max_age_seconds"):
        IonQBackendClientAdapter(IonQHardwareBackend()).cleanup_old_jobs(value)
