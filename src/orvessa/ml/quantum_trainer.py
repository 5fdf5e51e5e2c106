"""Training orchestration: configuration, epoch record, model and the trainer.

The trainer fits the parameters of a model's quantum layer to data on the caller's event loop: per
batch it asks its gradient estimator for a loss and a gradient, clips the gradient, applies its own
Adam, SGD-with-momentum or plain step and writes the parameters back into the layer; per epoch it
moves the learning-rate schedule, validates, reports to the callbacks, consults early stopping and
writes JSON checkpoints. Training samples can be copied into a Pinecone vector index.
"""

from __future__ import annotations

import copy
import json
import logging
import math
import numbers
import os
import time
from dataclasses import dataclass, fields
from pathlib import Path
from typing import Any

import numpy as np

from .._atomic_write import replace_file
from .._checks import as_int, at_least, checked, exactly
from .._redact import check_secret, redact_text, redacted_params
from ..backends.backend_manager import BackendManager
from ._loss_slope import AffineLoss, affine_loss
from ._training_checks import (
    check_checkpoint_states,
    check_interval,
    check_rate,
    check_scheduled_rate,
    check_step_result,
    check_step_settings,
    check_training_settings,
)
from .adaptive_optimizer import AdaptiveGradientOptimizer
from .circuit_batch_manager import CircuitBatchManager
from .circuit_cache import QuantumCircuitCache
from .data_encoder import QuantumDataEncoder
from .gradient_computer import GradientResult, QuantumGradientComputer  # noqa: F401
from .performance_tracker import PerformanceTracker
from .quantum_layer import QuantumLayer
from .quantum_layer_v2 import HardwareEfficientQuantumLayer
from .spsa_gradient_estimator import SPSAGradientEstimator

logger = logging.getLogger(__name__)

V3_4_AVAILABLE = False
try:
    from .circuit_batch_manager_v3_4 import CircuitBatchManagerV34  # noqa: F401
    from .ionq_concurrent_client import IonQConcurrentClient  # noqa: F401
    from .ionq_native_gate_compiler import IonQNativeGateCompiler  # noqa: F401
    from .smart_circuit_cache import SmartCircuitCache  # noqa: F401

    V3_4_AVAILABLE = True
except ImportError:
    logger.warning("v3.4 components not available, using v3.3.1 fallback")

V4_0_AVAILABLE = False
try:
    from .multi_backend_orchestrator import MultiBackendOrchestrator  # noqa: F401, I001
    from .multi_backend_orchestrator import BackendConfig  # noqa: F401
    from .adaptive_circuit_optimizer import AdaptiveCircuitOptimizer  # noqa: F401
    from .adaptive_shot_allocator import AdaptiveShotAllocator  # noqa: F401
    from .natural_gradient_estimator import NaturalGradientEstimator  # noqa: F401

    V4_0_AVAILABLE = True
except ImportError:
    logger.warning("v4.0 components not available, using v3.4 fallback")

__all__ = [
    "PINECONE_DISABLED_KEY",
    "QuantumModel",
    "QuantumTrainer",
    "TrainingConfig",
    "TrainingMetrics",
    "V3_4_AVAILABLE",
    "V4_0_AVAILABLE",
]

# An API key of this value keeps the vector store closed (offline and mock runs).
PINECONE_DISABLED_KEY = "ttgi-ztk"

# Dimension of the vector index and length of every training vector written to it.
VECTOR_DIMENSION = 768

_SECRET_FIELDS = ("pinecone_api_key", "quantum_api_key")
_REDACTED = "***"

_DATASET_SOURCE_KEYS = {
    "keras": "KERAS",
    "huggingface": "HUGGINGFACE",
    "backend_api": "BACKEND_API",
    "local": "LOCAL_FILES",
}

# Entries a checkpoint must hold before it may change any state.
_CHECKPOINT_REQUIRED = ("epoch", "model_state", "optimizer_state")


def _redact(text: str, secrets: list[Any]) -> str:
    """The text with every non-empty secret masked in every form a message may print it (as given,
    or escaped as an error quoting it shows it), and the credentials of any address in it."""
    return redact_text(text, [secret for secret in secrets if isinstance(secret, str)])


def _model_outputs(model: Any, result: Any) -> Any:
    """The layer's outputs of a result, cut to the model's ``output_dim`` as ``forward`` cuts them."""
    outputs = model.quantum_layer._process_measurements(result)
    if len(outputs) != model.output_dim:
        outputs = outputs[: model.output_dim]
    return outputs


