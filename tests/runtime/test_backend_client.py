import asyncio
import logging
import math
import pickle
import re
import threading

import numpy as np
import pytest
from cirq_ionq import ionq_exceptions

from orvessa.backends.quantum_backend_interface import GateType as BackendGateType
from orvessa.backends.quantum_backend_interface import QuantumCircuit, QuantumGate
from orvessa.core import GateType, UnifiedCircuit
from orvessa.runtime import backend_client
from orvessa.runtime.backend_client import BackendClient, IonQClient, SimulatorClient
from support import circuits, fake_ionq
from support.expectations import cirq_expectations

MODULE = "orvessa.runtime.backend_client"


async def finished(client, job_id):
    """The job's final status; waits for the client's own job future, never on a clock."""
    job = client._jobs[job_id]
    await asyncio.wait({job.future})
    return await client.get_status(job_id)


def run_job(client, batch):
    async def main():
        job_id = await client.submit_batch(batch)
        status = await finished(client, job_id)
        return job_id, status, (await client.get_results(job_id) if status == "completed" else None)

    return asyncio.run(main())


def test_the_contract_is_four_abstract_coroutines():
    assert BackendClient.__abstractmethods__ == {"submit_batch", "get_status", "get_results", "cancel_job"}
    with pytest.raises(TypeError):
        BackendClient()


@pytest.mark.parametrize("seed", range(3))
def test_simulator_values_are_exact_and_counts_full_width(seed):
    circuit = circuits.random_circuit(seed, n_qubits=3, n_gates=20)
    _, status, (result,) = run_job(SimulatorClient(shots=500), [circuit])
    assert status == "completed"
    for letter in "ZXY":
        np.testing.assert_allclose(
            result["expectations"][letter], cirq_expectations(circuit, letter), atol=1e-9
        )
    assert all(len(key) == 3 for key in result["counts"]) and sum(result["counts"].values()) == 500
    assert result["metadata"] == {"backend": "simulator", "shots": 500, "n_qubits": 3}


def test_one_job_mixes_widths_and_both_circuit_models_with_qubit_0_first():
    one = UnifiedCircuit(3).add_gate(GateType.X, [0])
    two = QuantumCircuit(
        2, [QuantumGate(BackendGateType.PAULI_X, [1]), QuantumGate(BackendGateType.MEASURE, [1])]
    )
    _, _, results = run_job(SimulatorClient(shots=10), [one, two])
    assert [r["counts"] for r in results] == [{"100": 10}, {"01": 10}]
    assert results[1]["expectations"]["Z"] == [1.0, -1.0]


def test_seeding_numpy_makes_counts_reproducible():
    circuit = circuits.random_circuit(5, n_qubits=4, n_gates=30)
    draws = []
    for _ in range(2):
        np.random.seed(11)
        draws.append([r["counts"] for r in run_job(SimulatorClient(), [circuit, circuit])[2]])
    assert draws[0] == draws[1] and draws[0][0] != draws[0][1]


def test_results_are_handed_out_once_and_failures_are_told(logs):
    client = SimulatorClient()
    job_id, _, _ = run_job(client, [UnifiedCircuit(1)])
    assert asyncio.run(client.get_status(job_id)) == "not_found"
    unbound = UnifiedCircuit(1).add_gate(GateType.RY, [0], parameters={"angle": "theta"})
    failed_id, status, _ = run_job(client, [unbound])
    assert status == "failed"
    assert any(
        m.startswith(f"Job {failed_id} failed: ") and "theta" in m for m in logs.messages(logging.ERROR)
    )
    with pytest.raises(RuntimeError, match=f"Job {failed_id} failed: .*theta"):
        asyncio.run(client.get_results(failed_id))
    with pytest.raises(ValueError, match="Job nope not found"):
        asyncio.run(client.get_results("nope"))


def test_simulator_refusals():
    with pytest.raises(ValueError, match="shots"):
        SimulatorClient(shots=0)
    with pytest.raises(TypeError, match=r"circuits\[1\] is a str"):
        asyncio.run(SimulatorClient().submit_batch([UnifiedCircuit(1), "H 0"]))
    with pytest.raises(TypeError, match="circuits"):
        asyncio.run(SimulatorClient().submit_batch((UnifiedCircuit(1),)))


@pytest.fixture
def services(monkeypatch):
    return fake_ionq.install_cirq_service(monkeypatch)


def bell_like(angle):
    circuit = UnifiedCircuit(2)
    circuit.add_gate(GateType.RY, [0], parameters={"angle": angle})
    circuit.add_gate(GateType.CZ, [0, 1])
    circuit.add_gate(GateType.H, [1])
    return circuit


