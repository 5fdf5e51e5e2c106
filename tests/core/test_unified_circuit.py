import copy
import json
import math
import re
from collections import OrderedDict
from pathlib import Path

import numpy as np
import pytest

from orvessa.core.unified_circuit import Gate, GateType, Parameter, UnifiedCircuit
from support import circuits, json_circuits

ALL_KINDS = list(GateType)
ONE_TARGET = ["H", "X", "Y", "Z", "S", "T", "RX", "RY", "RZ", "GPI", "GPI2"]
TWO_TARGETS = ["CNOT", "CZ", "SWAP", "MS"]


# Gate kinds and records ---------------------------------------------------------------------------


def test_gate_type_members_are_their_names_and_render_with_the_enum_name():
    assert [kind.value for kind in GateType] == [
        "H", "X", "Y", "Z", "S", "T", "RX", "RY", "RZ", "CNOT", "CZ", "SWAP", "GPI", "GPI2", "MS",
        "CCX", "CSWAP",
    ]  # fmt: skip
    assert GateType.RX == "RX" and hash(GateType.RX) == hash("RX")
    assert GateType("RX") is GateType.RX and GateType.RX.name == GateType.RX.value == "RX"
    assert str(GateType.RX) == f"{GateType.RX}" == "GateType.RX"
    assert "%s" % GateType.RX == "GateType.RX"  # noqa: UP031
    assert {GateType.H: 1}["H"] == 1


@pytest.mark.parametrize("text", ["rx", "CX", "cnot", ""])
def test_gate_type_lookup_is_exact(text):
    with pytest.raises(ValueError, match="GateType"):
        GateType(text)


def test_gate_normalises_kind_and_integer_target():
    gate = Gate("RX", 0)
    assert gate.gate_type is GateType.RX and gate.targets == [0]
    assert gate.controls is None and gate.parameters is None and gate.name is None
    targets = [0, 1]
    assert Gate(GateType.CNOT, targets).targets is targets  # held, not copied


@pytest.mark.parametrize(
    "kind, targets, message",
    [
        ("CNOT", [0], "GateType.CNOT requires exactly 2 target qubits"),
        ("H", [0, 1], "GateType.H requires exactly 1 target qubit"),
        ("MS", [0, 1, 2], "GateType.MS requires exactly 2 target qubits"),
        ("GPI2", [], "GateType.GPI2 requires exactly 1 target qubit"),
    ],
)
def test_gate_target_count_is_validated(kind, targets, message):
    with pytest.raises(ValueError) as caught:
        Gate(kind, targets)
    assert str(caught.value) == message


def test_gate_validation_leaves_other_fields_alone():
    assert Gate("GPI", [0]).targets == [0] and Gate("GPI2", 3).targets == [3]
    assert Gate("CCX", [0]).targets == [0] and Gate("CSWAP", []).targets == []
    assert Gate("CNOT", [0, 1], controls=2).controls == [2]
    assert Gate("RZ", [0], parameters={}).parameters == {}
    assert Gate(7, [0, 1, 2]).gate_type == 7  # not a kind name: kept and not checked
    with pytest.raises(TypeError):
        Gate("H", None)
    with pytest.raises(TypeError):
        Gate("H", [0], qubits=[1])
    gate = Gate("H", [0])
    gate.targets = [0, 1]  # later edits are not re-validated until asked
    with pytest.raises(ValueError):
        gate._validate_gate()


def test_parameter_record():
    parameter = Parameter("theta_0")
    assert (parameter.value, parameter.is_symbolic) == (None, False)
    assert Parameter("a", 1.0, True) == Parameter(name="a", value=1.0, is_symbolic=True)
    with pytest.raises(TypeError):
        hash(parameter)
    with pytest.raises(TypeError):
        -parameter  # noqa: B018 - no arithmetic on a record


def test_gate_repr_names_fields_in_order():
    text = repr(Gate("RX", [0], None, {"angle": 0.5}, "r"))
    assert text.startswith("Gate(gate_type=") and "targets=[0], controls=None" in text
    assert text.endswith("parameters={'angle': 0.5}, name='r')")


# Circuit construction -----------------------------------------------------------------------------


def test_new_circuit_is_empty():
    circuit = UnifiedCircuit(3)
    assert (circuit.n_qubits, circuit.gates, circuit.parameters, circuit._metadata) == (3, [], {}, {})
    assert circuit.depth == 0 and len(circuit) == 0 and circuit.n_parameters == 0


@pytest.mark.parametrize("given, width", [(2.9, 2), (True, 1), (np.int64(4), 4), (5, 5)])
def test_qubit_count_is_truncated(given, width):
    assert UnifiedCircuit(given).n_qubits == width


def test_qubit_count_errors():
    for bad in (0, -1, 0.5):
        with pytest.raises(ValueError, match="^Circuit must have at least 1 qubit$"):
            UnifiedCircuit(bad)
    with pytest.raises(TypeError, match=r"Argument 'n_qubits' has incorrect type \(expected int, got str\)"):
        UnifiedCircuit("3")
    for bad in (float("nan"), float("inf")):
        with pytest.raises(ValueError, match="^Argument 'n_qubits' must be a finite number, got "):
            UnifiedCircuit(bad)


