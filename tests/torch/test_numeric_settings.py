"""Every numeric setting of the PyTorch bridge against NaN, ±inf, 0 and a negative value: refused
naming the setting, or meaningful as the table says."""

import pytest
import torch

from orvessa.core import GateType, UnifiedCircuit
from orvessa.torch.circuit_executor import PyTorchCircuitExecutor, SimulatorBackend
from orvessa.torch.gradients import ParameterShiftGradient, QuantumExecution
from orvessa.torch.quantum_layer import QuantumLayer
from orvessa.torch.quantum_linear import QuantumLinear
from support.settings_table import SWEEP, check_setting

VALUES = SWEEP


def rotation():
    circuit = UnifiedCircuit(1)
    circuit.add_gate(GateType.RY, [0], parameters={"angle": "a"})
    return circuit


def angle(v):
    return torch.tensor(float(v), dtype=torch.float64)


# (what, call with the value, setting named in the refusal, values that have a meaning)
SETTINGS = [
    ("PyTorchCircuitExecutor shots", lambda v: PyTorchCircuitExecutor(shots=v), "shots", set()),
    ("SimulatorBackend shots", lambda v: SimulatorBackend(v), "shots", set()),
    ("QuantumLayer n_qubits", lambda v: QuantumLayer(v), "n_qubits", set()),
    # No variational layer: the layer measures its input encoding alone.
    ("QuantumLayer n_layers", lambda v: QuantumLayer(2, n_layers=v)(torch.zeros(2)), "n_layers", {"zero"}),
    ("QuantumLayer shots", lambda v: QuantumLayer(2, shots=v), "shots", set()),
    ("QuantumLinear n_qubits", lambda v: QuantumLinear(v), "n_qubits", set()),
    ("QuantumLinear n_layers", lambda v: QuantumLinear(2, n_layers=v), "n_layers", {"zero"}),
    ("QuantumLinear shots", lambda v: QuantumLinear(2, shots=v), "shots", set()),
    # Parameter values are angles: 0 and negative angles are angles.
    (
        "execute parameter value",
        lambda v: PyTorchCircuitExecutor().execute(rotation(), {"a": angle(v)}),
        "a",
        {"zero", "negative"},
    ),
    (
        "QuantumExecution parameter value",
        lambda v: QuantumExecution.apply(rotation(), angle(v).reshape(1), PyTorchCircuitExecutor(), ["a"]),
        "a",
        {"zero", "negative"},
    ),
    (
        "ParameterShiftGradient parameter value",
        lambda v: ParameterShiftGradient(PyTorchCircuitExecutor()).compute_with_gradient(
            rotation(), {"a": angle(v)}
        ),
        "a",
        {"zero", "negative"},
    ),
]


@pytest.mark.parametrize("label", VALUES)
@pytest.mark.parametrize(("what", "call", "name", "meaningful"), SETTINGS, ids=[s[0] for s in SETTINGS])
def test_numeric_settings(what, call, name, meaningful, label):
    check_setting(call, name, VALUES[label], label in meaningful)
