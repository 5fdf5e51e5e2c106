"""Trainer: JSON checkpoints, the training-sample vector store and dataset loading."""

from __future__ import annotations

import asyncio
import json
import logging
import os
import sys
import types
from pathlib import Path

import numpy as np
import pytest

from orvessa.data import DatasetConfig, DatasetLoader, DatasetSource
from orvessa.ml import quantum_trainer as qt
from orvessa.ml.quantum_trainer import QuantumModel, QuantumTrainer, TrainingConfig, TrainingMetrics

MODULE = "orvessa.ml.quantum_trainer"


@pytest.fixture
def model(manager) -> QuantumModel:
    return QuantumModel(3, 3, 2, manager.get_backend(), depth=1)


def make_trainer(manager, tmp_path=None, **settings) -> QuantumTrainer:
    if tmp_path is not None:
        settings.setdefault("checkpoint_directory", str(tmp_path / "checkpoints"))
    settings.setdefault("pinecone_api_key", "ttgi-ztk")
    return QuantumTrainer(TrainingConfig(**settings), manager)


def save(trainer, model, epoch=0, loss=0.5):
    asyncio.run(trainer.save_checkpoint(model, epoch, TrainingMetrics(epoch, loss, learning_rate=0.01)))


# -- checkpoints --------------------------------------------------------------------------------


def test_checkpoint_document(manager, model, tmp_path, logs):
    directory = tmp_path / "a" / "b" / "c"
    trainer = make_trainer(manager, checkpoint_directory=str(directory))
    model.quantum_layer.freeze_parameters([4])
    logs.clear()
    save(trainer, model, epoch=7)
    path = directory / "checkpoint_epoch_7.json"
    text = path.read_text()
    assert not text.endswith("\n") and text.isascii()
    assert text.startswith('{\n  "epoch": 7,\n  "model_state": {\n    "config": {\n      "input_dim": 3,')
    document = json.loads(text)
    assert list(document) == ["epoch", "model_state", "optimizer_state", "metrics", "config"]
    assert document["optimizer_state"] == {
        "m": None,
        "v": None,
        "t": 0,
        "beta1": 0.9,
        "beta2": 0.999,
        "epsilon": 1e-8,
    }
    assert document["metrics"] == {"loss": 0.5, "gradient_norm": 0.0, "learning_rate": 0.01}
    assert document["config"] == {"learning_rate": 0.01, "optimizer": "adam", "batch_size": 32}
    layer = document["model_state"]["quantum_layer"]
    assert layer["frozen_params"] == [4] and layer["parameters"] == model.quantum_layer.parameters.tolist()
    assert logs.messages() == [f"Saved checkpoint to {path}"]
    assert sorted(p.name for p in directory.iterdir()) == ["checkpoint_epoch_7.json"]


def test_default_directory_and_log_path(manager, model, tmp_path, monkeypatch, logs):
    monkeypatch.chdir(tmp_path)
    trainer = make_trainer(manager)
    logs.clear()
    save(trainer, model, epoch=9)
    assert (tmp_path / "checkpoints" / "checkpoint_epoch_9.json").exists()
    assert logs.messages() == ["Saved checkpoint to checkpoints/checkpoint_epoch_9.json"]


def test_second_save_replaces_the_file(manager, model, tmp_path):
    trainer = make_trainer(manager, tmp_path)
    save(trainer, model, loss=1.0)
    save(trainer, model, loss=2.0)
    files = list((tmp_path / "checkpoints").iterdir())
    assert len(files) == 1 and json.loads(files[0].read_text())["metrics"]["loss"] == 2.0


def test_round_trip_restores_layer_and_optimizer(manager, model, tmp_path):
    trainer = make_trainer(manager, tmp_path)
    model.quantum_layer.freeze_parameters([0, 2])
    trainer._optimizer_step(model.quantum_layer.parameters, np.linspace(-1, 1, 9))
    save(trainer, model, epoch=3)
    fresh_model = QuantumModel(3, 3, 2, manager.get_backend(), depth=1)
    fresh = make_trainer(manager, tmp_path, learning_rate=0.5)
    asyncio.run(fresh.load_checkpoint(str(tmp_path / "checkpoints" / "checkpoint_epoch_3.json"), fresh_model))
    np.testing.assert_array_equal(fresh_model.quantum_layer.parameters, model.quantum_layer.parameters)
    assert fresh_model.quantum_layer._frozen_params == {0, 2}
    for key in ("m", "v"):
        assert isinstance(fresh.optimizer_state[key], np.ndarray)
        np.testing.assert_array_equal(fresh.optimizer_state[key], trainer.optimizer_state[key])
    assert fresh.optimizer_state["t"] == 1 and fresh.current_epoch == 3
    assert fresh.config.learning_rate == 0.5


