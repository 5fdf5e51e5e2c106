import numpy as np
import pytest
from qiskit.circuit.library import CXGate, SwapGate
from qiskit.quantum_info import Operator

from orvessa.core import GateType, UnifiedCircuit
from orvessa.verification.properties import PropertyVerifier, verify_gate_decomposition


def circuit(n_qubits, *gates):
    result = UnifiedCircuit(n_qubits)
    for kind, targets, *params in gates:
        result.add_gate(kind, targets, parameters=params[0] if params else None)
    return result


# CNOT with control 0 and target 1 as H . CZ . H; Qiskit's matrix has qubit 0 on the lowest bit.
CNOT_BY_CZ = circuit(2, (GateType.H, 1), (GateType.CZ, [0, 1]), (GateType.H, 1))
CNOT_BY_CZ_ON_THE_CONTROL = circuit(2, (GateType.H, 0), (GateType.CZ, [0, 1]), (GateType.H, 0))
SWAP_GATES = [(GateType.CNOT, [0, 1]), (GateType.CNOT, [1, 0]), (GateType.CNOT, [0, 1])]
SWAP_BY_CNOTS = circuit(2, *SWAP_GATES)
# The same with a global phase of -i: Z . Y . X = -i I.
SWAP_WITH_PHASE = circuit(2, *SWAP_GATES, (GateType.X, 0), (GateType.Y, 0), (GateType.Z, 0))


@pytest.mark.parametrize(
    ("target", "decomposition", "correct"),
    [
        (Operator(CXGate()).data, CNOT_BY_CZ, True),
        (Operator(CXGate()).data, CNOT_BY_CZ_ON_THE_CONTROL, False),
        (Operator(SwapGate()).data, SWAP_BY_CNOTS, True),
        (Operator(SwapGate()).data, SWAP_WITH_PHASE, True),
        (Operator(CXGate()).data, SWAP_BY_CNOTS, False),
    ],
)
def test_decomposition_is_checked_up_to_a_global_phase(target, decomposition, correct):
    verdict, details = verify_gate_decomposition(target, decomposition, 1e-10)
    assert verdict is correct
    assert details["n_qubits"] == 2 and details["tolerance"] == 1e-10
    assert (details["distance"] < 1e-12) is correct


def test_a_target_that_does_not_fit_the_decomposition_is_refused():
    with pytest.raises(ValueError, match=r"shape \(2, 2\) does not fit a 2-qubit decomposition"):
        verify_gate_decomposition(np.eye(2), CNOT_BY_CZ)
    with pytest.raises(ValueError, match="13-qubit circuit .* limit is 12 qubits"):
        verify_gate_decomposition(np.eye(2), UnifiedCircuit(13))


@pytest.mark.parametrize(
    ("gates", "identity", "diagonal", "hermitian"),
    [
        ([(GateType.H, 0), (GateType.H, 0)], True, True, True),
        ([(GateType.Z, 1), (GateType.CZ, [0, 1])], False, True, True),
        ([(GateType.RX, 0, {"angle": 0.3})], False, False, False),
        ([(GateType.RZ, 0, {"angle": 2 * np.pi})], True, True, True),  # -I: the identity up to phase
        ([(GateType.S, 0)], False, True, False),
    ],
)
def test_properties_of_a_circuit_unitary(gates, identity, diagonal, hermitian):
    c = circuit(2, *gates)
    properties = PropertyVerifier().check_all_properties(c)
    assert properties == {
        "n_qubits": 2,
        "n_gates": len(gates),
        "is_identity": identity,
        "identity_distance": pytest.approx(properties["identity_distance"]),
        "is_diagonal": diagonal,
        "is_hermitian": hermitian,
    }
    assert (properties["identity_distance"] < 1e-12) is identity


def test_identity_distance_is_the_phase_aligned_norm():
    # RX(0.3) on one of two qubits: tr(U) is real and positive, so the phase is 1.
    c = circuit(2, (GateType.RX, 0, {"angle": 0.3}))
    u = np.kron(np.eye(2), np.cos(0.15) * np.eye(2) - 1j * np.sin(0.15) * np.array([[0, 1], [1, 0]]))
    expected = np.linalg.norm(u - np.eye(4)) / 2
    assert PropertyVerifier().check_all_properties(c)["identity_distance"] == pytest.approx(
        expected, rel=1e-12
    )
    assert PropertyVerifier(tolerance=0.2).check_all_properties(c)["is_identity"]
