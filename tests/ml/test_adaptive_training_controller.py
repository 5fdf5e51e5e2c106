"""The adaptive training controller (phases, depth, plateaus, summary) and the orchestrator that feeds it."""

import logging
import sys
from types import SimpleNamespace

import numpy as np
import pytest

from orvessa.backends.quantum_backend_interface import CircuitBuilder
from orvessa.ml.adaptive_training_controller import (
    AdaptationEvent,
    AdaptiveTrainingController,
    TrainingOrchestrator,
    TrainingPhase,
)
from orvessa.storage.adaptive_measurement import AdaptiveMeasurementPolicy
from orvessa.storage.metrics_schema import QuantumMetrics

MODULE = "orvessa.ml.adaptive_training_controller"


def record(step, loss=None, variance=..., score=None):
    """A metrics record with only the attributes given (``...`` leaves the variance out)."""
    fields = {
        "step": step,
        "train_loss": float(step) if loss is None else loss,
        "expressibility_score": score,
    }
    if variance is not ...:
        fields["gradient_variance"] = variance
    return SimpleNamespace(**fields)


class DepthModel:
    def __init__(self):
        self.depths = []

    def set_circuit_depth(self, depth):
        self.depths.append(depth)


class RecordingPolicy:
    def __init__(self, answer=None):
        self.calls = []
        self.answer = answer

    def update_policy(self, variance):
        self.calls.append(("update_policy", variance))

    def get_measurement_config(self, phase):
        self.calls.append(("get_measurement_config", phase))
        return self.answer

    def reset(self):
        self.calls.append(("reset",))


# --- controller: construction ------------------------------------------------------------------


def test_constructor_defaults_conversions_and_log(logs):
    controller = AdaptiveTrainingController(3.9, True, 2, None, 1, 20.2)
    assert (controller.current_depth, controller.max_depth, controller.plateau_window) == (3, 1, 20)
    assert type(controller.expressibility_threshold) is float
    assert isinstance(controller.measurement_policy, AdaptiveMeasurementPolicy)
    assert (controller.last_depth_increase_step, controller.depth_increase_cooldown) == (0, 50)
    AdaptiveTrainingController()
    assert logs.messages(logging.INFO) == [
        "Initialized AdaptiveTrainingController: depth=3-1, expressibility_threshold=1.0",
        "Initialized AdaptiveTrainingController: depth=3-8, expressibility_threshold=0.3",
    ]


@pytest.mark.parametrize(
    ("kwargs", "pattern"),
    [
        ({"initial_depth": "3"}, r"^Argument 'initial_depth' has incorrect type \(expected int, got str\)$"),
        (
            {"plateau_window": None},
            r"^Argument 'plateau_window' has incorrect type \(expected int, got NoneType\)$",
        ),
        ({"plateau_threshold": "0.01"}, "plateau_threshold"),
        ({"cooldown": 5}, "cooldown"),
    ],
)
def test_constructor_refusals(kwargs, pattern):
    with pytest.raises(TypeError, match=pattern):
        AdaptiveTrainingController(**kwargs)


def test_missing_policy_module(monkeypatch):
    monkeypatch.setitem(sys.modules, "orvessa.storage.adaptive_measurement", None)
    with pytest.raises(ImportError):
        AdaptiveTrainingController()
    assert AdaptiveTrainingController(measurement_policy=RecordingPolicy()).current_depth == 3


# --- controller: phases ------------------------------------------------------------------------


def test_exploration_ends_after_step_one_hundred(logs):
    controller = AdaptiveTrainingController()
    assert controller.adapt(record(100)) == {}
    assert controller.adapt(record(101)) == {"phase": "convergence"}
    assert logs.messages(logging.INFO)[-1] == "Step 101: Adaptations made: {'phase': 'convergence'}"
    assert controller.adaptation_log == [
        AdaptationEvent(
            101,
            "exploration",
            "phase_transition",
            "completed exploration phase",
            "exploration",
            "convergence",
        )
    ]
    assert (
        controller.get_training_phase() == "convergence"
        and controller.current_phase is TrainingPhase.CONVERGENCE
    )


