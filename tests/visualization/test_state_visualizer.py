"""Bloch vectors, the text Bloch sphere and the state renderings."""

import math

import numpy as np
import pytest

from orvessa.visualization.state_visualizer import BlochSphere, BlochVector, StateVisualizer, visualize_state
from support.paulis import PAULI

SQRT_HALF = math.sqrt(0.5)
DRAWING = """        |z⟩
         │
         ●
        ╱│╲
       ╱ │ ╲
      ╱  │  ╲
  |y⟩───●───|x⟩
      ╲  │  ╱
       ╲ │ ╱
        ╲│╱
         ●
         │
       |-z⟩"""


@pytest.mark.parametrize(
    "state",
    [[1, 0], [0, 1], [SQRT_HALF, SQRT_HALF], [SQRT_HALF, 1j * SQRT_HALF], [SQRT_HALF, -1j * SQRT_HALF], [2, 0],
     [0.6, 0.8 * np.exp(0.7j)]],
)  # fmt: skip
def test_bloch_vector_is_the_pauli_expectations(state):
    psi = np.asarray(state, dtype=complex) / np.linalg.norm(state)
    vector = BlochVector.from_state(np.asarray(state))
    expected = [np.real(psi.conj() @ PAULI[p] @ psi) for p in "XYZ"]
    assert [vector.x, vector.y, vector.z] == pytest.approx(expected, abs=1e-12)
    theta, phi = vector.to_angles()
    assert theta == pytest.approx(math.acos(expected[2]), abs=1e-7)
    if abs(expected[0]) + abs(expected[1]) > 1e-9:
        assert phi == pytest.approx(math.atan2(expected[1], expected[0]))


def test_bloch_vector_edges():
    assert BlochVector(0, 0, 0).to_angles() == (pytest.approx(math.pi / 2), 0.0)
    assert BlochVector(0, 0, 0.5).to_angles()[0] == pytest.approx(math.pi / 3)
    assert BlochVector(0, 0, 1 + 1e-15).to_angles() == (0.0, 0.0)  # clipped against rounding
    for bad in ([1, 0, 0], [1]):
        with pytest.raises(ValueError, match="State must be a 2-element vector for single qubit"):
            BlochVector.from_state(np.array(bad))
    assert math.isnan(BlochVector.from_state(np.zeros(2)).x)


def test_sphere_text_and_data():
    sphere = BlochSphere()
    assert sphere.get_ascii_representation() == DRAWING and sphere.get_state_data() == []
    sphere.add_state(np.array([1, 0]), "ψ")
    sphere.add_state(np.array([SQRT_HALF, 1j * SQRT_HALF]), "ψ")
    assert sphere.get_ascii_representation() == DRAWING + (
        "\n\nStates:\n  ψ: θ=0.000, φ=0.000\n    (x=0.000, y=0.000, z=1.000)"
        "\n  ψ: θ=1.571, φ=1.571\n    (x=0.000, y=1.000, z=0.000)"
    )
    data = sphere.get_state_data()
    assert list(data[1]) == ["label", "x", "y", "z", "theta", "phi"] and data[1]["y"] == pytest.approx(1.0)
    with pytest.raises(TypeError, match="Argument 'label'"):
        sphere.add_state(np.array([1, 0]), None)
    with pytest.raises(ValueError):
        sphere.add_state(np.array([1, 0, 0]), "bad")
    assert len(sphere.states) == 2
    sphere.clear()
    assert sphere.get_ascii_representation() == DRAWING


def test_statevector_rendering():
    visualizer = StateVisualizer()
    header = "State vector (n_qubits=2):\n" + "=" * 50
    assert (
        visualizer.visualize_statevector(np.array([1, 0, 0, 0])) == header + "\n|00⟩: +1.0000  (prob: 1.0000)"
    )
    bell = np.array([1, 0, 0, 1]) / np.sqrt(2)
    assert visualizer.visualize_statevector(bell).splitlines()[2:] == [
        "|00⟩: +0.7071  (prob: 0.5000)",
        "|11⟩: +0.7071  (prob: 0.5000)",
    ]
    mixed = np.array([1j * SQRT_HALF, (1 - 1j) / 2, -1])
    assert visualizer.visualize_statevector(mixed).splitlines()[2:] == [
        "|0⟩: +0.7071i  (prob: 0.5000)",
        "|1⟩: +0.5000-0.5000i  (prob: 0.5000)",
        "|10⟩: -1.0000  (prob: 1.0000)",
    ]
    assert visualizer.visualize_statevector(np.array([1e-10, 0])).count("\n") == 1
    with pytest.raises(OverflowError):
        visualizer.visualize_statevector(np.array([]))