def test_fresh_adam_state_round_trips_as_none(manager, model, tmp_path):
    trainer = make_trainer(manager, tmp_path)
    save(trainer, model)
    asyncio.run(trainer.load_checkpoint(str(tmp_path / "checkpoints" / "checkpoint_epoch_0.json"), model))
    assert trainer.optimizer_state["m"] is None and trainer.optimizer_state["v"] is None
    trainer._optimizer_step(np.zeros(9), np.ones(9))
    assert trainer.optimizer_state["m"].shape == (9,)


def test_nan_and_numpy_scalars_are_written_as_numbers(manager, model, tmp_path):
    trainer = make_trainer(manager, tmp_path, optimizer="sgd")
    trainer.optimizer_state["momentum"] = np.float32(0.5)
    trainer.optimizer_state["steps"] = np.int64(4)
    metrics = TrainingMetrics(2, float("nan"), gradient_norm=np.float32(0.25), learning_rate=np.float64(0.1))
    asyncio.run(trainer.save_checkpoint(model, 2, metrics))
    path = tmp_path / "checkpoints" / "checkpoint_epoch_2.json"
    text = path.read_text()
    assert '"loss": NaN' in text and '"steps": 4' in text and '"momentum": 0.5' in text
    asyncio.run(trainer.load_checkpoint(str(path), model))
    assert trainer.optimizer_state["momentum"] == 0.5 and trainer.optimizer_state["steps"] == 4


def test_failed_save_keeps_the_earlier_checkpoint(manager, model, tmp_path, monkeypatch):
    trainer = make_trainer(manager, tmp_path)
    save(trainer, model, loss=1.0)
    path = tmp_path / "checkpoints" / "checkpoint_epoch_0.json"
    earlier = path.read_text()
    trainer.optimizer_state["unwritable"] = {1, 2}
    with pytest.raises(TypeError, match="set"):
        save(trainer, model, loss=2.0)
    assert path.read_text() == earlier
    del trainer.optimizer_state["unwritable"]

    def failing_fsync(fd):
        raise OSError("disk full")

    monkeypatch.setattr(os, "fsync", failing_fsync)
    with pytest.raises(OSError, match="disk full"):
        save(trainer, model, loss=3.0)
    assert path.read_text() == earlier
    assert [p.name for p in path.parent.iterdir()] == [path.name]


@pytest.mark.parametrize(
    "document, error",
    [
        ({"model_state": {}, "optimizer_state": {}}, KeyError),
        (
            {"epoch": 1, "model_state": {"quantum_layer": {"parameters": [9.0] * 9}}, "optimizer_state": {}},
            KeyError,
        ),
        ({"epoch": 1, "model_state": [], "optimizer_state": {}}, TypeError),
        ({"epoch": "1", "model_state": {}, "optimizer_state": {}}, TypeError),
        ([1, 2], TypeError),
    ],
)
def test_bad_checkpoint_changes_nothing(manager, model, tmp_path, document, error):
    trainer = make_trainer(manager, tmp_path)
    trainer._optimizer_step(model.quantum_layer.parameters, np.ones(9))
    trainer.current_epoch = 5
    before = model.quantum_layer.parameters.copy()
    state = trainer.optimizer_state
    path = tmp_path / "bad.json"
    path.write_text(json.dumps(document))
    with pytest.raises(error):
        asyncio.run(trainer.load_checkpoint(str(path), model))
    np.testing.assert_array_equal(model.quantum_layer.parameters, before)
    assert trainer.optimizer_state is state and trainer.current_epoch == 5


