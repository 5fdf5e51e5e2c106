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


# Every parameterised kind, alone and under a control, inside a circuit whose state is generic enough
# that no shift rule is exact by accident. Kind -> (parameter key, target qubits).
KINDS = {
    "RX": ("angle", [2]),
    "RY": ("angle", [2]),
    "RZ": ("angle", [2]),
    "GPI": ("phi", [2]),
    "GPI2": ("phi", [2]),
    "MS": ("angle", [1, 2]),
}
KIND_CASES = [(kind, controls) for kind in KINDS for controls in ([], [0])]
THETA = 0.8


def kind_circuit(kind, controls, angle="t"):
    circuit = UnifiedCircuit(3)
    for q, (a, b) in enumerate([(0.7, 0.2), (1.1, -0.5), (0.4, 0.9)]):
        circuit.add_gate(GateType.RY, [q], parameters={"angle": a})
        circuit.add_gate(GateType.RZ, [q], parameters={"angle": b})
    circuit.add_gate(GateType.CNOT, [0, 1])
    key, targets = KINDS[kind]
    circuit.add_gate(GateType[kind], targets, controls=controls or None, parameters={key: angle})
    for q in range(3):
        circuit.add_gate(GateType.RX, [q], parameters={"angle": 0.3 + 0.2 * q})
    circuit.add_gate(GateType.CNOT, [2, 0])
    return circuit


def pennylane_gate(kind, theta, wires):
    """The kind's unitary written out (global phases included: they matter under a control)."""
    import pennylane as qml

    one = torch.ones((), dtype=torch.complex128)
    phase = torch.exp(1j * theta.to(torch.complex128))
    if kind in ("RX", "RY", "RZ"):
        return getattr(qml, kind)(theta, wires=wires)
    if kind == "GPI":
        matrix = torch.stack([torch.stack([0 * one, phase.conj()]), torch.stack([phase, 0 * one])])
    elif kind == "GPI2":  # Cirq's X**0.5 family: e^{i pi/4} [[1, -i e^-i phi], [-i e^i phi, 1]] / sqrt 2
        matrix = torch.stack([torch.stack([one, -1j * phase.conj()]), torch.stack([-1j * phase, one])])
        matrix = matrix * np.exp(1j * np.pi / 4) / np.sqrt(2)
    else:  # MS as XX**(theta / pi): P+ + e^{i theta} P-, P± the ±1 eigenspaces of X(x)X
        xx = torch.tensor(np.kron([[0, 1], [1, 0]], [[0, 1], [1, 0]]), dtype=torch.complex128)
        eye = torch.eye(4, dtype=torch.complex128)
        matrix = (eye + xx) / 2 + phase * (eye - xx) / 2
    return qml.QubitUnitary(matrix, wires=wires)


def pennylane_z_gradient(kind, controls, theta, upstream):
    """d/dtheta of sum_q upstream[q] <Z_q> for `kind_circuit`, by PennyLane with PyTorch autodiff."""
    import pennylane as qml

    @qml.qnode(qml.device("default.qubit", wires=3), interface="torch", diff_method="backprop")
    def circuit(t):
        for q, (a, b) in enumerate([(0.7, 0.2), (1.1, -0.5), (0.4, 0.9)]):
            qml.RY(a, wires=q)
            qml.RZ(b, wires=q)
        qml.CNOT(wires=[0, 1])
        with qml.QueuingManager.stop_recording():
            gate = pennylane_gate(kind, t, KINDS[kind][1])
            gate = qml.ctrl(gate, control=controls) if controls else gate
        qml.apply(gate)
        for q in range(3):
            qml.RX(0.3 + 0.2 * q, wires=q)
        qml.CNOT(wires=[2, 0])
        return [qml.expval(qml.PauliZ(q)) for q in range(3)]

    t = torch.tensor(theta, dtype=torch.float64, requires_grad=True)
    values = torch.stack(circuit(t))
    (grad,) = torch.autograd.grad((values * upstream).sum(), t)
    return values.detach().numpy(), float(grad)


