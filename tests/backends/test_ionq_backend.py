import copy
import pickle

import cirq
import cirq_ionq
import numpy as np
import pytest
from cirq_ionq import serializer

from orvessa.backends.ionq_backend import CircuitResult, IonQQuantumBackend
from support import circuits, fake_ionq


@pytest.fixture
def services(monkeypatch):
    return fake_ionq.install_cirq_service(monkeypatch)


@pytest.fixture
def backend(services):
    return IonQQuantumBackend(api_key="secret-key")


def final_state(circuit, n_qubits):
    return cirq.final_state_vector(circuit, qubit_order=cirq.LineQubit.range(n_qubits), dtype=np.complex128)


def same_up_to_phase(state, expected):
    anchor = np.argmax(np.abs(expected))
    phase = state[anchor] / expected[anchor]
    return abs(abs(phase) - 1) < 1e-9 and np.allclose(state, phase * expected, atol=1e-9)


def padded(vector):
    vector = np.asarray(vector, dtype=complex)
    out = np.zeros(1 << (len(vector) - 1).bit_length(), dtype=complex)
    out[: len(vector)] = vector / np.linalg.norm(vector)
    return out


# -- construction and execution -----------------------------------------------------------------


def test_construction_builds_the_service_with_the_target(services, backend):
    (service,) = services
    assert (service.api_key, service.default_target, backend.target) == (
        "secret-key",
        "simulator",
        "simulator",
    )
    assert "secret-key" not in repr(backend)


def test_an_unreachable_service_gives_up_within_the_call_timeout(monkeypatch):
    fake_ionq.install_unreachable_cirq_service(monkeypatch)
    backend = IonQQuantumBackend("k", call_timeout=3.0)
    assert backend.service._client.max_retry_seconds == 0.75 and backend.call_timeout == 3.0
    q = cirq.LineQubit(0)
    # The kit's pauses (0.1, 0.2, 0.4 s) stop at its retry window, a quarter of call_timeout.
    with pytest.raises(TimeoutError, match="Reached maximum number of retries"):
        backend.execute_circuit(cirq.Circuit(cirq.H(q), cirq.measure(q, key="result")), 10)


@pytest.mark.parametrize("value", [float("nan"), float("inf"), -float("inf"), 0, -1])
def test_call_timeout_must_be_a_positive_finite_number_of_seconds(services, value):
    assert IonQQuantumBackend("k").call_timeout == 60.0
    with pytest.raises(ValueError, match=r"\bcall_timeout\b"):
        IonQQuantumBackend("k", call_timeout=value)


@pytest.mark.parametrize("duplicate", [lambda b: pickle.loads(pickle.dumps(b)), copy.deepcopy])
def test_copies_carry_no_service_and_so_no_key(backend, duplicate):
    twin = duplicate(backend)
    assert twin.service is None and twin.target == "simulator" and backend.service is not None
    with pytest.raises(RuntimeError, match="no IonQ service"):
        twin.execute_circuit(cirq.Circuit())


def test_a_job_runs_under_the_fixed_name_on_the_default_target(services, backend):
    qubits = cirq.LineQubit.range(2)
    circuit = cirq.Circuit([cirq.X(qubits[0]), cirq.measure(*qubits, key="result")])
    result = backend.execute_circuit(circuit)
    (job,) = services[0].created
    assert (job["name"], job["repetitions"], job["target"]) == ("orvessa_query", 1000, "simulator")
    assert result == CircuitResult(counts={"10": 1000}, total_shots=1000, probabilities={"10": 1.0})


def test_qpu_counts_come_from_the_returned_rows(services):
    backend = IonQQuantumBackend(api_key="k", target="qpu.aria-1")
    qubits = cirq.LineQubit.range(2)
    circuit = cirq.Circuit([cirq.H(qubits[0]), cirq.CNOT(*qubits), cirq.measure(*qubits, key="result")])
    np.random.seed(3)
    result = backend.execute_circuit(circuit, repetitions=300)
    assert set(result.counts) == {"00", "11"} and sum(result.counts.values()) == 300
    assert result.probabilities == {key: count / 300 for key, count in result.counts.items()}


def test_repetitions_below_one_are_refused(services, backend):
    with pytest.raises(ValueError, match="repetitions must be at least 1, got: 0"):
        backend.execute_circuit(cirq.Circuit(), 0)
    assert services[0].created == []


def result_of(**measurements):
    return cirq.ResultDict(
        params=cirq.ParamResolver({}), measurements={k: np.array(v) for k, v in measurements.items()}
    )


