import math

import numpy as np
import pytest

from orvessa.core import GateType, UnifiedCircuit
from orvessa.profiling import optimization_profiler as module
from orvessa.profiling.optimization_profiler import (
    OptimizationProfiler,
    OptimizationResult,
    profile_optimization,
)
from support.perf_clock import PerfClock


def chain(n_gates, n_qubits=1):
    """``n_gates`` H gates on qubit 0 of an ``n_qubits`` circuit: depth equals the gate count."""
    circuit = UnifiedCircuit(n_qubits)
    for _ in range(n_gates):
        circuit.add_gate(GateType.H, 0)
    return circuit


def spread(n_gates, n_qubits):
    """H gates round-robin over the qubits: depth is the gate count over the width, rounded up."""
    circuit = UnifiedCircuit(n_qubits)
    for k in range(n_gates):
        circuit.add_gate(GateType.H, k % n_qubits)
    return circuit


@pytest.fixture
def clock(monkeypatch):
    fake = PerfClock()
    monkeypatch.setattr(module, "time", fake)
    return fake


@pytest.mark.parametrize(
    ("before", "after", "gate_pct", "depth_pct"),
    [
        (chain(20), chain(15), 25.0, 25.0),
        (chain(10), chain(12), -20.0, -20.0),
        (chain(3), chain(2), 33.333333333333336, 33.333333333333336),
        (UnifiedCircuit(2), chain(2), 0.0, 0.0),
        (spread(8, 4), chain(4, 4), 50.0, -100.0),
    ],
)
def test_reductions_and_percentages(before, after, gate_pct, depth_pct):
    result = OptimizationProfiler().profile_optimization(before, after)
    assert result == OptimizationResult(
        original_gates=len(before.gates),
        optimized_gates=len(after.gates),
        original_depth=before.depth,
        optimized_depth=after.depth,
        optimization_time=0.0,
        gate_reduction=len(before.gates) - len(after.gates),
        depth_reduction=before.depth - after.depth,
        gate_reduction_pct=gate_pct,
        depth_reduction_pct=depth_pct,
        preserves_functionality=True,
    )


@pytest.mark.parametrize(
    ("verify_fn", "verdict"),
    [(None, True), (lambda a, b: False, False), (lambda a, b: 1, 1), (lambda a, b: 1 / 0, False)],
)
def test_verification_verdict(verify_fn, verdict):
    profiler = OptimizationProfiler()
    result = profiler.profile_optimization(chain(2), chain(1), verify_fn)
    assert result.preserves_functionality == verdict
    assert type(result.preserves_functionality) is type(verdict)
    assert profiler.results == [result]


def test_verification_receives_both_circuits_and_interrupts_pass():
    before, after, seen = chain(2), chain(1), []
    OptimizationProfiler().profile_optimization(before, after, lambda *pair: seen.append(pair) or True)
    assert seen == [(before, after)]

    def interrupted(a, b):
        raise KeyboardInterrupt

    profiler = OptimizationProfiler()
    with pytest.raises(KeyboardInterrupt):
        profiler.profile_optimization(before, after, interrupted)
    assert profiler.results == []


def test_timing_covers_the_optimization_only(clock):
    profiler = OptimizationProfiler()
    optimize = clock.advancing(lambda c: chain(1), 0.25)
    verify = clock.advancing(lambda a, b: True, 5.0)
    result = profiler.profile_optimization_with_timing(chain(3), optimize, verify)
    assert result.optimization_time == 0.25
    assert profiler.results[0] is result and profiler.results[0].optimization_time == 0.25


def test_an_optimization_error_passes_and_records_nothing():
    profiler = OptimizationProfiler()
    with pytest.raises(RuntimeError, match="broken"):
        profiler.profile_optimization_with_timing(
            chain(1), lambda c: (_ for _ in ()).throw(RuntimeError("broken"))
        )
    assert profiler.results == []


def test_compare_optimizations():
    profiler = OptimizationProfiler()
    assert profiler.compare_optimizations(chain(4), {}) == {}
    comparison = profiler.compare_optimizations(
        chain(4), {"a": chain(3), "b": spread(3, 3), "c": chain(2, 2)}
    )
    assert list(comparison) == ["a", "b", "c", "best_gate_reduction", "best_depth_reduction"]
    assert comparison["a"] == {
        "gate_reduction": 1,
        "gate_reduction_pct": 25.0,
        "depth_reduction": 1,
        "depth_reduction_pct": 25.0,
        "final_gates": 3,
        "final_depth": 3,
        "preserves_functionality": True,
    }
    assert comparison["best_gate_reduction"] == "c"  # 50 %
    assert comparison["best_depth_reduction"] == "b"  # depth 1 of 4
    assert len(profiler.results) == 3 and all(r.preserves_functionality for r in profiler.results)


