import logging
import os
import tracemalloc

import cirq
import numpy as np
import pytest

from orvessa.backends import _simulator_runs, qsim_backend
from orvessa.backends.qsim_backend import QsimBackend, create_qsim_backend
from orvessa.core import GateType, UnifiedCircuit
from support import circuits

MODULE = "orvessa.backends.qsim_backend"

CORES = len(os.sched_getaffinity(0))


@pytest.mark.parametrize(
    ("num_threads", "threads", "shown"),
    [(None, CORES, "auto"), (0, CORES, "auto"), (4, 4, "4")],
)
def test_thread_counts(logs, num_threads, threads, shown):
    backend = QsimBackend(num_threads=num_threads)
    assert backend.qsim_options.cpu_threads == threads and backend.num_threads == num_threads
    assert logs.messages() == [f"qsim CPU simulator initialized (threads={shown})"]
    # One shot with the kit's own "choose for me" (0) would end the process here.
    result = backend.execute(UnifiedCircuit(1).add_gate(GateType.X, 0), shots=1)
    assert result.counts == {"1": 1} and result.metadata["num_threads"] == num_threads


def test_factory_builds_a_quiet_backend():
    backend = create_qsim_backend(num_threads=2)
    assert (backend.verbosity, backend.qsim_options.cpu_threads, backend.use_gpu) == (0, 2, False)


def test_negative_thread_counts_are_refused():
    with pytest.raises(ValueError, match="num_threads must be at least 0, got: -1"):
        QsimBackend(num_threads=-1)


def test_a_refused_gpu_falls_back_to_the_cpu(logs):
    backend = QsimBackend(num_threads=2, use_gpu=True)
    (warning,) = logs.messages()
    assert warning.startswith("GPU initialization failed: ") and warning.endswith(", falling back to CPU")
    assert backend.use_gpu is False and backend.qsim_options.use_gpu is False
    assert backend.qsim_options.cpu_threads == 2
    assert backend.execute(UnifiedCircuit(1).add_gate(GateType.H, 0), 10).metadata["use_gpu"] is False


def test_the_gpu_is_asked_for_through_the_options(monkeypatch, logs):
    made = []

    class Simulator:
        def __init__(self, qsim_options=None, **kwargs):
            made.append((qsim_options, kwargs))

    monkeypatch.setattr(qsim_backend.qsimcirq, "QSimSimulator", Simulator)
    backend = QsimBackend(use_gpu=True)
    ((options, extra),) = made
    assert options.use_gpu is True and extra == {} and backend.use_gpu is True
    assert logs.messages() == ["qsim GPU simulator initialized"]
    assert backend.get_capabilities().max_qubits == 30


@pytest.mark.parametrize(
    ("gates", "keys", "width"),
    [
        ([(GateType.H, 0), (GateType.X, 2)], {"01", "11"}, 2),
        ([(GateType.X, 1)], {"1"}, 1),
    ],
)
def test_only_qubits_that_carry_gates_are_measured(gates, keys, width):
    circuit = UnifiedCircuit(3)
    for kind, qubit in gates:
        circuit.add_gate(kind, qubit)
    result = QsimBackend(num_threads=2).execute(circuit, 200)
    assert set(result.counts) == keys and result.samples.shape == (200, width)
    assert result.metadata == {
        "backend": "qsim",
        "shots": 200,
        "num_qubits": width,
        "num_threads": 2,
        "use_gpu": False,
    }


def test_a_circuit_without_gates_has_one_outcome_of_no_characters():
    result = QsimBackend(num_threads=2).execute(UnifiedCircuit(2), 5)
    assert result.counts == {"": 5} and result.samples.shape == (5, 0)


class _MeasuringQsim(QsimBackend):
    """A conversion hook whose circuits already measure qubit 0 under the run's key."""

    def _unified_to_cirq(self, circuit):
        converted = super()._unified_to_cirq(circuit)
        converted.append(cirq.measure(cirq.LineQubit(0), key="result"))
        return converted


def test_a_measurement_already_present_is_kept_and_left_out_of_states():
    backend = _MeasuringQsim(num_threads=2)
    circuit = UnifiedCircuit(2).add_gate(GateType.X, 0).add_gate(GateType.H, 1)
    result = backend.execute(circuit, 50)
    assert result.counts == {"1": 50} and result.samples.shape == (50, 1)
    state = backend.get_state_vector(circuit)
    np.testing.assert_allclose(state, [0, 0, 2**-0.5, 2**-0.5], atol=1e-6)


def test_states_cover_every_qubit_in_single_precision():
    backend = QsimBackend(num_threads=2)
    state = backend.get_state_vector(UnifiedCircuit(3).add_gate(GateType.X, 1))
    assert state.dtype == np.complex64 and np.flatnonzero(state).tolist() == [2]
    assert backend.compute_expectation(UnifiedCircuit(2).add_gate(GateType.X, 0), "Z") == -1.0
    assert backend.get_state_vector(UnifiedCircuit(2)).tolist() == [1, 0, 0, 0]


@pytest.mark.parametrize("seed", range(2))
def test_ionq_native_and_three_qubit_kinds_match_numpy(seed):
    circuit = circuits.random_circuit(seed, n_qubits=3, n_gates=20)
    circuit.add_gate(GateType.CCX, [2, 0, 1]).add_gate(GateType.CSWAP, [1, 2, 0]).add_gate(
        GateType.MS, [0, 2]
    )
    state = QsimBackend(num_threads=2).get_state_vector(circuit)
    reference = circuits.reference_state(circuit)
    anchor = np.argmax(np.abs(reference))
    phase = state[anchor] / reference[anchor]  # kinds are fixed up to a global phase
    assert abs(abs(phase) - 1) < 1e-5 and np.allclose(state, phase * reference, atol=1e-5)


