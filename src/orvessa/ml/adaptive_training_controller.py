"""A self-steering policy for a training loop: training phase, circuit depth and loss plateaus from
one metrics record per step, and the orchestrator that builds those records.

``AdaptiveTrainingController.adapt`` takes a record (any object with ``step``, ``train_loss`` and
optionally ``gradient_variance`` and ``expressibility_score``), moves the phase from exploration
to convergence (step above 100) and on to refinement (mean gradient variance of the last 20
records below 0.05 once 50 have been seen), raises the recommended depth by one while the
expressibility stays below its threshold (at most once per 50 steps), and reports loss plateaus.
``TrainingOrchestrator.update`` measures the gradient and the circuit, builds the record and feeds
it to a controller. A further keyword that the record would refuse, or that names a field the
orchestrator fills itself, is refused before the gradient tracker takes the step.

Kept as designed (callers rely on these readings):

- a plateau is reported on every call while the loss stays flat: one event and two warnings per
  call, no cooldown;
- the depth is only ever raised; ``min_depth`` is stored for callers and read by nothing;
- the phase and depth rules read the record's own ``step``, a global training step: a loop that
  restarts its step count each epoch never leaves exploration if no epoch passes step 100.
"""

from __future__ import annotations

import logging
import time
from dataclasses import dataclass
from enum import Enum
from typing import Any, Optional

from orvessa._checks import at_least, checked, finite, non_negative, setting
from orvessa._small_stats import mean

__all__ = ["AdaptationEvent", "AdaptiveTrainingController", "TrainingOrchestrator", "TrainingPhase"]

logger = logging.getLogger(__name__)

# Exploration ends on the first record whose step exceeds this.
EXPLORATION_STEPS = 100
# Refinement: at least this many records seen, and the mean variance of the newest window below the bound.
REFINEMENT_MIN_RECORDS = 50
REFINEMENT_WINDOW = 20
REFINEMENT_VARIANCE = 0.05
DEPTH_INCREASE_COOLDOWN = 50
# The plateau test compares the mean loss of this many records at each end of its window.
PLATEAU_ENDS = 5

_MISSING = object()


class TrainingPhase(Enum):
    EXPLORATION = "exploration"
    CONVERGENCE = "convergence"
    REFINEMENT = "refinement"


@dataclass
class AdaptationEvent:
    """One adaptation: the record's step, the phase, what was done and why, before and after."""

    step: int
    phase: str
    action: str
    reason: str
    old_value: Any
    new_value: Any
    metadata: Optional[dict[str, Any]] = None


