"""Measurements in circuits read from Qiskit, Cirq and OpenQASM text, and the check of kit rewrites."""

import math

import cirq
import numpy as np
import pytest
import qiskit
import qiskit.qasm2
import qiskit.qasm3
from cirq.contrib.qasm_import import circuit_from_qasm
from qiskit.quantum_info import Operator, Statevector
from qiskit_aer import AerSimulator

from orvessa.core.unified_circuit import UnifiedCircuit
from support import circuits

_QASM2_MID = """OPENQASM 2.0;
include "qelib1.inc";
qreg q[2];
creg c[2];
x q[1];
h q[0];
measure q[0] -> c[0];
h q[0];
measure q[0] -> c[0];
"""
_QASM3_MID = """OPENQASM 3.0;
include "stdgates.inc";
qubit[2] q;
bit[2] c;
x q[1];
h q[0];
c[0] = measure q[0];
h q[0];
c[0] = measure q[0];
"""


def _qiskit_mid():
    source = qiskit.QuantumCircuit(2, 2)
    source.x(1)
    source.h(0)
    source.measure(0, 0)
    source.h(0)
    source.measure(0, 0)
    return source


def _cirq_mid():
    q = cirq.LineQubit.range(2)
    return cirq.Circuit([cirq.X(q[1]), cirq.H(q[0]), cirq.measure(q[0], key="m"), cirq.H(q[0])])


def _cirq_nested_mid():
    q = cirq.LineQubit.range(2)
    inner = cirq.FrozenCircuit(cirq.measure(q[0], key="m"), cirq.H(q[0]))
    return cirq.Circuit([cirq.X(q[1]), cirq.H(q[0]), cirq.CircuitOperation(inner)])


# (reader, source, message): the later H on qubit 0 follows the measurement.
MID_CIRCUIT = {
    "qiskit": (UnifiedCircuit.from_qiskit, _qiskit_mid, r"^Qiskit operation 2 \(measure on qubits \[0\]\)"),
    "qasm2_by_qiskit": (
        UnifiedCircuit.from_qiskit,
        lambda: qiskit.qasm2.loads(_QASM2_MID),
        r"^Qiskit operation 2 \(measure on qubits \[0\]\)",
    ),
    "qasm3_by_qiskit": (
        UnifiedCircuit.from_qiskit,
        lambda: qiskit.qasm3.loads(_QASM3_MID),
        r"^Qiskit operation 2 \(measure on qubits \[0\]\)",
    ),
    "cirq": (UnifiedCircuit.from_cirq, _cirq_mid, r"^Cirq operation 2 \(moment 1\): cirq.measure"),
    "cirq_nested": (
        UnifiedCircuit.from_cirq,
        _cirq_nested_mid,
        r"^Cirq operation 2 \(moment 1\): cirq.CircuitOperation(?s:.*)\(its cirq.measure",
    ),
    "qasm2_by_cirq": (
        UnifiedCircuit.from_cirq,
        lambda: circuit_from_qasm(_QASM2_MID),
        r"^Cirq operation 2 \(moment 1\): cirq.measure",
    ),
    "qasm3_by_cirq": (
        UnifiedCircuit.from_cirq,
        lambda: circuit_from_qasm(_QASM3_MID),
        r"^Cirq operation 2 \(moment 1\): cirq.measure",
    ),
}


@pytest.mark.parametrize("label", list(MID_CIRCUIT))
def test_a_measurement_followed_on_its_qubit_is_refused_naming_it(label):
    read, make, message = MID_CIRCUIT[label]
    with pytest.raises(
        ValueError, match=message + r"(?s:.*) measures qubit 0 in mid-circuit: (?s:.*) acts on it"
    ):
        read(make())


