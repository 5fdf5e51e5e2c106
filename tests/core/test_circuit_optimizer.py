import itertools
import math
import random
import sys

import pytest

from orvessa.core.circuit_optimizer import CircuitOptimizer, OptimizationMetrics, optimize
from orvessa.core.unified_circuit import Gate, GateType, Parameter, UnifiedCircuit
from support.circuits import build


def summary(circuit):
    return [(g.gate_type.value, g.targets, (g.parameters or {}).get("angle")) for g in circuit.gates]


@pytest.fixture
def optimizer():
    return CircuitOptimizer()


# Optimizer, strategies and metrics ----------------------------------------------------------------


def test_constructor_defaults_and_argument_kinds():
    optimizer = CircuitOptimizer()
    assert (optimizer.strategy, optimizer.target_backend, optimizer.metrics) == ("auto", None, None)
    assert optimizer.get_metrics() is None
    assert CircuitOptimizer("basic", None).strategy == "basic"

    class Text(str):
        pass

    assert CircuitOptimizer(Text("basic")).strategy == "basic"  # a str subclass is text
    for args, name in (
        ((None,), "strategy"),
        (("basic", 3), "target_backend"),
    ):
        with pytest.raises(TypeError, match=rf"Argument '{name}' has incorrect type \(expected str, got"):
            CircuitOptimizer(*args)
    with pytest.raises(TypeError, match="'strategy'"):
        CircuitOptimizer(strategy=None, target_backend=3)


@pytest.mark.parametrize(
    "backend, chosen",
    [(None, "basic"), ("IonQ_Simulator", "ionq_native"), ("LOCAL", "aggressive"), ("Local_Sim", "aggressive"),
     ("my simulator", "aggressive"), ("qsim", "basic"), ("lightning", "basic"), ("", "basic")],
)  # fmt: skip
def test_auto_selection(backend, chosen):
    optimizer = CircuitOptimizer(target_backend=backend)
    assert optimizer._auto_select_strategy() == chosen
    optimizer.optimize(build(1, ("H", 0)))
    assert optimizer.strategy == "auto"


def test_metrics_of_a_basic_run():
    optimizer = CircuitOptimizer("basic")
    result = optimizer.optimize(build(2, ("H", 0), ("H", 0), ("X", 1)))
    assert summary(result) == [("X", [1], None)]
    metrics = optimizer.get_metrics()
    assert metrics is optimizer.metrics
    assert (metrics.original_gate_count, metrics.optimized_gate_count, metrics.original_depth) == (3, 1, 2)
    assert (metrics.optimized_depth, metrics.gates_removed, metrics.gates_added) == (1, 2, 0)
    assert (
        metrics.gate_reduction_percent == pytest.approx(200 / 3) and metrics.depth_reduction_percent == 50.0
    )
    assert repr(metrics).split("\n") == [
        "OptimizationMetrics(",
        "  Gates: 3 \u2192 1 (66.7% reduction)",
        "  Depth: 2 \u2192 1 (50.0% reduction)",
        "  Changes: -2 gates, +0 gates",
        ")",
    ]


def test_metrics_of_an_empty_circuit():
    optimizer = CircuitOptimizer("basic")
    optimizer.optimize(UnifiedCircuit(2))
    metrics = optimizer.metrics
    assert (metrics.gate_reduction_percent, metrics.depth_reduction_percent) == (0.0, 0.0)
    assert repr(metrics).split("\n")[1] == "  Gates: 0 \u2192 0 (0.0% reduction)"


@pytest.mark.parametrize(
    "fields, gate_percent, text",
    [((10, 12, 0, 0, 0, 2), -20.0, "-20.0"), ((16, 15, 4, 4, 1, 0), 6.25, "6.2"), ((3, 2, 0, 0, 1, 0), 100 / 3, "33.3")],
)  # fmt: skip
def test_metrics_record(fields, gate_percent, text):
    metrics = OptimizationMetrics(*fields)
    assert metrics.gate_reduction_percent == pytest.approx(gate_percent)
    assert f"({text}% reduction)" in repr(metrics).split("\n")[1]
    with pytest.raises(TypeError):
        OptimizationMetrics(1, 2)


