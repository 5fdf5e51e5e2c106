"""The hardware-efficient layer: layout, circuits, and the layer operations the trainer relies on."""

from __future__ import annotations

import asyncio

import numpy as np
import pytest

from orvessa.backends.backend_manager import MockQuantumBackend
from orvessa.backends.quantum_backend_interface import ExecutionResult, GateType
from orvessa.ml.quantum_layer import QuantumLayer
from orvessa.ml.quantum_layer_v2 import HardwareEfficientQuantumLayer


@pytest.fixture
def layer() -> HardwareEfficientQuantumLayer:
    return HardwareEfficientQuantumLayer(n_qubits=3, depth=2, backend=MockQuantumBackend())


def test_sizes_and_initial_parameters(layer):
    assert layer.n_parameters == 12 and layer.parameters.shape == (12,)
    assert isinstance(layer, QuantumLayer)
    np.random.seed(0)
    big = HardwareEfficientQuantumLayer(n_qubits=10, depth=10, backend=None)
    assert big.n_parameters == 200
    assert abs(big.parameters.std() - 0.1) < 0.02


def test_circuit_layout(layer):
    layer.parameters = np.arange(12, dtype=float)
    circuit = layer.build_circuit([0.5, 0.25, 1.0, 9.0])
    kinds = [(gate.gate_type, gate.qubits) for gate in circuit.gates]
    layer_gates = [(k, [q]) for q in range(3) for k in (GateType.RY, GateType.RZ)] + [
        (GateType.CNOT, [0, 1]),
        (GateType.CNOT, [1, 2]),
    ]
    assert kinds == (
        [(GateType.RY, [q]) for q in range(3)] + layer_gates * 2 + [(GateType.MEASURE, [q]) for q in range(3)]
    )
    angles = [g.parameters["angle"] for g in circuit.gates if g.gate_type in (GateType.RY, GateType.RZ)]
    np.testing.assert_allclose(angles[:3], np.pi * np.array([0.5, 0.25, 1.0]))
    # Angle r of qubit q in layer l sits at 2 * (l * n_qubits + q) + r.
    assert angles[3:] == list(range(12))


def test_angles_are_copied_into_the_circuit(layer):
    circuit = layer.build_circuit()
    first = circuit.gates[0].parameters["angle"]
    layer.parameters = layer.parameters + 1.0
    assert circuit.gates[0].parameters["angle"] == first


def test_short_parameter_vector_is_an_index_error(layer):
    layer.parameters = np.zeros(5)
    with pytest.raises(IndexError):
        layer.build_circuit()


def test_updates_keep_frozen_entries(layer):
    before = layer.parameters.copy()
    layer.freeze_parameters([0, 5])
    layer.update_parameters(np.full(12, 7.0))
    assert layer.parameters[0] == before[0] and layer.parameters[5] == before[5]
    assert np.all(np.delete(layer.parameters, [0, 5]) == 7.0)
    with pytest.raises(ValueError, match="Expected 12 parameters, got 3"):
        layer.update_parameters([1.0, 2.0, 3.0])


def test_state_round_trip(layer):
    layer.freeze_parameters([1])
    state = layer.save_state()
    other = HardwareEfficientQuantumLayer(n_qubits=3, depth=2, backend=None)
    other.load_state(state)
    np.testing.assert_array_equal(other.parameters, layer.parameters)
    assert other._frozen_params == {1}


def test_measurements_and_forward(layer):
    result = ExecutionResult({"011": 600, "100": 400}, {}, 1000)
    np.testing.assert_allclose(layer._process_measurements(result), [0.2, -0.2, -0.2])
    outputs = asyncio.run(layer.forward([0.1, 0.2, 0.3], 200))
    assert outputs.shape == (3,) and np.all(np.abs(outputs) <= 1.0)


def test_argument_kinds():
    with pytest.raises(TypeError, match="n_qubits"):
        HardwareEfficientQuantumLayer(n_qubits="3", depth=1, backend=None)
    assert HardwareEfficientQuantumLayer(n_qubits=2.9, depth=1, backend=None).n_qubits == 2
