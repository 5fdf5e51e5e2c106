import asyncio
import math
import pickle

import numpy as np
import pytest

from orvessa.backends.quantum_backend_interface import (
    BackendCapabilities,
    BackendType,
    CircuitBuilder,
    ExecutionResult,
    GateType,
    QuantumBackend,
    QuantumCircuit,
    QuantumGate,
    amplitude_encode_to_circuit,
    create_bell_state_circuit,
    create_ghz_state_circuit,
)


def gates_of(circuit):
    return [(g.gate_type, g.qubits, g.parameters) for g in circuit.gates]


def test_enumerations_are_plain_and_lowercase():
    assert GateType.HADAMARD.value == "h" and GateType.HADAMARD != "h"
    assert str(GateType.HADAMARD) == "GateType.HADAMARD" and str(BackendType.QPU) == "BackendType.QPU"
    assert [m.value for m in BackendType] == ["simulator", "noisy_simulator", "qpu", "mock"]
    assert len(GateType) == 15 and list(GateType)[-1] is GateType.MEASURE


@pytest.mark.parametrize(
    ("qubits", "message"),
    [([3], "Gate acts on qubit 3 but circuit has only 3 qubits"), ([5, 1], "qubit 5 but circuit has only 3")],
)
def test_add_gate_rejects_qubits_beyond_the_width(qubits, message):
    circuit = QuantumCircuit(3)
    with pytest.raises(ValueError, match=message):
        circuit.add_gate(QuantumGate(GateType.CNOT, qubits))
    assert circuit.gates == []


def test_add_gate_rejects_negative_qubits_and_accepts_empty_qubit_lists():
    circuit = QuantumCircuit(0)
    circuit.add_gate(QuantumGate(GateType.MEASURE, []))
    with pytest.raises(ValueError, match="negative"):
        QuantumCircuit(3).add_gate(QuantumGate(GateType.HADAMARD, [-1]))
    assert circuit.depth() == 1


def test_constructor_gates_are_kept_without_the_width_test():
    circuit = QuantumCircuit(1, [QuantumGate(GateType.HADAMARD, [7])])
    assert circuit.gates[0].qubits == [7]


def test_depth_counts_every_gate_and_gate_count_keeps_first_occurrence_order():
    circuit = create_bell_state_circuit()
    assert circuit.depth() == 4
    three = QuantumCircuit(
        2,
        [
            QuantumGate(GateType.HADAMARD, [0]),
            QuantumGate(GateType.CNOT, [0, 1]),
            QuantumGate(GateType.HADAMARD, [1]),
        ],
    )
    assert list(three.gate_count().items()) == [(GateType.HADAMARD, 2), (GateType.CNOT, 1)]
    assert QuantumCircuit(2).gate_count() == {}


def test_default_lists_are_not_shared():
    a, b = QuantumCircuit(1), QuantumCircuit(1)
    a.gates.append(QuantumGate(GateType.HADAMARD, [0]))
    a.metadata["x"] = 1
    assert b.gates == [] and b.metadata == {}
    assert ExecutionResult({}, {}, 0).metadata is not ExecutionResult({}, {}, 0).metadata


@pytest.mark.parametrize(
    ("n", "expected"),
    [
        (2, [("01", 7), ("00", 5)]),
        (0, []),
        (-1, [("01", 7), ("00", 5)]),
        (10, [("01", 7), ("00", 5), ("11", 5)]),
    ],
)
def test_most_common_is_stable_and_slices_like_a_list(n, expected):
    result = ExecutionResult({"00": 5, "11": 5, "01": 7}, {}, 17)
    assert result.most_common(n) == expected


def test_most_common_defaults_to_five():
    result = ExecutionResult({format(i, "03b"): i for i in range(8)}, {}, 28)
    assert len(result.most_common()) == 5