def test_add_gate_returns_circuit_and_holds_given_lists():
    circuit = UnifiedCircuit(3)
    targets, controls = [0, 1], [2]
    assert circuit.add_gate("CNOT", targets, controls, name="c") is circuit
    gate = circuit.gates[0]
    assert gate.targets is targets and gate.controls is controls and gate.name == "c"
    circuit.add_gate("H", 2, controls=1)
    assert circuit.gates[1].targets == [2] and circuit.gates[1].controls == [1]
    circuit.add_gate("X", np.int64(1), controls=np.int64(0))
    assert circuit.gates[2].targets == [1] and circuit.gates[2].controls == [0]
    assert Gate("X", np.int32(2)).targets == [2]


@pytest.mark.parametrize("targets, controls", [([3], None), ([-1], None), ([0], [3]), ([0], -1)])
def test_add_gate_range_check_changes_nothing(targets, controls):
    circuit = UnifiedCircuit(3).add_gate("RX", 0, parameters={"angle": "a"})
    depth = circuit.depth
    with pytest.raises(ValueError, match=r"^Qubit indices must be in range \[0, 3\)$"):
        circuit.add_gate("RY", targets, controls, parameters={"angle": "b"})
    assert len(circuit) == 1 and list(circuit.parameters) == ["a"] and circuit._depth == depth


def test_add_gate_argument_kinds():
    circuit = UnifiedCircuit(2)
    with pytest.raises(TypeError, match="'parameters'"):
        circuit.add_gate("RX", 0, parameters=[("angle", 1.0)])
    with pytest.raises(TypeError, match="'name'"):
        circuit.add_gate("H", 0, name=3)
    with pytest.raises(ValueError, match="requires exactly 2"):
        circuit.add_gate("CNOT", [0])
    assert circuit.gates == []


@pytest.mark.parametrize(
    "targets, controls, name",
    [([0.5], None, "targets"), ([1.0], None, "targets"), (["1"], None, "targets"), ([True], None, "targets"),
     (1.5, None, "targets"), ([0], [np.float64(1)], "controls"), ([0], 1.0, "controls"),
     ((0, 1.5), None, "targets"), (np.array([0.5]), None, "targets"), ([0], 0.0, "controls"),
     ([0], (1.0,), "controls"), ([0], np.array([1.0]), "controls"), ({0, 1}, None, "targets"),
     (b"\x00", None, "targets"), ([0], {1: 1}, "controls")],
)  # fmt: skip
def test_add_gate_refuses_non_integer_qubit_indices(targets, controls, name):
    circuit = UnifiedCircuit(2)
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected "):
        circuit.add_gate("X", targets, controls)
    assert circuit.gates == [] and circuit._depth is None


def _plain(indices):
    return type(indices) is list and all(type(q) is int for q in indices)


@pytest.mark.parametrize(
    "targets, controls",
    [((0, 1), [2]), ([0, 1], (2,)), (np.array([0, 1]), [2]), ([0, 1], np.array([2])),
     ((np.int64(0), np.int32(1)), np.array([np.uint8(2)])), (range(2), 2), (np.array([0, 1]), np.int64(2)),
     ([0, 1], np.array(2))],
)  # fmt: skip
def test_indices_of_any_integer_sequence_are_stored_as_lists_of_ints(targets, controls):
    circuit = UnifiedCircuit(4).add_gate("H", 3).add_gate("CNOT", targets, controls)
    gate = circuit.gates[1]
    assert gate.targets == [0, 1] and gate.controls == [2] and _plain(gate.targets) and _plain(gate.controls)
    assert json.loads(circuit.to_json())["gates"][1] == {
        "gate_type": "CNOT",
        "targets": [0, 1],
        "controls": [2],
    }
    assert circuit.depth == 1 and len(circuit.optimize("aggressive").gates) == 2
    assert UnifiedCircuit.from_json(circuit.to_json()).to_json() == circuit.to_json()


@pytest.mark.parametrize(
    "targets, controls",
    [(np.array([0]), [-2]), (np.array([0]), [3]), ((0,), np.array([-1])), ([0], (3,)), (np.array([1, 3]), None)],
)  # fmt: skip
def test_indices_of_any_sequence_are_range_checked(targets, controls):
    circuit = UnifiedCircuit(3)
    with pytest.raises(ValueError, match=r"^Qubit indices must be in range \[0, 3\)$"):
        circuit.add_gate("X" if len(targets) == 1 else "CZ", targets, controls)
    assert circuit.gates == []


def test_gates_built_directly_and_rebuilt_by_passes_hold_lists_of_ints():
    gate = Gate("CNOT", (np.int64(0), 1), controls=np.array([2]))
    assert gate.targets == [0, 1] and gate.controls == [2] and _plain(gate.targets) and _plain(gate.controls)
    assert Gate("X", np.int64(1), controls=np.int32(0)).controls == [0]
    for bad in ([0.5], [True], ["0"], np.array([0.0])):
        with pytest.raises(TypeError, match="'targets'"):
            Gate("H", bad)
    with pytest.raises(TypeError, match="'controls'"):
        Gate("H", [0], controls=(1.5,))
    rebuilt = UnifiedCircuit(3)._append_gates([(GateType.CZ, (np.int64(0), 1), np.array([2]), None)])
    assert _plain(rebuilt.gates[0].targets) and rebuilt.gates[0].controls == [2]
    with pytest.raises(ValueError, match=r"Qubit indices must be in range"):
        UnifiedCircuit(3)._append_gates([(GateType.X, np.array([0]), [-2], None)])


