import logging
from dataclasses import dataclass

import numpy as np
import pytest

from orvessa.layers.quantum_core.quantum_regularization import (
    QuantumCircuit,
    QuantumDropout,
    QuantumRegularization,
    apply_quantum_regularization,
)

MODULE = "orvessa.layers.quantum_core.quantum_regularization"


@dataclass
class G:
    """A gate object with a `qubits` attribute."""

    name: str
    qubits: list


def circuit(n_qubits=4, gates=None, bases=None, metadata=None):
    return QuantumCircuit(
        n_qubits,
        gates if gates is not None else [G("H", [0]), G("CNOT", [0, 1]), G("RZ", [1]), G("CNOT", [1, 2])],
        bases if bases is not None else ["Z", "X", "Y"],
        metadata if metadata is not None else {"source": "test"},
    )


def test_inference_returns_the_same_object_without_draws(logs):
    c = circuit()
    np.random.seed(0)
    before = np.random.get_state()[1].copy()
    assert QuantumDropout().apply_dropout(c, training=False) is c
    assert QuantumRegularization(entanglement_penalty=0.5).regularize_circuit(c, training=0) is c
    assert (np.random.get_state()[1] == before).all()
    assert logs.messages(logging.DEBUG) == []


@pytest.mark.parametrize(
    ("n_qubits", "rate", "dropped"), [(9, 0.1, 0), (10, 0.1, 1), (4, 1.0, 0), (4, 0.5, 2)]
)
def test_qubit_dropout_counts(n_qubits, rate, dropped):
    active, gone = QuantumDropout(qubit_dropout_rate=rate)._apply_qubit_dropout(n_qubits)
    assert len(gone) == dropped and active | gone == set(range(n_qubits)) and not active & gone


def test_gate_dropout_rules():
    gates = [G("H", [0]), G("H", [1]), G("CNOT", [1, 2]), G("CCX", [1, 2, 3]), G("CNOT", [0, 2])]
    keep_all = QuantumDropout(gate_dropout_rate=0.0)
    assert keep_all._apply_gate_dropout(gates, {0}) == [gates[1], gates[2], gates[3]]
    drop_all = QuantumDropout(gate_dropout_rate=1.0)
    assert drop_all._apply_gate_dropout(gates, set()) == gates[:2]
    np.random.seed(1)
    keep_all._apply_gate_dropout(gates, set())
    after_three_draws = np.random.random()
    np.random.seed(1)
    np.random.random(3)
    assert np.random.random() == after_three_draws  # one draw per entangling gate, also at rate 0


def test_basis_dropout():
    dropout = QuantumDropout()
    three = ["Z", "X", "Y"]
    assert dropout._apply_basis_dropout(three) is three
    single = ["Z"]
    assert QuantumDropout(basis_dropout_rate=1.0)._apply_basis_dropout(single) is single
    assert QuantumDropout(basis_dropout_rate=1.0)._apply_basis_dropout(three) is three
    five = ["Z", "X", "Y", "XX", "ZZ"]
    kept = dropout._apply_basis_dropout(five)
    assert len(kept) == 4 and set(kept) <= set(five)
    orders = set()
    for seed in range(20):
        np.random.seed(seed)
        orders.add(tuple(dropout._apply_basis_dropout(five)))
    assert any(list(order) != sorted(order, key=five.index) for order in orders)  # order drawn


def test_dropout_result_and_metadata(logs):
    np.random.seed(3)
    original = circuit(n_qubits=10)
    gates_before = list(original.gates)
    result = QuantumDropout(gate_dropout_rate=0.0).apply_dropout(original)
    assert original.gates == gates_before and original.metadata == {"source": "test"}
    assert result.metadata["quantum_dropout_applied"] is True
    assert result.metadata["qubits_dropped"] == 1
    assert result.metadata["gates_before"] == 4 and result.metadata["gates_after"] == len(result.gates)
    assert result.metadata["source"] == "test"
    assert all(any(g is kept for g in gates_before) for kept in result.gates)
    assert result.measurement_bases is original.measurement_bases
    assert logs.messages(logging.DEBUG)[-1].startswith("Applied quantum dropout: qubits: 10 → 9, gates: 4 → ")


@pytest.mark.parametrize(
    ("gate", "qubits"),
    [
        (G("x", [0, 2]), [0, 2]),
        (type("T", (), {"target": 3})(), [3]),
        (("CX", [0, 1]), [0, 1]),
        (("CX", (0, 1)), [0, 1]),
        (("X", 0), [0]),
        (("X",), []),
        ({"qubits": [0, 1]}, []),
    ],
)
def test_reading_gate_qubits(gate, qubits):
    assert QuantumDropout()._get_gate_qubits(gate) == qubits
    assert QuantumRegularization()._get_gate_qubits(gate) == qubits


