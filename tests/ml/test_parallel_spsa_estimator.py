import asyncio
import math

import numpy as np
import pytest

from orvessa.backends.backend_manager import MockQuantumBackend
from orvessa.backends.quantum_backend_interface import ExecutionResult, QuantumCircuit
from orvessa.ml.circuit_batch_manager import CircuitBatchManager
from orvessa.ml.parallel_spsa_estimator import (
    GradientResult,
    ParallelSPSAEstimator,
    SPSABatchGradientEstimator,
    SubsampledSPSAEstimator,
)
from orvessa.ml.quantum_layer import QuantumLayer

MODULE = "orvessa.ml.parallel_spsa_estimator"


class ParamLayer:
    """A layer whose circuits carry the parameters and input they were built from; its output is
    the parameter vector's sum, repeated over three outputs."""

    def __init__(self, n=4, fail_at=None):
        self.parameters = np.linspace(0.1, 0.4, n)
        self.fail_at = fail_at
        self.builds = 0

    def build_circuit(self, input_data=None):
        self.builds += 1
        if self.builds == self.fail_at:
            raise RuntimeError("cannot build")
        return QuantumCircuit(1, metadata={"params": self.parameters.copy(), "x": input_data})

    def _process_measurements(self, result):
        return np.full(3, result.metadata["params"].sum() + result.metadata["x"][0])


class Model:
    def __init__(self, layer, output_dim=2):
        self.quantum_layer = layer
        self.output_dim = output_dim


class RecordingManager:
    """Batch manager double: echoes each circuit's metadata as a result."""

    def __init__(self, fail=None):
        self.calls = []
        self.fail = fail

    async def execute_batch(self, circuits, shots=1000, wait_for_results=True, timeout=None):
        self.calls.append((list(circuits), shots, wait_for_results))
        if self.fail:
            raise self.fail
        return [ExecutionResult({}, {}, shots, dict(c.metadata)) for c in circuits]


def first_output(outputs, target):
    return float(outputs[0] - target)


def run(coro):
    return asyncio.run(coro)


def test_construction():
    backend = MockQuantumBackend()
    est = ParallelSPSAEstimator(backend, c_initial=1, a_initial=2)
    assert isinstance(est.batch_manager, CircuitBatchManager) and est.batch_manager.backend is backend
    assert (est.batch_manager.max_batch_size, est.batch_manager.timeout) == (100, 120.0)
    assert (est.c_initial, est.a_initial, est.c_decay, est.a_decay) == (1.0, 2.0, 0.101, 0.602)
    assert (est.iteration, est.total_circuits, est.total_time_ms) == (0, 0, 0.0)
    manager = CircuitBatchManager(backend)
    assert ParallelSPSAEstimator(backend, batch_manager=manager).batch_manager is manager
    assert SPSABatchGradientEstimator is ParallelSPSAEstimator
    with pytest.raises(TypeError):
        ParallelSPSAEstimator(backend, c_decay="slow")
    sub = SubsampledSPSAEstimator(backend, subsample_size=3.7, c_initial=0.5)
    assert (sub.subsample_size, sub.c_initial) == (3, 0.5)
    with pytest.raises(TypeError):
        SubsampledSPSAEstimator(backend, subsample_size="few")
    with pytest.raises(TypeError):
        SubsampledSPSAEstimator(backend, learning_rate=0.1)


def test_gains():
    est = ParallelSPSAEstimator(None, batch_manager=RecordingManager())
    cs = [est.get_gain_parameters(k)[0] for k in (0, 1, 2, 3, 9)]
    assert cs == pytest.approx([0.1, 0.0932, 0.0895, 0.0869, 0.0793], abs=1e-4)
    assert est.get_gain_parameters(3)[1] == pytest.approx(0.00434, abs=1e-5)