def test_text_parameters_share_one_registry_entry():
    circuit = UnifiedCircuit(2)
    circuit.add_gate("RX", 0, parameters={"angle": "theta"}).add_gate("RY", 1, parameters={"angle": "theta"})
    entry = circuit.parameters["theta"]
    assert entry == Parameter("theta", None, True)
    assert circuit.gates[0].parameters["angle"] is entry is circuit.gates[1].parameters["angle"]
    assert circuit.n_parameters == 1 and circuit.get_parameter_names() == ["theta"]


def test_parameter_values_by_kind():
    circuit = UnifiedCircuit(1)
    caller_symbol, bound = Parameter("p", None, True), Parameter("q", 2.0, False)
    given = {
        "number": 0.5,
        "flag": True,
        "np_float": np.float32(0.25),
        "np_int": np.int64(3),
        "none": None,
        "symbol": caller_symbol,
        "bound": bound,
    }
    circuit.add_gate("RZ", 0, parameters=given)
    stored = circuit.gates[0].parameters
    assert stored is not given and list(stored) == [key for key in given if key != "none"]  # none: no value
    assert stored["np_int"] == 3 and type(stored["np_int"]) is int
    assert stored["np_float"] == 0.25 and type(stored["np_float"]) is float
    assert stored["symbol"] is caller_symbol and stored["bound"] is bound
    # Only symbolic records are registered, under their own names.
    assert circuit.parameters == {"p": caller_symbol}
    other = Parameter("p", None, True)
    circuit.add_gate("RZ", 0, parameters={"angle": other})
    assert circuit.gates[1].parameters["angle"] is other and circuit.parameters["p"] is caller_symbol
    circuit.add_gate("H", 0).add_gate("H", 0, parameters={})
    assert circuit.gates[2].parameters is None and circuit.gates[3].parameters == {}


def test_parameterized_layer():
    circuit = UnifiedCircuit(3).add_parameterized_layer("RY", "theta")
    assert [(g.gate_type, g.targets, g.parameters["angle"].name) for g in circuit.gates] == [
        (GateType.RY, [q], f"theta_{q}") for q in range(3)
    ]
    circuit.add_parameterized_layer(GateType.RY, "theta", [2, 0])
    assert [g.targets for g in circuit.gates[3:]] == [[2], [0]]
    assert circuit.gates[3].parameters["angle"] is circuit.parameters["theta_2"]
    circuit.add_parameterized_layer("RY", "theta")
    assert len(circuit) == 8 and circuit.n_parameters == 3
    with pytest.raises(TypeError, match="'qubits'"):
        circuit.add_parameterized_layer("RY", "t", (0,))
    with pytest.raises(TypeError, match="'param_prefix'"):
        circuit.add_parameterized_layer("RY", 1)
    with pytest.raises(ValueError, match="requires exactly 2"):
        circuit.add_parameterized_layer("CNOT", "c")


@pytest.mark.parametrize(
    "width, pattern, pairs",
    [
        (4, "linear", [[0, 1], [1, 2], [2, 3]]),
        (4, "circular", [[0, 1], [1, 2], [2, 3], [3, 0]]),
        (4, "full", [[0, 1], [0, 2], [0, 3], [1, 2], [1, 3], [2, 3]]),
        (2, "circular", [[0, 1]]),
        (1, "full", []),
    ],
)
def test_entangling_layer_patterns(width, pattern, pairs):
    circuit = UnifiedCircuit(width).add_entangling_layer(pattern=pattern)
    assert [g.targets for g in circuit.gates] == pairs
    assert all(g.gate_type is GateType.CNOT for g in circuit.gates)


def test_entangling_layer_errors():
    circuit = UnifiedCircuit(3)
    with pytest.raises(ValueError, match="^Unknown entanglement pattern: Linear$"):
        circuit.add_entangling_layer(pattern="Linear")
    with pytest.raises(TypeError, match="'pattern'"):
        circuit.add_entangling_layer("CZ", None)
    with pytest.raises(ValueError, match="requires exactly 1"):
        circuit.add_entangling_layer("H")
    assert circuit.gates == []


# Depth ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "gates, depth",
    [
        ([("H", [0], None), ("CNOT", [0, 1], None)], 2),
        ([("H", [0], None), ("H", [1], None)], 1),
        ([("CNOT", [0, 1], [2]), ("H", [2], None)], 2),
        ([("X", [0], None), ("X", [0], None), ("CZ", [1, 2], None), ("SWAP", [0, 2], None)], 3),
    ],
)
def test_depth(gates, depth):
    circuit = UnifiedCircuit(3)
    for kind, targets, controls in gates:
        circuit.add_gate(kind, targets, controls)
    assert circuit.depth == depth


def test_depth_cache_is_cleared_only_by_add_gate():
    circuit = UnifiedCircuit(2).add_gate("H", 0)
    assert circuit.depth == 1
    circuit.gates.append(Gate("H", [0]))
    assert circuit.depth == 1  # stale until the next add_gate
    circuit.add_gate("H", 1)
    assert circuit.depth == 2


def test_depth_of_directly_appended_gates():
    circuit = UnifiedCircuit(3)
    circuit.gates.append(Gate("CCX", [1, 2], controls=0))  # an integer control counts as a qubit
    circuit.gates.append(Gate("H", [0]))
    assert circuit.depth == 2


