"""The passes' reading of gate lists and their result records: the records the engine makes are
those ``add_gate`` would store, gates edited in place are read as they now stand, anything unusual
takes the circuit model's own path, and the garbage collector is left as it was."""

import gc

import numpy as np
import pytest

from orvessa.core import Gate, GateType, Parameter, UnifiedCircuit
from orvessa.optimization import _gate_table
from orvessa.optimization.parallelization import find_parallel_layers, optimize_for_parallelism
from orvessa.optimization.template_matching import optimize_rotation_sequences
from support.pass_circuits import PASSES, random_pass_circuit

H, X, RX, CNOT = GateType.H, GateType.X, GateType.RX, GateType.CNOT


class TaggedGate(Gate):
    """A record subclass: circuits of it are rebuilt record by record by the circuit model."""


def fields(circuit):
    return [(type(g), g.gate_type, g.targets, g.controls, g.parameters, g.name) for g in circuit.gates]


def tagged_copy(circuit):
    copy = UnifiedCircuit(circuit.n_qubits)
    copy.gates = [TaggedGate(g.gate_type, g.targets, g.controls, g.parameters) for g in circuit.gates]
    return copy


@pytest.mark.parametrize("name", PASSES)
def test_engine_records_equal_the_record_by_record_rebuild(name):
    run = PASSES[name]
    for seed in range(25):
        circuit = random_pass_circuit(seed)
        tagged = tagged_copy(circuit)
        assert _gate_table.pack(circuit.gates).plain(circuit.n_qubits)
        assert not _gate_table.pack(tagged.gates).plain(circuit.n_qubits)
        fast, slow = run(circuit), run(tagged)
        assert (fast is circuit) == (slow is tagged), seed
        if fast is not circuit:
            assert fields(fast) == fields(slow), seed


def test_records_are_new_and_share_what_add_gate_shares():
    circuit = UnifiedCircuit(3)
    circuit.add_gate(H, [0], [1], None, "named")
    circuit.add_gate(CNOT, [0, 1])
    circuit.add_gate(RX, [2], None, {"angle": 0.25, "extra": 2})
    circuit.add_gate(RX, [2], None, {"angle": 0.5})
    reordered = optimize_for_parallelism(circuit)
    assert [g.gate_type for g in reordered.gates] == [H, RX, CNOT, RX]
    for copy, source in zip(reordered.gates, [circuit.gates[k] for k in (0, 2, 1, 3)], strict=True):
        assert type(copy) is Gate and copy is not source and copy.name is None
        assert copy.targets is source.targets and copy.controls is source.controls
        assert copy.parameters == source.parameters
        assert copy.parameters is None or copy.parameters is not source.parameters
    merged = optimize_rotation_sequences(circuit).gates[2]
    assert (merged.gate_type, merged.targets, merged.controls, merged.parameters) == (
        RX,
        [2],
        None,
        {"angle": 0.75},
    )
    assert merged.targets is not circuit.gates[2].targets


def test_gates_edited_in_place_are_read_as_they_stand():
    circuit = UnifiedCircuit(2)
    circuit.add_gate(RX, [0], parameters={"angle": 0.5})
    circuit.add_gate(RX, [0], parameters={"angle": 0.25})
    assert [g.parameters for g in optimize_rotation_sequences(circuit).gates] == [{"angle": 0.75}]
    circuit.gates[1].parameters["angle"] = -0.5
    assert optimize_rotation_sequences(circuit).gates == []
    circuit.gates[1].targets[0] = 1
    assert [g.targets for g in optimize_rotation_sequences(circuit).gates] == [[0], [1]]
    assert [len(layer.gates) for layer in find_parallel_layers(circuit)] == [2]
    circuit.gates[1].controls = [0]
    assert [len(layer.gates) for layer in find_parallel_layers(circuit)] == [1, 1]


@pytest.mark.parametrize(
    "edit",
    [
        lambda c: c.gates.__setitem__(0, TaggedGate(H, [0])),
        lambda c: setattr(c.gates[0], "targets", (0,)),
        lambda c: setattr(c.gates[0], "controls", (1,)),
        lambda c: setattr(c.gates[0], "gate_type", "H"),
        lambda c: setattr(c.gates[0], "targets", [0, 1]),
        lambda c: setattr(c.gates[1], "parameters", {"angle": Parameter("theta", None, True)}),
        lambda c: setattr(c.gates[1], "parameters", {"angle": 0.5, "label": "text"}),
    ],
)
def test_anything_unusual_is_not_plain(edit):
    circuit = UnifiedCircuit(2)
    circuit.add_gate(H, [0])
    circuit.add_gate(RX, [1], [0], {"angle": 0.5, "n": 2, "flag": True, "x": np.float32(1.5)})
    assert _gate_table.pack(circuit.gates).plain(2)
    edit(circuit)
    assert not _gate_table.pack(circuit.gates).plain(2)


def test_qubit_range_and_reading():
    circuit = UnifiedCircuit(3)
    circuit.add_gate(CNOT, [np.int64(2), 0])
    circuit.add_gate(X, [1], controls=[np.int32(0)])
    table = _gate_table.pack(circuit.gates)
    assert table.plain(3) and not table.plain(2)
    assert table.kind_codes().tolist() == [_gate_table.KIND_CODES[CNOT], _gate_table.KIND_CODES[X]]
    assert table.target_counts().tolist() == [2, 1]
    circuit.gates[1].controls = 0  # an integer control counts as a one-element list
    assert [layer.qubits_used for layer in find_parallel_layers(circuit)] == [{0, 2}, {0, 1}]
    circuit.gates.append(Gate(X, [0]))
    circuit.gates[2].targets = 3
    with pytest.raises(
        TypeError, match=r"Gate 2 \(GateType.X\): targets must be a list of qubit indices, got int"
    ):
        _gate_table.pack(circuit.gates)
    circuit.gates[2].targets = [-1]
    assert not _gate_table.pack(circuit.gates).plain(3)


@pytest.mark.parametrize("enabled", [True, False])
def test_the_collector_is_left_as_it_was(enabled):
    circuit = random_pass_circuit(3)
    was = gc.isenabled()
    try:
        gc.enable() if enabled else gc.disable()
        for run in PASSES.values():
            run(circuit)
        find_parallel_layers(circuit)
        assert gc.isenabled() is enabled
        with pytest.raises(IndexError, match="names gate 99"):
            _gate_table.build(circuit.n_qubits, circuit.gates, _gate_table.Plan(np.array([0, 99])), True)
        assert gc.isenabled() is enabled
    finally:
        gc.enable() if was else gc.disable()
