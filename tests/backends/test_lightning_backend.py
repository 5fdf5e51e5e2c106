import logging

import cirq
import numpy as np
import pennylane as qml
import pytest
import qiskit
from qiskit.quantum_info import Statevector

from orvessa.backends import lightning_backend
from orvessa.backends.lightning_backend import LightningBackend, create_lightning_backend
from orvessa.core import GateType, UnifiedCircuit
from support import circuits

MODULE = "orvessa.backends.lightning_backend"


@pytest.fixture
def probes(monkeypatch):
    """Records the devices the backend asks for; "lightning.gpu" starts when ``gpu`` is set."""
    made = []
    real_device = qml.device

    class Kit:
        gpu = False

    def device(name, **kwargs):
        made.append((name, kwargs))
        if name == "lightning.gpu" and Kit.gpu:
            return object()
        return real_device(name, **kwargs)

    monkeypatch.setattr(lightning_backend.qml, "device", device)
    Kit.made = made
    return Kit


def test_default_device_needs_no_probe(probes, logs):
    backend = LightningBackend()
    assert probes.made == [] and backend.device_name == "lightning.qubit"
    assert logs.messages() == ["LightningBackend initialized (device=lightning.qubit)"]


@pytest.mark.parametrize("device", ["auto", "lightning.gpu"])
def test_gpu_probe_falls_back_to_the_cpu_device(probes, logs, device):
    backend = LightningBackend(device=device)
    assert probes.made == [("lightning.gpu", {"wires": 2})]
    assert backend.device_name == "lightning.qubit" and backend.get_capabilities().max_qubits == 25
    warning, info = logs.messages()
    assert warning.startswith("GPU device unavailable (") and warning.endswith("), falling back to CPU")
    assert info == "LightningBackend initialized (device=lightning.qubit)"


def test_a_working_gpu_device_is_used(probes, logs):
    probes.gpu = True
    backend = LightningBackend(device="auto")
    assert backend.device_name == "lightning.gpu" and backend.get_capabilities().max_qubits == 30
    assert logs.messages() == [
        "Lightning GPU device available",
        "LightningBackend initialized (device=lightning.gpu)",
    ]


@pytest.mark.parametrize(("use_gpu", "probed"), [((), True), ((True,), True), ((False,), False)])
def test_factory_probes_only_when_asked(probes, use_gpu, probed):
    assert create_lightning_backend(*use_gpu).device_name == "lightning.qubit"
    assert bool(probes.made) is probed


def test_another_device_name_passes_through_and_runs(probes):
    backend = LightningBackend(device="default.qubit")
    result = backend.execute(UnifiedCircuit(2).add_gate(GateType.X, 0), shots=10)
    assert result.counts == {"10": 10}
    assert result.metadata == {
        "backend": "lightning",
        "device": "default.qubit",
        "shots": 10,
        "num_qubits": 2,
        "gpu_used": False,
    }


def test_runs_are_sized_by_the_circuit_not_the_constructor():
    backend = LightningBackend(wires=4, shots=500)
    result = backend.execute(UnifiedCircuit(6).add_gate(GateType.X, 5))
    assert result.counts == {"000001": 1000} and result.samples.shape == (1000, 6)


@pytest.mark.parametrize(
    ("circuit", "counts"),
    [
        (UnifiedCircuit(3), {"000": 100}),
        (UnifiedCircuit(1).add_gate(GateType.X, 0), {"1": 100}),
    ],
)
def test_every_qubit_has_a_character_idle_ones_included(circuit, counts):
    result = LightningBackend().execute(circuit, 100)
    assert result.counts == counts and result.samples.shape == (100, circuit.n_qubits)


