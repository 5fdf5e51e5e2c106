import asyncio
import logging

import numpy as np
import pytest

from orvessa.backends.backend_manager import MockQuantumBackend
from orvessa.backends.quantum_backend_interface import (
    CircuitBuilder,
    GateType,
    QuantumCircuit,
    QuantumGate,
    create_bell_state_circuit,
)

MODULE = "orvessa.backends.backend_manager"


def run(backend, circuit, shots=1000, **kwargs):
    return asyncio.run(backend.execute_circuit(circuit, shots, **kwargs))


def frequencies(result):
    return {key: count / result.total_shots for key, count in result.counts.items()}


def test_entangling_circuit_matches_the_stated_distribution():
    np.random.seed(7)
    result = run(MockQuantumBackend(), create_bell_state_circuit(), shots=200_000)
    freq = frequencies(result)
    for key, want in {"00": 0.5625, "11": 0.3125, "01": 0.0625, "10": 0.0625}.items():
        assert freq[key] == pytest.approx(want, abs=0.005)
    assert sum(result.counts.values()) == 200_000
    assert result.probabilities == {k: c / 200_000 for k, c in result.counts.items()}


@pytest.mark.parametrize("kind", [None, GateType.TOFFOLI])
def test_non_entangling_circuits_give_fair_bits(kind):
    np.random.seed(3)
    circuit = CircuitBuilder(3).h(0).measure(0, 1).build()
    if kind is not None:
        circuit.add_gate(QuantumGate(kind, [0, 1, 2]))
    freq = frequencies(run(MockQuantumBackend(), circuit, shots=80_000))
    assert set(freq) == {"00", "01", "10", "11"}
    assert all(abs(f - 0.25) < 0.01 for f in freq.values())


def test_per_character_bits_are_independent_and_fair():
    np.random.seed(11)
    result = run(MockQuantumBackend(), QuantumCircuit(70), shots=4000)
    keys = list(result.counts)
    assert all(len(k) == 70 for k in keys)
    bits = np.array([[c == "1" for c in k] for k in keys for _ in range(result.counts[k])])
    assert np.allclose(bits.mean(axis=0), 0.5, atol=0.05)


def test_seeding_numpy_makes_counts_reproducible():
    circuit = create_bell_state_circuit()
    np.random.seed(42)
    first = run(MockQuantumBackend(noise_level=0.3), circuit)
    np.random.seed(42)
    second = run(MockQuantumBackend(noise_level=0.3), circuit)
    assert list(first.counts.items()) == list(second.counts.items())


@pytest.mark.parametrize(
    ("circuit", "width"),
    [
        (QuantumCircuit(3), 3),
        (CircuitBuilder(5).measure(0, 0, 2).build(), 2),
        (QuantumCircuit(0), 0),
    ],
)
def test_key_width_is_the_number_of_distinct_measured_qubits(circuit, width):
    result = run(MockQuantumBackend(), circuit, shots=50)
    assert {len(k) for k in result.counts} == {width}
    if width == 0:
        assert result.counts == {"": 50} and result.probabilities == {"": 1.0}


@pytest.mark.parametrize("shots", [0, -5])
def test_no_shots_gives_empty_maps(shots):
    result = run(MockQuantumBackend(), create_bell_state_circuit(), shots=shots)
    assert result.counts == {} and result.probabilities == {} and result.total_shots == shots


def test_noise_moves_whole_outcomes_and_keeps_the_shot_total():
    np.random.seed(5)
    circuit = QuantumCircuit(2, [QuantumGate(GateType.CNOT, [0, 1])])
    result = run(MockQuantumBackend(noise_level=10.0), circuit, shots=500)
    # Noise 10 flips every character; threshold is negative, so draws are random bits; all 4 keys.
    assert sum(result.counts.values()) == 500
    single = run(MockQuantumBackend(noise_level=0.5), QuantumCircuit(0), shots=30)
    assert single.counts == {"": 30}


