import math

import numpy as np
import pytest

from orvessa.core import GateType, UnifiedCircuit
from orvessa.profiling import circuit_profiler as module
from orvessa.profiling.circuit_profiler import CircuitProfile, CircuitProfiler, GateProfile, profile_circuit
from support.perf_clock import PerfClock


@pytest.fixture
def clock(monkeypatch):
    fake = PerfClock()
    monkeypatch.setattr(module, "time", fake)
    return fake


def h_cnot_h():
    return UnifiedCircuit(2).add_gate(GateType.H, 0).add_gate(GateType.CNOT, [0, 1]).add_gate(GateType.H, 1)


def test_profile_without_a_function_pauses_a_microsecond_per_gate(clock):
    profiler = CircuitProfiler()
    circuit = h_cnot_h()
    profile = profiler.profile_circuit(circuit)
    assert clock.pauses == [1e-6] * 3
    assert list(profile.gate_counts.items()) == [(GateType.H, 2), (GateType.CNOT, 1)]
    assert [p.position for p in profile.gate_profiles] == [0, 1, 2]
    assert [p.execution_time for p in profile.gate_profiles] == pytest.approx([1e-6] * 3)
    assert profile.gate_profiles[1].targets is circuit.gates[1].targets
    assert (profile.n_qubits, profile.n_gates, profile.depth) == (2, 3, 3)
    assert profile.total_time == pytest.approx(3e-6)
    assert profile.avg_gate_time == profile.total_time / 3
    assert profiler.profiles == [profile]


def test_profile_times_each_call_of_the_function(clock):
    seen = []
    durations = iter([0.5, 0.25, 0.125])

    def execute(gate):
        seen.append(gate)
        clock.now += next(durations)
        return "ignored"

    circuit = h_cnot_h()
    profile = profile_circuit(circuit, execute)
    assert seen == circuit.gates and all(a is b for a, b in zip(seen, circuit.gates))
    assert [p.execution_time for p in profile.gate_profiles] == [0.5, 0.25, 0.125]
    assert profile.total_time == 0.875
    assert clock.pauses == []


def test_an_empty_circuit():
    profile = CircuitProfiler().profile_circuit(UnifiedCircuit(3))
    assert (profile.gate_profiles, profile.gate_counts, profile.n_gates, profile.avg_gate_time) == (
        [],
        {},
        0,
        0.0,
    )
    assert profile.total_time >= 0
    summary = CircuitProfiler().get_summary(profile)
    assert (summary["min_gate_time"], summary["max_gate_time"], summary["std_gate_time"]) == (0.0, 0.0, 0.0)
    assert summary["time_per_gate"] == 0.0


def test_a_failing_function_records_nothing():
    profiler = CircuitProfiler()
    calls = []

    def execute(gate):
        calls.append(gate)
        if len(calls) == 2:
            raise RuntimeError("gate failed")

    with pytest.raises(RuntimeError, match="gate failed"):
        profiler.profile_circuit(h_cnot_h(), execute)
    assert profiler.profiles == []


def made(times, total=1.0, kinds=None):
    kinds = kinds or [GateType.H] * len(times)
    gates = [GateProfile(kind, [0], t, i) for i, (kind, t) in enumerate(zip(kinds, times))]
    return CircuitProfile(
        n_qubits=2, n_gates=len(gates), depth=len(gates), total_time=total, gate_profiles=gates
    )


def test_average_is_derived_from_the_gate_profiles():
    assert made([0.1, 0.2], total=1.0).avg_gate_time == 0.5
    assert CircuitProfile(1, 5, 5, 2.0, avg_gate_time=0.7).avg_gate_time == 0.7
    assert made([0.1], total=1.0) == made([0.1], total=1.0)


def test_bottlenecks():
    profile = made([0.1, 0.5, 0.2, 0.5])
    profiler = CircuitProfiler()
    bottlenecks = profiler.get_bottlenecks(profile)
    assert [b.position for b in bottlenecks] == [1, 3, 2]
    assert bottlenecks[0] is profile.gate_profiles[1]
    assert [b.position for b in profiler.get_bottlenecks(made([0.0, 0.1, 0.3]), 0)] == [2, 1]
    assert profiler.get_bottlenecks(profile, 0.45) == [profile.gate_profiles[1], profile.gate_profiles[3]]
    with pytest.raises(TypeError, match="Argument 'threshold'"):
        profiler.get_bottlenecks(profile, "0.1")


def test_time_distribution():
    profile = made([0.1, 0.25, 0.5], kinds=[GateType.X, GateType.CZ, GateType.X])
    distribution = CircuitProfiler().get_gate_time_distribution(profile)
    assert list(distribution.items()) == [(GateType.X, pytest.approx(0.6)), (GateType.CZ, 0.25)]
    assert CircuitProfiler().get_gate_time_distribution(made([])) == {}


@pytest.mark.parametrize(
    ("first", "second", "ratio", "speedup"),
    [(0.0, 2.0, math.inf, 0.0), (2.0, 1.0, 0.5, 2.0), (1.0, 0.0, 0.0, math.inf)],
)
def test_compare_profiles(first, second, ratio, speedup):
    a = CircuitProfile(2, 3, 2, first)
    b = CircuitProfile(2, 5, 4, second)
    assert CircuitProfiler().compare_profiles(a, b) == {
        "time_diff": second - first,
        "time_ratio": ratio,
        "gate_count_diff": 2,
        "depth_diff": 2,
        "speedup": speedup,
    }


def test_summary():
    profile = made([0.1, 0.5, 0.2, 0.5], total=2.0)
    summary = CircuitProfiler().get_summary(profile)
    assert list(summary) == [
        "n_qubits", "n_gates", "depth", "total_time", "avg_gate_time", "min_gate_time", "max_gate_time",
        "std_gate_time", "gate_counts", "time_per_qubit", "time_per_gate",
    ]  # fmt: skip
    assert summary["avg_gate_time"] == 0.5
    assert (summary["min_gate_time"], summary["max_gate_time"]) == (0.1, 0.5)
    assert summary["std_gate_time"] == pytest.approx(np.std([0.1, 0.5, 0.2, 0.5]))
    assert summary["gate_counts"] is profile.gate_counts
    assert (summary["time_per_qubit"], summary["time_per_gate"]) == (1.0, 0.5)
    assert CircuitProfiler().get_summary(CircuitProfile(0, 0, 0, 1.0))["time_per_qubit"] == 0.0
