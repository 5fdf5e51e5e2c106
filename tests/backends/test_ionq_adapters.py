import asyncio
import copy
import logging
import math
import pickle
import sys
import threading
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

from orvessa.backends.cirq_ionq_adapter import CirqIonQBackend
from orvessa.backends.qiskit_ionq_adapter import QiskitIonQBackend
from orvessa.backends.quantum_backend_interface import BackendType, GateType, QuantumCircuit, QuantumGate
from orvessa.ml.quantum_layer import QuantumLayer
from support import fake_ionq

ADAPTERS = [CirqIonQBackend, QiskitIonQBackend]
MODULE = "orvessa.backends.cirq_ionq_adapter"


@pytest.fixture(autouse=True)
def fake_qiskit_ionq(monkeypatch):
    """The real provider contacts the IonQ service when it looks up a backend; fake its boundary."""
    return fake_ionq.install_qiskit_provider(monkeypatch)


def circuit_with(n_gates, n_measure):
    gates = [QuantumGate(GateType.HADAMARD, [0])] * (n_gates - n_measure)
    return QuantumCircuit(1, gates + [QuantumGate(GateType.MEASURE, [0])] * n_measure)


@pytest.mark.parametrize("adapter", ADAPTERS)
@pytest.mark.parametrize(
    ("target", "kind", "width"),
    [
        ("simulator", BackendType.SIMULATOR, 29),
        ("qpu.aria-1", BackendType.QPU, 25),
        ("qpu.forte-1", BackendType.QPU, 32),
        ("qpu.harmony", BackendType.QPU, 11),
        ("simulator-aria", BackendType.SIMULATOR, 29),
        ("Simulator", BackendType.QPU, 11),
    ],
)
def test_capabilities_follow_the_target(adapter, target, kind, width):
    backend = adapter(api_key="k", target=target)
    caps = backend.get_capabilities()
    assert (caps.backend_type, caps.max_qubits, caps.max_shots) == (kind, width, 10000)
    assert backend.get_backend_info()["backend_type"] == kind.value


@pytest.mark.parametrize("adapter", ADAPTERS)
@pytest.mark.parametrize(
    ("target", "gates", "measures", "cost"),
    [
        ("qpu.aria-1", 10, 2, 0.08),
        ("qpu.aria-1", 10, 0, 0.1),
        ("qpu.aria-1", 3, 3, 0.0),
        ("simulator", 10, 0, 0.0),
    ],
)
def test_cost_counts_non_measurement_gates(adapter, target, gates, measures, cost):
    assert adapter(api_key="k", target=target).estimate_cost(
        circuit_with(gates, measures), 1000
    ) == pytest.approx(cost)


def test_supported_gate_lists():
    cirq_gates = CirqIonQBackend("k").get_capabilities().supported_gates
    assert len(cirq_gates) == 13 and GateType.PHASE not in cirq_gates and GateType.TOFFOLI not in cirq_gates
    assert QiskitIonQBackend("k").get_capabilities().supported_gates[7] is GateType.PHASE


@pytest.mark.parametrize("adapter", ADAPTERS)
def test_key_never_shown_logged_or_pickled(adapter, caplog):
    backend = adapter(api_key="top-secret", target="simulator")
    with caplog.at_level(logging.DEBUG):  # every logger: the key must reach none
        asyncio.run(backend.initialize())
        info = backend.get_backend_info()
        asyncio.run(backend.close())
    assert "top-secret" not in caplog.text + repr(backend) + str(info)
    restored = pickle.loads(pickle.dumps(backend))
    assert restored.api_key is None and restored.target == "simulator"
    assert backend.api_key == "top-secret"


@pytest.mark.parametrize("adapter", ADAPTERS)
@pytest.mark.parametrize("duplicate", [lambda b: pickle.loads(pickle.dumps(b)), copy.deepcopy])
def test_initialized_backend_pickles_and_copies_without_key_or_kit_objects(adapter, duplicate):
    backend = adapter(api_key="top-secret", target="qpu.aria-1")
    asyncio.run(backend.initialize())  # the real Cirq service, the fake Qiskit provider
    assert b"top-secret" not in pickle.dumps(backend)
    restored = duplicate(backend)
    assert restored.api_key is None and not restored.is_available()
    assert all(value is None or type(value) in (str, bool, float) for value in vars(restored).values())
    assert (restored.target, restored.noise_model, restored.call_timeout) == ("qpu.aria-1", None, 60.0)
    assert backend.is_available() and backend.api_key == "top-secret"