def test_convergence_needs_fifty_records_and_low_variance():
    controller = AdaptiveTrainingController()
    assert controller.adapt(record(500, variance=0.5)) == {"phase": "convergence"}
    for step in range(501, 549):
        assert controller.adapt(record(step, variance=0.04)) == {}
    assert len(controller.metrics_history) == 49
    # Fiftieth record: the last 20 (the 0.5 of the first is outside them) average 0.04.
    assert controller.adapt(record(549, variance=0.04)) == {"phase": "refinement"}
    event = controller.adaptation_log[-1]
    assert (event.phase, event.reason, event.old_value, event.new_value) == (
        "convergence",
        "gradients stabilized",
        "convergence",
        "refinement",
    )
    assert event.metadata == {"mean_variance": pytest.approx(0.04)}
    assert controller.adapt(record(550, variance=9.0)) == {}  # refinement is final


@pytest.mark.parametrize(
    ("variances", "refined"),
    [
        ([...] * 20, False),  # no record of the window carries a variance
        ([None] * 20, False),  # nor do records whose variance is None
        ([None] * 10 + [0.06] * 5 + [...] * 5, False),
        ([0.2] + [0.01] * 19, True),  # mean 0.0195
        ([0.05] * 20, False),  # exactly the bound is not below it
    ],
)
def test_refinement_window(variances, refined):
    controller = AdaptiveTrainingController(plateau_window=1000)
    for step in range(101, 131):
        controller.adapt(record(step, variance=1.0))
    for step, variance in zip(range(131, 151), variances):
        controller.adapt(record(step, variance=variance))
    assert controller.get_training_phase() == ("refinement" if refined else "convergence")


def test_steps_are_global():
    controller = AdaptiveTrainingController(plateau_window=1000)
    for _epoch in range(4):
        for step in range(101):  # a step count restarted every epoch
            controller.adapt(record(step, score=0.1))
    assert controller.get_training_phase() == "exploration"
    # Raised at steps 50 and 100 of the first epoch; later steps lie too close after step 100.
    assert controller.current_depth == 5
    assert controller.last_depth_increase_step == 100


# --- controller: depth -------------------------------------------------------------------------


def test_depth_rises_every_fifty_steps_up_to_the_maximum(logs):
    controller = AdaptiveTrainingController(plateau_window=1000)
    model = DepthModel()
    raised = [
        step for step in range(0, 400) if "circuit_depth" in controller.adapt(record(step, score=0.2), model)
    ]
    assert raised == [50, 100, 150, 200, 250]
    assert model.depths == [4, 5, 6, 7, 8] and controller.current_depth == 8
    assert "Step 50: Increased circuit depth: 3 → 4 (expressibility=0.200)" in logs.messages(logging.INFO)
    event = next(e for e in controller.adaptation_log if e.action == "increase_depth")
    assert event == AdaptationEvent(
        50, "exploration", "increase_depth", "low expressibility (0.200)", 3, 4, {"expressibility": 0.2}
    )
    assert controller.adapt(record(100_000, score=0.0)) == {}


@pytest.mark.parametrize(
    ("score", "model", "raised"),
    [
        (0.3, None, False),  # equal to the threshold
        (None, None, False),
        (0.1, None, True),
        (0.1, object(), True),  # a model without set_circuit_depth is left alone
    ],
)
def test_depth_decision(score, model, raised):
    controller = AdaptiveTrainingController()
    changes = controller.adapt(record(60, score=score), model)
    assert ("circuit_depth" in changes) is raised
    assert controller.current_depth == (4 if raised else 3)


def test_record_without_a_score_attribute_makes_no_depth_decision():
    controller = AdaptiveTrainingController()
    assert controller._adapt_circuit_depth(SimpleNamespace(step=60), None) is False


def test_depth_error_of_the_model_propagates_after_the_raise():
    class Refusing:
        def set_circuit_depth(self, depth):
            raise RuntimeError("cannot rebuild")

    controller = AdaptiveTrainingController()
    with pytest.raises(RuntimeError, match="cannot rebuild"):
        controller.adapt(record(60, score=0.1), Refusing())
    assert controller.current_depth == 4 and controller.last_depth_increase_step == 0
    assert controller.adaptation_log == [] and len(controller.metrics_history) == 1