class AdaptiveTrainingController:
    """Moves training phase and circuit depth and watches for plateaus, one metrics record per step.

    Depths and the plateau window are at least 1, the thresholds finite (a plateau threshold of 0
    never reports a plateau); checked at every assignment.
    """

    max_depth = setting(at_least(1))
    min_depth = setting(at_least(1))
    expressibility_threshold = setting(finite)
    plateau_window = setting(at_least(1))
    plateau_threshold = setting(non_negative)

    @checked(
        initial_depth=at_least(1),
        max_depth=int,
        min_depth=int,
        expressibility_threshold=float,
        plateau_window=int,
        plateau_threshold=float,
    )
    def __init__(
        self,
        initial_depth: int = 3,
        max_depth: int = 8,
        min_depth: int = 2,
        measurement_policy: Any = None,
        expressibility_threshold: float = 0.3,
        plateau_window: int = 20,
        plateau_threshold: float = 0.01,
    ) -> None:
        self.current_depth = initial_depth
        self.max_depth = max_depth
        self.min_depth = min_depth
        if measurement_policy is None:
            from orvessa.storage.adaptive_measurement import AdaptiveMeasurementPolicy

            measurement_policy = AdaptiveMeasurementPolicy()
        self.measurement_policy = measurement_policy
        self.expressibility_threshold = expressibility_threshold
        self.plateau_window = plateau_window
        self.plateau_threshold = plateau_threshold
        self.current_phase = TrainingPhase.EXPLORATION
        self.metrics_history: list[Any] = []
        self.adaptation_log: list[AdaptationEvent] = []
        self.last_depth_increase_step = 0
        self.depth_increase_cooldown = DEPTH_INCREASE_COOLDOWN
        logger.info(
            f"Initialized AdaptiveTrainingController: depth={initial_depth}-{max_depth}, "
            f"expressibility_threshold={expressibility_threshold}"
        )

    def adapt(self, metrics: Any, model: Any = None) -> dict[str, Any]:
        """Takes one step's record; returns the changes made ("phase", "circuit_depth", "plateau_detected")."""
        self.metrics_history.append(metrics)
        changes: dict[str, Any] = {}
        if self._update_training_phase(metrics):
            changes["phase"] = self.current_phase.value
        if self._adapt_circuit_depth(metrics, model):
            changes["circuit_depth"] = self.current_depth
        variance = getattr(metrics, "gradient_variance", _MISSING)
        if variance is not _MISSING:
            self.measurement_policy.update_policy(variance)
        if self._detect_plateau():
            changes["plateau_detected"] = True
            self._handle_plateau(metrics, model)
        if changes:
            logger.info(f"Step {metrics.step}: Adaptations made: {changes}")
        return changes

    def _update_training_phase(self, metrics: Any) -> bool:
        """Moves the phase at most one step forward; true when it moved."""
        old_phase = self.current_phase
        if old_phase is TrainingPhase.EXPLORATION:
            if metrics.step > EXPLORATION_STEPS:
                self.current_phase = TrainingPhase.CONVERGENCE
                self.adaptation_log.append(
                    AdaptationEvent(
                        metrics.step,
                        old_phase.value,
                        "phase_transition",
                        "completed exploration phase",
                        old_phase.value,
                        TrainingPhase.CONVERGENCE.value,
                    )
                )
        elif old_phase is TrainingPhase.CONVERGENCE and len(self.metrics_history) >= REFINEMENT_MIN_RECORDS:
            # A record without a variance (or with None) takes no part in the mean.
            variances = [
                value
                for record in self.metrics_history[-REFINEMENT_WINDOW:]
                if (value := getattr(record, "gradient_variance", None)) is not None
            ]
            if variances:
                mean_variance = mean(variances)
                if mean_variance < REFINEMENT_VARIANCE:
                    self.current_phase = TrainingPhase.REFINEMENT
                    self.adaptation_log.append(
                        AdaptationEvent(
                            metrics.step,
                            old_phase.value,
                            "phase_transition",
                            "gradients stabilized",
                            old_phase.value,
                            TrainingPhase.REFINEMENT.value,
                            {"mean_variance": mean_variance},
                        )
                    )
        return self.current_phase is not old_phase

    def _adapt_circuit_depth(self, metrics: Any, model: Any) -> bool:
        """Raises the depth by one on low expressibility, past the cooldown and below the maximum."""
        score = getattr(metrics, "expressibility_score", None)
        if score is None:
            return False
        if self.current_depth >= self.max_depth:
            return False
        if metrics.step - self.last_depth_increase_step < self.depth_increase_cooldown:
            return False
        if not score < self.expressibility_threshold:
            return False
        old_depth = self.current_depth
        self.current_depth += 1
        new_depth = self.current_depth
        if model is not None and hasattr(model, "set_circuit_depth"):
            model.set_circuit_depth(new_depth)
        self.last_depth_increase_step = metrics.step
        self.adaptation_log.append(
            AdaptationEvent(
                metrics.step,
                self.current_phase.value,
                "increase_depth",
                f"low expressibility ({score:.3f})",
                old_depth,
                new_depth,
                {"expressibility": score},
            )
        )
        logger.info(
            f"Step {metrics.step}: Increased circuit depth: {old_depth} → {new_depth} (expressibility={score:.3f})"
        )
        return True

    def _detect_plateau(self) -> bool:
        """True when the mean loss at the two ends of the window differs by less than the threshold."""
        window = self.plateau_window
        if len(self.metrics_history) < window:
            return False
        losses = [record.train_loss for record in self.metrics_history[-window:]]
        if not losses:
            return False
        improvement = mean(losses[:PLATEAU_ENDS]) - mean(losses[-PLATEAU_ENDS:])
        plateau = abs(improvement) < self.plateau_threshold
        if plateau:
            logger.warning(f"Training plateau detected: improvement={improvement:.6f} over {window} steps")
        return plateau

    def _handle_plateau(self, metrics: Any, model: Any) -> None:
        """Records the plateau; nothing (learning rate, depth, architecture) is changed."""
        self.adaptation_log.append(
            AdaptationEvent(
                metrics.step,
                self.current_phase.value,
                "plateau_detected",
                "loss stagnation",
                None,
                None,
                {"window": self.plateau_window, "threshold": self.plateau_threshold},
            )
        )
        logger.warning(
            f"Step {metrics.step}: Plateau detected. Consider adjusting learning rate or circuit architecture."
        )

    def get_adaptation_summary(self) -> dict[str, Any]:
        """Event count, counts per action, depth, phase and the last 10 events."""
        if not self.adaptation_log:
            return {"total_adaptations": 0}
        action_counts: dict[str, int] = {}
        for event in self.adaptation_log:
            action_counts[event.action] = action_counts.get(event.action, 0) + 1
        return {
            "total_adaptations": len(self.adaptation_log),
            "action_counts": action_counts,
            "current_depth": self.current_depth,
            "current_phase": self.current_phase.value,
            "recent_adaptations": [
                {"step": event.step, "action": event.action, "reason": event.reason}
                for event in self.adaptation_log[-10:]
            ],
        }

    def get_training_phase(self) -> str:
        return self.current_phase.value

    def get_measurement_config(self) -> Optional[dict[str, Any]]:
        """The measurement policy's setting for the current phase, as it answered (a map or None)."""
        config = self.measurement_policy.get_measurement_config(self.current_phase.value)
        if config is not None and type(config) is not dict:
            raise TypeError(f"Expected dict, got {type(config).__name__}")
        return config

    def reset(self) -> None:
        """Back to exploration with empty history and log; the depth reached and the settings stay."""
        self.current_phase = TrainingPhase.EXPLORATION
        self.metrics_history.clear()
        self.adaptation_log.clear()
        self.last_depth_increase_step = 0
        self.measurement_policy.reset()
        logger.info("Reset AdaptiveTrainingController")


