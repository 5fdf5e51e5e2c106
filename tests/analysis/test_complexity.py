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
    }


def test_the_circuit_is_read_afresh_at_every_call():
    circuit = UnifiedCircuit(2)
    complexity = CircuitComplexity(circuit)
    assert (complexity.total_gates(), complexity.depth(), complexity.single_qubit_gate_count()) == (0, 0, 0)
    circuit.add_gate(GateType.H, 1)
    circuit.gates.append(Gate(GateType.CZ, [0, 1]))
    assert (complexity.single_qubit_gate_count(), complexity.two_qubit_gate_count()) == (1, 1)
    assert complexity.total_gates() == 2
