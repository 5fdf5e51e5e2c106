"""Trainer module: loading, configuration and epoch records, the model, construction, optimizer steps."""

from __future__ import annotations

import asyncio
import copy
import dataclasses
import importlib
import logging
import pickle
import subprocess
import sys
import types

import numpy as np
import pytest

import orvessa.ml
from orvessa.backends.backend_manager import BackendManager, MockQuantumBackend
from orvessa.ml import quantum_trainer as qt
from orvessa.ml.adaptive_optimizer import AdaptiveGradientOptimizer
from orvessa.ml.callbacks import Callback, CallbackList
from orvessa.ml.circuit_batch_manager import CircuitBatchManager
from orvessa.ml.early_stopping import EarlyStopping
from orvessa.ml.gradient_computer import QuantumGradientComputer
from orvessa.ml.parallel_spsa_estimator import ParallelSPSAEstimator, SubsampledSPSAEstimator
from orvessa.ml.quantum_layer import QuantumLayer
from orvessa.ml.quantum_layer_v2 import HardwareEfficientQuantumLayer
from orvessa.ml.quantum_trainer import QuantumModel, QuantumTrainer, TrainingConfig, TrainingMetrics
from orvessa.ml.schedulers import StepLR
from orvessa.ml.spsa_gradient_estimator import SPSAGradientEstimator

MODULE = "orvessa.ml.quantum_trainer"


def make_trainer(manager: BackendManager, **settings) -> QuantumTrainer:
    return QuantumTrainer(TrainingConfig(pinecone_api_key="ttgi-ztk", **settings), manager)


# -- loading ------------------------------------------------------------------------------------


@pytest.fixture
def reload_trainer(monkeypatch):
    """Imports the trainer module afresh; the original module object is put back afterwards."""

    def load():
        monkeypatch.delitem(sys.modules, MODULE)
        monkeypatch.setattr(orvessa.ml, "quantum_trainer", qt)
        return importlib.import_module(MODULE)

    return load


def test_loading_without_the_outside_groups(reload_trainer, logs):
    module = reload_trainer()
    assert module.V3_4_AVAILABLE is False and module.V4_0_AVAILABLE is False
    assert logs.messages() == [
        "v3.4 components not available, using v3.3.1 fallback",
        "v4.0 components not available, using v3.4 fallback",
    ]
    assert not hasattr(module, "SmartCircuitCache") and not hasattr(module, "AdaptiveShotAllocator")
    for name in (
        "BackendManager",
        "GradientResult",
        "QuantumGradientComputer",
        "HardwareEfficientQuantumLayer",
    ):
        assert hasattr(module, name)


def test_newer_group_loads_the_shot_allocator_once_its_siblings_exist(reload_trainer, monkeypatch, logs):
    from orvessa.ml.adaptive_shot_allocator import AdaptiveShotAllocator

    siblings = {
        "multi_backend_orchestrator": ("MultiBackendOrchestrator", "BackendConfig"),
        "adaptive_circuit_optimizer": ("AdaptiveCircuitOptimizer",),
        "natural_gradient_estimator": ("NaturalGradientEstimator",),
    }
    for module_name, names in siblings.items():
        stub = types.ModuleType(f"orvessa.ml.{module_name}")
        for name in names:
            setattr(stub, name, type(name, (), {}))
        monkeypatch.setitem(sys.modules, stub.__name__, stub)
    module = reload_trainer()
    assert module.V4_0_AVAILABLE is True and module.AdaptiveShotAllocator is AdaptiveShotAllocator
    assert logs.messages() == ["v3.4 components not available, using v3.3.1 fallback"]


def test_loading_needs_the_hardware_efficient_layer(reload_trainer, monkeypatch):
    monkeypatch.setitem(sys.modules, "orvessa.ml.quantum_layer_v2", None)
    with pytest.raises(ImportError):
        reload_trainer()