# --- controller: plateaus, policy, summary, reset ------------------------------------------------


def test_plateau_every_call_while_flat(logs):
    controller = AdaptiveTrainingController()
    for step in range(19):
        assert controller.adapt(record(step, loss=0.5)) == {}
    assert controller.adapt(record(19, loss=0.5)) == {"plateau_detected": True}
    assert controller.adapt(record(20, loss=0.5)) == {"plateau_detected": True}
    assert [e.action for e in controller.adaptation_log] == ["plateau_detected"] * 2
    assert controller.adaptation_log[0].metadata == {"window": 20, "threshold": 0.01}
    assert (controller.adaptation_log[0].old_value, controller.adaptation_log[0].new_value) == (None, None)
    assert logs.messages(logging.WARNING)[:2] == [
        "Training plateau detected: improvement=0.000000 over 20 steps",
        "Step 19: Plateau detected. Consider adjusting learning rate or circuit architecture.",
    ]
    assert logs.messages(logging.INFO)[-1] == "Step 20: Adaptations made: {'plateau_detected': True}"


def test_plateau_improvement_is_early_mean_minus_late_mean(logs):
    losses = 1.0 + 0.0004 * np.arange(20)  # slowly rising
    controller = AdaptiveTrainingController()
    for step, loss in enumerate(losses):
        changes = controller.adapt(record(step, loss=float(loss)))
    improvement = losses[:5].mean() - losses[-5:].mean()
    assert improvement == pytest.approx(-0.006) and changes == {"plateau_detected": True}
    assert (
        logs.messages(logging.WARNING)[0]
        == f"Training plateau detected: improvement={improvement:.6f} over 20 steps"
    )
    falling = AdaptiveTrainingController()
    assert [falling.adapt(record(s, loss=1.0 - 0.01 * s)) for s in range(20)][-1] == {}


@pytest.mark.parametrize(("window", "flagged"), [(3, True), (1, True), (6, False)])
def test_short_windows_compare_the_same_losses(window, flagged):
    controller = AdaptiveTrainingController(plateau_window=window)
    for step in range(4):
        changes = controller.adapt(record(step, loss=float(step)))
    assert ("plateau_detected" in changes) is flagged


@pytest.mark.parametrize(
    "settings, message",
    [
        # A window of 0 compared the whole history, a negative one a slice from its far end.
        ({"plateau_window": 0}, "'plateau_window' must be at least 1, got 0"),
        (
            {"plateau_threshold": float("nan")},
            "'plateau_threshold' must be a finite number of at least 0, got nan",
        ),
        (
            {"expressibility_threshold": float("inf")},
            "'expressibility_threshold' must be a finite number, got inf",
        ),
        ({"initial_depth": 0}, "'initial_depth' must be at least 1, got 0"),
        ({"max_depth": -1}, "'max_depth' must be at least 1, got -1"),
        ({"min_depth": 0}, "'min_depth' must be at least 1, got 0"),
    ],
)
def test_settings_without_a_reading_are_refused(settings, message):
    with pytest.raises(ValueError, match=f"^Argument {message}$"):
        AdaptiveTrainingController(**settings)
    with pytest.raises(ValueError, match=message):
        TrainingOrchestrator(**settings)


def test_policy_sees_every_variance_and_answers_for_the_phase():
    policy = RecordingPolicy(answer={"shots": 7})
    controller = AdaptiveTrainingController(measurement_policy=policy)
    controller.adapt(record(1, variance=0.2))
    controller.adapt(record(2, variance=None))
    controller.adapt(record(3))  # no variance attribute: no call
    assert controller.get_measurement_config() == {"shots": 7}
    policy.answer = None
    assert controller.get_measurement_config() is None
    assert policy.calls == [
        ("update_policy", 0.2),
        ("update_policy", None),
        ("get_measurement_config", "exploration"),
        ("get_measurement_config", "exploration"),
    ]


