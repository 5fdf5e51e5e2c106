import numpy as np
import pytest

from orvessa.core import GateType
from orvessa.embeddings import ZZFeatureMap as ReExported
from orvessa.embeddings.feature_maps import IQPFeatureMap, PauliFeatureMap, ZZFeatureMap

PI = np.pi


def listing(circuit):
    """(kind name, targets, angle or None) per gate."""
    return [
        (g.gate_type.name, g.targets, None if g.parameters is None else g.parameters["angle"])
        for g in circuit.gates
    ]


def test_package_re_exports_zz_map():
    assert ReExported is ZZFeatureMap


def test_zz_two_features_one_rep_gate_by_gate():
    a, b = 0.3, 1.1
    assert listing(ZZFeatureMap(2, reps=1).encode([a, b])) == [
        ("H", [0], None),
        ("H", [1], None),
        ("RZ", [0], 2 * a),
        ("RZ", [1], 2 * b),
        ("CNOT", [0, 1], None),
        ("RZ", [1], 2 * (PI - a) * (PI - b)),
        ("CNOT", [0, 1], None),
    ]


def test_zz_defaults_end_with_rotations():
    gates = listing(ZZFeatureMap(4).encode([0.1, 0.2, 0.3, 0.4]))
    assert len(gates) == 30
    assert [g[0] for g in gates[-4:]] == ["RZ"] * 4
    assert [g[1] for g in gates if g[0] == "CNOT"][::2] == [[0, 1], [0, 2], [0, 3], [1, 2], [1, 3], [2, 3]]


@pytest.mark.parametrize(
    ("reps", "entanglement", "n_gates"),
    [(0, "star", 3), (1, "linear", 3 + 3 + 6), (2, "circular", 3 + 6 + 9), (3, "full", 3 + 9 + 2 * 9)],
)
def test_zz_gate_counts(reps, entanglement, n_gates):
    assert len(ZZFeatureMap(3, reps=reps, entanglement=entanglement).encode([1.0, 2.0, 3.0]).gates) == n_gates


def test_zz_data_map_applies_to_values_and_pair_products():
    gates = listing(ZZFeatureMap(2, reps=1, data_map_func=lambda v: v**2).encode([0.5, 2.0]))
    assert gates[2][2] == 2 * 0.25 and gates[3][2] == 2 * 4.0
    assert gates[5][2] == pytest.approx(2 * ((PI - 0.5) * (PI - 2.0)) ** 2)


@pytest.mark.parametrize(("n", "pairs"), [(1, []), (2, [(0, 1)]), (3, [(0, 1), (1, 2), (2, 0)])])
def test_circular_pairs(n, pairs):
    assert ZZFeatureMap(n, entanglement="circular")._get_entangling_pairs() == pairs


def test_zz_errors():
    with pytest.raises(ValueError, match="^Unknown entanglement: star$"):
        ZZFeatureMap(2, entanglement="star").encode([1, 2])
    with pytest.raises(ValueError, match=r"^Data dimension 3 != n_features 4$"):
        ZZFeatureMap(4).encode([1, 2, 3])
    with pytest.raises(ValueError, match="^Argument 'n_features' must be at least 1, got 0$"):
        ZZFeatureMap(0)
    with pytest.raises(
        TypeError, match=r"Argument 'n_features' has incorrect type \(expected int, got str\)"
    ):
        ZZFeatureMap("2")
    with pytest.raises(TypeError, match="'entanglement'"):
        ZZFeatureMap(2, entanglement=None)
    assert ZZFeatureMap(2.9).n_features == 2


@pytest.mark.parametrize("dtype", [np.int32, np.int64, np.float32, np.float64])
def test_numpy_scalars_stay_in_the_gates(dtype):
    circuit = ZZFeatureMap(2, reps=1).encode(np.array([1, 2], dtype=dtype))
    angles = [g.parameters["angle"] for g in circuit.gates if g.parameters]
    assert len(angles) == 3
    assert angles[:2] == [2, 4]


def test_pauli_defaults_and_patterns():
    first, second = PauliFeatureMap(4), PauliFeatureMap(4)
    assert first.paulis is second.paulis
    gates = listing(first.encode([0.1, 0.2, 0.3, 0.4]))
    assert len(gates) == 30
    assert gates[4:8] == [("RZ", [q], 2 * v) for q, v in enumerate([0.1, 0.2, 0.3, 0.4])]
    assert gates[9][2] == pytest.approx(2 * 0.1 * 0.2)
    circular = PauliFeatureMap(3, entanglement="circular", reps=1).encode([1.0, 2.0, 3.0])
    assert [g.gate_type for g in circular.gates].count(GateType.CNOT) == 0


def test_pauli_layers_and_unknown_strings():
    gates = listing(PauliFeatureMap(2, paulis=["X", "XX", "Y", "z"], reps=1).encode([0.5, 1.5]))
    assert gates[2:] == [("RX", [0], 1.0), ("RX", [1], 3.0), ("RY", [0], 1.0), ("RY", [1], 3.0)]
    with pytest.raises(TypeError, match="'paulis'"):
        PauliFeatureMap(2, paulis=("Z",))
    with pytest.raises(TypeError, match="'pauli'"):
        PauliFeatureMap(2, paulis=["Z", 3]).encode([1, 2])


def test_iqp_two_features_one_rep():
    a, b = 0.4, 0.9
    assert listing(IQPFeatureMap(2, reps=1).encode([a, b])) == [
        ("H", [0], None),
        ("H", [1], None),
        ("RZ", [0], 2 * a),
        ("RZ", [1], 2 * b),
        ("H", [1], None),
        ("CNOT", [0, 1], None),
        ("RZ", [1], 2 * a * b),
        ("CNOT", [0, 1], None),
        ("H", [1], None),
        ("H", [0], None),
        ("H", [1], None),
    ]
    assert len(IQPFeatureMap(3, reps=2).encode([1, 2, 3]).gates) == 3 + 2 * (3 + 15) + 3
