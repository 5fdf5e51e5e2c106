"""The estimators against exact gradients of a small layer, whose state the engine computes."""

import asyncio
import math
from types import SimpleNamespace

import numpy as np
import pennylane as qml
import pytest
from pennylane import numpy as pnp

from orvessa.backends.backend_manager import BackendManager
from orvessa.backends.quantum_backend_interface import GateType, QuantumCircuit, QuantumGate
from orvessa.ml.adaptive_optimizer import AdaptiveGradientOptimizer, GradientMethodScheduler
from orvessa.ml.circuit_batch_manager import CircuitBatchManager
from orvessa.ml.gradient_computer import (
    FiniteDifferenceGradient,
    NaturalGradientComputer,
    QuantumGradientComputer,
)
from orvessa.ml.parallel_spsa_estimator import ParallelSPSAEstimator, SubsampledSPSAEstimator
from orvessa.ml.quantum_layer import QuantumLayer, z_expectations
from orvessa.ml.quantum_trainer import QuantumModel, QuantumTrainer, TrainingConfig
from orvessa.ml.spsa_gradient_estimator import SPSAGradientEstimator, SPSAOptimizerWithAdaptiveGains
from orvessa.runtime.gradient_strategies import AdaptiveGradientEstimator
from orvessa.runtime.gradient_strategies import SPSAGradientEstimator as StrategySPSA
from support.pennylane_layer import batch_loss, layer_qnode
from support.statevector_backend import StateVectorBackend, exact_z, probabilities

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


# -- the trainer's gradient of its loss ----------------------------------------------------------

N_QUBITS, DEPTH = 2, 2
BATCH_X = np.array([[0.3, 0.8], [0.9, 0.1], [0.5, 0.4]])
BATCH_Y = np.array([[0.5, -0.2], [-0.4, 0.1], [0.9, 0.6]])

# Each loss in a form for NumPy (the trainer) and for PennyLane's autograd NumPy (the reference).
LOSSES = {
    "mse": None,  # the trainer's default loss
    "log_cosh": lambda xp: lambda z, t: xp.mean(xp.log(xp.cosh(2.0 * (z - t)))),
}


def reference_mse(xp):
    return lambda z, t: xp.mean((z - t) ** 2)


def plain_trainer(backend, method, loss_name, learning_rate=1.0):
    """A trainer whose step is θ − lr·g, with nothing clipped or tracked, on ``backend``."""
    manager = BackendManager()
    manager.register_backend("statevector", backend)
    config = TrainingConfig(
        pinecone_api_key="ttgi-ztk",
        gradient_method=method,
        optimizer="gd",
        learning_rate=learning_rate,
        use_gradient_clipping=False,
        enable_performance_tracking=False,
    )
    trainer = QuantumTrainer(config, manager)
    if LOSSES[loss_name] is not None:
        trainer.set_loss_function(LOSSES[loss_name](np))
    if method == "adaptive":
        trainer.gradient_computer.force_method("parameter_shift")
    return trainer


def reference_loss(loss_name):
    qnode = layer_qnode(N_QUBITS, DEPTH)
    loss = (LOSSES[loss_name] or reference_mse)(pnp)
    return batch_loss(qnode, loss, BATCH_X, BATCH_Y, output_dim=2)


def seeded_model(seed=2):
    np.random.seed(seed)
    return QuantumModel(2, N_QUBITS, 2, None, depth=DEPTH)


@pytest.mark.parametrize("loss_name", list(LOSSES))
@pytest.mark.parametrize("method", ["parameter_shift", "adaptive"])
def test_trainer_parameter_shift_step_follows_the_loss_gradient(method, loss_name):
    trainer = plain_trainer(StateVectorBackend(exact=True), method, loss_name)
    model = seeded_model()
    theta = model.quantum_layer.parameters.copy()
    figures = asyncio.run(trainer.train_batch(model, BATCH_X, BATCH_Y))
    gradient = theta - model.quantum_layer.parameters
    reference = reference_loss(loss_name)
    expected = qml.grad(reference)(pnp.array(theta, requires_grad=True))
    np.testing.assert_allclose(gradient, expected, atol=1e-7)
    assert figures["loss"] == pytest.approx(float(reference(theta)), abs=1e-12)
    # Per sample: two runs per parameter, the estimator's base run and the run that fixes the
    # loss's slope at the current outputs.
    assert figures["n_circuits"] == 3 * (2 * len(theta) + 2)


