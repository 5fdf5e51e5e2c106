import asyncio
import logging
import types

import cirq
import numpy as np
import pytest

from orvessa.backends.cirq_ionq_adapter import CirqIonQBackend
from orvessa.backends.quantum_backend_interface import GateType, QuantumCircuit, QuantumGate
from orvessa.ml.circuit_batch_manager import CircuitBatchManager
from support import fake_ionq, ionq_circuits

MODULE = "orvessa.backends.cirq_ionq_adapter"

# The kinds the Cirq backend converts.
KINDS = [kind for kind in ionq_circuits.MODEL_KIND if kind not in (GateType.PHASE, GateType.TOFFOLI)]


def random_backend_circuit(seed):
    return ionq_circuits.random_backend_circuit(seed, KINDS, measured=[0])


def reference_probabilities(circuit):
    """The outcomes the simulator reports: those of nonzero probability, qubit 0 first."""
    return {key: p for key, p in ionq_circuits.reference_probabilities(circuit).items() if p > 1e-12}


def bell():
    return QuantumCircuit(
        2,
        [
            QuantumGate(GateType.HADAMARD, [0]),
            QuantumGate(GateType.CNOT, [0, 1]),
            QuantumGate(GateType.MEASURE, [0, 1]),
        ],
    )


@pytest.fixture
def services(monkeypatch):
    return fake_ionq.install_cirq_service(monkeypatch)


@pytest.fixture
def backend(services):
    return CirqIonQBackend(api_key="k", target="simulator")


def run(coroutine):
    return asyncio.run(coroutine)


# -- conversion ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("gates", "expected"),
    [
        ([], []),
        ([QuantumGate(GateType.HADAMARD, [1])], [cirq.H(cirq.LineQubit(1))]),
        ([QuantumGate(GateType.RX, [0], {"angle": 0.5})], [cirq.rx(0.5)(cirq.LineQubit(0))]),
        ([QuantumGate(GateType.CNOT, [2, 0])], [cirq.CNOT(cirq.LineQubit(2), cirq.LineQubit(0))]),
        (
            [
                QuantumGate(GateType.HADAMARD, [0]),
                QuantumGate(GateType.MEASURE, [0, 1]),
                QuantumGate(GateType.CNOT, [0, 1]),
            ],
            [cirq.H(cirq.LineQubit(0)), cirq.CNOT(cirq.LineQubit(0), cirq.LineQubit(1))],
        ),
    ],
)
def test_gates_convert_one_to_one_in_order(gates, expected):
    converted = CirqIonQBackend("k")._convert_to_cirq(QuantumCircuit(3, gates))
    assert list(converted.all_operations()) == expected


def test_cz_reaches_ionq_as_h_cnot_h(backend):
    converted = backend._convert_to_cirq(QuantumCircuit(2, [QuantumGate(GateType.CZ, [0, 1])]))
    assert np.allclose(converted.unitary(), cirq.unitary(cirq.CZ))
    assert cirq.CZ not in [op.gate for op in converted.all_operations()]
    # H CZ H on the target is a CNOT: the service, which refuses cirq.CZ, gives Bell statistics.
    gates = [
        (GateType.HADAMARD, [0]),
        (GateType.HADAMARD, [1]),
        (GateType.CZ, [0, 1]),
        (GateType.HADAMARD, [1]),
    ]
    circuit = QuantumCircuit(2, [QuantumGate(kind, qubits) for kind, qubits in gates])
    result = run(backend.execute_circuit(circuit, shots=1000))
    assert result.probabilities == pytest.approx({"00": 0.5, "11": 0.5})


@pytest.mark.parametrize("kind", [GateType.PHASE, "h"])
def test_unconvertible_kinds_are_dropped_with_a_warning(logs, kind):
    gates = [QuantumGate(GateType.HADAMARD, [0]), QuantumGate(kind, [0]), QuantumGate(GateType.HADAMARD, [0])]
    converted = CirqIonQBackend("k")._convert_to_cirq(QuantumCircuit(1, gates))
    assert len(list(converted.all_operations())) == 2
    shown = "GateType.PHASE" if kind is GateType.PHASE else "h"
    assert logs.messages(logging.WARNING) == [f"Unsupported gate type: {shown}"]


