import asyncio
import math

import numpy as np
import pytest

from orvessa.backends.backend_manager import MockQuantumBackend
from orvessa.backends.quantum_backend_interface import ExecutionResult, GateType
from orvessa.ml.quantum_layer import (
    LayerConfig,
    QuantumConvolutionalLayer,
    QuantumLayer,
    QuantumPoolingLayer,
    z_expectations,
    z_expectations_many,
)

MODULE = "orvessa.ml.quantum_layer"


class RecordingBackend:
    """Returns a fixed counts map and records every circuit it is asked to run."""

    def __init__(self, counts=None, fail=None):
        self.counts = counts or {"0" * 8: 1}
        self.fail = fail
        self.calls = []

    async def execute_circuit(self, circuit, shots=1000, **kwargs):
        self.calls.append((circuit, shots, kwargs))
        if self.fail:
            raise self.fail
        counts = {key[-circuit.n_qubits :] if circuit.n_qubits else "": n for key, n in self.counts.items()}
        return ExecutionResult(counts, {}, sum(counts.values()))


def kinds_and_qubits(circuit):
    return [(g.gate_type, tuple(g.qubits)) for g in circuit.gates]


def angles(circuit, kind):
    return [g.parameters["angle"] for g in circuit.gates if g.gate_type is kind]


@pytest.fixture
def backend():
    return MockQuantumBackend()


def test_construction_sizes_and_random_parameters(backend):
    np.random.seed(3)
    layer = QuantumLayer(3, 2, backend)
    other = QuantumLayer(3, 2, backend)
    assert (layer.n_parameters, layer.parameters.shape) == (18, (18,))
    assert layer._frozen_params == set()
    assert not np.allclose(layer.parameters, other.parameters)
    big = QuantumLayer(20, 50, backend)
    assert abs(big.parameters.mean()) < 0.01 and abs(big.parameters.std() - 0.1) < 0.01


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"n_qubits": "3", "depth": 1}, "Argument 'n_qubits' has incorrect type (expected int, got str)"),
        ({"n_qubits": 3, "depth": 1, "entanglement": None}, "expected str, got NoneType"),
        ({"n_qubits": 3, "depth": 1, "measurement_basis": 1}, "Argument 'measurement_basis'"),
    ],
)
def test_constructor_argument_kinds(backend, kwargs, message):
    with pytest.raises(TypeError, match=message.replace("(", r"\(").replace(")", r"\)")):
        QuantumLayer(backend=backend, **kwargs)


def test_numeric_arguments_truncate(backend):
    layer = QuantumLayer(3.9, 2.2, backend)
    assert (layer.n_qubits, layer.depth, layer.n_parameters) == (3, 2, 18)


def test_gate_sequence_linear_depth_one(backend):
    layer = QuantumLayer(3, 1, backend)
    circuit = layer.build_circuit(np.array([0.1, 0.5, 1.0]))
    rx, ry, rz, cnot, m = GateType.RX, GateType.RY, GateType.RZ, GateType.CNOT, GateType.MEASURE
    assert kinds_and_qubits(circuit) == [
        (ry, (0,)), (ry, (1,)), (ry, (2,)),
        (rx, (0,)), (ry, (0,)), (rz, (0,)),
        (rx, (1,)), (ry, (1,)), (rz, (1,)),
        (rx, (2,)), (ry, (2,)), (rz, (2,)),
        (cnot, (0, 1)), (cnot, (1, 2)),
        (m, (0,)), (m, (1,)), (m, (2,)),
    ]  # fmt: skip
    encoded = [g.parameters["angle"] for g in circuit.gates[:3]]
    assert encoded == pytest.approx([0.1 * math.pi, 0.5 * math.pi, math.pi])
    rotation_angles = [g.parameters["angle"] for g in circuit.gates[3:12]]
    assert rotation_angles == layer.parameters.tolist()
    assert all(type(a) is float for a in rotation_angles)