@pytest.mark.parametrize("targets", [[-1], [3], [0, 5]])
def test_depth_refuses_out_of_range_indices(targets):
    circuit = UnifiedCircuit(3)
    circuit.gates.append(Gate("CCX", targets))
    with pytest.raises(ValueError, match=r"Qubit indices must be in range \[0, 3\)"):
        circuit.depth  # noqa: B018


def test_depth_of_gate_without_qubits_fails():
    circuit = UnifiedCircuit(1)
    circuit.gates.append(Gate("CSWAP", []))
    with pytest.raises(ValueError):
        circuit.depth  # noqa: B018


# Binding and copying -------------------------------------------------------------------------------


def test_bind_parameters_returns_bound_copy():
    circuit = (
        UnifiedCircuit(2)
        .add_parameterized_layer("RX", "theta", [0])
        .add_gate("RY", 1, parameters={"angle": "theta_0"})
    )
    bound = circuit.bind_parameters({"theta_0": 1.0, "unknown": 2.0})
    entry = bound.parameters["theta_0"]
    assert (entry.value, entry.is_symbolic) == (1.0, False)
    assert all(g.parameters["angle"] is entry for g in bound.gates)
    assert circuit.parameters["theta_0"] == Parameter("theta_0", None, True)
    assert bound.n_parameters == circuit.n_parameters == 1
    with pytest.raises(TypeError, match="'values'"):
        circuit.bind_parameters([("theta_0", 1.0)])


def test_bind_keeps_gate_owned_records():
    circuit = UnifiedCircuit(1).add_gate("RX", 0, parameters={"angle": "t"})
    own = Parameter("t", None, True)
    circuit.add_gate("RX", 0, parameters={"angle": own})
    bound = circuit.bind_parameters({"t": 0.3})
    assert bound.gates[0].parameters["angle"].value == 0.3
    assert bound.gates[1].parameters["angle"].value is None


def test_copy_is_deep_and_keeps_sharing():
    circuit = UnifiedCircuit(3)
    shared = [0, 1]
    circuit.add_gate("CNOT", shared, [2], {"angle": "a", "nested": 1.5}, "n")
    circuit.gates.append(Gate("CZ", shared, parameters={"meta": {"k": [1]}}))
    circuit._metadata = {"tags": ["x"]}
    assert circuit.depth == 2
    duplicate = circuit.copy()
    assert duplicate._depth == 2 and duplicate.to_dict() == circuit.to_dict()
    g0, g1 = duplicate.gates
    assert g0 is not circuit.gates[0] and g0.targets is not shared and g0.targets is g1.targets
    assert g0.parameters["angle"] is duplicate.parameters["a"] is not circuit.parameters["a"]
    assert g1.parameters["meta"] is not circuit.gates[1].parameters["meta"]
    assert (
        duplicate._metadata is not circuit._metadata
        and duplicate._metadata["tags"] is not circuit._metadata["tags"]
    )
    assert copy.deepcopy(circuit).to_dict() == circuit.to_dict()


# Text forms ---------------------------------------------------------------------------------------


def test_text_forms():
    circuit = UnifiedCircuit(2).add_gate("RY", 0, parameters={"angle": "theta_0"})
    assert repr(circuit) == "UnifiedCircuit(n_qubits=2, n_gates=1, n_parameters=1, depth=1)"
    assert str(circuit).split("\n") == [
        "UnifiedCircuit:",
        "  Qubits: 2",
        "  Gates: 1",
        "  Depth: 1",
        "  Parameters: 1",
        "  Parameter names:",
        "    - theta_0",
    ]
    plain = UnifiedCircuit(1).add_gate("H", 0)
    assert str(plain).split("\n")[-1] == "  Parameters: 0" and len(str(plain).split("\n")) == 5


def test_str_sorts_names_as_text():
    circuit = UnifiedCircuit(1)
    for name in ("t_2", "t_10", "a"):
        circuit.add_gate("RX", 0, parameters={"angle": name})
    assert str(circuit).split("\n")[-3:] == ["    - a", "    - t_10", "    - t_2"]


# JSON ---------------------------------------------------------------------------------------------

EXAMPLE = """{
  "n_qubits": 2,
  "gates": [
    {
      "gate_type": "H",
      "targets": [
        0
      ]
    },
    {
      "gate_type": "RY",
      "targets": [
        1
      ],
      "parameters": {
        "angle": {
          "name": "theta_1",
          "value": null,
          "is_symbolic": true
        }
      }
    }
  ],
  "parameters": {
    "theta_1": {
      "name": "theta_1",
      "value": null,
      "is_symbolic": true
    }
  },
  "metadata": {}
}"""


def test_json_layout_matches_the_documented_example():
    circuit = UnifiedCircuit(2).add_gate("H", 0).add_gate("RY", 1, parameters={"angle": "theta_1"})
    assert circuit.to_json() == EXAMPLE
    assert UnifiedCircuit(1).to_json() == (
        '{\n  "n_qubits": 1,\n  "gates": [],\n  "parameters": {},\n  "metadata": {}\n}'
    )


def test_reading_the_example_shares_the_registry_records():
    circuit = UnifiedCircuit.from_json(EXAMPLE)
    gate = circuit.gates[1]
    assert circuit.n_qubits == 2 and gate.gate_type is GateType.RY and gate.targets == [1]
    assert gate.parameters["angle"] is circuit.parameters["theta_1"]
    assert circuit.parameters["theta_1"] == Parameter("theta_1", None, True)
    assert circuit._depth is None and circuit._metadata == {}
    bound = circuit.bind_parameters({"theta_1": 0.5})
    assert bound.gates[1].parameters["angle"] is bound.parameters["theta_1"]
    assert bound.parameters["theta_1"] == Parameter("theta_1", 0.5, False)