def test_cirq_lifecycle_with_the_real_kit(logs):
    backend = CirqIonQBackend(api_key="k", target="qpu.aria-1")
    assert not backend.is_available()
    asyncio.run(backend.initialize())
    service = backend._service
    asyncio.run(backend.initialize())
    assert backend.is_available() and backend._service is service
    assert logs.messages(logging.INFO) == ["Initialized Cirq-IonQ backend: qpu.aria-1"]
    asyncio.run(backend.close())
    assert not backend.is_available() and backend._service is None
    assert backend.get_backend_info()["sdk"] == "cirq"


@pytest.mark.parametrize(
    ("target", "name"),
    [
        ("simulator", "ionq_simulator"),
        ("qpu.aria-1", "ionq_qpu.aria-1"),
        ("ionq_simulator", "ionq_simulator"),
        ("ionq_qpu.aria-1", "ionq_ionq_qpu.aria-1"),
    ],
)
def test_qiskit_lifecycle_and_backend_names(fake_qiskit_ionq, target, name):
    backend = QiskitIonQBackend(api_key="k", target=target)
    asyncio.run(backend.initialize())
    asyncio.run(backend.initialize())
    (provider,) = fake_qiskit_ionq
    assert provider.token == "k" and provider.names == [name]
    assert backend.is_available()
    asyncio.run(backend.close())
    assert not backend.is_available() and backend._provider is None


def test_qiskit_key_comes_from_the_environment_at_construction(monkeypatch):
    monkeypatch.setenv("IONQ_API_KEY", "from-env")
    assert QiskitIonQBackend(api_key="").api_key == "from-env"
    monkeypatch.delenv("IONQ_API_KEY")
    backend = QiskitIonQBackend()
    monkeypatch.setenv("IONQ_API_KEY", "too-late")
    assert backend.api_key is None
    with pytest.raises(
        RuntimeError, match="^Failed to initialize Qiskit-IonQ backend: IonQ API key required"
    ):
        asyncio.run(backend.initialize())
    assert not backend.is_available()


@pytest.mark.parametrize(
    ("adapter", "hidden", "message"),
    [
        (CirqIonQBackend, "cirq_ionq", "cirq-ionq not installed. Install with: pip install cirq-ionq"),
        (
            QiskitIonQBackend,
            "qiskit_ionq",
            "qiskit-ionq not installed. Install with: pip install qiskit-ionq",
        ),
    ],
)
def test_missing_kit_is_an_import_error_with_a_hint(monkeypatch, adapter, hidden, message):
    monkeypatch.setitem(sys.modules, hidden, None)
    backend = adapter(api_key="k")
    with pytest.raises(ImportError, match=message):
        asyncio.run(backend.initialize())
    assert not backend.is_available()


def test_missing_kit_version_is_unknown_with_a_warning(monkeypatch, logs):
    monkeypatch.setitem(sys.modules, "cirq", None)
    assert CirqIonQBackend("k").get_backend_info()["version"] == "unknown"
    (warning,) = logs.messages(logging.WARNING)
    assert warning.startswith("Could not determine Cirq version")


@pytest.mark.parametrize(
    ("make", "name"),
    [
        (lambda: CirqIonQBackend(None), "api_key"),
        (lambda: CirqIonQBackend("k", target=None), "target"),
        (lambda: QiskitIonQBackend(noise_model=3), "noise_model"),
    ],
)
def test_constructor_argument_kinds(make, name):
    with pytest.raises(TypeError, match=f"Argument '{name}'"):
        make()


# -- what is refused before anything is sent ------------------------------------------------------


@pytest.fixture
def cirq_services(monkeypatch):
    return fake_ionq.install_cirq_service(monkeypatch)


