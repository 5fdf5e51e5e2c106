import numpy as np
import pytest
from qiskit.quantum_info import Operator

from orvessa.core import Gate, GateType, UnifiedCircuit
from orvessa.verification import equivalence, formal
from orvessa.verification.formal import (
    FormalVerifier,
    check_algebraic_property,
    symbolic_circuit_analysis,
    verify_circuit_identity,
)
from support import circuits, qiskit_circuits
from support.unitaries import phase_aligned_distance

ROTATIONS = (GateType.RX, GateType.RY, GateType.RZ)


def build(n_qubits, *gates):
    circuit = UnifiedCircuit(n_qubits)
    for kind, targets, *angle in gates:
        circuit.add_gate(kind, targets, parameters={"angle": angle[0]} if angle else None)
    return circuit


def rebuilt(circuit, rewrite):
    """A new circuit with each gate replaced by the gates ``rewrite`` gives for it."""
    result = UnifiedCircuit(circuit.n_qubits)
    for gate in circuit.gates:
        for kind, targets, params in rewrite(gate):
            result.add_gate(kind, targets, parameters=params)
    return result


def same(gate):
    return [(gate.gate_type, gate.targets, gate.parameters)]


def with_h_pairs(gate):
    return [*same(gate), (GateType.H, gate.targets[0], None), (GateType.H, gate.targets[0], None)]


def cnot_as_h_cz_h(gate):
    if gate.gate_type is not GateType.CNOT:
        return same(gate)
    control, target = gate.targets
    return [(GateType.H, target, None), (GateType.CZ, [control, target], None), (GateType.H, target, None)]


def inverse(circuit):
    """Gates reversed, rotations negated (the kinds used are self-inverse otherwise)."""
    result = UnifiedCircuit(circuit.n_qubits)
    for gate in reversed(circuit.gates):
        params = {"angle": -gate.parameters["angle"]} if gate.gate_type in ROTATIONS else None
        result.add_gate(gate.gate_type, gate.targets, parameters=params)
    return result


def appended(circuit, *gates):
    result = rebuilt(circuit, same)
    for kind, targets, *angle in gates:
        result.add_gate(kind, targets, parameters={"angle": angle[0]} if angle else None)
    return result


def qiskit_unitary(circuit):
    return Operator(qiskit_circuits.to_qiskit(circuit)).data


def random5(seed):
    return circuits.random_circuit(seed, kinds=qiskit_circuits.KINDS, n_qubits=5, n_gates=60)


EQUIVALENCE_CASES = {
    "itself": lambda c: c,
    "h pairs": lambda c: rebuilt(c, with_h_pairs),
    "cnot as h cz h": lambda c: rebuilt(c, cnot_as_h_cz_h),
    "global phase -i": lambda c: appended(c, (GateType.X, 2), (GateType.Y, 2), (GateType.Z, 2)),
    "rz(2 pi)": lambda c: appended(c, (GateType.RZ, 4, 2 * np.pi)),
    "rz(1e-3) more": lambda c: appended(c, (GateType.RZ, 1, 1e-3)),
    "x more": lambda c: appended(c, (GateType.X, 0)),
    "cnot reversed": lambda c: appended(c, (GateType.CNOT, [0, 3])),
    "rewritten and perturbed": lambda c: appended(rebuilt(c, cnot_as_h_cz_h), (GateType.RY, 3, 2e-3)),
}


@pytest.mark.parametrize("seed", [1, 2])
@pytest.mark.parametrize("case", EQUIVALENCE_CASES)
def test_equivalence_agrees_with_qiskit_and_numpy(seed, case):
    original = random5(seed)
    other = EQUIVALENCE_CASES[case](original)
    result = verify_circuit_identity(original, other, "equivalent")
    u1, u2 = qiskit_unitary(original), qiskit_unitary(other)
    assert list(result) == ["verified", "property", "distance"]
    assert result["property"] == "equivalent"
    assert result["verified"] is Operator(u1).equiv(Operator(u2))
    assert result["distance"] == pytest.approx(phase_aligned_distance(u1, u2), abs=1e-12)


def test_a_rotation_far_below_qiskits_tolerance_is_still_a_difference():
    original = random5(3)
    nudged = appended(original, (GateType.RZ, 0, 1e-6))
    result = verify_circuit_identity(original, nudged, "equivalent")
    assert not result["verified"]
    assert result["distance"] == pytest.approx(5e-7, rel=1e-4)