def test_strategy_none_returns_a_deep_copy():
    circuit = build(2, ("H", 0), ("H", 0))
    optimizer = CircuitOptimizer("none")
    result = optimizer.optimize(circuit)
    assert result.to_dict() == circuit.to_dict() and result.gates[0] is not circuit.gates[0]
    result.add_gate("X", 1)
    assert len(circuit) == 2
    metrics = optimizer.metrics
    assert (metrics.gates_removed, metrics.gates_added, metrics.gate_reduction_percent) == (0, 0, 0.0)


def test_unknown_strategy_keeps_earlier_metrics():
    optimizer = CircuitOptimizer("basic")
    circuit = build(1, ("H", 0), ("H", 0))
    optimizer.optimize(circuit)
    earlier = optimizer.metrics
    optimizer.strategy = "BASIC"
    with pytest.raises(ValueError, match="^Unknown optimization strategy: BASIC$"):
        optimizer.optimize(circuit)
    assert optimizer.get_metrics() is earlier
    with pytest.raises(ValueError, match="Basic"):
        CircuitOptimizer("Basic").optimize(circuit)


def test_module_function_and_attached_method():
    circuit = build(2, ("X", 0), ("X", 0), ("H", 1))
    result, metrics = optimize(circuit, strategy="basic")
    assert summary(result) == [("H", [1], None)] and metrics.gates_removed == 2
    optimized = circuit.optimize()
    assert isinstance(optimized, UnifiedCircuit) and summary(optimized) == summary(result)
    assert UnifiedCircuit.optimize.__doc__ == "Optimize this circuit"
    with pytest.raises(TypeError, match="'strategy'"):
        circuit.optimize(strategy=1)
    with pytest.raises(TypeError, match="'target_backend'"):
        optimize(circuit, "basic", 1.5)
    with pytest.raises(TypeError):
        circuit.optimize("basic", None, 3)


def test_module_function_returns_the_optimizers_record(monkeypatch):
    made = []
    original = CircuitOptimizer.__init__

    def recording(self, *args, **kwargs):
        original(self, *args, **kwargs)
        made.append(self)

    monkeypatch.setattr(CircuitOptimizer, "__init__", recording)
    _, metrics = optimize(build(1, ("H", 0)), strategy="none", target_backend="x")
    assert metrics is made[0].get_metrics() and made[0].target_backend == "x"


STRATEGIES = ["none", "basic", "aggressive", "ionq_native", "depth", "gate_count"]


@pytest.mark.parametrize("strategy", STRATEGIES)
def test_every_strategy_leaves_the_input_alone(strategy):
    circuit = build(
        3,
        ("H", 1),
        ("CNOT", [0, 1]),
        ("H", 1),
        ("RZ", 0, {"angle": 0.5}),
        ("RZ", 0, {"angle": "t"}),
        ("X", 2),
        ("X", 2),
    )
    circuit._metadata = {"k": 1}
    before = circuit.to_json()
    gates = list(circuit.gates)
    result = CircuitOptimizer(strategy).optimize(circuit)
    assert circuit.to_json() == before and circuit.gates == gates
    assert result is not circuit
    if strategy != "none":
        assert result._metadata == {} and result.parameters == circuit.parameters
        assert result.parameters is not circuit.parameters
        assert result.parameters["t"] is circuit.parameters["t"]


@pytest.mark.parametrize("strategy", STRATEGIES[1:])
def test_passes_on_trivial_circuits(strategy):
    empty = CircuitOptimizer(strategy).optimize(UnifiedCircuit(3))
    assert empty.n_qubits == 3 and empty.gates == []
    one = build(2, ("H", 0))
    result = CircuitOptimizer(strategy).optimize(one)
    assert result.gates[0] is one.gates[0] and len(result) == 1