def test_batch_estimate_circuits_gradient_and_metadata(logs):
    np.random.seed(0)
    layer = ParamLayer()
    theta = layer.parameters.copy()
    manager = RecordingManager()
    est = ParallelSPSAEstimator(None, batch_manager=manager, c_initial=0.25)
    batch_x = np.array([[1.0], [2.0], [3.0]])
    batch_y = np.array([0.5, 0.5, 0.5])
    logs.clear()
    result = run(est.estimate_batch_gradient(Model(layer), batch_x, batch_y, first_output, shots=300.5))
    circuits, shots, wait = manager.calls[0]
    assert (len(manager.calls), len(circuits), shots, wait) == (1, 6, 300, True)
    assert [c.metadata["x"][0] for c in circuits] == [1.0, 2.0, 3.0, 1.0, 2.0, 3.0]
    plus = circuits[0].metadata["params"]
    delta = np.rint((plus - theta) / 0.25)
    assert set(np.abs(delta)) == {1.0}
    assert all(np.allclose(c.metadata["params"], theta + 0.25 * delta) for c in circuits[:3])
    assert all(np.allclose(c.metadata["params"], theta - 0.25 * delta) for c in circuits[3:])
    # loss = Σθ± + x − 0.5; the mean over x ∈ {1, 2, 3} cancels between the sides.
    np.testing.assert_allclose(result.gradients, delta.sum() * delta)
    assert result.function_value == pytest.approx(theta.sum() + 2.0 - 0.5)
    assert isinstance(result, GradientResult) and result.method == "spsa_parallel_batch"
    assert result.n_circuit_executions == 6
    meta = result.metadata
    assert list(meta) == [
        "iteration",
        "c_k",
        "a_k",
        "batch_size",
        "loss_plus",
        "loss_minus",
        "perturbation_norm",
    ]
    assert (meta["iteration"], meta["c_k"], meta["a_k"], meta["batch_size"]) == (1, 0.25, 0.01, 3)
    assert meta["perturbation_norm"] == pytest.approx(2.0)
    np.testing.assert_array_equal(layer.parameters, theta)
    assert (est.iteration, est.total_circuits) == (1, 6)
    assert logs.messages()[0] == "Building 6 circuits for batch gradient..."
    assert logs.messages()[1] == "SPSA batch gradient: Submitting 6 circuits (batch_size=3, perturbations=2)"
    assert "throughput=" in logs.messages()[2] and logs.messages()[2].endswith("circuits/s")


def test_plus_and_minus_losses_of_the_edge_case():
    np.random.seed(4)
    layer = ParamLayer(n=5)

    def loss(outputs, target):
        # 0.75 for plus circuits, 0.25 for minus ones, whatever the perturbation.
        return 0.75 if outputs[0] > layer.parameters.sum() + 1.0 else 0.25

    est = ParallelSPSAEstimator(None, batch_manager=RecordingManager(), c_initial=0.25)
    result = run(est.estimate_batch_gradient(Model(layer), np.array([[1.0]]), np.array([0.0]), loss))
    assert set(np.abs(result.gradients)) == {1.0} and result.function_value == 0.5
    assert result.metadata["perturbation_norm"] == pytest.approx(math.sqrt(5))


def test_build_failure_restores_the_parameters():
    layer = ParamLayer(fail_at=4)
    theta = layer.parameters.copy()
    manager = RecordingManager()
    est = ParallelSPSAEstimator(None, batch_manager=manager)
    with pytest.raises(RuntimeError, match="cannot build"):
        run(est.estimate_batch_gradient(Model(layer), np.ones((3, 1)), np.zeros(3), first_output))
    np.testing.assert_array_equal(layer.parameters, theta)
    assert manager.calls == [] and est.iteration == 0


def test_batch_failure_moves_no_counter_and_keeps_parameters():
    layer = ParamLayer()
    theta = layer.parameters.copy()
    est = ParallelSPSAEstimator(None, batch_manager=RecordingManager(fail=TimeoutError("late")))
    with pytest.raises(TimeoutError, match="late"):
        run(est.estimate_batch_gradient(Model(layer), np.ones((2, 1)), np.zeros(2), first_output))
    assert (est.iteration, est.total_circuits, est.total_time_ms) == (0, 0, 0.0)
    np.testing.assert_array_equal(layer.parameters, theta)


def test_empty_batch_is_a_division_error():
    est = ParallelSPSAEstimator(None, batch_manager=RecordingManager())
    with pytest.raises(ZeroDivisionError):
        run(est.estimate_batch_gradient(Model(ParamLayer()), np.zeros((0, 1)), np.zeros(0), first_output))


def test_throughput_line_survives_a_zero_elapsed_time(monkeypatch, logs):
    import orvessa.ml.parallel_spsa_estimator as module

    monkeypatch.setattr(module.time, "time", lambda: 1000.0)
    est = ParallelSPSAEstimator(None, batch_manager=RecordingManager())
    logs.clear()
    result = run(est.estimate_batch_gradient(Model(ParamLayer()), np.ones((1, 1)), np.zeros(1), first_output))
    assert result.computation_time_ms == 0.0
    assert "throughput=inf circuits/s" in logs.messages()[-1]


