"""Trainer: the batch step, the epoch pass, validation and the training loop."""

from __future__ import annotations

import asyncio
from types import SimpleNamespace

import numpy as np
import pytest

from orvessa.ml.adaptive_optimizer import AdaptiveGradientOptimizer
from orvessa.ml.callbacks import Callback
from orvessa.ml.quantum_trainer import QuantumModel, QuantumTrainer, TrainingConfig

MODULE = "orvessa.ml.quantum_trainer"


class ArrayLoader:
    """Asynchronous loader over arrays; each iteration starts again from the first batch."""

    def __init__(self, x, y, batch_size: int) -> None:
        self.x, self.y, self.batch_size = np.asarray(x, dtype=float), np.asarray(y, dtype=float), batch_size

    async def __aiter__(self):
        for start in range(0, len(self.x), self.batch_size):
            yield self.x[start : start + self.batch_size], self.y[start : start + self.batch_size]


async def once(items):
    for item in items:
        yield item


class BatchEstimator:
    """Scripted batch estimator: fixed gradient, losses taken in turn."""

    def __init__(self, gradient, losses=(0.5,), method="scripted") -> None:
        self.gradient = np.asarray(gradient, dtype=float)
        self.losses = list(losses)
        self.calls: list = []
        self.method = method

    async def estimate_batch_gradient(self, model, batch_x, batch_y, loss_function, shots=1000):
        self.calls.append({"n": len(batch_x), "loss_function": loss_function, "shots": shots})
        loss = self.losses[min(len(self.calls) - 1, len(self.losses) - 1)]
        result = SimpleNamespace(
            gradients=self.gradient, function_value=loss, n_circuit_executions=2 * len(batch_x)
        )
        if self.method is not None:
            result.method = self.method
        return result


class SampleEstimator:
    """Per-sample estimator: builds circuits at perturbed parameters and reads the real loss."""

    def __init__(self) -> None:
        self.frozen: list = []

    async def estimate_gradient(
        self, circuit_builder, loss_function, parameters, shots=1000, frozen_indices=None
    ):
        self.frozen.append(frozen_indices)
        circuit_builder(parameters + 1.0)
        value = loss_function(SimpleNamespace(counts={"0000": shots}, total_shots=shots))
        return SimpleNamespace(
            gradients=np.full(len(parameters), float(len(self.frozen))),
            function_value=value,
            n_circuit_executions=2,
            method="spsa",
        )


class ParameterShiftLike:
    def __init__(self) -> None:
        self.calls: list = []

    async def compute_gradients(self, circuit_builder, loss_function, parameters, frozen_indices=None):
        self.calls.append(frozen_indices)
        return SimpleNamespace(
            gradients=np.zeros(len(parameters)), function_value=1.0, n_circuit_executions=3
        )


class AdaptiveLike(AdaptiveGradientOptimizer):
    def __init__(self) -> None:
        self.calls: list = []

    async def compute_gradients(
        self, circuit_builder, loss_function, parameters, frozen_indices=None, shots=1000
    ):
        self.calls.append((frozen_indices, shots))
        return SimpleNamespace(
            gradients=np.zeros(len(parameters)), function_value=1.0, n_circuit_executions=1
        )


class Recorder(Callback):
    def __init__(self) -> None:
        self.events: list = []

    def on_train_begin(self, logs=None):
        self.events.append(("train_begin", logs))

    def on_epoch_begin(self, epoch, logs=None):
        self.events.append(("epoch_begin", epoch, logs))

    def on_epoch_end(self, epoch, logs=None):
        self.events.append(("epoch_end", epoch, dict(logs)))

    def on_train_end(self, logs=None):
        self.events.append(("train_end", logs))


class ScriptedLoss:
    """A loss function whose successive calls return the scripted values (the last one repeats)."""

    def __init__(self, values) -> None:
        self.values = list(values)
        self.calls = 0

    def __call__(self, predictions, targets) -> float:
        value = self.values[min(self.calls, len(self.values) - 1)]
        self.calls += 1
        return value