# Keywords the orchestrator fills itself; ``epoch`` and ``step`` are ``update``'s own arguments.
_RECORD_KEYWORDS = (
    "timestamp",
    "train_loss",
    "grad_norm",
    "gradient_variance",
    "gradient_snr",
    "circuit_depth",
    "entangling_gates",
    "expressibility_score",
)


class TrainingOrchestrator:
    """One call per training step: gradient statistics, circuit figures, a metrics record, adaptations."""

    @checked(initial_depth=at_least(1), max_depth=at_least(1))
    def __init__(self, initial_depth: int = 3, max_depth: int = 8, **controller_kwargs: Any) -> None:
        from orvessa.ml.gradient_noise_tracker import GradientNoiseTracker  # noqa: I001 (tracker first)
        from orvessa.analysis.quantum_metrics_computer import QuantumMetricsComputer

        self.controller = AdaptiveTrainingController(
            initial_depth=initial_depth, max_depth=max_depth, **controller_kwargs
        )
        self.gradient_tracker = GradientNoiseTracker()
        self.metrics_computer = QuantumMetricsComputer()
        logger.info("Initialized TrainingOrchestrator")

    @checked(step=int, epoch=int, loss=float)
    def update(
        self,
        step: int,
        epoch: int,
        loss: float,
        gradient: Any,
        circuit: Any = None,
        model: Any = None,
        **extra: Any,
    ) -> dict[str, Any]:
        """Feeds one step to tracker, metrics computer and controller; returns their findings."""
        from orvessa.storage.metrics_schema import QuantumMetrics

        # Refuse a bad keyword before the tracker takes the step, so that tracker and controller
        # always agree on which steps happened.
        accepted = QuantumMetrics.__dataclass_fields__
        for name in extra:
            if name in _RECORD_KEYWORDS:
                raise TypeError(f"update() got multiple values for keyword argument '{name}'")
            if name not in accepted:
                raise TypeError(f"QuantumMetrics got an unexpected keyword argument '{name}'")

        statistics = self.gradient_tracker.update(gradient, step)
        figures: dict[str, Any] = {}
        if circuit is not None:
            computer = self.metrics_computer
            figures["expressibility_score"] = computer.compute_expressibility(circuit)
            figures["circuit_depth"] = computer._get_circuit_depth(circuit)
            figures["entangling_gates"] = computer._count_entangling_gates(circuit)
        record = QuantumMetrics(
            epoch=epoch,
            step=step,
            timestamp=time.time(),
            train_loss=loss,
            grad_norm=statistics.gradient_norm,
            gradient_variance=statistics.gradient_variance,
            gradient_snr=statistics.gradient_snr,
            circuit_depth=figures.get("circuit_depth", 0),
            entangling_gates=figures.get("entangling_gates", 0),
            expressibility_score=figures.get("expressibility_score"),
            **extra,
        )
        adaptations = self.controller.adapt(record, model)
        return {
            "gradient_stats": statistics,
            "quantum_metrics": figures,
            "adaptations": adaptations,
            "phase": self.controller.get_training_phase(),
        }

    def get_config(self) -> dict[str, Any]:
        """What the next step should use: phase, depth and the measurement setting."""
        controller = self.controller
        return {
            "phase": controller.get_training_phase(),
            "depth": controller.current_depth,
            "measurement": controller.get_measurement_config(),
        }

    def get_statistics(self) -> dict[str, Any]:
        return {
            "controller": self.controller.get_adaptation_summary(),
            "gradients": self.gradient_tracker.get_summary(),
        }

    def reset(self) -> None:
        """Resets controller and tracker; the depth reached stays."""
        self.controller.reset()
        self.gradient_tracker.reset()
        logger.info("Reset TrainingOrchestrator")
