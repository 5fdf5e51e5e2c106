import math

import pytest

from orvessa.core import Gate, GateType, Parameter, UnifiedCircuit
from orvessa.optimization.gate_fusion import (
    FusionOpportunity,
    GateFuser,
    fuse_rotation_gates,
    fuse_single_qubit_gates,
    identify_fusion_opportunities,
)
from support import circuits
from support.circuits import build

H, X, Y, Z, S, T = GateType.H, GateType.X, GateType.Y, GateType.Z, GateType.S, GateType.T
RX, RY, RZ, CNOT, SWAP = GateType.RX, GateType.RY, GateType.RZ, GateType.CNOT, GateType.SWAP
GPI, GPI2 = GateType.GPI, GateType.GPI2
CANCEL = "Cancel inverse gates"


def summary(circuit):
    return [(g.gate_type.value, g.targets, g.controls, g.parameters) for g in circuit.gates]


def same_unitary(a, b):
    return circuits.equal_up_to_phase(circuits.reference_unitary(a), circuits.reference_unitary(b))


def test_empty_circuit():
    circuit = UnifiedCircuit(2)
    fuser = GateFuser(circuit)
    assert fuser.find_fusion_opportunities() == [] and fuser.apply_fusions() is circuit
    assert fuser.apply_fusions([]) is circuit


def test_inverse_pair_record_and_application():
    circuit = build(2, (H, 0), (H, 0))
    (found,) = identify_fusion_opportunities(circuit)
    assert found == FusionOpportunity(0, 1, [H, H], [0], CANCEL, 2)
    assert found.qubits is circuit.gates[0].targets
    result = GateFuser(circuit).apply_fusions()
    assert result is not circuit and result.gates == [] and result.n_qubits == 2
    assert len(circuit.gates) == 2


@pytest.mark.parametrize(
    "gates, expected",
    [
        ([(X, 0)] * 3, [(0, 1, CANCEL)]),
        ([(CNOT, [0, 1]), (CNOT, [1, 0])], []),
        ([(SWAP, [0, 1]), (SWAP, [1, 0])], []),
        ([(X, 0), (Y, 0)], [(0, 1, "Fuse 2 single-qubit gates")]),
        ([(RX, 0, {"angle": 0.1}), (RX, 0, {"angle": 0.2}), (RX, 0, {"angle": 0.3})],
         [(0, 2, "Combine 3 GateType.RX rotations")]),
        ([(RX, 0, {"angle": 0.1}), (H, 1), (RX, 0, {"angle": 0.2})], [(0, 2, "Combine 2 GateType.RX rotations")]),
        ([(RX, 0, {"angle": 0.1}), (RX, 0, {"angle": 0.2}), (CNOT, [0, 1]), (RX, 0, {"angle": 0.3})],
         [(0, 1, "Combine 2 GateType.RX rotations")]),
        ([(RX, 0, {"angle": 0.1}), (RX, 0, {"angle": 0.2}), (H, 1)], [(0, 1, "Combine 2 GateType.RX rotations")]),
        # Mends: equal controls for a pair; a controlled gate neither starts nor joins a run.
        ([(X, 2, None, [0, 1]), (X, 2, None, [1, 0])], [(0, 1, CANCEL)]),
        ([(X, 2, None, [0]), (X, 2)], []),
        ([(RX, 0, {"angle": 0.1}), (RX, 0, {"angle": 0.2}, [1])], []),
        ([(H, 0), (Z, 0, None, [1]), (H, 0)], []),
        ([(H, 0), (Z, 1, None, [0]), (H, 0)], []),
        ([(H, 0), (Z, 2, None, [1]), (H, 0)], [(0, 2, "Fuse 2 single-qubit gates")]),
    ],
)  # fmt: skip
def test_scan(gates, expected):
    found = identify_fusion_opportunities(build(3, *gates))
    assert [(o.start_idx, o.end_idx, o.description) for o in found] == expected