class NoAdjoint:
    """The engine executor behind a backend without adjoint gradients, so `AdjointGradient` falls back."""

    def __init__(self):
        self.engine = PyTorchCircuitExecutor()
        self.backend = object()

    def execute(self, circuit, parameters):
        return self.engine.execute(circuit, parameters)


@pytest.mark.parametrize(("kind", "controls"), KIND_CASES)
def test_every_route_gives_the_exact_gradient_of_each_kind(kind, controls):
    upstream = torch.tensor([0.7, -1.3, 0.4], dtype=torch.float64)
    values, expected = pennylane_z_gradient(kind, controls, THETA, upstream)
    circuit = kind_circuit(kind, controls)
    engine = PyTorchCircuitExecutor()
    params = {"t": torch.tensor(THETA, dtype=torch.float64)}
    np.testing.assert_allclose(engine.execute(circuit, params).numpy(), values, atol=1e-12)

    theta = torch.tensor([THETA], dtype=torch.float64, requires_grad=True)
    (QuantumExecution.apply(circuit, theta, engine, ["t"]) * upstream).sum().backward()
    _, shifted = ParameterShiftGradient(engine).compute_with_gradient(circuit, params)
    _, fallback = AdjointGradient(NoAdjoint()).compute_with_gradient(circuit, params)
    adjoint = engine.backend.adjoint_gradient(circuit, params)["t"]
    h = 1e-6
    central = (
        engine.execute(circuit, {"t": params["t"] + h}) - engine.execute(circuit, {"t": params["t"] - h})
    ) / (2 * h)
    for route, per_qubit in (("shift", shifted["t"]), ("fallback", fallback["t"]), ("adjoint", adjoint)):
        assert float((per_qubit * upstream).sum()) == pytest.approx(expected, abs=1e-12), route
        np.testing.assert_allclose(per_qubit.numpy(), central.numpy(), atol=1e-8, err_msg=route)
    assert theta.grad.item() == pytest.approx(expected, abs=1e-12)


def test_a_name_shared_by_kinds_with_different_rules():
    circuit = kind_circuit("RY", [0], angle="t")
    circuit.add_gate(GateType.GPI2, [1], controls=[2], parameters={"phi": "t"})
    circuit.add_gate(GateType.GPI, [0], parameters={"phi": "t"})
    engine = PyTorchCircuitExecutor()
    params = {"t": torch.tensor(THETA, dtype=torch.float64)}
    _, shifted = ParameterShiftGradient(engine).compute_with_gradient(circuit, params)
    adjoint = engine.backend.adjoint_gradient(circuit, params)["t"]
    np.testing.assert_allclose(shifted["t"].numpy(), adjoint.numpy(), atol=1e-12)
    theta = torch.tensor([THETA], dtype=torch.float64, requires_grad=True)
    assert torch.autograd.gradcheck(lambda t: QuantumExecution.apply(circuit, t, engine, ["t"]), (theta,))


def test_duplicate_names_are_refused():
    executor = Recording()
    theta = torch.tensor([0.3, 0.9], requires_grad=True)
    with pytest.raises(ValueError, match="param_names.*'a'"):
        QuantumExecution.apply(two_parameter_circuit(), theta, executor, ["a", "a"])
    assert executor.calls == []


def cosine_circuit():
    """<Z_0> = cos a · cos b for RY(a) then RX(b) on |0>."""
    circuit = UnifiedCircuit(1)
    circuit.add_gate(GateType.RY, [0], parameters={"angle": "a"})
    circuit.add_gate(GateType.RX, [0], parameters={"angle": "b"})
    return circuit


