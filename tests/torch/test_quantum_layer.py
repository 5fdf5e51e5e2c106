import copy
import io
import pickle

import numpy as np
import pytest
import torch

from orvessa import _engine
from orvessa.core import GateType, UnifiedCircuit
from orvessa.torch.quantum_layer import QuantumLayer
from orvessa.torch.quantum_linear import QuantumLinear
from support import circuits

PAULIS = {"X": np.array([[0, 1], [1, 0]]), "Y": np.array([[0, -1j], [1j, 0]]), "Z": np.diag([1, -1])}


def reference_outputs(x, weights):
    """The documented circuit written out with numbers, simulated in NumPy."""
    n_layers, n = weights.shape[:2]
    circuit = UnifiedCircuit(n)
    for q in range(n):
        circuit.add_gate(GateType.RY, [q], parameters={"angle": float(x[q])})
    for layer in range(n_layers):
        for q in range(n):
            for k, kind in enumerate((GateType.RZ, GateType.RY, GateType.RZ)):
                circuit.add_gate(kind, [q], parameters={"angle": float(weights[layer, q, k])})
        if n > 1:
            for q in range(n):
                circuit.add_gate(GateType.CNOT, [q, (q + 1) % n])
    state = circuits.reference_state(circuit)
    out = []
    for q in range(n):
        for letter in "XYZ":
            op = np.kron(np.kron(np.eye(2**q), PAULIS[letter]), np.eye(2 ** (n - 1 - q)))
            out.append(np.real(state.conj() @ op @ state))
    return np.array(out)


@pytest.mark.parametrize(("n_qubits", "n_layers"), [(1, 1), (2, 2), (3, 0), (4, 2)])
def test_outputs_match_the_reference(n_qubits, n_layers):
    torch.manual_seed(n_qubits)
    layer = QuantumLayer(n_qubits, n_layers=n_layers)
    x = torch.rand(3, n_qubits) * 3
    out = layer(x)
    assert out.shape == (3, 3 * n_qubits) and out.dtype == torch.float32
    weights = layer.weights.detach().double().numpy()
    for row in range(3):
        np.testing.assert_allclose(
            out[row].detach().numpy(), reference_outputs(x[row].numpy(), weights), atol=1e-6
        )