def test_compare_ties_go_to_the_first_and_best_keys_share_the_map():
    comparison = OptimizationProfiler().compare_optimizations(
        chain(4), {"best_gate_reduction": chain(3), "x": chain(2), "y": chain(2)}
    )
    assert list(comparison) == ["best_gate_reduction", "x", "y", "best_depth_reduction"]
    assert comparison["best_gate_reduction"] == "x" and comparison["best_depth_reduction"] == "x"


@pytest.mark.parametrize("optimizations", [[chain(1)], None, (("a", chain(1)),)])
def test_compare_needs_a_map(optimizations):
    profiler = OptimizationProfiler()
    with pytest.raises(TypeError, match="Argument 'optimizations'"):
        profiler.compare_optimizations(chain(2), optimizations)
    assert profiler.results == []


def test_statistics(clock):
    profiler = OptimizationProfiler()
    assert profiler.get_statistics() == {}
    profiler.profile_optimization(chain(4), chain(3))
    stats = profiler.get_statistics()
    assert (stats["min_optimization_time"], stats["max_optimization_time"]) == (0.0, 0.0)
    profiler.profile_optimization_with_timing(
        chain(4), clock.advancing(lambda c: chain(2), 0.5), lambda a, b: False
    )
    assert profiler.get_statistics() == {
        "n_optimizations": 2,
        "avg_gate_reduction_pct": 37.5,
        "avg_depth_reduction_pct": 37.5,
        "avg_optimization_time": 0.25,
        "max_gate_reduction_pct": 50.0,
        "max_depth_reduction_pct": 50.0,
        "min_optimization_time": 0.0,
        "max_optimization_time": 0.5,
        "successful_optimizations": 1,
        "failed_optimizations": 1,
    }


def test_benchmark(clock):
    profiler = OptimizationProfiler()
    profiler.profile_optimization(chain(1), chain(1))  # earlier history is not part of the benchmark
    circuits = [chain(4), chain(2), chain(5)]
    halve = clock.advancing(lambda c: chain(len(c.gates) // 2), 0.125)
    result = profiler.benchmark_optimization(circuits, halve, lambda a, b: len(a.gates) % 2 == 0)
    gate_pcts = [50.0, 50.0, 60.0]
    assert list(result) == [
        "n_circuits", "avg_gate_reduction_pct", "std_gate_reduction_pct", "avg_depth_reduction_pct",
        "std_depth_reduction_pct", "avg_time", "std_time", "total_time", "success_rate", "results",
    ]  # fmt: skip
    assert result["n_circuits"] == 3
    assert result["avg_gate_reduction_pct"] == pytest.approx(np.mean(gate_pcts))
    assert result["std_gate_reduction_pct"] == pytest.approx(np.std(gate_pcts))
    assert (result["avg_time"], result["std_time"], result["total_time"]) == (0.125, 0.0, 0.375)
    assert result["success_rate"] == pytest.approx(2 / 3)
    assert result["results"] == profiler.results[1:]


def test_an_empty_benchmark():
    result = OptimizationProfiler().benchmark_optimization([], lambda c: c)
    assert result["n_circuits"] == 0 and result["results"] == []
    means = ["avg_gate_reduction_pct", "std_gate_reduction_pct", "avg_depth_reduction_pct",
             "std_depth_reduction_pct", "avg_time", "std_time"]  # fmt: skip
    assert all(math.isnan(result[key]) for key in means)
    assert (result["total_time"], result["success_rate"]) == (0, 0.0)
    with pytest.raises(TypeError, match="Argument 'circuits'"):
        OptimizationProfiler().benchmark_optimization((chain(1),), lambda c: c)


def test_report():
    result = OptimizationProfiler().profile_optimization(chain(10), chain(12), lambda a, b: False)
    report = OptimizationProfiler().generate_report(result)
    assert report.split("\n") == [
        "=" * 60,
        "OPTIMIZATION PROFILE REPORT",
        "=" * 60,
        "Original Gates: 10",
        "Optimized Gates: 12",
        "Gate Reduction: -2 (-20.00%)",
        "",
        "Original Depth: 10",
        "Optimized Depth: 12",
        "Depth Reduction: -2 (-20.00%)",
        "",
        "Optimization Time: 0.000000 seconds",
        "Preserves Functionality: ✗ No",
        "=" * 60,
    ]
    good = profile_optimization(chain(20), chain(15))
    lines = OptimizationProfiler().generate_report(good).split("\n")
    assert lines[5] == "Gate Reduction: 5 (25.00%)" and lines[12] == "Preserves Functionality: ✓ Yes"


def test_module_function_uses_a_fresh_profiler():
    first = profile_optimization(chain(2), chain(1))
    second = profile_optimization(chain(2), chain(1))
    assert first == second and first is not second
