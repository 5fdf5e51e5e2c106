"""Training callbacks: the ``Callback`` base, the ``CallbackList`` dispatcher, the ready-made
checkpoint, CSV, learning-rate, progress, TensorBoard, MLflow and W&B callbacks, and
``create_callback``.

The tracking kits are imported by the constructor of the callback that needs one; without its kit
a callback logs one warning and does nothing, and training goes on.
"""

from __future__ import annotations

import csv
import logging
import os
import pickle
import secrets
import string
import tempfile
import time
from abc import ABC
from typing import Any

import numpy as np

from orvessa._checks import as_text, at_least, checked, setting
from orvessa._redact import redact_url

logger = logging.getLogger(__name__)

__all__ = [
    "Callback",
    "CallbackList",
    "ModelCheckpoint",
    "CSVLogger",
    "LearningRateLogger",
    "ProgressCallback",
    "TensorBoardCallback",
    "MLflowCallback",
    "WandBCallback",
    "create_callback",
]

_LOGS = (dict, None)


def _numeric_entries(logs: dict[str, Any]) -> dict[str, Any]:
    """Entries other than "model" whose value is a built-in int or float (or derives from one)."""
    return {k: v for k, v in logs.items() if k != "model" and isinstance(v, (int, float))}


class Callback(ABC):  # noqa: B024 - abstract in form only: a plain Callback is a valid do-nothing callback
    """Base of all callbacks; every hook does nothing unless a subclass replaces it."""

    @checked(logs=_LOGS)
    def on_train_begin(self, logs: dict[str, Any] | None = None) -> None:
        return None

    @checked(logs=_LOGS)
    def on_train_end(self, logs: dict[str, Any] | None = None) -> None:
        return None

    @checked(epoch=int, logs=_LOGS)
    def on_epoch_begin(self, epoch: int, logs: dict[str, Any] | None = None) -> None:
        return None

    @checked(epoch=int, logs=_LOGS)
    def on_epoch_end(self, epoch: int, logs: dict[str, Any] | None = None) -> None:
        return None

    @checked(batch=int, logs=_LOGS)
    def on_batch_begin(self, batch: int, logs: dict[str, Any] | None = None) -> None:
        return None

    @checked(batch=int, logs=_LOGS)
    def on_batch_end(self, batch: int, logs: dict[str, Any] | None = None) -> None:
        return None


class CallbackList:
    """Calls each hook on every callback in list order; a callback's exception ends the pass."""

    @checked(callbacks=(list, None))
    def __init__(self, callbacks: list[Any] | None = None) -> None:
        # A non-empty list is shared with the caller, so later additions on either side are seen.
        self.callbacks = callbacks if callbacks else []

    def append(self, callback: Any) -> None:
        self.callbacks.append(callback)

    def _dispatch(self, hook: str, logs: dict[str, Any] | None, *number: int) -> None:
        logs = logs if logs else {}
        # Iterates the live list: a callback appended during the pass is called in it too.
        for callback in self.callbacks:
            getattr(callback, hook)(*number, logs)

    @checked(logs=_LOGS)
    def on_train_begin(self, logs: dict[str, Any] | None = None) -> None:
        self._dispatch("on_train_begin", logs)

    @checked(logs=_LOGS)
    def on_train_end(self, logs: dict[str, Any] | None = None) -> None:
        self._dispatch("on_train_end", logs)

    @checked(epoch=int, logs=_LOGS)
    def on_epoch_begin(self, epoch: int, logs: dict[str, Any] | None = None) -> None:
        self._dispatch("on_epoch_begin", logs, epoch)

    @checked(epoch=int, logs=_LOGS)
    def on_epoch_end(self, epoch: int, logs: dict[str, Any] | None = None) -> None:
        self._dispatch("on_epoch_end", logs, epoch)

    @checked(batch=int, logs=_LOGS)
    def on_batch_begin(self, batch: int, logs: dict[str, Any] | None = None) -> None:
        self._dispatch("on_batch_begin", logs, batch)

    @checked(batch=int, logs=_LOGS)
    def on_batch_end(self, batch: int, logs: dict[str, Any] | None = None) -> None:
        self._dispatch("on_batch_end", logs, batch)


# --- model checkpoint -----------------------------------------------------------------------------


def _has_placeholder(template: str) -> bool:
    return any(field is not None for _, field, _, _ in string.Formatter().parse(template))