@pytest.mark.parametrize(
    "section, entry, value, error, named",
    [
        ("layer", "parameters", None, TypeError, "'model_state.quantum_layer.parameters' must be a list"),
        ("layer", "parameters", 0.5, TypeError, "must be a list of numbers, got float"),
        ("layer", "parameters", "0.1", TypeError, "must be a list of numbers, got str"),
        ("layer", "parameters", [[0.1] * 9], TypeError, r"parameters'\[0\] must be a number, got list"),
        ("layer", "parameters", [0.1] * 8, ValueError, "holds 8 values, the model's layer has 9"),
        ("layer", "parameters", [0.1] * 8 + [float("nan")], ValueError, r"parameters'\[8\] must be finite"),
        ("layer", "parameters", [True] * 9, TypeError, "got bool"),
        (
            "layer",
            "frozen_params",
            "12",
            TypeError,
            "'model_state.quantum_layer.frozen_params' must be a list",
        ),
        ("layer", "frozen_params", [1.5], TypeError, r"frozen_params'\[0\] must be a whole number"),
        ("layer", "frozen_params", [0, 9], ValueError, r"frozen_params'\[1\] = 9 is outside"),
        ("layer", "frozen_params", [-1], ValueError, "outside the parameter range"),
        ("optimizer", "m", [0.0] * 3, ValueError, "'optimizer_state.m' holds 3 values"),
        ("optimizer", "v", [float("inf")] * 9, ValueError, "must be finite"),
        ("optimizer", "v", [0.0] * 8 + [-1e-12], ValueError, r"'optimizer_state.v'\[8\] must be at least 0"),
        pytest.param(
            "optimizer",
            "t",
            10**400,
            ValueError,
            r"'optimizer_state.t' must be at most 2\*\*53, got 1000",
            id="t-1e400",
        ),
        ("optimizer", "t", 2**53 + 1, ValueError, "'optimizer_state.t' must be at most"),
        ("optimizer", "t", "2", TypeError, "'optimizer_state.t' must be a whole number"),
        ("optimizer", "beta1", None, TypeError, "'optimizer_state.beta1' must be a number"),
        ("optimizer", "beta1", 1.0, ValueError, r"'optimizer_state.beta1' must be in \[0, 1\), got 1.0"),
        ("optimizer", "beta2", 1.0, ValueError, r"'optimizer_state.beta2' must be in \[0, 1\), got 1.0"),
        ("optimizer", "beta1", -0.1, ValueError, r"'optimizer_state.beta1' must be in \[0, 1\)"),
        ("optimizer", "beta2", 1.5, ValueError, r"'optimizer_state.beta2' must be in \[0, 1\)"),
        ("optimizer", "epsilon", 0.0, ValueError, "'optimizer_state.epsilon' must be greater than 0"),
        ("optimizer", "m", None, ValueError, "'optimizer_state.m' and 'optimizer_state.v' must both be"),
    ],
)
def test_checkpoint_values_are_checked_before_anything_changes(
    manager, model, tmp_path, section, entry, value, error, named
):
    trainer = make_trainer(manager, tmp_path)
    trainer._optimizer_step(model.quantum_layer.parameters, np.ones(9))
    model.quantum_layer.freeze_parameters([3])
    save(trainer, model, epoch=4)
    path = tmp_path / "checkpoints" / "checkpoint_epoch_4.json"
    document = json.loads(path.read_text())
    target = document["model_state"]["quantum_layer"] if section == "layer" else document["optimizer_state"]
    target[entry] = value
    path.write_text(json.dumps(document))
    trainer.current_epoch = 2
    before = model.quantum_layer.parameters.copy()
    state = trainer.optimizer_state
    with pytest.raises(error, match=named):
        asyncio.run(trainer.load_checkpoint(str(path), model))
    np.testing.assert_array_equal(model.quantum_layer.parameters, before)
    assert model.quantum_layer.parameters.shape == (9,) and model.quantum_layer._frozen_params == {3}
    assert trainer.optimizer_state is state and trainer.current_epoch == 2


def test_checkpoint_without_epoch_restores_nothing(manager, model, tmp_path):
    trainer = make_trainer(manager, tmp_path)
    other = QuantumModel(3, 3, 2, None, depth=1)
    other.quantum_layer.update_parameters(np.full(9, 5.0))
    path = tmp_path / "no_epoch.json"
    path.write_text(
        json.dumps({"model_state": other.save_state(), "optimizer_state": {"velocity": [1.0] * 9}})
    )
    before = model.quantum_layer.parameters.copy()
    with pytest.raises(KeyError, match="epoch"):
        asyncio.run(trainer.load_checkpoint(str(path), model))
    np.testing.assert_array_equal(model.quantum_layer.parameters, before)
    assert list(trainer.optimizer_state) == ["m", "v", "t", "beta1", "beta2", "epsilon"]


