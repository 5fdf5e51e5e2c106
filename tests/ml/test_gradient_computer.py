import asyncio
import logging

import numpy as np
import pennylane as qml
import pytest
from pennylane import numpy as pnp

from orvessa.backends.quantum_backend_interface import ExecutionResult, GateType, QuantumCircuit, QuantumGate
from orvessa.ml.gradient_computer import (
    FiniteDifferenceGradient,
    GradientResult,
    NaturalGradientComputer,
    QuantumGradientComputer,
)
from orvessa.ml.quantum_layer import QuantumLayer
from support.pennylane_layer import layer_qnode
from support.statevector_backend import StateVectorBackend

MODULE = "orvessa.ml.gradient_computer"


class EchoBackend:
    """Echoes the circuit's parameter vector; ``probabilities`` fixes the result's distribution."""

    def __init__(self, fail_on_call=None, probabilities=None):
        self.calls = []
        self.fail_on_call = fail_on_call
        self.probabilities = probabilities or {"0": 1.0}

    async def execute_circuit(self, circuit, *args, **kwargs):
        self.calls.append((circuit.metadata["params"].copy(), args, kwargs))
        if len(self.calls) == self.fail_on_call:
            raise RuntimeError("run failed")
        await asyncio.sleep(0)
        return ExecutionResult({}, dict(self.probabilities), 1000, {"params": circuit.metadata["params"]})


def builder(params):
    return QuantumCircuit(1, metadata={"params": np.array(params, dtype=float, copy=True)})


def loss_of(f):
    return lambda result: f(result.metadata["params"])


def sine_loss(p):
    return float(np.sum(np.sin(p)))


def run(coro):
    return asyncio.run(coro)


def test_record_and_construction():
    assert [f for f in GradientResult.__dataclass_fields__] == [
        "gradients",
        "function_value",
        "n_circuit_executions",
        "computation_time_ms",
    ]
    computer = QuantumGradientComputer("b", 1)
    assert computer.shift == 1.0 and type(computer.shift) is float and computer._cache == {}
    assert QuantumGradientComputer("b").shift == np.pi / 2
    with pytest.raises(TypeError):
        QuantumGradientComputer("b", shift_amount="half")
    computer._cache["x"] = 1
    computer.clear_cache()
    assert computer._cache == {}


@pytest.mark.parametrize("shift", [np.pi / 2, 0.4])
def test_full_gradient_of_a_sine_loss_is_exact(shift, logs):
    backend = EchoBackend()
    computer = QuantumGradientComputer(backend, shift)
    theta = np.array([0.3, -1.1, 2.0])
    logs.clear()
    result = run(computer.compute_gradients(builder, loss_of(sine_loss), theta))
    np.testing.assert_allclose(result.gradients, np.cos(theta), atol=1e-12)
    assert result.function_value == pytest.approx(sine_loss(theta))
    assert result.n_circuit_executions == 7 and len(backend.calls) == 7
    # The base run comes last, with the circuit alone (the backend's default shot count).
    np.testing.assert_array_equal(backend.calls[-1][0], theta)
    assert all(call[1:] == ((), {}) for call in backend.calls)
    assert logs.messages()[-1].startswith("Computed 3 gradients with 7 circuit executions in ")
    np.testing.assert_array_equal(theta, [0.3, -1.1, 2.0])


@pytest.mark.parametrize(
    "frozen, computed",
    [(None, [0, 1, 2]), ([], [0, 1, 2]), ([1, 1, -1, 7], [0, 2]), ([0, 1, 2], [])],
)
def test_frozen_indices(frozen, computed, logs):
    computer = QuantumGradientComputer(EchoBackend())
    theta = np.array([0.1, 0.2, 0.3])
    logs.clear()
    result = run(computer.compute_gradients(builder, loss_of(sine_loss), theta, frozen_indices=frozen))
    assert np.flatnonzero(result.gradients).tolist() == computed
    assert result.n_circuit_executions == 2 * len(computed) + 1
    if not computed:
        assert "Computed 0 gradients with 1 circuit executions" in logs.messages()[-1]