@pytest.mark.parametrize(
    ("kind", "targets", "parameters"),
    [
        (GateType.CCX, [0, 1, 2], None),
        (GateType.CCX, [2, 0, 3, 1], None),
        (GateType.CSWAP, [0, 1, 2], None),
        (GateType.CSWAP, [3, 2, 0, 1], None),
        (GateType.GPI, [0], {"phi": 0.3}),
        (GateType.GPI2, [1], {"phi": -1.2}),
        (GateType.GPI2, [3], None),
        (GateType.MS, [0, 1], {"angle": 0.3}),
        (GateType.MS, [2, 0], None),
    ],
)
def test_ionq_and_three_qubit_kinds_convert_exactly(logs, kind, targets, parameters):
    circuit = (
        UnifiedCircuit(4)
        .add_gate(GateType.H, 0)
        .add_gate(GateType.X, 1)
        .add_gate(GateType.RY, 2, parameters={"angle": 0.4})
    )
    circuit.add_gate(GateType.H, 3).add_gate(kind, targets, parameters=parameters).add_gate(GateType.H, 2)
    state = LightningBackend().get_state_vector(circuit)
    assert circuits.equal_up_to_phase(state, circuits.reference_state(circuit))
    assert logs.messages(logging.WARNING) == []


@pytest.mark.parametrize("seed", range(3))
def test_random_circuits_of_every_kind_match_numpy(seed):
    circuit = circuits.random_circuit(seed, circuits.ALL_KINDS, n_qubits=4, n_gates=30)
    state = LightningBackend().get_state_vector(circuit)
    assert circuits.equal_up_to_phase(state, circuits.reference_state(circuit))


def _rz(angle):
    return np.diag([np.exp(-0.5j * angle), np.exp(0.5j * angle)])


@pytest.mark.parametrize(
    ("kind", "targets", "parameters", "base"),
    [
        # Under controls the kinds keep their Cirq forms' phases: GPI2 holds X**0.5, MS is XX**(angle/pi).
        (
            GateType.GPI,
            [2],
            {"phi": 0.7},
            lambda: cirq.MatrixGate(_rz(0.7) @ cirq.unitary(cirq.X) @ _rz(-0.7)),
        ),
        (
            GateType.GPI2,
            [2],
            {"phi": 0.7},
            lambda: cirq.MatrixGate(_rz(0.7) @ cirq.unitary(cirq.X**0.5) @ _rz(-0.7)),
        ),
        (GateType.MS, [2, 3], {"angle": 0.9}, lambda: cirq.XXPowGate(exponent=0.9 / np.pi)),
    ],
)
def test_controlled_ionq_kinds_keep_their_cirq_phase(kind, targets, parameters, base):
    circuit = UnifiedCircuit(4).add_gate(GateType.H, 0).add_gate(GateType.H, 1).add_gate(GateType.H, 2)
    circuit.add_gate(kind, targets, [0, 1], parameters)
    line = cirq.LineQubit.range(4)
    reference = cirq.Circuit(
        [cirq.H(line[0]), cirq.H(line[1]), cirq.H(line[2])],
        base().controlled(2).on(line[0], line[1], *(line[q] for q in targets)),
    )
    expected = cirq.final_state_vector(reference, qubit_order=line, dtype=np.complex128)
    assert np.allclose(LightningBackend().get_state_vector(circuit), expected, atol=1e-12)


def test_qiskit_rxx_read_as_ms_keeps_qiskits_state():
    qiskit_circuit = qiskit.QuantumCircuit(3)
    qiskit_circuit.h(0)
    qiskit_circuit.rxx(0.8, 0, 2)
    qiskit_circuit.ry(0.3, 1)
    qiskit_circuit.rxx(-1.3, 1, 2)
    qiskit_circuit.h(1)
    circuit = UnifiedCircuit.from_qiskit(qiskit_circuit)
    expected = Statevector(qiskit_circuit).reverse_qargs().data  # Qiskit puts qubit 0 last
    assert circuits.equal_up_to_phase(LightningBackend().get_state_vector(circuit), expected)


def test_a_rotation_without_an_angle_is_dropped_with_a_warning(logs):
    circuit = UnifiedCircuit(1).add_gate(GateType.RX, 0).add_gate(GateType.X, 0)
    assert LightningBackend().execute(circuit, 5).counts == {"1": 5}
    (warning,) = logs.messages(logging.WARNING)
    assert warning.startswith("Unsupported gate configuration: Gate(gate_type=")


def test_expectation_takes_kit_observables_and_works_after_close():
    circuit = UnifiedCircuit(2).add_gate(GateType.RY, 1, parameters={"angle": 0.7})
    backend = LightningBackend()
    backend.close()
    assert backend.compute_expectation(circuit, qml.PauliX(1)) == pytest.approx(np.sin(0.7))
    assert backend.compute_expectation(circuit, "Z") == pytest.approx(1.0)
