"""Every numeric setting of the training package, fed NaN, both infinities, 0 and a negative value.

Each setting follows one rule of the table below: a value the rule refuses raises a value error that
names the setting; a value it takes is meaningful (what it means is written beside the rule, and in
the README's conventions). Values that are observations rather than settings (losses, metric values,
time stamps) and position labels (epoch, batch and step numbers handed to a hook) are not settings.
"""

from __future__ import annotations

import asyncio
import inspect
import math
import re
from typing import Any

import numpy as np
import pytest

from orvessa.backends.backend_manager import BackendManager, MockQuantumBackend
from orvessa.ml import (
    adaptive_optimizer,
    adaptive_shot_allocator,
    adaptive_training_controller,
    callbacks,
    circuit_batch_manager,
    circuit_cache,
    data_encoder,
    early_stopping,
    gradient_computer,
    gradient_noise_tracker,
    metrics_tracker,
    parallel_spsa_estimator,
    performance_tracker,
    quantum_layer,
    quantum_layer_v2,
    quantum_trainer,
    schedulers,
    smart_circuit_cache,
    spsa_gradient_estimator,
)
from orvessa.ml.tracking import mlflow_tracker
from orvessa.ml.tuning import bayesian_optimizer, optuna_integration, random_search

NAN, INF = float("nan"), float("inf")
VALUES = (NAN, INF, -INF, 0.0, -1.0)

# Rule: the values of VALUES it takes (the rest are refused).
ALL = {"any"}  # stored or a label: every value a float or an integer argument takes
POSITIVE = set()  # a size, step, time-out or perturbation
NON_NEGATIVE = {0.0}  # 0 has a meaning (no margin, no floor, no decay, no gain)
FRACTION = {0.0}  # in [0, 1) or [0, 1]: decays, momenta, shares
AT_LEAST_1 = set()  # a count or period
AT_LEAST_0 = {0.0}  # a count where 0 means none
NON_ZERO = {-1.0}  # a shift or difference step: a negative one steps the other way
FINITE = {0.0, -1.0}  # a threshold on a signed quantity
POSITIVE_OR_INF = {INF}  # a limit or lifetime where inf means "none"
TIMEOUT_ARGUMENT = {0.0}  # a per-call time-out or count: none or 0 takes the object's own
LABEL = {0.0, -1.0}  # an integer position label: any integer, NaN and the infinities refused


def backend() -> MockQuantumBackend:
    return MockQuantumBackend(name="mock", max_qubits=12)


def manager() -> BackendManager:
    holder = BackendManager()
    holder.register_backend("mock", backend())
    return holder


def trainer(**settings: Any) -> quantum_trainer.QuantumTrainer:
    return quantum_trainer.QuantumTrainer(
        quantum_trainer.TrainingConfig(pinecone_api_key="ttgi-ztk", **settings), manager()
    )


def model() -> quantum_trainer.QuantumModel:
    return quantum_trainer.QuantumModel(2, 2, 2, backend(), depth=1)


class _Loader:
    async def __aiter__(self):
        return
        yield


def tracker() -> mlflow_tracker.MLflowTracker:
    """A tracker on a store it cannot open: it logs that and carries on, as every run of it does."""
    return mlflow_tracker.MLflowTracker(mlflow_tracker.MLflowConfig(tracking_uri="./mlruns"))


def one_trial_tuner() -> optuna_integration.OptunaTuner:
    return optuna_integration.OptunaTuner(optuna_integration.OptunaConfig(n_trials=1))


def train_for(epochs: Any) -> None:
    run = trainer(enable_performance_tracking=False, epochs=epochs)
    asyncio.run(run.train(model(), _Loader()))


