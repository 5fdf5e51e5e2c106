import importlib
import sys

import numpy as np
import pytest
import tensorflow as tf

import orvessa.tensorflow
from orvessa.core import GateType, UnifiedCircuit
from orvessa.tensorflow import circuit_executor
from orvessa.tensorflow.circuit_executor import (
    TensorFlowCircuitExecutor,
    circuit_to_tensor,
    tensor_to_circuit,
)


def known_state_circuit():
    """Eigenstates: qubit 0 in |1> (<Z> = -1), qubit 1 in |+> (<X> = 1), qubit 2 in |+i> (<Y> = 1)."""
    circuit = UnifiedCircuit(3)
    circuit.add_gate(GateType.X, [0])
    circuit.add_gate(GateType.H, [1])
    circuit.add_gate(GateType.RX, [2], parameters={"angle": -np.pi / 2})
    return circuit


def rotation(angle, n_qubits=2):
    circuit = UnifiedCircuit(n_qubits)
    circuit.add_gate(GateType.RY, [0], parameters={"angle": angle})
    return circuit


@pytest.fixture(scope="module")
def executor():
    return TensorFlowCircuitExecutor()


@pytest.fixture
def fresh(executor):
    executor.clear_cache()
    executor.cache_circuits = True
    return executor


def test_defaults_and_argument_kinds(executor):
    assert (executor.backend_name, executor.shots, executor.cache_circuits) == ("qsim", 1000, True)
    assert type(executor.backend).__name__ == "QsimBackend"
    assert TensorFlowCircuitExecutor(shots=1000.7, cache_circuits=0).shots == 1000
    with pytest.raises(TypeError, match="'shots'"):
        TensorFlowCircuitExecutor(shots="many")
    with pytest.raises(TypeError, match="'backend'"):
        TensorFlowCircuitExecutor(backend=None)
    with pytest.raises(ValueError, match="^Unknown backend: ibm. Available backends: qsim, lightning$"):
        TensorFlowCircuitExecutor(backend="ibm")


@pytest.mark.parametrize("backend", ["qsim", "lightning"])
def test_values_are_measured_in_each_basis(backend):
    executor = TensorFlowCircuitExecutor(backend=backend, shots=200)
    values = executor._execute_batch_python([known_state_circuit()], ["Z", "X", "Y"])
    np.testing.assert_array_equal(values, [[-1.0, 1.0, 1.0]])
    assert values.dtype == np.float32
    all_z = executor._execute_batch_python([known_state_circuit()])[0]
    assert all_z[0] == -1.0 and np.all(np.abs(all_z[1:]) < 0.3)  # <Z> of |+> and |+i> is 0


def test_sampled_values_follow_the_state(fresh):
    fresh.shots = 4000
    values = fresh._execute_batch_python([rotation(1.0), rotation(2.5)], ["Z", "X"])
    np.testing.assert_allclose(values[:, 0], [np.cos(1.0), np.cos(2.5)], atol=0.06)
    np.testing.assert_allclose(values[:, 1], [0.0, 0.0], atol=0.06)  # qubit 1 is |0>: <X> = 0
    fresh.shots = 1000


@pytest.mark.parametrize("backend", ["qsim", "lightning"])
def test_idle_qubits_read_plus_one_and_other_names_zero(backend):
    executor = TensorFlowCircuitExecutor(backend=backend, shots=100)
    circuit = rotation(np.pi, n_qubits=4)  # qsim measures qubit 0 only, Lightning all four
    values = executor._execute_batch_python([circuit], ["Z", "Z", "I", "z"])
    np.testing.assert_array_equal(values, [[-1.0, 1.0, 0.0, 0.0]])
    np.testing.assert_array_equal(executor._execute_batch_python([circuit], ["Z"]), [[-1.0, 0.0, 0.0, 0.0]])
    np.testing.assert_array_equal(
        executor._execute_batch_python([circuit], ["Z"] * 6), [[-1.0, 1.0, 1.0, 1.0]]
    )


def test_cache_keys_cover_the_whole_circuit(fresh, monkeypatch):
    compiled = []
    original = TensorFlowCircuitExecutor._compile_circuit
    monkeypatch.setattr(
        TensorFlowCircuitExecutor, "_compile_circuit", lambda self, c: compiled.append(c) or original(self, c)
    )
    first, second = rotation(0.4), rotation(2.0)  # same width, gate count and depth
    assert fresh._hash_circuit(first) != fresh._hash_circuit(second)
    assert fresh._hash_circuit(first) == fresh._hash_circuit(rotation(0.4))
    values = fresh._execute_batch_python([first, second, rotation(0.4)])
    assert len(compiled) == 2 and fresh.get_cache_stats() == {"cached_circuits": 2, "cache_enabled": True}
    assert values[0, 0] > 0.7 and values[1, 0] < -0.2
    fresh.clear_cache()
    assert fresh.get_cache_stats()["cached_circuits"] == 0
    fresh._execute_batch_python([first])
    assert len(compiled) == 3
    fresh.cache_circuits = False
    fresh._execute_batch_python([first, first])
    assert len(compiled) == 5 and fresh.get_cache_stats() == {"cached_circuits": 1, "cache_enabled": False}