@pytest.fixture
def model(manager) -> QuantumModel:
    np.random.seed(3)
    return QuantumModel(4, 4, 2, manager.get_backend(), depth=1)


def make_trainer(manager, tmp_path=None, **settings) -> QuantumTrainer:
    if tmp_path is not None:
        settings.setdefault("checkpoint_directory", str(tmp_path / "checkpoints"))
    settings.setdefault("shots_per_circuit", 50)
    return QuantumTrainer(TrainingConfig(pinecone_api_key="ttgi-ztk", **settings), manager)


def data(n: int = 8):
    rng = np.random.default_rng(0)
    return rng.random((n, 4)), rng.random((n, 2))


# -- batch step ---------------------------------------------------------------------------------


def test_batch_path_figures_and_tracker(manager, model):
    trainer = make_trainer(manager)
    estimator = BatchEstimator(np.full(12, 0.1), losses=[0.25])
    trainer.gradient_computer = estimator
    before = model.quantum_layer.parameters.copy()
    x, y = data(6)
    figures = asyncio.run(trainer.train_batch(model, x, y))
    assert list(figures) == ["loss", "gradient_norm", "n_circuits", "circuit_time_ms"]
    assert figures["loss"] == 0.25 and figures["n_circuits"] == 12
    assert figures["gradient_norm"] == pytest.approx(np.linalg.norm(np.full(12, 0.1)))
    assert estimator.calls[0]["shots"] == 50 and estimator.calls[0]["loss_function"] == trainer.loss_function
    # Adam's first step moves every parameter by the learning rate against the gradient's sign.
    np.testing.assert_allclose(model.quantum_layer.parameters, before - 0.01, atol=1e-8)
    record = trainer.performance_tracker.batch_metrics[-1]
    assert (record.method_used, record.n_circuits, record.epoch) == ("scripted", 12, 0)
    assert record.cache_hit_rate == 0


def test_default_estimator_runs_a_subsample(manager, model):
    trainer = make_trainer(manager)
    estimator = trainer.gradient_computer
    results: list = []
    original = estimator.estimate_batch_gradient

    async def recording(**kwargs):
        results.append(await original(**kwargs))
        return results[-1]

    estimator.estimate_batch_gradient = recording
    figures = asyncio.run(trainer.train_batch(model, *data(32)))
    assert figures["n_circuits"] == 10 == results[0].n_circuit_executions
    assert figures["loss"] == results[0].function_value


@pytest.mark.parametrize(
    "clip, gradient, norm",
    [(True, [4.0] + [0.0] * 11, 1.0), (True, [1.0] + [0.0] * 11, 1.0), (False, [4.0] + [0.0] * 11, 4.0)],
)
def test_clipping(manager, model, clip, gradient, norm):
    trainer = make_trainer(manager, use_gradient_clipping=clip, optimizer="plain", learning_rate=1.0)
    trainer.gradient_computer = BatchEstimator(gradient)
    before = model.quantum_layer.parameters.copy()
    figures = asyncio.run(trainer.train_batch(model, *data(2)))
    assert figures["gradient_norm"] == pytest.approx(norm)
    assert before[0] - model.quantum_layer.parameters[0] == pytest.approx(norm)


def test_per_sample_path(manager, model):
    trainer = make_trainer(manager, optimizer="plain", learning_rate=0.1, use_gradient_clipping=False)
    estimator = SampleEstimator()
    trainer.gradient_computer = estimator
    model.quantum_layer.freeze_parameters([0])
    trainer.set_loss_function(lambda outputs, target: float(np.sum(outputs)) + float(target[0]))
    before = model.quantum_layer.parameters.copy()
    x, y = data(3)
    figures = asyncio.run(trainer.train_batch(model, x, y))
    assert figures["n_circuits"] == 6
    # All-zero counts give +1 on each of the two kept outputs.
    assert figures["loss"] == pytest.approx(2.0 + float(np.mean(y[:, 0])))
    assert estimator.frozen == [{0}, {0}, {0}]
    # Gradients 1, 2, 3 average to 2; frozen entry 0 keeps its value; the swaps leave no trace.
    expected = before - 0.2
    expected[0] = before[0]
    np.testing.assert_allclose(model.quantum_layer.parameters, expected)
    assert trainer.performance_tracker.batch_metrics[-1].method_used == "spsa"