@pytest.mark.parametrize("frozen", [{0}, (0,), "0"])
def test_frozen_indices_must_be_a_list(frozen):
    backend = EchoBackend()
    with pytest.raises(TypeError, match="Argument 'frozen_indices' has incorrect type \\(expected list"):
        QuantumGradientComputer(backend).compute_gradients(builder, loss_of(sine_loss), np.zeros(2), frozen)
    assert backend.calls == []


def test_no_shot_argument():
    with pytest.raises(TypeError, match="shots"):
        run(
            QuantumGradientComputer(EchoBackend()).compute_gradients(
                builder, loss_of(sine_loss), np.zeros(1), shots=10
            )
        )


def test_single_gradient_order_and_index_kinds():
    backend = EchoBackend()
    computer = QuantumGradientComputer(backend)
    value, runs = run(
        computer._compute_single_gradient(builder, loss_of(sine_loss), np.zeros(2), np.int64(1))
    )
    assert runs == 2 and value == pytest.approx(1.0)
    assert [c[0].tolist() for c in backend.calls] == [[0, np.pi / 2], [0, -np.pi / 2]]
    with pytest.raises(TypeError, match="Argument 'param_idx'"):
        computer._compute_single_gradient(builder, loss_of(sine_loss), np.zeros(2), "1")


def test_equal_losses_give_zero_and_empty_parameters():
    computer = QuantumGradientComputer(EchoBackend())
    result = run(computer.compute_gradients(builder, loss_of(lambda p: 1.0), np.zeros(2)))
    assert result.gradients.tolist() == [0.0, 0.0]
    empty = run(computer.compute_gradients(builder, loss_of(lambda p: 2.0), np.zeros(0)))
    assert (empty.gradients.size, empty.n_circuit_executions, empty.function_value) == (0, 1, 2.0)
    assert run(computer.compute_hessian_diagonal(builder, loss_of(sine_loss), np.zeros(0))).size == 0


def test_failure_propagates_and_leaves_parameters():
    theta = np.array([0.5, 0.6])
    computer = QuantumGradientComputer(EchoBackend(fail_on_call=2))
    with pytest.raises(RuntimeError, match="run failed"):
        run(computer.compute_gradients(builder, loss_of(sine_loss), theta))
    np.testing.assert_array_equal(theta, [0.5, 0.6])


@pytest.mark.parametrize("batch_size, drawn", [(2, 2), (10, 3)])
def test_stochastic_gradient(batch_size, drawn):
    np.random.seed(1)
    backend = EchoBackend()
    theta = np.array([0.1, 0.2, 0.3])
    result = run(
        QuantumGradientComputer(backend).compute_gradient_stochastic(
            builder, loss_of(sine_loss), theta, batch_size
        )
    )
    nonzero = np.flatnonzero(result.gradients)
    assert len(nonzero) == drawn and result.n_circuit_executions == 2 * drawn + 1
    np.testing.assert_allclose(result.gradients[nonzero], np.cos(theta[nonzero]))
    with pytest.raises(ValueError):
        run(
            QuantumGradientComputer(backend).compute_gradient_stochastic(
                builder, loss_of(sine_loss), theta, -1
            )
        )


def test_hessian_diagonal():
    backend = EchoBackend()
    theta = np.array([0.4, 1.2])
    diagonal = run(
        QuantumGradientComputer(backend).compute_hessian_diagonal(builder, loss_of(sine_loss), theta)
    )
    np.testing.assert_allclose(diagonal, -np.sin(theta), rtol=1e-4)
    assert len(backend.calls) == 8


# -- finite differences and natural gradients ----------------------------------------------------