def _ry_rx_state(a, b):
    """NumPy state of RY(a) on qubit 0 and RX(b), RX(a) on qubit 1, qubit 0 most significant."""
    ry = np.array([math.cos(a / 2), math.sin(a / 2)])
    rx = np.array([math.cos((a + b) / 2), -1j * math.sin((a + b) / 2)])
    return np.kron(ry, rx)


def test_a_circuit_read_from_json_binds_like_the_original():
    circuit = UnifiedCircuit(2).add_gate("RY", 0, parameters={"angle": "a"})
    circuit.add_gate("RX", 1, parameters={"angle": "b"}).add_gate("RX", 1, parameters={"angle": "a"})
    read = UnifiedCircuit.from_json(circuit.to_json())
    values = {"a": 0.3, "b": -1.1}
    assert read.bind_parameters(values).to_json() == circuit.bind_parameters(values).to_json()
    state = circuits.engine_unitary(read.bind_parameters(values))[:, 0]
    assert np.allclose(state, _ry_rx_state(0.3, -1.1))
    # A circuit saved bound keeps its values and takes new ones everywhere.
    saved = UnifiedCircuit.from_json(circuit.bind_parameters(values).to_json())
    assert np.allclose(circuits.engine_unitary(saved)[:, 0], _ry_rx_state(0.3, -1.1))
    assert np.allclose(
        circuits.engine_unitary(saved.bind_parameters({"a": 0.9}))[:, 0], _ry_rx_state(0.9, -1.1)
    )


def test_reading_keeps_gate_owned_records_apart():
    circuit = UnifiedCircuit(1).add_gate("RX", 0, parameters={"angle": "t"})
    circuit.add_gate("RX", 0, parameters={"angle": Parameter("t", 0.2, False)})
    read = UnifiedCircuit.from_json(circuit.to_json())
    assert read.gates[0].parameters["angle"] is read.parameters["t"]
    assert read.gates[1].parameters["angle"] is not read.parameters["t"]
    assert read.bind_parameters({"t": 0.5}).to_json() == circuit.bind_parameters({"t": 0.5}).to_json()


def _every_kind_circuit():
    circuit = UnifiedCircuit(4)
    for kind in ALL_KINDS:
        if kind.value in ONE_TARGET:
            key = "phi" if kind in (GateType.GPI, GateType.GPI2) else "angle"
            circuit.add_gate(kind, 1, parameters={key: f"p_{kind.value}"})
        elif kind.value in TWO_TARGETS:
            circuit.add_gate(kind, [0, 3], parameters={"angle": 0.25})
        else:
            circuit.add_gate(kind, [0, 1, 2], controls=[3], name=f"{kind.value}-gate")
    circuit.add_gate("RX", 2, controls=[], parameters={})
    circuit._metadata = {"author": "é", "shots": 10}
    return circuit


def test_json_round_trips_every_kind_and_symbol():
    circuit = _every_kind_circuit()
    text = circuit.to_json()
    read = UnifiedCircuit.from_json(text)
    assert read.to_json() == text
    assert [g.gate_type for g in read.gates] == [g.gate_type for g in circuit.gates]
    assert read.parameters == circuit.parameters
    assert read.gates[-1].controls == [] and read.gates[-1].parameters == {}
    assert "\\u00e9" in text and text.isascii()


def test_bound_circuit_writes_bound_values_everywhere():
    circuit = UnifiedCircuit(2).add_gate("RY", 1, parameters={"angle": "theta_1"})
    data = json.loads(circuit.bind_parameters({"theta_1": 0.5}).to_json())
    expected = {"name": "theta_1", "value": 0.5, "is_symbolic": False}
    assert data["parameters"]["theta_1"] == expected == data["gates"][0]["parameters"]["angle"]


@pytest.mark.parametrize(
    "value, text",
    [(0.5, "0.5"), (2.0, "2.0"), (1e-05, "1e-05"), (math.nan, "NaN"), (-math.inf, "-Infinity"),
     (3, "3"), (True, "true"), (np.float64(0.25), "0.25"), (np.int64(7), "7"), (np.float32(0.5), "0.5")],
)  # fmt: skip
def test_json_numbers(value, text):
    circuit = UnifiedCircuit(1).add_gate("RX", 0, parameters={"angle": value})
    assert f'"angle": {text}\n' in circuit.to_json()


def test_json_matches_the_standard_writer_on_unusual_values():
    circuit = _every_kind_circuit()
    circuit.gates.append(
        _replaced(
            Gate("CCX", [1, 2], parameters={"m": {"x": [1, None]}, "s": "txt"}, name="\u2603\n"),
            targets=[True, 2],  # held past the record's own normalisation
        )
    )
    circuit.gates.append(_replaced(Gate("H", [0]), targets=[np.int64(0)]))
    circuit._metadata = {1: [], None: {"nested": [1.5, {"k": "v"}]}, "e": {}}
    assert circuit.to_json() == json.dumps(circuit.to_dict(), indent=2, default=_numbers_as_plain)


def _numbers_as_plain(value):
    return value.item()


def test_json_text_is_pinned():
    # Stored circuit files and cache keys depend on this text byte for byte.
    pinned = (Path(__file__).parent / "data" / "pinned_circuit.json").read_bytes().decode("utf-8")
    assert json_circuits.pinned_circuit().to_json() == pinned