# Basic pass ---------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "gates, kept",
    [
        ([("H", 0), ("H", 0)], []),
        ([("H", 0), ("H", 0), ("H", 0)], [("H", [0], None)]),
        ([("X", 0), ("H", 1), ("X", 0)], [("X", [0], None), ("H", [1], None), ("X", [0], None)]),
        ([("X", 0), ("H", 0), ("H", 0), ("X", 0)], [("X", [0], None), ("X", [0], None)]),
        ([("CNOT", [0, 1]), ("CNOT", [0, 1])], []),
        ([("CNOT", [0, 1]), ("CNOT", [1, 0])], [("CNOT", [0, 1], None), ("CNOT", [1, 0], None)]),
        ([("SWAP", [0, 1]), ("SWAP", [1, 0])], [("SWAP", [0, 1], None), ("SWAP", [1, 0], None)]),
        ([("X", 0, None, [1]), ("X", 0)], [("X", [0], None), ("X", [0], None)]),  # CNOT then X
        ([("X", 0, None, [1]), ("X", 0, None, [1])], []),
        ([("CNOT", [0, 1], None, [2]), ("CNOT", [0, 1], None, [2])], []),
        ([("H", 0, None, [1, 2]), ("H", 0, None, [2])], [("H", [0], None), ("H", [0], None)]),
        ([("S", 0), ("S", 0)], [("S", [0], None), ("S", [0], None)]),
    ],
)
def test_basic_cancellation(optimizer, gates, kept):
    assert summary(optimizer._basic_optimization(build(3, *gates))) == kept


@pytest.mark.parametrize(
    "first, second, angle",
    [(0.25, 0.5, 0.75), (0.5, -0.5, 0.0), (math.pi, math.pi, 2 * math.pi), (1, 0.5, 1.5), (True, 1, 2)],
)
def test_basic_merges_numeric_rotations(optimizer, first, second, angle):
    circuit = build(1, ("RX", 0, {"angle": first, "extra": 1}), ("RX", 0, {"angle": second}))
    circuit.gates[0].name = "named"
    (merged,) = optimizer._basic_optimization(circuit).gates
    assert merged.parameters == {"angle": angle} and merged.name is None and merged.controls is None
    assert merged.targets is circuit.gates[0].targets and merged not in circuit.gates


@pytest.mark.parametrize(
    "first, second, same",
    [(None, [], True), ([1], 1, True), ([1, 2], [2, 1], True), ([1], [2], False), (0, None, False),
     ([], 0, False), ([1], [1, 2], False)],
)  # fmt: skip
def test_only_gates_under_the_same_controls_cancel_or_merge(optimizer, first, second, same):
    assert optimizer._gates_cancel(Gate("X", [0], controls=first), Gate("X", [0], controls=second)) is same
    rotations = [Gate("RY", [0], controls=c, parameters={"angle": 0.25}) for c in (first, second)]
    merged = optimizer._try_merge_rotations(*rotations)
    assert (merged is not None) is same
    if same:
        shared = [first] if isinstance(first, int) else first or None
        assert merged.parameters == {"angle": 0.5} and merged.controls == shared


def test_a_merged_rotation_keeps_the_shared_controls(optimizer):
    circuit = build(3, ("RZ", 0, {"angle": 0.25}, [1, 2]), ("RZ", 0, {"angle": 0.5}, [1, 2]))
    (merged,) = optimizer._basic_optimization(circuit).gates
    assert merged.parameters == {"angle": 0.75} and merged.controls is circuit.gates[0].controls
    single = UnifiedCircuit(2)
    single.gates.extend([Gate("RX", [0], 1, {"angle": 0.1}), Gate("RX", [0], [1], {"angle": 0.2})])
    assert optimizer._basic_optimization(single).gates[0].controls == [1]


def test_basic_merges_pairs_once(optimizer):
    circuit = build(1, *[("RZ", 0, {"angle": 0.1})] * 3)
    assert summary(optimizer._basic_optimization(circuit)) == [
        ("RZ", [0], pytest.approx(0.2)),
        ("RZ", [0], 0.1),
    ]