def test_frozen_indices_forms_and_no_shots(manager, model):
    model.quantum_layer.freeze_parameters([2, 1])
    trainer = make_trainer(manager)
    shift = ParameterShiftLike()
    trainer.gradient_computer = shift
    asyncio.run(trainer.train_batch(model, *data(2)))
    assert shift.calls == [[1, 2], [1, 2]]
    assert trainer.performance_tracker.batch_metrics[-1].method_used is None
    adaptive = AdaptiveLike()
    trainer.gradient_computer = adaptive
    asyncio.run(trainer.train_batch(model, *data(1)))
    assert adaptive.calls == [({1, 2}, 1000)]


def test_mismatched_batch_is_a_value_error(manager, model):
    trainer = make_trainer(manager)
    estimator = SampleEstimator()
    trainer.gradient_computer = estimator
    before = model.quantum_layer.parameters.copy()
    x, y = data(4)
    with pytest.raises(ValueError, match="4 inputs but 3 targets"):
        asyncio.run(trainer.train_batch(model, x, y[:3]))
    assert estimator.frozen == []
    np.testing.assert_array_equal(model.quantum_layer.parameters, before)
    assert trainer.optimizer_state["t"] == 0


def test_empty_batch_is_an_error(manager, model):
    trainer = make_trainer(manager)
    before = model.quantum_layer.parameters.copy()
    with pytest.raises(ValueError, match="empty batch"):
        asyncio.run(trainer.train_batch(model, np.zeros((0, 4)), np.zeros((0, 2))))
    np.testing.assert_array_equal(model.quantum_layer.parameters, before)


@pytest.mark.parametrize("method", ["spsa_subsampled", "spsa"])
def test_non_finite_loss_is_never_applied(manager, model, method):
    trainer = make_trainer(manager, gradient_method=method)
    x, y = data(4)
    y[3, 1] = np.nan
    after_first: list = []

    async def loader():
        yield x[:2], y[:2]
        after_first.append((model.quantum_layer.parameters.copy(), dict(trainer.optimizer_state)))
        yield x[2:], y[2:]

    with pytest.raises(ValueError, match=r"Epoch 3, batch 2: the loss \(nan\) or the gradient is not finite"):
        asyncio.run(trainer.train_epoch(model, loader(), 3))
    ((parameters, state),) = after_first
    np.testing.assert_array_equal(model.quantum_layer.parameters, parameters)
    assert np.isfinite(parameters).all() and trainer.optimizer_state["t"] == state["t"] == 1
    np.testing.assert_array_equal(trainer.optimizer_state["m"], state["m"])
    # Outside an epoch pass the batch is counted from the trainer's own steps.
    with pytest.raises(ValueError, match="Epoch 0, batch 2:"):
        asyncio.run(trainer.train_batch(model, x[2:], y[2:]))


def _same_state(state: dict, before: dict) -> bool:
    return state.keys() == before.keys() and all(state[key] is before[key] for key in before)


