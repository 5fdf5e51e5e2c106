"""Training end to end on the mock backend, with every gradient method, and resuming from a checkpoint."""

from __future__ import annotations

import asyncio
import csv
import json
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from orvessa.backends.backend_manager import create_default_backend_manager
from orvessa.ml.callbacks import Callback, CSVLogger, ModelCheckpoint
from orvessa.ml.quantum_trainer import QuantumModel, QuantumTrainer, TrainingConfig


class ArrayLoader:
    def __init__(self, x, y, batch_size: int) -> None:
        self.x, self.y, self.batch_size = x, y, batch_size

    async def __aiter__(self):
        for start in range(0, len(self.x), self.batch_size):
            yield self.x[start : start + self.batch_size], self.y[start : start + self.batch_size]


class EpochCounter(Callback):
    def __init__(self) -> None:
        self.ended: list[int] = []
        self.finished = False

    def on_epoch_end(self, epoch, logs=None):
        self.ended.append(epoch)

    def on_train_end(self, logs=None):
        self.finished = True


def toy_data(n: int = 6):
    rng = np.random.default_rng(11)
    x = rng.random((n, 3))
    y = np.stack([np.cos(np.pi * x[:, 0]), np.cos(np.pi * x[:, 1])], axis=1)
    return x, y


def config_for(tmp_path, method: str, **settings) -> TrainingConfig:
    return TrainingConfig(
        pinecone_api_key="ttgi-ztk",
        gradient_method=method,
        learning_rate=0.05,
        epochs=3,
        shots_per_circuit=64,
        checkpoint_interval=1,
        checkpoint_directory=str(tmp_path / "checkpoints"),
        performance_log_dir=str(tmp_path / "performance"),
        log_interval=2,
        lr_scheduler="exponential",
        lr_scheduler_params={"gamma": 0.9},
        enable_early_stopping=True,
        early_stopping_patience=5,
        **settings,
    )


@pytest.mark.parametrize(
    "method, hardware_efficient",
    [
        ("spsa_subsampled", False),
        ("spsa_parallel", True),
        ("spsa", False),
        ("adaptive", False),
        ("parameter_shift", True),
    ],
)
def test_train_and_resume(tmp_path, method, hardware_efficient):
    np.random.seed(5)
    manager = create_default_backend_manager()
    counter = EpochCounter()
    csv_path = tmp_path / "log.csv"
    callbacks = [
        counter,
        CSVLogger(str(csv_path)),
        ModelCheckpoint(str(tmp_path / "best.pkl"), save_best_only=True, verbose=False),
    ]
    config = config_for(tmp_path, method, callbacks=callbacks)
    trainer = QuantumTrainer(config, manager)
    model = QuantumModel(3, 3, 2, manager.get_backend(), depth=1, hardware_efficient=hardware_efficient)
    start = model.quantum_layer.parameters.copy()
    x, y = toy_data()

    asyncio.run(trainer.train(model, ArrayLoader(x, y, 3), ArrayLoader(x[:2], y[:2], 2)))

    history = trainer.get_training_history()
    assert [m.epoch for m in history] == [0, 1, 2] and counter.ended == [0, 1, 2] and counter.finished
    assert all(m.n_circuit_executions > 0 and np.isfinite(m.loss) for m in history)
    assert [round(m.learning_rate, 6) for m in history] == [0.05, 0.045, 0.0405]
    assert not np.allclose(model.quantum_layer.parameters, start)
    assert trainer.optimizer_state["t"] == 6
    rows = list(csv.DictReader(csv_path.open()))
    assert [row["epoch"] for row in rows] == ["0", "1", "2"] and "val_loss" in rows[0]
    assert (tmp_path / "best.pkl").exists()
    assert (tmp_path / "performance" / "batch_metrics.json").exists()
    checkpoint = tmp_path / "checkpoints" / "checkpoint_epoch_2.json"
    assert json.loads(checkpoint.read_text())["optimizer_state"]["t"] == 6

    # A new trainer and model pick up where the checkpoint left off and keep training.
    resumed_model = QuantumModel(
        3, 3, 2, manager.get_backend(), depth=1, hardware_efficient=hardware_efficient
    )
    resumed = QuantumTrainer(config_for(tmp_path, method), manager)
    asyncio.run(resumed.load_checkpoint(str(checkpoint), resumed_model))
    np.testing.assert_array_equal(resumed_model.quantum_layer.parameters, model.quantum_layer.parameters)
    assert resumed.current_epoch == 2
    np.testing.assert_array_equal(resumed.optimizer_state["m"], trainer.optimizer_state["m"])
    asyncio.run(resumed.train(resumed_model, ArrayLoader(x, y, 3), epochs=1))
    assert resumed.optimizer_state["t"] == 8 and resumed.current_epoch == 0
    assert not np.array_equal(resumed_model.quantum_layer.parameters, model.quantum_layer.parameters)


def test_example_script_runs(tmp_path):
    script = Path(__file__).resolve().parents[2] / "examples" / "train_classifier.py"
    completed = subprocess.run(
        [sys.executable, str(script), "--epochs", "2", "--output-dir", str(tmp_path)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert completed.returncode == 0, completed.stderr
    assert "Trained 2 epochs" in completed.stdout and str(tmp_path) in completed.stdout
    assert (tmp_path / "training_log.csv").exists() and (
        tmp_path / "checkpoints" / "checkpoint_epoch_1.json"
    ).exists()
    assert "Training complete!" in (tmp_path / "training.log").read_text()
