"""The estimators against exact gradients of a small layer, whose state the engine computes."""

import asyncio
import math

import numpy as np
import pytest

from orvessa._engine import statevector
from orvessa.backends.quantum_backend_interface import ExecutionResult, GateType, QuantumCircuit, QuantumGate
from orvessa.ml.gradient_computer import QuantumGradientComputer
from orvessa.ml.parallel_spsa_estimator import ParallelSPSAEstimator
from orvessa.ml.quantum_layer import QuantumLayer
from orvessa.ml.spsa_gradient_estimator import SPSAGradientEstimator


def probabilities(circuit):
    """Exact outcome probabilities from the engine, indexed with qubit 0 as the most significant
    (leftmost) bit, the way the layer reads counts keys."""
    n = circuit.n_qubits
    p = np.abs(statevector(circuit)) ** 2
    # The engine keeps qubit q on bit q; reversing the axes puts qubit 0 first.
    return p.reshape((2,) * n).transpose(tuple(range(n - 1, -1, -1))).reshape(-1)


def exact_z(circuit):
    p = probabilities(circuit)
    n = circuit.n_qubits
    bits = (np.arange(2**n)[:, None] >> (n - 1 - np.arange(n))) & 1
    return p @ (1 - 2 * bits)


class StateVectorBackend:
    """Runs circuits exactly: counts are the exact probabilities times the shots (``exact``), or a
    multinomial draw of ``default_shots`` shots."""

    def __init__(self, exact=True, default_shots=1000):
        self.exact = exact
        self.default_shots = default_shots
        self.runs = 0

    async def execute_circuit(self, circuit, shots=None, **kwargs):
        self.runs += 1
        shots = self.default_shots if shots is None else shots
        p = probabilities(circuit)
        keys = [format(i, f"0{circuit.n_qubits}b") for i in range(len(p))]
        counts = p * shots if self.exact else np.random.multinomial(shots, p / p.sum())
        return ExecutionResult(dict(zip(keys, counts.tolist())), dict(zip(keys, p.tolist())), shots)


WEIGHTS = np.array([0.7, -1.3])
X = np.array([0.3, 0.8])


def make_layer(seed=5):
    np.random.seed(seed)
    layer = QuantumLayer(2, 2, backend=None, entanglement="circular")
    layer.parameters = np.random.uniform(-1.5, 1.5, layer.n_parameters)
    return layer


def builder_for(layer, x):
    def build(params):
        saved = layer.parameters.copy()
        layer.parameters = params
        try:
            return layer.build_circuit(x)
        finally:
            layer.parameters = saved

    return build


def linear_loss_value(layer, params, x=X):
    return float(WEIGHTS @ exact_z(builder_for(layer, x)(params)))


def numeric_gradient(f, theta, h=1e-6):
    grad = np.zeros_like(theta)
    for i in range(len(theta)):
        step = np.zeros_like(theta)
        step[i] = h
        grad[i] = (f(theta + step) - f(theta - step)) / (2 * h)
    return grad


@pytest.mark.parametrize(
    "gates, expected",
    [
        ([(GateType.RX, [1], math.pi)], [0, 1, 0, 0]),  # qubit 1 is the right-hand bit
        ([(GateType.RY, [0], math.pi / 2), (GateType.CNOT, [0, 1], None)], [0.5, 0, 0, 0.5]),
        (
            [(GateType.HADAMARD, [0], None), (GateType.RZ, [0], 1.0), (GateType.HADAMARD, [0], None)],
            [math.cos(0.5) ** 2, 0, math.sin(0.5) ** 2, 0],
        ),
    ],
)
def test_simulator_on_known_states(gates, expected):
    circuit = QuantumCircuit(2, [QuantumGate(k, q, None if a is None else {"angle": a}) for k, q, a in gates])
    np.testing.assert_allclose(probabilities(circuit), expected, atol=1e-12)


def test_simulator_agrees_with_the_layer_reading_of_counts():
    layer = make_layer()
    circuit = layer.build_circuit(X)
    result = asyncio.run(StateVectorBackend().execute_circuit(circuit, 1000))
    np.testing.assert_allclose(layer._process_measurements(result), exact_z(circuit), atol=1e-12)


