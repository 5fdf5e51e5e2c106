import logging
import math
import types

import pytest

from orvessa.backends.quantum_backend_interface import BackendType
from orvessa.core import GateType, UnifiedCircuit
from orvessa.routing import smart_router
from orvessa.routing.smart_router import (
    BackendScore,
    CircuitComplexity,
    PerformanceTracker,
    RoutingStrategy,
    SmartBackendRouter,
    create_smart_router,
)
from support.settings_table import check_setting

MODULE = "orvessa.routing.smart_router"


class Backend:
    """A synchronous backend: fixed capabilities; ``execute`` returns its result or raises."""

    def __init__(self, max_qubits=30, kind=BackendType.SIMULATOR, state_vector=True, result="ok", error=None):
        self.caps = types.SimpleNamespace(
            max_qubits=max_qubits, backend_type=kind, supports_state_vector=state_vector
        )
        self.result, self.error = result, error
        self.calls = []

    def get_capabilities(self):
        return self.caps

    def execute(self, circuit, shots=1000):
        self.calls.append((circuit, shots))
        if self.error is not None:
            raise self.error
        return self.result


def circuit(n_qubits=4, n_gates=10):
    made = UnifiedCircuit(n_qubits)
    for index in range(n_gates):
        made.add_gate(GateType.H, [index % n_qubits])
    return made


@pytest.mark.parametrize(
    ("n_qubits", "n_gates", "runtime"),
    [(1, 0, 0.001), (4, 10, 0.009), (9, 100, 0.271), (16, 50, 0.321), (20, 1000, 8.9453)],
)
def test_estimated_runtime(n_qubits, n_gates, runtime):
    assert CircuitComplexity.analyze(circuit(n_qubits, n_gates)).estimated_runtime == pytest.approx(
        runtime, abs=1e-4
    )


def test_circuit_analysis_counts_two_qubit_gates_and_parameters():
    made = UnifiedCircuit(3)
    made.add_gate(GateType.CNOT, [0, 1])
    made.add_gate(GateType.X, [2], controls=[0])
    made.add_gate(GateType.X, [2], controls=[])
    made.add_gate(GateType.CCX, [0, 1, 2])
    for _ in range(3):
        made.add_gate(GateType.RY, [0], parameters={"angle": "theta"})
    made.add_gate(GateType.RZ, [1], parameters={"angle": 0.5})
    found = CircuitComplexity.analyze(made)
    assert (found.n_gates, found.n_two_qubit_gates, found.n_parameters, found.depth) == (8, 2, 1, made.depth)
    duck = types.SimpleNamespace(
        n_qubits=3, gates=[types.SimpleNamespace(targets=[0], controls=None)] * 7, parameters={}
    )
    assert CircuitComplexity.analyze(duck).depth == 2
    empty = CircuitComplexity.analyze(UnifiedCircuit(1))
    assert empty == CircuitComplexity(1, 0, 0, 0, 0, 0.001)


def test_score_text_form():
    score = BackendScore("qsim", 0.8768, 0.9, 1.0, 0.95, 1.0, 1.0)
    assert str(score) == repr(score) == "BackendScore(qsim, total=0.877, speed=0.90, cost=1.00)"
    assert score.metadata == {} and score.metadata is not BackendScore("a", 0, 0, 0, 0, 0, 0).metadata


def test_tracker_keeps_the_last_values_and_defaults():
    tracker = PerformanceTracker()
    assert (
        tracker.get_avg_execution_time("x"),
        tracker.get_success_rate("x"),
        tracker.get_avg_cost("x"),
    ) == (1.0, 1.0, 0.0)
    assert tracker.execution_times == {}
    for index in range(101):
        tracker.record_execution("b", float(index), index % 2 == 0, cost=2.0)
    assert tracker.get_avg_execution_time("b") == pytest.approx(sum(range(1, 101)) / 100)
    assert tracker.get_success_rate("b") == pytest.approx(0.5)
    tracker.record_execution(backend_name="c", execution_time=1, success=False)
    assert tracker.get_success_rate("c") == 0.0 and tracker.get_avg_cost("c") == 0.0
    small = PerformanceTracker(history_size=2.9)
    for flag in (True, False, True):
        small.record_execution("s", 1.0, flag)
    assert small.history_size == 2 and list(small.success_rates["s"]) == [0.0, 1.0]
    with pytest.raises(ValueError):
        PerformanceTracker(history_size=-1).record_execution("n", 1.0, True)
    with pytest.raises(TypeError, match="backend_name"):
        tracker.record_execution(1, 1.0, True)
    with pytest.raises(TypeError):
        tracker.record_execution("b", "fast", True)