def test_a_circuit_and_its_inverse_multiply_to_the_identity():
    self_inverse_or_rotations = [k for k in qiskit_circuits.KINDS if k not in (GateType.S, GateType.T)]
    original = circuits.random_circuit(4, kinds=self_inverse_or_rotations, n_qubits=5, n_gates=60)
    result = verify_circuit_identity(original, inverse(original))
    assert result["verified"] is True
    assert list(result) == ["verified", "property", "distance_from_identity"]
    assert result["distance_from_identity"] < 1e-12

    shifted = appended(inverse(original), (GateType.RX, 2, 0.01))
    result = verify_circuit_identity(original, shifted, "inverse")
    u = qiskit_unitary(original) @ qiskit_unitary(shifted)
    assert result["verified"] is False
    assert result["distance_from_identity"] == pytest.approx(np.linalg.norm(u - np.eye(32)), rel=1e-9)


@pytest.mark.parametrize(
    ("gates", "phase"),
    [
        ([(GateType.RZ, 0, 2 * np.pi)], -1),
        ([(GateType.Z, 0), (GateType.Y, 0), (GateType.X, 0)], 1j),
    ],
)
def test_inverse_has_no_phase_allowance(gates, phase):
    result = verify_circuit_identity(build(2, *gates), UnifiedCircuit(2), "inverse")
    assert result["verified"] is False
    assert result["distance_from_identity"] == pytest.approx(abs(phase - 1) * 2)
    assert verify_circuit_identity(build(2, *gates), UnifiedCircuit(2), "equivalent")["verified"]


@pytest.mark.parametrize(
    ("first", "second", "commute"),
    [
        ((GateType.X, 0), (GateType.Z, 1), True),
        ((GateType.X, 0), (GateType.Z, 0), False),
        ((GateType.CZ, [0, 1]), (GateType.RZ, 1, 0.4), True),
        ((GateType.CNOT, [0, 1]), (GateType.RZ, 1, 0.4), False),
    ],
)
def test_commute_uses_the_commutator_norm(first, second, commute):
    c1, c2 = build(2, first), build(2, second)
    result = verify_circuit_identity(c1, c2, "commute")
    u1, u2 = qiskit_unitary(c1), qiskit_unitary(c2)
    assert result["verified"] is commute
    assert list(result) == ["verified", "property", "commutator_norm"]
    assert result["commutator_norm"] == pytest.approx(np.linalg.norm(u1 @ u2 - u2 @ u1), abs=1e-12)


@pytest.fixture
def conversions(monkeypatch):
    """Counts the circuits the formal module turns into matrices."""
    seen = []
    original = formal._circuit_to_matrix

    def counted(circuit):
        seen.append(circuit)
        return original(circuit)

    monkeypatch.setattr(formal, "_circuit_to_matrix", counted)
    return seen


@pytest.mark.parametrize("name", ["inverse", "equivalent", "commute", "unknown"])
def test_different_widths_are_reported_without_building_matrices(conversions, name):
    result = verify_circuit_identity(UnifiedCircuit(1), UnifiedCircuit(2), name)
    assert result == {"verified": False, "reason": "Different number of qubits"}
    assert conversions == []


def test_an_unknown_relationship_is_reported_after_both_matrices_are_built(conversions):
    a, b = UnifiedCircuit(1), UnifiedCircuit(1)
    assert verify_circuit_identity(a, b, "Inverse") == {
        "verified": False,
        "reason": "Unknown property: Inverse",
    }
    assert conversions == [a, b]


@pytest.mark.parametrize("call", [verify_circuit_identity, FormalVerifier().verify_relationship])
def test_relationship_names_must_be_text(call):
    with pytest.raises(TypeError, match="expected str, got NoneType"):
        call(UnifiedCircuit(1), UnifiedCircuit(1), None)


@pytest.mark.parametrize(
    "operation",
    [
        lambda c: verify_circuit_identity(c, c, "equivalent"),
        symbolic_circuit_analysis,
        lambda c: check_algebraic_property(c, lambda u: True),
        FormalVerifier().comprehensive_verification,
    ],
)
def test_circuits_above_the_unitary_limit_are_refused(operation):
    with pytest.raises(ValueError, match="13-qubit circuit .* limit is 12 qubits"):
        operation(UnifiedCircuit(13))


def always(value):
    return lambda unitary: value


def raises(unitary):
    raise ValueError("no good")


