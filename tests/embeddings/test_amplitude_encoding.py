import numpy as np
import pytest

from orvessa.core import GateType, UnifiedCircuit
from orvessa.embeddings.amplitude_encoding import AmplitudeEncoding, amplitude_encode
from support import circuits

PI = np.pi


def listing(circuit):
    return [(g.gate_type.name, g.targets, (g.parameters or {}).get("angle")) for g in circuit.gates]


@pytest.mark.parametrize(
    ("vector", "expected"),
    [
        ([3, 4], [("RY", [0], 2 * np.arctan2(0.8, 0.6))]),
        ([1, -1], [("RY", [0], PI / 2), ("RZ", [0], PI)]),
        ([1, 1j], [("RY", [0], PI / 2), ("RZ", [0], PI / 2)]),
        ([-1, 0], [("RY", [0], 0.0), ("RZ", [0], -PI)]),
        ([0, 1], [("RY", [0], PI)]),
        ([0, 0], []),
    ],
)
def test_two_entries_keep_their_one_qubit_gates(vector, expected):
    gates = listing(amplitude_encode(vector))
    assert [g[:2] for g in gates] == [g[:2] for g in expected]
    assert [g[2] for g in gates] == pytest.approx([g[2] for g in expected])


def test_two_entries_depend_on_ratios_only():
    (kind, targets, angle), *rest = listing(amplitude_encode([3, 4], normalize=False))
    assert (kind, targets, rest) == ("RY", [0], [])
    assert angle == pytest.approx(listing(amplitude_encode([3, 4]))[0][2], abs=1e-15)


def random_vectors():
    rng = np.random.default_rng(5)
    out = [rng.normal(size=n) + 1j * rng.normal(size=n) for n in (3, 4, 5, 8, 16, 33)]
    out.append(rng.normal(size=16))  # real, with negative entries
    sparse = np.zeros(8)
    sparse[[1, 6]] = [0.3, -0.7]
    out += [sparse, np.array([1, 2, 2]), np.array([1.0, 0, 0, 0])]
    return out


@pytest.mark.parametrize("vector", random_vectors(), ids=lambda v: f"len{len(v)}")
@pytest.mark.parametrize("normalize", [True, False])
def test_prepares_the_normalized_padded_vector(vector, normalize):
    circuit = AmplitudeEncoding(normalize=normalize).encode(vector)
    n = int(np.ceil(np.log2(len(vector))))
    assert circuit.n_qubits == n
    expected = np.zeros(2**n, dtype=complex)
    expected[: len(vector)] = vector / np.linalg.norm(vector)
    assert circuits.equal_up_to_phase(circuits.reference_state(circuit), expected)
    assert {g.gate_type for g in circuit.gates} <= {GateType.RY, GateType.RZ, GateType.CNOT}


def scaled_cases():
    rng = np.random.default_rng(11)
    bases = [rng.normal(size=5) + 1j * rng.normal(size=5), rng.normal(size=4), np.array([3.0, -4.0])]
    # Largest entry 1.7e308: the entries are finite, their norm is not (nor is |z| of a complex one).
    near_max = [(base / np.max(np.abs(np.r_[base.real, base.imag]))) for base in bases]
    cases = [(base, scale, True) for base in bases for scale in (1e200, 1e-200, 1e300, 1e-300)]
    cases += [(base, 1.7e308, normalize) for base in near_max for normalize in (True, False)]
    # Without normalization a tiny vector stays below the zero cut-off; a huge one keeps its ratios.
    return cases + [(base, scale, False) for base in bases for scale in (1e200, 1e300)]


@pytest.mark.parametrize(("base", "scale", "normalize"), scaled_cases())
def test_huge_and_tiny_magnitudes_encode_like_their_normalized_form(base, scale, normalize):
    circuit = AmplitudeEncoding(normalize=normalize).encode(base * scale)
    expected = np.zeros(2**circuit.n_qubits, dtype=complex)
    expected[: len(base)] = base / np.linalg.norm(base)
    assert circuits.equal_up_to_phase(circuits.reference_state(circuit), expected)
    reference = listing(amplitude_encode(base))
    assert [g[:2] for g in listing(circuit)] == [g[:2] for g in reference]
    assert [g[2] for g in listing(circuit)] == pytest.approx([g[2] for g in reference], abs=1e-12)


@pytest.mark.parametrize(
    "vector",
    [[1.0, np.nan], [np.inf, 0, 0, 1], [1, complex(0, np.inf)], [-np.inf, 1, 1], [complex(np.nan, 0), 1]],
)
@pytest.mark.parametrize("normalize", [True, False])
def test_non_finite_entries_are_refused(vector, normalize):
    with pytest.raises(ValueError, match=r"^data must hold finite numbers, got .* at index \d+$"):
        AmplitudeEncoding(normalize=normalize).encode(vector)


def test_real_non_negative_vectors_need_no_phase_gates():
    circuit = amplitude_encode(np.arange(1.0, 9.0))
    assert all(g.gate_type is not GateType.RZ for g in circuit.gates)


@pytest.mark.parametrize(
    ("vector", "normalize", "n_gates"),
    [(np.zeros(4), True, 0), ([1e-11, 0, 0, 0], False, 0), ([1e-11, 0, 0, 0], True, 0)],
)
def test_zero_vectors_add_no_gates(vector, normalize, n_gates):
    circuit = amplitude_encode(vector, normalize=normalize)
    assert circuit.n_qubits == 2 and len(circuit.gates) == n_gates


def test_input_is_not_modified():
    vector = np.array([1.0, 2.0, 2.0])
    amplitude_encode(vector)
    assert vector.tolist() == [1.0, 2.0, 2.0]


def test_errors():
    with pytest.raises(ValueError, match="Circuit must have at least 1 qubit"):
        amplitude_encode([1.0])
    with pytest.raises(OverflowError):
        amplitude_encode([])
    with pytest.raises(ValueError, match="one-dimensional"):
        amplitude_encode(np.ones((2, 2)))
    encoder = AmplitudeEncoding()
    with pytest.raises(TypeError, match="'qubits'"):
        encoder._recursive_state_preparation(UnifiedCircuit(2), np.ones(4), (0, 1))
    with pytest.raises(IndexError):
        encoder._recursive_state_preparation(UnifiedCircuit(2), np.ones(3), [0, 1])


def test_normalize_flag_is_a_truth_value():
    assert AmplitudeEncoding(normalize=0).normalize is False
    assert AmplitudeEncoding(normalize="yes").normalize is True