# (setting, rule, build): ``build(value)`` constructs or calls with that setting.
TABLE: list[tuple[str, set, Any]] = [
    # -- trainer configuration (read when the trainer is built, at each step, or at use) --------
    ("learning_rate", NON_NEGATIVE, lambda v: trainer(learning_rate=v)),
    ("shots_per_circuit", AT_LEAST_1, lambda v: trainer(shots_per_circuit=v)),
    ("gradient_clip_value", POSITIVE_OR_INF, lambda v: trainer(gradient_clip_value=v)),
    ("momentum", FRACTION, lambda v: trainer(optimizer="sgd", momentum=v)),
    ("checkpoint_interval", AT_LEAST_1, lambda v: trainer(checkpoint_interval=v)),
    ("log_interval", AT_LEAST_1, lambda v: trainer(log_interval=v)),
    ("cache_size", AT_LEAST_1, lambda v: trainer(cache_size=v)),
    ("max_parallel_circuits", AT_LEAST_1, lambda v: trainer(max_parallel_circuits=v)),
    ("batch_submission_timeout", POSITIVE, lambda v: trainer(batch_submission_timeout=v)),
    ("spsa_c_initial", POSITIVE, lambda v: trainer(spsa_c_initial=v)),
    ("spsa_a_initial", NON_NEGATIVE, lambda v: trainer(gradient_method="spsa", spsa_a_initial=v)),
    ("gradient_subsample_size", AT_LEAST_1, lambda v: trainer(gradient_subsample_size=v)),
    (
        "early_stopping_patience",
        AT_LEAST_0,
        lambda v: trainer(enable_early_stopping=True, early_stopping_patience=v),
    ),
    (
        "early_stopping_min_delta",
        NON_NEGATIVE,
        lambda v: trainer(enable_early_stopping=True, early_stopping_min_delta=v),
    ),
    ("epochs", AT_LEAST_0, train_for),
    # Stored and reported, read by nothing (the model, the estimators and the backend decide).
    *[
        (name, ALL, lambda v, name=name: trainer(**{name: v}))
        for name in (
            "batch_size",
            "n_qubits",
            "circuit_depth",
            "weight_decay",
            "max_concurrent_circuits",
            "batch_timeout",
            "connection_pool_size",
            "max_queue_wait_time",
            "min_circuit_depth",
            "max_circuit_depth",
            "min_shots",
            "max_shots",
            "base_shots",
            "natural_gradient_regularization",
            "qfim_cache_size",
        )
    ],
    # -- model and layers ------------------------------------------------------------------------
    ("input_dim", AT_LEAST_1, lambda v: quantum_trainer.QuantumModel(v, 2, 2, None)),
    ("output_dim", AT_LEAST_1, lambda v: quantum_trainer.QuantumModel(2, 2, v, None)),
    ("n_qubits", AT_LEAST_1, lambda v: quantum_trainer.QuantumModel(2, v, 2, None)),
    ("depth", AT_LEAST_0, lambda v: quantum_trainer.QuantumModel(2, 2, 2, None, depth=v)),
    ("shots", AT_LEAST_1, lambda v: model().forward([0.1, 0.2], shots=v)),
    ("epoch", LABEL, lambda v: trainer().train_epoch(model(), _Loader(), v)),
    ("n_qubits", AT_LEAST_1, lambda v: quantum_layer.QuantumLayer(v, 1, None)),
    ("depth", AT_LEAST_0, lambda v: quantum_layer.QuantumLayer(2, v, None)),
    ("shots", AT_LEAST_1, lambda v: quantum_layer.QuantumLayer(2, 1, backend()).forward([0.1], shots=v)),
    ("kernel_size", AT_LEAST_1, lambda v: quantum_layer.QuantumConvolutionalLayer(4, 1, None, kernel_size=v)),
    ("stride", AT_LEAST_1, lambda v: quantum_layer.QuantumConvolutionalLayer(4, 1, None, stride=v)),
    ("pool_size", AT_LEAST_1, lambda v: quantum_layer.QuantumPoolingLayer(pool_size=v)),
    ("n_qubits", AT_LEAST_1, lambda v: quantum_layer_v2.HardwareEfficientQuantumLayer(v, 1, None)),
    ("depth", AT_LEAST_0, lambda v: quantum_layer_v2.HardwareEfficientQuantumLayer(2, v, None)),
    # -- circuit batch manager -------------------------------------------------------------------
    (
        "max_batch_size",
        AT_LEAST_1,
        lambda v: circuit_batch_manager.CircuitBatchManager(None, max_batch_size=v),
    ),
    (
        "polling_interval",
        POSITIVE,
        lambda v: circuit_batch_manager.CircuitBatchManager(None, polling_interval=v),
    ),
    ("timeout", POSITIVE, lambda v: circuit_batch_manager.CircuitBatchManager(None, timeout=v)),
    (
        "timeout",
        TIMEOUT_ARGUMENT,
        lambda v: circuit_batch_manager.CircuitBatchManager(None).execute_batch([backend()], timeout=v),
    ),
    (
        "shots",
        AT_LEAST_1,
        lambda v: circuit_batch_manager.CircuitBatchManager(None).execute_batch([], shots=v),
    ),
    (
        "timeout",
        TIMEOUT_ARGUMENT,
        lambda v: circuit_batch_manager.CircuitBatchManager(None).wait_for_job("j", v),
    ),
    # -- SPSA estimators ---------------------------------------------------------------------------
    *[
        (name, rule, lambda v, name=name, cls=cls: cls(backend(), **{name: v}))
        for cls in (
            spsa_gradient_estimator.SPSAGradientEstimator,
            parallel_spsa_estimator.ParallelSPSAEstimator,
        )
        for name, rule in (
            ("c_decay", FRACTION),
            ("a_decay", FRACTION),
            ("c_initial", POSITIVE),
            ("a_initial", NON_NEGATIVE),
        )
    ],
    (
        "min_perturbation",
        POSITIVE,
        lambda v: spsa_gradient_estimator.SPSAGradientEstimator(backend(), min_perturbation=v),
    ),
    (
        "iteration",
        AT_LEAST_0,
        lambda v: spsa_gradient_estimator.SPSAGradientEstimator(backend()).get_gain_parameters(v),
    ),
    (
        "iteration",
        AT_LEAST_0,
        lambda v: parallel_spsa_estimator.ParallelSPSAEstimator(backend()).get_gain_parameters(v),
    ),
    (
        "shots",
        AT_LEAST_1,
        lambda v: spsa_gradient_estimator.SPSAGradientEstimator(backend()).estimate_gradient(
            None, None, np.zeros(2), shots=v
        ),
    ),
    (
        "momentum",
        FRACTION,
        lambda v: spsa_gradient_estimator.SPSAGradientEstimator(backend()).estimate_gradient_with_momentum(
            None, None, np.zeros(2), momentum=v
        ),
    ),
    ("adapt_every", AT_LEAST_1, lambda v: spsa_gradient_estimator.SPSAOptimizerWithAdaptiveGains(None, v)),
    (
        "shots",
        AT_LEAST_1,
        lambda v: parallel_spsa_estimator.ParallelSPSAEstimator(backend()).estimate_batch_gradient(
            None, [], [], None, shots=v
        ),
    ),
    (
        "subsample_size",
        AT_LEAST_1,
        lambda v: parallel_spsa_estimator.SubsampledSPSAEstimator(backend(), subsample_size=v),
    ),
    (
        "gradient_variance",
        NON_NEGATIVE,
        lambda v: parallel_spsa_estimator.SubsampledSPSAEstimator(backend()).adjust_subsample_size(v),
    ),
    (
        "target_variance",
        NON_NEGATIVE,
        lambda v: parallel_spsa_estimator.SubsampledSPSAEstimator(backend()).adjust_subsample_size(0.1, v),
    ),
    # -- parameter shift, finite differences, natural gradient, adaptive choice --------------------
    ("shift_amount", NON_ZERO, lambda v: gradient_computer.QuantumGradientComputer(None, v)),
    (
        "batch_size",
        AT_LEAST_1,
        lambda v: gradient_computer.QuantumGradientComputer(None).compute_gradient_stochastic(
            None, None, np.zeros(2), v
        ),
    ),
    ("epsilon", NON_ZERO, lambda v: gradient_computer.FiniteDifferenceGradient(None, v)),
    ("regularization", NON_NEGATIVE, lambda v: gradient_computer.NaturalGradientComputer(None, v)),
    (
        "shots",
        AT_LEAST_1,
        lambda v: adaptive_optimizer.AdaptiveGradientOptimizer(backend()).compute_gradients(
            None, None, np.zeros(2), shots=v
        ),
    ),
    # -- training control --------------------------------------------------------------------------
    ("patience", AT_LEAST_0, lambda v: early_stopping.EarlyStopping(patience=v)),
    ("min_delta", NON_NEGATIVE, lambda v: early_stopping.EarlyStopping(min_delta=v)),
    ("baseline", FINITE, lambda v: early_stopping.EarlyStopping(baseline=v)),
    ("window_size", set(), lambda v: early_stopping.ConvergenceDetector(window_size=v)),
    ("plateau_threshold", POSITIVE, lambda v: early_stopping.ConvergenceDetector(plateau_threshold=v)),
    (
        "divergence_threshold",
        NON_NEGATIVE,
        lambda v: early_stopping.ConvergenceDetector(divergence_threshold=v),
    ),
    (
        "oscillation_threshold",
        FRACTION,
        lambda v: early_stopping.ConvergenceDetector().is_oscillating(v),
    ),
    ("initial_lr", NON_NEGATIVE, lambda v: schedulers.ExponentialLR(v)),
    ("initial_lr", NON_NEGATIVE, lambda v: schedulers.create_scheduler("step", v, step_size=1)),
    ("step_size", AT_LEAST_1, lambda v: schedulers.StepLR(0.1, v)),
    ("gamma", NON_NEGATIVE, lambda v: schedulers.StepLR(0.1, 1, gamma=v)),
    ("gamma", NON_NEGATIVE, lambda v: schedulers.ExponentialLR(0.1, gamma=v)),
    ("T_max", AT_LEAST_1, lambda v: schedulers.CosineAnnealingLR(0.1, v)),
    ("eta_min", NON_NEGATIVE, lambda v: schedulers.CosineAnnealingLR(0.1, 10, eta_min=v)),
    ("base_lr", NON_NEGATIVE, lambda v: schedulers.CyclicLR(v, 0.1, 2)),
    ("max_lr", NON_NEGATIVE, lambda v: schedulers.CyclicLR(0.01, v, 2)),
    ("step_size", AT_LEAST_1, lambda v: schedulers.CyclicLR(0.01, 0.1, v)),
    ("gamma", NON_NEGATIVE, lambda v: schedulers.CyclicLR(0.01, 0.1, 2, gamma=v)),
    ("max_lr", NON_NEGATIVE, lambda v: schedulers.OneCycleLR(v, 10)),
    ("total_steps", AT_LEAST_1, lambda v: schedulers.OneCycleLR(0.1, v)),
    ("pct_start", FRACTION, lambda v: schedulers.OneCycleLR(0.1, 10, pct_start=v)),
    ("div_factor", POSITIVE, lambda v: schedulers.OneCycleLR(0.1, 10, div_factor=v)),
    ("final_div_factor", POSITIVE, lambda v: schedulers.OneCycleLR(0.1, 10, final_div_factor=v)),
    ("factor", FRACTION, lambda v: schedulers.ReduceLROnPlateau(0.1, factor=v)),
    ("patience", AT_LEAST_0, lambda v: schedulers.ReduceLROnPlateau(0.1, patience=v)),
    ("threshold", NON_NEGATIVE, lambda v: schedulers.ReduceLROnPlateau(0.1, threshold=v)),
    ("min_lr", NON_NEGATIVE, lambda v: schedulers.ReduceLROnPlateau(0.1, min_lr=v)),
    ("metric", FINITE, lambda v: schedulers.ReduceLROnPlateau(0.1).step(v)),
    ("target_lr", NON_NEGATIVE, lambda v: schedulers.WarmupScheduler(v, 2)),
    ("warmup_steps", AT_LEAST_0, lambda v: schedulers.WarmupScheduler(0.1, v)),
    ("epoch", AT_LEAST_0, lambda v: schedulers.StepLR(0.1, 2).step(v)),
    ("epoch", AT_LEAST_0, lambda v: schedulers.ExponentialLR(0.1).step(v)),
    ("epoch", AT_LEAST_0, lambda v: schedulers.CosineAnnealingLR(0.1, 4).step(v)),
    ("iteration", AT_LEAST_0, lambda v: schedulers.CyclicLR(0.01, 0.1, 2).step(v)),
    ("iteration", AT_LEAST_0, lambda v: schedulers.OneCycleLR(0.1, 10).step(v)),
    ("step", AT_LEAST_0, lambda v: schedulers.WarmupScheduler(0.1, 2).step(v)),
    ("print_freq", AT_LEAST_1, lambda v: callbacks.ProgressCallback(print_freq=v)),
    ("verbose", LABEL, lambda v: callbacks.ProgressCallback(verbose=v)),
    ("epoch", LABEL, lambda v: callbacks.ProgressCallback().on_epoch_end(v, {})),
    # -- caches ------------------------------------------------------------------------------------
    ("max_compiled_circuits", set(), lambda v: circuit_cache.QuantumCircuitCache(max_compiled_circuits=v)),
    ("max_results", set(), lambda v: circuit_cache.QuantumCircuitCache(max_results=v)),
    ("result_ttl", POSITIVE_OR_INF, lambda v: circuit_cache.QuantumCircuitCache(result_ttl=v)),
    ("shots", AT_LEAST_1, lambda v: circuit_cache.QuantumCircuitCache().get_execution_result(None, [], v)),
    ("initial_compiled_size", set(), lambda v: circuit_cache.AdaptiveCircuitCache(initial_compiled_size=v)),
    ("initial_result_size", set(), lambda v: circuit_cache.AdaptiveCircuitCache(initial_result_size=v)),
    ("max_memory_mb", POSITIVE_OR_INF, lambda v: circuit_cache.AdaptiveCircuitCache(max_memory_mb=v)),
    ("max_templates", set(), lambda v: smart_circuit_cache.SmartCircuitCache(max_templates=v)),
    ("max_bound_circuits", set(), lambda v: smart_circuit_cache.SmartCircuitCache(max_bound_circuits=v)),
    (
        "n_qubits",
        AT_LEAST_1,
        lambda v: smart_circuit_cache.SmartCircuitCache().get_or_build("k", np.zeros(1), None, None, v),
    ),
    # -- encoders ----------------------------------------------------------------------------------
    ("n_qubits", AT_LEAST_0, lambda v: data_encoder.QuantumDataEncoder().angle_encode([0.1], v)),
    ("threshold", FINITE, lambda v: data_encoder.QuantumDataEncoder().basis_encode([0.1], v)),
    ("n_qubits", AT_LEAST_0, lambda v: data_encoder.QuantumDataEncoder("angle").encode([0.1], v)),
    ("n_qubits", AT_LEAST_0, lambda v: data_encoder.QuantumDataEncoder("angle").encode_batch([[0.1]], v)),
    ("n_qubits", AT_LEAST_0, lambda v: data_encoder.QuantumFeatureMap(v)),
    ("reps", AT_LEAST_0, lambda v: data_encoder.QuantumFeatureMap(2).zz_feature_map([0.1], v)),
    # -- trackers and adaptive policies ------------------------------------------------------------
    ("window_size", set(), lambda v: gradient_noise_tracker.GradientNoiseTracker(v)),
    ("history_limit", AT_LEAST_0, lambda v: metrics_tracker.MetricsTracker(history_limit=v)),
    ("window", LABEL, lambda v: metrics_tracker.MetricsTracker().get_improvement("loss", v)),
    (
        "window",
        LABEL,
        lambda v: metrics_tracker.MetricsAnalyzer(metrics_tracker.MetricsTracker()).detect_trend("x", v),
    ),
    (
        "window",
        LABEL,
        lambda v: metrics_tracker.MetricsAnalyzer(metrics_tracker.MetricsTracker()).get_convergence_status(
            "x", v
        ),
    ),
    (
        "threshold",
        FINITE,
        lambda v: metrics_tracker.MetricsAnalyzer(metrics_tracker.MetricsTracker()).detect_overfitting(
            "a", "b", v
        ),
    ),
    ("save_interval", set(), lambda v: performance_tracker.PerformanceTracker(save_interval=v)),
    (
        "baseline_circuits_per_batch",
        AT_LEAST_1,
        lambda v: performance_tracker.PerformanceTracker().estimate_speedup(v),
    ),
    *[
        (name, AT_LEAST_1, lambda v, name=name: adaptive_shot_allocator.AdaptiveShotAllocator(**{name: v}))
        for name in ("min_shots", "max_shots", "base_shots", "variance_window")
    ],
    *[
        (name, rule, lambda v, name=name: adaptive_shot_allocator.AdaptiveShotAllocator(**{name: v}))
        for name, rule in (
            ("high_variance_threshold", NON_NEGATIVE),
            ("low_variance_threshold", NON_NEGATIVE),
            ("high_variance_multiplier", POSITIVE),
            ("low_variance_multiplier", POSITIVE),
        )
    ],
    (
        "epoch",
        AT_LEAST_0,
        lambda v: adaptive_shot_allocator.AdaptiveShotAllocator().get_shots_for_batch(v, 10),
    ),
    (
        "total_epochs",
        AT_LEAST_0,
        lambda v: adaptive_shot_allocator.AdaptiveShotAllocator().get_shots_for_batch(0, v),
    ),
    *[
        (
            name,
            rule,
            lambda v, name=name: adaptive_training_controller.AdaptiveTrainingController(**{name: v}),
        )
        for name, rule in (
            ("initial_depth", AT_LEAST_1),
            ("max_depth", AT_LEAST_1),
            ("min_depth", AT_LEAST_1),
            ("expressibility_threshold", FINITE),
            ("plateau_window", AT_LEAST_1),
            ("plateau_threshold", NON_NEGATIVE),
        )
    ],
    (
        "initial_depth",
        AT_LEAST_1,
        lambda v: adaptive_training_controller.TrainingOrchestrator(initial_depth=v),
    ),
    ("max_depth", AT_LEAST_1, lambda v: adaptive_training_controller.TrainingOrchestrator(max_depth=v)),
    ("step", LABEL, lambda v: tracker().log_metric("loss", 1.0, step=v)),
    # -- tuning ------------------------------------------------------------------------------------
    (
        "n_init_points",
        AT_LEAST_0,
        lambda v: bayesian_optimizer.BayesianOptimizer({"x": (0, 1)}, n_init_points=v),
    ),
    ("random_seed", AT_LEAST_0, lambda v: bayesian_optimizer.BayesianOptimizer({"x": (0, 1)}, random_seed=v)),
    ("verbose", LABEL, lambda v: bayesian_optimizer.BayesianOptimizer({"x": (0, 1)}, verbose=v)),
    (
        "n_trials",
        AT_LEAST_0,
        lambda v: bayesian_optimizer.BayesianOptimizer({"x": (0, 1)}, verbose=0).optimize(lambda p: 0.0, v),
    ),
    ("param_bounds", FINITE, lambda v: bayesian_optimizer.BayesianOptimizer({"x": (v, 2.0)})),
    ("random_seed", AT_LEAST_0, lambda v: random_search.RandomSearch({}, random_seed=v)),
    ("n_trials", AT_LEAST_0, lambda v: random_search.RandomSearch({}).search(None, v)),
    ("k", AT_LEAST_0, lambda v: random_search.RandomSearch({}).get_top_k(v)),
    ("param_distributions", FINITE, lambda v: random_search.RandomSearch({"x": ("uniform", v, 2.0)})),
    (
        "n_trials",
        AT_LEAST_1,
        lambda v: optuna_integration.OptunaTuner(optuna_integration.OptunaConfig(n_trials=v)),
    ),
    (
        "timeout",
        POSITIVE,
        lambda v: optuna_integration.OptunaTuner(optuna_integration.OptunaConfig(timeout=v)),
    ),
    ("n_jobs", {-1.0}, lambda v: optuna_integration.OptunaTuner(optuna_integration.OptunaConfig(n_jobs=v))),
    ("n_trials", TIMEOUT_ARGUMENT, lambda v: one_trial_tuner().optimize(lambda trial: 0.0, n_trials=v)),
    ("timeout", TIMEOUT_ARGUMENT, lambda v: one_trial_tuner().optimize(lambda trial: 0.0, timeout=v)),
]


def _run(value: Any) -> None:
    """Settles what a build returned: an argument check of a coroutine happens when it is called,
    so an accepted coroutine is closed unrun."""
    if inspect.iscoroutine(value):
        value.close()


def _id(entry: tuple) -> str:
    return entry[0]


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("setting, rule, build", TABLE, ids=[_id(entry) for entry in TABLE])
def test_every_numeric_setting_is_refused_by_name_or_meaningful(setting, rule, build, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    for value in VALUES:
        takes = "any" in rule or any(value == kept or (math.isnan(value) and kept != kept) for kept in rule)
        if takes:
            _run(build(value))
            continue
        with pytest.raises(ValueError) as info:
            _run(build(value))
        assert re.search(rf"\b{setting}\b", str(info.value), re.IGNORECASE), (value, str(info.value))
