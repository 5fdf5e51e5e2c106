import numpy as np
import pytest

from orvessa.core import GateType
from orvessa.embeddings.basis_encoding import BasisEncoding, basis_encode, basis_encode_integer


def x_targets(circuit):
    assert all(g.gate_type is GateType.X and g.parameters is None for g in circuit.gates)
    return [g.targets[0] for g in circuit.gates]


@pytest.mark.parametrize(
    ("bits", "n_qubits", "targets"),
    [
        ([1, 0, 1], 3, [0, 2]),
        ([True, False, True, True], 4, [0, 2, 3]),
        ([0.6, 1.7, 2], 3, [1]),
        ([-1, 1], 2, [1]),
        (np.array([0, 0]), 2, []),
    ],
)
def test_bit_vectors(bits, n_qubits, targets):
    circuit = basis_encode(bits)
    assert circuit.n_qubits == n_qubits and x_targets(circuit) == targets


@pytest.mark.parametrize(
    ("value", "n_qubits", "width", "targets"),
    [
        (5, 3, 3, [0, 2]),
        (6, 4, 4, [1, 2]),
        (0, 3, 3, []),
        (7, 3, 3, [0, 1, 2]),
        (0, 0, 1, []),
        (5.9, 3, 3, [0, 2]),
    ],
)
def test_integers_most_significant_bit_on_qubit_0(value, n_qubits, width, targets):
    circuit = basis_encode_integer(value, n_qubits)
    assert circuit.n_qubits == width and x_targets(circuit) == targets


@pytest.mark.parametrize(
    ("value", "n_qubits", "message"),
    [
        (8, 3, "^Value 8 too large for 3 qubits$"),
        (1, 0, "^Value 1 too large for 0 qubits$"),
        (1, -1, "^Value 1 too large for -1 qubits$"),
        (-1, 3, "negative"),
        (0, -2, "n_qubits"),
    ],
)
def test_integer_errors(value, n_qubits, message):
    with pytest.raises(ValueError, match=message):
        BasisEncoding().encode_integer(value, n_qubits)


def test_argument_kinds_and_empty_input():
    with pytest.raises(TypeError, match="'value'"):
        basis_encode_integer("5", 3)
    with pytest.raises(ValueError, match="Circuit must have at least 1 qubit"):
        basis_encode([])
    with pytest.raises(ValueError, match="one-dimensional"):
        basis_encode([[1, 0]])


def test_encode_integer_goes_through_encode():
    class Reversed(BasisEncoding):
        def encode(self, data):
            return super().encode(list(data)[::-1])

    assert x_targets(Reversed().encode_integer(1, 3)) == [0]


@pytest.mark.parametrize("bad", [float("nan"), float("inf"), float("-inf")])
def test_non_finite_bits_are_refused(bad):
    with pytest.raises(ValueError, match=rf"^data must hold finite numbers, got {bad} at index 1$"):
        basis_encode([1.0, bad, 0.0])