class ModelCheckpoint(Callback):
    """Pickles the model (or its weights) at epoch ends, every epoch or on improvement only.

    The path template is filled with the epoch and the logs at save time, its directory included.
    A save goes to a temporary file beside the target that then replaces it, so a failed save
    leaves the previous checkpoint whole; the best value moves only once a save succeeded.
    """

    @checked(
        filepath=str,
        monitor=str,
        mode=str,
        save_best_only=bool,
        save_weights_only=bool,
        verbose=bool,
    )
    def __init__(
        self,
        filepath: str,
        monitor: str = "val_loss",
        mode: str = "min",
        save_best_only: bool = False,
        save_weights_only: bool = False,
        verbose: bool = True,
    ) -> None:
        super().__init__()
        if mode not in ("min", "max"):
            raise ValueError(f"Mode must be 'min' or 'max', got: {mode}")
        self.filepath = filepath
        self.monitor = monitor
        self.mode = mode
        self.save_best_only = save_best_only
        self.save_weights_only = save_weights_only
        self.verbose = verbose
        directory = os.path.dirname(filepath)
        # A directory that names a placeholder only exists once it is filled in, at save time.
        if directory and not _has_placeholder(directory):
            os.makedirs(directory.format(), exist_ok=True)
        if mode == "min":
            self.best_value = np.inf
            self.monitor_op = np.less
        else:
            self.best_value = -np.inf
            self.monitor_op = np.greater
        logger.info("Initialized ModelCheckpoint: filepath=%s, monitor=%s, mode=%s", filepath, monitor, mode)

    @checked(epoch=int, logs=_LOGS)
    def on_epoch_end(self, epoch: int, logs: dict[str, Any] | None = None) -> None:
        logs = logs if logs else {}
        path = self.filepath.format(**{**logs, "epoch": epoch})
        current = logs.get(self.monitor)
        if current is None:
            if self.verbose:
                logger.warning(
                    "ModelCheckpoint: %s not found in logs. Available metrics: %s",
                    self.monitor,
                    list(logs.keys()),
                )
            return
        if self.save_best_only:
            if self.monitor_op(current, self.best_value):
                if self.verbose:
                    logger.info(
                        "Epoch %s: %s improved from %.5f to %.5f, saving model to %s",
                        epoch,
                        self.monitor,
                        self.best_value,
                        current,
                        path,
                    )
                if self._save_model(path, logs):
                    self.best_value = current
            elif self.verbose:
                logger.debug("Epoch %s: %s did not improve from %.5f", epoch, self.monitor, self.best_value)
            return
        if self.verbose:
            logger.info("Epoch %s: saving model to %s", epoch, path)
        self._save_model(path, logs)

    @checked(filepath=str, logs=dict)
    def _save_model(self, filepath: str, logs: dict[str, Any]) -> bool:
        """Saves as the weights-only flag asks; True when a checkpoint file was written."""
        model = logs.get("model")
        if model is None:
            logger.warning("No model found in logs to save")
            return False
        try:
            if self.save_weights_only:
                if not hasattr(model, "get_weights"):
                    logger.warning("Model does not have get_weights method")
                    return False
                self._save_weights(filepath, model.get_weights(), logs)
            else:
                self._save_full_model(filepath, model, logs)
        except Exception as error:
            logger.error("Error saving model: %s", error)
            return False
        return True

    @checked(filepath=str, logs=dict)
    def _save_full_model(self, filepath: str, model: Any, logs: dict[str, Any]) -> None:
        self._write_record(filepath, "model", model, logs)

    @checked(filepath=str, logs=dict)
    def _save_weights(self, filepath: str, weights: Any, logs: dict[str, Any]) -> None:
        self._write_record(filepath, "weights", weights, logs)

    def _write_record(self, filepath: str, key: str, value: Any, logs: dict[str, Any]) -> None:
        record = {
            key: value,
            "metrics": {k: v for k, v in logs.items() if k != "model"},
            "timestamp": time.time(),
        }
        directory = os.path.dirname(filepath)
        if directory:
            os.makedirs(directory, exist_ok=True)
        # The record goes to a new file beside the target, created like any other file (so the
        # umask, not a private temporary-file mode, sets its permissions), and replaces the target
        # only once it is complete.
        temporary = os.path.join(directory, f".{os.path.basename(filepath)}.{secrets.token_hex(8)}.tmp")
        created = False
        try:
            with open(temporary, "xb") as file:
                created = True
                pickle.dump(record, file)
            os.replace(temporary, filepath)
        except BaseException:
            if created and os.path.exists(temporary):
                os.unlink(temporary)
            raise