def test_run_records():
    circuit = build(2, (RZ, 0, {"angle": 0.5}), (H, 1), (RZ, 0), (S, 0), (T, 0))
    rotation, single = GateFuser(circuit).find_fusion_opportunities()
    assert rotation == FusionOpportunity(0, 2, [RZ, RZ], [0], "Combine 2 GateType.RZ rotations", 1)
    circuit = build(2, (H, 0), (S, 0), (T, 0))
    (single,) = GateFuser(circuit).find_fusion_opportunities()
    assert single == FusionOpportunity(0, 2, [H, S, T], [0], "Fuse 3 single-qubit gates", 2)


@pytest.mark.parametrize(
    "gates, expected",
    [
        ([(X, 0)] * 3, [("X", [0], None, None)]),
        ([(RX, 0, {"angle": 0.1}), (RX, 0, {"angle": 0.2}), (RX, 0, {"angle": 0.3})],
         [("RX", [0], None, {"angle": (0.1 + 0.2) + 0.3})]),
        ([(RZ, 0, {"angle": 0.4}), (RZ, 0, {"angle": -0.4})], [("RZ", [0], None, {"angle": 0.0})]),
        ([(RX, 0, {"angle": 0.1}), (H, 1, None, None, "kept"), (RX, 0, {"angle": 0.2})],
         [("RX", [0], None, {"angle": 0.1 + 0.2}), ("H", [1], None, None)]),
        ([(RY, 0), (RY, 0, {"angle": 0.3})], [("RY", [0], None, {"angle": 0.3})]),
        ([(RY, 0), (RY, 0)], [("RY", [0], None, {"angle": 0})]),
        ([(RZ, 0, {"angle": 3}), (RZ, 0, {"angle": 4})], [("RZ", [0], None, {"angle": 7})]),
        # Products: H Z H = X; S^4 = 1; T T = S; X then Y = Z (Y X = -iZ).
        ([(H, 0), (Z, 0), (H, 0)], [("X", [0], None, None)]),
        ([(S, 0)] * 4, []),
        ([(T, 1), (T, 1)], [("S", [1], None, None)]),
        ([(X, 0), (Y, 0)], [("Z", [0], None, None)]),
        ([(H, 0), (T, 0)], [("H", [0], None, None), ("T", [0], None, None)]),
        ([(H, 0), (RX, 0, {"angle": "theta"})], [("H", [0], None, None), ("RX", [0], None, {"angle": Parameter("theta", None, True)})]),
    ],
)  # fmt: skip
def test_apply(gates, expected):
    circuit = build(2, *gates)
    result = GateFuser(circuit).apply_fusions()
    assert summary(result) == expected
    assert [type((g.parameters or {}).get("angle")) for g in result.gates] == [
        type((e[3] or {}).get("angle")) for e in expected
    ]
    assert all(g.name is None for g in result.gates)
    numeric = all(
        g.gate_type not in (RX, RY, RZ) or type((g.parameters or {}).get("angle")) in (int, float)
        for g in circuit.gates
    )
    assert not numeric or same_unitary(circuit, result)


@pytest.mark.parametrize(
    "gates, kind, key, value",
    [
        ([(RX, 0, {"angle": 0.7}), (H, 0), (H, 0)], RX, "angle", 0.7),
        ([(X, 0), (RZ, 0, {"angle": 0.6})], GPI, "phi", 0.3),
        ([(RZ, 0, {"angle": -0.3}), (GPI2, 0), (RZ, 0, {"angle": 0.3})], GPI2, "phi", 0.3),
        ([(H, 0), (S, 0), (H, 0)], RX, "angle", math.pi / 2),
        ([(GPI, 0, {"phi": 0.2}), (GPI, 0, {"phi": 0.5})], RZ, "angle", 0.6),
    ],
)
def test_products_become_library_gates(gates, kind, key, value):
    circuit = build(1, *gates)
    result = GateFuser(circuit).apply_fusions()
    expected = circuits.reference_unitary(circuit)
    assert circuits.equal_up_to_phase(circuits.reference_unitary(result), expected)
    assert circuits.equal_up_to_phase(circuits.engine_unitary(result), expected)
    if kind is not None:
        (gate,) = result.gates
        assert gate.gate_type is kind and gate.parameters[key] == pytest.approx(value, abs=1e-12)


