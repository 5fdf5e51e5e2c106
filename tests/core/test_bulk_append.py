"""The circuit model's bulk append adds each record exactly as ``add_gate`` would."""

import pytest

from orvessa.core import Gate, GateType, Parameter, UnifiedCircuit


def fields(circuit):
    return [(g.gate_type, g.targets, g.controls, g.parameters, g.name) for g in circuit.gates]


RECORDS = [
    (GateType.H, 0, None, None),
    (GateType.RX, [1], [0], {"angle": 0.5, "none": None, "n": 3}),
    (GateType.RY, [2], None, {"angle": "theta"}),
    (GateType.RZ, [2], 1, {"angle": "theta", "bound": Parameter("b", 0.2, False)}),
    ("CNOT", [0, 1], None, None),
    (GateType.CCX, [0, 1, 2], None, {}),
]


def test_records_and_gates_are_added_as_add_gate_adds_them():
    expected = UnifiedCircuit(3)
    for record in RECORDS:
        expected.add_gate(*record)
    bulk = UnifiedCircuit(3)
    named = Gate(GateType.T, [2], None, {"angle": 1.0}, "kept?")
    assert bulk._append_gates([*RECORDS, named]) is bulk
    expected.add_gate(named.gate_type, named.targets, named.controls, named.parameters)
    assert fields(bulk) == fields(expected)
    assert bulk.parameters.keys() == expected.parameters.keys() == {"theta"}
    assert bulk.gates[2].parameters["angle"] is bulk.gates[3].parameters["angle"] is bulk.parameters["theta"]
    assert bulk.gates[6].parameters is not named.parameters and bulk.gates[6].targets is named.targets
    assert bulk.depth == expected.depth


@pytest.mark.parametrize(
    "record, error, message",
    [
        ((GateType.H, [3], None, None), ValueError, r"Qubit indices must be in range \[0, 3\)"),
        ((GateType.H, [0], [-1], None), ValueError, r"Qubit indices must be in range \[0, 3\)"),
        ((GateType.CNOT, [0], None, None), ValueError, "GateType.CNOT requires exactly 2 target qubits"),
        ((GateType.H, [0], None, [("angle", 1.0)]), TypeError, "'parameters'"),
        (("NOPE", [0], None, None), ValueError, "NOPE"),
        ((GateType.RX, [0], None, {"angle": object()}), TypeError, "^GateType.RX parameter 'angle' must be"),
    ],
)
def test_errors_are_add_gates_and_leave_earlier_records(record, error, message):
    circuit = UnifiedCircuit(3)
    with pytest.raises(error, match=message):
        circuit._append_gates([(GateType.X, [0], None, None), record])
    assert [g.gate_type for g in circuit.gates] == [GateType.X]
    with pytest.raises(error, match=message):
        UnifiedCircuit(3).add_gate(*record)