def test_loading_defers_the_collaborator_modules():
    # The estimator, scheduler, early-stopping, callback, data and vector-store modules load only
    # when a trainer needs them.
    deferred = [
        "orvessa.ml.parallel_spsa_estimator",
        "orvessa.ml.schedulers",
        "orvessa.ml.early_stopping",
        "orvessa.ml.callbacks",
        "orvessa.data",
        "pinecone",
    ]
    code = f"import sys, {MODULE}; print([m for m in {deferred!r} if m in sys.modules])"
    completed = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert completed.stdout.strip() == "[]"


# -- configuration and records ------------------------------------------------------------------


def test_config_defaults(logs):
    config = TrainingConfig(pinecone_api_key="k")
    assert len(dataclasses.fields(TrainingConfig)) == 73
    assert (config.learning_rate, config.gradient_method, config.optimizer) == (
        0.01,
        "spsa_subsampled",
        "adam",
    )
    assert (config.max_circuit_depth, config.base_shots, config.use_concurrent_submission) == (4, 1000, True)
    assert config.checkpoint_directory == "./checkpoints" and config.lr_scheduler is None
    assert logs.messages() == []
    with pytest.raises(TypeError):
        TrainingConfig()


def test_config_fills_and_keeps_depth_and_shots():
    config = TrainingConfig("k", circuit_depth=6, shots_per_circuit=2000)
    assert (config.max_circuit_depth, config.base_shots) == (6, 2000)
    assert TrainingConfig("k", max_circuit_depth=0).max_circuit_depth == 0


@pytest.mark.parametrize(
    "settings, expected, warned",
    [
        ({"use_concurrent_submission": False}, True, True),
        ({"use_concurrent_submission": False, "use_batch_api": False}, False, False),
    ],
)
def test_deprecated_batch_api_switch(settings, expected, warned, logs):
    config = TrainingConfig("k", **settings)
    assert config.use_concurrent_submission is expected
    assert bool(logs.messages(logging.WARNING)) is warned


V34 = [
    "use_concurrent_submission",
    "use_native_gates",
    "enable_smart_caching",
    "adaptive_batch_sizing",
    "enable_circuit_cache",
    "enable_batch_execution",
    "hardware_efficient_ansatz",
]
V40_ONLY = [
    "enable_multi_backend",
    "adaptive_circuit_depth",
    "adaptive_shot_allocation",
    "use_natural_gradient",
    "enable_circuit_optimization",
]


def test_enable_all_switches(logs):
    off = {name: False for name in V34 if name != "use_concurrent_submission"}
    v34 = TrainingConfig("k", enable_all_v34_features=True, **off)
    assert all(getattr(v34, name) for name in V34)
    assert not any(getattr(v34, name) for name in V40_ONLY)
    assert logs.messages() == ["All v3.4 features enabled"]
    logs.clear()
    v40 = TrainingConfig("k", enable_all_v34_features=True, enable_all_v40_features=True)
    assert all(getattr(v40, name) for name in V34 + V40_ONLY)
    assert logs.messages() == ["All v4.0 features enabled for maximum performance"]
    later = TrainingConfig("k")
    later.enable_all_v40_features = True
    assert later.enable_multi_backend is False


def test_config_text_form_hides_keys():
    config = TrainingConfig("pc-secret-1", quantum_api_key="ionq-secret-2")
    for text in (repr(config), str(config), f"{config}"):
        assert "pc-secret-1" not in text and "ionq-secret-2" not in text
        assert "pinecone_api_key='***'" in text and "quantum_api_key='***'" in text
    assert "quantum_api_key=None" in repr(TrainingConfig("k"))


@pytest.mark.parametrize("field", ["pinecone_api_key", "quantum_api_key"])
@pytest.mark.parametrize("key", ["pc-hunter\n", "pc-hunter\r\n", " pc-hunter", "pc\x00hunter"])
def test_config_refuses_keys_holding_whitespace_by_name(field, key):
    with pytest.raises(ValueError, match=f"^Argument '{field}' must not hold whitespace") as refused:
        TrainingConfig(**{"pinecone_api_key": "k", field: key})
    assert "hunter" not in str(refused.value)