@pytest.mark.parametrize("optimizer", ["adam", "sgd", "plain"])
@pytest.mark.parametrize("rate", [float("nan"), float("inf"), -0.5, "0.1"])
def test_rate_set_after_construction_is_refused_at_the_next_step(manager, model, optimizer, rate):
    trainer = make_trainer(manager, optimizer=optimizer)
    trainer.gradient_computer = BatchEstimator(np.full(12, 0.3))
    asyncio.run(trainer.train_batch(model, *data(2)))
    parameters, state = model.quantum_layer.parameters.copy(), dict(trainer.optimizer_state)
    trainer.config.learning_rate = rate

    async def loader():
        yield data(2)

    error = TypeError if isinstance(rate, str) else ValueError
    with pytest.raises(error, match=r"^Epoch 4, batch 1: .*'?learning_rate'? (must be|has incorrect type)"):
        asyncio.run(trainer.train_epoch(model, loader(), 4))
    with pytest.raises(error, match="learning_rate"):
        trainer._optimizer_step(parameters, np.ones(12))
    np.testing.assert_array_equal(model.quantum_layer.parameters, parameters)
    assert _same_state(trainer.optimizer_state, state) and len(trainer.gradient_computer.calls) == 1


@pytest.mark.parametrize(
    "optimizer, gradient, entry",
    [("plain", 1e10, None), ("sgd", 1e10, "velocity"), ("adam", 1e200, "v")],
)
def test_step_to_non_finite_values_is_refused(manager, model, optimizer, gradient, entry):
    # A finite rate and gradient can still overflow: the parameters, or a moment that would stop
    # every later step (Adam's v = g^2 = inf leaves the parameters finite but frozen).
    trainer = make_trainer(manager, optimizer=optimizer, learning_rate=1e300, use_gradient_clipping=False)
    trainer.gradient_computer = BatchEstimator(np.full(12, gradient))
    x, y = data(4)
    trainer.gradient_computer.gradient = np.full(12, 1e-3)
    asyncio.run(trainer.train_batch(model, x[:2], y[:2]))
    trainer.gradient_computer.gradient = np.full(12, gradient)
    parameters, state = model.quantum_layer.parameters.copy(), dict(trainer.optimizer_state)

    async def loader():
        yield x[2:], y[2:]

    with pytest.raises(ValueError, match=r"^Epoch 2, batch 1: the .* step gives values that are not finite"):
        asyncio.run(trainer.train_epoch(model, loader(), 2))
    np.testing.assert_array_equal(model.quantum_layer.parameters, parameters)
    assert np.isfinite(parameters).all() and _same_state(trainer.optimizer_state, state)
    if entry is not None:
        assert np.isfinite(trainer.optimizer_state[entry]).all()


def test_estimator_errors_leave_state_alone(manager, model):
    class Failing:
        async def estimate_batch_gradient(self, **kwargs):
            raise RuntimeError("backend down")

    trainer = make_trainer(manager)
    trainer.gradient_computer = Failing()
    with pytest.raises(RuntimeError, match="backend down"):
        asyncio.run(trainer.train_batch(model, *data(2)))
    assert trainer.optimizer_state["m"] is None and trainer.performance_tracker.batch_metrics == []


def test_without_tracker_the_cache_is_not_read(manager, model):
    trainer = make_trainer(manager, enable_performance_tracking=False)
    trainer.gradient_computer = BatchEstimator(np.zeros(12))

    class Untouchable:
        def get_stats(self):
            raise AssertionError("read")

    trainer.circuit_cache = Untouchable()
    figures = asyncio.run(trainer.train_batch(model, *data(2)))
    assert figures["n_circuits"] == 4


# -- epoch pass and validation ------------------------------------------------------------------


def test_epoch_pass_figures_and_progress(manager, model, logs):
    trainer = make_trainer(manager)
    trainer.gradient_computer = BatchEstimator(np.zeros(12), losses=[1.0, 3.0])
    x, y = data(25)
    logs.clear()
    metrics = asyncio.run(trainer.train_epoch(model, ArrayLoader(x, y, 1), 0))
    assert metrics.epoch == 0 and metrics.n_circuit_executions == 50
    assert metrics.loss == pytest.approx((1.0 + 24 * 3.0) / 25)
    assert metrics.learning_rate == 0.01 and metrics.accuracy is None
    assert trainer.training_history == [metrics]
    progress = [m for m in logs.messages() if m.startswith("Epoch 0, Batch")]
    assert progress == [
        "Epoch 0, Batch 10: Loss=3.0000, Grad Norm=0.0000",
        "Epoch 0, Batch 20: Loss=3.0000, Grad Norm=0.0000",
    ]
    assert [r.batch_idx for r in trainer.performance_tracker.batch_metrics][:3] == [1, 2, 3]