# --- CSV logger -----------------------------------------------------------------------------------


class CSVLogger(Callback):
    """Writes one flushed CSV row of the scalar log values per epoch.

    The columns are those of a run's first row. A scalar key that first appears later (as
    "val_loss" does when validation starts returning values) has no column: its value is left out
    of the file and one warning names it, instead of ending the run.
    """

    @checked(filename=str, separator=str, append=bool)
    def __init__(self, filename: str, separator: str = ",", append: bool = False) -> None:
        super().__init__()
        self.filename = filename
        self.separator = separator
        self.append = append
        self.writer: csv.DictWriter | None = None
        self.csv_file: Any = None
        self.keys: list[str] | None = None
        self._warned_keys: set[str] = set()
        directory = os.path.dirname(filename)
        if directory:
            os.makedirs(directory, exist_ok=True)
        logger.info("Initialized CSVLogger: filename=%s", filename)

    @checked(logs=_LOGS)
    def on_train_begin(self, logs: dict[str, Any] | None = None) -> None:
        # Each run gets its own file state: columns, header and writer. A file left open by a run
        # that never reached its end is closed first.
        if self.csv_file is not None and not self.csv_file.closed:
            self.csv_file.close()
        self.writer = None
        self.keys = None
        self._warned_keys = set()
        self.csv_file = open(self.filename, "a" if self.append else "w", newline="")  # noqa: SIM115

    @checked(epoch=int, logs=_LOGS)
    def on_epoch_end(self, epoch: int, logs: dict[str, Any] | None = None) -> None:
        logs = logs if logs else {}
        row: dict[str, Any] = {"epoch": epoch}
        for key, value in logs.items():
            if key != "model" and isinstance(value, (int, float, str)):
                row[key] = value
        if self.keys is None:
            self.keys = list(row.keys())
            self.writer = csv.DictWriter(
                self.csv_file, fieldnames=self.keys, delimiter=self.separator, extrasaction="ignore"
            )
            self.writer.writeheader()
        extra = [key for key in row if key not in self.keys and key not in self._warned_keys]
        if extra:
            self._warned_keys.update(extra)
            logger.warning(
                "CSVLogger: %s not among the columns %s of %s; these values are not written",
                extra,
                self.keys,
                self.filename,
            )
        self.writer.writerow(row)
        self.csv_file.flush()

    @checked(logs=_LOGS)
    def on_train_end(self, logs: dict[str, Any] | None = None) -> None:
        if self.csv_file is not None:
            self.csv_file.close()
            logger.info("Training log saved to %s", self.filename)


# --- learning-rate logger -------------------------------------------------------------------------


class LearningRateLogger(Callback):
    """Records the learning rate of every epoch ("lr", else "learning_rate")."""

    @checked(verbose=bool)
    def __init__(self, verbose: bool = True) -> None:
        super().__init__()
        self.verbose = verbose
        self.lr_history: list[dict[str, Any]] = []

    @checked(epoch=int, logs=_LOGS)
    def on_epoch_end(self, epoch: int, logs: dict[str, Any] | None = None) -> None:
        logs = logs if logs else {}
        lr = logs.get("lr")
        if not lr:
            lr = logs.get("learning_rate")
        if lr is None:
            return
        self.lr_history.append({"epoch": epoch, "lr": lr})
        if self.verbose:
            logger.info("Epoch %s: learning_rate = %s", epoch, format(lr, ".6e"))

    def get_lr_history(self) -> list[dict[str, Any]]:
        return self.lr_history


# --- progress -------------------------------------------------------------------------------------