def test_config_text_form_hides_dataset_keys_and_address_credentials():
    params = {"base_url": "http://bob:hunter two@svc.example", "api_key": "ds-hunter", "split": "train"}
    shown = repr(TrainingConfig("k", dataset_params=params))
    assert "hunter" not in shown
    assert "params={'base_url': 'http://***@svc.example', 'api_key': '***', 'split': 'train'}" in shown


@pytest.mark.parametrize("key", ['pk"hunter\\42', "pk'hunter", "pk-hunter-42"])
def test_logged_errors_mask_keys_as_an_error_quotes_them(key):
    from orvessa.ml.quantum_trainer import _redact

    shown = _redact(f"invalid key {key!r} ({key})", [key, None])
    assert shown in ("invalid key '***' (***)", 'invalid key "***" (***)')


@pytest.mark.parametrize("protocol", [0, pickle.HIGHEST_PROTOCOL])
def test_config_pickles_without_keys(protocol):
    config = TrainingConfig("pc-secret-1", quantum_api_key="ionq-secret-2", learning_rate=0.5)
    data = pickle.dumps(config, protocol=protocol)
    assert b"pc-secret-1" not in data and b"ionq-secret-2" not in data
    restored = pickle.loads(data)
    assert restored.pinecone_api_key is None and restored.quantum_api_key is None
    assert (
        dataclasses.replace(restored, pinecone_api_key="pc-secret-1", quantum_api_key="ionq-secret-2")
        == config
    )
    # The caller's object keeps its keys.
    assert config.pinecone_api_key == "pc-secret-1" and config.quantum_api_key == "ionq-secret-2"


@pytest.mark.parametrize("duplicate", [copy.copy, copy.deepcopy])
def test_config_copies_in_memory_keep_keys(duplicate):
    config = TrainingConfig("pc-secret-1", quantum_api_key="ionq-secret-2", dataset_params={"n": [1]})
    copied = duplicate(config)
    assert copied == config and copied is not config
    assert (copied.dataset_params is config.dataset_params) == (duplicate is copy.copy)
    assert TrainingConfig("k") == TrainingConfig("k") != TrainingConfig("j")


def test_metrics_defaults():
    metrics = TrainingMetrics(0, 1.5)
    assert metrics == TrainingMetrics(
        epoch=0,
        loss=1.5,
        accuracy=None,
        gradient_norm=0.0,
        learning_rate=0.0,
        circuit_execution_time_ms=0.0,
        epoch_time_ms=0.0,
        n_circuit_executions=0,
    )


# -- model --------------------------------------------------------------------------------------


def test_model_builds_a_quantum_layer(logs):
    backend = MockQuantumBackend()
    model = QuantumModel(4, 3, 2, backend)
    assert logs.messages() == []
    assert isinstance(model.quantum_layer, QuantumLayer) and model.quantum_layer.n_parameters == 36
    assert model.parameters is model.quantum_layer.parameters and model.depth == 4
    output = asyncio.run(model.forward(np.array([0.1, 0.2, 0.3, 0.4])))
    assert output.shape == (2,)


def test_model_forward_shots():
    backend = MockQuantumBackend()
    model = QuantumModel(3, 3, 2, backend, depth=1)
    seen: list = []
    original = backend.execute_circuit

    async def recording(circuit, shots):
        seen.append(shots)
        return await original(circuit, shots=shots)

    backend.execute_circuit = recording
    asyncio.run(model.forward([0.1, 0.2, 0.3]))
    asyncio.run(model.forward([0.1, 0.2, 0.3], shots=7.9))
    assert seen == [1000, 7]


@pytest.mark.parametrize("output_dim, size", [(5, 3), (3, 3), (1, 1)])
def test_model_output_is_cut_not_padded(output_dim, size):
    model = QuantumModel(3, 3, output_dim, MockQuantumBackend())
    assert len(asyncio.run(model.forward([0.5, 0.5, 0.5], shots=10))) == size