def test_single_use_loader_gives_empty_later_epochs(manager, model):
    trainer = make_trainer(manager)
    trainer.gradient_computer = BatchEstimator(np.zeros(12))
    x, y = data(2)
    loader = once([(x, y)])
    first = asyncio.run(trainer.train_epoch(model, loader, 0))
    later = asyncio.run(trainer.train_epoch(model, loader, 1))
    assert first.n_circuit_executions == 4
    assert (later.loss, later.gradient_norm, later.circuit_execution_time_ms, later.n_circuit_executions) == (
        0.0,
        0.0,
        0.0,
        0,
    )


def test_epoch_pass_argument_and_loader_errors(manager, model):
    trainer = make_trainer(manager)
    with pytest.raises(TypeError, match="epoch"):
        trainer.train_epoch(model, ArrayLoader(*data(2), 1), None)
    with pytest.raises(TypeError, match="list"):
        asyncio.run(trainer.train_epoch(model, [data(2)], 0))
    with pytest.raises(ValueError):
        asyncio.run(trainer.train_epoch(model, once([(1, 2, 3)]), 0))


def test_validate(manager, model):
    trainer = make_trainer(manager)
    trainer.set_loss_function(ScriptedLoss([1.0, 2.0, 6.0]))
    x, y = data(3)
    before = model.quantum_layer.parameters.copy()
    result = asyncio.run(trainer.validate(model, ArrayLoader(x, y, 2)))
    assert result == {"loss": 3.0, "count": 3}
    np.testing.assert_array_equal(model.quantum_layer.parameters, before)
    assert asyncio.run(trainer.validate(model, once([]))) == {"loss": 0.0, "count": 0}


# -- training loop ------------------------------------------------------------------------------


def test_train_calls_callbacks_and_checkpoints(manager, model, tmp_path, logs):
    recorder = Recorder()
    trainer = make_trainer(
        manager, tmp_path, epochs=3, checkpoint_interval=2, callbacks=[recorder], batch_size=4
    )
    trainer.gradient_computer = BatchEstimator(np.zeros(12), losses=[0.5])
    x, y = data(4)
    logs.clear()
    asyncio.run(trainer.train(model, ArrayLoader(x, y, 2), ArrayLoader(x[:1], y[:1], 1), epochs=0))
    kinds = [event[0] for event in recorder.events]
    assert kinds == ["train_begin"] + ["epoch_begin", "epoch_end"] * 3 + ["train_end"]
    begin = recorder.events[0][1]
    assert list(begin) == ["model", "params"] and begin["model"] is model
    assert begin["params"] == {"epochs": 3, "batch_size": 4, "learning_rate": 0.01, "n_qubits": 4}
    assert recorder.events[1] == ("epoch_begin", 0, {})
    end_logs = recorder.events[2][2]
    assert list(end_logs) == ["epoch", "loss", "gradient_norm", "lr", "learning_rate", "model", "val_loss"]
    assert end_logs["loss"] == 0.5 and end_logs["lr"] == end_logs["learning_rate"] == 0.01
    train_end = recorder.events[-1][1]
    assert train_end["final_epoch"] == 2 and train_end["training_history"] is trainer.training_history
    assert sorted(p.name for p in (tmp_path / "checkpoints").iterdir()) == ["checkpoint_epoch_1.json"]
    logged = logs.messages()
    assert logged[:2] == [
        "Skipping Pinecone initialization (mock mode or no API key)",
        "Starting training for 3 epochs",
    ]
    assert logged[2] == "Model: 4 qubits, depth 1" and logged[3].startswith("Backend: {'name': 'mock'")
    epoch_lines = [m for m in logged if m.startswith("Epoch ") and "/" in m]
    assert epoch_lines[0].startswith("Epoch 0/3: Loss=0.5000, Grad Norm=0.0000, LR=0.010000, Time=")
    assert epoch_lines[-1].startswith("Epoch 2/3:")
    assert logged[-1] == "Training complete!" and trainer.current_epoch == 2