@pytest.mark.parametrize("budget_states", [5, 1])
def test_batches_run_in_blocks_within_a_memory_budget(monkeypatch, budget_states):
    torch.manual_seed(5)
    layer = QuantumLayer(3, n_layers=2).double()
    x = (torch.rand(17, 3, dtype=torch.float64) * 3).requires_grad_()
    whole = layer(x)
    (whole_input_grad,) = torch.autograd.grad(whole.sum(), x)

    made: list[int] = []

    def making(lowered, table, _original=_engine.batch_states):
        made.append(len(table))
        return _original(lowered, table)

    monkeypatch.setattr(_engine, "batch_states", making)
    monkeypatch.setattr(_engine, "STATE_BUDGET_BYTES", budget_states * 16 * 2**3)
    blocked = layer(x)
    (blocked_input_grad,) = torch.autograd.grad(blocked.sum(), x)
    assert len(made) == -(-17 // budget_states) and max(made) <= budget_states
    np.testing.assert_array_equal(blocked.detach().numpy(), whole.detach().numpy())
    np.testing.assert_array_equal(blocked_input_grad.numpy(), whole_input_grad.numpy())
    weights = layer.weights.detach().numpy()
    for row in (0, 8, 16):
        np.testing.assert_allclose(
            blocked[row].detach().numpy(), reference_outputs(x[row].detach().numpy(), weights), atol=1e-12
        )


def test_single_sample_and_double_weights():
    layer = QuantumLayer(3).double()
    x = torch.tensor([0.1, 0.2, 0.3], dtype=torch.float64)
    out = layer(x)
    assert out.shape == (9,) and out.dtype == torch.float64
    np.testing.assert_allclose(out.detach().numpy(), layer(x[None, :])[0].detach().numpy(), atol=0)


def test_gradients_pass_gradcheck():
    torch.manual_seed(0)
    layer = QuantumLayer(3, n_layers=2).double()
    x = torch.rand(2, 3, dtype=torch.float64, requires_grad=True)
    weights = layer.weights.detach().clone().requires_grad_(True)
    assert torch.autograd.gradcheck(
        lambda a, w: torch.func.functional_call(layer, {"weights": w}, (a,)), (x, weights)
    )


def test_backward_fills_input_and_weight_gradients_in_their_dtypes():
    layer = QuantumLayer(2)
    x = torch.rand(5, 2, requires_grad=True)
    layer(x).sum().backward()
    assert x.grad.shape == (5, 2) and x.grad.dtype == torch.float32
    assert layer.weights.grad.shape == (2, 2, 3) and torch.any(layer.weights.grad != 0)
    empty = layer(torch.zeros(0, 2))
    assert empty.shape == (0, 6)


def test_configuration_errors():
    with pytest.raises(ValueError, match="Unknown backend: lightning"):
        QuantumLayer(2, backend="lightning")
    with pytest.raises(ValueError, match=r"inputs must have shape \(batch, 2\)"):
        QuantumLayer(2)(torch.zeros(3, 3))
    with pytest.raises(ValueError, match="n_qubits"):
        QuantumLayer(0)
    with pytest.raises(TypeError, match="'n_qubits'"):
        QuantumLayer("2")


def test_hessian_in_the_input_is_exact():
    # One qubit, no layers: the outputs are <X>, <Y>, <Z> of RY(x)|0> = (sin x, 0, cos x).
    layer = QuantumLayer(1, n_layers=0).double()
    x = torch.tensor([0.3], dtype=torch.float64)
    hessian = torch.autograd.functional.hessian(lambda a: layer(a)[2], x)
    assert hessian.item() == pytest.approx(-np.cos(0.3), abs=1e-12)
    (third,) = torch.autograd.grad(
        torch.autograd.grad(
            torch.autograd.grad(layer(x.requires_grad_())[0], x, create_graph=True)[0].sum(),
            x,
            create_graph=True,
        )[0].sum(),
        x,
    )
    assert third.item() == pytest.approx(-np.cos(0.3), abs=1e-12)  # d^3/dx^3 sin x


@pytest.mark.parametrize("kind", [QuantumLayer, QuantumLinear])
def test_second_derivatives_pass_gradgradcheck(kind):
    torch.manual_seed(2)
    layer = kind(2, n_layers=1).double()
    x = torch.rand(2, 2, dtype=torch.float64, requires_grad=True)
    weights = layer.weights.detach().clone().requires_grad_(True)
    assert torch.autograd.gradgradcheck(
        lambda a, w: torch.func.functional_call(layer, {"weights": w}, (a,)), (x, weights)
    )


def test_a_gradient_penalty_reaches_the_weights():
    torch.manual_seed(4)
    layer = QuantumLinear(2, n_layers=1).double()
    x = torch.rand(3, 2, dtype=torch.float64, requires_grad=True)

    def penalty(weights):
        out = torch.func.functional_call(layer, {"weights": weights}, (x,))
        (grad_x,) = torch.autograd.grad(out.sum(), x, create_graph=True)
        return (grad_x**2).sum()

    weights = layer.weights.detach().clone().requires_grad_(True)
    (analytic,) = torch.autograd.grad(penalty(weights), weights)
    h = 1e-6
    numeric = torch.zeros_like(weights)
    for index in np.ndindex(*weights.shape):
        step = torch.zeros_like(weights)
        step[index] = h
        numeric[index] = (penalty(weights + step) - penalty(weights - step)) / (2 * h)
    assert torch.any(analytic.abs() > 1e-3)
    np.testing.assert_allclose(analytic.numpy(), numeric.detach().numpy(), atol=1e-7)


@pytest.mark.parametrize(
    "save",
    [
        copy.deepcopy,
        lambda model: pickle.loads(pickle.dumps(model)),
        lambda model: torch_round_trip(model),
    ],
    ids=["deepcopy", "pickle", "torch.save"],
)
def test_a_model_holding_the_layer_copies_and_saves(save):
    torch.manual_seed(5)
    model = torch.nn.Sequential(QuantumLinear(3, n_layers=2, bias=True), torch.nn.Linear(9, 2))
    x = torch.rand(4, 3)
    restored = save(model)
    assert restored is not model
    assert torch.equal(restored(x), model(x))
    with torch.no_grad():
        restored[0].weights.add_(0.5)
    assert not torch.equal(restored(x), model(x))  # the copy owns its weights
    restored(x).sum().backward()
    assert restored[0].weights.grad is not None and model[0].weights.grad is None


def torch_round_trip(model):
    buffer = io.BytesIO()
    torch.save(model, buffer)
    buffer.seek(0)
    return torch.load(buffer, weights_only=False)
