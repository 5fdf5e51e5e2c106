"""Fail-soft MLflow facade: experiments, runs and logging that never end the caller's program.

The kit is imported when a tracker is built, never when this module loads; without it the tracker
runs in mock mode, where every run and logging operation returns quietly. With the kit, its request
time-out and retries are bounded (unless the environment sets them), so a tracking server that
cannot be reached costs at most about twenty seconds and leaves a tracker without an experiment.
The store addresses may carry credentials: the configuration's text form, the log lines and logged
errors mask them, and the kit's console links, which would show them, are switched off.
"""

from __future__ import annotations

import importlib
import logging
import numbers
from dataclasses import dataclass, field
from typing import Any

from orvessa._checks import as_int, checked, type_error
from orvessa._redact import redact_url, redact_userinfo, redacted_repr

from ._mlflow_settings import bound_requests, hide_run_links

__all__ = ["MLflowConfig", "MLflowTracker"]

logger = logging.getLogger(__name__)

_BYTES_PER_GIB = 2**30
_ADDRESS_FIELDS = ("tracking_uri", "registry_uri", "artifact_location")


@dataclass
class MLflowConfig:
    """Where and how the tracker records: store addresses, experiment, run defaults and tags."""

    tracking_uri: str = "./mlruns"
    experiment_name: str = "quantum_ml"
    registry_uri: str | None = None
    artifact_location: str | None = None
    run_name_prefix: str = "run"
    auto_log_models: bool = False
    log_system_metrics: bool = True
    tags: dict[str, str] = field(default_factory=dict)

    def __repr__(self) -> str:
        # The store addresses may carry credentials; the text form never shows them.
        return redacted_repr(self, _ADDRESS_FIELDS)


def _metric_value(value: Any) -> float:
    """A metric value: any number or object with a float conversion, text excluded."""
    if isinstance(value, numbers.Real):
        return float(value)
    if not isinstance(value, str | bytes) and hasattr(type(value), "__float__"):
        try:
            return float(value)
        except (TypeError, ValueError):
            pass
    raise type_error("value", "float", value)


def _optional_step(step: Any) -> int | None:
    return None if step is None else as_int(step, "step")