def test_negative_noise_raises_the_bias_and_applies_no_flips():
    np.random.seed(9)
    circuit = QuantumCircuit(2, [QuantumGate(GateType.SWAP, [0, 1])])
    freq = frequencies(run(MockQuantumBackend(noise_level=-1.0), circuit, shots=20_000))
    assert set(freq) == {"00"}  # threshold 1.0: the first draw always wins


def test_wide_circuit_executes_but_does_not_validate():
    backend = MockQuantumBackend(max_qubits=10)
    circuit = QuantumCircuit(50)
    assert {len(k) for k in run(backend, circuit, shots=10).counts} == {50}
    assert asyncio.run(backend.validate_circuit(circuit)) is False
    assert asyncio.run(backend.validate_circuit(QuantumCircuit(10))) is True


def test_lifecycle_logging_and_execution_count(logs):
    backend = MockQuantumBackend(name="m")
    assert backend.is_available()
    first = run(backend, QuantumCircuit(1), shots=1, job_name="ignored")
    second = run(backend, QuantumCircuit(1), shots=1)
    assert logs.messages(logging.INFO) == ["Mock backend 'm' initialized"]
    assert (first.metadata, second.metadata["execution_count"]) == (
        {"backend": "m", "noise_level": 0.0, "execution_count": 1},
        2,
    )
    assert backend.get_backend_info()["executions"] == 2
    logs.clear()
    asyncio.run(backend.close())
    assert backend.is_available()
    third = run(backend, QuantumCircuit(1), shots=1)
    assert logs.messages(logging.INFO) == ["Mock backend 'm' closed", "Mock backend 'm' initialized"]
    assert third.metadata["execution_count"] == 3


def test_a_failing_read_still_counts_the_execution():
    backend = MockQuantumBackend()
    with pytest.raises(AttributeError):
        run(backend, object())
    assert backend.get_backend_info()["executions"] == 1


def test_constructor_and_shots_argument_kinds():
    backend = MockQuantumBackend("n", 12.9, 1)
    assert (backend.max_qubits, backend.noise_level) == (12, 1.0) and type(backend.noise_level) is float
    with pytest.raises(TypeError, match="Argument 'name'"):
        MockQuantumBackend(None)
    with pytest.raises(TypeError, match="Argument 'max_qubits'"):
        MockQuantumBackend("n", "10")
    with pytest.raises(
        TypeError, match=r"^Argument 'noise_level' has incorrect type \(expected float, got str\)$"
    ):
        MockQuantumBackend("n", 10, "loud")
    with pytest.raises(TypeError, match="Argument 'shots'"):
        backend.execute_circuit(QuantumCircuit(1), "100")
    for bad in (float("nan"), float("inf")):
        with pytest.raises(ValueError, match="^Argument 'shots' must be a finite number"):
            backend.execute_circuit(QuantumCircuit(1), bad)
        with pytest.raises(ValueError, match="^Argument 'max_qubits' must be a finite number"):
            MockQuantumBackend("n", bad)
    assert run(backend, QuantumCircuit(1), shots=100.9).total_shots == 100
    assert backend.estimate_cost(QuantumCircuit(1), 10**9) == 0.0


def test_capabilities_and_info():
    caps = MockQuantumBackend(max_qubits=7).get_capabilities()
    assert caps.supported_gates == list(GateType) and caps.max_shots == 100000
    assert caps.native_gate_set == [GateType.RX, GateType.RY, GateType.RZ, GateType.CNOT]
    assert caps.supports_reset and caps.supports_mid_circuit_measurement and caps.connectivity is None
    info = MockQuantumBackend("x", 7, 0.25).get_backend_info()
    assert info == {
        "name": "x",
        "type": "mock",
        "version": "1.0.0",
        "max_qubits": 7,
        "noise_level": 0.25,
        "status": "available",
        "queue_depth": 0,
        "executions": 0,
    }


def test_gathered_executions_get_rising_distinct_counts():
    backend = MockQuantumBackend()

    async def many():
        return await asyncio.gather(*(backend.execute_circuit(QuantumCircuit(1), 5) for _ in range(5)))

    results = asyncio.run(many())
    assert [r.metadata["execution_count"] for r in results] == [1, 2, 3, 4, 5]