def test_json_numbers_of_every_magnitude_match_the_standard_writer():
    bits = np.random.default_rng(5).integers(0, 2**64, 20_000, dtype=np.uint64).view(np.float64)
    edges = [5e-324, 2.2250738585072014e-308, 1e-05, 0.0001, 9999999999999998.0, 1e16, -0.0, 0.0]
    integers = [-(2**63), 2**63 - 1, 2**63, -(2**64), 10**30]
    circuit = UnifiedCircuit(1)
    for value in [*bits[np.isfinite(bits)].tolist(), *edges, *integers]:
        circuit.add_gate("RZ", 0, parameters={"angle": value})
    circuit.gates.append(Gate("CCX", [2**64, -(2**63), 2**63 - 1]))
    assert circuit.to_json() == json.dumps(circuit.to_dict(), indent=2)


@pytest.mark.parametrize("seed", range(6))
def test_json_of_random_circuits_matches_the_standard_writer(seed):
    circuit = circuits.random_controlled_circuit(seed, kinds=circuits.CONVERTIBLE, n_qubits=5, n_gates=30)
    circuit.add_parameterized_layer("RY", f"p{seed}")
    for position, gate in enumerate(circuit.gates[::3]):
        gate.name = f"g{position}\u00e9"
    circuit = circuit.bind_parameters({f"p{seed}_1": 0.5})
    extra = circuits.random_circuit(seed, kinds=circuits.ALL_KINDS, n_qubits=4)
    circuit.gates.extend(extra.gates)
    assert circuit.to_json() == json.dumps(circuit.to_dict(), indent=2, default=_numbers_as_plain)


class _Tagged(Gate):
    __slots__ = ("tag",)

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.tag = "t"


class _Named(Parameter):
    pass


def _replaced(gate, **fields):
    for name, value in fields.items():
        object.__setattr__(gate, name, value)
    return gate


@pytest.mark.parametrize(
    "gate",
    [
        _Tagged("RX", [0], parameters={"angle": 0.5}, name="sub"),
        _replaced(Gate("H", [0]), gate_type="H"),
        _replaced(Gate("H", [0]), targets=(0,)),
        _replaced(Gate("H", [0]), targets=[]),
        _replaced(Gate("CNOT", [0, 1]), targets=[0, 1, 2]),
        _replaced(Gate("H", [0]), targets=[np.int32(1), 2]),
        _replaced(Gate("H", [0]), controls=2),
        _replaced(Gate("H", [0]), controls=(1, 2)),
        _replaced(Gate("H", [0]), controls=[np.int64(1)]),
        _replaced(Gate("H", [0]), targets=[2**80]),
        Gate("RX", [0], parameters={1: 0.5, "b": 2}),
        Gate("RX", [0], parameters={"angle": _Named("n", 0.5, False)}),
        Gate("RX", [0], parameters={"angle": Parameter(7, np.float32(0.5), True)}),
        Gate("RX", [0], parameters={"angle": [1, 2], "m": {"k": None}, "t": (1.5,)}),
        Gate("RX", [0], parameters={"angle": np.float16(0.1), "i": np.uint8(3), "b": False}),
        _replaced(Gate("RX", [0]), parameters=OrderedDict(angle=0.25)),
        _replaced(Gate("RX", [0]), name=b"bytes".decode() + "\x7f\x1f\u2028"),
    ],
)
def test_json_of_unusual_records_matches_the_standard_writer(gate):
    circuit = UnifiedCircuit(3).add_gate("H", 0)
    circuit.gates.append(gate)
    circuit.add_gate("CZ", [1, 2])
    assert circuit.to_json() == json.dumps(circuit.to_dict(), indent=2, default=_numbers_as_plain)


@pytest.mark.parametrize(
    "registry",
    [
        {"a": _Named("a", 0.5, False)},
        OrderedDict(a=Parameter("a", None, True)),
        {"a": Parameter("a", np.float64(2.0), False), "\u00e9": Parameter("\u00e9", -1.5, False)},
        {3: Parameter("x", None, True)},
    ],
)
def test_json_of_unusual_registries_matches_the_standard_writer(registry):
    circuit = UnifiedCircuit(1).add_gate("X", 0)
    circuit.parameters = registry
    circuit._metadata = None
    assert circuit.to_json() == json.dumps(circuit.to_dict(), indent=2, default=_numbers_as_plain)


def test_to_dict_shares_lists_and_metadata():
    circuit = UnifiedCircuit(2).add_gate("CNOT", [0, 1], controls=[])
    circuit._metadata = {"k": 1}
    data = circuit.to_dict()
    assert data["gates"][0]["targets"] is circuit.gates[0].targets
    assert data["gates"][0]["controls"] is circuit.gates[0].controls
    assert data["metadata"] is circuit._metadata
    assert data["gates"][0] == {"gate_type": "CNOT", "targets": [0, 1], "controls": []}


def test_to_json_refuses_what_json_cannot_hold():
    circuit = UnifiedCircuit(1)
    circuit._metadata = {"array": np.zeros(2)}
    assert circuit.to_dict()["metadata"]["array"] is circuit._metadata["array"]
    with pytest.raises(TypeError):
        circuit.to_json()