def test_the_kits_give_half_and_half_where_dropping_the_measurement_gives_zero():
    # Why the refusal: H, measure, H is a fair coin on the kits, H.H is the identity.
    counts = AerSimulator(seed_simulator=3).run(qiskit.transpile(_qiskit_mid()), shots=2000).result()
    first = {}
    for key, value in counts.get_counts().items():
        first[key[-1]] = first.get(key[-1], 0) + value
    assert 800 < first.get("1", 0) < 1200
    q = cirq.LineQubit(0)
    run = cirq.Simulator(seed=3).run(
        cirq.Circuit([cirq.H(q), cirq.measure(q, key="a"), cirq.H(q), cirq.measure(q, key="b")]),
        repetitions=2000,
    )
    assert 800 < int(run.measurements["b"].sum()) < 1200


def _qiskit_terminal():
    source = qiskit.QuantumCircuit(3, 3)
    source.h(0)
    source.cx(0, 1)
    source.measure(0, 0)
    source.barrier()
    source.measure(0, 1)  # measured again: nothing acts on the qubit in between
    source.id(0)
    source.ry(0.4, 2)  # after the measurement, but on another qubit
    source.cx(1, 2)
    source.measure([1, 2], [1, 2])
    return source


def test_terminal_measurements_are_left_out_with_the_kits_state():
    source = _qiskit_terminal()
    circuit = UnifiedCircuit.from_qiskit(source)
    unitary_part = qiskit.QuantumCircuit(3)
    for instruction in source.data:
        if instruction.operation.name not in ("measure", "barrier"):
            unitary_part.append(instruction.operation, instruction.qubits)
    expected = Statevector(unitary_part).data
    assert circuits.equal_up_to_phase(circuits.engine_unitary(circuit)[:, 0], _cirq_order(expected, 3))

    q = cirq.LineQubit.range(3)
    nested = cirq.Circuit(
        [
            cirq.H(q[0]),
            cirq.CircuitOperation(cirq.FrozenCircuit(cirq.measure(q[0], key="a"), cirq.ry(0.4)(q[1]))),
            cirq.CNOT(q[1], q[2]),
            cirq.measure(*q, key="b"),
        ]
    )
    read = UnifiedCircuit.from_cirq(nested)
    unrolled = cirq.unroll_circuit_op(nested, tags_to_check=None)
    reference = cirq.unitary(
        cirq.Circuit(op for op in unrolled.all_operations() if not cirq.is_measurement(op))
    )
    assert circuits.equal_up_to_phase(circuits.engine_unitary(read), reference)


def _cirq_order(state: np.ndarray, n: int) -> np.ndarray:
    return state.reshape([2] * n).transpose(list(reversed(range(n)))).reshape(-1)


def test_conditioned_operations_stay_refused_by_name_and_position():
    source = qiskit.QuantumCircuit(2, 1)
    source.h(0)
    source.measure(0, 0)
    with source.if_test((source.clbits[0], 1)):
        source.x(1)
    with pytest.raises(ValueError, match=r"^Qiskit operation 2 \(if_else on qubits \[1\]\) .*condition"):
        UnifiedCircuit.from_qiskit(source)
    q = cirq.LineQubit.range(2)
    conditioned = cirq.Circuit(
        [cirq.H(q[0]), cirq.measure(q[0], key="m"), cirq.X(q[1]).with_classical_controls("m")]
    )
    with pytest.raises(ValueError, match=r"^Cirq operation 2 \(moment 2\): .*Classically.*condition"):
        UnifiedCircuit.from_cirq(conditioned)


@pytest.mark.parametrize(
    "measurement",
    [
        cirq.measure(cirq.LineQubit(0), key="m", invert_mask=(True,)),
        cirq.PauliMeasurementGate(cirq.DensePauliString("X"), key="m").on(cirq.LineQubit(0)),
    ],
    ids=["inverted", "pauli_x"],
)
def test_measurements_other_than_plain_ones_are_refused_even_at_the_end(measurement):
    # Leaving these out would change the outcomes a reader of the model samples.
    source = cirq.Circuit([cirq.H(cirq.LineQubit(0)), measurement])
    with pytest.raises(ValueError, match=r"^Cirq operation 1 \(moment 1\): .*has no form"):
        UnifiedCircuit.from_cirq(source)