@pytest.mark.parametrize("shift", [math.pi / 2, 0.3])
def test_parameter_shift_is_exact_with_exact_probabilities(shift):
    layer = make_layer()
    theta = layer.parameters.copy()
    computer = QuantumGradientComputer(StateVectorBackend(exact=True), shift_amount=shift)

    def loss(result):
        return float(WEIGHTS @ layer._process_measurements(result))

    result = asyncio.run(computer.compute_gradients(builder_for(layer, X), loss, theta))
    expected = numeric_gradient(lambda t: linear_loss_value(layer, t), theta)
    np.testing.assert_allclose(result.gradients, expected, atol=1e-7)
    assert result.function_value == pytest.approx(linear_loss_value(layer, theta), abs=1e-12)
    np.testing.assert_array_equal(layer.parameters, theta)


def test_parameter_shift_with_shots_is_within_shot_noise():
    np.random.seed(21)
    layer = make_layer()
    theta = layer.parameters.copy()
    shots = 40000
    computer = QuantumGradientComputer(StateVectorBackend(exact=False, default_shots=shots))

    def loss(result):
        return float(WEIGHTS @ layer._process_measurements(result))

    result = asyncio.run(computer.compute_gradients(builder_for(layer, X), loss, theta))
    expected = numeric_gradient(lambda t: linear_loss_value(layer, t), theta)
    # Each loss has standard deviation at most |w|₁/√shots; the entry is half a difference of two.
    bound = 5 * np.abs(WEIGHTS).sum() / math.sqrt(shots) / math.sqrt(2)
    assert np.max(np.abs(result.gradients - expected)) < bound


def test_spsa_expectation_over_perturbations_is_the_gradient():
    np.random.seed(8)
    layer = make_layer()
    theta = layer.parameters.copy()
    estimator = SPSAGradientEstimator(StateVectorBackend(exact=True), c_initial=0.01, c_decay=0.0)

    def loss(result):
        return float(WEIGHTS @ layer._process_measurements(result))

    async def draws(n):
        return [
            (await estimator.estimate_gradient(builder_for(layer, X), loss, theta)).gradients
            for _ in range(n)
        ]

    samples = np.array(asyncio.run(draws(1500)))
    expected = numeric_gradient(lambda t: linear_loss_value(layer, t), theta)
    standard_error = samples.std(axis=0) / math.sqrt(len(samples))
    assert np.all(np.abs(samples.mean(axis=0) - expected) < 5 * standard_error + 1e-3)


def test_batch_spsa_expectation_is_the_batch_loss_gradient():
    np.random.seed(13)
    layer = make_layer()
    theta = layer.parameters.copy()
    backend = StateVectorBackend(exact=True)

    class Model:
        quantum_layer = layer
        output_dim = 2

    batch_x = np.array([[0.3, 0.8], [0.9, 0.1]])
    batch_y = np.array([[0.5, -0.2], [-0.4, 0.1]])

    def mse(outputs, target):
        return float(np.mean((outputs - target) ** 2))

    def batch_loss(params):
        return float(
            np.mean([mse(exact_z(builder_for(layer, x)(params)), y) for x, y in zip(batch_x, batch_y)])
        )

    estimator = ParallelSPSAEstimator(backend, c_initial=0.01, c_decay=0.0)

    async def draws(n):
        out = []
        for _ in range(n):
            result = await estimator.estimate_batch_gradient(Model(), batch_x, batch_y, mse, shots=1000)
            out.append(result.gradients)
        return out

    samples = np.array(asyncio.run(draws(800)))
    expected = numeric_gradient(batch_loss, theta)
    standard_error = samples.std(axis=0) / math.sqrt(len(samples))
    assert np.all(np.abs(samples.mean(axis=0) - expected) < 5 * standard_error + 1e-3)
    np.testing.assert_array_equal(layer.parameters, theta)
    assert backend.runs == 800 * 4