class ProgressCallback(Callback):
    """Logs training start, a timed line for every ``print_freq``-th epoch, and the total time.

    ``verbose`` is read for its truth value (0 silences the lines).
    """

    # 0 would fail every epoch end with a division by zero; a negative one counts backwards.
    print_freq = setting(at_least(1))

    @checked(print_freq=int, metrics_to_display=(list, None), verbose=int)
    def __init__(
        self, print_freq: int = 1, metrics_to_display: list[str] | None = None, verbose: int = 1
    ) -> None:
        super().__init__()
        self.print_freq = print_freq
        self.metrics_to_display = metrics_to_display
        self.verbose = verbose
        self.start_time: float | None = None
        self.epoch_start_time: float | None = None

    @checked(logs=_LOGS)
    def on_train_begin(self, logs: dict[str, Any] | None = None) -> None:
        self.start_time = time.time()
        if self.verbose:
            logger.info("Training started")

    @checked(epoch=int, logs=_LOGS)
    def on_epoch_begin(self, epoch: int, logs: dict[str, Any] | None = None) -> None:
        self.epoch_start_time = time.time()

    @checked(epoch=int, logs=_LOGS)
    def on_epoch_end(self, epoch: int, logs: dict[str, Any] | None = None) -> None:
        logs = logs if logs else {}
        if epoch % self.print_freq != 0:
            return
        seconds = time.time() - self.epoch_start_time if self.epoch_start_time else 0
        shown = self.metrics_to_display
        parts = [
            f"{key}: {value:.6f}" if isinstance(value, float) else f"{key}: {value}"
            for key, value in logs.items()
            if key != "model" and (not shown or key in shown)
        ]
        if self.verbose:
            logger.info("Epoch %s - %.2fs - %s", epoch, seconds, " - ".join(parts))

    @checked(logs=_LOGS)
    def on_train_end(self, logs: dict[str, Any] | None = None) -> None:
        if self.verbose and self.start_time:
            logger.info("Training completed in %.2fs", time.time() - self.start_time)


# --- TensorBoard ----------------------------------------------------------------------------------


class TensorBoardCallback(Callback):
    """Writes the numeric epoch values as TensorBoard scalars, one series per key, step = epoch."""

    @checked(log_dir=str, write_graph=bool)
    def __init__(
        self, log_dir: str = "./logs", write_graph: bool = False, update_freq: Any = "epoch"
    ) -> None:
        super().__init__()
        self.log_dir = log_dir
        self.write_graph = write_graph
        self.update_freq = update_freq
        self.writer: Any = None
        try:
            from torch.utils.tensorboard import SummaryWriter
        except ImportError:
            logger.warning("TensorBoard not available. Install with: pip install tensorboard")
            self.tensorboard_available = False
        else:
            self.tensorboard_available = True
            self.SummaryWriter = SummaryWriter

    @checked(logs=_LOGS)
    def on_train_begin(self, logs: dict[str, Any] | None = None) -> None:
        if not self.tensorboard_available:
            return
        self.writer = self.SummaryWriter(self.log_dir)
        logger.info("TensorBoard logging to %s", redact_url(self.log_dir))  # a remote store may hold a login

    @checked(epoch=int, logs=_LOGS)
    def on_epoch_end(self, epoch: int, logs: dict[str, Any] | None = None) -> None:
        if not self.tensorboard_available or self.writer is None:
            return
        logs = logs if logs else {}
        for key, value in _numeric_entries(logs).items():
            self.writer.add_scalar(key, value, epoch)

    @checked(logs=_LOGS)
    def on_train_end(self, logs: dict[str, Any] | None = None) -> None:
        if self.writer is not None:
            self.writer.close()
            logger.info("TensorBoard writer closed")


# --- MLflow ---------------------------------------------------------------------------------------