def test_missing_entries_are_named(manager, model, tmp_path):
    trainer = make_trainer(manager, tmp_path)
    path = tmp_path / "partial.json"
    path.write_text(json.dumps({"model_state": {}}))
    with pytest.raises(KeyError, match="epoch.*optimizer_state"):
        asyncio.run(trainer.load_checkpoint(str(path), model))


def test_load_errors(manager, model, tmp_path):
    trainer = make_trainer(manager, tmp_path)
    with pytest.raises(TypeError, match="checkpoint_path"):
        trainer.load_checkpoint(tmp_path / "x.json", model)
    with pytest.raises(FileNotFoundError):
        asyncio.run(trainer.load_checkpoint(str(tmp_path / "missing.json"), model))
    (tmp_path / "broken.json").write_text("{not json")
    with pytest.raises(ValueError):
        asyncio.run(trainer.load_checkpoint(str(tmp_path / "broken.json"), model))
    with pytest.raises(TypeError, match="epoch"):
        trainer.save_checkpoint(model, "1", TrainingMetrics(0, 0.0))


def test_sgd_state_into_an_adam_trainer_is_refused_at_load(manager, model, tmp_path):
    sgd = make_trainer(manager, tmp_path, optimizer="sgd")
    sgd._optimizer_step(np.zeros(9), np.ones(9))
    save(sgd, model)
    adam = make_trainer(manager, tmp_path)
    state = adam.optimizer_state
    with pytest.raises(KeyError, match="lacks 'm', 'v', 't', 'beta1', 'beta2', 'epsilon'.*'adam'"):
        asyncio.run(adam.load_checkpoint(str(tmp_path / "checkpoints" / "checkpoint_epoch_0.json"), model))
    assert adam.optimizer_state is state


@pytest.mark.parametrize(
    "optimizer, state, error, named",
    [
        ("adam", {}, KeyError, "lacks 'm', 'v', 't', 'beta1', 'beta2', 'epsilon' that the 'adam'"),
        ("adam", {"m": None, "v": None, "t": 0, "beta1": 0.9, "beta2": 0.999}, KeyError, "lacks 'epsilon'"),
        ("sgd", {}, KeyError, "lacks 'velocity', 'momentum' that the 'sgd' optimizer needs"),
        (
            "sgd",
            {"velocity": None, "momentum": 1.0},
            ValueError,
            r"'optimizer_state.momentum' must be in \[0, 1\)",
        ),
        ("sgd", {"velocity": None, "momentum": float("nan")}, ValueError, "must be finite"),
    ],
)
def test_optimizer_state_that_cannot_step_is_refused_at_load(
    manager, model, tmp_path, optimizer, state, error, named
):
    trainer = make_trainer(manager, tmp_path, optimizer=optimizer)
    save(trainer, model, epoch=1)
    path = tmp_path / "checkpoints" / "checkpoint_epoch_1.json"
    document = json.loads(path.read_text())
    document["optimizer_state"] = state
    path.write_text(json.dumps(document))
    before, kept = model.quantum_layer.parameters.copy(), trainer.optimizer_state
    with pytest.raises(error, match=named):
        asyncio.run(trainer.load_checkpoint(str(path), model))
    np.testing.assert_array_equal(model.quantum_layer.parameters, before)
    assert trainer.optimizer_state is kept and trainer.current_epoch == 0


def test_plain_step_trainer_loads_an_empty_optimizer_state(manager, model, tmp_path):
    trainer = make_trainer(manager, tmp_path, optimizer="plain")
    save(trainer, model, epoch=1)
    asyncio.run(trainer.load_checkpoint(str(tmp_path / "checkpoints" / "checkpoint_epoch_1.json"), model))
    assert trainer.optimizer_state == {} and trainer.current_epoch == 1


# -- vector store -------------------------------------------------------------------------------


class FakeIndex:
    def __init__(self, fail: Exception | None = None) -> None:
        self.writes: list = []
        self.fail = fail

    def upsert(self, vectors):
        if self.fail is not None:
            raise self.fail
        self.writes.append(vectors)


