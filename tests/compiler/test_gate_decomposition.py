import pytest

from orvessa.compiler.circuit_compiler import CircuitCompiler
from orvessa.compiler.gate_decomposition import GateDecomposer
from orvessa.compiler.topology import create_topology
from orvessa.core import GateType, UnifiedCircuit
from support.circuits import ALL_KINDS, equal_up_to_phase, random_circuit, reference_unitary

IONQ = {GateType.GPI, GateType.GPI2, GateType.MS}


def circuit_of(n, *gates):
    circuit = UnifiedCircuit(n)
    for kind, targets, *rest in gates:
        circuit.add_gate(kind, targets, *rest)
    return circuit


def test_no_native_set_leaves_the_circuit_alone():
    circuit = circuit_of(2, ("CCX", [0, 1, 1]))
    assert GateDecomposer(None).decompose(circuit) is circuit


def test_rewrites_exactly_into_the_native_set_and_keeps_native_gates():
    circuit = circuit_of(
        3,
        ("H", [0]),
        ("CNOT", [0, 2]),
        ("GPI", [1], None, {"phi": 0.3}),
        ("X", [2]),
        ("Y", [1]),
        ("CNOT", [2, 1]),
    )
    decomposed = GateDecomposer(IONQ).decompose(circuit)
    assert {g.gate_type for g in decomposed.gates} <= IONQ
    assert any(g is circuit.gates[2] for g in decomposed.gates)
    assert equal_up_to_phase(reference_unitary(decomposed), reference_unitary(circuit))
    kept = GateDecomposer({"H", GateType.GPI, GateType.GPI2, GateType.MS}).decompose(circuit)
    assert kept.gates[0] is circuit.gates[0]
    assert equal_up_to_phase(reference_unitary(kept), reference_unitary(circuit))


@pytest.mark.parametrize(
    "native, gates, message",
    [
        (IONQ, [("X", [1], [0])], "GateType.X under control qubits"),
        ({GateType.GPI, GateType.MS}, [("H", [0])], "GateType.H rewrites into GPI2, which the native gates"),
        (set(), [("H", [0])], "native gates {}"),
    ],
)
def test_refuses_kinds_without_an_exact_rewrite(native, gates, message):
    with pytest.raises(NotImplementedError, match=message.replace("{", r"\{").replace("}", r"\}")):
        GateDecomposer(native).decompose(circuit_of(3, *gates))


def test_kinds_the_converter_refuses_have_no_rewrite(monkeypatch):
    from orvessa.core.circuit_converters import IonQNativeConverter

    def refuse(circuit):
        raise ValueError("no native form")

    monkeypatch.setattr(IonQNativeConverter, "_decompose_to_native", staticmethod(refuse))
    with pytest.raises(
        NotImplementedError,
        match=r"^No exact rewrite of GateType.CCX into the native gates \{GPI, GPI2, MS\}$",
    ):
        GateDecomposer(IONQ).decompose(circuit_of(3, ("CCX", [0, 1, 2])))


@pytest.mark.parametrize("native", [IONQ, IONQ | {GateType.H, GateType.RZ}])
@pytest.mark.parametrize("seed", range(3))
def test_random_circuits_rewrite_exactly(native, seed):
    circuit = random_circuit(seed, kinds=ALL_KINDS, n_qubits=3, n_gates=30)
    decomposed = GateDecomposer(set(native)).decompose(circuit)
    assert {g.gate_type for g in decomposed.gates} <= native
    assert equal_up_to_phase(reference_unitary(decomposed), reference_unitary(circuit))


def test_compiler_hands_its_native_set_to_the_decomposer():
    circuit = circuit_of(3, ("H", [0]), ("CNOT", [0, 2]))
    result = CircuitCompiler(create_topology("linear", 3), IONQ, 0).compile(circuit)
    assert {g.gate_type for g in result.compiled_circuit.gates} <= IONQ
    with pytest.raises(ValueError):
        GateDecomposer({"NOPE"})
    with pytest.raises(TypeError, match="Argument 'native_gates' has incorrect type"):
        GateDecomposer([GateType.H])