def test_metadata_reading():
    base = {"n_qubits": 1, "gates": [], "parameters": {}}
    assert UnifiedCircuit.from_dict(dict(base))._metadata == {}
    circuit = UnifiedCircuit.from_dict({**base, "metadata": None})
    assert circuit._metadata is None and circuit.to_json().endswith('"metadata": null\n}')


def test_gate_reading_keeps_maps_without_names_and_skips_range_check():
    data = {
        "n_qubits": 2,
        "parameters": {},
        "gates": [{"gate_type": "RX", "targets": 5, "parameters": {"angle": {"v": 1}, "x": 2}}],
    }
    circuit = UnifiedCircuit.from_dict(data)
    assert circuit.gates[0].targets == [5] and circuit.gates[0].parameters == {"angle": {"v": 1}, "x": 2}
    assert data["gates"][0]["targets"] == 5  # the caller's map is not modified


@pytest.mark.parametrize(
    "document, error, match",
    [
        ('{"gates": [], "parameters": {}}', KeyError, "n_qubits"),
        ('{"n_qubits": 1, "gates": []}', KeyError, "parameters"),
        ('{"n_qubits": 1, "parameters": {}}', KeyError, "gates"),
        ('{"n_qubits": 1, "gates": [], "parameters": null}', AttributeError, "items"),
        ('{"n_qubits": 0, "gates": [], "parameters": {}}', ValueError, "Circuit must have at least 1 qubit"),
        ('{"n_qubits": "2", "gates": [], "parameters": {}}', TypeError, "n_qubits"),
        ("[1]", TypeError, "'data'"),
        ('{"n_qubits": 1, "gates": [1], "parameters": {}}', TypeError, "'data'"),
        ('{"n_qubits": 1, "gates": [], "parameters": {"a": 1}}', TypeError, "'data'"),
        ('{"n_qubits": 1, "gates": [], "parameters": {"a": {"value": 1}}}', TypeError, "name"),
        ('{"n_qubits": 1, "gates": [], "parameters": {"a": {"name": "a", "x": 1}}}', TypeError, "x"),
        ('{"n_qubits": 1, "gates": [{"gate_type": "H", "targets": [0], "qubits": [0]}], "parameters": {}}', TypeError, "qubits"),
        ('{"n_qubits": 1, "gates": [{"targets": [0]}], "parameters": {}}', TypeError, "gate_type"),
        ('{"n_qubits": 1, "gates": [{"gate_type": "cnot", "targets": [0, 1]}], "parameters": {}}', ValueError, "cnot"),
        ('{"n_qubits": 2, "gates": [{"gate_type": "CZ", "targets": [0]}], "parameters": {}}', ValueError, "GateType.CZ requires exactly 2"),
        ("{not json", json.JSONDecodeError, "line 1"),
    ],
)  # fmt: skip
def test_from_json_errors(document, error, match):
    with pytest.raises(error, match=match):
        UnifiedCircuit.from_json(document)


def test_from_json_needs_text():
    with pytest.raises(TypeError, match="'json_str'"):
        UnifiedCircuit.from_json(b"{}")


def test_circuits_pickle_with_their_sharing():
    import pickle

    circuit = _every_kind_circuit()
    circuit.add_gate("RY", 0, parameters={"angle": "p_RX"})
    read = pickle.loads(pickle.dumps(circuit))
    assert read.to_json() == circuit.to_json()
    assert read.gates[-1].parameters["angle"] is read.parameters["p_RX"]


def test_readers_build_the_class_they_are_called_on():
    class Labelled(UnifiedCircuit):
        pass

    assert type(Labelled.from_json(UnifiedCircuit(1).to_json())) is Labelled
    assert Parameter.from_dict({"name": "a"}) == Parameter("a")


# Angles of every numeric kind --------------------------------------------------------------------


def _real_scalars():
    import decimal
    import fractions

    import sympy
    import tensorflow as tf
    import torch
    from qiskit.circuit import Parameter as QiskitParameter

    t = QiskitParameter("t")
    s = sympy.Symbol("s")
    return [
        np.array(0.5), np.float32(0.5), np.array([0.25, 0.5])[1], torch.tensor(0.5),
        torch.tensor([0.1, 0.5])[1], torch.tensor(0.5, requires_grad=True), tf.constant(0.5),
        tf.constant([0.5, 0.1])[0], tf.Variable(0.5), decimal.Decimal("0.5"), fractions.Fraction(1, 2),
        sympy.Rational(1, 2), (2 * s).subs(s, 0.25), (2 * t).assign(t, 0.25),
    ]  # fmt: skip


@pytest.mark.parametrize("value", _real_scalars(), ids=lambda value: type(value).__name__)
def test_real_scalar_angles_are_stored_as_floats_and_rotate(value):
    circuit = UnifiedCircuit(1).add_gate("RX", 0, parameters={"angle": value})
    stored = circuit.gates[0].parameters["angle"]
    assert type(stored) is float and stored == 0.5
    assert np.allclose(circuits.reference_state(circuit), [math.cos(0.25), -1j * math.sin(0.25)])


def test_integer_angles_stay_integers():
    import torch

    circuit = UnifiedCircuit(1)
    for value in (3, np.int64(3), np.array(3), torch.tensor(3)):
        circuit.add_gate("RZ", 0, parameters={"angle": value})
    assert all(type(g.parameters["angle"]) is int and g.parameters["angle"] == 3 for g in circuit.gates)


