import importlib
import math
import sys

import numpy as np
import pytest
import torch

import orvessa.torch
from orvessa.core import GateType, UnifiedCircuit
from orvessa.torch import gradients
from orvessa.torch.circuit_executor import PyTorchCircuitExecutor
from orvessa.torch.gradients import (
    AdjointGradient,
    ParameterShiftGradient,
    QuantumExecution,
    select_gradient_method,
)


class Recording:
    """An executor whose result is a known function of the parameters; it records every call."""

    def __init__(self):
        self.calls = []
        self.backend = object()

    def execute(self, circuit, parameters):
        self.calls.append({k: float(v) for k, v in parameters.items()})
        a = parameters.get("a", torch.tensor(0.0))
        b = parameters.get("b", torch.tensor(0.0))
        return torch.stack([torch.sin(a) * torch.cos(b), torch.cos(a) + 2 * torch.sin(b)])


def two_parameter_circuit():
    circuit = UnifiedCircuit(2)
    circuit.add_gate(GateType.RX, [0], parameters={"angle": "a"})
    circuit.add_gate(GateType.CNOT, [0, 1])
    circuit.add_gate(GateType.RY, [1], parameters={"angle": "b"})
    return circuit


def shared_name_circuit():
    """`a` is read by three gates, so one ±π/2 shift of `a` is not its derivative."""
    circuit = UnifiedCircuit(2)
    circuit.add_gate(GateType.RX, [0], parameters={"angle": "a"})
    circuit.add_gate(GateType.RY, [1], parameters={"angle": "a"})
    circuit.add_gate(GateType.CNOT, [0, 1])
    circuit.add_gate(GateType.RZ, [1], parameters={"angle": "b"})
    circuit.add_gate(GateType.RX, [1], parameters={"angle": "a"})
    return circuit


def test_backward_is_the_shift_formula_in_call_order():
    executor = Recording()
    theta = torch.tensor([0.3, -0.4], requires_grad=True)
    out = QuantumExecution.apply(two_parameter_circuit(), theta, executor, ["a", "b"])
    assert executor.calls == [{"a": pytest.approx(0.3), "b": pytest.approx(-0.4)}]
    upstream = torch.tensor([1.5, -0.5])
    (out * upstream).sum().backward()
    shift = math.pi / 2
    expected_calls = [
        (0.3 + shift, -0.4),
        (0.3 - shift, -0.4),
        (0.3, -0.4 + shift),
        (0.3, -0.4 - shift),
    ]
    assert [(c["a"], c["b"]) for c in executor.calls[1:]] == [pytest.approx(c) for c in expected_calls]

    def f(a, b):
        return np.array([np.sin(a) * np.cos(b), np.cos(a) + 2 * np.sin(b)])

    grad_a = np.sum(upstream.numpy() * (f(0.3 + shift, -0.4) - f(0.3 - shift, -0.4)) / 2)
    grad_b = np.sum(upstream.numpy() * (f(0.3, -0.4 + shift) - f(0.3, -0.4 - shift)) / 2)
    np.testing.assert_allclose(theta.grad.numpy(), [grad_a, grad_b], rtol=1e-6)


def test_empty_names_give_zero_gradient_without_runs():
    executor = Recording()
    theta = torch.tensor([0.3, 0.1], requires_grad=True)
    QuantumExecution.apply(two_parameter_circuit(), theta, executor, []).sum().backward()
    assert executor.calls == [{}]
    assert theta.grad.tolist() == [0.0, 0.0]
    with pytest.raises(TypeError, match="'param_names'"):
        QuantumExecution.apply(two_parameter_circuit(), theta, executor, ("a",))


def test_quantum_execution_passes_gradcheck_with_shared_names():
    theta = torch.tensor([0.3, -0.8], dtype=torch.float64, requires_grad=True)
    executor = PyTorchCircuitExecutor()
    assert torch.autograd.gradcheck(
        lambda t: QuantumExecution.apply(shared_name_circuit(), t, executor, ["a", "b"]), (theta,)
    )