def test_ionq_jobs_run_one_cloud_job_per_circuit(services, monkeypatch, logs):
    monkeypatch.setenv("IONQ_API_KEY", "env-secret-key")
    client = IonQClient(target="simulator", shots=4000)
    batch = [bell_like(0.3), bell_like(1.2)]

    async def main():
        job_id = await client.submit_batch(batch)
        return job_id, await client.get_status(job_id), await client.get_results(job_id)

    job_id, status, results = asyncio.run(main())
    assert status == "completed" and services[0].api_key == "env-secret-key"
    assert [job["repetitions"] for job in services[0].created] == [4000, 4000]
    for circuit, result in zip(batch, results):
        # Counts are the service's probabilities times the shots, truncated: Z within 4 keys / shots.
        np.testing.assert_allclose(
            result["expectations"]["Z"], cirq_expectations(circuit, "Z"), atol=4 / 4000
        )
        assert all(math.isnan(v) for v in result["expectations"]["X"] + result["expectations"]["Y"])
        assert result["metadata"]["target"] == "simulator" and result["metadata"]["job_id"].startswith("job-")
    assert asyncio.run(client.get_status(job_id)) == "not_found"
    assert all("env-secret-key" not in m for m in logs.messages())
    assert "env-secret-key" not in repr(client.backend) and b"env-secret-key" not in pickle.dumps(client)


def test_ionq_statuses_and_cancellation(services, logs):
    client = IonQClient(api_key="k")

    async def main():
        job_id = await client.submit_batch([bell_like(0.1), bell_like(0.2)])
        jobs = list(services[0].jobs.values())
        seen = []
        for states in (("submitted", "ready"), ("completed", "running"), ("completed", "failed")):
            for job, state in zip(jobs, states):
                job.state = state
            seen.append(await client.get_status(job_id))
        jobs[0].state = "running"
        await client.cancel_job(job_id)
        seen.append(await client.get_status(job_id))
        # The cloud job still running is cancelled at the service; the failed one is left alone.
        assert [job.state for job in jobs] == ["canceled", "failed"]
        with pytest.raises(RuntimeError, match="status: cancelled"):
            await client.get_results(job_id)
        return job_id, seen

    job_id, seen = asyncio.run(main())
    assert seen == ["submitted", "running", "failed", "cancelled"]
    assert f"Job {job_id} marked as cancelled" in logs.messages(logging.INFO)


def test_ionq_refusals_come_before_any_cloud_job(services, monkeypatch):
    monkeypatch.delenv("IONQ_API_KEY", raising=False)
    with pytest.raises(ValueError, match="IONQ_API_KEY"):
        IonQClient()
    client = IonQClient(api_key="k")
    native = UnifiedCircuit(1).add_gate(GateType.GPI, [0], parameters={"phi": 0.1})
    controlled = UnifiedCircuit(2).add_gate(GateType.X, [1], controls=[0])
    unbound = UnifiedCircuit(1).add_gate(GateType.RX, [0], parameters={"angle": "a"})
    for bad, message in [(native, "GPI"), (controlled, r"gate 0 \(X\)"), (unbound, "'a' is unbound")]:
        with pytest.raises(ValueError, match=message):
            asyncio.run(client.submit_batch([bell_like(0.1), bad]))
    assert services == [] or services[0].created == []


def test_ionq_status_lookup_errors_are_raised_and_kit_calls_leave_the_loop(services, monkeypatch):
    """A lookup that fails is no job status; every kit call runs off the loop's thread while the
    loop goes on serving (the status lookup waits until another coroutine on the loop lets it go)."""
    client = IonQClient(api_key="k")
    threads = {}
    release, entered = threading.Event(), threading.Event()
    create, lookup = fake_ionq.FakeService.create_job, fake_ionq.FakeService.get_job

    def create_job(service, *args, **kwargs):
        threads.setdefault("create", threading.get_ident())
        return create(service, *args, **kwargs)

    def get_job(service, job_id):
        threads.setdefault("lookup", threading.get_ident())
        entered.set()
        if not release.wait(timeout=10):
            raise RuntimeError("the loop never ran while the status lookup waited")
        return lookup(service, job_id)

    monkeypatch.setattr(fake_ionq.FakeService, "create_job", create_job)
    monkeypatch.setattr(fake_ionq.FakeService, "get_job", get_job)

    async def release_when_entered():
        await asyncio.to_thread(entered.wait, 10)
        release.set()

    async def main():
        job_id = await client.submit_batch([bell_like(0.5)])
        status, _ = await asyncio.gather(client.get_status(job_id), release_when_entered())
        results = await client.get_results(job_id)
        monkeypatch.setattr(fake_ionq.FakeService, "get_job", refuse)
        other = await client.submit_batch([bell_like(0.1)])
        with pytest.raises(ConnectionError, match="HTTP 429"):
            await client.get_status(other)
        answer = await client.backend.check_job_status(list(services[0].jobs)[-1])
        return status, results, answer, threading.get_ident()

    def refuse(service, job_id):
        raise ConnectionError("HTTP 429")

    status, (result,), answer, loop_thread = asyncio.run(main())
    assert status == "completed" and answer == "failed"  # the backend's own answer is unchanged
    np.testing.assert_allclose(
        result["expectations"]["Z"], cirq_expectations(bell_like(0.5), "Z"), atol=4 / 1024
    )
    assert loop_thread not in threads.values() and set(threads) == {"create", "lookup"}