@pytest.mark.parametrize(
    ("check", "expected"),
    [
        (lambda u: np.allclose(u @ u.conj().T, np.eye(4)), {"verified": True, "n_qubits": 2, "n_gates": 1}),
        (always(0), {"verified": False, "n_qubits": 2, "n_gates": 1}),
        (raises, {"verified": False, "error": "no good"}),
        (5, {"verified": False, "error": "'int' object is not callable"}),
        (lambda u: u[0], {"verified": False, "error": "The truth value of an array"}),
        (lambda u: exec("raise KeyError"), {"verified": False, "error": ""}),
    ],
)
def test_algebraic_property_reports_errors_in_its_result(check, expected):
    result = check_algebraic_property(build(2, (GateType.H, 0)), check, "unitary")
    if "error" in expected:
        assert list(result) == ["verified", "property", "error"]
        assert result["error"].startswith(expected["error"])
        assert result["verified"] is False and result["property"] == "unitary"
    else:
        assert result == {"property": "unitary", **expected}
        assert list(result) == ["verified", "property", "n_qubits", "n_gates"]


def test_algebraic_property_receives_the_circuit_unitary():
    circuit = random5(5)
    received = []
    check_algebraic_property(circuit, received.append)
    np.testing.assert_allclose(received[0], qiskit_unitary(circuit), atol=1e-12)


@pytest.mark.parametrize(
    ("gates", "patterns"),
    [
        ([], []),
        ([(GateType.H, 0), (GateType.H, 0)], ["Repeated GateType.H at position 0", "Inverse pair at position 0: GateType.H-GateType.H"]),
        (
            [(GateType.X, 1)] * 3,
            [
                "Repeated GateType.X at position 0",
                "Repeated GateType.X at position 1",
                "Inverse pair at position 0: GateType.X-GateType.X",
                "Inverse pair at position 1: GateType.X-GateType.X",
            ],
        ),
        ([(GateType.RX, 0, 0.1), (GateType.RX, 0, 0.2)], ["Repeated GateType.RX at position 0"]),
        ([(GateType.CNOT, [0, 1]), (GateType.CNOT, [1, 0])], []),
        ([(GateType.S, 0), (GateType.S, 0), (GateType.Z, 1), (GateType.Z, 0)], ["Repeated GateType.S at position 0"]),
    ],
)  # fmt: skip
def test_symbolic_analysis_patterns(gates, patterns):
    analysis = symbolic_circuit_analysis(build(2, *gates))
    assert analysis["patterns"] == patterns
    assert analysis["n_gates"] == len(gates)


def test_symbolic_analysis_counts_and_matrix_properties():
    circuit = random5(6)
    circuit.add_gate(GateType.CNOT, [0, 1])
    analysis = symbolic_circuit_analysis(circuit)
    u = qiskit_unitary(circuit)
    counts = {}
    for gate in circuit.gates:
        counts[f"GateType.{gate.gate_type.name}"] = counts.get(f"GateType.{gate.gate_type.name}", 0) + 1
    assert list(analysis) == [
        "n_qubits", "n_gates", "depth", "gate_counts", "patterns", "is_hermitian", "is_real",
        "determinant", "determinant_magnitude",
    ]  # fmt: skip
    assert (analysis["n_qubits"], analysis["n_gates"], analysis["depth"]) == (5, 66, circuit.depth)
    assert analysis["gate_counts"] == counts and list(analysis["gate_counts"]) == list(counts)
    assert analysis["is_hermitian"] is bool(np.allclose(u, u.conj().T))
    assert isinstance(analysis["determinant"], complex)
    assert analysis["determinant"] == pytest.approx(np.linalg.det(u), abs=1e-9)
    assert analysis["determinant_magnitude"] == pytest.approx(1.0)


@pytest.mark.parametrize(
    ("gates", "hermitian", "real", "determinant"),
    [
        ([], True, True, 1),
        ([(GateType.H, 0), (GateType.CNOT, [0, 1])], False, True, -1),
        ([(GateType.Y, 1)], True, False, 1),  # det(I (x) Y) = (-1)^2
        ([(GateType.S, 0)], False, False, -1),  # det(S (x) I) = i^2
    ],
)
def test_symbolic_analysis_of_small_circuits(gates, hermitian, real, determinant):
    analysis = symbolic_circuit_analysis(build(2, *gates))
    assert (analysis["is_hermitian"], analysis["is_real"]) == (hermitian, real)
    assert analysis["determinant"] == pytest.approx(determinant)