def test_module_functions_select_by_kind():
    circuit = build(2, (X, 0), (X, 0), (RX, 1, {"angle": 0.1}), (RX, 1, {"angle": 0.2}), (H, 0), (S, 0))
    assert [g.gate_type.value for g in fuse_rotation_gates(circuit).gates] == ["X", "X", "RX", "H", "S"]
    assert [g.gate_type.value for g in fuse_single_qubit_gates(circuit).gates] == [
        "X",
        "X",
        "RX",
        "RX",
        "H",
        "S",
    ]
    pairs_only = build(1, (X, 0), (X, 0))
    assert fuse_rotation_gates(pairs_only) is pairs_only and fuse_single_qubit_gates(pairs_only) is pairs_only


def test_caller_records_obey_the_same_rule():
    # A "cancel" record over gates that do not cancel keeps what they compute.
    circuit = build(3, (CNOT, [0, 1]), (X, 1), (CNOT, [0, 1]), (X, 2), (Y, 2))
    records = [
        FusionOpportunity(0, 2, [CNOT, CNOT], [0], CANCEL, 2),
        FusionOpportunity(3, 4, [X, X], [2], CANCEL, 2),
    ]
    result = GateFuser(circuit).apply_fusions(records)
    assert summary(result) == summary(circuit)[:3] + [("Z", [2], None, None)]
    # A record that starts before its first member: the replacement stands where that member stood.
    circuit = build(2, (H, 1), (H, 0), (Z, 0), (H, 0))
    result = GateFuser(circuit).apply_fusions([FusionOpportunity(0, 3, [], [0], "mine", 2)])
    assert summary(result) == [("H", [1], None, None), ("X", [0], None, None)]
    # Overlapping records: the one with the larger start is applied, the other is left out.
    circuit = build(1, (X, 0), (X, 0), (X, 0))
    overlapping = [
        FusionOpportunity(0, 1, [X, X], [0], CANCEL, 2),
        FusionOpportunity(1, 2, [X, X], [0], CANCEL, 2),
    ]
    assert summary(GateFuser(circuit).apply_fusions(overlapping)) == [("X", [0], None, None)]
    # Rotation records with symbolic angles cannot be summed.
    circuit = build(1, (RX, 0, {"angle": "a"}), (RX, 0, {"angle": 0.5}))
    with pytest.raises(TypeError):
        GateFuser(circuit).apply_fusions()


def test_argument_and_record_kinds():
    fuser = GateFuser(build(1, (X, 0), (X, 0)))
    with pytest.raises(TypeError, match="'opportunities'"):
        fuser.apply_fusions((FusionOpportunity(0, 1, [X, X], [0], CANCEL, 2),))
    with pytest.raises(TypeError, match=r"opportunities\[0\] is a dict"):
        fuser.apply_fusions([{"start_idx": 0}])


def test_internal_finders_and_fused_gate():
    circuit = build(2, (RX, 0, {"angle": 0.25}), (RX, 0, {"angle": 0.5}), (H, 1), (H, 1))
    fuser = GateFuser(circuit)
    assert fuser._find_inverse_pair(0) is None and fuser._find_inverse_pair(2).start_idx == 2
    assert fuser._find_inverse_pair(3) is None
    rotation = fuser._find_rotation_sequence(0)
    assert (rotation.start_idx, rotation.end_idx, rotation.savings) == (0, 1, 1)
    assert fuser._find_rotation_sequence(1) is None and fuser._find_single_qubit_sequence(1) is None
    assert fuser._find_single_qubit_sequence(2).description == "Fuse 2 single-qubit gates"
    gate = fuser._create_fused_gate(rotation)
    assert gate == Gate(RX, [0], None, {"angle": 0.75}) and gate.targets is circuit.gates[0].targets
    assert fuser._create_fused_gate(fuser._find_inverse_pair(2)) is None


def test_input_is_never_changed():
    circuit = build(2, (H, 0), (H, 0), (RX, 1, {"angle": 0.1}, None, "r"), (RX, 1, {"angle": 0.2}))
    before = circuit.to_json()
    GateFuser(circuit).apply_fusions()
    fuse_rotation_gates(circuit)
    assert circuit.to_json() == before