def _not_real():
    import sympy
    import torch

    return [1j, np.complex128(0.5), np.array(0.5 + 0j), torch.tensor(0.5 + 0.5j), sympy.I, [0.5],
            np.array([0.5]), (0.5,), object(), b"0.5", {"v": 1}]  # fmt: skip


@pytest.mark.parametrize("value", _not_real(), ids=lambda value: type(value).__name__)
def test_complex_or_non_numeric_angles_are_refused_by_gate_and_parameter(value):
    circuit = UnifiedCircuit(1)
    with pytest.raises(TypeError, match=r"^GateType\.RY parameter 'angle' "):
        circuit.add_gate("RY", 0, parameters={"angle": value})
    assert circuit.gates == [] and circuit.parameters == {}


def test_kit_symbols_become_shared_parameters_and_expressions_are_refused():
    import sympy
    from qiskit.circuit import Parameter as QiskitParameter

    t, s = QiskitParameter("t"), sympy.Symbol("s")
    circuit = UnifiedCircuit(2).add_gate("RX", 0, parameters={"angle": t})
    circuit.add_gate("RY", 1, parameters={"angle": s}).add_gate("RZ", 0, parameters={"angle": "t"})
    assert circuit.get_parameter_names() == ["t", "s"]
    assert (
        circuit.gates[0].parameters["angle"]
        is circuit.parameters["t"]
        is circuit.gates[2].parameters["angle"]
    )
    assert circuit.gates[1].parameters["angle"] is circuit.parameters["s"]
    for expression in (2 * t, t + QiskitParameter("u"), 2 * s, s + sympy.Symbol("u"), sympy.sin(s)):
        with pytest.raises(
            ValueError, match=rf"^GateType\.RZ parameter 'angle'.*{re.escape(str(expression))}"
        ):
            circuit.add_gate("RZ", 0, parameters={"angle": expression})
    assert len(circuit.gates) == 3 and circuit.get_parameter_names() == ["t", "s"]


# Bound values ------------------------------------------------------------------------------------


@pytest.mark.parametrize("value", [*_real_scalars(), 1, np.int64(1), True], ids=lambda v: type(v).__name__)
def test_bound_values_of_any_real_kind_are_stored_as_floats(value):
    circuit = UnifiedCircuit(2).add_gate("RX", 0, parameters={"angle": "t"})
    circuit.add_gate("MS", [0, 1], parameters={"angle": "t"})
    entry = circuit.bind_parameters({"t": value}).parameters["t"]
    assert type(entry.value) is float and entry.value in (0.5, 1.0) and entry.is_symbolic is False
    assert (
        json.loads(circuit.bind_parameters({"t": value}).to_json())["parameters"]["t"]["value"] == entry.value
    )


@pytest.mark.parametrize("value", [0, 0.0, -0.5, -math.pi, np.int64(-2)])
def test_zero_and_negative_values_bind_as_angles(value):
    circuit = UnifiedCircuit(1).add_gate("RX", 0, parameters={"angle": "t"})
    entry = circuit.bind_parameters({"t": value}).parameters["t"]
    assert type(entry.value) is float and entry.value == value


def _no_number():
    import sympy
    import torch

    return [1j, np.complex128(0.5), torch.tensor(0.5 + 0.5j), sympy.I, "0.5", sympy.Symbol("s"), None,
            [0.5], np.array([0.5]), object()]  # fmt: skip


@pytest.mark.parametrize(
    "value, error",
    [*[(value, TypeError) for value in _no_number()],
     *[(value, ValueError) for value in (math.nan, math.inf, -math.inf, np.float32("nan"), np.array(np.inf))]],
)  # fmt: skip
def test_binding_refuses_what_is_no_finite_real_number_naming_the_parameter(value, error):
    circuit = UnifiedCircuit(1).add_gate("RX", 0, parameters={"angle": "theta"})
    with pytest.raises(error, match="'theta'"):
        circuit.bind_parameters({"theta": value})
    assert circuit.parameters["theta"] == Parameter("theta", None, True)
    circuit.bind_parameters({"unknown": value})  # names that bind nothing are ignored


def test_real_scalars_held_by_a_gate_built_directly_are_written_as_numbers():
    import decimal

    import torch

    circuit = UnifiedCircuit(1)
    for value in (torch.tensor(0.5), np.array(0.5), decimal.Decimal("0.5"), torch.tensor(2)):
        circuit.gates.append(Gate("RX", [0], parameters={"angle": value}))
    written = [gate["parameters"]["angle"] for gate in json.loads(circuit.to_json())["gates"]]
    assert written == [0.5, 0.5, 0.5, 2]
    circuit.gates.append(Gate("RX", [0], parameters={"angle": np.array([0.5])}))
    with pytest.raises(TypeError, match="not JSON serializable"):
        circuit.to_json()


def test_parameter_records_hold_their_values_as_floats():
    import decimal

    import torch

    assert Parameter("t", torch.tensor(0.25), False).value == 0.25
    assert type(Parameter("t", decimal.Decimal("0.25")).value) is float
    assert Parameter("t").value is None
    with pytest.raises(TypeError, match="'t'"):
        Parameter("t", 1j)
    with pytest.raises(ValueError, match="'t'"):
        Parameter("t", math.inf)
    document = UnifiedCircuit(1).add_gate("RX", 0, parameters={"angle": "t"}).to_dict()
    document["parameters"]["t"]["value"] = "0.5"
    with pytest.raises(TypeError, match="'t'"):
        UnifiedCircuit.from_dict(document)