def test_without_validation_the_epoch_logs_have_six_keys(manager, model):
    recorder = Recorder()
    trainer = make_trainer(manager, epochs=1, callbacks=[recorder], enable_early_stopping=True)
    trainer.gradient_computer = BatchEstimator(np.zeros(12))
    calls = []
    trainer.early_stopping.should_stop = lambda **kwargs: calls.append(kwargs)
    asyncio.run(trainer.train(model, ArrayLoader(*data(2), 2)))
    assert len(recorder.events[2][2]) == 6 and calls == []


def test_tracker_records_the_epoch_in_progress(manager, model):
    trainer = make_trainer(manager, epochs=2)
    trainer.gradient_computer = BatchEstimator(np.zeros(12))
    asyncio.run(trainer.train(model, ArrayLoader(*data(4), 2)))
    records = trainer.performance_tracker.batch_metrics
    assert [(r.epoch, r.batch_idx) for r in records] == [(0, 1), (0, 2), (1, 1), (1, 2)]


def test_step_scheduler_rates(manager, model):
    trainer = make_trainer(
        manager,
        epochs=3,
        learning_rate=0.1,
        lr_scheduler="step",
        lr_scheduler_params={"step_size": 1, "gamma": 0.5},
    )
    estimator = BatchEstimator(np.ones(12))
    trainer.gradient_computer = estimator
    rates_seen = []
    original = trainer._optimizer_step

    def recording_step(parameters, gradients):
        rates_seen.append(trainer.config.learning_rate)
        return original(parameters, gradients)

    trainer._optimizer_step = recording_step
    asyncio.run(trainer.train(model, ArrayLoader(*data(2), 2)))
    # The record of epoch e shows the rate computed for index e; its batches ran at the rate before.
    assert [m.learning_rate for m in trainer.training_history] == [0.1, 0.05, 0.025]
    assert rates_seen == [0.1, 0.1, 0.05]
    assert trainer.config.learning_rate == 0.025


@pytest.mark.parametrize(
    "kind, params, named",
    [
        ("exponential", {"gamma": float("nan")}, "'gamma' must be a finite number of at least 0, got nan"),
        ("exponential", {"gamma": float("inf")}, "'gamma' must be a finite number of at least 0, got inf"),
        ("step", {"step_size": 1, "gamma": -1.0}, "'gamma' must be a finite number of at least 0, got -1.0"),
        ("plateau", {"patience": 1, "factor": float("nan")}, r"'factor' must be a finite number in \[0, 1\)"),
    ],
)
def test_scheduler_settings_that_cannot_train_are_refused_before_training(manager, kind, params, named):
    # They used to train an epoch first and stop at the first rate they gave.
    with pytest.raises(ValueError, match=named):
        make_trainer(manager, epochs=4, lr_scheduler=kind, lr_scheduler_params=params)


class FixedRates:
    """A caller's own scheduler that returns scripted rates."""

    def __init__(self, rates) -> None:
        self.rates = list(rates)

    def step(self, epoch):
        return self.rates[epoch]


@pytest.mark.parametrize("rate", [float("nan"), -0.5, None])
def test_rate_from_a_callers_scheduler_is_checked(manager, model, rate):
    trainer = make_trainer(manager, epochs=3)
    trainer.lr_scheduler = FixedRates([0.02, rate, 0.02])
    trainer.gradient_computer = BatchEstimator(np.ones(12))
    with pytest.raises(
        ValueError, match=f"^Learning-rate scheduler FixedRates at epoch 1 gives learning rate {rate}"
    ):
        asyncio.run(trainer.train(model, ArrayLoader(*data(2), 2)))
    assert trainer.config.learning_rate == 0.02