def test_parameter_shift_training_matches_exact_gradient_descent():
    steps, rate = 15, 0.4
    trainer = plain_trainer(StateVectorBackend(exact=True), "parameter_shift", "mse", learning_rate=rate)
    model = seeded_model()
    reference = reference_loss("mse")
    theta = pnp.array(model.quantum_layer.parameters.copy(), requires_grad=True)
    descent = qml.GradientDescentOptimizer(rate)
    ours, theirs = [], []
    for _ in range(steps):
        ours.append(asyncio.run(trainer.train_batch(model, BATCH_X, BATCH_Y))["loss"])
        theta, value = descent.step_and_cost(reference, theta)
        theirs.append(float(value))
    np.testing.assert_allclose(ours, theirs, atol=1e-8)
    np.testing.assert_allclose(model.quantum_layer.parameters, theta, atol=1e-8)
    assert theirs[-1] < 0.5 * theirs[0]


# -- integer parameter vectors --------------------------------------------------------------------


def two_angle_circuit(params):
    """RY(θ₀) on qubit 0, RX(θ₁) on qubit 1, a CNOT and both measured."""
    gates = [
        QuantumGate(GateType.RY, [0], {"angle": float(params[0])}),
        QuantumGate(GateType.RX, [1], {"angle": float(params[1])}),
        QuantumGate(GateType.CNOT, [0, 1]),
        QuantumGate(GateType.MEASURE, [0]),
        QuantumGate(GateType.MEASURE, [1]),
    ]
    return QuantumCircuit(2, gates)


def z_loss(result):
    z = z_expectations(result.counts, 2, result.total_shots)
    return float((z[0] - 0.3) ** 2 + z[1])


def params_loss(params):
    """The same loss from the parameters, for the strategies (which run nothing themselves)."""
    z = exact_z(two_angle_circuit(params))
    return float((z[0] - 0.3) ** 2 + z[1])


def estimate_with(factory, method, *args, **kwargs):
    async def call(params):
        return await getattr(factory(StateVectorBackend()), method)(
            two_angle_circuit, z_loss, params, *args, **kwargs
        )

    return call


def forced(method):
    def factory(backend):
        optimizer = AdaptiveGradientOptimizer(backend)
        optimizer.force_method(method)
        return optimizer

    return factory


def scheduled(iteration):
    def factory(backend):
        scheduler = GradientMethodScheduler(backend)
        scheduler.iteration = iteration
        return scheduler

    return factory


class TwoAngleLayer(QuantumLayer):
    """A layer whose circuit is ``two_angle_circuit`` of its parameters (the input is unused)."""

    def __init__(self, parameters):
        super().__init__(2, 1, backend=None)
        self.parameters = parameters
        self.n_parameters = 2

    def build_circuit(self, input_data=None):
        return two_angle_circuit(self.parameters)


def batch_estimate(cls, **kwargs):
    async def call(params):
        model = SimpleNamespace(quantum_layer=TwoAngleLayer(params), output_dim=2)
        estimator = cls(StateVectorBackend(), CircuitBatchManager(StateVectorBackend()), **kwargs)
        batch = np.zeros((2, 1))
        mse = lambda z, y: float(np.mean((z - y) ** 2))  # noqa: E731
        return await estimator.estimate_batch_gradient(model, batch, np.full((2, 2), 0.2), mse)

    return call


def strategy(make):
    async def call(params):
        return await make().estimate_gradient(None, params, params_loss)

    return call