class FakePinecone:
    """Stands in for the gRPC client: records every call made on it."""

    instances: list = []
    existing: list = []
    fail_on: str | None = None
    index_failure: Exception | None = None

    def __init__(self, api_key):
        if FakePinecone.fail_on == "client":
            raise RuntimeError(f"invalid key {api_key}")
        self.api_key = api_key
        self.created: list = []
        self.index = FakeIndex(FakePinecone.index_failure)
        FakePinecone.instances.append(self)

    def list_indexes(self):
        return [types.SimpleNamespace(name=name) for name in FakePinecone.existing]

    def create_index(self, **kwargs):
        self.created.append(kwargs)

    def Index(self, name):  # noqa: N802 - the client library's name
        self.opened = name
        return self.index


@pytest.fixture
def pinecone(monkeypatch):
    FakePinecone.instances = []
    FakePinecone.existing = []
    FakePinecone.fail_on = None
    FakePinecone.index_failure = None
    package = types.ModuleType("pinecone")
    package.ServerlessSpec = lambda **kwargs: ("spec", kwargs)
    grpc = types.ModuleType("pinecone.grpc")
    grpc.PineconeGRPC = FakePinecone
    monkeypatch.setitem(sys.modules, "pinecone", package)
    monkeypatch.setitem(sys.modules, "pinecone.grpc", grpc)
    return FakePinecone


def test_sentinel_key_keeps_the_store_closed(manager, pinecone, logs):
    trainer = make_trainer(manager)
    logs.clear()
    asyncio.run(trainer._init_pinecone())
    asyncio.run(trainer._init_pinecone())
    assert logs.messages() == ["Skipping Pinecone initialization (mock mode or no API key)"] * 2
    assert pinecone.instances == []
    assert trainer.get_pinecone_stats() == {
        "enabled": False,
        "initialized": False,
        "vectors_stored": 0,
        "index_name": None,
    }


def test_sentinel_is_a_module_setting(manager, pinecone, monkeypatch):
    assert qt.PINECONE_DISABLED_KEY == "ttgi-ztk"
    monkeypatch.setattr(qt, "PINECONE_DISABLED_KEY", "offline")
    trainer = make_trainer(manager)
    asyncio.run(trainer._init_pinecone())
    assert trainer._pinecone_initialized
    closed = make_trainer(manager, pinecone_api_key="offline")
    asyncio.run(closed._init_pinecone())
    assert not closed._pinecone_initialized


# A key with a blank is refused when the configuration is made (see the configuration's tests).
@pytest.mark.parametrize("key", ["Ttgi-Ztk", "ttgi-ztk-2"])
def test_near_sentinel_keys_are_real_keys(manager, pinecone, key):
    trainer = make_trainer(manager, pinecone_api_key=key)
    asyncio.run(trainer._init_pinecone())
    assert pinecone.instances[0].api_key == key


def test_missing_library_warns_even_without_a_key(manager, monkeypatch, logs):
    monkeypatch.setitem(sys.modules, "pinecone", None)
    trainer = make_trainer(manager, pinecone_api_key="")
    logs.clear()
    asyncio.run(trainer._init_pinecone())
    assert logs.messages() == ["Pinecone package not installed. Checkpointing to Pinecone disabled."]


def test_opening_creates_the_index(manager, pinecone, logs):
    trainer = make_trainer(
        manager, pinecone_api_key="pk-1", pinecone_environment="eu-west-1", pinecone_index_name="runs"
    )
    logs.clear()
    asyncio.run(trainer._init_pinecone())
    client = pinecone.instances[0]
    assert client.created == [
        {
            "name": "runs",
            "dimension": 768,
            "metric": "cosine",
            "spec": ("spec", {"cloud": "aws", "region": "eu-west-1"}),
        }
    ]
    assert client.opened == "runs" and trainer._pinecone_index is client.index
    assert trainer._pinecone_client is client
    assert logs.messages() == [
        "Creating Pinecone index: runs",
        "Pinecone index 'runs' created successfully",
        "Pinecone connection established for model checkpointing and vector storage",
    ]
    assert trainer.get_pinecone_stats() == {
        "enabled": True,
        "initialized": True,
        "vectors_stored": 0,
        "index_name": "runs",
    }


