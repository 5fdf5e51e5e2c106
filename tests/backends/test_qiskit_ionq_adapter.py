import asyncio
import logging
import types

import numpy as np
import pytest

from orvessa.backends.qiskit_ionq_adapter import QiskitIonQBackend
from orvessa.backends.quantum_backend_interface import GateType, QuantumCircuit, QuantumGate
from support import fake_ionq, ionq_circuits

MODULE = "orvessa.backends.qiskit_ionq_adapter"


def random_backend_circuit(seed):
    """Every kind the Qiskit backend converts, all three qubits measured."""
    return ionq_circuits.random_backend_circuit(seed, list(ionq_circuits.MODEL_KIND), measured=range(3))


def reference_probabilities(circuit):
    """Probabilities of every outcome, keyed with qubit 0 first."""
    return ionq_circuits.reference_probabilities(circuit)


def gates(*items):
    return [QuantumGate(kind, list(qubits)) for kind, qubits in items]


def layout(qiskit_circuit):
    """(name, qubit indices, classical bit indices) of each instruction."""
    return [
        (
            instruction.operation.name,
            [qiskit_circuit.find_bit(q).index for q in instruction.qubits],
            [qiskit_circuit.find_bit(c).index for c in instruction.clbits],
        )
        for instruction in qiskit_circuit.data
    ]


@pytest.fixture
def providers(monkeypatch):
    return fake_ionq.install_qiskit_provider(monkeypatch)


@pytest.fixture
def backend(providers):
    return QiskitIonQBackend(api_key="k", target="simulator")


def run(coroutine):
    return asyncio.run(coroutine)


def submitted(providers):
    return providers[-1].backends[0].submitted


def test_bell_circuit_is_submitted_with_its_measurements(providers, backend):
    circuit = QuantumCircuit(
        2, gates((GateType.HADAMARD, [0]), (GateType.CNOT, [0, 1]), (GateType.MEASURE, [0, 1]))
    )
    result = run(backend.execute_circuit(circuit, shots=1000))
    ((qiskit_circuit, shots),) = submitted(providers)
    assert shots == 1000 and qiskit_circuit.num_clbits == 2
    assert layout(qiskit_circuit) == [
        ("h", [0], []),
        ("cx", [0, 1], []),
        ("measure", [0], [0]),
        ("measure", [1], [1]),
    ]
    assert set(result.counts) == {"00", "11"} and sum(result.counts.values()) == 1000
    assert result.probabilities == {key: count / 1000 for key, count in result.counts.items()}
    assert result.total_shots == 1000 and result.metadata["backend"] == "qiskit_ionq"
    assert result.metadata["target"] == "simulator" and result.metadata["job_id"]


@pytest.mark.parametrize(("flipped", "measured", "key"), [(0, [0, 1, 2], "100"), (2, [0, 2], "001")])
def test_qubit_0_is_the_first_character(backend, flipped, measured, key):
    # Character q is qubit q, as on the other backends; a qubit no MEASURE names reads 0.
    circuit = QuantumCircuit(3, gates((GateType.PAULI_X, [flipped]), (GateType.MEASURE, measured)))
    assert run(backend.execute_circuit(circuit, shots=10)).counts == {key: 10}


@pytest.mark.parametrize("seed", range(3))
def test_counts_follow_a_numpy_simulation(backend, seed):
    circuit = random_backend_circuit(seed)
    np.random.seed(seed)
    result = run(backend.execute_circuit(circuit, shots=20000))
    reference = reference_probabilities(circuit)
    distance = 0.5 * sum(abs(result.probabilities.get(key, 0.0) - p) for key, p in reference.items())
    assert distance < 0.03


@pytest.mark.parametrize(
    ("measures", "expected"),
    [([[0, 2]], [(0, 0), (2, 2)]), ([[1], [1]], [(1, 1)]), ([], [])],
)
def test_only_named_qubits_are_measured_once_after_the_last_gate(providers, backend, measures, expected):
    body = [QuantumGate(GateType.MEASURE, qubits) for qubits in measures]
    circuit = QuantumCircuit(3, body + [QuantumGate(GateType.HADAMARD, [q]) for q in range(3)])
    run(backend.execute_circuit(circuit, shots=8, name="ignored"))
    ((qiskit_circuit, _),) = submitted(providers)
    assert layout(qiskit_circuit) == [("h", [q], []) for q in range(3)] + [
        ("measure", [q], [c]) for q, c in expected
    ]
    assert qiskit_circuit.num_clbits == 3


@pytest.mark.parametrize(
    ("gate", "error"),
    [
        (QuantumGate(GateType.RX, [0], {"theta": 1.5}), KeyError),
        (QuantumGate(GateType.RX, [0]), TypeError),
        (QuantumGate(GateType.CNOT, [0]), IndexError),
        (QuantumGate(GateType.HADAMARD, [-1]), IndexError),
    ],
)
def test_conversion_errors_leave_nothing_submitted_or_logged(providers, backend, logs, gate, error):
    with pytest.raises(error):
        run(backend.execute_circuit(QuantumCircuit(2, [gate])))
    assert submitted(providers) == [] and logs.messages(logging.ERROR) == []


def test_unconverted_kinds_are_dropped_with_a_warning(backend, logs):
    backend._add_gate_to_qiskit(
        backend._convert_to_qiskit(QuantumCircuit(1)), QuantumGate(GateType.MEASURE, [0])
    )
    assert logs.messages(logging.WARNING) == ["Unsupported gate type: GateType.MEASURE"]


def test_result_keys_lose_blanks_and_divide_by_the_requested_shots(backend):
    result = types.SimpleNamespace(get_counts=lambda: {"0 1": 3, "1 1": 1})
    converted = backend._convert_result(result, 8, QuantumCircuit(2))
    assert converted.counts == {"10": 3, "11": 1} and converted.probabilities == {"10": 0.375, "11": 0.125}
    assert converted.metadata == {"backend": "qiskit_ionq", "target": "simulator", "job_id": None}


def test_execution_failures_are_logged_once_and_raised(providers, backend, logs):
    run(backend.initialize())

    def refuse(circuit, shots):
        raise ConnectionError("service down")

    backend._backend.run = refuse
    with pytest.raises(ConnectionError):
        run(backend.execute_circuit(QuantumCircuit(1, gates((GateType.HADAMARD, [0])))))
    assert logs.messages(logging.ERROR) == ["Circuit execution failed: service down"]


def test_connects_on_first_use_once(providers, backend, logs):
    circuit = QuantumCircuit(1, gates((GateType.HADAMARD, [0]), (GateType.MEASURE, [0])))
    run(backend.execute_circuit(circuit, shots=5))
    run(backend.execute_circuit(circuit, shots=5))
    assert len(providers) == 1 and logs.messages(logging.INFO) == [
        "Initialized Qiskit-IonQ backend: simulator"
    ]
    run(backend.close())
    run(backend.execute_circuit(circuit, shots=5))
    assert len(providers) == 2