@pytest.mark.parametrize(
    ("gate", "error"),
    [
        (QuantumGate(GateType.MEASURE, [5]), IndexError),
        (QuantumGate(GateType.HADAMARD, [-1]), IndexError),
        (QuantumGate(GateType.RX, [0]), TypeError),
        (QuantumGate(GateType.RX, [0], {"theta": 1.0}), KeyError),
    ],
)
def test_conversion_errors_stop_before_submission(services, backend, logs, gate, error):
    with pytest.raises(error):
        run(backend.execute_circuit(QuantumCircuit(2, [gate])))
    assert services[0].created == [] and logs.messages(logging.ERROR) == []


# -- execution ----------------------------------------------------------------------------------


def test_bell_job_and_its_exact_probabilities(services, backend):
    result = run(backend.execute_circuit(bell(), shots=1000))
    (job,) = services[0].created
    line = cirq.LineQubit.range(2)
    assert list(job["circuit"].all_operations()) == [
        cirq.H(line[0]),
        cirq.CNOT(line[0], line[1]),
        cirq.measure(*line, key="result"),
    ]
    assert (job["repetitions"], job["target"], job["name"]) == (1000, "simulator", "quantum_db_query")
    assert result.counts == {"00": 500, "11": 500} and result.total_shots == 1000
    assert result.probabilities == pytest.approx({"00": 0.5, "11": 0.5})
    assert result.metadata == {"backend": "cirq_ionq", "target": "simulator", "noise_model": None}


@pytest.mark.parametrize("seed", range(4))
def test_simulator_probabilities_match_a_numpy_simulation(backend, seed):
    circuit = random_backend_circuit(seed)
    result = run(backend.execute_circuit(circuit, shots=1000))
    assert result.probabilities == pytest.approx(reference_probabilities(circuit), abs=1e-9)


def test_qpu_counts_keep_the_kits_counts_with_qubit_0_first(services):
    backend = CirqIonQBackend(api_key="k", target="qpu.aria-1")
    circuit = QuantumCircuit(3, [QuantumGate(GateType.PAULI_X, [0]), QuantumGate(GateType.HADAMARD, [2])])
    np.random.seed(5)
    result = run(backend.execute_circuit(circuit, shots=400, name="mine"))
    job = next(iter(services[0].jobs.values()))
    kit_counts = job.results().counts()
    assert result.counts == {format(k, "03b"): v for k, v in kit_counts.items()}
    assert set(result.counts) == {"100", "101"} and sum(result.counts.values()) == 400
    assert services[0].created[0]["name"] == "mine"


def test_connects_on_first_use_and_again_after_close(services, backend):
    run(backend.execute_circuit(bell(), shots=10))
    run(backend.execute_circuit(bell(), shots=10))
    assert len(services) == 1 and services[0].api_key == "k"
    run(backend.close())
    run(backend.execute_circuit(bell(), shots=10))
    assert len(services) == 2


def stub_service(backend, results, repetitions=True):
    job = types.SimpleNamespace(results=lambda: results, job_id=lambda: "j1", status=lambda: "completed")
    if repetitions:
        job.repetitions = lambda: 500
    backend._service = types.SimpleNamespace(create_job=lambda **kwargs: job, get_job=lambda job_id: job)
    backend._initialized = True


@pytest.mark.parametrize(
    ("results", "first"), [([{"result": [[1, 1]]}, {"result": [[0, 0]]}], "11"), ({"result": [[0, 1]]}, "01")]
)
def test_the_first_of_several_results_is_used(backend, results, first):
    stub_service(backend, results)
    assert run(backend.execute_circuit(bell(), shots=1)).counts == {first: 1}


def test_an_empty_result_list_is_an_error_logged_once(backend, logs):
    stub_service(backend, [])
    with pytest.raises(ValueError, match="^No results returned from IonQ job$"):
        run(backend.execute_circuit(bell()))
    assert logs.messages(logging.ERROR) == ["Circuit execution failed: No results returned from IonQ job"]


# -- result shapes ------------------------------------------------------------------------------

ROWS = [[0, 1], [0, 1], [1, 1]]


@pytest.mark.parametrize(
    "result",
    [
        {"result": ROWS},
        types.SimpleNamespace(measurement_dict={"result": ROWS}),
        types.SimpleNamespace(measurements={"result": np.array(ROWS)}),
        types.SimpleNamespace(data={"result": ROWS}),
    ],
)
@pytest.mark.parametrize(("shots", "probabilities"), [(3, [2 / 3, 1 / 3]), (4, [0.5, 0.25])])
def test_shot_rows_are_counted_in_first_seen_order(backend, result, shots, probabilities):
    converted = backend._convert_result(result, shots, bell())
    assert list(converted.counts.items()) == [("01", 2), ("11", 1)]
    assert list(converted.probabilities.values()) == pytest.approx(probabilities)
    assert converted.total_shots == shots