def test_process_result_paths():
    est = ParallelSPSAEstimator(None, batch_manager=RecordingManager())

    class Bare:
        pass

    counts = ExecutionResult({"00": 750, "11": 250}, {}, 1000)
    assert est._process_result(Bare(), counts).tolist() == [0.75, 0, 0, 0.25]
    cut = Bare()
    cut.output_dim = 2
    assert est._process_result(cut, counts).tolist() == [0.75, 0]
    wide = Bare()
    wide.output_dim = 8
    assert len(est._process_result(wide, counts)) == 4
    with pytest.raises(
        ValueError, match="^Cannot process result without counts or _process_measurements method$"
    ):
        est._process_result(Bare(), object())
    # During an estimate the stored model wins over the argument.
    est._current_full_model = Model(ParamLayer(), output_dim=1)
    echoed = ExecutionResult({}, {}, 1, {"params": np.zeros(4), "x": [2.0]})
    assert est._process_result(Bare(), echoed).tolist() == [2.0]


def test_a_layer_without_model_wrapper_and_real_layer_on_mock_backend():
    np.random.seed(9)
    backend = MockQuantumBackend()
    layer = QuantumLayer(3, 2, backend)
    theta = layer.parameters.copy()
    est = ParallelSPSAEstimator(backend)
    seen = []

    def loss(outputs, target):
        seen.append(len(outputs))
        return float(np.mean((outputs - target) ** 2))

    result = run(est.estimate_batch_gradient(layer, np.random.rand(4, 3), np.zeros((4, 3)), loss, shots=200))
    assert seen == [3] * 8 and result.gradients.shape == (18,)
    np.testing.assert_array_equal(layer.parameters, theta)
    assert est.batch_manager.get_stats()["circuits_completed"] == 8


def test_model_output_dim_cuts_layer_outputs_on_the_batched_path():
    backend = MockQuantumBackend()
    seen = []

    def loss(outputs, target):
        seen.append(outputs.shape)
        return 0.0

    model = Model(QuantumLayer(3, 1, backend), output_dim=2)
    run(
        ParallelSPSAEstimator(backend).estimate_batch_gradient(
            model, np.zeros((2, 3)), np.zeros((2, 2)), loss
        )
    )
    assert seen == [(2,)] * 4


@pytest.mark.parametrize("where", ["estimator", "layer"])
def test_an_instance_override_of_result_processing_is_used(where):
    backend = MockQuantumBackend()
    layer = QuantumLayer(2, 1, backend)
    est = ParallelSPSAEstimator(backend)
    if where == "estimator":
        est._process_result = lambda model, result: np.array([7.0])
    else:
        layer._process_measurements = lambda result: np.array([7.0, 7.0])
    seen = []

    def loss(outputs, target):
        seen.append(outputs.tolist())
        return 0.0

    run(est.estimate_batch_gradient(Model(layer, output_dim=1), np.zeros((2, 2)), np.zeros(2), loss))
    assert seen == [[7.0]] * 4


# -- subsampled ------------------------------------------------------------------------------------


@pytest.mark.parametrize("batch, size, used", [(3, 5, 3), (10, 5, 5), (4, 2, 2)])
def test_subsampled_estimate(batch, size, used, logs):
    np.random.seed(batch)
    layer = ParamLayer()
    manager = RecordingManager()
    est = SubsampledSPSAEstimator(None, batch_manager=manager, subsample_size=size)
    batch_x = np.arange(batch, dtype=float).reshape(batch, 1)
    logs.clear()
    result = run(est.estimate_batch_gradient(Model(layer), batch_x, np.zeros(batch), first_output))
    circuits = manager.calls[0][0]
    xs = [c.metadata["x"][0] for c in circuits]
    assert len(circuits) == 2 * used and xs[:used] == xs[used:] and len(set(xs[:used])) == used
    assert result.n_circuit_executions == 2 * used and result.method == "spsa_subsampled"
    meta = result.metadata
    assert list(meta) == ["iteration", "subsample_size", "full_batch_size", "subsample_ratio", "c_k", "a_k"]
    assert (meta["subsample_size"], meta["full_batch_size"]) == (used, batch)
    assert meta["subsample_ratio"] == pytest.approx(used / batch)
    assert f"Subsampled {used}/{batch} samples for gradient estimation" in logs.messages()
    assert f"SPSA subsampled gradient: {2 * used} circuits (subsample={used}/{batch})" in logs.messages()
    assert (
        logs.messages()[-1].startswith("SPSA subsampled: loss=") and "throughput" not in logs.messages()[-1]
    )