def test_bad_circuit_fields():
    with pytest.raises(TypeError, match="'gates'"):
        QuantumDropout().apply_dropout(circuit(gates=tuple()))
    with pytest.raises(TypeError, match="'measurement_bases'"):
        QuantumDropout().apply_dropout(circuit(bases=("Z",)))
    with pytest.raises(TypeError, match="'qubits'"):
        QuantumDropout()._get_gate_qubits(G("x", (0, 1)))


def test_sparsification_keeps_positions():
    original = circuit(gates=[G("H", [0]), G("CNOT", [0, 1]), G("RZ", [1]), G("CNOT", [1, 2])])
    regularization = QuantumRegularization(entanglement_penalty=0.5)
    seen = set()
    for seed in range(10):
        np.random.seed(seed)
        result = regularization._sparsify_entanglement(original)
        names = [(g.name, tuple(g.qubits)) for g in result.gates]
        assert names in (
            [("H", (0,)), ("CNOT", (0, 1)), ("RZ", (1,))],
            [("H", (0,)), ("RZ", (1,)), ("CNOT", (1, 2))],
        )
        seen.add(tuple(names))
        assert result.metadata["entangling_gates_before"] == 2
        assert result.metadata["entangling_gates_after"] == 1
    assert len(seen) == 2


@pytest.mark.parametrize(("penalty", "n_entangling", "left"), [(0.1, 1, 0), (0.5, 4, 2)])
def test_sparsification_counts(penalty, n_entangling, left):
    gates = [G("CNOT", [0, 1]) for _ in range(n_entangling)]
    result = QuantumRegularization(entanglement_penalty=penalty)._sparsify_entanglement(circuit(gates=gates))
    assert len(result.gates) == left


def test_sparsification_without_entangling_gates_returns_the_circuit():
    c = circuit(gates=[G("H", [0])])
    assert QuantumRegularization(entanglement_penalty=0.5)._sparsify_entanglement(c) is c


def test_regularize_records_both_steps(logs):
    np.random.seed(0)
    result = QuantumRegularization(
        dropout=QuantumDropout(gate_dropout_rate=0.0), entanglement_penalty=0.5
    ).regularize_circuit(circuit())
    for key in ("quantum_dropout_applied", "qubits_dropped", "gates_before", "gates_after"):
        assert key in result.metadata
    assert result.metadata["gates_after"] == 4 and len(result.gates) == 3
    assert logs.messages(logging.DEBUG)[-1] == "Sparsified entanglement: 2 → 1 gates (50% reduction)"
    plain = QuantumRegularization().regularize_circuit(circuit())
    assert "entanglement_sparsified" not in plain.metadata


def test_construction_checks_and_log_lines(logs):
    QuantumRegularization(entanglement_penalty=2 - 1)
    assert logs.messages(logging.INFO) == [
        "Initialized QuantumDropout: qubit=0.1, basis=0.2, gate=0.1",
        "Initialized QuantumRegularization: entanglement_penalty=1.0",
    ]
    with pytest.raises(ValueError, match=r"^qubit_dropout_rate must be in \[0, 1\], got 1.5$"):
        apply_quantum_regularization(circuit(), training=False, qubit_dropout=1.5)
    with pytest.raises(ValueError, match=r"^gate_dropout_rate must be in \[0, 1\], got 2.0$"):
        QuantumDropout(gate_dropout_rate=2)
    with pytest.raises(ValueError, match=r"basis_dropout_rate .* got nan$"):
        QuantumDropout(basis_dropout_rate=float("nan"))
    with pytest.raises(TypeError):
        QuantumDropout(qubit_dropout_rate="high")
    for bad in (1.5, float("nan")):
        with pytest.raises(ValueError, match="^entanglement_penalty must be at most 1, got "):
            QuantumRegularization(entanglement_penalty=bad)


def test_seeded_runs_repeat():
    runs = []
    for _ in range(2):
        np.random.seed(42)
        result = apply_quantum_regularization(
            circuit(n_qubits=10), entanglement_penalty=0.5, gate_dropout=0.3
        )
        runs.append([g.name for g in result.gates])
    assert runs[0] == runs[1]


def test_copy_is_deep_and_records_compare_by_value():
    original = circuit()
    duplicate = original.copy()
    assert duplicate == original
    duplicate.gates[0].qubits.append(5)
    assert original.gates[0].qubits == [0]