def test_symbolic_native_kinds_run_once_bound():
    circuit = UnifiedCircuit(3).add_gate(GateType.H, 0).add_gate(GateType.RY, 2, parameters={"angle": 0.4})
    circuit.add_gate(GateType.MS, [0, 1], parameters={"angle": "a"}).add_gate(
        GateType.GPI, 2, parameters={"phi": "b"}
    )
    circuit.add_gate(GateType.GPI2, 1, parameters={"phi": "a"}).add_gate(
        GateType.MS, [2, 0], parameters={"angle": "b"}
    )
    values = {"a": 0.37, "b": -1.21}
    numbers = circuits.build(
        3, (GateType.H, 0), (GateType.RY, 2, {"angle": 0.4}), (GateType.MS, [0, 1], {"angle": 0.37}),
        (GateType.GPI, 2, {"phi": -1.21}), (GateType.GPI2, 1, {"phi": 0.37}), (GateType.MS, [2, 0], {"angle": -1.21}),
    )  # fmt: skip
    reference = circuits.reference_state(numbers)
    backend = QsimBackend(num_threads=2)
    state = backend.get_state_vector(circuit.bind_parameters(values))
    anchor = np.argmax(np.abs(reference))
    phase = state[anchor] / reference[anchor]  # kinds are fixed up to a global phase
    assert abs(abs(phase) - 1) < 1e-5 and np.allclose(state, phase * reference, atol=1e-5)
    result = backend.execute(circuit, shots=64, parameters=values)
    assert sum(result.counts.values()) == 64


def test_only_z_is_an_observable_and_a_closed_backend_says_so_first():
    backend = QsimBackend(num_threads=2)
    circuit = UnifiedCircuit(1).add_gate(GateType.H, 0)
    with pytest.raises(NotImplementedError, match="^Observable type <class 'str'> not yet supported$"):
        backend.compute_expectation(circuit, "X")
    backend.close()
    with pytest.raises(RuntimeError, match="^QsimBackend not initialized$"):
        backend.compute_expectation(circuit, "X")


def test_z_expectation_needs_no_dense_operator():
    circuit = UnifiedCircuit(12)
    for qubit in range(12):
        circuit.add_gate(GateType.RY, qubit, parameters={"angle": 0.1 * (qubit + 1)})
    backend = QsimBackend(num_threads=2)
    tracemalloc.start()
    try:
        value = backend.compute_expectation(circuit, "Z")
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert value == pytest.approx(np.cos(0.1), abs=1e-5)
    # The state is 32 KiB; a dense 4096 x 4096 operator alone would be 256 MiB.
    assert peak < 4 * 2**20


def test_a_failing_simulator_run_is_logged_once(monkeypatch, logs):
    backend = QsimBackend(num_threads=2)

    def refuse(circuit, repetitions):
        raise RuntimeError("qsim refused")

    monkeypatch.setattr(backend.simulator, "run", refuse)
    with pytest.raises(RuntimeError, match="qsim refused"):
        backend.execute(UnifiedCircuit(1).add_gate(GateType.H, 0), 10)
    assert logs.messages(logging.ERROR) == ["qsim execution failed: qsim refused"]


# -- states that cannot be allocated --------------------------------------------------------------


def unreachable_backend():
    backend = QsimBackend(num_threads=2)

    def reached(*args, **kwargs):
        raise AssertionError("the kit was reached")

    backend.simulator = type("Unreachable", (), {"run": reached, "simulate": reached})()
    return backend


def busy_circuit(n_qubits):
    """H on every qubit, so qsim simulates them all."""
    circuit = UnifiedCircuit(n_qubits)
    for qubit in range(n_qubits):
        circuit.add_gate(GateType.H, qubit)
    return circuit


STATE_CALLS = [
    lambda b, c: b.execute(c, 10),
    lambda b, c: b.get_state_vector(c),
    lambda b, c: b.compute_expectation(c, "Z"),
]


@pytest.mark.parametrize("call", STATE_CALLS)
@pytest.mark.parametrize("n_qubits", [31, 38])
def test_circuits_wider_than_the_qubit_limit_are_refused_before_the_kit(call, n_qubits):
    with pytest.raises(ValueError, match=rf"^qsim simulates at most 30 qubits; this state has {n_qubits}"):
        call(unreachable_backend(), busy_circuit(n_qubits))


@pytest.mark.parametrize("call", STATE_CALLS)
def test_states_larger_than_the_memory_left_are_refused_before_the_kit(monkeypatch, call):
    monkeypatch.setattr(_simulator_runs, "available_memory", lambda: 3 << 20)  # 3 MiB
    # 2^19 single-precision amplitudes take 4 MiB.
    with pytest.raises(
        MemoryError, match=r"^a 19-qubit qsim state needs 4\.0 MiB; 3\.0 MiB of memory is left"
    ):
        call(unreachable_backend(), busy_circuit(19))
    state = QsimBackend(num_threads=2).get_state_vector(busy_circuit(18))  # 2 MiB fits
    assert np.allclose(state, np.full(1 << 18, 2**-9), atol=1e-6)


def test_idle_qubits_take_no_memory_in_sampled_runs(monkeypatch):
    monkeypatch.setattr(_simulator_runs, "available_memory", lambda: 3 << 20)
    circuit = UnifiedCircuit(40).add_gate(GateType.X, 39)  # qsim samples the one qubit that acts
    assert QsimBackend(num_threads=2).execute(circuit, 5).counts == {"1": 5}


def test_memory_left_is_a_positive_byte_count():
    left = _simulator_runs.available_memory()
    assert left is None or 0 < left <= os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