def test_batch_edges(fresh):
    empty = fresh._execute_batch_python([])
    assert empty.shape == (0,) and empty.dtype == np.float32
    with pytest.raises(TypeError, match="'circuits'"):
        fresh._execute_batch_python((rotation(0.1),))
    with pytest.raises(TypeError, match="'observables'"):
        fresh._execute_batch_python([rotation(0.1)], ("Z",))
    with pytest.raises(ValueError):
        fresh._execute_batch_python([rotation(0.1, 2), rotation(0.1, 3)])


def test_execute_batch_reads_circuits_at_call_time_without_retracing(fresh):
    circuit = rotation(0.0, n_qubits=3)
    first = fresh.execute_batch([circuit])
    assert first.shape == (1, 3) and first.dtype == tf.float32
    np.testing.assert_array_equal(first.numpy(), [[1.0, 1.0, 1.0]])
    circuit.gates[0].parameters["angle"] = np.pi  # changed after the first call
    others = [rotation(np.pi, 3), known_state_circuit()]
    np.testing.assert_array_equal(fresh.execute_batch([circuit]).numpy(), [[-1.0, 1.0, 1.0]])
    np.testing.assert_array_equal(fresh.execute_batch(others, ["Z", "X", "Y"]).numpy()[1], [-1.0, 1.0, 1.0])
    assert fresh.execute_batch([]).shape == (0, 0)
    assert fresh._graph_function.experimental_get_tracing_count() == 1
    with pytest.raises(TypeError, match="'circuits'"):
        fresh.execute_batch((circuit,))


def test_execute_batch_inside_a_graph(fresh):
    @tf.function
    def doubled():
        return 2.0 * fresh.execute_batch([rotation(np.pi, 2)])

    np.testing.assert_array_equal(doubled().numpy(), [[-2.0, 2.0]])


def test_backend_failures_reach_the_caller_and_keep_the_cache():
    executor = TensorFlowCircuitExecutor(shots=10)
    executor.backend.close()
    with pytest.raises(RuntimeError, match="QsimBackend not initialized"):
        executor._execute_batch_python([rotation(0.3)])
    assert executor.get_cache_stats()["cached_circuits"] == 1
    with pytest.raises(tf.errors.OpError, match="QsimBackend not initialized"):
        executor.execute_batch([rotation(0.3)])


def test_string_tensor_round_trip():
    circuit = known_state_circuit()
    tensor = circuit_to_tensor(circuit)
    assert tensor.dtype == tf.string and tensor.shape == ()
    assert tensor.numpy().decode("utf-8") == circuit.to_json()
    assert tensor_to_circuit(tensor).to_json() == circuit.to_json()


def test_a_circuit_carried_as_a_tensor_binds_its_parameters(fresh):
    symbolic = rotation("theta", n_qubits=1)
    carried = tensor_to_circuit(circuit_to_tensor(symbolic)).bind_parameters({"theta": np.pi})
    # RY(pi) turns |0> into |1>: <Z> = -1 exactly on the state vector.
    assert fresh._execute_batch_python([carried])[0, 0] == pytest.approx(-1.0, abs=1e-6)
    saved_bound = tensor_to_circuit(circuit_to_tensor(symbolic.bind_parameters({"theta": np.pi})))
    rebound = saved_bound.bind_parameters({"theta": 0.0})
    assert fresh._execute_batch_python([rebound])[0, 0] == pytest.approx(1.0)


def test_module_loads_without_tensorflow(monkeypatch):
    monkeypatch.setitem(sys.modules, "tensorflow", None)
    monkeypatch.delitem(sys.modules, "orvessa.tensorflow.circuit_executor")
    monkeypatch.setattr(orvessa.tensorflow, "circuit_executor", circuit_executor)
    bare = importlib.import_module("orvessa.tensorflow.circuit_executor")
    assert bare.HAS_TENSORFLOW is False and bare.tf is None
    message = "^TensorFlow is required. Install with: pip install tensorflow$"
    with pytest.raises(ImportError, match=message):
        bare.TensorFlowCircuitExecutor()
    with pytest.raises(ImportError, match=message):
        bare.circuit_to_tensor(known_state_circuit())
    with pytest.raises(ImportError, match=message):
        bare.tensor_to_circuit(None)


def ry_then_rx():
    circuit = UnifiedCircuit(1)
    circuit.add_gate(GateType.RY, [0], parameters={"angle": "a"})
    circuit.add_gate(GateType.RX, [0], parameters={"angle": "b"})
    return circuit


def test_bound_parameters_run_as_constants_and_unbound_ones_are_named(fresh):
    fresh.shots = 4000
    bound = ry_then_rx().bind_parameters({"a": 0.3}).bind_parameters({"b": -0.7})
    values = fresh.execute_batch([bound]).numpy()
    np.testing.assert_allclose(values, [[np.cos(0.3) * np.cos(-0.7)]], atol=0.06)  # <Z> = cos a cos b
    fresh.shots = 1000
    partly = ry_then_rx().bind_parameters({"b": -0.7})
    for run in (fresh.execute_batch, fresh._execute_batch_python):
        with pytest.raises(ValueError, match=r"^circuits\[1\] has unbound parameter\(s\) 'a'"):
            run([bound, partly])
