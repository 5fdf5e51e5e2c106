import math

import numpy as np
import pytest

from orvessa.core import Gate, GateType, UnifiedCircuit
from orvessa.profiling.performance_analyzer import PerformanceAnalyzer, analyze_performance

LOW_PARALLELISM = "Low parallelism detected. Consider reordering gates to increase parallel execution."
UNEVEN = "Uneven qubit utilization. Some qubits are used much more than others."
DEPTH_RATIO = "High depth-to-gates ratio. Circuit may benefit from gate commutation optimizations."
TWO_QUBIT = "High ratio of two-qubit gates. These are typically more expensive to execute."


def idle(count):
    return f"{count} idle qubits detected. Consider reducing circuit width."


def test_an_empty_circuit():
    analyzer = PerformanceAnalyzer()
    analysis = analyzer.analyze_circuit(UnifiedCircuit(3))
    assert list(analysis) == [
        "n_qubits", "n_gates", "depth", "gate_distribution", "qubit_utilization", "parallelism_score",
        "memory_estimate", "efficiency",
    ]  # fmt: skip
    assert analysis["gate_distribution"] == {
        "gate_counts": {},
        "single_qubit_gates": 0,
        "two_qubit_gates": 0,
        "single_to_two_ratio": math.inf,
        "most_common_gate": None,
        "unique_gate_types": 0,
    }
    assert analysis["qubit_utilization"] == {
        "qubit_usage": {0: 0, 1: 0, 2: 0},
        "avg_gates_per_qubit": 0.0,
        "max_gates_on_qubit": 0,
        "min_gates_on_qubit": 0,
        "idle_qubits": 3,
        "utilization_uniformity": 0.0,
    }
    assert (analysis["n_gates"], analysis["depth"], analysis["parallelism_score"]) == (0, 0, 0.0)
    assert analysis["memory_estimate"] == 128
    assert analysis["efficiency"] == dict.fromkeys(
        ["gates_per_qubit", "gates_per_depth", "depth_to_gates_ratio", "sparsity"], 0.0
    )
    assert analyzer.suggest_optimizations(UnifiedCircuit(3)) == [LOW_PARALLELISM, idle(3), UNEVEN]
    assert analyzer.metrics_history == []


def test_h_then_cnot():
    circuit = UnifiedCircuit(2).add_gate(GateType.H, 0).add_gate(GateType.CNOT, [0, 1])
    analysis = analyze_performance(circuit)
    distribution = analysis["gate_distribution"]
    assert list(distribution["gate_counts"].items()) == [(GateType.H, 1), (GateType.CNOT, 1)]
    assert distribution["most_common_gate"] is GateType.H
    assert (distribution["single_qubit_gates"], distribution["two_qubit_gates"]) == (1, 1)
    assert distribution["single_to_two_ratio"] == 1.0
    utilization = analysis["qubit_utilization"]
    assert utilization["qubit_usage"] == {0: 2, 1: 1}
    assert utilization["avg_gates_per_qubit"] == 1.5
    assert utilization["utilization_uniformity"] == pytest.approx(1.0 - np.std([2, 1]) / 1.5)
    assert analysis["parallelism_score"] == 0.5
    assert analysis["memory_estimate"] == 264
    assert analysis["efficiency"] == {
        "gates_per_qubit": 1.0,
        "gates_per_depth": 1.0,
        "depth_to_gates_ratio": 1.0,
        "sparsity": 0.5,
    }
    assert PerformanceAnalyzer().suggest_optimizations(circuit) == [DEPTH_RATIO]


def test_single_h_and_lopsided_use():
    one = UnifiedCircuit(1).add_gate(GateType.H, 0)
    analysis = analyze_performance(one)
    assert analysis["parallelism_score"] == 1.0
    assert analysis["qubit_utilization"]["utilization_uniformity"] == 1.0
    assert analysis["efficiency"]["sparsity"] == 0.0
    assert PerformanceAnalyzer().suggest_optimizations(one) == [DEPTH_RATIO]

    lopsided = UnifiedCircuit(4).add_gate(GateType.H, 0).add_gate(GateType.H, 0).add_gate(GateType.H, 0)
    analysis = analyze_performance(lopsided)
    assert analysis["qubit_utilization"]["utilization_uniformity"] == pytest.approx(
        1 - np.std([3, 0, 0, 0]) / 0.75
    )
    assert analysis["parallelism_score"] == 0.25
    assert PerformanceAnalyzer().suggest_optimizations(lopsided) == [
        LOW_PARALLELISM,
        idle(3),
        UNEVEN,
        DEPTH_RATIO,
    ]