def test_finite_differences():
    backend = EchoBackend()
    theta = np.array([0.2, -0.7])
    result = run(FiniteDifferenceGradient(backend).compute_gradients(builder, loss_of(sine_loss), theta))
    base = sine_loss(theta)
    expected = [(sine_loss(theta + np.eye(2)[i] * 1e-4) - base) / 1e-4 for i in range(2)]
    assert result.gradients.tolist() == pytest.approx(expected, rel=1e-12)
    assert (result.function_value, result.n_circuit_executions) == (pytest.approx(base), 3)
    np.testing.assert_array_equal(backend.calls[0][0], theta)
    empty = run(
        FiniteDifferenceGradient(backend, 0.1).compute_gradients(builder, loss_of(sine_loss), np.zeros(0))
    )
    assert (empty.gradients.size, empty.n_circuit_executions) == (0, 1)
    with pytest.raises(TypeError):
        FiniteDifferenceGradient(backend, epsilon="small")
    # A step of 0 divided by zero (a bare ZeroDivisionError); NaN gave NaN entries as the result.
    for step in (0.0, float("nan"), float("inf")):
        with pytest.raises(
            ValueError, match=f"^Argument 'epsilon' must be a finite number other than 0, got {step}$"
        ):
            FiniteDifferenceGradient(backend, epsilon=step)
    finite_difference = FiniteDifferenceGradient(backend)
    with pytest.raises(ValueError, match="'epsilon' must be a finite number other than 0, got 0"):
        finite_difference.epsilon = 0
    # A negative step is a backward difference.
    backward = run(
        FiniteDifferenceGradient(backend, -1e-4).compute_gradients(builder, loss_of(sine_loss), theta)
    )
    assert backward.gradients.tolist() == pytest.approx(expected, rel=1e-3)


def layer_builder(n_qubits, depth, x, entanglement="linear"):
    layer = QuantumLayer(n_qubits, depth, backend=None, entanglement=entanglement)

    def build(params):
        layer.parameters = params
        return layer.build_circuit(x)

    return build


def z0_loss(result):
    """<Z> of qubit 0 from the exact probabilities."""
    return sum(p if key[0] == "0" else -p for key, p in result.probabilities.items())


@pytest.mark.parametrize("entanglement", ["linear", "circular"])
def test_metric_is_the_fubini_study_metric(entanglement):
    np.random.seed(0)
    theta = np.random.uniform(-2, 2, 12)
    x = np.array([0.3, 0.7])
    natural = NaturalGradientComputer(StateVectorBackend())
    ours = run(natural._compute_fisher_matrix(layer_builder(2, 2, x, entanglement), theta))
    qnode = layer_qnode(2, 2, entanglement)
    reference = qml.metric_tensor(qnode, approx=None)(
        pnp.array(theta, requires_grad=True), pnp.array(x, requires_grad=False)
    )
    np.testing.assert_allclose(ours, reference, atol=1e-9)
    entry = run(natural._compute_parameter_overlap(layer_builder(2, 2, x, entanglement), theta, 1, 7))
    assert entry == pytest.approx(reference[1, 7], abs=1e-9)


@pytest.mark.parametrize("seed", range(4))
def test_metric_is_positive_semidefinite(seed):
    rng = np.random.default_rng(seed)
    theta = rng.uniform(-np.pi, np.pi, 18)
    builder = layer_builder(3, 2, rng.random(3), "full")
    metric = run(NaturalGradientComputer(StateVectorBackend())._compute_fisher_matrix(builder, theta))
    np.testing.assert_array_equal(metric, metric.T)
    assert np.linalg.eigvalsh(metric).min() > -1e-12


def ry_builder(params):
    return QuantumCircuit(1, [QuantumGate(GateType.RY, [0], {"angle": float(params[0])})])


def test_one_rotation_natural_gradient(logs):
    # <Z> = cos θ has slope −sin θ; the metric of RY is 1/4 at every angle.
    backend = StateVectorBackend()
    natural = NaturalGradientComputer(backend, regularization=0.0)
    logs.clear()
    result = run(natural.compute_natural_gradients(ry_builder, z0_loss, np.array([0.01])))
    assert result.gradients[0] == pytest.approx(-4 * np.sin(0.01), rel=1e-9)
    assert result.function_value == pytest.approx(np.cos(0.01))
    # The metric comes from the engine's states: the backend ran the parameter-shift step only.
    assert backend.runs == result.n_circuit_executions == 3
    assert logs.messages(logging.WARNING) == []