def test_hessian_through_quantum_execution_is_exact():
    executor = PyTorchCircuitExecutor()
    x = torch.tensor([0.3, -0.7], dtype=torch.float64)
    hessian = torch.autograd.functional.hessian(
        lambda t: QuantumExecution.apply(cosine_circuit(), t, executor, ["a", "b"]).sum(), x
    )
    a, b = x.tolist()
    expected = [
        [-np.cos(a) * np.cos(b), np.sin(a) * np.sin(b)],
        [np.sin(a) * np.sin(b), -np.cos(a) * np.cos(b)],
    ]
    np.testing.assert_allclose(hessian.numpy(), expected, atol=1e-12)


@pytest.mark.parametrize("circuit", [shared_name_circuit(), kind_circuit("RY", [0], angle="a")])
def test_quantum_execution_passes_gradgradcheck(circuit):
    theta = torch.tensor([0.3, -0.8], dtype=torch.float64, requires_grad=True)
    executor = PyTorchCircuitExecutor()
    assert torch.autograd.gradgradcheck(
        lambda t: QuantumExecution.apply(circuit, t, executor, ["a", "b"]), (theta,)
    )


def test_third_derivative_through_quantum_execution():
    executor = PyTorchCircuitExecutor()
    x = torch.tensor([0.4, 0.0], dtype=torch.float64, requires_grad=True)
    value = QuantumExecution.apply(cosine_circuit(), x, executor, ["a", "b"]).sum()
    (first,) = torch.autograd.grad(value, x, create_graph=True)
    (second,) = torch.autograd.grad(first[0], x, create_graph=True)
    (third,) = torch.autograd.grad(second[0], x)
    assert third[0].item() == pytest.approx(np.sin(0.4), abs=1e-12)


def test_a_control_given_as_one_integer_counts_as_a_control():
    circuit = kind_circuit("RY", [0])
    circuit.gates[7].controls = 0  # a gate record may hold one integer qubit
    engine = PyTorchCircuitExecutor()
    params = {"t": torch.tensor(THETA, dtype=torch.float64)}
    _, shifted = ParameterShiftGradient(engine).compute_with_gradient(circuit, params)
    upstream = torch.ones(3, dtype=torch.float64)
    _, expected = pennylane_z_gradient("RY", [0], THETA, upstream)
    assert float(shifted["t"].sum()) == pytest.approx(expected, abs=1e-12)


def test_a_partly_bound_circuit_takes_only_its_unbound_names():
    # RY(a) then RX(b) with b bound to -0.7: <Z_0> = cos a · cos(-0.7), d/da = -sin a · cos(-0.7).
    partly = cosine_circuit().bind_parameters({"b": -0.7})
    a = 0.3
    value, slope = np.cos(a) * np.cos(-0.7), -np.sin(a) * np.cos(-0.7)
    engine = PyTorchCircuitExecutor()
    params = {"a": torch.tensor(a, dtype=torch.float64)}
    assert engine.execute(partly, params).item() == pytest.approx(value, abs=1e-14)
    theta = torch.tensor([a], dtype=torch.float64, requires_grad=True)
    QuantumExecution.apply(partly, theta, engine, ["a"]).sum().backward()
    assert theta.grad.item() == pytest.approx(slope, abs=1e-14)
    for gradient in (ParameterShiftGradient(engine), AdjointGradient(engine), AdjointGradient(NoAdjoint())):
        output, grads = gradient.compute_with_gradient(partly, params)
        assert output.item() == pytest.approx(value, abs=1e-14)
        assert list(grads) == ["a"] and grads["a"].item() == pytest.approx(slope, abs=1e-14)
    outputs, batch = ParameterShiftGradient(engine).compute_batch([partly, partly], [params, params])
    assert outputs.shape == (2, 1) and batch[1]["a"].item() == pytest.approx(slope, abs=1e-14)
    # A bound name is a constant: a value given for it changes nothing and has no slope.
    both = {"a": params["a"], "b": torch.tensor(1.2, dtype=torch.float64)}
    output, grads = ParameterShiftGradient(engine).compute_with_gradient(partly, both)
    assert output.item() == pytest.approx(value, abs=1e-14) and grads["b"].item() == 0.0