# Kit rewrites are checked against the operation's own matrix -------------------------------------


class _CirqWrongDecomposition(cirq.Gate):
    """Its matrix is CZ**t, but it decomposes into a CNOT: a wrong rewrite from the kit's side."""

    def __init__(self, exponent):
        self.exponent = exponent

    def _num_qubits_(self):
        return 2

    def _unitary_(self):
        if cirq.is_parameterized(self.exponent):
            return NotImplemented
        return cirq.unitary(cirq.CZ**self.exponent)

    def _decompose_(self, qubits):
        return [cirq.CNOT(*qubits)]

    def _is_parameterized_(self):
        return cirq.is_parameterized(self.exponent)

    def _parameter_names_(self):
        return cirq.parameter_names(self.exponent)

    def _resolve_parameters_(self, resolver, recursive):
        return _CirqWrongDecomposition(resolver.value_of(self.exponent, recursive))


def _qiskit_wrong_definition_class():
    class WrongDefinition(qiskit.circuit.Gate):
        """Its matrix is CP(t), but its definition is a CNOT."""

        def __init__(self, t):
            super().__init__("wrong_definition", 2, [t])

        def _define(self):
            body = qiskit.QuantumCircuit(2)
            body.cx(0, 1)
            self.definition = body

        def __array__(self, dtype=None, copy=None):
            return np.diag([1, 1, 1, np.exp(1j * float(self.params[0]))]).astype(dtype or complex)

    return WrongDefinition


def test_a_wrong_cirq_rewrite_gives_way_to_a_decomposition_of_the_matrix():
    q = cirq.LineQubit.range(3)
    source = cirq.Circuit([cirq.H.on_each(*q), _CirqWrongDecomposition(0.3).on(q[2], q[0])])
    circuit = UnifiedCircuit.from_cirq(source)
    assert circuits.equal_up_to_phase(circuits.engine_unitary(circuit), cirq.unitary(source))


def _qiskit_matrix_only():
    class MatrixOnly(qiskit.circuit.Gate):
        """Known by its matrix alone: the kit's transpiler cannot rewrite it."""

        def __init__(self):
            super().__init__("matrix_only", 2, [])

        def __array__(self, dtype=None, copy=None):
            return np.diag([1, 1j, 1, -1]).astype(dtype or complex)

    return MatrixOnly()


@pytest.mark.parametrize(
    "make", [lambda: _qiskit_wrong_definition_class()(0.3), _qiskit_matrix_only], ids=["wrong", "matrix_only"]
)
def test_a_wrong_or_missing_qiskit_rewrite_gives_way_to_a_decomposition_of_the_matrix(make):
    source = qiskit.QuantumCircuit(3)
    source.h(range(3))
    source.append(make(), [2, 0])
    circuit = UnifiedCircuit.from_qiskit(source)
    expected = Operator(source).reverse_qargs().data
    assert circuits.equal_up_to_phase(circuits.engine_unitary(circuit), expected)


def test_a_wrong_symbolic_rewrite_is_refused_naming_the_operation():
    import sympy

    q = cirq.LineQubit.range(2)
    source = cirq.Circuit([cirq.H(q[0]), _CirqWrongDecomposition(sympy.Symbol("t")).on(*q)])
    with pytest.raises(
        ValueError, match=r"^Cirq operation 1 \(moment 1\): .*_CirqWrongDecomposition.*matrix"
    ):
        UnifiedCircuit.from_cirq(source)
    t = qiskit.circuit.Parameter("t")
    other = qiskit.QuantumCircuit(2)
    other.h(0)
    other.append(_qiskit_wrong_definition_class()(t), [0, 1])
    with pytest.raises(
        ValueError, match=r"^Qiskit operation 1 \(wrong_definition on qubits \[0, 1\]\).*matrix"
    ):
        UnifiedCircuit.from_qiskit(other)