@pytest.mark.parametrize(
    ("rows", "shots", "counts", "probabilities"),
    [
        ([[0, 1], [1, 1], [0, 1]], 4, {"01": 2, "11": 1}, {"01": 0.5, "11": 0.25}),
        ([[True, False]], 1, {"10": 1}, {"10": 1.0}),
        (np.zeros((2, 0), dtype=int), 2, {"": 2}, {"": 1.0}),
    ],
)
def test_rows_are_counted_in_first_seen_order(backend, rows, shots, counts, probabilities):
    processed = backend._process_results(result_of(result=rows), shots)
    assert list(processed.counts.items()) == list(counts.items())
    assert processed.probabilities == probabilities and processed.total_shots == shots


def test_results_without_rows_under_the_key_are_refused(backend):
    with pytest.raises(ValueError, match=r"no measurement under 'result' \(keys present: \['m', 'z'\]\)"):
        backend._process_results(result_of(z=[[0]], m=[[1]]), 10)


def test_zero_shots_with_rows_cannot_divide(backend):
    with pytest.raises(ZeroDivisionError):
        backend._process_results(result_of(result=[[1]]), 0)


# -- amplitude encoding -------------------------------------------------------------------------


@pytest.mark.parametrize("length", [2, 3, 4, 5, 8, 11, 16])
@pytest.mark.parametrize("kind", ["real", "complex"])
def test_encoding_prepares_the_normalised_vector(backend, length, kind):
    rng = np.random.default_rng(length)
    vector = rng.normal(size=length) + (1j * rng.normal(size=length) if kind == "complex" else 0)
    circuit = backend.amplitude_encode(vector)
    n_qubits = (length - 1).bit_length()
    assert same_up_to_phase(final_state(circuit, n_qubits), padded(vector))
    # Every gate is one the IonQ service accepts.
    measured = circuit + cirq.measure(*cirq.LineQubit.range(n_qubits), key="result")
    serializer.Serializer().serialize_single_circuit(measured)


def test_a_two_entry_real_vector_is_one_rotation(backend):
    (operation,) = backend.amplitude_encode(np.array([3.0, 4.0])).all_operations()
    # The angle is exact but for rounding (NumPy's vectorised arctan2 may differ in the last bit).
    assert isinstance(operation.gate, cirq.Ry) and operation.qubits == (cirq.LineQubit(0),)
    expected = cirq.unitary(cirq.ry(2 * np.arccos(0.6)))
    np.testing.assert_allclose(cirq.unitary(operation), expected, rtol=0, atol=1e-15)


@pytest.mark.parametrize("scale", [1e200, 1e-200, 1.7e308, 1e-300])
def test_huge_and_tiny_vectors_encode_like_their_normalized_form(backend, scale):
    vector = np.array([1.0, -0.5, 0.25j]) * scale
    circuit = backend.amplitude_encode(vector)
    assert same_up_to_phase(final_state(circuit, 2), padded(np.array([1.0, -0.5, 0.25j])))


def test_a_one_entry_vector_needs_no_qubit(backend):
    assert len(backend.amplitude_encode([2.5])) == 0


@pytest.mark.parametrize(
    ("vector", "message"),
    [
        ([], "non-empty"),
        ([0.0, 0.0], "norm 0"),
        ([1.0, np.nan], "non-finite"),
        ([[1.0, 0.0]], "one-dimensional"),
    ],
)
def test_vectors_that_cannot_be_encoded_are_refused(backend, vector, message):
    with pytest.raises(ValueError, match=message):
        backend.amplitude_encode(vector)


def test_entangled_blocks_hold_the_encoded_vectors(backend):
    first, second = np.array([1.0, 2.0, 0.5, -1.0]), np.array([0.3, 1j, -0.2, 0.9])
    circuit = backend.create_entangled_state([first, second])
    product = np.kron(padded(first), padded(second)).reshape(-1, 1)
    hadamard = np.array([[1, 1], [1, -1]]) / np.sqrt(2)
    cnot = np.array([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 0, 1], [0, 0, 1, 0]])
    expected = circuits.apply_operator(product, hadamard, [0], 4)
    expected = circuits.apply_operator(expected, cnot, [0, 2], 4)[:, 0]
    assert same_up_to_phase(final_state(circuit, 4), expected)


@pytest.mark.parametrize(
    ("vectors", "message"),
    [
        ([], "non-empty list"),
        ([np.array([1.0])], "at least two entries"),
        ([np.ones(2), np.ones(4)], "vector 1 needs 2 qubits"),
    ],
)
def test_entangled_states_refuse_vectors_that_do_not_fit(backend, vectors, message):
    with pytest.raises(ValueError, match=message):
        backend.create_entangled_state(vectors)


# -- other builders -----------------------------------------------------------------------------


