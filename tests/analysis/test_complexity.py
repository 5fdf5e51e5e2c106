import numpy as np
import pytest
from qiskit import QuantumCircuit, transpile
from qiskit.circuit.library import MCXGate, RZGate
from qiskit.quantum_info import Operator

from orvessa.analysis.complexity import CircuitComplexity
from orvessa.core import Gate, GateType, UnifiedCircuit


def test_gates_are_classed_by_the_qubits_they_occupy():
    circuit = UnifiedCircuit(4)
    circuit.add_gate(GateType.H, 0)
    circuit.add_gate(GateType.RX, 1, parameters={"angle": 0.2})
    circuit.add_gate(GateType.X, 2, controls=[0])  # a controlled X occupies two qubits
    circuit.add_gate(GateType.CNOT, [1, 3])
    circuit.add_gate(GateType.SWAP, [0, 1])
    circuit.add_gate(GateType.CCX, [0, 1, 2])
    circuit.add_gate(GateType.Z, 3, controls=[0, 1])
    complexity = CircuitComplexity(circuit)
    assert complexity.single_qubit_gate_count() == 2
    assert complexity.two_qubit_gate_count() == 3
    assert complexity.total_gates() == 7
    assert complexity.depth() == circuit.depth == 5
    assert complexity.summary() == {
        "n_qubits": 4,
        "total_gates": 7,
        "single_qubit_gates": 2,
        "two_qubit_gates": 3,
        "multi_qubit_gates": 2,
        "depth": 5,
        "decomposed_single_qubit_gates": 2 + 9 + 11,  # the CCX, then the doubly controlled Z
        "decomposed_two_qubit_gates": 3 + 6 + 6,
    }


def test_the_circuit_is_read_afresh_at_every_call():
    circuit = UnifiedCircuit(2)
    complexity = CircuitComplexity(circuit)
    assert (complexity.total_gates(), complexity.depth(), complexity.single_qubit_gate_count()) == (0, 0, 0)
    circuit.add_gate(GateType.H, 1)
    circuit.gates.append(Gate(GateType.CZ, [0, 1]))
    assert (complexity.single_qubit_gate_count(), complexity.two_qubit_gate_count()) == (1, 1)
    assert complexity.total_gates() == 2


def qiskit_counts(build, n_qubits, keep=("cx", "u")):
    """(one-qubit, two-qubit) operation counts of a Qiskit construction after its Toffolis and
    Fredkins are written in CNOTs and one-qubit gates (gates named in ``keep`` stay as they are)."""
    circuit = QuantumCircuit(n_qubits)
    build(circuit)
    lowered = transpile(circuit, basis_gates=list(keep), optimization_level=0)
    widths = [len(instruction.qubits) for instruction in lowered.data]
    assert max(widths) <= 2
    return widths.count(1), widths.count(2)


def v_chain(circuit, controls, work, apply):
    """ANDs the controls into the work qubits with Toffolis, applies ``apply(last work qubit)``,
    uncomputes: the textbook multi-controlled construction on clean work qubits."""
    steps = [(controls[0], controls[1], work[0])]
    steps += [(work[i - 1], controls[i + 1], work[i]) for i in range(1, len(controls) - 1)]
    for a, b, c in steps:
        circuit.ccx(a, b, c)
    apply(work[len(controls) - 2])
    for a, b, c in reversed(steps):
        circuit.ccx(a, b, c)


def mcx_chain(k):
    # k controls on qubits 0..k-1, target k, work qubits after it; the last Toffoli hits the target.
    def build(circuit):
        if k == 2:
            circuit.ccx(0, 1, 2)
        else:
            v_chain(
                circuit, list(range(k - 1)), list(range(k + 1, 2 * k - 1)), lambda w: circuit.ccx(w, k - 1, k)
            )

    return build


def controlled_rz_chain(k):
    def build(circuit):
        v_chain(circuit, list(range(k)), list(range(k + 1, 2 * k)), lambda w: circuit.crz(0.3, w, k))

    return build


def test_qiskit_reference_chains_are_the_multi_controlled_gates():
    # On clean work qubits the chains act as Qiskit's own multi-controlled gates.
    for k, build, gate in [
        (3, mcx_chain(3), MCXGate(3)),
        (4, mcx_chain(4), MCXGate(4)),
        (2, controlled_rz_chain(2), RZGate(0.3).control(2, annotated=False)),
        (3, controlled_rz_chain(3), RZGate(0.3).control(3, annotated=False)),
    ]:
        width = k + 1
        work = len(range(k + 1, 2 * k)) if "rz" in gate.name else max(0, k - 2)
        chain = QuantumCircuit(width + work)
        build(chain)
        expected = QuantumCircuit(width + work)
        expected.append(gate, list(range(width)))
        # Compare on inputs with the work qubits (the high ones) at 0.
        zero_work = Operator(chain).data[:, : 2**width][: 2**width]
        np.testing.assert_allclose(zero_work, Operator(expected).data[: 2**width, : 2**width], atol=1e-12)


def add(circuit, kind, targets, controls=None):
    circuit.add_gate(kind, targets, controls, {"angle": 0.3} if kind in (GateType.RZ, GateType.MS) else None)
    return circuit


@pytest.mark.parametrize(
    ("kind", "targets", "controls", "reference"),
    [
        (GateType.CCX, [0, 1, 2], None, lambda: qiskit_counts(lambda c: c.ccx(0, 1, 2), 3)),
        (GateType.X, [2], [0, 1], lambda: qiskit_counts(lambda c: c.ccx(0, 1, 2), 3)),
        (GateType.CSWAP, [0, 1, 2], None, lambda: qiskit_counts(lambda c: c.cswap(0, 1, 2), 3)),
        (GateType.Z, [2], [0, 1], lambda: qiskit_counts(lambda c: c.ccz(0, 1, 2), 3)),
        (GateType.CZ, [1, 2], [0], lambda: qiskit_counts(lambda c: c.ccz(0, 1, 2), 3)),
        (GateType.CCX, [0, 1, 2, 3], None, lambda: qiskit_counts(mcx_chain(3), 5)),
        (GateType.X, [4], [0, 1, 2, 3], lambda: qiskit_counts(mcx_chain(4), 7)),
        (GateType.RZ, [2], [0, 1], lambda: qiskit_counts(controlled_rz_chain(2), 4, ("cx", "u", "crz"))),
        (GateType.RZ, [3], [0, 1, 2], lambda: qiskit_counts(controlled_rz_chain(3), 6, ("cx", "u", "crz"))),
        (
            GateType.SWAP,
            [2, 3],
            [0, 1],
            lambda: qiskit_counts(lambda c: (c.cx(3, 2), mcx_chain(3)(c), c.cx(3, 2)), 5),
        ),
    ],
)
def test_gates_on_three_or_more_qubits_count_as_their_decomposition(kind, targets, controls, reference):
    circuit = add(UnifiedCircuit(5), GateType.H, [0])
    add(circuit, kind, targets, controls)
    single, two = reference()
    assert CircuitComplexity(circuit).decomposed_gate_counts() == (single + 1, two)


def test_one_and_two_qubit_gates_count_as_themselves():
    circuit = UnifiedCircuit(3)
    for kind, targets, controls in [(GateType.H, [0], None), (GateType.RZ, [1], [0]), (GateType.SWAP, [0, 2], None),
                                    (GateType.MS, [1, 2], None), (GateType.CNOT, [0, 1], None)]:  # fmt: skip
        add(circuit, kind, targets, controls)
    assert CircuitComplexity(circuit).decomposed_gate_counts() == (1, 4)