@pytest.fixture
def pauses(monkeypatch):
    """The upload back-off waits, recorded instead of slept."""
    waits: list[float] = []

    async def pause(seconds):
        waits.append(seconds)

    monkeypatch.setattr(backend_client, "_pause", pause, raising=False)
    return waits


def flaky_uploads(monkeypatch, failures, state="completed"):
    """``create_job`` raises the next entry of ``failures`` (none: create the job, in ``state``)
    per call."""
    create = fake_ionq.FakeService.create_job
    attempts = []

    def create_job(service, *args, **kwargs):
        attempts.append(len(service.created))
        failure = failures[len(attempts) - 1] if len(attempts) <= len(failures) else None
        if failure is not None:
            raise failure
        job = create(service, *args, **kwargs)
        job.state = state
        return job

    monkeypatch.setattr(fake_ionq.FakeService, "create_job", create_job)
    return attempts


@pytest.mark.parametrize(
    "transient",
    [ConnectionError("connection reset"), ionq_exceptions.IonQException("Service Unavailable", 503)],
)
def test_a_transient_upload_error_is_retried_and_the_batch_goes_through(
    services, monkeypatch, pauses, transient
):
    attempts = flaky_uploads(monkeypatch, [None, transient, transient])
    client = IonQClient(api_key="k")
    batch = [bell_like(0.1), bell_like(0.2), bell_like(0.3)]

    async def main():
        job_id = await client.submit_batch(batch)
        return await client.get_status(job_id), await client.get_results(job_id)

    status, results = asyncio.run(main())
    assert status == "completed" and attempts == [0, 1, 1, 1, 2] and len(pauses) == 2
    assert pauses[1] > pauses[0] > 0
    for circuit, result in zip(batch, results):
        np.testing.assert_allclose(
            result["expectations"]["Z"], cirq_expectations(circuit, "Z"), atol=4 / 1024
        )


@pytest.mark.parametrize(
    ("failure", "retried"),
    [
        (ConnectionError("HTTP 503"), True),
        (ionq_exceptions.IonQException("Bad request", 400), False),
        # Already retried by the kit within its window, and perhaps made at the service after all.
        (TimeoutError("create_job did not finish within call_timeout=60 s"), False),
    ],
)
def test_an_upload_that_keeps_failing_names_and_cancels_the_cloud_jobs_already_sent(
    services, monkeypatch, logs, pauses, failure, retried
):
    attempts = flaky_uploads(monkeypatch, [None, None, *[failure] * 50], state="running")
    client = IonQClient(api_key="k")

    async def main():
        with pytest.raises(RuntimeError) as caught:
            await client.submit_batch([bell_like(0.1), bell_like(0.2), bell_like(0.3)])
        job_id = re.search(r"marked cancelled as job (\S+):", str(caught.value)).group(1)
        return caught.value, job_id, await client.get_status(job_id)

    error, job_id, status = asyncio.run(main())
    sent = list(services[0].jobs)
    assert len(sent) == 2 and all(cloud_id in str(error) for cloud_id in sent)
    assert "circuit 3 of 3" in str(error) and str(failure) in str(error)
    assert (type(error.__cause__), str(error.__cause__)) == (type(failure), str(failure))
    assert status == "cancelled"
    # The cloud jobs already made are cancelled at the service, not left to run and bill.
    assert [job.state for job in services[0].jobs.values()] == ["canceled", "canceled"]
    assert any(all(cloud_id in m for cloud_id in sent) for m in logs.messages(logging.WARNING))
    if retried:  # a few attempts, backing off, all within about 20 seconds
        assert len(attempts) - 2 == len(pauses) + 1 and 3 <= len(pauses) and sum(pauses) <= 20
    else:
        assert len(attempts) == 3 and pauses == []


def test_a_simulator_job_outlives_the_event_loop_it_was_sent_from():
    client = SimulatorClient(shots=50)
    circuit = circuits.random_circuit(7, n_qubits=3, n_gates=20)
    first_loop = asyncio.new_event_loop()
    job_id = first_loop.run_until_complete(client.submit_batch([circuit]))
    first_loop.close()

    async def later():
        deadline = asyncio.get_running_loop().time() + 30
        while (status := await client.get_status(job_id)) in ("submitted", "running"):
            assert asyncio.get_running_loop().time() < deadline, "the job never ended"
            await asyncio.sleep(0.002)
        return status, await client.get_results(job_id)

    status, (result,) = asyncio.run(later())
    assert status == "completed"
    np.testing.assert_allclose(result["expectations"]["Z"], cirq_expectations(circuit, "Z"), atol=1e-9)