def test_plateau_scheduler_follows_the_training_loss(manager, model):
    trainer = make_trainer(
        manager, epochs=4, lr_scheduler="plateau", lr_scheduler_params={"patience": 1, "factor": 0.5}
    )
    trainer.gradient_computer = BatchEstimator(np.zeros(12), losses=[1.0, 0.8, 0.6, 0.4])
    asyncio.run(trainer.train(model, ArrayLoader(*data(1), 1)))
    # An improving loss keeps the rate (an epoch index would look like a worsening metric).
    assert [m.learning_rate for m in trainer.training_history] == [0.01] * 4


def test_plateau_scheduler_prefers_the_validation_loss(manager, model):
    trainer = make_trainer(
        manager, epochs=3, lr_scheduler="plateau", lr_scheduler_params={"patience": 1, "factor": 0.5}
    )
    trainer.gradient_computer = BatchEstimator(np.zeros(12), losses=[1.0, 0.5, 0.1])
    trainer.set_loss_function(ScriptedLoss([0.2, 0.3, 0.4]))
    x, y = data(1)
    asyncio.run(trainer.train(model, ArrayLoader(x, y, 1), ArrayLoader(x, y, 1)))
    assert [m.learning_rate for m in trainer.training_history] == [0.01, 0.005, 0.0025]


@pytest.mark.parametrize(
    "kind, params, expected",
    [
        ("step", {"step_size": 1}, ["step", "validate"]),
        ("plateau", {"patience": 1}, ["validate", "step"]),
    ],
)
def test_scheduler_step_and_validation_order(manager, model, kind, params, expected):
    # An epoch-indexed scheduler steps before validation; a plateau one waits for the validation loss.
    trainer = make_trainer(manager, epochs=1, lr_scheduler=kind, lr_scheduler_params=params)
    trainer.gradient_computer = BatchEstimator(np.zeros(12))
    events: list = []
    step, validate = trainer.lr_scheduler.step, trainer.validate

    def recording_step(value):
        events.append("step")
        return step(value)

    async def recording_validate(model, loader):
        events.append("validate")
        return await validate(model, loader)

    trainer.lr_scheduler.step = recording_step
    trainer.validate = recording_validate
    x, y = data(1)
    asyncio.run(trainer.train(model, ArrayLoader(x, y, 1), ArrayLoader(x, y, 1)))
    assert events == expected


def test_early_stop_restores_best_weights(manager, model, tmp_path, logs):
    recorder = Recorder()
    trainer = make_trainer(
        manager,
        tmp_path,
        epochs=10,
        checkpoint_interval=5,
        callbacks=[recorder],
        enable_early_stopping=True,
        early_stopping_patience=3,
    )
    trainer.gradient_computer = BatchEstimator(np.ones(12))
    trainer.set_loss_function(ScriptedLoss([0.5, 0.4, 0.6, 0.7, 0.8, 0.1]))
    best = {}

    class KeepBest(Callback):
        def on_epoch_end(self, epoch, logs=None):
            if epoch == 1:
                best["parameters"] = model.quantum_layer.parameters.copy()

    trainer.callbacks.callbacks.append(KeepBest())
    x, y = data(1)
    logs.clear()
    asyncio.run(trainer.train(model, ArrayLoader(x, y, 1), ArrayLoader(x, y, 1)))
    logged = logs.messages()
    assert "Early stopping triggered at epoch 4. Best epoch was 1" in logged
    assert "Restored best model weights" in logged
    np.testing.assert_array_equal(model.quantum_layer.parameters, best["parameters"])
    assert trainer.current_epoch == 3 and recorder.events[-1][1]["final_epoch"] == 3
    assert len(trainer.training_history) == 5
    assert not (tmp_path / "checkpoints" / "checkpoint_epoch_4.json").exists()