def test_parameter_layout_index(backend):
    layer = QuantumLayer(3, 2, backend)
    layer.parameters = np.arange(18, dtype=float)
    circuit = layer.build_circuit()
    rz_on_2 = [g for g in circuit.gates if g.gate_type is GateType.RZ and g.qubits == [2]]
    assert rz_on_2[1].parameters["angle"] == 17.0


@pytest.mark.parametrize(
    "data, encoded_qubits",
    [(None, []), ([], []), ([0.1, 0.2], [0, 1]), ([0.1, 0.2, 0.3, 0.4, 0.5], [0, 1, 2])],
)
def test_encoding_covers_at_most_n_qubits(backend, data, encoded_qubits):
    layer = QuantumLayer(3, 1, backend)
    circuit = layer.build_circuit(data)
    leading = []
    for gate in circuit.gates:
        if gate.gate_type is not GateType.RY:
            break
        leading.append(gate.qubits[0])
    assert leading == encoded_qubits


@pytest.mark.parametrize(
    "n_qubits, pattern, pairs",
    [
        (1, "linear", []),
        (1, "full", []),
        (1, "circular", []),  # no CNOT from a qubit onto itself
        (2, "linear", [(0, 1)]),
        (2, "circular", [(0, 1), (1, 0)]),
        (3, "full", [(0, 1), (0, 2), (1, 2)]),
        (3, "circular", [(0, 1), (1, 2), (2, 0)]),
    ],
)
def test_entanglement_patterns(backend, n_qubits, pattern, pairs):
    layer = QuantumLayer(n_qubits, 1, backend, entanglement=pattern)
    circuit = layer.build_circuit()
    assert [tuple(g.qubits) for g in circuit.gates if g.gate_type is GateType.CNOT] == pairs


def test_unknown_pattern_fails_only_when_a_layer_is_built(backend):
    layer = QuantumLayer(2, 1, backend, entanglement="star")
    assert layer.compute_entanglement_entropy() == 0.0
    with pytest.raises(ValueError, match="^Unknown entanglement pattern: star$"):
        layer.build_circuit()
    assert len(QuantumLayer(2, 0, backend, entanglement="star").build_circuit().gates) == 2


def test_hadamard_basis_and_depth_zero(backend):
    layer = QuantumLayer(2, 1, backend, measurement_basis="hadamard")
    tail = kinds_and_qubits(layer.build_circuit())[-5:]
    assert tail == [
        (GateType.CNOT, (0, 1)),
        (GateType.HADAMARD, (0,)),
        (GateType.HADAMARD, (1,)),
        (GateType.MEASURE, (0,)),
        (GateType.MEASURE, (1,)),
    ]
    other = QuantumLayer(2, 1, backend, measurement_basis="Hadamard").build_circuit()
    assert GateType.HADAMARD not in {g.gate_type for g in other.gates}
    flat = QuantumLayer(2, 0, backend)
    assert flat.n_parameters == 0
    assert [g.gate_type for g in flat.build_circuit([0.3]).gates] == [
        GateType.RY,
        GateType.MEASURE,
        GateType.MEASURE,
    ]


def test_built_circuit_keeps_its_angles_when_parameters_change(backend):
    layer = QuantumLayer(2, 1, backend)
    circuit = layer.build_circuit()
    before = angles(circuit, GateType.RX)
    layer.parameters[:] = 5.0
    layer.parameters = np.zeros(6)
    assert angles(circuit, GateType.RX) == before


@pytest.mark.parametrize(
    "n_qubits, counts, shots, expected",
    [
        (2, {"00": 600, "11": 400}, 1000, [0.2, 0.2]),
        (2, {"01": 1000}, 1000, [1.0, -1.0]),
        (2, {1: 1000}, 1000, [1.0, -1.0]),  # integer key written in base 2
        (3, {"1": 500, "000": 500}, 1000, [1.0, 1.0, 0.0]),  # short key right-aligned
        (2, {"0x": 10}, 10, [1.0, -1.0]),  # any character but "0" reads as 1
        (2, {"00": 50}, 100, [0.5, 0.5]),  # divided by total_shots, not the count sum
        (2, {}, 100, [0.0, 0.0]),
    ],
)
def test_process_measurements(backend, n_qubits, counts, shots, expected):
    layer = QuantumLayer(n_qubits, 1, backend)
    out = layer._process_measurements(ExecutionResult(counts, {}, shots))
    assert out.tolist() == pytest.approx(expected)