def test_construction_normalises_weights_and_logs(logs):
    router = SmartBackendRouter(performance_weight=2, cost_weight=1, precision_weight=1)
    assert (router.performance_weight, router.cost_weight, router.precision_weight) == (0.5, 0.25, 0.25)
    zero = SmartBackendRouter(performance_weight=0, cost_weight=0, precision_weight=0)
    assert (zero.performance_weight, zero.cost_weight, zero.precision_weight) == (0.0, 0.0, 0.0)
    # Weights whose sum overflows still share the total out evenly.
    huge = SmartBackendRouter(performance_weight=1e308, cost_weight=1e308, precision_weight=1e308)
    assert [huge.performance_weight, huge.cost_weight, huge.precision_weight] == pytest.approx([1 / 3] * 3)
    assert logs.messages()[0] == "SmartBackendRouter initialized with strategy=RoutingStrategy.BALANCED"
    with pytest.raises(TypeError):
        SmartBackendRouter(cost_weight="0.3")


def test_registration_reads_capabilities_first(logs):
    router = SmartBackendRouter()
    first = Backend()
    router.register_backend("a", first, cost_per_shot=0.05)
    router.register_backend("b", Backend())
    assert "Registered backend: a (cost=0.05/1k shots)" in logs.messages()
    assert "Registered backend: b (cost=0.0/1k shots)" in logs.messages()
    broken = Backend()
    broken.get_capabilities = lambda: (_ for _ in ()).throw(OSError("no device"))
    with pytest.raises(OSError, match="no device"):
        router.register_backend("a", broken)
    assert router.backends["a"] is first and router.cost_per_shot["a"] == 0.05
    with pytest.raises(OSError):
        router.register_backend("new", broken)
    assert list(router.backends) == list(router.capabilities) == ["a", "b"]
    router.register_backend("a", Backend(), 1.0)
    assert list(router.backends) == ["a", "b"]
    router.unregister_backend("a")
    router.unregister_backend("zzz")
    router.register_backend("a", Backend())
    assert list(router.backends) == ["b", "a"] and logs.messages().count("Unregistered backend: a") == 1


@pytest.mark.parametrize(
    ("kind", "state_vector", "precision"),
    [
        (BackendType.SIMULATOR, True, 0.95),
        (BackendType.NOISY_SIMULATOR, False, 0.85),
        (BackendType.QPU, True, 0.6),
        (BackendType.MOCK, True, 0.7),
    ],
)
def test_precision_by_kind(kind, state_vector, precision):
    router = SmartBackendRouter()
    router.register_backend("b", Backend(kind=kind, state_vector=state_vector))
    assert router.score_backend("b", circuit()).precision_score == precision


@pytest.mark.parametrize(
    ("t", "speed"), [(0.05, 1.0), (0.1, 0.9), (0.99, 0.9), (1.0, 0.7), (5.0, 0.5), (10.0, 0.3)]
)
def test_speed_bounds_are_strict(t, speed):
    router = SmartBackendRouter()
    router.register_backend("b", Backend())
    router.performance_tracker.record_execution("b", t, True)
    assert router.score_backend("b", circuit(1, 0)).speed_score == speed


@pytest.mark.parametrize(
    ("price", "shots", "cost"),
    [
        (0.0, 1000, 1.0),
        (0.05, 100, 0.9),
        (0.01, 1000, 0.7),
        (0.1, 1000, 0.5),
        (1.0, 1000, 0.3),
        (5.0, 1000, 0.3),
    ],
)
def test_cost_bounds(price, shots, cost):
    router = SmartBackendRouter()
    router.register_backend("b", Backend(), cost_per_shot=price)
    assert router.score_backend("b", circuit(), shots=shots).cost_score == cost


