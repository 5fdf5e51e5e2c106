import logging
import random

import networkx as nx
import numpy as np
import pytest

from orvessa.compiler import _kernels
from orvessa.compiler.circuit_compiler import CircuitCompiler, CompilationResult, compile_circuit
from orvessa.compiler.topology import DeviceTopology, create_topology
from orvessa.core import GateType, UnifiedCircuit
from support.circuits import equal_up_to_phase, random_circuit, random_controlled_circuit, reference_unitary

MODULE = "orvessa.compiler.circuit_compiler"


def circuit_of(n, *gates):
    circuit = UnifiedCircuit(n)
    for kind, targets, *rest in gates:
        circuit.add_gate(kind, targets, *rest)
    return circuit


def listed(circuit):
    return [(g.gate_type.value, g.targets, g.controls) for g in circuit.gates]


def random_topology(seed, n):
    """A connected random graph whose edges come in a shuffled order (neighbour order varies)."""
    rng = random.Random(seed)
    while True:
        graph = nx.gnm_random_graph(n, rng.randint(n, 2 * n), seed=rng.randrange(10**6))
        if nx.is_connected(graph):
            edges = [tuple(rng.sample(edge, 2)) for edge in graph.edges]
            rng.shuffle(edges)
            return DeviceTopology(n, edges, f"random_{seed}")


def reference_route(circuit, mapping, topology):
    """The routing rule written out on dicts, asking the topology (NetworkX) for paths."""
    current = dict(mapping)
    reverse = {p: logical for logical, p in current.items()}
    out, swaps = [], 0
    for gate in circuit.gates:
        targets, controls = gate.targets, gate.controls or []
        if len(targets) == 2:
            pair = targets
        elif len(targets) == 1 and len(controls) == 1:
            pair = [controls[0], targets[0]]
        else:
            pair = None
        if pair is not None and not topology.is_connected(current[pair[0]], current[pair[1]]):
            path = topology.shortest_path(current[pair[0]], current[pair[1]])
            for a, b in zip(path[:-2], path[1:-1]):
                out.append(("SWAP", [a, b], None))
                swaps += 1
                la, lb = reverse.pop(a, None), reverse.pop(b, None)
                if la is not None:
                    current[la], reverse[b] = b, la
                if lb is not None:
                    current[lb], reverse[a] = a, lb
        out.append(
            (
                gate.gate_type.value,
                [current[q] for q in targets],
                None if gate.controls is None else [current[q] for q in controls],
            )
        )
    return out, current, swaps


def embedded(columns, n_logical, n_physical, placement):
    """Logical vectors (columns, qubit 0 most significant) with logical qubit l on physical qubit
    placement[l] and every other physical qubit |0>."""
    tensor = columns.reshape([2] * n_logical + [columns.shape[1]])
    for _ in range(n_physical - n_logical):
        tensor = np.multiply.outer(tensor, np.array([1, 0])).swapaxes(-1, -2)
    tensor = np.moveaxis(tensor, list(range(n_logical)), [placement[q] for q in range(n_logical)])
    return tensor.reshape(2**n_physical, columns.shape[1])


def test_placement_and_routing_follow_the_worked_example():
    compiler = CircuitCompiler(create_topology("linear", 3))
    circuit = circuit_of(3, ("CNOT", [1, 2]), ("CNOT", [2, 1]), ("CNOT", [0, 1]))
    mapping = compiler._initial_placement(circuit)
    assert mapping == {1: 0, 2: 1, 0: 2} and list(mapping) == [1, 2, 0]
    routed, final, swaps = compiler._route_circuit(circuit, mapping)
    assert listed(routed) == [
        ("CNOT", [0, 1], None),
        ("CNOT", [1, 0], None),
        ("SWAP", [2, 1], None),
        ("CNOT", [1, 0], None),
    ]
    assert final == {1: 0, 2: 2, 0: 1} and list(final) == [1, 2, 0] and swaps == 1
    assert mapping == {1: 0, 2: 1, 0: 2}


@pytest.mark.parametrize(
    "gate, gates, final",
    [
        ([0, 2], [("SWAP", [0, 1], None), ("CNOT", [1, 2], None)], {0: 1, 1: 0, 2: 2}),
        ([2, 0], [("SWAP", [2, 1], None), ("CNOT", [1, 0], None)], {0: 0, 1: 2, 2: 1}),
    ],
)
def test_the_first_target_walks(gate, gates, final):
    compiler = CircuitCompiler(create_topology("linear", 3))
    routed, got, swaps = compiler._route_circuit(circuit_of(3, ("CNOT", gate)), {0: 0, 1: 1, 2: 2})
    assert listed(routed) == gates and got == final and swaps == 1