@pytest.mark.parametrize(
    "first, second",
    [
        (("RX", 0, {"angle": 0.25}), ("RY", 0, {"angle": 0.25})),
        (("RX", 0, {"angle": 0.25}), ("RX", 1, {"angle": 0.25})),
        (("RX", 0, {"angle": 0.25}), ("RX", 0, None)),
        (("RX", 0, {"angle": "t"}), ("RX", 0, {"angle": 0.25})),
        (("RX", 0, {"angle": Parameter("b", 0.5, False)}), ("RX", 0, {"angle": 0.25})),
        (("RX", 0, {"phi": 0.25}), ("RX", 0, {"angle": 0.25})),
        (("GPI", 0, {"angle": 0.25}), ("GPI", 0, {"angle": 0.25})),
    ],
)
def test_basic_keeps_pairs_that_cannot_merge(optimizer, first, second):
    circuit = build(2, first, second)
    assert optimizer._basic_optimization(circuit).gates == circuit.gates


def test_gates_cancel_and_merge_helpers(optimizer):
    h0 = Gate("H", [0])
    assert optimizer._gates_cancel(h0, Gate("H", [0], parameters={"x": 1}, name="n"))
    assert not optimizer._gates_cancel(h0, Gate("H", [1]))
    assert not optimizer._gates_cancel(Gate("T", [0]), Gate("T", [0]))
    assert optimizer._try_merge_rotations(h0, Gate("H", [0])) is None


# Pattern and commutation passes -------------------------------------------------------------------


@pytest.mark.parametrize(
    "gates, expected",
    [
        ([("H", 1), ("CNOT", [0, 1]), ("H", 1)], [("CZ", [0, 1], None)]),
        (
            [("H", 0), ("CNOT", [0, 1]), ("H", 0)],
            [("H", [0], None), ("CNOT", [0, 1], None), ("H", [0], None)],
        ),
        (
            [("H", 1), ("CNOT", [0, 1]), ("H", 2)],
            [("H", [1], None), ("CNOT", [0, 1], None), ("H", [2], None)],
        ),
        (
            [("H", 1), ("CNOT", [0, 1]), ("H", 1), ("CNOT", [0, 1]), ("H", 1)],
            [("CZ", [0, 1], None), ("CNOT", [0, 1], None), ("H", [1], None)],
        ),
    ],
)
def test_gate_pattern(optimizer, gates, expected):
    circuit = build(3, *gates)
    result = optimizer._apply_gate_patterns(circuit)
    assert summary(result) == expected
    if expected[0][0] == "CZ":
        assert result.gates[0].targets is circuit.gates[1].targets


@pytest.mark.parametrize("position", range(3))
@pytest.mark.parametrize("controls", [[2], 2, 0])
def test_gate_pattern_leaves_controlled_gates_alone(optimizer, position, controls):
    gates = [Gate("H", [1]), Gate("CNOT", [0, 1]), Gate("H", [1])]
    gates[position].controls = controls
    circuit = UnifiedCircuit(3)
    circuit.gates.extend(gates)
    assert optimizer._apply_gate_patterns(circuit).gates == gates
    gates[position].controls = []
    assert summary(optimizer._apply_gate_patterns(circuit)) == [("CZ", [0, 1], None)]


def test_gate_pattern_checks_the_range_of_the_new_gate(optimizer):
    circuit = UnifiedCircuit(2)
    circuit.gates.extend([Gate("H", [2]), Gate("CNOT", [0, 2]), Gate("H", [2])])
    with pytest.raises(ValueError, match="Qubit indices must be in range"):
        optimizer._apply_gate_patterns(circuit)


@pytest.mark.parametrize(
    "first, second, commute",
    [
        (Gate("X", [0]), Gate("Y", [1]), True),
        (Gate("Z", [0]), Gate("T", [0]), True),
        (Gate("RZ", [0]), Gate("Z", [0]), True),
        (Gate("Z", [0]), Gate("X", [0]), False),
        (Gate("X", [0]), Gate("X", [0]), False),
        (Gate("RZ", [0], controls=[1]), Gate("RZ", [0]), False),
        (Gate("RZ", [0]), Gate("CZ", [0, 1]), False),
        (Gate("S", [0], controls=[]), Gate("S", [0]), True),
        (Gate("CCX", []), Gate("H", [0]), True),
    ],
)
def test_can_commute(optimizer, first, second, commute):
    assert optimizer._can_commute(first, second) is commute
    assert optimizer._can_commute(second, first) is commute