def test_capability_gate():
    router = SmartBackendRouter()
    router.register_backend("b", Backend(max_qubits=30))
    small, fitting = router.score_backend("b", circuit(5, 5)), router.score_backend("b", circuit(9, 5))
    assert (small.capability_score, fitting.capability_score) == (0.8, 1.0)
    assert small.total_score == pytest.approx(fitting.total_score)  # the capability score gates only
    router.register_backend("tiny", Backend(max_qubits=2))
    refused = router.score_backend("tiny", circuit(3, 3))
    assert refused == BackendScore(
        "tiny", 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, {"reason": "insufficient_capability"}
    )


@pytest.mark.parametrize(
    ("strategy", "n_qubits", "formula"),
    [
        (RoutingStrategy.SPEED, 4, lambda s, c, p, a: 0.7 * s + 0.3 * a),
        (RoutingStrategy.COST, 4, lambda s, c, p, a: 0.7 * c + 0.3 * a),
        (RoutingStrategy.PRECISION, 4, lambda s, c, p, a: 0.7 * p + 0.3 * a),
        (RoutingStrategy.BALANCED, 4, lambda s, c, p, a: (0.4 * s + 0.3 * c + 0.3 * p) * a),
        (RoutingStrategy.ADAPTIVE, 20, lambda s, c, p, a: (0.33 * s + 0.33 * c + 0.34 * p) * a),
        (RoutingStrategy.ADAPTIVE, 21, lambda s, c, p, a: 0.6 * s + 0.4 * a),
    ],
)
def test_totals_follow_the_strategy_formulas(strategy, n_qubits, formula):
    router = SmartBackendRouter(strategy=strategy)
    router.register_backend("qpu", Backend(kind=BackendType.QPU, max_qubits=32), cost_per_shot=0.3)
    for time_s, ok in [(0.4, True), (2.0, False), (0.6, True)]:
        router.performance_tracker.record_execution("qpu", time_s, ok)
    score = router.score_backend("qpu", circuit(n_qubits, 3), shots=200)
    s, c, p, a = score.speed_score, score.cost_score, score.precision_score, score.availability_score
    assert (c, p, a) == (0.7, 0.6, pytest.approx(2 / 3))
    assert score.total_score == pytest.approx(formula(s, c, p, a))
    assert score.metadata["strategy"] == strategy.value
    assert score.metadata["complexity"] == CircuitComplexity.analyze(circuit(n_qubits, 3))


def test_a_backend_whose_attempts_all_failed_scores_zero_only_where_availability_multiplies():
    router = SmartBackendRouter()
    router.register_backend("b", Backend())
    router.performance_tracker.record_execution("b", 0.05, False)
    assert router.score_backend("b", circuit()).total_score == 0.0
    router.strategy = RoutingStrategy.SPEED
    assert router.score_backend("b", circuit()).total_score == pytest.approx(0.7 * 1.0)


def test_selection_ties_strategy_override_and_refusals(logs):
    router = SmartBackendRouter()
    with pytest.raises(ValueError, match="^No backends registered$"):
        router.select_backend(circuit())
    first, second = Backend(), Backend()
    router.register_backend("first", first)
    router.register_backend("second", second)
    chosen, score = router.select_backend(circuit())
    assert chosen is first and score.backend_name == "first"
    assert f"Selected backend: first (score={score.total_score:.3f})" in logs.messages(logging.INFO)
    assert (
        logs.messages(logging.DEBUG)[-1]
        == f"All scores: [{score}, {router.score_backend('second', circuit())}]"
    )
    router.register_backend("cheap", Backend(kind=BackendType.QPU), cost_per_shot=0.0)
    router.cost_per_shot["first"] = router.cost_per_shot["second"] = 50.0
    assert router.select_backend(circuit(), strategy=RoutingStrategy.COST)[0] is router.backends["cheap"]
    assert router.strategy is RoutingStrategy.BALANCED
    with pytest.raises(ValueError, match="^No suitable backend found for circuit$"):
        router.select_backend(circuit(31, 1))
    zero = SmartBackendRouter(performance_weight=0, cost_weight=0, precision_weight=0)
    zero.register_backend("b", Backend())
    with pytest.raises(ValueError, match="No suitable backend found"):
        zero.select_backend(circuit())