def test_existing_index_is_used(manager, pinecone, logs):
    pinecone.existing = ["other", "quantum-ml-training"]
    trainer = make_trainer(manager, pinecone_api_key="pk-1")
    logs.clear()
    asyncio.run(trainer._init_pinecone())
    assert pinecone.instances[0].created == []
    assert "Using existing Pinecone index: quantum-ml-training" in logs.messages()


def test_failed_opening_hides_the_key(manager, pinecone, logs):
    pinecone.fail_on = "client"
    trainer = make_trainer(manager, pinecone_api_key="pk-secret-42")
    logs.clear()
    asyncio.run(trainer._init_pinecone())
    assert logs.messages() == ["Failed to initialize Pinecone: invalid key ***. Continuing without Pinecone."]
    assert not trainer._pinecone_initialized


def test_records_written_during_training(manager, model, pinecone, logs):
    trainer = make_trainer(
        manager, pinecone_api_key="pk-1", epochs=1, gradient_method="spsa", shots_per_circuit=20
    )
    x = np.arange(24, dtype=float).reshape(6, 4) / 24
    y = np.arange(6, dtype=float)

    class Loader:
        async def __aiter__(self):
            yield x[:3], y[:3]
            yield x[3:], y[3:]

    asyncio.run(trainer.train(model, Loader()))
    writes = pinecone.instances[0].index.writes
    assert len(writes) == 2 and trainer._training_vectors_stored == 6
    record = writes[1][2]
    assert record["id"] == "train_e0_b2_s2"
    assert record["metadata"] == {
        "epoch": 0,
        "batch": 2,
        "sample_idx": 2,
        "label": "5.0",
        "type": "training_data",
    }
    assert record["values"] == x[5].tolist() + [0.0] * 764
    assert writes[0][0]["id"] == "train_e0_b1_s0"
    # A second run reuses the open store without logging again.
    logs.clear()
    logs.clear()
    asyncio.run(trainer._init_pinecone())
    assert logs.messages() == [] and len(pinecone.instances) == 1


@pytest.mark.parametrize(
    "sample, target, values, label",
    [
        (np.arange(784.0).reshape(28, 28), np.array([1.0]), list(range(768)), "[1.0]"),
        (np.ones(768), 1.0, [1.0] * 768, "1.0"),
    ],
)
def test_record_vectors_and_labels(manager, pinecone, sample, target, values, label):
    trainer = make_trainer(manager, pinecone_api_key="pk-1")
    asyncio.run(trainer._init_pinecone())
    asyncio.run(trainer._store_training_batch_to_pinecone(np.array([sample]), [target], 1, 3))
    record = pinecone.instances[0].index.writes[0][0]
    assert record["values"] == values and record["metadata"]["label"] == label
    assert record["id"] == "train_e1_b3_s0"


def test_failed_writes_are_logged_and_dropped(manager, pinecone, logs):
    pinecone.index_failure = RuntimeError("rejected key pk-secret-42")
    trainer = make_trainer(manager, pinecone_api_key="pk-secret-42")
    asyncio.run(trainer._init_pinecone())
    logs.clear()
    asyncio.run(trainer._store_training_batch_to_pinecone(np.ones((2, 3)), np.ones(2), 0, 1))
    asyncio.run(trainer._store_training_batch_to_pinecone([[1.0, 2.0]], [1.0], 0, 2))
    assert trainer._training_vectors_stored == 0 and trainer._enable_vector_storage
    logged = logs.messages()
    assert logged[0] == "Failed to store training vectors to Pinecone: rejected key ***"
    assert logged[1].startswith("Failed to store training vectors to Pinecone:")


def test_empty_batch_sends_nothing(manager, pinecone):
    trainer = make_trainer(manager, pinecone_api_key="pk-1")
    asyncio.run(trainer._init_pinecone())
    asyncio.run(trainer._store_training_batch_to_pinecone(np.zeros((0, 3)), np.zeros(0), 0, 1))
    assert pinecone.instances[0].index.writes == []


# -- dataset loading ----------------------------------------------------------------------------


@pytest.fixture
def loads(monkeypatch):
    calls: list = []

    def load(config):
        calls.append(config)
        return types.SimpleNamespace(x_train=np.zeros((100, 4)), y_train=np.zeros(100))

    monkeypatch.setattr(DatasetLoader, "load", staticmethod(load))
    return calls