def test_parameter_shift_sums_the_uses_of_a_shared_name():
    executor = PyTorchCircuitExecutor()
    circuit = shared_name_circuit()
    params = {"a": torch.tensor(0.3, dtype=torch.float64), "b": torch.tensor(-0.8, dtype=torch.float64)}
    output, grads = ParameterShiftGradient(executor).compute_with_gradient(circuit, params)
    adjoint = executor.backend.adjoint_gradient(circuit, params)
    for name in ("a", "b"):
        np.testing.assert_allclose(grads[name].numpy(), adjoint[name].numpy(), atol=1e-12)
    h = 1e-6
    plus = executor.execute(circuit, {**params, "a": params["a"] + h})
    minus = executor.execute(circuit, {**params, "a": params["a"] - h})
    np.testing.assert_allclose(grads["a"].numpy(), ((plus - minus) / (2 * h)).numpy(), atol=1e-7)
    assert list(circuit.parameters) == ["a", "b"]  # the caller's circuit is not rewritten


def test_each_use_runs_on_a_rewritten_circuit():
    seen = []
    engine = PyTorchCircuitExecutor()

    class Spy:
        backend = None

        def execute(self, circuit, parameters):
            shifted = [gate.parameters["angle"].name for gate in circuit.gates if gate.parameters]
            seen.append((shifted, sorted(parameters)))
            return engine.execute(circuit, parameters)

    ParameterShiftGradient(Spy()).compute_with_gradient(
        shared_name_circuit(), {"a": torch.tensor(0.3)} | {"b": torch.tensor(0.1)}
    )
    fresh = "a__shifted"
    assert seen[1:7] == [
        (["a__shifted", "a", "b", "a"], ["a", "a__shifted", "b"]),
        (["a__shifted", "a", "b", "a"], ["a", "a__shifted", "b"]),
        (["a", "a__shifted", "b", "a"], ["a", "a__shifted", "b"]),
        (["a", "a__shifted", "b", "a"], ["a", "a__shifted", "b"]),
        (["a", "a", "b", "a__shifted"], ["a", "a__shifted", "b"]),
        (["a", "a", "b", "a__shifted"], ["a", "a__shifted", "b"]),
    ]
    assert (
        seen[7:] == [(["a", "a", "b", "a"], ["a", "b"])] * 2 and fresh not in shared_name_circuit().parameters
    )


def test_compute_with_gradient_counts_and_leaves_the_map():
    executor = Recording()
    params = {"a": torch.tensor(0.2), "b": torch.tensor(0.9)}
    output, grads = ParameterShiftGradient(executor).compute_with_gradient(two_parameter_circuit(), params)
    assert len(executor.calls) == 5 and executor.calls[0] == {
        "a": pytest.approx(0.2),
        "b": pytest.approx(0.9),
    }
    assert set(grads) == {"a", "b"} and grads["a"].shape == output.shape
    assert params["a"].item() == pytest.approx(0.2)
    executor.calls.clear()
    assert ParameterShiftGradient(executor).compute_with_gradient(two_parameter_circuit(), {})[1] == {}
    assert len(executor.calls) == 1
    with pytest.raises(TypeError, match="'parameters'"):
        ParameterShiftGradient(executor).compute_with_gradient(two_parameter_circuit(), [("a", 1.0)])


def test_compute_batch_stops_at_the_shorter_list():
    executor = Recording()
    outputs, grads = ParameterShiftGradient(executor).compute_batch(
        [two_parameter_circuit()] * 3, [{"a": torch.tensor(0.1)}, {"a": torch.tensor(0.2)}]
    )
    assert outputs.shape == (2, 2) and len(grads) == 2
    with pytest.raises(RuntimeError):
        ParameterShiftGradient(executor).compute_batch([], [])
    with pytest.raises(TypeError, match="'circuits'"):
        ParameterShiftGradient(executor).compute_batch((two_parameter_circuit(),), [])


class Backend:
    def __init__(self, result):
        self.result, self.calls = result, 0

    def adjoint_gradient(self, circuit, parameters):
        self.calls += 1
        if isinstance(self.result, Exception):
            raise self.result
        return self.result


