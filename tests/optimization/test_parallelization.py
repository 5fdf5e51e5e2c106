import random

import pytest

from orvessa.core import Gate, GateType, UnifiedCircuit
from orvessa.optimization.parallelization import (
    ParallelizationAnalyzer,
    ParallelLayer,
    analyze_critical_path,
    compute_circuit_depth,
    estimate_execution_time,
    find_parallel_layers,
    get_parallelism_profile,
    optimize_for_parallelism,
)
from support.circuits import build

H, X, CNOT, RX, CCX, S = GateType.H, GateType.X, GateType.CNOT, GateType.RX, GateType.CCX, GateType.S


def layer_indices(layers):
    return [[index for index, _ in layer.gates] for layer in layers]


def rescanned_layers(circuit):
    """The layering by repeated scans with used and closed qubits, written out directly."""
    remaining = list(enumerate(circuit.gates))
    layers = []
    while remaining:
        used, closed, joined, rest = set(), set(), [], []
        for index, gate in remaining:
            qubits = set(gate.targets) | set(gate.controls or [])
            if qubits & used or qubits & closed:
                closed |= qubits
                rest.append((index, gate))
            else:
                used |= qubits
                joined.append(index)
        layers.append(joined)
        remaining = rest
    return layers


def test_empty_circuit():
    circuit = UnifiedCircuit(3)
    analyzer = ParallelizationAnalyzer(circuit)
    assert find_parallel_layers(circuit) == [] and compute_circuit_depth(circuit) == 0
    assert get_parallelism_profile(circuit) == [] and estimate_execution_time(circuit) == 0.0
    assert analyzer.get_parallelism_stats() == {
        "total_gates": 0, "depth": 0, "avg_parallelism": 0, "max_parallelism": 0, "efficiency": 0,
    }  # fmt: skip
    assert analyzer.visualize_layers() == "Circuit Depth: 0 layers\nTotal Gates: 0\n"
    assert analyze_critical_path(circuit) == {
        "critical_qubit": -1, "critical_path_length": 0, "critical_path_gates": [], "qubit_depths": {},
    }  # fmt: skip
    reordered = optimize_for_parallelism(circuit)
    assert reordered is not circuit and reordered.gates == [] and reordered.n_qubits == 3


def test_layers_hold_the_circuits_own_gates():
    circuit = build(3, (H, 0), (H, 1), (CNOT, [0, 1]), (X, 2))
    layers = find_parallel_layers(circuit)
    assert layers == [
        ParallelLayer(0, [(0, circuit.gates[0]), (1, circuit.gates[1]), (3, circuit.gates[3])], {0, 1, 2}, 0),
        ParallelLayer(1, [(2, circuit.gates[2])], {0, 1}, 1),
    ]
    assert layers[1].gates[0][1] is circuit.gates[2]
    assert get_parallelism_profile(circuit) == [3, 1] and compute_circuit_depth(circuit) == 2
    analyzer = ParallelizationAnalyzer(circuit)
    stats = analyzer.get_parallelism_stats()
    assert list(stats) == ["total_gates", "depth", "avg_parallelism", "max_parallelism", "efficiency"]
    assert stats == {
        "total_gates": 4,
        "depth": 2,
        "avg_parallelism": 2.0,
        "max_parallelism": 3,
        "efficiency": 2.0,
    }
    assert estimate_execution_time(circuit) == 3.0
    assert [g.gate_type.value for g in optimize_for_parallelism(circuit).gates] == ["H", "H", "X", "CNOT"]
    assert analyzer.visualize_layers() == (
        "Circuit Depth: 2 layers\nTotal Gates: 4\n\nLayer 0:\n  Gate 0: GateType.H on qubits [0]\n"
        "  Gate 1: GateType.H on qubits [1]\n  Gate 3: GateType.X on qubits [2]\n\n"
        "Layer 1:\n  Gate 2: GateType.CNOT on qubits [0,1]\n"
    )


def test_conflicting_gates_keep_their_order():
    circuit = build(2, (X, 0), (CNOT, [0, 1]), (H, 1))
    assert layer_indices(find_parallel_layers(circuit)) == [[0], [1], [2]]
    assert ParallelizationAnalyzer(circuit).visualize_layers().startswith("Circuit Depth: 3 layers\n")