class MLflowTracker:
    """Opens runs on an MLflow store and logs to the open run; failures are logged, not raised."""

    def __init__(self, config: MLflowConfig | None = None) -> None:
        self.config = config if config else MLflowConfig()
        self.experiment: Any = None
        self.active_run: Any = None
        self.run_id: str | None = None
        try:
            self.mlflow: Any = importlib.import_module("mlflow")
        except ImportError:
            logger.warning(
                "MLflow not available. Install with: pip install mlflow\nTracker will run in mock mode."
            )
            self.mlflow = None
            self.mlflow_available = False
            return
        self.mlflow_available = True
        bound_requests()
        hide_run_links(*(getattr(self.config, name) for name in _ADDRESS_FIELDS))
        self.mlflow.set_tracking_uri(self.config.tracking_uri)
        if isinstance(self.config.registry_uri, str) and self.config.registry_uri:
            self.mlflow.set_registry_uri(self.config.registry_uri)
        self.experiment = self._get_or_create_experiment()
        logger.info(
            "MLflow tracker initialized: experiment='%s', tracking_uri='%s'",
            self.config.experiment_name,
            redact_url(self.config.tracking_uri),
        )

    def _error_text(self, error: BaseException) -> str:
        """The error's text with any credentials of the configured store addresses masked."""
        return redact_userinfo(str(error), (getattr(self.config, name) for name in _ADDRESS_FIELDS))

    def _get_or_create_experiment(self) -> Any:
        if not self.mlflow_available:
            return None
        name = self.config.experiment_name
        try:
            experiment = self.mlflow.get_experiment_by_name(name)
            if experiment is None:
                experiment_id = self.mlflow.create_experiment(
                    name=name,
                    artifact_location=self.config.artifact_location,
                    tags=self.config.tags,
                )
                experiment = self.mlflow.get_experiment(experiment_id)
                logger.info("Created new MLflow experiment: %s", name)
            else:
                logger.info("Using existing MLflow experiment: %s", name)
            return experiment
        except Exception as error:
            logger.error("Failed to get/create experiment: %s", self._error_text(error))
            return None

    @checked(run_name=(str, None), tags=(dict, None), nested=bool)
    def start_run(
        self, run_name: str | None = None, tags: dict[str, str] | None = None, nested: bool = False
    ) -> str | None:
        """Starts a run with the configured tags merged with ``tags``; returns its id or None."""
        if not self.mlflow_available:
            logger.warning("MLflow not available, cannot start run")
            return None
        try:
            run_tags = dict(self.config.tags)
            if tags:
                run_tags.update(tags)
            if self.experiment is None:
                raise RuntimeError("no MLflow experiment is available")
            self.active_run = self.mlflow.start_run(
                experiment_id=self.experiment.experiment_id,
                run_name=run_name,
                tags=run_tags,
                nested=nested,
            )
            self.run_id = self.active_run.info.run_id
            logger.info("Started MLflow run: %s", run_name if run_name else self.run_id)
            if self.config.log_system_metrics:
                self._log_system_info()
            return self.run_id
        except Exception as error:
            logger.error("Failed to start run: %s", self._error_text(error))
            return None

    @checked(status=str)
    def end_run(self, status: str = "FINISHED") -> None:
        if not self.mlflow_available or self.active_run is None:
            return
        try:
            self.mlflow.end_run(status=status)
            logger.info("Ended MLflow run: %s with status %s", self.run_id, status)
            self.active_run = None
            self.run_id = None
        except Exception as error:
            logger.error("Failed to end run: %s", self._error_text(error))

    def _log_system_info(self) -> None:
        """Tags the run with the operating system, interpreter, processor count and memory size."""
        if not self.mlflow_available or self.active_run is None:
            return
        try:
            import platform

            import psutil

            system_tags = {
                "system": platform.system(),
                "python_version": platform.python_version(),
                "cpu_count": str(psutil.cpu_count()),
                "memory_gb": f"{psutil.virtual_memory().total / _BYTES_PER_GIB:.1f}",
            }
        except Exception as error:
            logger.debug("Could not log system info: %s", self._error_text(error))
            return
        self.set_tags(system_tags)

    def get_run_id(self) -> str | None:
        return self.run_id

    def get_experiment_id(self) -> str | None:
        return self.experiment.experiment_id if self.experiment is not None else None

    @property
    def is_active(self) -> bool:
        return self.active_run is not None

    def __enter__(self) -> MLflowTracker:
        self.start_run()
        return self

    def __exit__(self, exc_type: Any, exc_val: Any, exc_tb: Any) -> None:
        self.end_run(status="FAILED" if exc_type is not None else "FINISHED")

    # Logging operations: silent without the kit or an open run; kit failures are logged.

    def _holds_run(self) -> bool:
        return bool(self.mlflow_available) and self.active_run is not None

    @checked(key=str)
    def log_param(self, key: str, value: Any) -> None:
        if not self._holds_run():
            return
        try:
            self.mlflow.log_param(key, value)
        except Exception as error:
            logger.error("Failed to log parameter %s: %s", key, self._error_text(error))

    @checked(params=dict)
    def log_params(self, params: dict[str, Any]) -> None:
        if not self._holds_run():
            return
        try:
            self.mlflow.log_params(params)
            logger.debug("Logged %d parameters", len(params))
        except Exception as error:
            logger.error("Failed to log parameters: %s", self._error_text(error))

    @checked(key=str)
    def log_metric(self, key: str, value: float, step: int | None = None) -> None:
        value = _metric_value(value)
        step = _optional_step(step)
        if not self._holds_run():
            return
        try:
            self.mlflow.log_metric(key, value, step=step)
        except Exception as error:
            logger.error("Failed to log metric %s: %s", key, self._error_text(error))

    @checked(metrics=dict, step=(int, None))
    def log_metrics(self, metrics: dict[str, float], step: int | None = None) -> None:
        if not self._holds_run():
            return
        try:
            self.mlflow.log_metrics(metrics, step=step)
            logger.debug("Logged %d metrics at step %s", len(metrics), step)
        except Exception as error:
            logger.error("Failed to log metrics: %s", self._error_text(error))

    @checked(local_path=str, artifact_path=(str, None))
    def log_artifact(self, local_path: str, artifact_path: str | None = None) -> None:
        if not self._holds_run():
            return
        try:
            self.mlflow.log_artifact(local_path, artifact_path)
            logger.info("Logged artifact: %s", local_path)
        except Exception as error:
            logger.error("Failed to log artifact %s: %s", local_path, self._error_text(error))

    @checked(local_dir=str, artifact_path=(str, None))
    def log_artifacts(self, local_dir: str, artifact_path: str | None = None) -> None:
        if not self._holds_run():
            return
        try:
            self.mlflow.log_artifacts(local_dir, artifact_path)
            logger.info("Logged artifacts from directory: %s", local_dir)
        except Exception as error:
            logger.error("Failed to log artifacts from %s: %s", local_dir, self._error_text(error))

    @checked(artifact_path=str, registered_model_name=(str, None))
    def log_model(
        self, model: Any, artifact_path: str = "model", registered_model_name: str | None = None
    ) -> None:
        if not self._holds_run():
            return
        try:
            pyfunc = importlib.import_module("mlflow.pyfunc")
            pyfunc.log_model(
                artifact_path=artifact_path,
                python_model=model,
                registered_model_name=registered_model_name,
            )
            logger.info("Logged model to %s", artifact_path)
        except Exception as error:
            logger.error("Failed to log model: %s", self._error_text(error))

    @checked(artifact_file=str)
    def log_figure(self, figure: Any, artifact_file: str) -> None:
        if not self._holds_run():
            return
        try:
            self.mlflow.log_figure(figure, artifact_file)
            logger.info("Logged figure: %s", artifact_file)
        except Exception as error:
            logger.error("Failed to log figure: %s", self._error_text(error))

    @checked(dictionary=dict, artifact_file=str)
    def log_dict(self, dictionary: dict[str, Any], artifact_file: str) -> None:
        if not self._holds_run():
            return
        try:
            self.mlflow.log_dict(dictionary, artifact_file)
            logger.info("Logged dictionary: %s", artifact_file)
        except Exception as error:
            logger.error("Failed to log dictionary: %s", self._error_text(error))

    @checked(key=str, value=str)
    def set_tag(self, key: str, value: str) -> None:
        if not self._holds_run():
            return
        try:
            self.mlflow.set_tag(key, value)
        except Exception as error:
            logger.error("Failed to set tag %s: %s", key, self._error_text(error))

    @checked(tags=dict)
    def set_tags(self, tags: dict[str, Any]) -> None:
        if not self._holds_run():
            return
        try:
            self.mlflow.set_tags(tags)
            logger.debug("Set %d tags", len(tags))
        except Exception as error:
            logger.error("Failed to set tags: %s", self._error_text(error))