STRATEGY_REFUSED = r"^Argument 'strategy' has incorrect type \(expected RoutingStrategy, got str\)$"


@pytest.mark.parametrize(
    "give",
    [
        lambda: create_smart_router({"b": Backend()}, strategy="speed"),
        lambda: SmartBackendRouter("speed"),
        lambda: SmartBackendRouter().select_backend(circuit(), strategy="speed"),
        lambda: setattr(SmartBackendRouter(), "strategy", "speed"),
    ],
    ids=["factory", "constructor", "selection", "assignment"],
)
def test_a_strategy_given_by_name_is_refused_where_it_is_given(give):
    with pytest.raises(TypeError, match=STRATEGY_REFUSED):
        give()


def test_a_refused_strategy_leaves_the_one_in_force():
    router = SmartBackendRouter(RoutingStrategy.SPEED)
    router.register_backend("b", Backend())
    with pytest.raises(TypeError, match=STRATEGY_REFUSED):
        router.strategy = "cost"
    with pytest.raises(TypeError, match=STRATEGY_REFUSED):
        router.select_backend(circuit(), strategy="cost")
    assert router.strategy is RoutingStrategy.SPEED
    assert router.select_backend(circuit())[1].metadata["strategy"] == "speed"


def test_fallback_tries_the_best_in_order_and_records_every_attempt(logs, monkeypatch):
    ticks = iter(range(100))
    monkeypatch.setattr(smart_router, "time", types.SimpleNamespace(time=lambda: float(next(ticks))))
    router = SmartBackendRouter(strategy=RoutingStrategy.PRECISION)
    good = Backend(kind=BackendType.NOISY_SIMULATOR, state_vector=False, result={"counts": 1})
    router.register_backend("bad", Backend(error=RuntimeError("device lost")))
    router.register_backend("good", good, cost_per_shot=2.0)
    made = circuit()
    assert router.execute_with_fallback(made, shots=500.9) == {"counts": 1}
    assert good.calls == [(made, 500)]
    assert (
        router.performance_tracker.costs["bad"][0] == 0.0
        and router.performance_tracker.costs["good"][0] == 1.0
    )
    assert list(router.performance_tracker.execution_times["good"]) == [1.0]
    assert logs.messages()[-4:] == [
        "Attempting execution with bad (attempt 1/3)",
        "Execution failed with bad: device lost",
        "Attempting execution with good (attempt 2/3)",
        "Execution successful with good in 1.000s",
    ]
    stats = router.get_backend_statistics()
    assert stats["bad"] == {
        "avg_execution_time": 1.0,
        "success_rate": 0.0,
        "avg_cost": 0.0,
        "capabilities": router.capabilities["bad"],
    }
    assert stats["good"]["capabilities"] is router.capabilities["good"] and stats["good"]["avg_cost"] == 1.0


def test_fallback_limits_and_errors():
    router = SmartBackendRouter(strategy=RoutingStrategy.SPEED)
    with pytest.raises(ValueError, match="^No suitable backends available$"):
        router.execute_with_fallback(circuit())
    for index in range(5):
        router.register_backend(f"b{index}", Backend(error=RuntimeError(f"fail {index}")))
    with pytest.raises(RuntimeError, match="^All backends failed. Last error: fail 2$"):
        router.execute_with_fallback(circuit())
    assert [len(b.calls) for b in router.backends.values()] == [1, 1, 1, 0, 0]
    # A limit below one attempt is refused before any backend is tried.
    for limit in (0, -3):
        with pytest.raises(ValueError, match="max_retries"):
            router.execute_with_fallback(circuit(), max_retries=limit)
    assert [len(b.calls) for b in router.backends.values()] == [1, 1, 1, 0, 0]
    with pytest.raises(TypeError):
        router.execute_with_fallback(circuit(), shots="many")