def test_targets_decide_the_class_and_the_usage():
    circuit = UnifiedCircuit(4)
    circuit.add_gate(GateType.X, 0, controls=[1, 2])
    circuit.add_gate(GateType.CCX, [0, 1, 2])
    circuit.add_gate(GateType.CZ, [2, 3])
    circuit.add_gate(GateType.SWAP, [0, 3])
    analysis = analyze_performance(circuit)
    assert analysis["gate_distribution"]["single_qubit_gates"] == 1
    assert analysis["gate_distribution"]["two_qubit_gates"] == 2
    assert analysis["qubit_utilization"]["qubit_usage"] == {0: 3, 1: 1, 2: 2, 3: 2}
    assert TWO_QUBIT in PerformanceAnalyzer().suggest_optimizations(circuit)


def test_most_common_gate_is_the_highest_count():
    circuit = UnifiedCircuit(2).add_gate(GateType.H, 0)
    for _ in range(2):
        circuit.add_gate(GateType.CZ, [0, 1])
    assert analyze_performance(circuit)["gate_distribution"]["most_common_gate"] is GateType.CZ


@pytest.mark.parametrize(
    ("n_qubits", "text"),
    [
        (25, None),
        (26, "Large memory requirement (1.07 GB). Consider circuit splitting."),
        (70, "(18889465931478.58 GB)"),
    ],
)
def test_large_memory(n_qubits, text):
    suggestions = PerformanceAnalyzer().suggest_optimizations(UnifiedCircuit(n_qubits))
    assert suggestions[:3] == [LOW_PARALLELISM, idle(n_qubits), UNEVEN]
    assert len(suggestions) == (3 if text is None else 4)
    if text:
        assert text in suggestions[3]


def test_memory_beyond_float_range_stays_exact():
    analyzer = PerformanceAnalyzer()
    wide, wider = UnifiedCircuit(1100), UnifiedCircuit(1101)
    assert analyzer._estimate_memory(wide) == 16 * 2**1100
    assert analyzer.compare_circuits(wide, wider)["differences"]["memory_diff"] == 16 * 2**1100
    text = analyzer.suggest_optimizations(wide)[-1]
    expected = (16 * 2**1100 * 100 + 5 * 10**8) // 10**9  # hundredths of a gigabyte, rounded
    assert (
        text
        == f"Large memory requirement ({expected // 100}.{expected % 100:02d} GB). Consider circuit splitting."
    )


def circuit_of(n_gates, depth):
    """``n_gates`` gates on two qubits forming ``depth`` layers (n_gates >= depth)."""
    circuit = UnifiedCircuit(2)
    for _ in range(depth):
        circuit.add_gate(GateType.H, 0)
    for _ in range(n_gates - depth):
        circuit.add_gate(GateType.H, 1)
    return circuit


def test_compare_circuits():
    analyzer = PerformanceAnalyzer()
    big, small = circuit_of(10, 5), circuit_of(8, 4)
    result = analyzer.compare_circuits(big, small)
    assert list(result) == ["circuit1", "circuit2", "differences"]
    assert result["circuit1"] == analyzer.analyze_circuit(big)
    assert result["differences"] == {
        "gate_count_diff": -2,
        "depth_diff": -1,
        "memory_diff": -200,
        "parallelism_diff": pytest.approx(1.0 - 1.0),
        "gate_reduction_pct": 20.0,
        "depth_reduction_pct": 20.0,
    }
    swapped = analyzer.compare_circuits(small, big)["differences"]
    assert (swapped["gate_count_diff"], swapped["depth_diff"]) == (2, 1)
    assert (swapped["gate_reduction_pct"], swapped["depth_reduction_pct"]) == (-25.0, -25.0)
    empty = analyzer.compare_circuits(UnifiedCircuit(2), big)["differences"]
    assert (empty["gate_reduction_pct"], empty["depth_reduction_pct"]) == (0.0, 0.0)


def test_a_target_outside_the_circuit_is_a_key_error():
    circuit = UnifiedCircuit(3)
    circuit.gates.append(Gate(GateType.H, [5]))
    with pytest.raises(KeyError) as error:
        PerformanceAnalyzer()._analyze_qubit_utilization(circuit)
    assert error.value.args == (5,)


def test_tolerance():
    assert PerformanceAnalyzer(0).tolerance == 0.0 and type(PerformanceAnalyzer(0).tolerance) is float
    with pytest.raises(TypeError, match="Argument 'tolerance'"):
        PerformanceAnalyzer("small")
