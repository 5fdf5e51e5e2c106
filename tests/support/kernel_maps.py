"""A small parameterized feature map for the trainable-kernel tests."""

from orvessa.core import GateType, UnifiedCircuit


def scaled_feature_map(x, params):
    """RY(p_q · x_q) on each qubit, then a CNOT and RZ(p_2)."""
    circuit = UnifiedCircuit(2)
    for q in range(2):
        circuit.add_gate(GateType.RY, [q], parameters={"angle": float(params[q] * x[q])})
    circuit.add_gate(GateType.CNOT, [0, 1])
    circuit.add_gate(GateType.RZ, [1], parameters={"angle": float(params[2])})
    return circuit
