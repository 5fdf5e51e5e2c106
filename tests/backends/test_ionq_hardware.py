import asyncio
import copy
import pickle

import numpy as np
import pytest

from orvessa.backends.ionq_hardware import HardwareResult, IonQHardwareBackend
from orvessa.core import GateType, UnifiedCircuit
from orvessa.runtime.async_executor import AsyncQuantumExecutor
from support import fake_ionq
from support.expectations import angled_circuit, cirq_expectations

MODULE = "orvessa.backends.ionq_hardware"


@pytest.fixture
def services(monkeypatch):
    return fake_ionq.install_cirq_service(monkeypatch)


def test_the_key_comes_from_the_argument_or_the_environment_and_stays_hidden(monkeypatch):
    monkeypatch.delenv("IONQ_API_KEY", raising=False)
    with pytest.raises(ValueError, match="IONQ_API_KEY"):
        IonQHardwareBackend()
    monkeypatch.setenv("IONQ_API_KEY", "env-key")
    assert IonQHardwareBackend().api_key == "env-key"
    backend = IonQHardwareBackend(api_key="secret-key", target="qpu.aria-1")
    assert repr(backend) == "IonQHardwareBackend(target='qpu.aria-1', api_key=<hidden>)"
    for copied in (pickle.loads(pickle.dumps(backend)), copy.deepcopy(backend)):
        assert copied.api_key is None and copied.target == "qpu.aria-1"
        with pytest.raises(RuntimeError, match="no API key"):
            copied.execute_batch([UnifiedCircuit(1)])


@pytest.mark.parametrize("use_parallel", [True, False])
def test_every_circuit_runs_as_one_job_in_order(services, use_parallel):
    backend = IonQHardwareBackend(api_key="k", target="qpu.forte-1")
    first = UnifiedCircuit(3).add_gate(GateType.X, [0])
    second = UnifiedCircuit(2).add_gate(GateType.X, [1]).add_gate(GateType.CZ, [0, 1])
    results = backend.execute_batch(
        [first, second, first], shots=50, max_workers=2, use_parallel=use_parallel
    )
    assert [r.counts for r in results] == [{"100": 50}, {"01": 50}, {"100": 50}]
    assert all(isinstance(r, HardwareResult) and r.total_shots == 50 for r in results)
    assert results[0].metadata == {"backend": "ionq_hardware", "target": "qpu.forte-1"}
    created = services[0].created
    assert len(created) == 3 and {job["target"] for job in created} == {"qpu.forte-1"}
    # CZ went out as H, CNOT, H: the IonQ serializer refuses CZ itself. (Parallel jobs are
    # created in any order.)
    (sent,) = [job["circuit"] for job in created if len(job["circuit"].all_qubits()) == 2]
    assert [str(op.gate) for op in sent.all_operations()][:4] == ["X", "H", "CNOT", "H"]


def test_counts_follow_the_state(services):
    np.random.seed(3)
    circuit = angled_circuit([0.4, 1.0, 2.2])
    (result,) = IonQHardwareBackend(api_key="k").execute_batch([circuit], shots=20000)
    keys = np.array([[int(c) for c in key] for key in result.counts])
    weights = np.array(list(result.counts.values())) / 20000
    np.testing.assert_allclose(weights @ (1 - 2 * keys), cirq_expectations(circuit, "Z"), atol=0.03)


def test_refusals_come_before_any_job(services):
    backend = IonQHardwareBackend(api_key="k")
    unbound = UnifiedCircuit(1).add_gate(GateType.RY, [0], parameters={"angle": "theta"})
    with pytest.raises(ValueError, match="theta"):
        backend.execute_batch([UnifiedCircuit(1), unbound])
    with pytest.raises(TypeError, match=r"circuits\[0\]"):
        backend.execute_batch(["H 0"])
    with pytest.raises(ValueError, match="shots"):
        backend.execute_batch([UnifiedCircuit(1)], shots=0)
    assert backend.execute_batch([]) == [] and services == []