@pytest.mark.parametrize(
    ("answer", "name"), [([("shots", 1)], "list"), (type("Config", (dict,), {})(), "Config")]
)
def test_policy_answer_must_be_a_plain_map(answer, name):
    controller = AdaptiveTrainingController(measurement_policy=RecordingPolicy(answer))
    with pytest.raises(TypeError, match=f"^Expected dict, got {name}$"):
        controller.get_measurement_config()


def test_summary_keeps_the_last_ten():
    controller = AdaptiveTrainingController(max_depth=100)
    assert controller.get_adaptation_summary() == {"total_adaptations": 0}
    for step in range(0, 1200):
        controller.adapt(record(step, loss=-float(step), score=0.1))
    summary = controller.get_adaptation_summary()
    # 23 depth increases (steps 50 … 1150) and one phase transition (step 101).
    assert summary["total_adaptations"] == 24
    assert summary["action_counts"] == {"increase_depth": 23, "phase_transition": 1}
    assert list(summary["action_counts"]) == ["increase_depth", "phase_transition"]
    assert (summary["current_depth"], summary["current_phase"]) == (26, "convergence")
    assert summary["recent_adaptations"] == [
        {"step": s, "action": "increase_depth", "reason": "low expressibility (0.100)"}
        for s in range(700, 1200, 50)
    ]


def test_reset_keeps_the_depth(logs):
    policy = RecordingPolicy()
    controller = AdaptiveTrainingController(measurement_policy=policy)
    history, log = controller.metrics_history, controller.adaptation_log
    for step in (50, 100, 101):
        controller.adapt(record(step, score=0.1))
    assert controller.current_depth == 5 and controller.get_training_phase() == "convergence"
    controller.reset()
    assert controller.current_depth == 5 and controller.get_training_phase() == "exploration"
    assert controller.get_adaptation_summary() == {"total_adaptations": 0}
    assert history == [] and log == [] and controller.last_depth_increase_step == 0
    assert (
        policy.calls[-1] == ("reset",)
        and logs.messages(logging.INFO)[-1] == "Reset AdaptiveTrainingController"
    )
    assert controller.adapt(record(50, score=0.1)) == {"circuit_depth": 6}


def test_record_without_step_fails_after_it_is_kept():
    controller = AdaptiveTrainingController()
    with pytest.raises(AttributeError):
        controller.adapt(SimpleNamespace(train_loss=1.0))
    assert len(controller.metrics_history) == 1


# --- orchestrator ------------------------------------------------------------------------------


def expressibility_formula(n_qubits: int, depth: int, entangling: int) -> float:
    """The metrics computer's heuristic, written out."""
    entanglement = min(entangling / (3 * n_qubits), 1.0) if n_qubits > 0 else 0.0
    return (min(depth / 10, 1.0) + entanglement) / 2


def ansatz(n_qubits: int, depth: int):
    """A backend circuit of ``depth`` rotation-and-CNOT layers."""
    builder = CircuitBuilder(n_qubits)
    for _ in range(depth):
        for q in range(n_qubits):
            builder.ry(q, 0.1)
        for q in range(n_qubits - 1):
            builder.cnot(q, q + 1)
    return builder.build()


def test_orchestrator_construction(logs):
    orchestrator = TrainingOrchestrator(plateau_window=10)
    controller = orchestrator.controller
    assert (controller.plateau_window, controller.current_depth, controller.max_depth) == (10, 3, 8)
    assert controller.expressibility_threshold == 0.3
    positional = TrainingOrchestrator(5, 10.5)
    assert (positional.controller.current_depth, positional.controller.max_depth) == (5, 10)
    assert logs.messages(logging.INFO)[-1] == "Initialized TrainingOrchestrator"
    with pytest.raises(TypeError, match="window"):
        TrainingOrchestrator(window=3)
    with pytest.raises(TypeError, match="Argument 'max_depth' has incorrect type"):
        TrainingOrchestrator(3, "8")