def test_subsampled_without_samples_fails():
    # A subsample of no samples has no mean loss: refused where it is set.
    with pytest.raises(ValueError, match="^Argument 'subsample_size' must be at least 1, got 0$"):
        SubsampledSPSAEstimator(None, batch_manager=RecordingManager(), subsample_size=0)
    est = SubsampledSPSAEstimator(None, batch_manager=RecordingManager())
    with pytest.raises(ValueError, match="'subsample_size' must be at least 1, got -2"):
        est.subsample_size = -2
    with pytest.raises(ValueError):
        run(est.estimate_batch_gradient(Model(ParamLayer()), np.ones((0, 1)), np.zeros(0), first_output))
    assert est.iteration == 0 and est.subsample_size == 5


@pytest.mark.parametrize("setting", ["c_initial", "c_decay"])
@pytest.mark.parametrize("value", [0.0, float("nan"), -0.1, float("inf")])
def test_perturbations_that_vanish_are_refused(setting, value):
    # A zero or NaN c_k divided the loss difference by zero; without the per-sample estimator's
    # floor, an infinite or negative decay would also take c_k to 0 (or to infinity).
    if setting == "c_decay" and value == 0.0:
        assert ParallelSPSAEstimator(None, batch_manager=RecordingManager(), c_decay=0.0).c_decay == 0.0
        return
    with pytest.raises(ValueError, match=f"^Argument '{setting}' must be a finite number"):
        ParallelSPSAEstimator(None, batch_manager=RecordingManager(), **{setting: value})


@pytest.mark.parametrize(
    "size, variance, new, logged",
    [
        (10, 0.2, 10, None),
        (2, 0.01, 2, None),
        (5, 0.2, 6, "Increasing subsample size: 5 → 6 (variance=0.2000)"),
        (5, 0.04, 4, "Decreasing subsample size: 5 → 4 (variance=0.0400)"),
        (5, 0.1, 5, None),
        (5, 0.05, 5, None),
    ],
)
def test_adjust_subsample_size(size, variance, new, logged, logs):
    est = SubsampledSPSAEstimator(None, batch_manager=RecordingManager(), subsample_size=size)
    logs.clear()
    est.adjust_subsample_size(variance)
    assert est.subsample_size == new
    assert logs.messages() == ([logged] if logged else [])


class PolledMockBackend:
    """Job operations over the mock backend: each job reports "running" once, then "completed"."""

    def __init__(self):
        self.mock = MockQuantumBackend()
        self.jobs = {}
        self.checks = 0

    async def submit_job_async(self, circuit, shots=1000):
        job_id = f"j{len(self.jobs)}"
        self.jobs[job_id] = [await self.mock.execute_circuit(circuit, shots), False]
        return job_id

    async def check_job_status(self, job_id):
        self.checks += 1
        job = self.jobs[job_id]
        status = "completed" if job[1] else "running"
        job[1] = True
        return status

    async def get_job_result(self, job_id):
        return self.jobs[job_id][0]


def test_estimate_through_polled_jobs():
    np.random.seed(12)
    backend = PolledMockBackend()
    layer = QuantumLayer(2, 1, backend)
    theta = layer.parameters.copy()
    manager = CircuitBatchManager(backend, polling_interval=0.001)
    est = ParallelSPSAEstimator(backend, batch_manager=manager)

    def loss(outputs, target):
        return float(np.mean((outputs - target) ** 2))

    result = run(
        est.estimate_batch_gradient(Model(layer), np.random.rand(3, 2), np.zeros((3, 2)), loss, shots=50)
    )
    assert result.n_circuit_executions == 6 and len(backend.jobs) == 6 and backend.checks == 12
    assert manager.get_stats()["circuits_submitted"] == 6 and manager.get_stats()["active_jobs"] == 0
    assert np.all(np.isfinite(result.gradients))
    np.testing.assert_array_equal(layer.parameters, theta)