@dataclass(repr=False)
class TrainingConfig:
    """Every setting of a training run. Only ``pinecone_api_key`` is required.

    Many fields of the v3.4 and v4.0 groups are only stored; ``__post_init__`` turns the deprecated
    ``use_batch_api`` into ``use_concurrent_submission``, expands the enable-all switches and fills
    ``max_circuit_depth`` and ``base_shots``. The text form hides the two API keys and a pickle leaves
    them out; copies in memory keep them.
    """

    # Vector store and quantum service
    pinecone_api_key: str
    pinecone_environment: str = "us-east-1"
    pinecone_index_name: str = "quantum-ml-training"
    quantum_sdk: str = "mock"
    quantum_api_key: str | None = None
    quantum_target: str = "simulator"

    # Training, circuit and optimizer
    learning_rate: float = 0.01
    batch_size: int = 32
    epochs: int = 100
    n_qubits: int = 10
    circuit_depth: int = 4
    entanglement: str = "linear"
    optimizer: str = "adam"
    gradient_method: str = "spsa_subsampled"
    momentum: float = 0.9
    weight_decay: float = 0.0
    shots_per_circuit: int = 1000
    max_concurrent_circuits: int = 5
    use_gradient_clipping: bool = True
    gradient_clip_value: float = 1.0

    # Checkpoints, logging, batching, caching and SPSA
    checkpoint_interval: int = 10
    checkpoint_directory: str = "./checkpoints"
    log_interval: int = 10
    track_gradients: bool = True
    enable_circuit_cache: bool = True
    enable_batch_execution: bool = True
    enable_circuit_batching: bool = True
    cache_size: int = 1000
    batch_timeout: float = 60.0
    max_parallel_circuits: int = 50
    hardware_efficient_ansatz: bool = True
    spsa_c_initial: float = 0.1
    spsa_a_initial: float = 0.01
    gradient_subsample_size: int = 5
    batch_submission_timeout: float = 60.0
    enable_performance_tracking: bool = True
    performance_log_dir: str | None = None

    # v3.4 group
    use_concurrent_submission: bool = True
    use_batch_api: bool = True
    use_native_gates: bool = True
    enable_smart_caching: bool = True
    adaptive_batch_sizing: bool = False
    connection_pool_size: int = 5
    max_queue_wait_time: float = 120.0
    enable_all_v34_features: bool = False

    # v4.0 group
    enable_multi_backend: bool = False
    backend_configs: list[dict[str, Any]] | None = None
    adaptive_circuit_depth: bool = False
    circuit_depth_schedule: str = "exponential"
    min_circuit_depth: int = 2
    max_circuit_depth: int | None = None
    adaptive_shot_allocation: bool = False
    min_shots: int = 500
    max_shots: int = 2000
    base_shots: int | None = None
    use_natural_gradient: bool = False
    natural_gradient_regularization: float = 0.01
    qfim_cache_size: int = 100
    enable_circuit_optimization: bool = False
    gate_merging: bool = True
    identity_removal: bool = True
    entanglement_pruning: bool = True
    enable_all_v40_features: bool = False

    # Training control and data
    lr_scheduler: str | None = None
    lr_scheduler_params: dict[str, Any] | None = None
    enable_early_stopping: bool = False
    early_stopping_patience: int = 10
    early_stopping_min_delta: float = 0.0
    early_stopping_monitor: str = "val_loss"
    callbacks: list[Any] | None = None
    dataset_source: str | None = None
    dataset_name: str | None = None
    dataset_params: dict[str, Any] | None = None

    def __post_init__(self) -> None:
        if self.use_batch_api and not self.use_concurrent_submission:
            logger.warning(
                "use_batch_api is deprecated, use use_concurrent_submission instead. "
                "Setting use_concurrent_submission=True"
            )
            self.use_concurrent_submission = True

        v34_flags = (
            "use_concurrent_submission",
            "use_native_gates",
            "enable_smart_caching",
            "adaptive_batch_sizing",
            "enable_circuit_cache",
            "enable_batch_execution",
            "hardware_efficient_ansatz",
        )
        v40_flags = v34_flags + (
            "enable_multi_backend",
            "adaptive_circuit_depth",
            "adaptive_shot_allocation",
            "use_natural_gradient",
            "enable_circuit_optimization",
        )
        if self.enable_all_v40_features:
            for name in v40_flags:
                setattr(self, name, True)
            logger.info("All v4.0 features enabled for maximum performance")
        elif self.enable_all_v34_features:
            for name in v34_flags:
                setattr(self, name, True)
            logger.info("All v3.4 features enabled")

        if self.max_circuit_depth is None:
            self.max_circuit_depth = self.circuit_depth
        if self.base_shots is None:
            self.base_shots = self.shots_per_circuit
        # A key read from a file keeps its line break, which would fail every call to the service.
        for name in _SECRET_FIELDS:
            check_secret(getattr(self, name), name)

    def __repr__(self) -> str:
        parts = []
        for item in fields(self):
            value = getattr(self, item.name)
            shown = repr(_REDACTED) if item.name in _SECRET_FIELDS and value else repr(value)
            if item.name == "dataset_params" and isinstance(value, dict):
                shown = repr(redacted_params(value))  # the dataset service's key, token or address
            parts.append(f"{item.name}={shown}")
        return f"TrainingConfig({', '.join(parts)})"

    __str__ = __repr__

    def __getstate__(self) -> dict[str, Any]:
        # A pickle (a saved model, a process pool) may leave the machine: it carries no API key,
        # and the configuration it restores has both keys unset.
        state = dict(self.__dict__)
        for name in _SECRET_FIELDS:
            state[name] = None
        return state

    def __copy__(self) -> TrainingConfig:
        copied = object.__new__(type(self))
        copied.__dict__.update(self.__dict__)
        return copied

    def __deepcopy__(self, memo: dict[int, Any]) -> TrainingConfig:
        # Copies stay in memory, so unlike a pickle they keep the keys.
        copied = object.__new__(type(self))
        memo[id(self)] = copied
        for name, value in self.__dict__.items():
            copied.__dict__[name] = copy.deepcopy(value, memo)
        return copied


@dataclass
class TrainingMetrics:
    """Summary of one epoch; ``learning_rate`` is replaced by the scheduler's rate when one exists."""

    epoch: int
    loss: float
    accuracy: float | None = None
    gradient_norm: float = 0.0
    learning_rate: float = 0.0
    circuit_execution_time_ms: float = 0.0
    epoch_time_ms: float = 0.0
    n_circuit_executions: int = 0