def test_tunneling_circuit_layout(backend):
    circuit = backend.quantum_tunneling_circuit(np.ones(4), np.zeros(4), 0.5)
    q0, q1 = cirq.LineQubit.range(2)
    operations = list(circuit.all_operations())
    *body, measurement = operations
    assert measurement == cirq.measure(q0, q1, key="result")
    oracle = body.index(cirq.Z(q0))
    rotations = [op for op in body[oracle:] if isinstance(op.gate, cirq.Ry)]
    assert [op.gate._rads for op in rotations] == pytest.approx([0.75346] * 2, abs=1e-5)
    assert sum(1 for op in body if op == cirq.CZ(q0, q1)) == 1
    assert circuit == backend.quantum_tunneling_circuit(np.ones(4), np.ones(4), 0.5)


@pytest.mark.parametrize(("length", "iterations"), [(2, 1), (8, 2), (16, 3)])
def test_tunneling_iterations_follow_the_register_size(backend, length, iterations):
    circuit = backend.quantum_tunneling_circuit(np.ones(length), None, 2.0)
    oracles = [op for op in circuit.all_operations() if op == cirq.Z(cirq.LineQubit(0))]
    assert len(oracles) == iterations


@pytest.mark.parametrize("barrier", [-0.1, float("nan")])
def test_tunneling_refuses_barriers_without_a_height(backend, barrier):
    with pytest.raises(ValueError, match="barrier must be"):
        backend.quantum_tunneling_circuit(np.ones(2), None, barrier)


@pytest.mark.parametrize("basis", ["computational", "other"])
def test_other_bases_run_the_circuit_unchanged(services, backend, basis):
    qubits = cirq.LineQubit.range(3)
    circuit = cirq.Circuit([cirq.X(qubits[1]), cirq.measure(*qubits, key="result")])
    before = circuit.copy()
    assert backend.measure_in_basis(circuit, basis).counts == {"010": 1000}
    assert circuit == before and services[0].created[0]["repetitions"] == 1000


def test_the_hadamard_basis_changes_a_copy_before_its_terminal_measurement(services, backend):
    qubits = cirq.LineQubit.range(3)
    circuit = cirq.Circuit([cirq.H(qubits[0]), cirq.X(qubits[1]), cirq.measure(*qubits, key="result")])
    before = circuit.copy()
    result = backend.measure_in_basis(circuit, "hadamard")
    assert circuit == before
    sent = list(services[0].created[0]["circuit"].all_operations())
    assert sent[:2] == list(before.all_operations())[:2]
    assert sorted(sent[2:5], key=str) == sorted([cirq.H(q) for q in qubits], key=str)
    assert sent[5:] == [cirq.measure(*qubits, key="result")]
    # H H leaves qubit 0 in 0; X then H and H alone spread qubits 1 and 2 evenly.
    assert sum(result.counts.values()) == 1000 and all(key[0] == "0" for key in result.counts)
    assert set(result.counts) == {"000", "001", "010", "011"}


def test_the_hadamard_basis_on_a_tunneling_circuit_is_accepted_by_the_serializer(services, backend):
    circuit = backend.quantum_tunneling_circuit(np.array([0.6, 0.8]), None, 0.5)
    result = backend.measure_in_basis(circuit, "hadamard")
    sent = services[0].created[0]["circuit"]
    assert cirq.is_measurement(list(sent.all_operations())[-1]) and sent.are_all_measurements_terminal()
    unitary = cirq.Circuit(op for op in circuit.all_operations() if not cirq.is_measurement(op))
    expected = np.abs(final_state(unitary + cirq.Circuit(cirq.H(cirq.LineQubit(0))), 1)) ** 2
    assert [result.probabilities.get(key, 0.0) for key in "01"] == pytest.approx(expected, abs=0.06)


def test_the_hadamard_basis_without_a_measurement_adds_its_gates_at_the_end(services, backend):
    qubits = cirq.LineQubit.range(2)
    circuit = cirq.Circuit([cirq.X(qubits[1])])
    with pytest.raises(ValueError):  # the kit has no rows to return
        backend.measure_in_basis(circuit, "hadamard")
    assert list(circuit.all_operations()) == [cirq.X(qubits[1])]
    assert list(services[0].created[0]["circuit"].all_operations()) == [cirq.X(qubits[1]), cirq.H(qubits[1])]


@pytest.mark.parametrize(
    ("operation", "shown"),
    [
        (cirq.rx(float("nan")), "nan"),
        (cirq.ry(float("inf")), "inf"),
        (cirq.XPowGate(exponent=float("nan")), "nan"),
        (cirq_ionq.GPIGate(phi=float("nan")), "nan"),
    ],
)
def test_non_finite_angles_are_refused_before_the_job_is_sent(services, backend, operation, shown):
    qubit = cirq.LineQubit(0)
    circuit = cirq.Circuit([cirq.H(qubit), operation.on(qubit), cirq.measure(qubit, key="result")])
    with pytest.raises(ValueError, match=rf"^Operation 1 \(.*\): '\w+' must be a finite angle, got {shown}"):
        backend.execute_circuit(circuit)
    assert services[0].created == []