def test_early_stop_without_save_state_restores_nothing(manager, model, logs):
    class Bare:
        def __init__(self, inner):
            self.quantum_layer, self.output_dim = inner.quantum_layer, inner.output_dim
            self.n_qubits, self.depth, self.forward = inner.n_qubits, inner.depth, inner.forward

    trainer = make_trainer(
        manager,
        epochs=5,
        enable_early_stopping=True,
        early_stopping_patience=1,
        early_stopping_monitor="loss",
    )
    trainer.gradient_computer = BatchEstimator(np.zeros(12), losses=[1.0, 2.0])
    logs.clear()
    asyncio.run(trainer.train(Bare(model), ArrayLoader(*data(1), 1)))
    logged = logs.messages()
    assert "Early stopping triggered at epoch 1. Best epoch was 0" in logged
    assert "Restored best model weights" not in logged


def test_errors_end_the_run(manager, model, logs):
    class Exploding(Callback):
        def on_epoch_end(self, epoch, logs=None):
            raise RuntimeError("callback failed")

    recorder = Recorder()
    trainer = make_trainer(manager, epochs=2, callbacks=[recorder, Exploding()])
    trainer.gradient_computer = BatchEstimator(np.zeros(12))
    with pytest.raises(RuntimeError, match="callback failed"):
        asyncio.run(trainer.train(model, ArrayLoader(*data(1), 1)))
    assert "train_end" not in [event[0] for event in recorder.events]
    assert "Training complete!" not in logs.messages()


@pytest.mark.parametrize("setting", ["checkpoint_interval", "log_interval"])
def test_intervals_set_after_construction_are_checked_at_use(manager, model, tmp_path, setting):
    trainer = make_trainer(manager, tmp_path, epochs=2)
    trainer.gradient_computer = BatchEstimator(np.zeros(12))
    setattr(trainer.config, setting, float("nan"))
    with pytest.raises(ValueError, match=f"^{setting} must be a number, got nan$"):
        asyncio.run(trainer.train(model, ArrayLoader(*data(2), 1)))

    class Changing(Callback):
        def on_epoch_end(self, epoch, logs=None):
            setattr(trainer.config, setting, 0)

    setattr(trainer.config, setting, 1)
    trainer.callbacks.append(Changing())
    with pytest.raises(ValueError, match=f"^{setting} must be at least 1, got 0$"):
        asyncio.run(trainer.train(model, ArrayLoader(*data(2), 1)))


def test_epoch_count_kinds(manager, model):
    trainer = make_trainer(manager, epochs=None)
    trainer.gradient_computer = BatchEstimator(np.zeros(12))
    with pytest.raises(TypeError, match="epochs"):
        trainer.train(model, ArrayLoader(*data(1), 1), epochs="2")
    asyncio.run(trainer.train(model, ArrayLoader(*data(1), 1), epochs=2.9))
    assert len(trainer.training_history) == 2
    with pytest.raises(TypeError):
        asyncio.run(trainer.train(model, ArrayLoader(*data(1), 1)))
    # A negative count would run nothing and report a complete run; 0 runs no epoch.
    trainer.config.epochs = -1
    with pytest.raises(ValueError, match="^Argument 'epochs' must be at least 0, got -1$"):
        asyncio.run(trainer.train(model, ArrayLoader(*data(1), 1)))
    with pytest.raises(ValueError, match="^Argument 'epochs' must be at least 0, got -3$"):
        asyncio.run(trainer.train(model, ArrayLoader(*data(1), 1), epochs=-3.5))
    trainer.config.epochs = 0
    asyncio.run(trainer.train(model, ArrayLoader(*data(1), 1)))
    assert len(trainer.training_history) == 2
    trainer.config.epochs = np.int64(1)
    asyncio.run(trainer.train(model, ArrayLoader(*data(1), 1)))
    assert len(trainer.training_history) == 3
    trainer.config.epochs = "2"
    with pytest.raises(TypeError, match="Expected an integer epoch count, got str"):
        asyncio.run(trainer.train(model, ArrayLoader(*data(1), 1)))
