"""The IonQ native form of bound and controlled circuits, checked by rebuilding each record list's
unitary from the native gates' IonQ definitions and comparing it with Qiskit's and Cirq's."""

import cirq
import numpy as np
import pytest
import qiskit
from qiskit.quantum_info import Operator

from orvessa.core import Gate, UnifiedCircuit
from support import circuits
from support.unitaries import phase_aligned_distance

X = np.array([[0, 1], [1, 0]], dtype=complex)


def record_unitary(form):
    """Unitary of a native-gate form, qubit 0 the most significant bit, from the IonQ definitions."""
    n = form["qubits"]
    total = np.eye(2**n, dtype=complex)
    for record in form["circuit"]:
        if record["gate"] == "ms":
            theta = record["angle"]
            matrix = np.cos(theta / 2) * np.eye(4) - 1j * np.sin(theta / 2) * np.kron(X, X)
        else:
            phi = record["phase"]
            if record["gate"] == "gpi":
                matrix = np.array([[0, np.exp(-1j * phi)], [np.exp(1j * phi), 0]])
            else:
                matrix = np.array([[1, -1j * np.exp(-1j * phi)], [-1j * np.exp(1j * phi), 1]]) / np.sqrt(2)
        total = circuits.apply_operator(total, matrix, list(record["targets"]), n)
    return total


def qiskit_unitary(qiskit_circuit):
    """Qiskit's operator with qubit 0 as the most significant bit."""
    return Operator(qiskit_circuit.reverse_bits()).data


def test_a_bound_circuit_converts_with_its_values():
    circuit = UnifiedCircuit(2).add_gate("H", 0).add_gate("RY", 1, parameters={"angle": "a"})
    circuit.add_gate("GPI", 0, parameters={"phi": "b"}).add_gate("MS", [0, 1], parameters={"angle": "c"})
    circuit.add_gate("GPI2", 1, parameters={"phi": "b"}).add_gate("RZ", 0, parameters={"angle": "a"})
    values = {"a": 0.7, "b": -1.1, "c": 0.4}
    bound = circuit.bind_parameters(values)
    numbers = UnifiedCircuit(2).add_gate("H", 0).add_gate("RY", 1, parameters={"angle": 0.7})
    numbers.add_gate("GPI", 0, parameters={"phi": -1.1}).add_gate("MS", [0, 1], parameters={"angle": 0.4})
    numbers.add_gate("GPI2", 1, parameters={"phi": -1.1}).add_gate("RZ", 0, parameters={"angle": 0.7})
    form = bound.to_ionq_native()
    assert form == numbers.to_ionq_native()
    assert phase_aligned_distance(record_unitary(form), circuits.reference_unitary(numbers)) < 1e-12
    assert all(type(r.get("phase", r.get("angle"))) is float for r in form["circuit"])


def test_bound_native_kinds_are_written_as_their_values_without_decomposition():
    circuit = (
        UnifiedCircuit(2)
        .add_gate("GPI", 0, parameters={"phi": "b"})
        .add_gate("MS", [0, 1], parameters={"angle": "c"})
    )
    form = circuit.bind_parameters({"b": 0.25, "c": 0.5}).to_ionq_native(optimize=False)
    assert form["circuit"] == [
        {"gate": "gpi", "targets": [0], "phase": 0.25},
        {"gate": "ms", "targets": [0, 1], "angle": 0.5},
    ]


def test_parameters_still_unbound_are_refused_by_name():
    circuit = UnifiedCircuit(1).add_gate("GPI", 0, parameters={"phi": "b"})
    with pytest.raises(TypeError, match=r"^Gate 0 \(GateType\.GPI\): 'phi' must be a number"):
        circuit.to_ionq_native()


def toffoli_and_fredkin():
    qiskit_circuit = qiskit.QuantumCircuit(4)
    qiskit_circuit.h([0, 1, 2, 3])
    qiskit_circuit.ccx(0, 1, 2)
    qiskit_circuit.cswap(3, 0, 2)
    qiskit_circuit.ccx(3, 2, 1)
    qiskit_circuit.mcx([0, 1, 2], 3)
    return qiskit_circuit


def test_toffoli_and_fredkin_from_qiskit_convert_exactly():
    qiskit_circuit = toffoli_and_fredkin()
    form = UnifiedCircuit.from_qiskit(qiskit_circuit).to_ionq_native()
    assert phase_aligned_distance(record_unitary(form), qiskit_unitary(qiskit_circuit)) < 1e-10


def test_toffoli_and_fredkin_from_cirq_convert_exactly():
    q = cirq.LineQubit.range(3)
    cirq_circuit = cirq.Circuit(
        cirq.H.on_each(*q),
        cirq.CCX(q[0], q[1], q[2]),
        cirq.CSWAP(q[2], q[0], q[1]),
        cirq.X(q[0]).controlled_by(q[2], q[1]),
    )
    form = UnifiedCircuit.from_cirq(cirq_circuit).to_ionq_native()
    reference = cirq.unitary(cirq_circuit)
    assert phase_aligned_distance(record_unitary(form), reference) < 1e-10