def test_routing_details():
    compiler = CircuitCompiler(create_topology("linear", 4))
    routed, final, swaps = compiler._route_circuit(circuit_of(2, ("CNOT", [0, 1])), {0: 0, 1: 3})
    assert listed(routed) == [("SWAP", [0, 1], None), ("SWAP", [1, 2], None), ("CNOT", [2, 3], None)]
    assert (final, swaps, routed.n_qubits) == ({0: 2, 1: 3}, 2, 4)
    # Controls are mapped and carried; one target under one control is routed control first.
    circuit = circuit_of(
        4, ("X", [1], [0], None, "cx"), ("CCX", [0, 1, 2], [3]), ("RY", [3], None, {"angle": 0.2})
    )
    routed, final, _ = compiler._route_circuit(circuit, {0: 0, 1: 2, 2: 3, 3: 1})
    assert listed(routed) == [
        ("SWAP", [0, 1], None), ("X", [2], [1]), ("CCX", [1, 2, 3], [0]), ("RY", [0], None)
    ]  # fmt: skip
    assert routed.gates[1].name == "cx" and routed.gates[3].parameters is circuit.gates[2].parameters
    assert final == {0: 1, 1: 2, 2: 3, 3: 0}
    with pytest.raises(KeyError) as missing:
        compiler._route_circuit(circuit_of(4, ("H", [0]), ("CNOT", [2, 0])), {0: 0, 1: 1})
    assert missing.value.args == (2,)
    with pytest.raises(
        TypeError, match=r"Argument 'initial_mapping' has incorrect type \(expected dict, got list\)"
    ):
        compiler._route_circuit(circuit, [])


def test_placement_edge_cases():
    compiler = CircuitCompiler(create_topology("linear", 5))
    ties = circuit_of(5, ("CZ", [3, 4]), ("CNOT", [0, 1]))
    assert list(compiler._initial_placement(ties).items()) == [(3, 0), (4, 1), (0, 2), (1, 3), (2, 4)]
    singles = circuit_of(3, ("H", [2]), ("X", [0]))
    assert list(compiler._initial_placement(singles).items()) == [(0, 0), (1, 1), (2, 2)]
    routed, final, swaps = compiler._route_circuit(singles, {0: 0, 1: 1, 2: 2})
    assert listed(routed) == [("H", [2], None), ("X", [0], None)] and swaps == 0 and routed.n_qubits == 5
    assert compiler._find_connected_qubit(2, {0, 1, 2, 3, 4}) == 3
    assert compiler._find_connected_qubit(2.9, {1}) == 3
    with pytest.raises(TypeError, match="Argument 'used' has incorrect type"):
        compiler._find_connected_qubit(0, [1])
    lonely = CircuitCompiler(create_topology("custom", 4, edges=[(1, 2), (2, 3)]))
    pair = circuit_of(2, ("CNOT", [0, 1]))
    assert lonely._initial_placement(pair) == {0: 0, 1: 1}
    with pytest.raises(ValueError, match="^No path between qubits 0 and 1$"):
        lonely.compile(pair)
    # More logical qubits than the device: the rest stay without a place.
    assert CircuitCompiler(create_topology("linear", 2))._initial_placement(UnifiedCircuit(4)) == {0: 0, 1: 1}


@pytest.mark.parametrize("seed", range(12))
def test_routing_matches_the_rule_with_networkx_paths(seed):
    rng = random.Random(seed)
    n = rng.randint(4, 9)
    topology = random_topology(seed, n)
    circuit = (
        random_controlled_circuit(seed, n_qubits=n, n_gates=30)
        if seed % 2
        else random_circuit(seed, n_qubits=n, n_gates=30)
    )
    compiler = CircuitCompiler(topology)
    mapping = compiler._initial_placement(circuit)
    routed, final, swaps = compiler._route_circuit(circuit, mapping)
    expected_gates, expected_final, expected_swaps = reference_route(circuit, mapping, topology)
    assert listed(routed) == expected_gates
    assert list(final.items()) == list(expected_final.items()) and swaps == expected_swaps


@pytest.mark.parametrize("seed", range(8))
def test_engine_paths_equal_networkx_shortest_paths(seed):
    topology = random_topology(100 + seed, 12)
    engine = _kernels.coupling_graph(topology)
    for a in range(12):
        for b in range(12):
            assert engine.shortest_path(a, b) == nx.shortest_path(topology.graph, a, b)