def test_density_matrix_rendering():
    visualizer = StateVisualizer()
    text = visualizer.visualize_density_matrix(np.full((2, 2), 0.5))
    assert text.splitlines() == ["Density matrix (n_qubits=1, dim=2×2):", "=" * 50, "+0.500 +0.500",
                                 "+0.500 +0.500", "", "Trace: 1.0000", "Purity: 1.0000"]  # fmt: skip
    diagonal = visualizer.visualize_density_matrix(np.diag([0.5, 0.5]).astype(complex)).splitlines()
    assert diagonal[2:] == [
        "+0.500   0  ",
        "  0   +0.500",
        "",
        "Trace: 1.0000+0.0000j",
        "Purity: 0.5000+0.0000j",
    ]
    coherent = visualizer.visualize_density_matrix(np.array([[0.5, 0.25 - 0.25j], [0.25j, -0.25 + 0.25j]]))
    assert coherent.splitlines()[2:4] == ["+0.500 0.25-0.25i", "+0.250i -0.25+0.25i"]


def test_probability_rendering():
    visualizer = StateVisualizer()
    lines = visualizer.visualize_probabilities(np.array([0.8, 0.6])).splitlines()
    assert lines == ["Measurement probabilities (n_qubits=1):", "=" * 60, "|0⟩ 0.6400 " + "█" * 40,
                     "|1⟩ 0.3600 " + "█" * 22]  # fmt: skip
    assert len(visualizer.visualize_probabilities(np.array([0.8, 0.6]), top_k=1).splitlines()) == 3
    assert len(visualizer.visualize_probabilities(np.array([0.8, 0.6]), top_k=0).splitlines()) == 4
    assert visualizer.visualize_probabilities(np.array([1, 0])).endswith("|1⟩ 0.0000 ")
    assert visualizer.visualize_probabilities(np.zeros(2)).splitlines()[2] == "|1⟩ 0.0000 "
    with pytest.raises(TypeError, match="Argument 'top_k'"):
        visualizer.visualize_probabilities(np.array([1, 0]), top_k="1")


def test_comparisons_and_spheres():
    visualizer = StateVisualizer()
    same = visualizer.compare_states(np.array([SQRT_HALF, SQRT_HALF]), np.array([SQRT_HALF, SQRT_HALF]) * 1j)
    assert same["fidelity"] == pytest.approx(1.0) and same["trace_distance"] == pytest.approx(0.0, abs=1e-7)
    assert not math.isnan(same["trace_distance"])
    orthogonal = visualizer.compare_states(np.array([1, 0]), np.array([0, 1]))
    assert orthogonal == {"overlap": 0.0, "fidelity": 0.0, "trace_distance": 1.0, "are_orthogonal": True}
    half = visualizer.compare_states(np.array([1, 0]), np.array([SQRT_HALF, SQRT_HALF]))
    assert half["overlap"] == pytest.approx(SQRT_HALF) and half["trace_distance"] == pytest.approx(SQRT_HALF)
    zero = visualizer.compare_states(np.zeros(2), np.array([1, 0]))
    assert math.isnan(zero["fidelity"]) and zero["are_orthogonal"] is False
    sphere = visualizer.create_bloch_sphere(np.array([1, 0]))
    assert sphere.states == [("ψ", BlochVector(0.0, 0.0, 1.0))]
    with pytest.raises(ValueError, match="Bloch sphere only for single-qubit states"):
        visualizer.create_bloch_sphere(np.zeros(4))


def test_visualize_state_modes():
    state = np.array([1, 0])
    assert visualize_state(state) == StateVisualizer().visualize_statevector(state)
    assert visualize_state(np.eye(2) / 2, "density").startswith("Density matrix")
    assert visualize_state(state, "probabilities").startswith("Measurement probabilities")
    with pytest.raises(ValueError, match="Unknown mode: Density"):
        visualize_state(state, "Density")
    with pytest.raises(TypeError, match="Argument 'mode'"):
        visualize_state(state, 1)
