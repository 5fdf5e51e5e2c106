"""Before-and-after profiles of circuit optimizations: gate count, depth, time and a verdict."""

from __future__ import annotations

import math
import time
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import numpy as np

from orvessa._checks import checked
from orvessa.core import UnifiedCircuit

__all__ = ["OptimizationProfiler", "OptimizationResult", "profile_optimization"]

VerifyFn = Callable[[UnifiedCircuit, UnifiedCircuit], Any]
OptimizationFn = Callable[[UnifiedCircuit], UnifiedCircuit]

_RULE = "=" * 60


@dataclass
class OptimizationResult:
    """One optimization's effect; reductions are before minus after (negative when it grew)."""

    original_gates: int
    optimized_gates: int
    original_depth: int
    optimized_depth: int
    optimization_time: float
    gate_reduction: int
    depth_reduction: int
    gate_reduction_pct: float
    depth_reduction_pct: float
    preserves_functionality: bool


def _percent(reduction: int, base: int) -> float:
    # The reduction is scaled first: 100 * 1 / 3 gives 33.333333333333336.
    return 100 * reduction / base if base > 0 else 0.0


def _mean_std(values: list[float]) -> tuple[float, float]:
    """Mean and population standard deviation; NaN for both when there are no values."""
    if not values:
        return math.nan, math.nan
    return float(np.mean(values)), float(np.std(values))


class OptimizationProfiler:
    """Profiles optimizations and keeps every profile it makes in ``results``."""

    def __init__(self) -> None:
        self.results: list[OptimizationResult] = []

    def profile_optimization(
        self, original: UnifiedCircuit, optimized: UnifiedCircuit, verify_fn: VerifyFn | None = None
    ) -> OptimizationResult:
        gate_reduction = len(original.gates) - len(optimized.gates)
        depth_reduction = original.depth - optimized.depth
        gate_reduction_pct = _percent(gate_reduction, len(original.gates))
        depth_reduction_pct = _percent(depth_reduction, original.depth)
        verdict: Any = True
        if verify_fn:
            try:
                verdict = verify_fn(original, optimized)
            except Exception:
                # A verification that cannot run counts as a failed one.
                verdict = False
        result = OptimizationResult(
            original_gates=len(original.gates),
            optimized_gates=len(optimized.gates),
            original_depth=original.depth,
            optimized_depth=optimized.depth,
            optimization_time=0.0,
            gate_reduction=gate_reduction,
            depth_reduction=depth_reduction,
            gate_reduction_pct=gate_reduction_pct,
            depth_reduction_pct=depth_reduction_pct,
            preserves_functionality=verdict,
        )
        self.results.append(result)
        return result

    def profile_optimization_with_timing(
        self, original: UnifiedCircuit, optimization_fn: OptimizationFn, verify_fn: VerifyFn | None = None
    ) -> OptimizationResult:
        start = time.perf_counter()
        optimized = optimization_fn(original)
        elapsed = time.perf_counter() - start
        result = self.profile_optimization(original, optimized, verify_fn)
        result.optimization_time = elapsed
        return result

    @checked(optimizations=dict)
    def compare_optimizations(
        self, original: UnifiedCircuit, optimizations: dict[str, UnifiedCircuit]
    ) -> dict[str, Any]:
        comparison: dict[str, Any] = {}
        for name, circuit in optimizations.items():
            result = self.profile_optimization(original, circuit)
            comparison[name] = {
                "gate_reduction": result.gate_reduction,
                "gate_reduction_pct": result.gate_reduction_pct,
                "depth_reduction": result.depth_reduction,
                "depth_reduction_pct": result.depth_reduction_pct,
                "final_gates": result.optimized_gates,
                "final_depth": result.optimized_depth,
                "preserves_functionality": result.preserves_functionality,
            }
        if optimizations:
            entries = {name: comparison[name] for name in optimizations}
            # max keeps the first of equal values, in the map's order.
            comparison["best_gate_reduction"] = max(entries, key=lambda n: entries[n]["gate_reduction_pct"])
            comparison["best_depth_reduction"] = max(entries, key=lambda n: entries[n]["depth_reduction_pct"])
        return comparison

    def get_statistics(self) -> dict[str, Any]:
        results = self.results
        if not results:
            return {}
        gate_pcts = [r.gate_reduction_pct for r in results]
        depth_pcts = [r.depth_reduction_pct for r in results]
        times = [r.optimization_time for r in results]
        successful = sum(1 for r in results if r.preserves_functionality)
        return {
            "n_optimizations": len(results),
            "avg_gate_reduction_pct": float(np.mean(gate_pcts)),
            "avg_depth_reduction_pct": float(np.mean(depth_pcts)),
            "avg_optimization_time": float(np.mean(times)),
            "max_gate_reduction_pct": max(gate_pcts),
            "max_depth_reduction_pct": max(depth_pcts),
            "min_optimization_time": min(times),
            "max_optimization_time": max(times),
            "successful_optimizations": successful,
            "failed_optimizations": len(results) - successful,
        }

    @checked(circuits=list)
    def benchmark_optimization(
        self,
        circuits: list[UnifiedCircuit],
        optimization_fn: OptimizationFn,
        verify_fn: VerifyFn | None = None,
    ) -> dict[str, Any]:
        results = [self.profile_optimization_with_timing(c, optimization_fn, verify_fn) for c in circuits]
        gate_mean, gate_std = _mean_std([r.gate_reduction_pct for r in results])
        depth_mean, depth_std = _mean_std([r.depth_reduction_pct for r in results])
        times = [r.optimization_time for r in results]
        time_mean, time_std = _mean_std(times)
        successful = sum(1 for r in results if r.preserves_functionality)
        return {
            "n_circuits": len(circuits),
            "avg_gate_reduction_pct": gate_mean,
            "std_gate_reduction_pct": gate_std,
            "avg_depth_reduction_pct": depth_mean,
            "std_depth_reduction_pct": depth_std,
            "avg_time": time_mean,
            "std_time": time_std,
            "total_time": sum(times),
            "success_rate": successful / len(results) if results else 0.0,
            "results": results,
        }

    def generate_report(self, result: OptimizationResult) -> str:
        verdict = "✓ Yes" if result.preserves_functionality else "✗ No"
        return "\n".join(
            [
                _RULE,
                "OPTIMIZATION PROFILE REPORT",
                _RULE,
                f"Original Gates: {result.original_gates}",
                f"Optimized Gates: {result.optimized_gates}",
                f"Gate Reduction: {result.gate_reduction} ({result.gate_reduction_pct:.2f}%)",
                "",
                f"Original Depth: {result.original_depth}",
                f"Optimized Depth: {result.optimized_depth}",
                f"Depth Reduction: {result.depth_reduction} ({result.depth_reduction_pct:.2f}%)",
                "",
                f"Optimization Time: {result.optimization_time:.6f} seconds",
                f"Preserves Functionality: {verdict}",
                _RULE,
            ]
        )


def profile_optimization(
    original: UnifiedCircuit, optimized: UnifiedCircuit, verify_fn: VerifyFn | None = None
) -> OptimizationResult:
    """Profiles one optimization with a throwaway profiler."""
    return OptimizationProfiler().profile_optimization(original, optimized, verify_fn)