def trainer_step(params):
    """The gradient a plain trainer step applies to a layer holding ``params``."""

    async def call():
        trainer = plain_trainer(StateVectorBackend(exact=True), "parameter_shift", "mse")
        model = SimpleNamespace(quantum_layer=TwoAngleLayer(params), output_dim=2)
        before = np.array(params, dtype=float)
        await trainer.train_batch(model, np.zeros((1, 1)), np.full((1, 2), 0.2))
        return SimpleNamespace(gradients=before - np.asarray(model.quantum_layer.parameters))

    return call()


ESTIMATES = {
    "parameter shift": estimate_with(QuantumGradientComputer, "compute_gradients"),
    "parameter shift, one entry": estimate_with(QuantumGradientComputer, "_compute_single_gradient", 1),
    "stochastic parameter shift": estimate_with(QuantumGradientComputer, "compute_gradient_stochastic", 1),
    "Hessian diagonal": estimate_with(QuantumGradientComputer, "compute_hessian_diagonal"),
    "finite differences": estimate_with(FiniteDifferenceGradient, "compute_gradients"),
    "natural gradient": estimate_with(
        lambda b: NaturalGradientComputer(b, regularization=1e-3), "compute_natural_gradients"
    ),
    "SPSA": estimate_with(SPSAGradientEstimator, "estimate_gradient"),
    "SPSA with momentum": estimate_with(SPSAGradientEstimator, "estimate_gradient_with_momentum"),
    "SPSA with adaptive gains": estimate_with(SPSAOptimizerWithAdaptiveGains, "estimate_gradient"),
    "adaptive, SPSA": estimate_with(forced("spsa"), "compute_gradients"),
    "adaptive, parameter shift": estimate_with(forced("parameter_shift"), "compute_gradients"),
    "scheduler, SPSA": estimate_with(scheduled(0), "compute_gradients"),
    "scheduler, parameter shift": estimate_with(scheduled(50), "compute_gradients"),
    "parallel SPSA": batch_estimate(ParallelSPSAEstimator),
    "subsampled SPSA": batch_estimate(SubsampledSPSAEstimator, subsample_size=1),
    "SPSA strategy": strategy(lambda: StrategySPSA(epsilon=0.05)),
    "adaptive strategy": strategy(lambda: AdaptiveGradientEstimator(StrategySPSA(epsilon=0.05))),
    "trainer step": trainer_step,
}


def values_of(outcome):
    if isinstance(outcome, tuple):  # one entry and its run count
        return np.array([outcome[0]])
    if isinstance(outcome, np.ndarray):
        return outcome
    return np.asarray(getattr(outcome, "gradients", getattr(outcome, "gradient", None)))


@pytest.mark.parametrize(
    "given", [[0, 1], np.array([0, 1]), np.array([0, 1], dtype=np.int32)], ids=["list", "int64", "int32"]
)
@pytest.mark.parametrize("name", list(ESTIMATES))
def test_integer_parameters_give_the_float_result(name, given):
    np.random.seed(4)
    expected = values_of(asyncio.run(ESTIMATES[name]([0.0, 1.0])))
    np.random.seed(4)
    got = values_of(asyncio.run(ESTIMATES[name](given)))
    assert got.dtype == np.float64 and np.any(expected != 0)
    np.testing.assert_allclose(got, expected, rtol=0, atol=1e-15)


@pytest.mark.parametrize(
    "given, error, message",
    [
        ([0.0, np.nan], ValueError, r"'parameters' must hold finite angles, got nan at index 1"),
        ([0.0, -np.inf], ValueError, r"'parameters' must hold finite angles, got -inf at index 1"),
        (["0", "1"], TypeError, r"'parameters' must be a vector of real numbers"),
        ([1j, 0], TypeError, r"'parameters' must be a vector of real numbers"),
        ([[0.0, 1.0]], ValueError, r"'parameters' must be a one-dimensional vector, got shape \(1, 2\)"),
    ],
)
@pytest.mark.parametrize("name", ["parameter shift", "natural gradient", "SPSA", "adaptive, SPSA"])
def test_parameters_that_are_not_angles_are_refused_by_name(name, given, error, message):
    with pytest.raises(error, match=message):
        asyncio.run(ESTIMATES[name](given))