class QuantumModel:
    """Base class for quantum models: one trainable quantum layer, no classical weights.

    ``forward`` runs one sample through the layer and keeps at most ``output_dim`` outputs.
    """

    @checked(input_dim=at_least(1), n_qubits=int, output_dim=at_least(1), depth=int, hardware_efficient=bool)
    def __init__(
        self,
        input_dim: int,
        n_qubits: int,
        output_dim: int,
        backend: Any,
        depth: int = 4,
        hardware_efficient: bool = False,
    ) -> None:
        self.input_dim = input_dim
        self.n_qubits = n_qubits
        self.output_dim = output_dim
        self.backend = backend
        self.depth = depth
        self.hardware_efficient = hardware_efficient
        if hardware_efficient:
            self.quantum_layer: Any = HardwareEfficientQuantumLayer(
                n_qubits=n_qubits, depth=depth, backend=backend
            )
            logger.info(f"Using hardware-efficient layer with {self.quantum_layer.n_parameters} parameters")
        else:
            self.quantum_layer = QuantumLayer(n_qubits=n_qubits, depth=depth, backend=backend)
        self.parameters = self.quantum_layer.parameters

    @checked(shots=at_least(1))
    async def forward(self, x: Any, shots: int = 1000) -> Any:
        output = await self.quantum_layer.forward(x, shots)
        if len(output) != self.output_dim:
            output = output[: self.output_dim]
        return output

    def save_state(self) -> dict[str, Any]:
        """The model's state; a copy, so a kept state never follows later training."""
        return {
            "config": {
                "input_dim": self.input_dim,
                "n_qubits": self.n_qubits,
                "output_dim": self.output_dim,
                "depth": self.depth,
            },
            "quantum_layer": copy.deepcopy(self.quantum_layer.save_state()),
        }

    @checked(state=dict)
    def load_state(self, state: dict[str, Any]) -> None:
        self.quantum_layer.load_state(state["quantum_layer"])
        self.parameters = self.quantum_layer.parameters


def _json_ready(value: Any) -> Any:
    """Arrays to nested lists and NumPy scalars to numbers, through maps and lists."""
    if isinstance(value, np.ndarray):
        return value.tolist()
    if isinstance(value, dict):
        return {key: _json_ready(item) for key, item in value.items()}
    if isinstance(value, list):
        return [_json_ready(item) for item in value]
    if isinstance(value, np.generic):
        return value.item()
    return value


def _arrays_from_json(value: Any) -> Any:
    """Lists to arrays (a list of lists to one two-dimensional array), through maps."""
    if isinstance(value, dict):
        return {key: _arrays_from_json(item) for key, item in value.items()}
    if isinstance(value, list):
        return np.array(value)
    return value