def test_the_executor_wraps_it_and_runs_it_under_the_loop(services):
    executor = AsyncQuantumExecutor(backend_instance=IonQHardwareBackend(api_key="k"))
    circuit = angled_circuit([0.3, 0.6, 0.9])

    async def main():
        result = await (await executor.submit(circuit))
        await executor.shutdown()
        return result

    result = asyncio.run(main())
    assert executor.backend_name == "ionq_hardware"
    assert sum(result["counts"].values()) == 1024 and list(result["expectations"]) == ["Z", "X", "Y"]
    np.testing.assert_allclose(result["expectations"]["Z"], cirq_expectations(circuit, "Z"), atol=0.2)


@pytest.mark.parametrize(
    ("value", "error"), [(float("nan"), ValueError), (np.inf, ValueError), (1j, TypeError)]
)
def test_angles_that_are_not_finite_real_numbers_are_refused_before_any_job(services, value, error):
    bound = UnifiedCircuit(1).add_gate(GateType.RY, [0], parameters={"angle": "theta"})
    bound = bound.bind_parameters({"theta": 0.0})
    bound.parameters["theta"].value = value  # set past binding's own check
    with pytest.raises(error, match=r"Gate 0 \(GateType\.RY\): 'angle' must be a"):
        IonQHardwareBackend(api_key="k").execute_batch([UnifiedCircuit(1).add_gate(GateType.X, 0), bound])
    assert services == [] or services[0].created == []


@pytest.mark.parametrize(
    ("bad", "gate"),
    [
        (UnifiedCircuit(3).add_gate(GateType.CCX, [0, 1, 2]), "TOFFOLI"),
        (UnifiedCircuit(3).add_gate(GateType.CSWAP, [0, 1, 2]), "CSWAP"),
        (UnifiedCircuit(2).add_gate(GateType.RX, [1], controls=[0], parameters={"angle": 0.3}), "CRx"),
    ],
)
@pytest.mark.parametrize("use_parallel", [True, False])
def test_a_gate_the_serializer_refuses_fails_the_batch_before_any_job(services, bad, gate, use_parallel):
    backend = IonQHardwareBackend(api_key="k")
    with pytest.raises(ValueError, match=rf"^circuits\[1\]: Gate {gate}.*cannot be serialized by IonQ"):
        backend.execute_batch([UnifiedCircuit(1).add_gate(GateType.X, 0), bad], use_parallel=use_parallel)
    with pytest.raises(ValueError, match=rf"^circuit: Gate {gate}"):
        backend.check_circuit(bad)
    assert services == [] or services[0].created == []
    backend.check_circuit(angled_circuit([0.1, 0.2]))  # a circuit it can send passes


def test_the_kits_retry_window_ends_within_call_timeout(monkeypatch):
    """An unreachable service ends the batch with the kit's own error within the backend's bound, not
    after the kit's default hour of retries."""
    fake_ionq.install_unreachable_cirq_service(monkeypatch)
    backend = IonQHardwareBackend(api_key="k", call_timeout=3.0)
    circuit = UnifiedCircuit(1).add_gate(GateType.X, 0)
    with pytest.raises(TimeoutError, match="Reached maximum number of retries"):
        backend.execute_batch([circuit], shots=10)
    assert backend._service._client.max_retry_seconds == 0.75


@pytest.mark.parametrize("value", [float("nan"), float("inf"), -float("inf"), 0, -1.0])
def test_call_timeout_is_refused_unless_a_positive_finite_number_of_seconds(value):
    with pytest.raises(ValueError, match="call_timeout"):
        IonQHardwareBackend(api_key="k", call_timeout=value)
    backend = IonQHardwareBackend(api_key="k")
    assert backend.call_timeout == 60.0
    with pytest.raises(ValueError, match="call_timeout"):
        backend.call_timeout = value