# Input of the other kit, or text, is a type error naming what each reader takes -------------------

_QASM = 'OPENQASM 2.0;\ninclude "qelib1.inc";\nqreg q[1];\nh q[0];\n'


@pytest.mark.parametrize(
    "read, value, message",
    [
        (
            "from_qiskit",
            cirq.Circuit(cirq.H(cirq.LineQubit(0))),
            r"expected a Qiskit QuantumCircuit.*from_cirq",
        ),
        (
            "from_qiskit",
            _QASM,
            r"expected a Qiskit QuantumCircuit.*qiskit\.qasm2\.loads.*qiskit\.qasm3\.loads",
        ),
        ("from_qiskit", None, r"expected a Qiskit QuantumCircuit, got NoneType"),
        ("from_cirq", qiskit.QuantumCircuit(1), r"expected a cirq\.Circuit.*from_qiskit"),
        ("from_cirq", _QASM, r"expected a cirq\.Circuit.*circuit_from_qasm"),
        ("from_cirq", [cirq.H(cirq.LineQubit(0))], r"expected a cirq\.Circuit, got list"),
    ],
    ids=[
        "cirq_to_qiskit",
        "text_to_qiskit",
        "none_to_qiskit",
        "qiskit_to_cirq",
        "text_to_cirq",
        "list_to_cirq",
    ],
)
def test_readers_refuse_input_of_another_kind(read, value, message):
    with pytest.raises(TypeError, match=message):
        getattr(UnifiedCircuit, read)(value)


class _CirqAncillaCZ(cirq.Gate):
    """CZ, decomposed through an ancilla qubit that is not the gate's own."""

    def _num_qubits_(self):
        return 2

    def _unitary_(self):
        return cirq.unitary(cirq.CZ)

    def _decompose_(self, qubits):
        ancilla = cirq.NamedQubit("ancilla")
        return [cirq.CCX(*qubits, ancilla), cirq.Z(ancilla), cirq.CCX(*qubits, ancilla)]


def test_a_cirq_decomposition_onto_other_qubits_gives_way_to_one_of_the_matrix():
    q = cirq.LineQubit.range(3)
    source = cirq.Circuit([cirq.H.on_each(*q), _CirqAncillaCZ().on(q[2], q[0])])
    circuit = UnifiedCircuit.from_cirq(source)
    assert circuits.equal_up_to_phase(circuits.engine_unitary(circuit), cirq.unitary(source))


@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf, 0.0, -0.7])
def test_kit_rewritten_operations_with_values_that_are_not_finite_are_refused_by_name(value):
    from qiskit.circuit.library import XXPlusYYGate

    q = cirq.LineQubit.range(2)
    from_cirq = cirq.Circuit([cirq.H(q[0]), cirq.ISWAP(*q) ** value])
    from_qiskit = qiskit.QuantumCircuit(2)
    from_qiskit.h(0)
    from_qiskit.append(XXPlusYYGate(value, 0.1), [0, 1])
    if math.isfinite(value):
        for source, expected in (
            (from_cirq, cirq.unitary(from_cirq)),
            (from_qiskit, Operator(from_qiskit).reverse_qargs().data),
        ):
            read = getattr(UnifiedCircuit, "from_cirq" if isinstance(source, cirq.Circuit) else "from_qiskit")
            assert circuits.equal_up_to_phase(circuits.engine_unitary(read(source)), expected)
        return
    with pytest.raises(ValueError, match=r"^Cirq operation 1 \(moment 1\): .*ISWAP.* has no form"):
        UnifiedCircuit.from_cirq(from_cirq)
    with pytest.raises(
        ValueError, match=r"^Qiskit operation 1 \(xx_plus_yy on qubits \[0, 1\]\) has no form"
    ):
        UnifiedCircuit.from_qiskit(from_qiskit)