def test_natural_step_lowers_the_loss():
    np.random.seed(3)
    theta = np.random.uniform(-2, 2, 12)
    builder = layer_builder(2, 2, np.array([0.2, 0.9]))
    natural = NaturalGradientComputer(StateVectorBackend(), regularization=1e-6)
    result = run(natural.compute_natural_gradients(builder, z0_loss, theta))
    before = run(natural.gradient_computer.compute_gradients(builder, z0_loss, theta))
    assert float(before.gradients @ result.gradients) > 0
    after = z0_loss(run(StateVectorBackend().execute_circuit(builder(theta - 0.01 * result.gradients))))
    assert after < before.function_value


def test_natural_gradient_singular_metric_falls_back(logs):
    # An RZ on |0> leaves the state's ray alone: its metric is zero, exactly singular without
    # regularisation.
    def rz_builder(params):
        return QuantumCircuit(1, [QuantumGate(GateType.RZ, [0], {"angle": float(params[0])})])

    natural = NaturalGradientComputer(StateVectorBackend(), regularization=0.0)
    logs.clear()
    result = run(natural.compute_natural_gradients(rz_builder, z0_loss, np.array([0.4])))
    assert logs.messages(logging.WARNING) == ["Fisher matrix singular, using standard gradients"]
    np.testing.assert_allclose(result.gradients, [0.0], atol=1e-12)


def test_direction_that_is_not_descent_falls_back(monkeypatch, logs):
    natural = NaturalGradientComputer(StateVectorBackend(), regularization=0.0)

    async def upside_down(circuit_builder, parameters):
        return -np.eye(len(parameters))

    monkeypatch.setattr(natural, "_compute_fisher_matrix", upside_down)
    logs.clear()
    result = run(natural.compute_natural_gradients(ry_builder, z0_loss, np.array([0.5])))
    assert logs.messages(logging.WARNING) == [
        "Natural-gradient direction is not a descent direction, using standard gradients"
    ]
    assert result.gradients[0] == pytest.approx(-np.sin(0.5))


def test_regularisation_is_added_before_the_solve(monkeypatch):
    natural = NaturalGradientComputer(StateVectorBackend(), regularization=0.5)

    async def fixed(circuit_builder, parameters):
        return np.array([[0.25]])

    monkeypatch.setattr(natural, "_compute_fisher_matrix", fixed)
    result = run(natural.compute_natural_gradients(ry_builder, z0_loss, np.array([0.5])))
    assert result.gradients[0] == pytest.approx(-np.sin(0.5) / 0.75)


@pytest.mark.parametrize("shift", [0.0, np.pi, -2 * np.pi])
def test_shift_with_zero_sine_is_refused(shift):
    from orvessa.backends.backend_manager import MockQuantumBackend
    from orvessa.ml.gradient_computer import QuantumGradientComputer

    with pytest.raises(ValueError, match="shift_amount must not be a multiple of pi"):
        QuantumGradientComputer(MockQuantumBackend(), shift_amount=shift)


@pytest.mark.parametrize(
    "build, message",
    [
        # sin(NaN) and sin(inf) are NaN, which passed the multiple-of-pi test: NaN gradients.
        (
            lambda: QuantumGradientComputer(None, float("nan")),
            "'shift_amount' must be a finite number, got nan",
        ),
        (
            lambda: QuantumGradientComputer(None, float("inf")),
            "'shift_amount' must be a finite number, got inf",
        ),
        (
            lambda: NaturalGradientComputer(None, float("nan")),
            "'regularization' must be a finite number of at least 0",
        ),
        (
            lambda: NaturalGradientComputer(None, -1e-3),
            "'regularization' must be a finite number of at least 0",
        ),
        (
            lambda: QuantumGradientComputer(None).compute_gradient_stochastic(None, None, np.zeros(2), 0),
            "'batch_size' must be at least 1, got 0",
        ),
    ],
)
def test_settings_without_a_gradient_are_refused(build, message):
    with pytest.raises(ValueError, match=f"^Argument {message}"):
        build()
