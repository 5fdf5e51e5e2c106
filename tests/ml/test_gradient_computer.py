import asyncio
import logging
import math

import numpy as np
import pytest

from orvessa.backends.quantum_backend_interface import ExecutionResult, QuantumCircuit
from orvessa.ml.gradient_computer import (
    FiniteDifferenceGradient,
    GradientResult,
    NaturalGradientComputer,
    QuantumGradientComputer,
)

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


@pytest.mark.parametrize("batch_size, drawn", [(2, 2), (10, 3), (0, 0)])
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


def test_natural_gradient_runs_and_counts():
    backend = EchoBackend(probabilities={"0": 0.5, "1": 0.5})
    natural = NaturalGradientComputer(backend, regularization=0.0)
    assert natural.gradient_computer.shift == np.pi / 2
    theta = np.array([0.1, 0.2])
    result = run(natural.compute_natural_gradients(builder, loss_of(sine_loss), theta))
    # 5 parameter-shift runs plus 3 metric runs (the upper triangle).
    assert len(backend.calls) == 8 and result.n_circuit_executions == 5
    metric_shifts = [call[0] - theta for call in backend.calls[5:]]
    np.testing.assert_allclose(metric_shifts, [[np.pi, 0], [np.pi / 2, np.pi / 2], [0, np.pi]])
    # Every metric entry is 0.125 here: a singular matrix, so the plain gradient comes back.
    np.testing.assert_allclose(result.gradients, np.cos(theta))


def test_natural_gradient_singular_fallback_and_regularised_solve(logs):
    theta = np.array([0.1, 0.2])
    spread = NaturalGradientComputer(EchoBackend(probabilities={"0": 0.5, "1": 0.5}))
    logs.clear()
    result = run(spread.compute_natural_gradients(builder, loss_of(sine_loss), theta))
    expected = np.linalg.solve(np.full((2, 2), 0.125) + 1e-8 * np.eye(2), np.cos(theta))
    np.testing.assert_allclose(result.gradients, expected, rtol=1e-6)
    assert logs.messages(logging.WARNING) == []
    basis = NaturalGradientComputer(EchoBackend(probabilities={"1": 1.0}), regularization=0.0)
    logs.clear()
    result = run(basis.compute_natural_gradients(builder, loss_of(sine_loss), theta))
    assert logs.messages(logging.WARNING) == ["Fisher matrix singular, using standard gradients"]
    np.testing.assert_allclose(result.gradients, np.cos(theta))


def test_metric_entry_from_one_run():
    natural = NaturalGradientComputer(EchoBackend(probabilities={"00": 0.5, "11": 0.5}))
    entry = run(natural._compute_parameter_overlap(builder, np.zeros(2), 0, 1))
    assert entry == pytest.approx(0.25 * (1 - 0.5))
    assert math.isclose(run(natural._compute_fisher_matrix(builder, np.zeros(1)))[0, 0], 0.125)


@pytest.mark.parametrize("shift", [0.0, np.pi, -2 * np.pi])
def test_shift_with_zero_sine_is_refused(shift):
    from orvessa.backends.backend_manager import MockQuantumBackend
    from orvessa.ml.gradient_computer import QuantumGradientComputer

    with pytest.raises(ValueError, match="shift_amount must not be a multiple of pi"):
        QuantumGradientComputer(MockQuantumBackend(), shift_amount=shift)