@pytest.mark.parametrize(
    "topology",
    [
        create_topology("linear", 5),
        create_topology("grid", rows=2, cols=3),
        create_topology("ring", 6),
        create_topology("linear", 7),
    ],
    ids=lambda t: t.name,
)
@pytest.mark.parametrize("level", [0, 2])
@pytest.mark.parametrize("controlled", [False, True])
def test_compiled_circuits_equal_the_logical_circuit(topology, level, controlled):
    n = 5
    make = random_controlled_circuit if controlled else random_circuit
    circuit = make(7 + level, n_qubits=n, n_gates=25)
    result = CircuitCompiler(topology, optimization_level=level).compile(circuit)
    compiled = result.compiled_circuit
    for gate in compiled.gates:
        qubits = list(gate.targets) + list(gate.controls or [])
        if len(qubits) == 2:
            assert topology.is_connected(*qubits), (gate, qubits)
    # Compiled unitary on every logical basis state placed by the initial mapping equals the logical
    # unitary's column placed by the final mapping (one global phase for all).
    n_physical = topology.n_qubits
    inputs = embedded(np.eye(2**n), n, n_physical, result.initial_mapping)
    expected = embedded(reference_unitary(circuit), n, n_physical, result.final_mapping)
    assert equal_up_to_phase(reference_unitary(compiled) @ inputs, expected)
    if level == 0:
        assert result.swap_count == sum(g.gate_type == GateType.SWAP for g in compiled.gates)


def _resolved(circuit):
    """The circuit with every ``Parameter`` angle replaced by its value (which must be bound)."""
    plain = UnifiedCircuit(circuit.n_qubits)
    for gate in circuit.gates:
        parameters = gate.parameters
        if parameters is not None:
            parameters = {k: getattr(v, "value", v) for k, v in parameters.items()}
            assert None not in parameters.values(), gate
        plain.add_gate(gate.gate_type, gate.targets, gate.controls, parameters)
    return plain


@pytest.mark.parametrize("level", [0, 2])
def test_compiled_circuit_binds_by_name_like_its_input(level):
    circuit = circuit_of(
        4,
        ("RX", [0], None, {"angle": "theta"}),
        ("CNOT", [0, 3]),
        ("RY", [3], None, {"angle": "phi"}),
        ("CZ", [1, 3]),
        ("RZ", [1], None, {"angle": "theta"}),
        ("H", [2]),
        ("CNOT", [2, 0]),
        ("CNOT", [1, 2]),
        ("RX", [2], None, {"angle": "phi"}),
    )
    topology = create_topology("linear", 4)
    result = CircuitCompiler(topology, optimization_level=level).compile(circuit)
    compiled = result.compiled_circuit
    assert result.swap_count > 0 and compiled.get_parameter_names() == ["theta", "phi"]
    values = {"theta": 0.7, "phi": -1.3}
    bound = _resolved(compiled.bind_parameters(values))
    inputs = embedded(np.eye(16), 4, 4, result.initial_mapping)
    expected = embedded(
        reference_unitary(_resolved(circuit.bind_parameters(values))), 4, 4, result.final_mapping
    )
    assert equal_up_to_phase(reference_unitary(bound) @ inputs, expected)
    assert circuit.parameters["theta"].value is None


def test_compile_result_and_logs(logs):
    topology = create_topology("ring", 4)
    circuit = circuit_of(4, ("H", [0]), ("CNOT", [0, 2]), ("CNOT", [1, 3]), ("RZ", [3], None, {"angle": 0.1}))
    before = listed(circuit)
    result = CircuitCompiler(topology).compile(circuit)
    assert isinstance(result, CompilationResult)
    assert result.metadata == {"topology": "ring_4", "optimization_level": 2}
    assert (result.original_depth, result.gate_count_original) == (2, 4)
    assert result.gate_count_compiled == len(result.compiled_circuit.gates)
    assert result.initial_mapping is not result.final_mapping
    assert listed(circuit) == before and circuit.n_qubits == 4
    info = logs.messages(logging.INFO)
    assert info == ["Compiling circuit with 4 gates", f"Routing added {result.swap_count} SWAP gates"]
    assert logs.messages(logging.DEBUG) == [f"Initial placement: {result.initial_mapping}"]


def test_size_and_edge_checks(logs):
    with pytest.raises(ValueError, match="^Circuit has 6 qubits but device only has 5$"):
        CircuitCompiler(create_topology("linear", 5)).compile(UnifiedCircuit(6))
    with pytest.raises(ValueError, match=r"Topology edge \(0, 7\) names qubit 7"):
        CircuitCompiler(DeviceTopology(4, [(0, 1), (0, 7)])).compile(circuit_of(2, ("CNOT", [0, 1])))
    assert logs.messages() == []
    assert CircuitCompiler(create_topology("linear", 5)).compile(UnifiedCircuit(5)).gate_count_original == 0