def test_model_hardware_efficient_layer(logs):
    model = QuantumModel(4, 3, 2, MockQuantumBackend(), depth=2, hardware_efficient=True)
    assert isinstance(model.quantum_layer, HardwareEfficientQuantumLayer)
    assert logs.messages() == ["Using hardware-efficient layer with 12 parameters"]


def test_model_argument_kinds():
    assert QuantumModel(4.7, 3.2, 2, None, depth=1.9).depth == 1
    with pytest.raises(TypeError, match="n_qubits"):
        QuantumModel(4, "3", 2, None)
    with pytest.raises(TypeError):
        QuantumModel(4, 3, 2)


def test_model_state_round_trips():
    model = QuantumModel(4, 3, 2, None, depth=1)
    state = model.save_state()
    assert state["config"] == {"input_dim": 4, "n_qubits": 3, "output_dim": 2, "depth": 1}
    assert list(state) == ["config", "quantum_layer"]
    kept = list(state["quantum_layer"]["parameters"])
    other = QuantumModel(8, 3, 1, None, depth=1)
    other.load_state(state)
    np.testing.assert_array_equal(other.quantum_layer.parameters, kept)
    assert other.parameters is other.quantum_layer.parameters and other.input_dim == 8


def test_model_state_is_a_copy():
    class LiveLayer:
        """A layer whose own state map holds its live parameter vector."""

        def __init__(self):
            self.parameters = np.zeros(3)

        def save_state(self):
            return {"parameters": self.parameters, "frozen_params": []}

    model = QuantumModel(4, 3, 2, None, depth=1)
    model.quantum_layer = LiveLayer()
    state = model.save_state()
    model.quantum_layer.parameters += 1.0
    # A kept state (early stopping's best weights) must not follow later training.
    np.testing.assert_array_equal(state["quantum_layer"]["parameters"], np.zeros(3))


def test_model_load_state_errors():
    model = QuantumModel(4, 3, 2, None, depth=1)
    before = model.quantum_layer.parameters.copy()
    with pytest.raises(TypeError, match="state"):
        model.load_state(None)
    with pytest.raises(KeyError, match="quantum_layer"):
        model.load_state({"config": {}})
    np.testing.assert_array_equal(model.quantum_layer.parameters, before)


# -- construction -------------------------------------------------------------------------------


def test_construction_with_defaults(manager, logs):
    trainer = make_trainer(manager)
    assert trainer.backend is manager.get_backend()
    assert isinstance(trainer.batch_manager, CircuitBatchManager)
    assert trainer.batch_manager.max_batch_size == 50 and trainer.batch_manager.timeout == 60.0
    estimator = trainer.gradient_computer
    assert isinstance(estimator, SubsampledSPSAEstimator) and estimator.subsample_size == 5
    assert estimator.batch_manager is trainer.batch_manager
    assert (estimator.c_initial, estimator.a_initial) == (0.1, 0.01)
    assert (trainer.circuit_cache._compiled_lru_max, trainer.circuit_cache._result_max) == (1000, 5000)
    assert trainer.performance_tracker.log_dir is None and trainer.performance_tracker.save_interval == 10
    assert trainer.optimizer_state == {
        "m": None,
        "v": None,
        "t": 0,
        "beta1": 0.9,
        "beta2": 0.999,
        "epsilon": 1e-8,
    }
    assert trainer.lr_scheduler is None and trainer.early_stopping is None
    assert isinstance(trainer.callbacks, CallbackList) and trainer.callbacks.callbacks == []
    assert trainer.get_training_history() == [] and trainer.current_epoch == 0
    assert trainer.dataset_loader is None
    assert logs.messages() == ["Using subsampled SPSA gradient estimator (v3.3.1, subsample=5)"]


