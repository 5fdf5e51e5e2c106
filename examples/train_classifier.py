"""Trains a small quantum classifier on the mock backend and shows where its files went.

A synthetic two-class data set (points in the unit square, labelled by which side of the diagonal
they lie on) is angle-encoded into a 3-qubit layer; the model's first output, a Pauli-Z expectation,
is fitted to +1 for one class and -1 for the other. The run uses a validation loader, a cosine
learning-rate schedule, early stopping, a CSV log, JSON checkpoints and the performance tracker.

The mock backend draws its outcomes without simulating the circuit, so the loss does not really
fall: the run shows the training machinery, not a learned classifier. Swap in a simulator or
hardware backend for real learning.

    python examples/train_classifier.py [--epochs 6] [--output-dir DIR]
"""

from __future__ import annotations

import argparse
import asyncio
import logging
import tempfile
import time
from pathlib import Path

import numpy as np

from orvessa.backends.backend_manager import create_default_backend_manager
from orvessa.ml.callbacks import Callback, CSVLogger, ModelCheckpoint


class ArrayLoader:
    """Asynchronous batches of (inputs, targets), reshuffled on every pass when asked."""

    def __init__(self, x: np.ndarray, y: np.ndarray, batch_size: int, shuffle: bool = False) -> None:
        self.x, self.y, self.batch_size, self.shuffle = x, y, batch_size, shuffle

    async def __aiter__(self):
        order = np.random.permutation(len(self.x)) if self.shuffle else np.arange(len(self.x))
        for start in range(0, len(order), self.batch_size):
            batch = order[start : start + self.batch_size]
            yield self.x[batch], self.y[batch]


class EpochSummary(Callback):
    """Prints one line per epoch."""

    def on_train_begin(self, logs=None):
        print(f"{'epoch':>5}  {'loss':>8}  {'val_loss':>8}  {'grad_norm':>9}  {'lr':>9}")

    def on_epoch_end(self, epoch, logs=None):
        logs = logs or {}
        val_loss = logs.get("val_loss")
        shown = f"{val_loss:8.4f}" if val_loss is not None else f"{'-':>8}"
        print(f"{epoch:>5}  {logs['loss']:8.4f}  {shown}  {logs['gradient_norm']:9.4f}  {logs['lr']:9.6f}")


def make_data(n: int) -> tuple[np.ndarray, np.ndarray]:
    """Points in the unit square; target +1 above the diagonal, -1 below (one target per sample)."""
    x = np.random.rand(n, 2)
    y = np.where(x[:, 1] > x[:, 0], 1.0, -1.0).reshape(-1, 1)
    return x, y


async def main(epochs: int, output_dir: Path) -> None:
    # Loading the trainer logs which optional component groups are missing; the log file set up
    # below receives those lines too.
    from orvessa.ml.quantum_trainer import (
        PINECONE_DISABLED_KEY,
        QuantumModel,
        QuantumTrainer,
        TrainingConfig,
    )

    np.random.seed(7)
    x_train, y_train = make_data(48)
    x_val, y_val = make_data(12)

    manager = create_default_backend_manager()
    backend = manager.get_backend()
    config = TrainingConfig(
        # This key keeps the optional vector store closed.
        pinecone_api_key=PINECONE_DISABLED_KEY,
        learning_rate=0.05,
        batch_size=8,
        epochs=epochs,
        shots_per_circuit=256,
        gradient_method="spsa_subsampled",
        checkpoint_interval=2,
        checkpoint_directory=str(output_dir / "checkpoints"),
        performance_log_dir=str(output_dir / "performance"),
        lr_scheduler="cosine",
        lr_scheduler_params={"T_max": epochs, "eta_min": 0.005},
        enable_early_stopping=True,
        early_stopping_patience=4,
        callbacks=[
            EpochSummary(),
            CSVLogger(str(output_dir / "training_log.csv")),
            ModelCheckpoint(str(output_dir / "best_model.pkl"), save_best_only=True, verbose=False),
        ],
    )
    trainer = QuantumTrainer(config, manager)
    model = QuantumModel(input_dim=2, n_qubits=3, output_dim=1, backend=backend, depth=2)

    started = time.perf_counter()
    await trainer.train(
        model,
        ArrayLoader(x_train, y_train, config.batch_size, shuffle=True),
        val_loader=ArrayLoader(x_val, y_val, config.batch_size),
    )
    elapsed = time.perf_counter() - started
    await manager.close_all()

    history = trainer.get_training_history()
    circuits = sum(record.n_circuit_executions for record in history)
    print(f"\nTrained {len(history)} epochs in {elapsed:.2f} s ({circuits} circuits on '{backend.name}').")
    if len(history) < epochs:
        print(
            f"Early stopping ended the run; best validation loss at epoch {trainer.early_stopping.best_epoch}."
        )
    print(f"Files written under {output_dir}:")
    for path in sorted(output_dir.rglob("*")):
        if path.is_file():
            print(f"  {path.relative_to(output_dir)}  ({path.stat().st_size} bytes)")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--epochs", type=int, default=6)
    parser.add_argument("--output-dir", type=Path, default=None, help="default: a new temporary directory")
    args = parser.parse_args()
    output = args.output_dir or Path(tempfile.mkdtemp(prefix="orvessa-train-"))
    output.mkdir(parents=True, exist_ok=True)
    logging.basicConfig(
        filename=output / "training.log",
        level=logging.INFO,
        format="%(asctime)s %(levelname)s %(name)s: %(message)s",
    )
    asyncio.run(main(args.epochs, output))