@pytest.mark.parametrize(
    "hidden", ["orvessa.ml.gradient_noise_tracker", "orvessa.analysis.quantum_metrics_computer"]
)
def test_orchestrator_needs_tracker_and_computer(monkeypatch, hidden):
    monkeypatch.setitem(sys.modules, hidden, None)
    with pytest.raises(ImportError):
        TrainingOrchestrator()


def test_first_update_past_exploration():
    orchestrator = TrainingOrchestrator()
    result = orchestrator.update(101, 0, 0.5, np.array([0.1, -0.2]))
    assert list(result) == ["gradient_stats", "quantum_metrics", "adaptations", "phase"]
    assert result["quantum_metrics"] == {} and result["adaptations"] == {"phase": "convergence"}
    assert result["phase"] == "convergence"
    assert result["gradient_stats"].gradient_norm == pytest.approx(np.sqrt(0.05))
    kept = orchestrator.controller.metrics_history[-1]
    assert isinstance(kept, QuantumMetrics)
    assert (kept.circuit_depth, kept.entangling_gates, kept.expressibility_score) == (0, 0, None)


def test_record_fields_and_circuit_figures(clock):
    orchestrator = TrainingOrchestrator()
    circuit = ansatz(4, 2)
    result = orchestrator.update(7.9, 2, 3, [1.0, 2.0, 2.0], circuit, val_loss=0.25)
    entangling = sum(len(g.qubits) >= 2 for g in circuit.gates)
    assert (entangling, len(circuit.gates)) == (6, 14)
    assert result["quantum_metrics"] == {
        "expressibility_score": pytest.approx(expressibility_formula(4, 14, 6)),
        "circuit_depth": 14,
        "entangling_gates": 6,
    }
    assert list(result["quantum_metrics"]) == ["expressibility_score", "circuit_depth", "entangling_gates"]
    kept = orchestrator.controller.metrics_history[-1]
    stats = result["gradient_stats"]
    assert kept == QuantumMetrics(
        epoch=2,
        step=7,
        timestamp=1000.0,
        train_loss=3.0,
        grad_norm=3.0,
        gradient_variance=stats.gradient_variance,
        gradient_snr=stats.gradient_snr,
        circuit_depth=14,
        entangling_gates=6,
        expressibility_score=pytest.approx(expressibility_formula(4, 14, 6)),
        val_loss=0.25,
    )
    assert type(kept.train_loss) is float


def test_low_expressibility_circuit_deepens_the_model():
    orchestrator = TrainingOrchestrator()
    model = DepthModel()
    shallow = CircuitBuilder(2).rx(0, 0.1).ry(1, 0.2).rz(0, 0.3).h(1).build()  # depth 4, no CNOT: 0.2
    raised = []
    for step in range(0, 60):
        result = orchestrator.update(step, 0, 2.0 - 0.01 * step, np.full(3, 0.1), shallow, model)
        assert result["quantum_metrics"]["expressibility_score"] == pytest.approx(0.2)
        if result["adaptations"]:
            raised.append((step, result["adaptations"]))
    assert raised == [(50, {"circuit_depth": 4})] and model.depths == [4]
    assert orchestrator.get_config()["depth"] == 4


def test_without_a_circuit_the_depth_never_moves():
    orchestrator = TrainingOrchestrator()
    for step in range(200):
        orchestrator.update(step, 0, 1.0 / (step + 1), np.ones(2))
    assert orchestrator.controller.current_depth == 3