def test_process_measurements_edge_failures(backend):
    layer = QuantumLayer(2, 1, backend)
    with pytest.raises(IndexError):
        layer._process_measurements(ExecutionResult({"000": 1}, {}, 1))
    out = layer._process_measurements(ExecutionResult({"01": 1, "11": 1}, {}, 0))
    assert np.isnan(out[0]) and out[1] == -np.inf  # zero sum gives NaN, others an infinity


def test_batched_expectations_match_one_by_one(backend):
    np.random.seed(11)
    layer = QuantumLayer(4, 2, backend)

    async def run():
        return [await backend.execute_circuit(layer.build_circuit(np.random.rand(4))) for _ in range(12)]

    results = asyncio.run(run())
    results += [ExecutionResult({}, {}, 0), ExecutionResult({1: 3, "0": 1}, {}, 4)]
    results.insert(2, ExecutionResult({}, {}, 5))
    many = z_expectations_many(results, 4)
    single = [z_expectations(r.counts, 4, r.total_shots) for r in results]
    for a, b in zip(many, single, strict=True):
        np.testing.assert_allclose(a, b, equal_nan=True)
    assert many[-1].tolist() == [1.0, 1.0, 1.0, -0.5]


class Doubled(QuantumLayer):
    def _process_measurements(self, result):
        return 2 * super()._process_measurements(result)


def _doubled_on_the_instance(backend):
    layer = QuantumLayer(2, 1, backend)
    plain = layer._process_measurements
    layer._process_measurements = lambda result: 2 * plain(result)
    return layer


@pytest.mark.parametrize(
    "make", [lambda b: Doubled(2, 1, b), _doubled_on_the_instance], ids=["subclass", "instance"]
)
def test_batch_processing_respects_an_override(backend, make):
    result = ExecutionResult({"00": 10}, {}, 10)
    assert make(backend)._process_measurements_batch([result])[0].tolist() == [2.0, 2.0]


def test_a_layer_without_qubits_is_refused(backend):
    # It built circuits of width -1 or 0 that held none of the input.
    for width in (0, -1):
        with pytest.raises(ValueError, match=f"^Argument 'n_qubits' must be at least 1, got {width}$"):
            QuantumLayer(width, 0, backend)


def test_forward_runs_the_built_circuit(backend):
    recorder = RecordingBackend({"01": 750, "00": 250})
    layer = QuantumLayer(2, 1, recorder)
    out = asyncio.run(layer.forward(np.array([0.2, 0.4]), shots=1000.7))
    circuit, shots, kwargs = recorder.calls[0]
    assert shots == 1000 and kwargs == {}
    assert kinds_and_qubits(circuit) == kinds_and_qubits(layer.build_circuit([0.2, 0.4]))
    assert out.tolist() == [1.0, -0.5]
    with pytest.raises(TypeError, match="Argument 'shots'"):
        layer.forward([0.1], shots="many")


def test_forward_propagates_backend_failure():
    layer = QuantumLayer(2, 1, RecordingBackend(fail=RuntimeError("device lost")))
    with pytest.raises(RuntimeError, match="device lost"):
        asyncio.run(layer.forward([0.1, 0.2]))