def test_text_forms():
    assert str(QuantumGate(GateType.HADAMARD, [0], {}, label="hidden")) == "h(0)"
    assert str(QuantumGate(GateType.CNOT, [0, 1])) == "cnot(0,1)"
    assert str(QuantumGate(GateType.RX, [2], {"angle": 0.5})) == "rx(2, params={'angle': 0.5})"
    assert str(QuantumGate(GateType.RX, [2], {"angle": 3.0})) == "rx(2, params={'angle': 3.0})"
    assert str(QuantumGate(GateType.RX, [2], {"angle": 1e-5})) == "rx(2, params={'angle': 1e-05})"
    # NumPy scalars print as the numbers they are.
    numpy_params = {"angle": np.float64(0.5), "turns": np.float32(3.0), "n": np.int64(2), "on": np.True_}
    assert str(QuantumGate(GateType.RX, [np.int64(1)], numpy_params)) == (
        "rx(1, params={'angle': 0.5, 'turns': 3.0, 'n': 2, 'on': True})"
    )
    assert str(create_bell_state_circuit()) == "QuantumCircuit(n_qubits=2, depth=4, gates=4)"
    assert repr(ExecutionResult({"0": 1}, {"0": 1.0}, 1)).startswith("ExecutionResult(counts={'0': 1}")


def test_records_compare_by_value_and_are_unhashable():
    assert QuantumGate(GateType.HADAMARD, [0], label="a") == QuantumGate(GateType.HADAMARD, [0], label="a")
    assert QuantumGate(GateType.HADAMARD, [0], label="a") != QuantumGate(GateType.HADAMARD, [0], label="b")
    with pytest.raises(TypeError):
        hash(QuantumGate(GateType.HADAMARD, [0]))


def test_supports_gate_matches_members_only():
    caps = BackendCapabilities(5, [g for g in GateType if g is not GateType.MEASURE], BackendType.SIMULATOR)
    assert caps.supports_gate(GateType.HADAMARD)
    assert not caps.supports_gate(GateType.MEASURE)
    assert not caps.supports_gate("h")
    assert caps.max_shots == 10000 and caps.native_gate_set is None


class _Fixed(QuantumBackend):
    def __init__(self, supported, max_qubits=5):
        self.caps = BackendCapabilities(max_qubits, supported, BackendType.SIMULATOR)

    async def initialize(self):
        pass

    async def execute_circuit(self, circuit, shots=1000, **kwargs):
        raise NotImplementedError

    def get_capabilities(self):
        return self.caps

    def get_backend_info(self):
        return {}

    async def close(self):
        pass

    def is_available(self):
        return True


@pytest.mark.parametrize(
    ("width", "kinds", "supported", "valid"),
    [
        (5, [], list(GateType), True),
        (6, [], list(GateType), False),
        (
            2,
            [GateType.HADAMARD, GateType.CNOT, GateType.SWAP, GateType.HADAMARD],
            [GateType.HADAMARD, GateType.CNOT],
            False,
        ),
        (2, [GateType.HADAMARD, GateType.MEASURE], [GateType.HADAMARD], False),
    ],
)
def test_default_validation_checks_width_and_gate_kinds(width, kinds, supported, valid):
    circuit = QuantumCircuit(width, [QuantumGate(kind, [0]) for kind in kinds])
    assert asyncio.run(_Fixed(supported).validate_circuit(circuit)) is valid


def test_default_optimize_and_cost():
    backend = _Fixed(list(GateType))
    circuit = QuantumCircuit(1)
    assert backend.optimize_circuit(circuit) is circuit
    assert backend.estimate_cost(circuit, 10**12) == 0.0


def test_incomplete_backend_cannot_be_instantiated():
    class Partial(QuantumBackend):
        async def initialize(self):
            pass

    with pytest.raises(TypeError):
        Partial()


def test_builder_chains_and_hands_out_the_same_circuit():
    builder = CircuitBuilder(2)
    circuit = builder.h(0).cnot(0, 1).measure_all().build()
    assert gates_of(circuit) == gates_of(create_bell_state_circuit())
    builder.rx(1, 1)
    assert builder.build() is circuit and circuit.gates[-1].parameters == {"angle": 1.0}
    assert type(circuit.gates[-1].parameters["angle"]) is float


def test_builder_measure_and_failures_keep_earlier_gates():
    builder = CircuitBuilder(3)
    assert builder.measure() is builder and builder.build().gates == []
    with pytest.raises(ValueError, match="qubit 3 but circuit has only 3"):
        builder.measure(2, 0, 3)
    assert [g.qubits for g in builder.build().gates] == [[2], [0]]
    with pytest.raises(ValueError, match="qubit 3"):
        builder.cnot(3, 0)