def test_adjoint_gradient_converts_plain_values_and_keeps_tensors():
    executor = Recording()
    given = torch.tensor([1.0, 2.0])
    executor.backend = Backend({"a": 0.5, "b": given})
    output, grads = AdjointGradient(executor).compute_with_gradient(
        two_parameter_circuit(), {"a": torch.tensor(0.1)}
    )
    assert grads["a"].dtype == torch.float32 and grads["a"].dim() == 0 and grads["a"].item() == 0.5
    assert grads["b"] is given
    assert len(executor.calls) == 1


@pytest.mark.parametrize("result", [None, ValueError("no adjoint here")])
def test_adjoint_gradient_falls_back_silently(result):
    executor = Recording()
    executor.backend = Backend(result)
    params = {"a": torch.tensor(0.1)}
    _, grads = AdjointGradient(executor).compute_with_gradient(two_parameter_circuit(), params)
    _, expected = ParameterShiftGradient(Recording()).compute_with_gradient(two_parameter_circuit(), params)
    assert torch.equal(grads["a"], expected["a"])
    assert len(executor.calls) == 1 + 3


def test_adjoint_gradient_without_backend_support_is_the_shift_result():
    executor = Recording()
    _, grads = AdjointGradient(executor).compute_with_gradient(
        two_parameter_circuit(), {"a": torch.tensor(0.1)}
    )
    assert len(executor.calls) == 3 and set(grads) == {"a"}


def test_adjoint_gradient_on_the_engine_backend():
    executor = PyTorchCircuitExecutor()
    params = {"a": torch.tensor(0.3, dtype=torch.float64), "b": torch.tensor(-0.8, dtype=torch.float64)}
    _, adjoint = AdjointGradient(executor).compute_with_gradient(shared_name_circuit(), params)
    _, shifted = ParameterShiftGradient(executor).compute_with_gradient(shared_name_circuit(), params)
    for name in params:
        np.testing.assert_allclose(adjoint[name].numpy(), shifted[name].numpy(), atol=1e-12)


def parameterised(n_gates):
    circuit = UnifiedCircuit(1)
    circuit.add_gate(GateType.H, [0])
    circuit.add_gate(GateType.RX, [0], parameters={})
    for k in range(n_gates):
        circuit.add_gate(GateType.RZ, [0], parameters={"angle": f"t{k}"})
    return circuit


@pytest.mark.parametrize(
    ("n_gates", "backend", "prefer", "method"),
    [
        (10, "simulator", True, "parameter_shift"),
        (11, "Local_SIMULATOR", True, "adjoint"),
        (11, "simulator", False, "parameter_shift"),
        (11, "qpu", True, "parameter_shift"),
    ],
)
def test_select_gradient_method(n_gates, backend, prefer, method):
    assert select_gradient_method(parameterised(n_gates), backend, prefer_adjoint=prefer) == method


def test_select_gradient_method_wants_a_text_name():
    with pytest.raises(TypeError, match="'backend_name'"):
        select_gradient_method(parameterised(1), None)


def test_module_loads_without_torch(monkeypatch):
    monkeypatch.setitem(sys.modules, "torch", None)
    monkeypatch.delitem(sys.modules, "orvessa.torch.gradients")
    monkeypatch.setattr(orvessa.torch, "gradients", gradients)  # restored after the fresh import
    bare = importlib.import_module("orvessa.torch.gradients")
    assert bare.HAS_TORCH is False
    assert bare.QuantumExecution is None and bare.ParameterShiftGradient is None
    assert bare.AdjointGradient is None and bare.select_gradient_method is None
    assert gradients.HAS_TORCH is True


def test_constructors_refuse_when_torch_is_missing(monkeypatch):
    monkeypatch.setattr(gradients, "HAS_TORCH", False)
    with pytest.raises(ImportError, match="^PyTorch is required for ParameterShiftGradient$"):
        ParameterShiftGradient(Recording())
    with pytest.raises(ImportError, match="^PyTorch is required for AdjointGradient$"):
        AdjointGradient(Recording())