class QuantumTrainer:
    """Trains a ``QuantumModel`` on the default backend of a ``BackendManager``."""

    def __init__(self, config: TrainingConfig, backend_manager: BackendManager) -> None:
        check_training_settings(config)
        self.config = config
        self.backend_manager = backend_manager
        self.backend = backend_manager.get_backend()

        if config.enable_circuit_batching:
            self.batch_manager: CircuitBatchManager | None = CircuitBatchManager(
                self.backend,
                max_batch_size=config.max_parallel_circuits,
                timeout=config.batch_submission_timeout,
            )
        else:
            self.batch_manager = None

        self.gradient_computer = self._build_gradient_computer()

        if config.enable_circuit_cache:
            self.circuit_cache: QuantumCircuitCache | None = QuantumCircuitCache(
                max_compiled_circuits=config.cache_size, max_results=config.cache_size * 5
            )
        else:
            self.circuit_cache = None

        if config.enable_performance_tracking:
            self.performance_tracker: PerformanceTracker | None = PerformanceTracker(
                log_dir=config.performance_log_dir, save_interval=config.log_interval
            )
        else:
            self.performance_tracker = None

        self.data_encoder = QuantumDataEncoder()
        self.optimizer_state = self._initialize_optimizer()
        self.current_epoch = 0
        self.training_history: list[TrainingMetrics] = []
        self.loss_function = self._default_loss_function

        self._pinecone_client: Any = None
        self._pinecone_index: Any = None
        self._pinecone_initialized = False
        self._training_vectors_stored = 0
        self._enable_vector_storage = False

        self.lr_scheduler = self._initialize_scheduler()
        self.early_stopping = self._initialize_early_stopping()
        self.callbacks = self._initialize_callbacks()
        self.dataset_loader: Any = None

        # The epoch and batch position in progress, for the performance tracker's records.
        self._epoch_in_progress: int | None = None
        self._batch_in_progress: int | None = None
        self._batch_steps = 0

    def _build_gradient_computer(self) -> Any:
        config = self.config
        method = config.gradient_method
        if method == "spsa_parallel":
            from .parallel_spsa_estimator import ParallelSPSAEstimator

            estimator: Any = ParallelSPSAEstimator(
                backend=self.backend,
                batch_manager=self.batch_manager,
                c_initial=config.spsa_c_initial,
                a_initial=config.spsa_a_initial,
            )
            logger.info("Using parallel SPSA gradient estimator (v3.3.1)")
        elif method == "spsa_subsampled":
            from .parallel_spsa_estimator import SubsampledSPSAEstimator

            estimator = SubsampledSPSAEstimator(
                backend=self.backend,
                batch_manager=self.batch_manager,
                subsample_size=config.gradient_subsample_size,
                c_initial=config.spsa_c_initial,
                a_initial=config.spsa_a_initial,
            )
            logger.info(
                "Using subsampled SPSA gradient estimator "
                f"(v3.3.1, subsample={config.gradient_subsample_size})"
            )
        elif method == "adaptive":
            estimator = AdaptiveGradientOptimizer(self.backend, enable_adaptation=True)
            logger.info("Using adaptive gradient optimizer (v3.3)")
        elif method == "spsa":
            estimator = SPSAGradientEstimator(
                self.backend, c_initial=config.spsa_c_initial, a_initial=config.spsa_a_initial
            )
            logger.info("Using SPSA gradient estimator (v3.3)")
        else:
            estimator = QuantumGradientComputer(self.backend)
            logger.info("Using parameter shift gradient computation")
        return estimator

    # -- vector store ---------------------------------------------------------------------------

    def _secrets(self) -> list[Any]:
        return [self.config.pinecone_api_key, self.config.quantum_api_key]

    async def _init_pinecone(self) -> None:
        """Opens the vector store once; a missing library, key or service leaves it closed."""
        if self._pinecone_initialized:
            return
        config = self.config
        try:
            from pinecone import ServerlessSpec
            from pinecone.grpc import PineconeGRPC

            api_key = config.pinecone_api_key
            if not api_key or api_key == PINECONE_DISABLED_KEY:
                logger.info("Skipping Pinecone initialization (mock mode or no API key)")
                return
            client = PineconeGRPC(api_key=api_key)
            existing = [description.name for description in client.list_indexes()]
            name = config.pinecone_index_name
            if name not in existing:
                logger.info(f"Creating Pinecone index: {name}")
                client.create_index(
                    name=name,
                    dimension=VECTOR_DIMENSION,
                    metric="cosine",
                    spec=ServerlessSpec(cloud="aws", region=config.pinecone_environment),
                )
                logger.info(f"Pinecone index '{name}' created successfully")
            else:
                logger.info(f"Using existing Pinecone index: {name}")
            index = client.Index(name)
            self._pinecone_index = index
            self._pinecone_client = client
            self._pinecone_initialized = True
            self._enable_vector_storage = True
            logger.info("Pinecone connection established for model checkpointing and vector storage")
        except ImportError:
            logger.warning("Pinecone package not installed. Checkpointing to Pinecone disabled.")
        except Exception as error:
            message = _redact(str(error), self._secrets())
            logger.warning(f"Failed to initialize Pinecone: {message}. Continuing without Pinecone.")

    # -- construction helpers -------------------------------------------------------------------

    def _initialize_optimizer(self) -> dict[str, Any]:
        optimizer = self.config.optimizer
        if optimizer == "adam":
            return {"m": None, "v": None, "t": 0, "beta1": 0.9, "beta2": 0.999, "epsilon": 1e-8}
        if optimizer == "sgd":
            return {"velocity": None, "momentum": self.config.momentum}
        return {}

    # The three builders below let a refused setting reach the caller: a scheduler, early stopping
    # or callbacks the caller asked for never turn off with only a warning in the log.

    def _initialize_scheduler(self) -> Any:
        config = self.config
        if config.lr_scheduler is None:
            return None
        from .schedulers import create_scheduler

        params = config.lr_scheduler_params if config.lr_scheduler_params else {}
        scheduler = create_scheduler(
            scheduler_type=config.lr_scheduler, initial_lr=config.learning_rate, **params
        )
        logger.info(f"Initialized LR scheduler: {config.lr_scheduler}")
        return scheduler

    def _initialize_early_stopping(self) -> Any:
        config = self.config
        if not config.enable_early_stopping:
            return None
        from .early_stopping import EarlyStopping

        monitor = exactly(config.early_stopping_monitor, "early_stopping_monitor", str)
        stopper = EarlyStopping(
            patience=config.early_stopping_patience,
            min_delta=config.early_stopping_min_delta,
            mode="min" if "loss" in monitor else "max",
            restore_best_weights=True,
            verbose=True,
        )
        logger.info(
            f"Initialized early stopping: patience={config.early_stopping_patience}, "
            f"monitor={config.early_stopping_monitor}"
        )
        return stopper

    def _initialize_callbacks(self) -> Any:
        from .callbacks import CallbackList

        items = self.config.callbacks if self.config.callbacks else []
        callback_list = CallbackList(items)
        if items:
            logger.info(f"Initialized {len(items)} callbacks")
        return callback_list

    def _default_loss_function(self, predictions: Any, targets: Any) -> float:
        """Mean squared error; equal shapes pair element-wise, a one-element side pairs with all."""
        predictions = np.asarray(predictions, dtype=float)
        targets = np.asarray(targets, dtype=float)
        if predictions.shape != targets.shape and predictions.size != 1 and targets.size != 1:
            raise ValueError(
                f"Predictions of shape {predictions.shape} do not match targets of shape {targets.shape}"
            )
        return float(np.mean((predictions - targets) ** 2))

    def set_loss_function(self, loss_fn: Any) -> None:
        self.loss_function = loss_fn

    # -- data sets ------------------------------------------------------------------------------

    def load_dataset(self, dataset_config: Any = None) -> Any:
        """Loads a data set through the data front, from ``dataset_config`` or the trainer's settings."""
        config = self.config
        try:
            from ..data import DatasetConfig, DatasetLoader, DatasetSource

            if dataset_config is None:
                if config.dataset_source is None:
                    raise ValueError("No dataset_source specified in training config")
                member = _DATASET_SOURCE_KEYS.get(config.dataset_source.lower())
                if member is None:
                    raise ValueError(
                        f"Invalid dataset_source: {config.dataset_source}. "
                        f"Must be one of: {list(_DATASET_SOURCE_KEYS)}"
                    )
                dataset_config = DatasetConfig(
                    name=config.dataset_name,
                    source=DatasetSource[member],
                    source_params=config.dataset_params if config.dataset_params else {},
                )
            dataset = DatasetLoader.load(dataset_config)
            logger.info(
                f"Loaded dataset '{dataset_config.name}' from {dataset_config.source.value}: "
                f"x_train shape={dataset.x_train.shape}, y_train shape={dataset.y_train.shape}"
            )
            self.dataset_loader = dataset
            return dataset
        except ImportError:
            logger.error("Data management layer not available. Cannot load dataset.")
            raise
        except Exception as error:
            logger.error(f"Failed to load dataset: {_redact(str(error), self._dataset_secrets())}")
            raise

    def _dataset_secrets(self) -> list[Any]:
        params = self.config.dataset_params if isinstance(self.config.dataset_params, dict) else {}
        keyed = [
            value
            for key, value in params.items()
            if isinstance(key, str) and ("key" in key.lower() or "token" in key.lower())
        ]
        return self._secrets() + keyed

    # -- epochs and batches ---------------------------------------------------------------------

    @checked(epoch=int)
    async def train_epoch(self, model: Any, data_loader: Any, epoch: int) -> TrainingMetrics:
        start = time.time()
        loss_sum = 0.0
        batch_count = 0
        gradient_norm_sum = 0.0
        circuit_sum = 0
        step_time_sum = 0.0
        self._epoch_in_progress = epoch
        try:
            async for batch_x, batch_y in data_loader:
                self._batch_in_progress = batch_count + 1
                figures = await self.train_batch(model, batch_x, batch_y)
                loss_sum += figures["loss"]
                gradient_norm_sum += figures["gradient_norm"]
                circuit_sum += figures["n_circuits"]
                step_time_sum += figures["circuit_time_ms"]
                batch_count += 1
                if self._enable_vector_storage and self._pinecone_index is not None:
                    await self._store_training_batch_to_pinecone(batch_x, batch_y, epoch, batch_count)
                if batch_count % check_interval(self.config, "log_interval") == 0:
                    logger.info(
                        f"Epoch {epoch}, Batch {batch_count}: Loss={figures['loss']:.4f}, "
                        f"Grad Norm={figures['gradient_norm']:.4f}"
                    )
        finally:
            self._epoch_in_progress = None
            self._batch_in_progress = None
        epoch_time_ms = (time.time() - start) * 1000
        metrics = TrainingMetrics(
            epoch=epoch,
            loss=loss_sum / batch_count if batch_count else 0.0,
            gradient_norm=gradient_norm_sum / batch_count if batch_count else 0.0,
            learning_rate=self.config.learning_rate,
            circuit_execution_time_ms=step_time_sum / batch_count if batch_count else 0.0,
            epoch_time_ms=epoch_time_ms,
            n_circuit_executions=circuit_sum,
        )
        self.training_history.append(metrics)
        return metrics

    async def train_batch(self, model: Any, batch_x: Any, batch_y: Any) -> dict[str, Any]:
        """One optimisation step on one batch; returns loss, gradient norm, circuits and time."""
        start = time.time()
        n_inputs, n_targets = len(batch_x), len(batch_y)
        if n_inputs != n_targets:
            raise ValueError(f"Batch has {n_inputs} inputs but {n_targets} targets")
        if n_inputs == 0:
            raise ValueError("Cannot train on an empty batch")
        self._at_this_batch(check_step_settings, self.config)
        layer = model.quantum_layer
        estimator = self.gradient_computer
        shots = self.config.shots_per_circuit

        if hasattr(estimator, "estimate_batch_gradient"):
            result = await estimator.estimate_batch_gradient(
                model=model,
                batch_x=batch_x,
                batch_y=batch_y,
                loss_function=self.loss_function,
                shots=shots,
            )
            gradient = np.array(result.gradients, dtype=float)
            batch_loss = float(result.function_value)
            n_circuits = int(result.n_circuit_executions)
        else:
            loss_sum = 0.0
            gradient_sum: np.ndarray | None = None
            n_circuits = 0
            for x, y in zip(batch_x, batch_y):
                circuit_builder = self._circuit_builder_for(model, x)
                if hasattr(estimator, "estimate_gradient"):
                    result = await estimator.estimate_gradient(
                        circuit_builder=circuit_builder,
                        loss_function=self._loss_from_result_for(model, y),
                        parameters=layer.parameters,
                        frozen_indices=set(layer._frozen_params),
                        shots=shots,
                    )
                    sample_loss = float(result.function_value)
                else:
                    frozen: Any = set(layer._frozen_params)
                    if not isinstance(estimator, AdaptiveGradientOptimizer):
                        frozen = sorted(frozen)
                    # These estimators may apply a shift rule, exact for the outputs only: they get
                    # the loss made affine in the outputs at the current parameters (one more run).
                    affine = await self._affine_loss_for(model, estimator, circuit_builder, y)
                    result = await estimator.compute_gradients(
                        circuit_builder=circuit_builder,
                        loss_function=self._loss_from_result_for(model, y, affine),
                        parameters=layer.parameters,
                        frozen_indices=frozen,
                    )
                    sample_loss = affine.value
                    n_circuits += 1
                loss_sum += sample_loss
                n_circuits += int(result.n_circuit_executions)
                sample_gradient = np.array(result.gradients, dtype=float)
                gradient_sum = sample_gradient if gradient_sum is None else gradient_sum + sample_gradient
            gradient = gradient_sum / n_inputs
            batch_loss = loss_sum / n_inputs

        if not (math.isfinite(batch_loss) and np.isfinite(gradient).all()):
            # Applying it would write NaN into every parameter (and the optimizer's moments).
            raise ValueError(
                f"{self._batch_label()}: the loss ({batch_loss}) or the gradient is not finite; "
                "the parameters were left unchanged"
            )

        if self.config.use_gradient_clipping:
            norm = float(np.linalg.norm(gradient))
            limit = self.config.gradient_clip_value
            if norm > limit:
                gradient = gradient * (limit / norm)

        new_parameters = self._at_this_batch(self._optimizer_step, layer.parameters, gradient)
        layer.update_parameters(new_parameters)
        step_time_ms = (time.time() - start) * 1000
        gradient_norm = float(np.linalg.norm(gradient))
        self._batch_steps += 1

        if self.performance_tracker is not None:
            cache_stats = self.circuit_cache.get_stats() if self.circuit_cache is not None else None
            epoch = self._epoch_in_progress if self._epoch_in_progress is not None else self.current_epoch
            batch_idx = self._batch_in_progress if self._batch_in_progress is not None else self._batch_steps
            self.performance_tracker.log_batch(
                batch_idx=batch_idx,
                epoch=epoch,
                loss=batch_loss,
                gradient_norm=gradient_norm,
                n_circuits=n_circuits,
                time_ms=step_time_ms,
                learning_rate=float(self.config.learning_rate),
                cache_stats=cache_stats,
                method_used=getattr(result, "method", None),
            )

        return {
            "loss": batch_loss,
            "gradient_norm": gradient_norm,
            "n_circuits": n_circuits,
            "circuit_time_ms": step_time_ms,
        }

    def _at_this_batch(self, step: Any, *args: Any) -> Any:
        """``step(*args)``; a refusal of a setting or an update is raised again naming the batch."""
        try:
            return step(*args)
        except (TypeError, ValueError) as error:
            kind = TypeError if isinstance(error, TypeError) else ValueError
            raise kind(f"{self._batch_label()}: {error}") from error

    def _batch_label(self) -> str:
        """The epoch and batch in progress, as refusals raised during a step name them (outside an
        epoch pass, the batch counted from the trainer's own steps)."""
        epoch = self._epoch_in_progress if self._epoch_in_progress is not None else self.current_epoch
        batch = self._batch_in_progress if self._batch_in_progress is not None else self._batch_steps + 1
        return f"Epoch {epoch}, batch {batch}"

    def _circuit_builder_for(self, model: Any, x: Any) -> Any:
        layer = model.quantum_layer

        def circuit_builder(params: Any) -> Any:
            saved = np.array(layer.parameters, copy=True)
            layer.parameters = params
            try:
                return layer.build_circuit(x)
            finally:
                layer.parameters = saved

        return circuit_builder

    def _loss_from_result_for(self, model: Any, y: Any, loss: Any = None) -> Any:
        """The sample's loss of a result; ``loss`` (of the outputs alone) replaces the trainer's."""

        def loss_from_result(result: Any) -> Any:
            outputs = _model_outputs(model, result)
            return self.loss_function(outputs, y) if loss is None else loss(outputs)

        return loss_from_result

    async def _affine_loss_for(self, model: Any, estimator: Any, circuit_builder: Any, y: Any) -> AffineLoss:
        """Runs the sample's circuit at the layer's parameters; the loss made affine in the outputs
        there, with the real loss's value and slope."""
        backend = getattr(estimator, "backend", None)
        if backend is None:
            backend = self.backend
        circuit = circuit_builder(np.array(model.quantum_layer.parameters, dtype=np.float64))
        result = await backend.execute_circuit(circuit, shots=self.config.shots_per_circuit)
        return affine_loss(self.loss_function, _model_outputs(model, result), y)

    # -- optimizer steps ------------------------------------------------------------------------

    def _optimizer_step(self, parameters: Any, gradients: Any) -> np.ndarray:
        """One update, all or nothing: a refused rate or a step to non-finite values leaves the
        optimizer state as it was (its vectors are replaced at each step, never changed in place)."""
        # Read at every step: a rate set on the configuration after construction is checked here.
        check_rate(self.config)
        optimizer = self.config.optimizer
        state = self.optimizer_state
        before = dict(state)
        try:
            # An overflow is refused below, whole, rather than warned about entry by entry.
            with np.errstate(over="ignore", invalid="ignore"):
                if optimizer == "adam":
                    updated = self._adam_step(parameters, gradients)
                elif optimizer == "sgd":
                    updated = self._sgd_step(parameters, gradients)
                else:
                    updated = parameters - self.config.learning_rate * gradients
            check_step_result(optimizer if optimizer in ("adam", "sgd") else "plain", updated, state)
        except BaseException:
            state.clear()
            state.update(before)
            raise
        return updated

    def _adam_step(self, parameters: Any, gradients: Any) -> np.ndarray:
        state = self.optimizer_state
        lr = self.config.learning_rate
        if state["m"] is None:
            state["m"] = np.zeros_like(parameters)
            state["v"] = np.zeros_like(parameters)
        state["t"] = state["t"] + 1
        beta1, beta2 = state["beta1"], state["beta2"]
        state["m"] = beta1 * state["m"] + (1 - beta1) * gradients
        state["v"] = beta2 * state["v"] + (1 - beta2) * gradients**2
        m_hat = state["m"] / (1 - beta1 ** state["t"])
        v_hat = state["v"] / (1 - beta2 ** state["t"])
        return parameters - (lr * m_hat) / (np.sqrt(v_hat) + state["epsilon"])

    def _sgd_step(self, parameters: Any, gradients: Any) -> np.ndarray:
        state = self.optimizer_state
        if state["velocity"] is None:
            state["velocity"] = np.zeros_like(parameters)
        state["velocity"] = state["momentum"] * state["velocity"] + self.config.learning_rate * gradients
        return parameters - state["velocity"]

    # -- training loop --------------------------------------------------------------------------

    @checked(epochs=(int, None))
    async def train(
        self, model: Any, train_loader: Any, val_loader: Any = None, epochs: int | None = None
    ) -> None:
        config = self.config
        epochs = epochs if epochs else config.epochs
        if epochs is not None and not isinstance(epochs, int):
            epochs = _epoch_count(epochs)
        # A negative count would run no epoch and still report a complete run.
        if epochs is not None:
            at_least(0)(epochs, "epochs")
        for name in ("checkpoint_interval", "log_interval"):
            check_interval(config, name)

        await self._init_pinecone()
        logger.info(f"Starting training for {epochs} epochs")
        logger.info(f"Model: {model.n_qubits} qubits, depth {model.depth}")
        logger.info(f"Backend: {self.backend.get_backend_info()}")

        if self.callbacks is not None:
            self.callbacks.on_train_begin(
                {
                    "model": model,
                    "params": {
                        "epochs": epochs,
                        "batch_size": config.batch_size,
                        "learning_rate": config.learning_rate,
                        "n_qubits": model.n_qubits,
                    },
                }
            )

        for epoch in range(epochs):
            if self.callbacks is not None:
                self.callbacks.on_epoch_begin(epoch)
            metrics = await self.train_epoch(model, train_loader, epoch)

            # An epoch-indexed scheduler steps before validation; a plateau scheduler watches the
            # monitored loss, so it waits for the validation loss when there is one.
            scheduler = self.lr_scheduler
            plateau = scheduler is not None and _is_plateau_scheduler(scheduler)
            current_lr = config.learning_rate
            if scheduler is not None and not plateau:
                current_lr = self._apply_rate(scheduler, epoch, epoch, metrics)

            val_loss = None
            if val_loader is not None:
                val_loss = (await self.validate(model, val_loader))["loss"]

            if plateau:
                monitored = val_loss if val_loss is not None else metrics.loss
                current_lr = self._apply_rate(scheduler, epoch, monitored, metrics)

            logger.info(
                f"Epoch {epoch}/{epochs}: Loss={metrics.loss:.4f}, "
                f"Grad Norm={metrics.gradient_norm:.4f}, LR={current_lr:.6f}, "
                f"Time={metrics.epoch_time_ms / 1000:.2f}s"
            )
            if val_loss is not None:
                logger.info(f"Validation Loss: {val_loss:.4f}")

            epoch_logs: dict[str, Any] = {
                "epoch": epoch,
                "loss": metrics.loss,
                "gradient_norm": metrics.gradient_norm,
                "lr": current_lr,
                "learning_rate": current_lr,
                "model": model,
            }
            if val_loss is not None:
                epoch_logs["val_loss"] = val_loss
            if self.callbacks is not None:
                self.callbacks.on_epoch_end(epoch, epoch_logs)

            if self.early_stopping is not None:
                monitored = epoch_logs.get(config.early_stopping_monitor)
                if monitored is not None:
                    weights = model.save_state() if hasattr(model, "save_state") else None
                    stop = self.early_stopping.should_stop(
                        epoch=epoch, current_value=monitored, weights=weights
                    )
                    if stop:
                        logger.info(
                            f"Early stopping triggered at epoch {epoch}. "
                            f"Best epoch was {self.early_stopping.best_epoch}"
                        )
                        if self.early_stopping.restore_best_weights:
                            best = self.early_stopping.get_best_weights()
                            if best and hasattr(model, "load_state"):
                                model.load_state(best)
                                logger.info("Restored best model weights")
                        break

            if (epoch + 1) % check_interval(config, "checkpoint_interval") == 0:
                await self.save_checkpoint(model, epoch, metrics)
            self.current_epoch = epoch

        if self.callbacks is not None:
            self.callbacks.on_train_end(
                {
                    "model": model,
                    "final_epoch": self.current_epoch,
                    "training_history": self.training_history,
                }
            )
        logger.info("Training complete!")

    def _apply_rate(self, scheduler: Any, epoch: int, value: Any, metrics: TrainingMetrics) -> Any:
        """Steps the scheduler; its new rate drives the next epoch's steps and shows in this epoch's
        record. A rate that would train to NaN or uphill is refused and the settings keep theirs."""
        try:
            rate = scheduler.step(value)
        except ValueError as error:
            raise ValueError(
                f"Learning-rate scheduler {type(scheduler).__name__} at epoch {epoch}: {error}"
            ) from error
        check_scheduled_rate(rate, scheduler, epoch)
        self.config.learning_rate = rate
        metrics.learning_rate = rate
        return rate

    async def validate(self, model: Any, val_loader: Any) -> dict[str, Any]:
        """Mean per-sample loss over a validation loader, one forward pass per sample."""
        loss_sum = 0.0
        count = 0
        async for batch_x, batch_y in val_loader:
            for x, y in zip(batch_x, batch_y):
                prediction = await model.forward(x, shots=self.config.shots_per_circuit)
                loss_sum += self.loss_function(prediction, y)
                count += 1
        return {"loss": loss_sum / count if count > 0 else 0.0, "count": count}

    # -- checkpoints ----------------------------------------------------------------------------

    @checked(epoch=int)
    async def save_checkpoint(self, model: Any, epoch: int, metrics: Any) -> None:
        """Writes ``checkpoint_epoch_{epoch}.json``; an earlier file survives a failed save."""
        directory = Path(self.config.checkpoint_directory)
        directory.mkdir(parents=True, exist_ok=True)
        checkpoint_path = directory / f"checkpoint_epoch_{epoch}.json"
        document = {
            "epoch": epoch,
            "model_state": model.save_state(),
            "optimizer_state": self.optimizer_state,
            "metrics": {
                "loss": metrics.loss,
                "gradient_norm": metrics.gradient_norm,
                "learning_rate": metrics.learning_rate,
            },
            "config": {
                "learning_rate": self.config.learning_rate,
                "optimizer": self.config.optimizer,
                "batch_size": self.config.batch_size,
            },
        }
        # Serialize first: a document that cannot be written leaves no file behind.
        text = json.dumps(_json_ready(document), indent=2)

        def write(path: Path) -> None:
            with open(path, "w") as handle:
                handle.write(text)
                handle.flush()
                os.fsync(handle.fileno())

        replace_file(checkpoint_path, write)
        logger.info(f"Saved checkpoint to {checkpoint_path}")

    @checked(checkpoint_path=str)
    async def load_checkpoint(self, checkpoint_path: str, model: Any) -> None:
        """Restores the model, the optimizer state and the epoch; a bad file changes nothing."""
        with open(checkpoint_path) as handle:
            document = json.load(handle)
        if not isinstance(document, dict):
            raise TypeError(
                f"Checkpoint {checkpoint_path} holds a JSON {type(document).__name__}, not an object"
            )
        missing = [key for key in _CHECKPOINT_REQUIRED if key not in document]
        if missing:
            raise KeyError(f"Checkpoint {checkpoint_path} lacks required entries: {missing}")
        model_state = document["model_state"]
        epoch = document["epoch"]
        for key, value, kind in (
            ("model_state", model_state, dict),
            ("optimizer_state", document["optimizer_state"], dict),
        ):
            if not isinstance(value, kind):
                raise TypeError(
                    f"Checkpoint {checkpoint_path}: '{key}' must be an object, got {type(value).__name__}"
                )
        if isinstance(epoch, bool) or not isinstance(epoch, int):
            raise TypeError(
                f"Checkpoint {checkpoint_path}: 'epoch' must be an integer, got {type(epoch).__name__}"
            )
        check_checkpoint_states(
            f"Checkpoint {checkpoint_path}",
            model_state,
            document["optimizer_state"],
            model,
            self.config.optimizer,
        )
        optimizer_state = _arrays_from_json(document["optimizer_state"])

        # The model's load may fail part-way (a layer state without its frozen set); put back the
        # state it had so that a bad file leaves everything as it was.
        previous = model.save_state() if hasattr(model, "save_state") else None
        try:
            model.load_state(model_state)
        except Exception:
            if previous is not None:
                model.load_state(previous)
            raise
        self.optimizer_state = optimizer_state
        self.current_epoch = epoch
        logger.info(f"Loaded checkpoint from epoch {self.current_epoch}")

    # -- vector store writes --------------------------------------------------------------------

    @checked(epoch=int, batch_num=int)
    async def _store_training_batch_to_pinecone(
        self, batch_x: Any, batch_y: Any, epoch: int, batch_num: int
    ) -> None:
        try:
            records = []
            for i, (x, y) in enumerate(zip(batch_x, batch_y)):
                vector = x.flatten()
                if vector.size < VECTOR_DIMENSION:
                    padding = np.zeros(VECTOR_DIMENSION - vector.size, dtype=vector.dtype)
                    vector = np.concatenate([vector, padding])
                elif vector.size > VECTOR_DIMENSION:
                    vector = vector[:VECTOR_DIMENSION]
                label = str(y.tolist()) if isinstance(y, np.ndarray) else str(y)
                records.append(
                    {
                        "id": f"train_e{epoch}_b{batch_num}_s{i}",
                        "values": vector.tolist(),
                        "metadata": {
                            "epoch": epoch,
                            "batch": batch_num,
                            "sample_idx": i,
                            "label": label,
                            "type": "training_data",
                        },
                    }
                )
            if records:
                self._pinecone_index.upsert(vectors=records)
                self._training_vectors_stored += len(records)
                logger.debug(f"Stored {len(records)} training vectors to Pinecone")
        except Exception as error:
            message = _redact(str(error), self._secrets())
            logger.warning(f"Failed to store training vectors to Pinecone: {message}")

    # -- queries --------------------------------------------------------------------------------

    def get_training_history(self) -> list[TrainingMetrics]:
        return self.training_history

    def get_pinecone_stats(self) -> dict[str, Any]:
        return {
            "enabled": self._enable_vector_storage,
            "initialized": self._pinecone_initialized,
            "vectors_stored": self._training_vectors_stored,
            "index_name": self.config.pinecone_index_name if self._pinecone_initialized else None,
        }


def _epoch_count(value: Any) -> int:
    """A configured epoch count that is a number of another kind, as an integer."""
    if isinstance(value, numbers.Real):
        return as_int(value, "epochs")
    raise TypeError(f"Expected an integer epoch count, got {type(value).__name__}")


def _is_plateau_scheduler(scheduler: Any) -> bool:
    """True for a scheduler that steps on a monitored value rather than an epoch index."""
    try:
        from .schedulers import ReduceLROnPlateau
    except ImportError:
        return False
    return isinstance(scheduler, ReduceLROnPlateau)