def test_freeze_update_and_config(backend, logs):
    layer = QuantumLayer(3, 2, backend)
    with pytest.raises(TypeError, match="expected list, got tuple"):
        layer.freeze_parameters((0,))
    logs.clear()
    layer.freeze_parameters([1, 1])
    assert "Frozen 2 parameters" in logs.messages()
    assert layer._frozen_params == {1}
    layer.freeze_parameters([0, 500, -1])
    before = layer.parameters.copy()
    layer.update_parameters(np.full(18, 9.0))
    assert layer.parameters[0] == before[0] and layer.parameters[1] == before[1]
    assert np.all(layer.parameters[2:] == 9.0)
    with pytest.raises(ValueError, match="^Expected 18 parameters, got 17$"):
        layer.update_parameters(np.zeros(17))
    assert layer.get_config() == LayerConfig(3, 2, "linear", "computational", True)
    layer.freeze_parameters(list(range(18)))
    assert layer.get_config().trainable is False
    layer.unfreeze_parameters()
    assert layer._frozen_params == set() and layer.get_config().trainable is True


def test_get_parameters_is_a_copy(backend):
    layer = QuantumLayer(2, 1, backend)
    copy = layer.get_parameters()
    copy[:] = 7.0
    assert not np.any(layer.parameters == 7.0)


@pytest.mark.parametrize(
    "pattern, n, d, expected",
    [("linear", 4, 2, 3.0), ("circular", 4, 2, 4.0), ("full", 4, 2, 6.0), ("circular", 1, 3, 0.0)],
)
def test_entanglement_entropy(backend, pattern, n, d, expected):
    assert QuantumLayer(n, d, backend, entanglement=pattern).compute_entanglement_entropy() == expected


def test_save_and_load_state(backend, logs):
    import json

    layer = QuantumLayer(3, 2, backend, entanglement="full")
    layer.freeze_parameters([2, 4])
    state = layer.save_state()
    assert list(state) == ["parameters", "frozen_params", "config"]
    assert list(state["config"]) == ["n_qubits", "depth", "entanglement", "measurement_basis"]
    json.dumps(state)
    fresh = QuantumLayer(3, 2, backend)
    logs.clear()
    fresh.load_state(state)
    assert "Loaded layer state with 18 parameters" in logs.messages()
    np.testing.assert_array_equal(fresh.parameters, layer.parameters)
    assert fresh._frozen_params == {2, 4} and fresh.entanglement == "linear"
    fresh.load_state({"parameters": [1.0, 2.0], "frozen_params": []})
    assert fresh.parameters.tolist() == [1.0, 2.0]
    with pytest.raises(KeyError, match="frozen_params"):
        fresh.load_state({"parameters": [3.0]})
    assert fresh.parameters.tolist() == [3.0]
    with pytest.raises(TypeError, match="expected dict"):
        fresh.load_state([("parameters", [])])


# -- convolutional and pooling layers ------------------------------------------------------------


def test_convolutional_windows_and_circuits():
    recorder = RecordingBackend({"00": 1})
    layer = QuantumConvolutionalLayer(4, 1, recorder)
    assert layer.n_parameters == 6 and layer.parameters.shape == (6,)
    out = asyncio.run(layer.forward(np.array([0.1, 0.2]), shots=500))
    assert out.tolist() == [1.0, 1.0, 1.0]
    circuits = [call[0] for call in recorder.calls]
    assert [c.n_qubits for c in circuits] == [2, 2, 2]
    assert all(call[1] == 500 for call in recorder.calls)
    rx, ry, rz, m = GateType.RX, GateType.RY, GateType.RZ, GateType.MEASURE
    body = [(rx, (0,)), (ry, (0,)), (rz, (0,)), (rx, (1,)), (ry, (1,)), (rz, (1,)), (m, (0,)), (m, (1,))]
    assert kinds_and_qubits(circuits[0]) == [(ry, (0,)), (ry, (1,)), *body]
    assert kinds_and_qubits(circuits[1]) == [(ry, (0,)), *body]
    assert kinds_and_qubits(circuits[2]) == body
    assert angles(circuits[0], GateType.RX) == [layer.parameters[0], layer.parameters[3]]
    assert angles(circuits[1], GateType.RY)[0] == pytest.approx(0.2 * math.pi)