def test_commute_keeps_an_order_in_which_no_neighbours_commute(optimizer):
    circuit = build(1, ("H", 0), ("X", 0), ("H", 0))
    assert optimizer._commute_gates(circuit).gates == circuit.gates


@pytest.mark.parametrize("control", [0, [0]])
def test_commute_counts_a_control_given_as_an_integer(optimizer, control):
    circuit = UnifiedCircuit(2)
    circuit.gates.extend([Gate("Z", [1], controls=control), Gate("H", [0])])
    assert not optimizer._can_commute(*circuit.gates)
    assert optimizer._commute_gates(circuit).gates == circuit.gates


def test_commute_ends_on_gates_that_always_commute(optimizer):
    circuit = build(2, *[("H", q) for q in (1, 0) * 50])
    result = optimizer._commute_gates(circuit)
    assert [g.targets for g in result.gates] == [[0]] * 50 + [[1]] * 50
    assert len(circuit.optimize("aggressive")) == 0


def _commute_invariants(optimizer, circuit, result):
    position = {id(g): i for i, g in enumerate(circuit.gates)}
    order = [position[id(g)] for g in result.gates]
    assert sorted(order) == list(range(len(circuit.gates)))  # every gate exactly once
    # A reordering by neighbour swaps of commuting gates exists exactly when every pair that
    # changed places commutes.
    for a, b in itertools.combinations(range(len(order)), 2):
        if order[a] > order[b]:
            assert optimizer._can_commute(result.gates[a], result.gates[b])
    for left, right in itertools.pairwise(result.gates):  # no neighbours left out of order
        if optimizer._can_commute(left, right):
            assert min(left.targets + (left.controls or []), default=-1) <= min(
                right.targets + (right.controls or []), default=-1
            )


@pytest.mark.parametrize("seed", range(8))
def test_commute_invariants_on_random_circuits(optimizer, seed):
    rng = random.Random(seed)
    kinds = ["H", "X", "Z", "S", "T", "RZ", "CNOT", "CZ"]
    circuit = UnifiedCircuit(4)
    for _ in range(60):
        kind = rng.choice(kinds)
        if kind in ("CNOT", "CZ"):
            circuit.add_gate(kind, rng.sample(range(4), 2))
        else:
            controls = [rng.randrange(4)] if kind == "RZ" and rng.random() < 0.2 else None
            target = rng.randrange(4)
            if controls == [target]:
                controls = None
            circuit.add_gate(kind, target, controls, {"angle": 0.1} if kind == "RZ" else None)
    result = optimizer._commute_gates(circuit)
    _commute_invariants(optimizer, circuit, result)


class AskingOptimizer(CircuitOptimizer):
    """Keeps the standard rule but counts the pairs it is asked about."""

    def __init__(self):
        super().__init__()
        self.asked = 0

    def _can_commute(self, gate1, gate2):
        self.asked += 1
        return super()._can_commute(gate1, gate2)


@pytest.mark.parametrize("seed", range(4))
def test_commute_asks_an_overriding_rule_and_orders_alike(optimizer, seed):
    rng = random.Random(seed)
    circuit = UnifiedCircuit(3)
    for _ in range(30):
        kind = rng.choice(["H", "Z", "T", "CZ", "X"])
        targets = rng.sample(range(3), 2) if kind == "CZ" else rng.randrange(3)
        controls = rng.choice([None, [], [rng.randrange(3)]]) if kind in ("Z", "T") else None
        if controls and controls[0] == targets:
            controls = None
        circuit.add_gate(kind, targets, controls)
    asking = AskingOptimizer()
    assert asking._commute_gates(circuit).gates == optimizer._commute_gates(circuit).gates
    assert asking.asked == 30 * 29 // 2


@pytest.mark.parametrize("commute, order", [(False, [1, 0, 1, 0]), (True, [0, 0, 1, 1])])
def test_commute_follows_an_overriding_rule(commute, order):
    class Fixed(CircuitOptimizer):
        def _can_commute(self, gate1, gate2):
            return commute

    circuit = build(2, ("H", 1), ("X", 0), ("H", 1), ("X", 0))
    assert [g.targets[0] for g in Fixed()._commute_gates(circuit).gates] == order


