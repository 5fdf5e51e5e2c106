import math

import pytest

from orvessa.core import Gate, GateType, Parameter
from orvessa.optimization.gate_fusion import fuse_rotation_gates
from orvessa.optimization.template_matching import (
    OptimizationTemplate,
    TemplateOptimizer,
    apply_peephole_optimization,
    create_optimization_template,
    match_and_replace_templates,
    optimize_rotation_sequences,
    standard_templates,
)
from support.circuits import build

H, X, Y, Z, S, T = GateType.H, GateType.X, GateType.Y, GateType.Z, GateType.S, GateType.T
RX, RY, RZ = GateType.RX, GateType.RY, GateType.RZ


def summary(circuit):
    return [(g.gate_type.value, g.targets, g.controls, g.parameters, g.name) for g in circuit.gates]


def kinds(circuit):
    return [g.gate_type.value for g in circuit.gates]


def test_standard_templates_in_order():
    templates = standard_templates()
    assert [t.name for t in templates] == [
        "hadamard_cancel", "GateType.X_cancel", "GateType.Y_cancel", "GateType.Z_cancel", "s_to_z",
        "t4_to_z", "xzx_simplify", "hxh_to_z", "hzh_to_x",
    ]  # fmt: skip
    assert templates[1] == OptimizationTemplate(
        "GateType.X_cancel", [X, X], [], 1, "Cancel adjacent GateType.X gates", 2
    )
    assert [(t.replacement, t.savings) for t in templates[4:]] == [
        ([Z], 1),
        ([Z], 3),
        ([Z], 2),
        ([Z], 2),
        ([X], 2),
    ]
    assert standard_templates()[0] is not templates[0]


@pytest.mark.parametrize(
    "gates, expected",
    [
        ([(H, 0), (H, 0)], []),
        ([(H, 0), (H, 0), (H, 0)], ["H"]),
        ([(T, 2)] * 4, ["Z"]),
        ([(T, 2)] * 5, ["Z", "T"]),
        ([(H, 0), (X, 0), (H, 0), (H, 0)], ["Z", "H"]),
        ([(H, 0), (X, 0), (X, 0), (H, 0)], ["H", "H"]),
        ([(S, 1)] * 4, ["Z", "Z"]),
        ([(X, 0), (Z, 0), (X, 0)], ["Z"]),
        ([(H, 1), (Z, 1), (H, 1)], ["X"]),
    ],
)
def test_one_pass_rewrites(gates, expected):
    circuit = build(3, *gates)
    before = summary(circuit)
    result = apply_peephole_optimization(circuit)
    assert result is not circuit and kinds(result) == expected
    assert summary(circuit) == before and result.n_qubits == 3 and result._metadata == {}


@pytest.mark.parametrize(
    "gates",
    [[(H, 0), (H, 1)], [(H, 0), (X, 1), (H, 0)], []],
)
def test_nothing_matches_returns_the_input_itself(gates):
    circuit = build(2, *gates)
    assert apply_peephole_optimization(circuit) is circuit
    assert match_and_replace_templates(build(1, (H, 0), (H, 0)), []) is not None
    one = build(1, (H, 0), (H, 0))
    assert match_and_replace_templates(one, []) is one


def test_replacements_land_on_the_first_matched_gates_targets():
    result = apply_peephole_optimization(build(3, (T, 2), (T, 2), (T, 2), (T, 2), (X, 1)))
    assert summary(result) == [("Z", [2], None, None, None), ("X", [1], None, None, None)]


def test_find_matches_by_template_then_position():
    circuit = build(1, (H, 0), (X, 0), (H, 0), (H, 0))
    optimizer = TemplateOptimizer(circuit)
    matches = optimizer.find_matches()
    assert [(position, template.name) for position, template in matches] == [
        (2, "hadamard_cancel"),
        (0, "hxh_to_z"),
    ]
    assert matches[0][1] is optimizer.templates[0]
    assert optimizer._matches_template(1, optimizer.templates[0]) is False
    assert optimizer._matches_template(2, optimizer.templates[0]) is True
    assert optimizer._matches_template(3, optimizer.templates[0]) is False
    replacement = optimizer._create_replacement_gates(0, optimizer.templates[7])
    assert replacement == [Gate(Z, [0])] and replacement[0].targets is circuit.gates[0].targets


def test_caller_templates_come_after_the_standard_ones():
    circuit = build(1, (H, 0), (H, 0), (H, 0))
    optimizer = TemplateOptimizer(circuit)
    optimizer.add_template(create_optimization_template("three", [H, H, H], [], "3 H"))
    assert kinds(optimizer.apply_templates()) == ["H"]
    custom = [create_optimization_template("three", [H, H, H], [X])]
    assert kinds(match_and_replace_templates(circuit, custom)) == ["X"]


def test_create_optimization_template():
    template = create_optimization_template("z_to_ss", [Z], [S, S])
    assert template == OptimizationTemplate("z_to_ss", [Z], [S, S], 1, "", -1)
    never = create_optimization_template("never", [X, GateType.CNOT], [])
    assert match_and_replace_templates(build(2, (X, 0), (GateType.CNOT, [0, 1])), [never]).gates
    for args, name in (
        ((1, [Z], []), "name"),
        (("n", (Z,), []), "pattern_gates"),
        (("n", [Z], None), "replacement_gates"),
    ):
        with pytest.raises(TypeError, match=f"'{name}'"):
            create_optimization_template(*args)
    with pytest.raises(TypeError, match="'templates'"):
        match_and_replace_templates(build(1), ())


