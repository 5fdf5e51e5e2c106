"""The metrics computer: structural scores, exact entropies against NumPy reductions, gradient SNR."""

import logging
import math
from types import SimpleNamespace

import numpy as np
import pytest
from qiskit import quantum_info as qi

from orvessa.analysis.quantum_metrics_computer import QuantumMetricsComputer, compute_all_quantum_metrics
from orvessa.core import GateType, UnifiedCircuit
from support import paulis

MODULE = "orvessa.analysis.quantum_metrics_computer"


@pytest.fixture
def computer():
    return QuantumMetricsComputer()


def numpy_entropy(state: np.ndarray, keep: list[int]) -> float:
    """Entropy of the kept qubits (qubit q is bit q of the index) by reshaping and tracing."""
    n = int(np.log2(state.size))
    axes = list(reversed(range(n)))  # tensor axis n - 1 - q is qubit q
    tensor = state.reshape([2] * n)
    kept_axes = [axes[q] for q in keep]
    rest = [a for a in range(n) if a not in kept_axes]
    matrix = np.transpose(tensor, kept_axes + rest).reshape(2 ** len(keep), -1)
    eigenvalues = np.linalg.eigvalsh(matrix @ matrix.conj().T)
    eigenvalues = eigenvalues[eigenvalues > 1e-12]
    return float(-np.sum(eigenvalues * np.log2(eigenvalues)))


def test_constructor_logs_and_orchestrator_calls_on_a_unified_circuit(computer, logs):
    QuantumMetricsComputer()
    assert logs.messages(logging.INFO) == ["Initialized QuantumMetricsComputer"]
    circuit = UnifiedCircuit(4)
    for q in range(3):
        circuit.add_gate(GateType.CNOT, [q, q + 1])
    circuit.add_gate(GateType.RY, [3], controls=[0], parameters={"angle": 0.2})
    circuit.add_gate(GateType.H, [0])
    # Depth 5 (the H waits for the controlled RY), four entangling gates (the controlled RY
    # counts), four qubits.
    assert computer._get_circuit_depth(circuit) == 5
    assert computer._count_entangling_gates(circuit) == 4
    assert computer.compute_expressibility(circuit) == pytest.approx((0.5 + 4 / 12) / 2)
    assert "Expressibility (heuristic): 0.417 (depth=5, entangling=4, qubits=4)" in logs.messages(
        logging.DEBUG
    )


@pytest.mark.parametrize(
    ("circuit", "depth", "entangling", "score"),
    [
        (object(), 0, 0, 0.0),
        (SimpleNamespace(n_qubits=4, depth=5, gates=[("cx", (0, 1)), ("cx", (1, 2))]), 5, 2, (0.5 + 2 / 12) / 2),
        (SimpleNamespace(num_qubits=4, depth=20, gates=[SimpleNamespace(num_qubits=2)] * 12), 20, 12, 1.0),
        (SimpleNamespace(n_qubits=2, depth=lambda: 7, gates=[]), 7, 0, 0.35),
        (SimpleNamespace(n_qubits=2, gates=[("h", (0,)), ("x", 1), ("y",), SimpleNamespace(qubits=[0, 1])]), 4, 1, 0.2 + 1 / 12),
        (SimpleNamespace(n_qubits=2.9, depth=10.0), 10, 0, 0.5),
    ],
)  # fmt: skip
def test_structure_from_attribute_tests(computer, circuit, depth, entangling, score):
    assert computer._get_circuit_depth(circuit) == depth
    assert computer._count_entangling_gates(circuit) == entangling
    assert computer.compute_expressibility(circuit) == pytest.approx(score)


def test_introspection_refuses_non_numbers_and_passes_errors(computer):
    with pytest.raises(TypeError, match="^Expected int, got str$"):
        computer._get_circuit_depth(SimpleNamespace(depth="deep"))

    class Broken:
        @property
        def depth(self):
            raise RuntimeError("no depth today")

    with pytest.raises(RuntimeError, match="no depth today"):
        computer._get_circuit_depth(Broken())
    assert computer._get_n_qubits(SimpleNamespace(n_qubits=None)) is None
    with pytest.raises(
        NotImplementedError, match="Sampling-based expressibility will be implemented in v4.2"
    ):
        computer.compute_expressibility(object(), "sampling")
    with pytest.raises(ValueError, match="Unknown method: other"):
        computer.compute_expressibility(object(), "other")
    with pytest.raises(TypeError):
        computer.compute_expressibility(object(), None)


@pytest.mark.parametrize("keep", [[0], [1], [2], [3], [0, 2], [3, 1], []])
def test_exact_entropy_matches_a_numpy_reduction(computer, keep):
    state = paulis.random_state(np.random.default_rng(len(keep) + sum(keep)), 4)
    assert computer.compute_entanglement_entropy(state, keep) == pytest.approx(
        numpy_entropy(state, keep), abs=1e-10
    )