def test_builder_argument_kinds():
    builder = CircuitBuilder(2).rx(np.int64(1), np.float32(0.5)).ry(1.9, 2)
    assert [(g.qubits, g.parameters) for g in builder.build().gates] == [
        ([1], {"angle": 0.5}),
        ([1], {"angle": 2.0}),
    ]
    assert type(builder.build().gates[0].qubits[0]) is int
    with pytest.raises(TypeError, match=r"^Argument 'angle' has incorrect type \(expected float, got str\)$"):
        builder.rz(0, "0.5")
    with pytest.raises(TypeError, match="^Argument 'qubit' has incorrect type"):
        builder.h("0")
    with pytest.raises(ValueError, match="^Argument 'qubit' must be a finite number"):
        builder.cnot(0, float("nan"))
    assert len(builder.build().gates) == 2


@pytest.mark.parametrize(
    ("n", "expected"),
    [
        (1, [(GateType.HADAMARD, [0]), (GateType.MEASURE, [0])]),
        (
            3,
            [
                (GateType.HADAMARD, [0]),
                (GateType.CNOT, [0, 1]),
                (GateType.CNOT, [1, 2]),
                (GateType.MEASURE, [0]),
                (GateType.MEASURE, [1]),
                (GateType.MEASURE, [2]),
            ],
        ),
    ],
)
def test_ghz_circuit(n, expected):
    assert [(g.gate_type, g.qubits) for g in create_ghz_state_circuit(n).gates] == expected


def test_ghz_with_no_qubits_fails_at_its_first_gate():
    with pytest.raises(ValueError, match="qubit 0 but circuit has only 0 qubits"):
        create_ghz_state_circuit(0)


@pytest.mark.parametrize(
    ("vector", "width", "expected"),
    [
        ([3, 4], 1, [(GateType.RY, [0], 2 * math.asin(0.6))]),
        ([1, 0, 0, 0], 2, [(GateType.RY, [0], math.pi), (GateType.CNOT, [0, 1], None)]),
        ([0, 0, 0, 0], 2, [(GateType.CNOT, [0, 1], None)]),
        ([-3, 4], 1, [(GateType.RY, [0], 2 * math.asin(0.6))]),
        ([2.0], 0, []),
    ],
)
def test_amplitude_encoding_pattern(vector, width, expected):
    circuit = amplitude_encode_to_circuit(vector)
    assert circuit.n_qubits == width
    got = [(g.gate_type, g.qubits, g.parameters["angle"] if g.parameters else None) for g in circuit.gates]
    assert [(k, q) for k, q, _ in got] == [(k, q) for k, q, _ in expected]
    for (_, _, angle), (_, _, want) in zip(got, expected):
        assert angle == pytest.approx(want) if want is not None else angle is None


def test_amplitude_encoding_of_five_entries_uses_three_qubits_and_rejects_empty():
    circuit = amplitude_encode_to_circuit([1, 2, 3, 4, 5])
    assert circuit.n_qubits == 3
    assert [g.gate_type for g in circuit.gates].count(GateType.RY) == 3
    assert [g.qubits for g in circuit.gates if g.gate_type is GateType.CNOT] == [[0, 1], [1, 2]]
    with pytest.raises(ValueError):
        amplitude_encode_to_circuit([])


def test_records_pickle_round_trip():
    circuit = create_bell_state_circuit()
    assert pickle.loads(pickle.dumps(circuit)) == circuit


@pytest.mark.parametrize("scale", [1.0, 1e200, 1e-200, 1.7e308, 5e-324])
def test_amplitude_encoding_scales_before_it_normalizes(scale):
    # [s, s, s] normalized is [1, 1, 1]/√3 whatever s: two rotations of 2·asin(1/√3).
    circuit = amplitude_encode_to_circuit(np.full(3, scale))
    angle = 2 * math.asin(1 / math.sqrt(3))
    assert gates_of(circuit) == [
        (GateType.RY, [0], {"angle": pytest.approx(angle, abs=1e-15)}),
        (GateType.RY, [1], {"angle": pytest.approx(angle, abs=1e-15)}),
        (GateType.CNOT, [0, 1], None),
    ]


@pytest.mark.parametrize("vector", [[1.0, np.nan], [np.inf, 0.0], [1.0, 2.0, -np.inf]])
def test_amplitude_encoding_refuses_non_finite_entries(vector):
    with pytest.raises(ValueError, match=r"^vector must hold finite numbers, got .* at index \d+$"):
        amplitude_encode_to_circuit(vector)