def jobs_sent(backend):
    """The jobs that reached the stand-in service or provider backend."""
    if isinstance(backend, CirqIonQBackend):
        return backend._service.created if backend._service is not None else []
    return backend._backend.submitted if backend._backend is not None else []


def rotation_circuit(angle):
    return QuantumCircuit(
        2,
        [
            QuantumGate(GateType.HADAMARD, [0]),
            QuantumGate(GateType.RY, [1], {"angle": angle}),
            QuantumGate(GateType.MEASURE, [0, 1]),
        ],
    )


def submissions(backend):
    """Every coroutine of the adapter that sends a circuit."""
    calls = [backend.execute_circuit]
    if isinstance(backend, CirqIonQBackend):
        calls.append(backend.submit_job_async)
    return calls


@pytest.mark.parametrize("adapter", ADAPTERS)
@pytest.mark.parametrize("shots", [0, -5])
def test_shot_counts_below_one_are_refused_before_sending(cirq_services, adapter, shots):
    backend = adapter(api_key="k")
    asyncio.run(backend.initialize())
    for call in submissions(backend):
        with pytest.raises(ValueError, match=f"^shots must be at least 1, got: {shots}$"):
            asyncio.run(call(rotation_circuit(0.5), shots=shots))
    assert jobs_sent(backend) == []
    asyncio.run(backend.execute_circuit(rotation_circuit(0.5), shots=1))
    assert len(jobs_sent(backend)) == 1


@pytest.mark.parametrize("adapter", ADAPTERS)
@pytest.mark.parametrize(
    ("angle", "error", "shown"),
    [
        (float("nan"), ValueError, "finite angle, got nan"),
        (float("inf"), ValueError, "finite angle, got inf"),
        (np.float32(-np.inf), ValueError, "finite angle, got -inf"),
        ("0.5", TypeError, "real number, got str"),
        (0.5 + 0j, TypeError, "real number, got complex"),
        (np.complex128(1.0), TypeError, "real number, got complex128"),
    ],
)
def test_angles_that_are_not_finite_real_numbers_are_refused_before_sending(
    cirq_services, adapter, angle, error, shown
):
    backend = adapter(api_key="k")
    asyncio.run(backend.initialize())
    for call in submissions(backend):
        with pytest.raises(error, match=rf"^Gate 1 \(GateType\.RY\): 'angle' must be a {shown}"):
            asyncio.run(call(rotation_circuit(angle), shots=10))
    assert jobs_sent(backend) == []


@pytest.mark.parametrize("adapter", ADAPTERS)
def test_real_angles_of_any_numeric_kind_are_sent_as_floats(cirq_services, adapter):
    backend = adapter(api_key="k")
    for angle in (np.float32(0.5), np.array(0.5), Fraction(1, 2), Decimal("0.5")):
        result = asyncio.run(backend.execute_circuit(rotation_circuit(angle), shots=1000))
        # RY(0.5) on qubit 1 after H on qubit 0: qubit 1 reads 1 with probability sin^2(0.25).
        one = sum(p for key, p in result.probabilities.items() if key[1] == "1")
        assert one == pytest.approx(np.sin(0.25) ** 2, abs=0.06)


def test_both_adapters_share_one_base_for_construction_keys_and_queries():
    from orvessa.backends._ionq_common import IonQBackendBase

    shared = ("initialize", "close", "get_capabilities", "get_backend_info", "estimate_cost", "__repr__")
    for adapter in ADAPTERS:
        assert issubclass(adapter, IonQBackendBase)
        assert [name for name in shared if name in vars(adapter)] == []


def _ionq_constructors():
    from orvessa.backends.ionq_backend import IonQQuantumBackend
    from orvessa.backends.ionq_hardware import IonQHardwareBackend
    from orvessa.runtime.backend_client import IonQClient

    return {
        "cirq": lambda key: CirqIonQBackend(api_key=key),
        "qiskit": lambda key: QiskitIonQBackend(api_key=key),
        "hardware": lambda key: IonQHardwareBackend(api_key=key),
        "service": lambda key: IonQQuantumBackend(key),
        "client": lambda key: IonQClient(api_key=key),
    }


