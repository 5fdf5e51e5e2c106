import numpy as np
import pytest
import torch

from orvessa.core import GateType, UnifiedCircuit
from orvessa.torch.circuit_executor import PyTorchCircuitExecutor
from support import circuits

Z = np.diag([1.0, -1.0])


def symbolic_circuit():
    circuit = UnifiedCircuit(3)
    circuit.add_gate(GateType.RX, [0], parameters={"angle": "a"})
    circuit.add_gate(GateType.CNOT, [0, 1])
    circuit.add_gate(GateType.RY, [2], parameters={"angle": "b"})
    circuit.add_gate(GateType.RZ, [1], parameters={"angle": "a"})
    circuit.add_gate(GateType.H, [1])
    circuit.add_gate(GateType.CNOT, [2, 0])
    return circuit


def bound(values):
    circuit = UnifiedCircuit(3)
    circuit.add_gate(GateType.RX, [0], parameters={"angle": values["a"]})
    circuit.add_gate(GateType.CNOT, [0, 1])
    circuit.add_gate(GateType.RY, [2], parameters={"angle": values["b"]})
    circuit.add_gate(GateType.RZ, [1], parameters={"angle": values["a"]})
    circuit.add_gate(GateType.H, [1])
    circuit.add_gate(GateType.CNOT, [2, 0])
    return circuit


def reference_z(values):
    state = circuits.reference_state(bound(values))
    out = []
    for q in range(3):  # qubit 0 is the most significant bit of the reference state
        op = np.kron(np.kron(np.eye(2**q), Z), np.eye(2 ** (2 - q)))
        out.append(np.real(state.conj() @ op @ state))
    return np.array(out)


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
def test_exact_expectations_in_the_parameters_dtype(dtype):
    values = {"a": 0.7, "b": -1.3}
    out = PyTorchCircuitExecutor().execute(
        symbolic_circuit(), {k: torch.tensor(v, dtype=dtype) for k, v in values.items()}
    )
    assert out.dtype == dtype and out.shape == (3,)
    np.testing.assert_allclose(
        out.numpy(), reference_z(values), atol=1e-6 if dtype == torch.float32 else 1e-12
    )


def test_sampled_expectations_are_close_and_seeded():
    values = {"a": torch.tensor(0.7), "b": torch.tensor(-1.3)}
    executor = PyTorchCircuitExecutor(shots=20000)
    np.random.seed(5)
    first = executor.execute(symbolic_circuit(), values)
    np.random.seed(5)
    assert torch.equal(first, executor.execute(symbolic_circuit(), values))
    np.testing.assert_allclose(first.numpy(), reference_z({"a": 0.7, "b": -1.3}), atol=0.03)


def test_adjoint_gradient_matches_central_differences():
    values = {"a": 0.7, "b": -1.3}
    params = {k: torch.tensor(v, dtype=torch.float64) for k, v in values.items()}
    params["unused"] = torch.tensor(0.1, dtype=torch.float64)
    gradients = PyTorchCircuitExecutor().backend.adjoint_gradient(symbolic_circuit(), params)
    assert set(gradients) == {"a", "b", "unused"}
    h = 1e-6
    for name in ("a", "b"):
        plus, minus = dict(values), dict(values)
        plus[name] += h
        minus[name] -= h
        expected = (reference_z(plus) - reference_z(minus)) / (2 * h)
        np.testing.assert_allclose(gradients[name].numpy(), expected, atol=1e-7)
    assert gradients["unused"].tolist() == [0.0, 0.0, 0.0]


def test_errors():
    with pytest.raises(ValueError, match="Unknown backend: qpu"):
        PyTorchCircuitExecutor("qpu")
    with pytest.raises(ValueError, match="shots"):
        PyTorchCircuitExecutor(shots=0)
    with pytest.raises(ValueError, match="no value for parameter"):
        PyTorchCircuitExecutor().execute(symbolic_circuit(), {"a": torch.tensor(0.1)})