def _z_frame(phi, matrix):
    rz = np.diag([np.exp(-0.5j * phi), np.exp(0.5j * phi)])
    return cirq.MatrixGate(rz @ matrix @ rz.conj())


# The model's kinds as Cirq gates; under controls GPI2 and MS keep the phase of X**0.5 and XX**t.
CIRQ_KINDS = {
    "X": lambda p: cirq.X,
    "Y": lambda p: cirq.Y,
    "Z": lambda p: cirq.Z,
    "H": lambda p: cirq.H,
    "S": lambda p: cirq.S,
    "T": lambda p: cirq.T,
    "RX": lambda p: cirq.rx(p["angle"]),
    "RY": lambda p: cirq.ry(p["angle"]),
    "RZ": lambda p: cirq.rz(p["angle"]),
    "GPI": lambda p: _z_frame(p["phi"], X),
    "GPI2": lambda p: _z_frame(p["phi"], cirq.unitary(cirq.X**0.5)),
    "MS": lambda p: cirq.XXPowGate(exponent=p["angle"] / np.pi),
    "CNOT": lambda p: cirq.CNOT,
    "CZ": lambda p: cirq.CZ,
    "SWAP": lambda p: cirq.SWAP,
    "CCX": lambda p: cirq.CCX,
    "CSWAP": lambda p: cirq.CSWAP,
}


@pytest.mark.parametrize(
    ("kind", "targets", "parameters"),
    [
        ("X", [3], None),
        ("Y", [3], None),
        ("Z", [3], None),
        ("H", [3], None),
        ("S", [3], None),
        ("T", [3], None),
        ("RX", [3], {"angle": 0.7}),
        ("RY", [3], {"angle": -1.3}),
        ("RZ", [3], {"angle": 2.1}),
        ("GPI", [3], {"phi": 0.4}),
        ("GPI2", [3], {"phi": -0.9}),
        ("MS", [3, 2], {"angle": 0.8}),
        ("CNOT", [3, 2], None),
        ("CZ", [2, 3], None),
        ("SWAP", [2, 3], None),
        ("CCX", [2, 3, 1], None),
        ("CSWAP", [2, 3, 1], None),
    ],
)
@pytest.mark.parametrize("controls", [[0], [1, 0]])
def test_every_kind_under_controls_keeps_its_unitary(kind, targets, parameters, controls):
    if set(controls) & set(targets):
        controls = [0]
    circuit = UnifiedCircuit(4).add_gate("H", 2).add_gate(kind, targets, controls, parameters)
    line = cirq.LineQubit.range(4)
    gate = CIRQ_KINDS[kind](parameters).controlled(len(controls))
    reference = cirq.Circuit(cirq.H(line[2]), gate.on(*(line[q] for q in [*controls, *targets])))
    form = circuit.to_ionq_native()
    assert phase_aligned_distance(record_unitary(form), reference.unitary(qubit_order=line)) < 1e-10


def test_qiskit_controlled_rotations_and_phases_convert_exactly():
    qiskit_circuit = qiskit.QuantumCircuit(3)
    qiskit_circuit.h([0, 1, 2])
    qiskit_circuit.cp(0.3, 0, 1)
    qiskit_circuit.crx(0.2, 1, 2)
    qiskit_circuit.cry(-0.6, 2, 0)
    qiskit_circuit.ch(0, 2)
    qiskit_circuit.ccz(0, 1, 2)
    qiskit_circuit.cy(2, 1)
    form = UnifiedCircuit.from_qiskit(qiskit_circuit).to_ionq_native()
    assert phase_aligned_distance(record_unitary(form), qiskit_unitary(qiskit_circuit)) < 1e-10


@pytest.mark.parametrize(
    ("controls", "message"), [([2], "acts on qubit"), ([5], "range"), ([0.5], "integer")]
)
def test_bad_controls_are_refused(controls, message):
    circuit = UnifiedCircuit(3)
    circuit.gates.append(Gate("X", [2], controls=[0]))
    circuit.gates[0].controls = controls
    with pytest.raises((ValueError, TypeError), match=message):
        circuit.to_ionq_native()


def test_controls_without_decomposition_are_refused():
    circuit = UnifiedCircuit(2).add_gate("GPI", 1, [0], {"phi": 0.3})
    with pytest.raises(ValueError, match=r"^Gate 0 \(GateType\.GPI\) has control qubits \[0\]"):
        circuit.to_ionq_native(optimize=False)
    line = cirq.LineQubit.range(2)
    reference = cirq.unitary(_z_frame(0.3, X).controlled(1).on(*line))
    assert phase_aligned_distance(record_unitary(circuit.to_ionq_native()), reference) < 1e-10