# A key read from a file keeps its line break; the kit's HTTP library would refuse the header at
# every call and quote its value in the error.
@pytest.mark.parametrize("key", ["k3y-secret\n", "k3y-secret\r\n", " k3y-secret", "k3y secret", "k3y\x00"])
@pytest.mark.parametrize("kind", ["cirq", "qiskit", "hardware", "service", "client"])
def test_ionq_keys_holding_whitespace_or_control_characters_are_refused_by_name(monkeypatch, kind, key):
    build = _ionq_constructors()[kind]
    with pytest.raises(ValueError, match="^Argument 'api_key' must not hold whitespace") as refused:
        build(key)
    assert "k3y" not in str(refused.value)
    if kind in ("qiskit", "hardware", "client") and "\x00" not in key:  # or from the environment
        monkeypatch.setenv("IONQ_API_KEY", key)
        with pytest.raises(ValueError, match="must not hold whitespace"):
            build(None)
    assert repr(build("k3y-secret")).endswith("api_key=<hidden>)") or kind == "client"


@pytest.mark.parametrize("adapter", ADAPTERS)
@pytest.mark.parametrize(("inputs", "expected"), [([0, 0, 1], [1, 1, -1]), ([1, 0, 0], [-1, 1, 1])])
def test_a_layer_reads_the_same_qubit_outputs_on_both_backends(cirq_services, adapter, inputs, expected):
    # The encoding turns input 1 into RY(pi): that qubit reads 1 on every shot, its Z expectation -1.
    layer = QuantumLayer(3, 0, adapter(api_key="k"))
    assert asyncio.run(layer.forward(inputs, shots=50)).tolist() == pytest.approx(expected)


# -- kit calls off the event loop, bounded by call_timeout ----------------------------------------


@pytest.mark.parametrize("adapter", ADAPTERS)
@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf, 0, -1.5, 1e300])
def test_call_timeout_is_refused_unless_a_positive_finite_number_of_seconds(adapter, value):
    assert (
        adapter(api_key="k").call_timeout == 60.0 and adapter(api_key="k", call_timeout=2).call_timeout == 2.0
    )
    with pytest.raises(ValueError, match=r"\bcall_timeout\b"):
        adapter(api_key="k", call_timeout=value)
    backend = adapter(api_key="k")
    with pytest.raises(ValueError, match=r"\bcall_timeout\b"):
        backend.call_timeout = value
    assert backend.call_timeout == 60.0


class Hang:
    """A kit call that blocks until released (10 s at most: a regression fails, it never hangs)."""

    def __init__(self):
        self.entered, self.release, self.left = threading.Event(), threading.Event(), threading.Event()

    def __call__(self, *args, **kwargs):
        self.entered.set()
        try:
            self.release.wait(10)
        finally:
            self.left.set()
        raise ConnectionError("the service never answered")


@pytest.fixture
def hang():
    made = Hang()
    yield made
    made.release.set()


def hang_at(backend, where, hang):
    """Makes one kit call of an initialized backend hang: sending a job, looking one up, or the
    status lookup made while an execution waits for its job."""
    if isinstance(backend, CirqIonQBackend):
        service, send, lookup = backend._service, "create_job", "get_job"
    else:
        service, send, lookup = backend._backend, "run", None
    if where == "send":
        setattr(service, send, hang)
    elif where == "lookup":
        setattr(service, lookup, hang)
    else:
        original = getattr(service, send)

        def sending(*args, **kwargs):
            job = original(*args, **kwargs)
            job.status = hang
            return job

        setattr(service, send, sending)


def bell():
    return QuantumCircuit(
        2,
        [
            QuantumGate(GateType.HADAMARD, [0]),
            QuantumGate(GateType.CNOT, [0, 1]),
            QuantumGate(GateType.MEASURE, [0, 1]),
        ],
    )


