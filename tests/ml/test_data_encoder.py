import math

import numpy as np
import pytest

from orvessa.backends.quantum_backend_interface import GateType
from orvessa.ml.data_encoder import QuantumDataEncoder, QuantumFeatureMap

MODULE = "orvessa.ml.data_encoder"

H, X, RY, RZ, CNOT = GateType.HADAMARD, GateType.PAULI_X, GateType.RY, GateType.RZ, GateType.CNOT


def gates(circuit):
    """(kind, qubits, angle or None) per gate."""
    return [
        (g.gate_type, tuple(g.qubits), None if g.parameters is None else g.parameters["angle"])
        for g in circuit.gates
    ]


def approx_gates(expected):
    return [(k, q, None if a is None else pytest.approx(a)) for k, q, a in expected]


@pytest.fixture
def encoder():
    return QuantumDataEncoder()


@pytest.mark.parametrize(
    "data, normalize, n_qubits, expected",
    [
        ([3, 4], True, 1, [(RY, (0,), 2 * math.asin(0.6))]),
        ([1, 1], True, 1, [(RY, (0,), math.pi / 2)]),
        ([-0.6, 0.8], True, 1, [(RY, (0,), 2 * math.asin(0.6))]),
        ([2.0, 0.0], False, 1, [(RY, (0,), math.pi)]),
        ([1e-10, 2e-10, 0.0, 0.0], False, 2, [(RY, (1,), 2 * math.asin(2e-10)), (CNOT, (0, 1), None)]),
        ([5.0], True, 0, []),
    ],
)
def test_amplitude_encode(encoder, data, normalize, n_qubits, expected):
    circuit = encoder.amplitude_encode(np.array(data, dtype=float), normalize)
    assert circuit.n_qubits == n_qubits
    assert gates(circuit) == approx_gates(expected)


@pytest.mark.parametrize("scale", [1.0, 1e200, 1e-200, 1.7e308, 5e-324])
def test_amplitude_encode_scales_before_it_normalizes(encoder, scale, logs):
    # [s, s, s] normalized is [1, 1, 1]/√3 whatever s: two rotations of 2·asin(1/√3).
    angle = 2 * math.asin(1 / math.sqrt(3))
    circuit = encoder.amplitude_encode(np.full(3, scale))
    assert gates(circuit) == approx_gates([(RY, (0,), angle), (RY, (1,), angle), (CNOT, (0, 1), None)])
    assert logs.messages() == []


@pytest.mark.parametrize("vector", [[1.0, np.nan], [np.inf, 0.0], [1.0, 2.0, -np.inf]])
@pytest.mark.parametrize("normalize", [True, False])
def test_amplitude_encode_refuses_non_finite_entries(encoder, vector, normalize):
    with pytest.raises(ValueError, match=r"^data must hold finite numbers, got .* at index \d+$"):
        encoder.amplitude_encode(vector, normalize)


def test_amplitude_encode_five_values_uses_three_qubits(encoder):
    values = np.arange(1.0, 6.0)
    circuit = encoder.amplitude_encode(values)
    normalized = values / np.linalg.norm(values)
    assert circuit.n_qubits == 3
    assert gates(circuit) == approx_gates(
        [(RY, (i,), 2 * math.asin(normalized[i])) for i in range(3)]
        + [(CNOT, (0, 1), None), (CNOT, (1, 2), None)]
    )


def test_amplitude_zero_and_empty_vectors(encoder, logs):
    logs.clear()
    circuit = encoder.amplitude_encode(np.zeros(4))
    assert logs.messages() == ["Cannot normalize zero vector"]
    assert gates(circuit) == [(CNOT, (0, 1), None)]
    with pytest.raises(OverflowError):
        encoder.amplitude_encode(np.array([]))
    original = np.array([3.0, 4.0])
    encoder.amplitude_encode(original)
    assert original.tolist() == [3.0, 4.0]


@pytest.mark.parametrize(
    "data, n_qubits, expected",
    [
        ([0.5, 1.0], None, [(RY, (0,), math.pi / 2), (RY, (1,), math.pi), (CNOT, (0, 1), None)]),
        (
            [0.0, 0.5, 1.0],
            5,
            [(RY, (0,), 0.0), (RY, (1,), math.pi / 2), (RY, (2,), math.pi)]
            + [(CNOT, (i, i + 1), None) for i in range(4)],
        ),
        (
            [0.1, 0.2, 0.3, 0.4, 0.5],
            2,
            [(RY, (0,), 0.1 * math.pi), (RY, (1,), 0.2 * math.pi), (CNOT, (0, 1), None)],
        ),
        ([0.3], 0, []),
        ([0.3, 0.4], 2.9, [(RY, (0,), 0.3 * math.pi), (RY, (1,), 0.4 * math.pi), (CNOT, (0, 1), None)]),
    ],
)
def test_angle_encode(encoder, data, n_qubits, expected):
    circuit = encoder.angle_encode(np.array(data), n_qubits)
    assert circuit.n_qubits == (len(data) if n_qubits is None else int(n_qubits))
    assert gates(circuit) == approx_gates(expected)


def test_basis_encode(encoder):
    circuit = encoder.basis_encode(np.array([0.2, 0.5, 0.51, 1.0]))
    assert circuit.n_qubits == 4
    assert gates(circuit) == [(X, (2,), None), (X, (3,), None)]
    assert gates(encoder.basis_encode([0.2, 0.5], threshold=0)) == [(X, (0,), None), (X, (1,), None)]
    with pytest.raises(TypeError, match="Argument 'threshold'"):
        encoder.basis_encode([1.0], threshold="high")