class MLflowCallback(Callback):
    """Records the training run as an MLflow run: parameters once, numeric epoch values as metrics.

    MLflow's request time-out and retries are bounded unless the environment sets them, so an
    unreachable server fails the run's start within about twenty seconds; kit errors reach the
    caller as they are.
    """

    @checked(tracking_uri=(str, None), experiment_name=str, run_name=(str, None), log_models=bool)
    def __init__(
        self,
        tracking_uri: str | None = None,
        experiment_name: str = "quantum_ml",
        run_name: str | None = None,
        log_models: bool = False,
    ) -> None:
        super().__init__()
        self.tracking_uri = tracking_uri
        self.experiment_name = experiment_name
        self.run_name = run_name
        self.log_models = log_models
        self.run: Any = None
        try:
            import mlflow
        except ImportError:
            logger.warning("MLflow not available. Install with: pip install mlflow")
            self.mlflow_available = False
        else:
            from orvessa.ml.tracking._mlflow_settings import bound_requests, hide_run_links

            self.mlflow_available = True
            self.mlflow = mlflow
            # An unreachable server costs seconds, not minutes, and the kit's console links, which
            # show the tracking address whole, are switched off when it carries credentials.
            bound_requests()
            hide_run_links(tracking_uri, os.environ.get("MLFLOW_TRACKING_URI"))

    @checked(logs=_LOGS)
    def on_train_begin(self, logs: dict[str, Any] | None = None) -> None:
        if not self.mlflow_available:
            return
        logs = logs if logs else {}
        if self.tracking_uri:
            self.mlflow.set_tracking_uri(self.tracking_uri)
            logger.info("MLflow tracking URI: %s", redact_url(self.tracking_uri))
        self.mlflow.set_experiment(self.experiment_name)
        self.run = self.mlflow.start_run(run_name=self.run_name)
        params = logs.get("params", {})
        if params:
            self.mlflow.log_params(params)
        logger.info("MLflow run started: %s", self.run.info.run_id)

    @checked(epoch=int, logs=_LOGS)
    def on_epoch_end(self, epoch: int, logs: dict[str, Any] | None = None) -> None:
        if not self.mlflow_available or self.run is None:
            return
        logs = logs if logs else {}
        metrics = _numeric_entries(logs)
        if metrics:
            self.mlflow.log_metrics(metrics, step=epoch)

    @checked(logs=_LOGS)
    def on_train_end(self, logs: dict[str, Any] | None = None) -> None:
        if not self.mlflow_available or self.run is None:
            return
        if self.log_models and logs and logs.get("model"):
            self._log_model(logs["model"])
        self.mlflow.end_run()
        logger.info("MLflow run ended")

    def _log_model(self, model: Any) -> None:
        """Records the model object as the run artifact "model/model.pkl"."""
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "model.pkl")
            with open(path, "wb") as file:
                pickle.dump(model, file)
            self.mlflow.log_artifact(path, artifact_path="model")


# --- Weights & Biases -----------------------------------------------------------------------------


class WandBCallback(Callback):
    """Records the training run with W&B: configuration plus parameters, numeric epoch values."""

    @checked(project=str, entity=(str, None), name=(str, None), config=(dict, None))
    def __init__(
        self,
        project: str,
        entity: str | None = None,
        name: str | None = None,
        config: dict[str, Any] | None = None,
    ) -> None:
        super().__init__()
        self.project = project
        self.entity = entity
        self.name = name
        self.config = config if config else {}
        try:
            import wandb
        except ImportError:
            logger.warning("Weights & Biases not available. Install with: pip install wandb")
            self.wandb_available = False
        else:
            self.wandb_available = True
            self.wandb = wandb

    @checked(logs=_LOGS)
    def on_train_begin(self, logs: dict[str, Any] | None = None) -> None:
        if not self.wandb_available:
            return
        logs = logs if logs else {}
        # A "params" entry that is not a map fails here, before the kit is called.
        run_config = {**self.config, **logs.get("params", {})}
        self.wandb.init(project=self.project, entity=self.entity, name=self.name, config=run_config)
        logger.info("W&B run initialized: %s", self.wandb.run.name)

    @checked(epoch=int, logs=_LOGS)
    def on_epoch_end(self, epoch: int, logs: dict[str, Any] | None = None) -> None:
        if not self.wandb_available:
            return
        logs = logs if logs else {}
        values = _numeric_entries(logs)
        if not values:
            return
        values["epoch"] = epoch
        self.wandb.log(values)

    @checked(logs=_LOGS)
    def on_train_end(self, logs: dict[str, Any] | None = None) -> None:
        if not self.wandb_available:
            return
        self.wandb.finish()
        logger.info("W&B run finished")


# --- factory --------------------------------------------------------------------------------------

_CALLBACKS: dict[str, type[Callback]] = {
    "checkpoint": ModelCheckpoint,
    "csv": CSVLogger,
    "tensorboard": TensorBoardCallback,
    "mlflow": MLflowCallback,
    "wandb": WandBCallback,
    "progress": ProgressCallback,
    "lr_logger": LearningRateLogger,
}


def create_callback(callback_type: str, **kwargs: Any) -> Callback:
    """Builds a ready-made callback from its lower-case key; keywords go to its constructor."""
    callback_type = as_text(callback_type, "callback_type")
    cls = _CALLBACKS.get(callback_type)
    if cls is None:
        raise ValueError(f"Unsupported callback type: {callback_type}. Available types: {list(_CALLBACKS)}")
    return cls(**dict(kwargs))