@pytest.mark.parametrize(
    "method, kind, message",
    [
        ("spsa_parallel", ParallelSPSAEstimator, "Using parallel SPSA gradient estimator (v3.3.1)"),
        ("adaptive", AdaptiveGradientOptimizer, "Using adaptive gradient optimizer (v3.3)"),
        ("spsa", SPSAGradientEstimator, "Using SPSA gradient estimator (v3.3)"),
        ("SPSA", QuantumGradientComputer, "Using parameter shift gradient computation"),
        ("parameter_shift", QuantumGradientComputer, "Using parameter shift gradient computation"),
    ],
)
def test_gradient_method_selects_the_estimator(manager, logs, method, kind, message):
    trainer = make_trainer(manager, gradient_method=method, spsa_c_initial=0.2)
    assert type(trainer.gradient_computer) is kind
    assert message in logs.messages()
    if kind in (ParallelSPSAEstimator, SPSAGradientEstimator):
        assert trainer.gradient_computer.c_initial == 0.2


def test_collaborators_can_be_switched_off(manager):
    trainer = make_trainer(
        manager,
        gradient_method="spsa_parallel",
        enable_circuit_batching=False,
        enable_circuit_cache=False,
        enable_performance_tracking=False,
    )
    assert trainer.batch_manager is None and trainer.circuit_cache is None
    assert trainer.performance_tracker is None
    # The estimator builds a batch manager of its own.
    assert isinstance(trainer.gradient_computer.batch_manager, CircuitBatchManager)


def test_construction_errors(manager, tmp_path):
    with pytest.raises(ValueError, match="No backends registered"):
        make_trainer(BackendManager())
    with pytest.raises(TypeError):
        make_trainer(manager, max_parallel_circuits="many")
    blocker = tmp_path / "file"
    blocker.write_text("")
    with pytest.raises(OSError):
        make_trainer(manager, performance_log_dir=str(blocker / "logs"))


@pytest.mark.parametrize(
    "setting, value, error, message",
    [
        ("shots_per_circuit", 0, ValueError, "shots_per_circuit must be at least 1, got 0"),
        ("shots_per_circuit", -100, ValueError, "shots_per_circuit must be at least 1, got -100"),
        ("shots_per_circuit", 0.9, ValueError, "shots_per_circuit must be at least 1, got 0.9"),
        ("shots_per_circuit", float("nan"), ValueError, "shots_per_circuit must be a number, got nan"),
        ("shots_per_circuit", float("inf"), ValueError, "shots_per_circuit must be at least 1, got inf"),
        (
            "shots_per_circuit",
            "1000",
            TypeError,
            r"'shots_per_circuit' has incorrect type \(expected int, got str\)",
        ),
        ("gradient_clip_value", 0.0, ValueError, "gradient_clip_value must be greater than 0, got 0.0"),
        ("gradient_clip_value", -1, ValueError, "gradient_clip_value must be greater than 0, got -1"),
        ("gradient_clip_value", float("nan"), ValueError, "gradient_clip_value must be a number"),
        ("gradient_clip_value", None, TypeError, "'gradient_clip_value' has incorrect type"),
        (
            "learning_rate",
            "0.01",
            TypeError,
            r"'learning_rate' has incorrect type \(expected float, got str\)",
        ),
        ("learning_rate", float("inf"), ValueError, "learning_rate must be a finite number"),
        ("learning_rate", -0.01, ValueError, "learning_rate must be a finite number of at least 0"),
    ],
)
def test_settings_that_cannot_train_are_refused(manager, setting, value, error, message):
    with pytest.raises(error, match=message):
        make_trainer(manager, **{setting: value})


@pytest.mark.parametrize("momentum", [float("nan"), float("inf"), -0.1, 1.0, 1.5])
def test_sgd_momentum_that_cannot_train_is_refused(manager, momentum):
    with pytest.raises(
        ValueError, match=f"^momentum must be (a finite number in .0, 1.|a number), got {momentum}$"
    ):
        make_trainer(manager, optimizer="sgd", momentum=momentum)
    with pytest.raises(TypeError, match="'momentum' has incorrect type"):
        make_trainer(manager, optimizer="sgd", momentum="0.9")
    # Only the SGD rule reads the momentum.
    assert make_trainer(manager, momentum=momentum).optimizer_state["beta1"] == 0.9
    assert make_trainer(manager, optimizer="sgd", momentum=0).optimizer_state["momentum"] == 0