def test_entropy_cases(computer, logs):
    bell = np.array([1, 0, 0, 1]) / np.sqrt(2)
    assert computer.compute_entanglement_entropy(bell, [0]) == pytest.approx(1.0)
    assert computer.compute_entanglement_entropy(bell, [0, 1]) == pytest.approx(0.0, abs=1e-12)
    assert "Using general partial trace for 2 qubits. May be slow." in logs.messages(logging.WARNING)
    three = np.zeros(8)
    three[[0, 3]] = 1 / np.sqrt(2)  # qubits 0 and 1 entangled, qubit 2 at 0
    assert [computer.compute_entanglement_entropy(three, [q]) for q in range(3)] == pytest.approx(
        [1, 1, 0], abs=1e-12
    )
    assert computer.compute_entanglement_entropy(np.eye(64)[0], [5]) == pytest.approx(0.0, abs=1e-12)
    logs.clear()
    assert math.isnan(computer.compute_entanglement_entropy(np.eye(128)[0], [0], "approx"))
    assert logs.messages(logging.WARNING) == [
        "System too large (7 qubits) for exact entropy computation. Returning NaN. Approximation methods coming in v4.2."
    ]
    with pytest.raises(NotImplementedError, match="Method 'approx' not yet implemented"):
        computer.compute_entanglement_entropy(bell, [0], "approx")
    with pytest.raises(NotImplementedError, match="Partial trace for large subsystems"):
        computer.compute_entanglement_entropy(np.eye(16)[0], [0, 1, 2])
    with pytest.raises(IndexError):
        computer.compute_entanglement_entropy(bell, [2])
    with pytest.raises(ValueError):
        computer.compute_entanglement_entropy(bell, [-1])
    with pytest.raises(TypeError, match="expected list, got tuple"):
        computer.compute_entanglement_entropy(bell, (0,))


def test_partial_trace_and_bit_insertion(computer):
    rho = paulis.random_density_matrix(np.random.default_rng(2), 3, rank=3)
    reduced = computer._partial_trace(rho, [2], 3)
    expected = np.einsum("aibi->ab", rho.reshape(2, 4, 2, 4))  # qubit 2 is the leading bit
    np.testing.assert_allclose(reduced, expected, atol=1e-12)
    np.testing.assert_allclose(computer._partial_trace(rho, [], 3), [[np.trace(rho)]], atol=1e-12)
    assert computer._insert_bit(5, 1, 1, 3) == 11 and computer._insert_bit(3, 0, 0, 99) == 6


def test_gradient_signal_to_noise(computer):
    assert computer.compute_gradient_snr([np.array([1.0])]) == 0.0
    assert computer.compute_gradient_snr([np.array([1.0]), np.array([1.0])]) == pytest.approx(1e8)
    assert computer.compute_gradient_snr([np.array([1.0]), np.array([-1.0])]) == 0.0
    history = [np.array([100.0, 0.0])] * 5 + [np.array([1.0, 2.0]), np.array([3.0, 2.0])] * 5
    recent = np.array(history[-10:])
    expected = np.mean(np.abs(recent.mean(0)) / (recent.std(0) + 1e-8))
    assert computer.compute_gradient_snr(history) == pytest.approx(expected)
    with pytest.raises(TypeError):
        computer.compute_gradient_snr(tuple(history))


def test_all_metrics_map(logs):
    circuit = UnifiedCircuit(2).add_gate(GateType.H, [0]).add_gate(GateType.CNOT, [0, 1])
    bell = np.array([1, 0, 0, 1]) / np.sqrt(2)
    metrics = compute_all_quantum_metrics(circuit, bell, [np.ones(2), np.ones(2)])
    assert list(metrics) == ["expressibility", "circuit_depth", "entangling_gates", "n_qubits",
                             "entanglement_entropy", "gradient_snr"]  # fmt: skip
    assert metrics["circuit_depth"] == 2 and metrics["entangling_gates"] == 1 and metrics["n_qubits"] == 2
    assert metrics["entanglement_entropy"] == pytest.approx(1.0) and metrics["gradient_snr"] == pytest.approx(
        1e8
    )
    bare = compute_all_quantum_metrics(circuit, gradient_history=[])
    assert bare["entanglement_entropy"] is None and bare["gradient_snr"] is None
    logs.clear()
    assert compute_all_quantum_metrics(circuit, np.eye(128)[0])["entanglement_entropy"] is None
    assert logs.messages(logging.WARNING) == []
    assert compute_all_quantum_metrics(circuit, np.ones(1))["entanglement_entropy"] is None
    assert logs.messages(logging.WARNING)[0].startswith("Could not compute entanglement entropy: ")
    with pytest.raises(OverflowError):
        compute_all_quantum_metrics(circuit, np.zeros(0))


@pytest.mark.parametrize("scale", [np.sqrt(2), 3.0, 0.01j])
def test_state_vectors_are_normalised_first(computer, scale):
    # Bell written as (1, 0, 0, 1) or any multiple: entropy 1 for either qubit, as Qiskit gives it.
    bell = np.array([1, 0, 0, 1]) / np.sqrt(2)
    expected = qi.entropy(qi.partial_trace(qi.Statevector(bell), [1]), base=2)
    for keep in ([0], [1]):
        assert computer.compute_entanglement_entropy(scale * np.sqrt(2) * bell, keep) == pytest.approx(
            expected, abs=1e-12
        )
    metrics = compute_all_quantum_metrics(UnifiedCircuit(2), np.array([1, 0, 0, 1]))
    assert metrics["entanglement_entropy"] == pytest.approx(expected, abs=1e-12)
    for empty in (np.zeros(4), np.array([np.inf, 0, 0, 1])):
        with pytest.raises(ValueError, match="not a state vector"):
            computer.compute_entanglement_entropy(empty, [0])