def test_text_keyed_probabilities_give_counts_rounded_to_the_shots(backend):
    probabilities = {"00": 0.3337, "11": 0.6663}
    result = types.SimpleNamespace(measurement_dict=lambda: {}, probabilities=lambda: probabilities)
    converted = backend._convert_result(result, 1000, bell())
    assert converted.counts == {"00": 334, "11": 666} and converted.probabilities == probabilities


@pytest.mark.parametrize("shots", [1, 2, 3, 7, 1000, 1001])
@pytest.mark.parametrize("seed", range(3))
def test_simulator_counts_add_up_to_the_shots(backend, shots, seed):
    circuit = random_backend_circuit(seed)
    result = run(backend.execute_circuit(circuit, shots=shots))
    reference = reference_probabilities(circuit)
    quotas = {key: p * shots for key, p in reference.items()}
    assert sum(result.counts.values()) == shots and 0 not in result.counts.values()
    # Largest remainder: every count is its quota rounded down or up, and no quota rounded down has
    # a larger fractional part than one rounded up.
    got = {key: result.counts.get(key, 0) for key in quotas}
    assert all(np.floor(q) <= got[key] <= np.floor(q) + 1 for key, q in quotas.items())
    up = [q % 1 for key, q in quotas.items() if got[key] > np.floor(q)]
    down = [q % 1 for key, q in quotas.items() if got[key] == np.floor(q)]
    assert not up or not down or min(up) >= max(down) - 1e-9


def test_one_shot_of_an_even_superposition_is_one_count(backend):
    circuit = QuantumCircuit(1, [QuantumGate(GateType.HADAMARD, [0])])
    assert run(backend.execute_circuit(circuit, shots=1)).counts == {"0": 1}


@pytest.mark.parametrize(
    ("result", "name"),
    [
        ({"other": ROWS}, "dict"),
        (object(), "object"),
        (types.SimpleNamespace(measurements={}), "SimpleNamespace"),
    ],
)
def test_unreadable_results_are_refused_never_invented(backend, result, name):
    with pytest.raises(ValueError, match=f"^Unreadable IonQ result of type {name}"):
        backend._convert_result(result, 1000, bell())


def test_a_failing_probabilities_call_reaches_the_caller(backend, logs):
    def broken():
        raise RuntimeError("service garbled")

    stub_service(backend, types.SimpleNamespace(probabilities=broken))
    with pytest.raises(RuntimeError, match="service garbled"):
        run(backend.execute_circuit(bell()))
    assert logs.messages(logging.ERROR) == ["Circuit execution failed: service garbled"]


# -- job operations -----------------------------------------------------------------------------


def test_submit_names_the_job_after_the_running_task(services, backend, logs):
    async def submit():
        return await asyncio.create_task(backend.submit_job_async(bell(), 500), name="T")

    job_id = run(submit())
    (job,) = services[0].created
    assert (job["name"], job["repetitions"], job["target"]) == ("quantum_ml_T", 500, "simulator")
    assert logs.messages(logging.DEBUG) == [f"Submitted job: {job_id}"]
    run(backend.submit_job_async(bell(), 10, name="given"))
    assert services[0].created[1]["name"] == "given"


def test_submission_failures_are_logged_and_raised(services, backend, logs):
    circuit = QuantumCircuit(1, [QuantumGate(GateType.HADAMARD, [0]), QuantumGate(GateType.MEASURE, [0])])
    run(backend.initialize())
    services[0].create_job = lambda **kwargs: (_ for _ in ()).throw(ConnectionError("down"))
    with pytest.raises(ConnectionError):
        run(backend.submit_job_async(circuit))
    assert logs.messages(logging.ERROR) == ["Job submission failed: down"]


@pytest.mark.parametrize(
    ("state", "answer"),
    [
        ("completed", "completed"),
        ("SUCCESS", "completed"),
        ("completed-but-failed", "completed"),
        ("failed", "failed"),
        ("canceled", "failed"),
        ("Error", "failed"),
        ("running", "running"),
        ("ready", "submitted"),
        ("submitted", "submitted"),
    ],
)
def test_status_texts(services, backend, state, answer):
    job_id = run(backend.submit_job_async(bell()))
    services[0].jobs[job_id].state = state
    assert run(backend.check_job_status(job_id)) == answer
    assert backend.lookup_job_status(job_id) == answer