def test_edge_settings_that_can_train_are_kept(manager):
    trainer = make_trainer(manager, shots_per_circuit=1.5, gradient_clip_value=float("inf"), learning_rate=0)
    assert trainer.config.shots_per_circuit == 1.5 and trainer.config.gradient_clip_value == float("inf")


def test_scheduler_builder(manager, logs):
    trainer = make_trainer(manager, lr_scheduler="step", lr_scheduler_params={"step_size": 2})
    assert isinstance(trainer.lr_scheduler, StepLR) and trainer.lr_scheduler.step_size == 2
    assert "Initialized LR scheduler: step" in logs.messages()


@pytest.mark.parametrize(
    "settings, error, message",
    [
        ({"lr_scheduler": "linear"}, ValueError, "Unsupported scheduler type: linear.*'step'"),
        ({"lr_scheduler": "step", "lr_scheduler_params": {"initial_lr": 1.0}}, TypeError, "initial_lr"),
        (
            {"lr_scheduler": "step", "lr_scheduler_params": {"step_size": 2, "gamma": float("nan")}},
            ValueError,
            "'gamma' must be a finite number of at least 0, got nan",
        ),
    ],
)
def test_scheduler_refusals_reach_the_caller(manager, logs, settings, error, message):
    # Training at the configured rate after a warning would quietly drop the schedule asked for.
    with pytest.raises(error, match=message):
        make_trainer(manager, **settings)
    assert logs.messages(logging.WARNING) == []


@pytest.mark.parametrize("monitor, mode", [("val_loss", "min"), ("loss", "min"), ("val_accuracy", "max")])
def test_early_stopping_builder(manager, logs, monitor, mode):
    trainer = make_trainer(
        manager, enable_early_stopping=True, early_stopping_patience=3, early_stopping_monitor=monitor
    )
    assert isinstance(trainer.early_stopping, EarlyStopping)
    assert trainer.early_stopping.mode == mode and trainer.early_stopping.patience == 3
    assert f"Initialized early stopping: patience=3, monitor={monitor}" in logs.messages()


@pytest.mark.parametrize(
    "settings, error, message",
    [
        ({"early_stopping_patience": -1}, ValueError, "'early_stopping_patience' must be at least 0, got -1"),
        ({"early_stopping_patience": float("nan")}, ValueError, "'early_stopping_patience' must be a finite"),
        (
            {"early_stopping_min_delta": float("nan")},
            ValueError,
            "'early_stopping_min_delta' must be a finite number of at least 0, got nan",
        ),
        (
            {"early_stopping_min_delta": float("inf")},
            ValueError,
            "'early_stopping_min_delta' must be a finite",
        ),
        ({"early_stopping_min_delta": -0.1}, ValueError, "'early_stopping_min_delta' must be a finite"),
        ({"early_stopping_monitor": None}, TypeError, "'early_stopping_monitor' has incorrect type"),
    ],
)
def test_early_stopping_refusals_reach_the_caller(manager, logs, settings, error, message):
    # Before, the trainer logged a warning and trained without early stopping; an infinite or NaN
    # margin instead made every run stop at the end of its patience.
    with pytest.raises(error, match=message):
        make_trainer(manager, enable_early_stopping=True, **settings)
    assert logs.messages(logging.WARNING) == []
    # Settings of a switched-off feature are not read.
    assert make_trainer(manager, early_stopping_min_delta=float("nan")).early_stopping is None


def test_callback_builder(manager, logs):
    callbacks = [Callback(), Callback()]
    trainer = make_trainer(manager, callbacks=callbacks)
    empty = make_trainer(manager, callbacks=[])
    assert trainer.callbacks.callbacks is callbacks and empty.callbacks.callbacks == []
    assert [m for m in logs.messages() if m.startswith("Initialized")] == ["Initialized 2 callbacks"]
    # A refused callbacks value reaches the caller instead of training without the callbacks.
    with pytest.raises(TypeError, match=r"'callbacks' has incorrect type \(expected list, got tuple\)"):
        make_trainer(manager, callbacks=(Callback(),))