@pytest.mark.parametrize("strategy", ["basic", "aggressive", "depth"])
def test_passes_keep_the_unitary(optimizer, unitary_tools, strategy):
    for seed in range(3):
        circuit = unitary_tools.circuit(seed, n_gates=40)
        expected = unitary_tools.reference(circuit)
        assert unitary_tools.same(unitary_tools.reference(optimizer._commute_gates(circuit)), expected)
        assert unitary_tools.same(unitary_tools.reference(circuit.optimize(strategy)), expected)


def controlled_pairs_circuit(seed, unitary_tools):
    """Random controlled gates, each often followed by the same gate under the same or other controls."""
    rng = random.Random(seed)
    kinds = [*unitary_tools.controllable, GateType.CNOT, GateType.SWAP]
    circuit = UnifiedCircuit(4)
    for _ in range(30):
        kind, targets, controls, params = unitary_tools.controlled_gate(rng, kinds, 4, rng.choice((0, 1, 2)))
        circuit.add_gate(kind, targets, controls, params)
        if rng.random() < 0.6:
            free = [q for q in range(4) if q not in targets]
            others = rng.choice([controls, None, [], free[:1], free[-2:], controls and controls[0]])
            circuit.gates.append(Gate(kind, targets, others, params and {"angle": rng.uniform(-1, 1)}))
    return circuit


@pytest.mark.parametrize("seed", range(6))
def test_strategies_keep_the_unitary_of_controlled_gates(seed, unitary_tools):
    circuit = controlled_pairs_circuit(seed, unitary_tools)
    expected = unitary_tools.engine(circuit)
    for strategy in STRATEGIES:  # "ionq_native" too: the native form rewrites controlled gates
        assert unitary_tools.same(unitary_tools.engine(circuit.optimize(strategy)), expected), strategy
    assert unitary_tools.same(unitary_tools.engine(CircuitOptimizer()._commute_gates(circuit)), expected)


# Composite strategies -----------------------------------------------------------------------------


def test_aggressive_runs_a_second_basic_scan(optimizer):
    assert len(optimizer._aggressive_optimization(build(1, ("X", 0), ("H", 0), ("H", 0), ("X", 0)))) == 0
    assert optimizer.metrics is None  # the nested optimizer's figures are its own


def test_aggressive_cancels_across_other_qubits():
    circuit = build(3, ("X", 0), ("H", 1), ("X", 0), ("H", 2), ("RZ", 1, {"angle": 0.5}), ("H", 2))
    assert summary(circuit.optimize("gate_count")) == [("H", [1], None), ("RZ", [1], 0.5)]
    assert summary(circuit.optimize("depth")) == summary(circuit.optimize("aggressive"))


def test_ionq_native_strategy_returns_the_basic_result(optimizer):
    circuit = build(2, ("H", 0), ("H", 0), ("GPI", 1, {"phi": 0.2}), ("RX", 0, {"angle": 0.1}))
    assert optimizer._ionq_native_optimization(circuit).gates == optimizer._basic_optimization(circuit).gates
    bad = build(1, ("GPI", 0, {"phi": "p"}))
    with pytest.raises(TypeError):
        CircuitOptimizer("ionq_native").optimize(bad)


def test_ionq_native_strategy_loads_the_converters_when_it_runs(monkeypatch):
    monkeypatch.setitem(sys.modules, "orvessa.core.circuit_converters", None)
    with pytest.raises(ImportError):
        CircuitOptimizer("ionq_native").optimize(build(1, ("H", 0)))


def test_parallelize_returns_a_new_list(optimizer):
    circuit = build(2, ("H", 0), ("X", 1))
    result = optimizer._parallelize_gates(circuit)
    assert result.gates == circuit.gates and result.gates is not circuit.gates
    result.gates.append(Gate("H", [1]))
    assert len(circuit) == 2


def test_optimizer_reports_out_of_range_gates():
    circuit = UnifiedCircuit(2)
    circuit.gates.append(Gate("H", [-1]))
    with pytest.raises(ValueError, match="Qubit indices must be in range"):
        CircuitOptimizer("basic").optimize(circuit)