def test_levels_and_stage_overrides(monkeypatch):
    sentinel = UnifiedCircuit(3)
    compiler = CircuitCompiler(create_topology("linear", 3), optimization_level=0)
    monkeypatch.setattr(compiler.decomposer, "decompose", lambda circuit: sentinel)
    import orvessa.core as core

    monkeypatch.delattr(core, "CircuitOptimizer")
    result = compiler.compile(circuit_of(3, ("H", [0])))
    assert result.compiled_circuit is sentinel and result.compiled_depth == 0
    compiler.optimization_level = -1
    assert compiler.compile(circuit_of(3, ("H", [0]))).compiled_circuit is sentinel
    compiler.optimization_level = 1
    with pytest.raises(ImportError):
        compiler.compile(circuit_of(3, ("H", [0])))

    class FixedPlacement(CircuitCompiler):
        def _initial_placement(self, circuit):
            return {0: 2, 1: 1, 2: 0}

        def _find_connected_qubit(self, qubit, used):
            raise AssertionError("placement is overridden")

    result = FixedPlacement(create_topology("linear", 3), optimization_level=0).compile(
        circuit_of(3, ("CNOT", [0, 1]))
    )
    assert result.initial_mapping == {0: 2, 1: 1, 2: 0} and listed(result.compiled_circuit) == [
        ("CNOT", [2, 1], None)
    ]

    class FarPartner(CircuitCompiler):
        def _find_connected_qubit(self, qubit, used):
            return 2

    placed = FarPartner(create_topology("linear", 3))._initial_placement(circuit_of(3, ("CNOT", [0, 1])))
    assert placed == {0: 0, 1: 2, 2: 1}


def test_topology_subclass_queries_are_asked():
    asked = []

    class Detour(DeviceTopology):
        def shortest_path(self, qubit1, qubit2):
            asked.append((qubit1, qubit2))
            return super().shortest_path(qubit1, qubit2)

    detour = Detour(4, [(0, 1), (1, 2), (2, 3)], "detour")
    routed, final, swaps = CircuitCompiler(detour)._route_circuit(
        circuit_of(4, ("CNOT", [0, 3])), {0: 0, 3: 3}
    )
    assert asked == [(0, 3)] and swaps == 2 and final == {0: 2, 3: 3}

    class Everything(DeviceTopology):
        def is_connected(self, qubit1, qubit2):
            return True

    anywhere = Everything(3, [(0, 1)])
    _, _, swaps = CircuitCompiler(anywhere)._route_circuit(
        circuit_of(3, ("CNOT", [0, 2])), {0: 0, 1: 1, 2: 2}
    )
    assert swaps == 0


def test_depth_counts_targets_only():
    compiler = CircuitCompiler(create_topology("linear", 3))
    assert compiler._calculate_depth(UnifiedCircuit(2)) == 0
    assert compiler._calculate_depth(circuit_of(2, ("H", [0]), ("H", [1]))) == 1
    assert compiler._calculate_depth(circuit_of(2, ("H", [0]), ("CNOT", [0, 1]), ("H", [1]))) == 3
    assert compiler._calculate_depth(circuit_of(3, ("SWAP", [0, 1]), ("X", [2], [0]), ("X", [2], [1]))) == 2
    wide = UnifiedCircuit(2)
    wide.add_gate("H", [1])
    wide.n_qubits = 1
    with pytest.raises(IndexError):
        compiler._calculate_depth(wide)
    empty_gate = circuit_of(3, ("CCX", [0, 1, 2]))
    empty_gate.gates[0].targets = []
    with pytest.raises(ValueError):
        compiler._calculate_depth(empty_gate)


def test_compile_circuit_and_argument_kinds():
    circuit = circuit_of(3, ("CNOT", [0, 2]), ("H", [1]))
    result = compile_circuit(circuit)
    assert result.metadata["topology"] == "all_to_all_3" and result.swap_count == 0
    assert result.final_mapping == result.initial_mapping
    assert compile_circuit(circuit, topology_type="linear", optimization_level=2.9).metadata == {
        "topology": "linear_3",
        "optimization_level": 2,
    }
    with pytest.raises(ValueError, match="^grid topology requires rows and cols$"):
        compile_circuit(circuit, topology_type="grid")
    for kwargs, name in [
        ({"topology": create_topology("linear", 3), "topology_type": None}, "topology_type"),
        ({"native_gates": [GateType.H]}, "native_gates"),
        ({"optimization_level": "2"}, "optimization_level"),
    ]:
        with pytest.raises(TypeError, match=rf"Argument '{name}' has incorrect type"):
            compile_circuit(circuit, **kwargs)
    assert CircuitCompiler(create_topology("linear", 3), None, 2.9).optimization_level == 2
    with pytest.raises(
        TypeError, match=r"Argument 'native_gates' has incorrect type \(expected set, got frozenset\)"
    ):
        CircuitCompiler(create_topology("linear", 3), frozenset())