def test_encode_dispatch(encoder):
    assert encoder.encode([3.0, 4.0], 5).n_qubits == 1  # amplitude ignores n_qubits
    encoder.encoding_type = "basis"
    assert encoder.encode([1.0, 0.0, 1.0], 7).n_qubits == 3
    encoder.encoding_type = "angle"
    assert encoder.encode([0.5], 3).n_qubits == 3
    encoder.encoding_type = "Angle"
    with pytest.raises(ValueError, match="^Unknown encoding type: Angle$"):
        encoder.encode([0.5])


def test_encode_batch(encoder):
    angle = QuantumDataEncoder("angle")
    circuits = angle.encode_batch(np.array([[0.1, 0.2], [0.3, 0.4]]), 3)
    assert [c.n_qubits for c in circuits] == [3, 3]
    assert circuits[1].gates[0].parameters["angle"] == pytest.approx(0.3 * math.pi)
    assert angle.encode_batch([]) == []
    with pytest.raises(ValueError, match="Unknown encoding type"):
        QuantumDataEncoder("other").encode_batch([[1.0]])


@pytest.mark.parametrize(
    "call",
    [
        lambda: QuantumDataEncoder(None),
        lambda: QuantumDataEncoder().angle_encode([1.0], "two"),
        lambda: QuantumDataEncoder().encode([1.0], [2]),
        lambda: QuantumDataEncoder().amplitude_encode(),
    ],
)
def test_argument_errors(call):
    with pytest.raises(TypeError):
        call()


# -- feature maps --------------------------------------------------------------------------------


def test_zz_feature_map_one_and_two_repetitions():
    fmap = QuantumFeatureMap(2)
    block = [
        (H, (0,), None),
        (H, (1,), None),
        (RZ, (0,), 0.5),
        (RZ, (1,), 2.0),
        (CNOT, (0, 1), None),
        (RZ, (1,), 1.0),
        (CNOT, (0, 1), None),
    ]
    assert gates(fmap.zz_feature_map(np.array([0.5, 2.0]), reps=1)) == block
    assert gates(fmap.zz_feature_map(np.array([0.5, 2.0]))) == block * 2
    assert gates(fmap.zz_feature_map(np.array([0.5, 2.0, 9.0, 9.0]), 1)) == block


def test_zz_feature_map_missing_features_and_small_sizes():
    three = QuantumFeatureMap(3).zz_feature_map(np.array([0.5]), reps=1)
    assert gates(three) == [
        (H, (0,), None), (H, (1,), None), (H, (2,), None),
        (RZ, (0,), 0.5),
        (CNOT, (0, 1), None), (RZ, (1,), 0.0), (CNOT, (0, 1), None),
        (CNOT, (1, 2), None), (RZ, (2,), 0.0), (CNOT, (1, 2), None),
    ]  # fmt: skip
    assert gates(QuantumFeatureMap(1).zz_feature_map([0.7], reps=2)) == [(H, (0,), None), (RZ, (0,), 0.7)] * 2
    assert gates(QuantumFeatureMap(2).zz_feature_map([0.7], reps=0)) == []
    empty = QuantumFeatureMap(0).map_features([1.0, 2.0])
    assert empty.n_qubits == 0 and empty.gates == []
    # Below 0 there is no circuit: a width of -1 used to come back as a circuit object.
    with pytest.raises(ValueError, match="^Argument 'n_qubits' must be at least 0, got -1$"):
        QuantumFeatureMap(-1)
    with pytest.raises(ValueError, match="^Argument 'reps' must be at least 0, got -2$"):
        QuantumFeatureMap(2).zz_feature_map([0.7], reps=-2)
    with pytest.raises(ValueError, match="^Argument 'n_qubits' must be at least 0, got -1$"):
        QuantumDataEncoder().angle_encode([0.7], n_qubits=-1)
    with pytest.raises(ValueError, match="^Argument 'threshold' must be a finite number, got nan$"):
        QuantumDataEncoder().basis_encode([0.7], threshold=float("nan"))


def test_pauli_feature_map_and_dispatch():
    data = np.array([0.3, 0.6])
    first_order = [(H, (0,), None), (H, (1,), None), (RZ, (0,), 0.3), (RZ, (1,), 0.6)]
    fmap = QuantumFeatureMap(2)
    assert gates(fmap.pauli_feature_map(data, "Z")) == first_order
    assert gates(fmap.pauli_feature_map(data, paulis="ZZZ")) == first_order
    zz = gates(fmap.zz_feature_map(data))
    assert gates(fmap.pauli_feature_map(data)) == zz
    assert gates(QuantumFeatureMap(2, "PauliFeatureMap").map_features(data)) == zz
    assert gates(fmap.map_features(data)) == zz
    for kind in ("IQP", "zzfeaturemap"):
        assert gates(QuantumFeatureMap(2, kind).map_features(data)) == approx_gates(
            [(RY, (0,), 0.3 * math.pi), (RY, (1,), 0.6 * math.pi), (CNOT, (0, 1), None)]
        )


@pytest.mark.parametrize(
    "call",
    [
        lambda: QuantumFeatureMap("2"),
        lambda: QuantumFeatureMap(2, None),
        lambda: QuantumFeatureMap(2).zz_feature_map([1.0], reps="2"),
        lambda: QuantumFeatureMap(2).pauli_feature_map([1.0], paulis=None),
    ],
)
def test_feature_map_argument_errors(call):
    with pytest.raises(TypeError):
        call()