def test_controls_count_as_occupied_but_are_not_drawn():
    circuit = build(3, (X, 0), (X, 2, None, [0, 1], "toffoli"))
    layers = find_parallel_layers(circuit)
    assert layer_indices(layers) == [[0], [1]] and layers[1].qubits_used == {0, 1, 2}
    assert "  Gate 1: GateType.X on qubits [2]" in ParallelizationAnalyzer(circuit).visualize_layers()
    reordered = optimize_for_parallelism(circuit)
    assert (reordered.gates[1].controls, reordered.gates[1].name) == ([0, 1], None)
    assert reordered.gates[1].controls is circuit.gates[1].controls


def test_matches_rescanning_on_random_circuits():
    rng = random.Random(3)
    for _ in range(20):
        circuit = UnifiedCircuit(5)
        for _ in range(40):
            qubits = rng.sample(range(5), 3)
            shape = rng.randrange(3)
            if shape == 0:
                circuit.add_gate(H, qubits[0])
            elif shape == 1:
                circuit.add_gate(CNOT, qubits[:2])
            else:
                circuit.add_gate(X, qubits[0], qubits[1:])
        layers = find_parallel_layers(circuit)
        expected = rescanned_layers(circuit)
        assert layer_indices(layers) == expected
        reordered = optimize_for_parallelism(circuit)
        assert [(g.gate_type, g.targets, g.controls) for g in reordered.gates] == [
            (circuit.gates[i].gate_type, circuit.gates[i].targets, circuit.gates[i].controls)
            for layer in expected
            for i in layer
        ]


def test_execution_time_tables():
    circuit = build(2, (H, 0), (RX, 1, {"angle": 0.3}), (CNOT, [0, 1]), (S, 0), (CCX, [0, 1]))
    # Layers: {H, RX} 1.5, {CNOT} 2.0, {S} 1.0, {CCX} 4.0.
    assert estimate_execution_time(circuit) == 8.5
    assert estimate_execution_time(circuit, {CNOT: 5.0}) == 1.0 + 5.0 + 1.0 + 1.0
    assert estimate_execution_time(circuit, {}) == compute_circuit_depth(circuit) == 4
    with pytest.raises(TypeError, match="'gate_times'"):
        estimate_execution_time(circuit, [(CNOT, 5.0)])
    with pytest.raises(TypeError, match="gate time of GateType.CNOT"):
        estimate_execution_time(circuit, {CNOT: "slow"})


def test_critical_path():
    circuit = build(3, (H, 1), (X, 0), (CNOT, [0, 1]), (X, 2, None, [1]))
    assert analyze_critical_path(circuit) == {
        "critical_qubit": 1, "critical_path_length": 3, "critical_path_gates": [0, 2, 3],
        "qubit_depths": {1: 3, 0: 2, 2: 1},
    }  # fmt: skip
    tie = build(2, (H, 1), (H, 0))
    assert analyze_critical_path(tie)["critical_qubit"] == 1
    repeated = UnifiedCircuit(3)
    repeated.gates.append(Gate(CCX, [2, 2]))
    assert analyze_critical_path(repeated)["critical_path_gates"] == [0, 0]


def test_analysis_needs_no_range_check_but_reordering_does():
    circuit = build(2, (H, 0))
    circuit.gates.append(Gate(X, [7]))
    assert compute_circuit_depth(circuit) == 1 and analyze_critical_path(circuit)["qubit_depths"] == {
        0: 1,
        7: 1,
    }
    before = [(g.gate_type, g.targets) for g in circuit.gates]
    with pytest.raises(ValueError, match=r"Qubit indices must be in range \[0, 2\)"):
        optimize_for_parallelism(circuit)
    assert [(g.gate_type, g.targets) for g in circuit.gates] == before


def test_non_integer_qubits_are_refused():
    circuit = build(2, (H, 0))
    circuit.gates[0].targets = [0.5]
    with pytest.raises(TypeError, match=r"Gate 0 \(GateType.H\): qubit index 0.5 is not an integer"):
        find_parallel_layers(circuit)


def test_analyzer_reads_the_circuit_anew():
    circuit = build(2, (H, 0))
    analyzer = ParallelizationAnalyzer(circuit)
    assert analyzer.compute_depth() == 1
    circuit.add_gate(H, 0)
    assert analyzer.compute_depth() == 2 and len(analyzer.analyze()) == 2


def test_gates_edited_after_construction_are_added_again_as_add_gate_would():
    circuit = build(2, (H, 0), (H, 1))
    circuit.gates[0].gate_type = "X"  # text kind: the rebuild turns it into the member
    circuit.gates[1].controls = 0  # an integer control: a one-element list
    reordered = optimize_for_parallelism(circuit)
    assert [(g.gate_type, g.controls) for g in reordered.gates] == [(GateType.X, None), (H, [0])]
    assert layer_indices(find_parallel_layers(circuit)) == [[0], [1]]