@pytest.mark.parametrize(
    ("adapter", "where", "operation", "call"),
    [
        (CirqIonQBackend, "send", "execute_circuit", "create_job"),
        (CirqIonQBackend, "status", "execute_circuit", "job status"),
        (CirqIonQBackend, "send", "submit_job_async", "create_job"),
        (CirqIonQBackend, "lookup", "get_job_result", "job results"),
        (CirqIonQBackend, "lookup", "check_job_status", "job status"),
        (QiskitIonQBackend, "send", "execute_circuit", "run"),
        (QiskitIonQBackend, "status", "execute_circuit", "job status"),
    ],
)
def test_a_hung_kit_call_ends_with_an_error_after_call_timeout_while_the_loop_runs_on(
    cirq_services, logs, hang, adapter, where, operation, call
):
    backend = adapter(api_key="k", call_timeout=0.2)
    asyncio.run(backend.initialize())
    hang_at(backend, where, hang)
    arguments = ("job-1",) if operation in ("get_job_result", "check_job_status") else (bell(), 10)

    async def main():
        task = asyncio.ensure_future(getattr(backend, operation)(*arguments))
        # This coroutine goes on while the kit call is in progress: the loop is not blocked.
        entered = await asyncio.to_thread(hang.entered.wait, 10)
        ran_while_hanging = entered and not hang.left.is_set()
        (outcome,) = await asyncio.gather(task, return_exceptions=True)
        return ran_while_hanging, outcome

    ran_while_hanging, outcome = asyncio.run(main())
    assert ran_while_hanging and not hang.left.is_set()  # the caller got its answer; the call still hangs
    label = "Cirq-IonQ" if adapter is CirqIonQBackend else "Qiskit-IonQ"
    expected = f"{label} service call {call} did not finish within call_timeout=0.2 s"
    if operation == "check_job_status":
        assert outcome == "failed" and expected in logs.messages(logging.ERROR)[0]
    else:
        assert isinstance(outcome, TimeoutError) and str(outcome).startswith(expected)


def test_sync_callers_are_bounded_and_never_wait_for_a_hung_call(cirq_services, hang):
    backend = CirqIonQBackend(api_key="k", call_timeout=0.2)
    asyncio.run(backend.initialize())
    hang_at(backend, "send", hang)
    with pytest.raises(TimeoutError, match="create_job did not finish within call_timeout=0.2 s"):
        backend.execute_circuit_sync(bell(), 10)
    hang_at(backend, "lookup", hang)
    with pytest.raises(TimeoutError, match="job status did not finish within call_timeout=0.2 s"):
        backend.lookup_job_status("job-1")
    assert not hang.left.is_set()  # neither asyncio.run's shutdown nor the lookup waited for the kit


def test_the_cirq_kits_retry_window_ends_within_call_timeout(monkeypatch):
    fake_ionq.install_unreachable_cirq_service(monkeypatch)
    backend = CirqIonQBackend(api_key="k", call_timeout=3.0)
    # The kit's pauses (0.1, 0.2, 0.4 s) stop at its window of 0.75 s: its own error, well inside 3 s.
    with pytest.raises(TimeoutError, match="Reached maximum number of retries"):
        asyncio.run(backend.execute_circuit(bell(), 10))
    assert backend._service._client.max_retry_seconds == 0.75


@pytest.mark.parametrize("adapter", ADAPTERS)
def test_an_execution_waits_for_its_job_by_asking_its_status(cirq_services, adapter):
    from qiskit.providers import JobStatus

    backend = adapter(api_key="k")
    backend._poll_seconds = 0.001
    asyncio.run(backend.initialize())
    if adapter is CirqIonQBackend:
        service, send, states = backend._service, "create_job", ["submitted", "running"]
        final = "completed"
    else:
        service, send, states = backend._backend, "run", [JobStatus.QUEUED, JobStatus.RUNNING]
        final = JobStatus.DONE
    asked = []
    original = getattr(service, send)

    def sending(*args, **kwargs):
        job = original(*args, **kwargs)
        answers = iter(states)

        def status():
            asked.append(next(answers, final))
            return asked[-1]

        job.status = status
        return job

    setattr(service, send, sending)
    result = asyncio.run(backend.execute_circuit(bell(), 100))
    assert asked == [*states, final] and sum(result.counts.values()) == 100
    # A job that never finishes is given up after the wait limit, not waited for forever.
    states.extend([states[-1]] * 10**6)
    backend._job_wait_seconds = 0.05
    with pytest.raises(TimeoutError, match="job did not finish within 0.05 s"):
        asyncio.run(backend.execute_circuit(bell(), 100))