class TestFormalVerifier:
    def test_tolerance_must_be_a_number(self):
        assert FormalVerifier(1).tolerance == 1.0
        with pytest.raises(TypeError, match="Argument 'tolerance'"):
            FormalVerifier("tight")

    def test_transformation_uses_the_tolerance_and_reports_counts(self):
        original = build(2, (GateType.CNOT, [0, 1]))
        rewritten = rebuilt(original, cnot_as_h_cz_h)
        result = FormalVerifier().verify_transformation(original, rewritten, "cz form")
        assert list(result) == [
            "transformation", "preserves_functionality", "input_gates", "output_gates", "gate_reduction", "details",
        ]  # fmt: skip
        assert result["transformation"] == "cz form"
        assert result["preserves_functionality"] is True
        assert (result["input_gates"], result["output_gates"], result["gate_reduction"]) == (1, 3, -2)
        assert result["details"]["distance"] < 1e-14
        nudged = appended(rewritten, (GateType.RZ, 0, 1e-4))
        assert not FormalVerifier(1e-6).verify_transformation(original, nudged, "t")[
            "preserves_functionality"
        ]
        assert FormalVerifier(1e-4).verify_transformation(original, nudged, "t")["preserves_functionality"]
        with pytest.raises(TypeError, match="transformation_name"):
            FormalVerifier().verify_transformation(original, rewritten, 3)

    def test_optimization_adds_improvements(self):
        original = build(2, (GateType.H, 0), (GateType.H, 0), (GateType.X, 1))
        optimized = build(2, (GateType.X, 1))
        result = FormalVerifier().verify_optimization(original, optimized)
        assert result["transformation"] == "optimization" and result["preserves_functionality"]
        assert result["improvements"] == {
            "gate_count_reduction": 2,
            "depth_reduction": 1,
            "original_depth": 2,
            "optimized_depth": 1,
        }
        worse = FormalVerifier().verify_optimization(optimized, original)
        assert worse["gate_reduction"] == worse["improvements"]["gate_count_reduction"] == -2
        assert worse["improvements"]["depth_reduction"] == -1

    def test_decomposition(self):
        cnot = Operator(qiskit_circuits.to_qiskit(build(2, (GateType.CNOT, [0, 1])))).data
        result = FormalVerifier().verify_decomposition(
            cnot, rebuilt(build(2, (GateType.CNOT, [0, 1])), cnot_as_h_cz_h)
        )
        assert result["decomposition_correct"] is True and list(result) == [
            "decomposition_correct",
            "details",
        ]

    def test_comprehensive_verification(self):
        circuit = build(2, (GateType.H, 0), (GateType.H, 0))
        tight, loose = FormalVerifier(1e-15), FormalVerifier(0.5)
        result = tight.comprehensive_verification(circuit)
        assert list(result) == ["properties", "symbolic_analysis", "is_identity"]
        assert result["properties"]["is_identity"] is True
        assert result["symbolic_analysis"] == symbolic_circuit_analysis(circuit)
        assert result["is_identity"] == {
            "verified": True,
            "property": "equivalent",
            "distance": pytest.approx(0.0, abs=1e-15),
        }
        # The identity test ignores the verifier's tolerance; the properties use it.
        nudged = build(2, (GateType.RZ, 0, 1e-3))
        assert tight.comprehensive_verification(nudged)["is_identity"]["verified"] is False
        assert loose.comprehensive_verification(nudged)["is_identity"]["verified"] is False
        assert loose.comprehensive_verification(nudged)["properties"]["is_identity"] is True

    def test_comprehensive_verification_needs_the_equivalence_checker(self, monkeypatch):
        monkeypatch.delattr(equivalence, "EquivalenceChecker")
        with pytest.raises(ImportError, match="EquivalenceChecker"):
            FormalVerifier().comprehensive_verification(UnifiedCircuit(1))
        # Operations that do not need it keep working.
        assert FormalVerifier().verify_relationship(UnifiedCircuit(1), UnifiedCircuit(1), "equivalent")[
            "verified"
        ]

    def test_derived_verifiers_are_reached_through_the_object(self):
        class Recording(FormalVerifier):
            def verify_transformation(self, input_circuit, output_circuit, transformation_name):
                return {"name": transformation_name}

        result = Recording().verify_optimization(UnifiedCircuit(1), UnifiedCircuit(1))
        assert result["name"] == "optimization" and "improvements" in result


def test_gates_appended_directly_are_read():
    circuit = UnifiedCircuit(1)
    circuit.gates.append(Gate(GateType.X, [0]))
    assert verify_circuit_identity(circuit, build(1, (GateType.X, 0)), "equivalent")["verified"]