@pytest.mark.parametrize(
    "source, member",
    [("Keras", "KERAS"), ("KERAS", "KERAS"), ("Local", "LOCAL_FILES"), ("backend_api", "BACKEND_API")],
)
def test_dataset_source_keys(manager, loads, logs, source, member):
    trainer = make_trainer(manager, dataset_source=source, dataset_name="toy")
    logs.clear()
    dataset = trainer.load_dataset()
    config = loads[0]
    assert config.source is DatasetSource[member] and config.name == "toy" and config.source_params == {}
    assert trainer.dataset_loader is dataset
    value = DatasetSource[member].value
    assert logs.messages() == [
        f"Loaded dataset 'toy' from {value}: x_train shape=(100, 4), y_train shape=(100,)"
    ]


@pytest.mark.parametrize("source", ["local_files", ""])
def test_invalid_dataset_source(manager, loads, logs, source):
    trainer = make_trainer(manager, dataset_source=source)
    expected = (
        f"Invalid dataset_source: {source}. Must be one of: ['keras', 'huggingface', 'backend_api', 'local']"
    )
    with pytest.raises(ValueError) as raised:
        trainer.load_dataset()
    assert str(raised.value) == expected
    assert logs.messages(logging.ERROR) == [f"Failed to load dataset: {expected}"] and loads == []


def test_dataset_settings_and_caller_config(manager, loads, logs):
    trainer = make_trainer(manager)
    with pytest.raises(ValueError, match="No dataset_source"):
        trainer.load_dataset()
    assert logs.messages(logging.ERROR) == [
        "Failed to load dataset: No dataset_source specified in training config"
    ]
    own = DatasetConfig(name="mine", source=DatasetSource.HUGGINGFACE)
    first = trainer.load_dataset(own)
    assert loads == [own] and trainer.dataset_loader is first
    params = {"path": "x.npz"}
    trainer.config.dataset_source, trainer.config.dataset_params = "local", params
    trainer.load_dataset(dataset_config=None)
    assert loads[-1].source_params is params
    with pytest.raises(TypeError):
        trainer.load_dataset(own, own)


def test_failing_load_keeps_the_previous_data_set(manager, monkeypatch, logs):
    trainer = make_trainer(manager, dataset_source="backend_api", dataset_params={"api_key": "svc-key-7"})
    trainer.dataset_loader = "previous"

    def load(config):
        raise RuntimeError(f"401 for key {config.source_params['api_key']}")

    monkeypatch.setattr(DatasetLoader, "load", staticmethod(load))
    with pytest.raises(RuntimeError, match="svc-key-7"):
        trainer.load_dataset()
    assert logs.messages(logging.ERROR) == ["Failed to load dataset: 401 for key ***"]
    assert trainer.dataset_loader == "previous"


def test_import_errors_report_the_missing_layer(manager, monkeypatch, logs):
    trainer = make_trainer(manager, dataset_source="keras", dataset_name="mnist")
    # Loaded submodules (an earlier TensorFlow import, another test) would still import without
    # their parent, so hide them all along with the data set's own module.
    loaded = {name for name in sys.modules if name == "keras" or name.startswith("keras.")}
    for name in loaded | {"keras", "keras.datasets", "keras.datasets.mnist"}:
        monkeypatch.setitem(sys.modules, name, None)
    with pytest.raises(ImportError):
        trainer.load_dataset()
    assert logs.messages(logging.ERROR) == ["Data management layer not available. Cannot load dataset."]
    logs.clear()
    monkeypatch.setitem(sys.modules, "orvessa.data", None)
    monkeypatch.delattr(sys.modules["orvessa"], "data")
    with pytest.raises(ImportError):
        trainer.load_dataset()
    assert logs.messages(logging.ERROR) == ["Data management layer not available. Cannot load dataset."]


def test_local_file_through_the_trainer(manager, tmp_path):
    path = Path(tmp_path) / "set.npz"
    np.savez(path, x=np.ones((10, 4)), y=np.arange(10))
    trainer = make_trainer(
        manager, dataset_source="local", dataset_name="set", dataset_params={"path": str(path)}
    )
    dataset = trainer.load_dataset()
    assert dataset.x_train.shape == (10, 4) and trainer.dataset_loader is dataset