@pytest.mark.parametrize(
    "n_qubits, kernel, stride, windows",
    [(4, 2, 1, 3), (4, 2, 2, 2), (1, 2, 1, 0), (5, 3, 1, 3)],
)
def test_convolutional_window_count(n_qubits, kernel, stride, windows):
    recorder = RecordingBackend()
    layer = QuantumConvolutionalLayer(n_qubits, 1, recorder, kernel_size=kernel, stride=stride)
    out = asyncio.run(layer.forward(np.zeros(n_qubits)))
    assert len(out) == windows == len(recorder.calls)


def test_convolutional_window_value_and_errors():
    split = RecordingBackend({"00": 50, "11": 50})
    layer = QuantumConvolutionalLayer(2, 3, split, entanglement="bogus")
    assert layer.n_parameters == 18
    assert asyncio.run(layer.forward([0.0, 0.0])).tolist() == [0.0]
    layer.update_parameters(np.ones(18))
    with pytest.raises(ValueError, match="Expected 18 parameters"):
        layer.update_parameters(np.ones(2 * 3 * 3 + 1))
    with pytest.raises(ValueError, match="^Argument 'stride' must be at least 1, got 0$"):
        QuantumConvolutionalLayer(4, 1, split, stride=0)
    with pytest.raises(TypeError):
        QuantumConvolutionalLayer(4, 1, split, colour="red")
    failing = QuantumConvolutionalLayer(4, 1, RecordingBackend(fail=OSError("gone")))
    with pytest.raises(OSError, match="gone"):
        asyncio.run(failing.forward([0.1] * 4))


def test_convolutional_whole_register_circuit_is_refused_clearly():
    layer = QuantumConvolutionalLayer(4, 1, RecordingBackend(), kernel_size=2)
    with pytest.raises(ValueError, match=r"needs 12 parameters .* holds 6"):
        layer.build_circuit([0.1])
    narrow = QuantumConvolutionalLayer(2, 1, RecordingBackend(), kernel_size=2)
    assert len(narrow.build_circuit().gates) == 6 + 1 + 2


@pytest.mark.parametrize(
    "pool_size, method, values, expected",
    [
        (2, "max", [1, 5, 2, 4, 3], [5, 4, 3]),
        (2, "average", [1, 5, 2, 4, 3], [3.0, 3.0, 3.0]),
        (2, "median", [], []),
    ],
)
def test_pooling(pool_size, method, values, expected):
    out = asyncio.run(QuantumPoolingLayer(pool_size, method).forward(values))
    assert out.tolist() == expected


def test_pooling_errors():
    with pytest.raises(ValueError, match="^Unknown pooling method: median$"):
        asyncio.run(QuantumPoolingLayer(2, "median").forward([1.0]))
    pooling = QuantumPoolingLayer(2)
    with pytest.raises(ValueError, match="^Argument 'pool_size' must be at least 1, got 0$"):
        pooling.pool_size = 0
    assert asyncio.run(pooling.forward([1.0, 3.0])).tolist() == [3.0]


@pytest.mark.parametrize(
    "build, name, shown",
    [
        (lambda: QuantumConvolutionalLayer(4, 1, None, stride=-1), "stride", "at least 1, got -1"),
        (lambda: QuantumConvolutionalLayer(4, 1, None, kernel_size=0), "kernel_size", "at least 1, got 0"),
        (lambda: QuantumPoolingLayer(-1), "pool_size", "at least 1, got -1"),
        (lambda: QuantumLayer(0, 1, None), "n_qubits", "at least 1, got 0"),
        (lambda: QuantumLayer(2, -1, None), "depth", "at least 0, got -1"),
    ],
)
def test_sizes_that_give_no_output_are_refused(build, name, shown):
    # A negative stride or pool size gave an empty output without a word; a negative depth a bare
    # NumPy error about negative dimensions.
    with pytest.raises(ValueError, match=f"^Argument '{name}' must be {shown}$"):
        build()
    with pytest.raises(TypeError, match="Argument 'method'"):
        QuantumPoolingLayer(2, None)