@pytest.mark.parametrize(("noise", "phase"), [(1e-3, "refinement"), (1.0, "convergence")])
def test_refinement_with_steady_gradients_only(noise, phase):
    rng = np.random.default_rng(2)
    orchestrator = TrainingOrchestrator()
    for step in range(160):
        gradient = np.full(8, 0.5) + rng.normal(0.0, noise, 8)
        orchestrator.update(step, step // 40, 2.0 - 0.01 * step, gradient)
    assert orchestrator.get_config()["phase"] == phase
    assert (
        orchestrator.get_config()["measurement"]["shots"] == {"refinement": 2000, "convergence": 1000}[phase]
    )


def test_config_statistics_and_reset(logs):
    orchestrator = TrainingOrchestrator()
    assert orchestrator.get_config() == {
        "phase": "exploration",
        "depth": 3,
        "measurement": {"phase": "exploration", "shots": 500, "recent_variance": None},
    }
    shallow = CircuitBuilder(2).h(0).build()
    orchestrator.update(50, 0, 1.0, np.array([50.0, 1.0]), shallow)  # depth 3 → 4
    orchestrator.update(101, 0, 1.0, np.array([101.0, 1.0]))  # exploration ends
    statistics = orchestrator.get_statistics()
    assert list(statistics) == ["controller", "gradients"]
    assert statistics["controller"]["total_adaptations"] == 2
    assert statistics["gradients"]["total_steps"] == 2 and statistics["gradients"]["last_step"] == 101
    orchestrator.reset()
    assert orchestrator.get_config() == {
        "phase": "exploration",
        "depth": 4,
        "measurement": {"phase": "exploration", "shots": 500, "recent_variance": None},
    }
    assert orchestrator.get_statistics() == {
        "controller": {"total_adaptations": 0},
        "gradients": {"total_steps": 0},
    }
    assert logs.messages(logging.INFO)[-2:] == [
        "Reset AdaptiveTrainingController",
        "Reset TrainingOrchestrator",
    ]


@pytest.mark.parametrize(
    ("extra", "named"),
    [({"train_loss": 0.1}, "train_loss"), ({"timestamp": 1.0}, "timestamp"), ({"momentum": 0.9}, "momentum")],
)
def test_bad_keywords_refused_before_the_tracker_steps(extra, named):
    orchestrator = TrainingOrchestrator()
    orchestrator.update(1, 0, 1.0, np.ones(3))
    with pytest.raises(TypeError, match=f"'{named}'"):
        orchestrator.update(2, 0, 1.0, np.ones(3), **extra)
    assert orchestrator.gradient_tracker.get_summary()["total_steps"] == 1
    assert len(orchestrator.controller.metrics_history) == 1


def test_tracker_is_stepped_through_its_update():
    class Tracker:
        def __init__(self):
            self.calls = []

        def update(self, *args, **kwargs):
            self.calls.append((args, kwargs))
            return SimpleNamespace(gradient_norm=1.0, gradient_variance=0.5, gradient_snr=2.0)

    orchestrator = TrainingOrchestrator()
    orchestrator.gradient_tracker = tracker = Tracker()
    gradient = np.ones(2)
    result = orchestrator.update(4, 1, 0.5, gradient)
    assert len(tracker.calls) == 1
    args, kwargs = tracker.calls[0]
    assert args[0] is gradient and args[1] == 4 and kwargs == {}
    assert result["gradient_stats"].gradient_variance == 0.5


def test_refusals_leave_tracker_and_controller_in_step():
    orchestrator = TrainingOrchestrator()
    with pytest.raises(TypeError, match=r"^Argument 'step' has incorrect type \(expected int, got str\)$"):
        orchestrator.update("1", 0, 1.0, np.ones(2))
    with pytest.raises(TypeError, match="Argument 'loss' has incorrect type"):
        orchestrator.update(1, 0, "high", np.ones(2))
    with pytest.raises(TypeError):
        orchestrator.update(1, 0, 1.0, np.array([1j, 2j]))  # refused by the tracker
    assert orchestrator.get_statistics()["gradients"] == {"total_steps": 0}
    assert orchestrator.controller.metrics_history == []


def test_missing_record_module_fails_before_the_step(monkeypatch):
    orchestrator = TrainingOrchestrator()
    monkeypatch.setitem(sys.modules, "orvessa.storage.metrics_schema", None)
    with pytest.raises(ImportError):
        orchestrator.update(1, 0, 1.0, np.ones(2))
    assert orchestrator.get_statistics()["gradients"] == {"total_steps": 0}


def test_unmeasurable_circuit_propagates():
    orchestrator = TrainingOrchestrator()
    with pytest.raises(TypeError, match="^Expected int, got str$"):
        orchestrator.update(1, 0, 1.0, np.ones(2), SimpleNamespace(n_qubits=2, depth="deep"))
    assert orchestrator.controller.metrics_history == []