def test_unknown_job_status_answers_failed(backend, logs):
    assert run(backend.check_job_status("nope")) == "failed"
    (line,) = logs.messages(logging.ERROR)
    assert line.startswith("Error checking job status: ") and "Job nope not found" in line


def test_a_status_lookup_raises_the_services_error_and_logs_nothing(backend, logs):
    from cirq_ionq import ionq_exceptions

    with pytest.raises(RuntimeError, match="Cirq-IonQ backend not initialized"):
        backend.lookup_job_status("nope")
    run(backend.initialize())
    with pytest.raises(ionq_exceptions.IonQNotFoundException, match="Job nope not found"):
        backend.lookup_job_status("nope")
    assert logs.messages(logging.ERROR) == []


def test_job_result_uses_the_jobs_repetitions(services, backend):
    job_id = run(backend.submit_job_async(bell(), 500))
    result = run(backend.get_job_result(job_id))
    assert result.total_shots == 500 and result.counts == {"00": 250, "11": 250}
    stub_service(backend, {"result": [[1, 0]]}, repetitions=False)
    assert run(backend.get_job_result("j1")).total_shots == 1000


@pytest.mark.parametrize(
    ("results", "message"),
    [([], "No results returned from IonQ job"), (object(), "Unreadable IonQ result of type object")],
)
def test_job_result_failures_are_logged_and_raised(backend, logs, results, message):
    stub_service(backend, results)
    with pytest.raises(ValueError, match=message):
        run(backend.get_job_result("j1"))
    assert logs.messages(logging.ERROR)[0].startswith(f"Error fetching job result: {message}")


def test_the_batch_manager_runs_a_training_batch_through_jobs(services, backend):
    batch = [bell(), random_backend_circuit(7), QuantumCircuit(1, [QuantumGate(GateType.PAULI_X, [0])])]
    manager = CircuitBatchManager(backend, polling_interval=0.001)
    results = run(manager.execute_batch(batch, 1000))
    assert [r.probabilities for r in results] == [
        pytest.approx(reference_probabilities(circuit), abs=1e-9) for circuit in batch
    ]
    assert [job["name"].startswith("quantum_ml_") for job in services[0].created] == [True] * 3


# -- synchronous execution ----------------------------------------------------------------------


def test_sync_execution_from_plain_code(backend):
    assert backend.execute_circuit_sync(bell(), 100).counts == {"00": 50, "11": 50}


def test_sync_execution_refuses_native_circuits(backend, logs):
    with pytest.raises(NotImplementedError, match="^Sync execution with native circuit not fully supported$"):
        backend.execute_circuit_sync(cirq.Circuit())
    assert logs.messages(logging.WARNING) == ["Sync execution with native circuit - may not work correctly"]


def test_sync_execution_refuses_a_running_loop(backend):
    async def inside():
        backend.execute_circuit_sync(bell())

    with pytest.raises(RuntimeError, match="running event loop"):
        run(inside())


# -- noise model ----------------------------------------------------------------------------------


def test_a_noise_model_reaches_simulator_jobs_and_their_metadata(services):
    backend = CirqIonQBackend(api_key="k", target="simulator", noise_model="aria-1")
    result = run(backend.execute_circuit(bell(), shots=100))
    run(backend.submit_job_async(bell(), 100))
    assert [job["options"].get("noise") for job in services[0].created] == [{"model": "aria-1"}] * 2
    assert all(job["program"].noise == {"model": "aria-1"} for job in services[0].created)
    assert result.metadata["noise_model"] == "aria-1"


def test_a_noise_model_cannot_apply_to_a_qpu_target(services, logs):
    backend = CirqIonQBackend(api_key="k", target="qpu.aria-1", noise_model="aria-1")
    results = [run(backend.execute_circuit(bell(), shots=100)) for _ in range(2)]
    assert [job["options"].get("noise") for job in services[0].created] == [None, None]
    assert [r.metadata["noise_model"] for r in results] == [None, None]
    (warning,) = logs.messages(logging.WARNING)
    assert "aria-1" in warning and "qpu.aria-1" in warning


def test_without_a_noise_model_no_noise_setting_is_sent(services, backend):
    run(backend.execute_circuit(bell(), shots=100))
    assert "noise" not in services[0].created[0]["options"]