def test_default_loss_function(manager):
    trainer = make_trainer(manager)
    assert trainer.loss_function == trainer._default_loss_function
    assert trainer._default_loss_function(np.array([1, 2]), np.array([1, 4])) == 2.0
    assert trainer._default_loss_function(np.array([1.0, 3.0]), np.array([1.0, 3.0])) == 0.0
    assert trainer._default_loss_function(np.array([1.0, 3.0]), 2.0) == 1.0
    with pytest.raises(ValueError):
        trainer._default_loss_function(np.array([1.0, 2.0]), np.array([1.0, 2.0, 3.0]))
    with pytest.raises(ValueError):
        trainer._default_loss_function(np.array([1.0, 2.0]), np.array([[1.0], [2.0]]))
    trainer.set_loss_function(len)
    assert trainer.loss_function is len


# -- optimizer steps ----------------------------------------------------------------------------


def test_adam_steps(manager):
    trainer = make_trainer(manager, learning_rate=0.1)
    params = np.array([1.0, 2.0, 3.0])
    grads = np.array([0.5, -2.0, 0.0])
    first = trainer._optimizer_step(params, grads)
    np.testing.assert_array_equal(params, [1.0, 2.0, 3.0])
    np.testing.assert_allclose(first, [0.9, 2.1, 3.0], rtol=1e-7)
    state = trainer.optimizer_state
    assert state["t"] == 1
    np.testing.assert_allclose(state["m"], 0.1 * grads)
    np.testing.assert_allclose(state["v"], 0.001 * grads**2)
    second = trainer._optimizer_step(first, grads)
    np.testing.assert_allclose(second - first, [-0.1, 0.1, 0.0], rtol=1e-6)
    trainer.config.learning_rate = 0.01
    third = trainer._optimizer_step(second, grads)
    np.testing.assert_allclose(third - second, [-0.01, 0.01, 0.0], rtol=1e-6)


def test_sgd_steps_use_the_momentum_taken_at_construction(manager):
    trainer = make_trainer(manager, optimizer="sgd", learning_rate=0.1)
    assert trainer.optimizer_state == {"velocity": None, "momentum": 0.9}
    trainer.config.momentum = 0.0
    grads = np.array([1.0, -1.0])
    first = trainer._optimizer_step(np.zeros(2), grads)
    np.testing.assert_allclose(first, [-0.1, 0.1])
    second = trainer._optimizer_step(first, grads)
    np.testing.assert_allclose(second - first, -0.19 * grads)


@pytest.mark.parametrize("name", ["Adam", "rmsprop"])
def test_other_optimizer_names_take_the_plain_step(manager, name):
    trainer = make_trainer(manager, optimizer=name, learning_rate=0.5)
    assert trainer.optimizer_state == {}
    np.testing.assert_allclose(trainer._optimizer_step(np.ones(2), np.array([1.0, 2.0])), [0.5, 0.0])


def test_switching_optimizer_after_construction_fails(manager):
    trainer = make_trainer(manager, optimizer="sgd")
    trainer.config.optimizer = "adam"
    with pytest.raises(KeyError):
        trainer._optimizer_step(np.ones(2), np.ones(2))


@pytest.mark.parametrize("setting", ["checkpoint_interval", "log_interval"])
@pytest.mark.parametrize("value", [0, -3, float("inf"), float("-inf"), float("nan")])
def test_intervals_that_divide_nothing_are_refused_at_construction(setting, value):
    # NaN and the infinities never divide an epoch or batch count evenly: the checkpoints or the
    # progress lines would silently never come.
    from orvessa.backends.backend_manager import create_default_backend_manager
    from orvessa.ml.quantum_trainer import QuantumTrainer, TrainingConfig

    config = TrainingConfig(pinecone_api_key="ttgi-ztk", **{setting: value})
    with pytest.raises(ValueError, match=f"^{setting} must be (at least 1|a number), got {value}$"):
        QuantumTrainer(config, create_default_backend_manager())