def test_balanced_never_retries_a_backend_that_always_failed():
    router = SmartBackendRouter()
    flaky = Backend(error=RuntimeError("down"))
    router.register_backend("flaky", flaky)
    router.register_backend("steady", Backend(kind=BackendType.QPU))
    router.execute_with_fallback(circuit())
    assert router.execute_with_fallback(circuit()) == "ok" and len(flaky.calls) == 1


def test_the_factory_registers_in_order_without_prices():
    a, b = Backend(), Backend()
    router = create_smart_router({"a": a, "b": b}, strategy=RoutingStrategy.COST)
    assert router.strategy is RoutingStrategy.COST and list(router.backends) == ["a", "b"]
    assert router.cost_per_shot == {"a": 0.0, "b": 0.0}
    assert create_smart_router().backends == {} and create_smart_router({}).get_backend_statistics() == {}
    with pytest.raises(TypeError, match="backends"):
        create_smart_router([a])


def test_the_real_lightning_and_qsim_backends_run_a_routed_circuit():
    from orvessa.backends.lightning_backend import create_lightning_backend
    from orvessa.backends.qsim_backend import create_qsim_backend

    router = create_smart_router(
        {"lightning": create_lightning_backend(use_gpu=False), "qsim": create_qsim_backend(num_threads=1)}
    )
    bell = UnifiedCircuit(2).add_gate(GateType.H, [0]).add_gate(GateType.CNOT, [0, 1])
    chosen, score = router.select_backend(bell, shots=200)
    assert score.precision_score == 0.95 and score.capability_score == 0.8
    result = router.execute_with_fallback(bell, shots=200)
    assert set(result.counts) <= {"00", "11"} and sum(result.counts.values()) == 200
    stats = router.get_backend_statistics()
    assert (
        stats["lightning"]["capabilities"].max_qubits == 25 and stats["qsim"]["capabilities"].max_qubits == 30
    )
    assert stats["lightning"]["success_rate"] == 1.0


def registered_router():
    router = SmartBackendRouter()
    router.register_backend("a", Backend())
    return router


# (setting, call that sets it, the values of the sweep that have a meaning)
ROUTER_SETTINGS = [
    ("performance_weight", lambda v: SmartBackendRouter(performance_weight=v), {0}),
    ("cost_weight", lambda v: SmartBackendRouter(cost_weight=v), {0}),
    ("precision_weight", lambda v: SmartBackendRouter(precision_weight=v), {0}),
    ("cost_per_shot", lambda v: SmartBackendRouter().register_backend("a", Backend(), cost_per_shot=v), {0}),
    ("history_size", lambda v: PerformanceTracker(history_size=v), {0}),
    ("execution_time", lambda v: PerformanceTracker().record_execution("a", v, True), {0}),
    ("cost", lambda v: PerformanceTracker().record_execution("a", 1.0, True, cost=v), {0}),
    ("shots", lambda v: registered_router().score_backend("a", circuit(), shots=v), set()),
    ("shots", lambda v: registered_router().select_backend(circuit(), shots=v), set()),
    ("shots", lambda v: registered_router().execute_with_fallback(circuit(), shots=v), set()),
    ("max_retries", lambda v: registered_router().execute_with_fallback(circuit(), max_retries=v), set()),
]


@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf, 0, -1])
@pytest.mark.parametrize(("name", "make", "meaningful"), ROUTER_SETTINGS)
def test_every_numeric_setting_refuses_values_without_a_meaning_by_name(name, make, meaningful, value):
    # 0 weights leave a score out, a price of 0 is free, a history of 0 keeps none, 0 s and $0 are records.
    check_setting(make, name, value, value in meaningful)


def test_an_infinite_or_nan_weight_no_longer_makes_totals_nan():
    # Such a weight used to make every BALANCED total NaN, and selection took the first backend.
    for weights in (
        {"performance_weight": math.inf},
        {"cost_weight": math.nan},
        {"precision_weight": -math.inf},
    ):
        with pytest.raises(ValueError, match=next(iter(weights))):
            SmartBackendRouter(**weights)