def test_empty_pattern_never_matches():
    circuit = build(1, (H, 0))
    assert match_and_replace_templates(circuit, [create_optimization_template("empty", [], [X])]) is circuit


def test_replacement_that_does_not_fit_fails_with_the_gate_error():
    template = create_optimization_template("bad", [X, X], [GateType.CNOT])
    with pytest.raises(ValueError, match="GateType.CNOT requires exactly 2 target qubits"):
        match_and_replace_templates(build(1, (X, 0), (X, 0)), [template])


def test_controlled_gates_never_match_and_copies_keep_controls():
    # Under a control X X Z... phases become relative: a controlled X never pairs with a plain one.
    circuit = build(2, (X, 1, None, [0], "cx"), (X, 1), (S, 0, None, [1]), (S, 0, None, [1]))
    result = apply_peephole_optimization(circuit)
    assert result is circuit
    circuit.add_gate(H, 0)
    circuit.add_gate(H, 0)
    result = apply_peephole_optimization(circuit)
    assert summary(result) == [
        ("X", [1], [0], None, None), ("X", [1], None, None, None),
        ("S", [0], [1], None, None), ("S", [0], [1], None, None),
    ]  # fmt: skip


def test_copied_gates_drop_names_and_share_parameters():
    theta = Parameter("theta", None, True)
    circuit = build(2, (H, 0), (H, 0), (RX, 1, {"angle": theta, "tag": "phi"}, None, "named"))
    result = apply_peephole_optimization(circuit)
    gate = result.gates[0]
    assert (gate.name, gate.parameters["angle"]) == (None, theta)
    assert gate.parameters is not circuit.gates[2].parameters
    assert result.parameters == {"theta": theta, "phi": circuit.parameters["phi"]}


def test_out_of_range_gate_fails_when_copied():
    circuit = build(2, (H, 0), (H, 0))
    circuit.gates.append(Gate(X, [5]))
    with pytest.raises(ValueError, match=r"Qubit indices must be in range \[0, 2\)"):
        apply_peephole_optimization(circuit)


@pytest.mark.parametrize(
    "gates, expected",
    [
        ([(RX, 0, {"angle": 0.5}), (RX, 0, {"angle": -0.5})], []),
        ([(RZ, 1, {"angle": 3.0}), (RZ, 1, {"angle": 4.0})], [("RZ", [1], None, {"angle": 7.0}, None)]),
        ([(RX, 0, {"angle": 1e-11})], []),
        ([(RX, 0, {"angle": 1e-10})], []),
        ([(RX, 0)], []),
        ([(RX, 0, {"angle": 2.0, "other": 1.0})], [("RX", [0], None, {"angle": 2.0}, None)]),
        ([(RX, 0, {"angle": 1.0}), (RX, 1, {"angle": 1.0})], [("RX", [0], None, {"angle": 1.0}, None), ("RX", [1], None, {"angle": 1.0}, None)]),
        ([(RX, 0, {"angle": 1.0}), (RY, 0, {"angle": 1.0})], [("RX", [0], None, {"angle": 1.0}, None), ("RY", [0], None, {"angle": 1.0}, None)]),
        ([(RX, 0, {"angle": 1.0}), (H, 0), (RX, 0, {"angle": 1.0})], [("RX", [0], None, {"angle": 1.0}, None), ("H", [0], None, None, None), ("RX", [0], None, {"angle": 1.0}, None)]),
        ([(RZ, 0, {"angle": 3}), (RZ, 0, {"angle": 4})], [("RZ", [0], None, {"angle": 7}, None)]),
        # A controlled rotation neither starts nor joins a run and is copied as it is.
        ([(RX, 0, {"angle": 1.0}), (RX, 0, {"angle": 1.0}, [1]), (RX, 0, {"angle": 1.0})],
         [("RX", [0], None, {"angle": 1.0}, None), ("RX", [0], [1], {"angle": 1.0}, None), ("RX", [0], None, {"angle": 1.0}, None)]),
        ([(RX, 0, {"angle": "theta"}, [1])], [("RX", [0], [1], {"angle": Parameter("theta", None, True)}, None)]),
    ],
)  # fmt: skip
def test_rotation_runs(gates, expected):
    circuit = build(2, *gates)
    before = summary(circuit)
    result = optimize_rotation_sequences(circuit)
    assert result is not circuit and summary(result) == expected and summary(circuit) == before
    # Integer angles keep integer arithmetic.
    assert [type((g.parameters or {}).get("angle")) for g in result.gates] == [
        type((e[3] or {}).get("angle")) for e in expected
    ]


NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize(
    "angles",
    [[NAN], [0.3, NAN], [INF, -INF], [3, NAN], [NAN, 2]],
    ids=["nan", "float-then-nan", "inf-minus-inf", "int-then-nan", "nan-then-int"],
)
def test_a_run_whose_angle_sum_is_nan_stays_as_gate_fusion_keeps_it(angles):
    circuit = build(2, *[(RX, 0, {"angle": a}) for a in angles], (H, 1))
    merged = optimize_rotation_sequences(circuit)
    fused = fuse_rotation_gates(circuit) if len(angles) > 1 else circuit
    for result in (merged, fused):
        assert kinds(result) == ["RX", "H"] and math.isnan(result.gates[0].parameters["angle"])


def test_rotation_runs_need_numbers():
    for angle in ("theta", Parameter("bound", 0.5, False)):
        with pytest.raises(TypeError):
            optimize_rotation_sequences(build(1, (RX, 0, {"angle": angle})))
    empty = build(3)
    result = optimize_rotation_sequences(empty)
    assert result is not empty and result.n_qubits == 3 and result.gates == []
