"""How many circuits to submit together: a batch size that follows queue depth, circuit complexity
and measured latency, and a complexity score for Cirq circuits.

Kept as designed (callers rely on these readings):

- the smoothing truncates, so toward a larger target the size rises only while the gap is at least
  1 / ``learning_rate`` and then stops short of it (2 … 11 for a queue of 20 at the defaults); a
  ``learning_rate`` above 1 overshoots the target and the result may exceed ``max_batch_size``;
- ``record_execution`` with ``latency_ms`` 0 raises ``ZeroDivisionError`` and records nothing;
- the estimator reads only ``all_qubits``, moments, operations and each operation's ``gate``: any
  other object (a ``UnifiedCircuit`` among them) or any error while reading scores 50.0;
- gate names are the text before the first "(" of the gate's text, looked up case-sensitively:
  Cirq prints rotations as "Rx(…)", "Ry(…)", "Rz(…)", so they cost the unknown-gate 5, not the
  table's 2 for "RX", "RY", "RZ".
"""

from __future__ import annotations

import time
from collections import deque
from typing import Any, Optional

import numpy as np

from orvessa._checks import checked
from orvessa._small_stats import mean

__all__ = ["AdaptiveBatchScheduler", "CircuitComplexityEstimator"]

# Queue depths below these use the small-queue and the mid-queue rules.
SMALL_QUEUE = 10
MID_QUEUE = 50
# The latency correction starts once the history holds more than this many records.
LATENCY_HISTORY_MINIMUM = 10
SLOW_FACTOR = 1.5  # average above this × target latency: shrink
FAST_FACTOR = 0.5  # average below this × target latency: grow
SHRINK = 0.8
GROW = 1.2
# How many of the newest records the recent averages of ``stats`` cover.
RECENT_RECORDS = 20

# Scores for unknown gates and for circuits that cannot be read.
UNKNOWN_GATE_COST = 5
UNREADABLE_SCORE = 50.0


class AdaptiveBatchScheduler:
    """Smoothed batch-size recommendation, learning from each recorded batch's latency."""

    @checked(
        min_batch_size=int, max_batch_size=int, target_latency_ms=float, learning_rate=float, history_size=int
    )
    def __init__(
        self,
        min_batch_size: int = 1,
        max_batch_size: int = 100,
        target_latency_ms: float = 100.0,
        learning_rate: float = 0.1,
        history_size: int = 100,
    ) -> None:
        self.min_batch_size = min_batch_size
        self.max_batch_size = max_batch_size
        self.target_latency_ms = target_latency_ms
        self.learning_rate = learning_rate
        self.history_size = history_size
        self.current_batch_size = min_batch_size
        # A negative bound is refused here by the queue itself (ValueError).
        self.history: deque[dict[str, Any]] = deque(maxlen=history_size)
        self.total_batches = 0
        self.total_circuits = 0
        self.total_time_ms: float = 0

    @checked(queue_depth=int, circuit_complexity=(float, None))
    def get_batch_size(self, queue_depth: int, circuit_complexity: Optional[float] = None) -> int:
        """The recommended size of the next batch (at least ``min_batch_size``)."""
        smallest, largest = self.min_batch_size, self.max_batch_size
        if queue_depth == 0:
            target = smallest
        elif queue_depth < SMALL_QUEUE:
            target = min(queue_depth, 2 * smallest)
        elif queue_depth < MID_QUEUE:
            target = min(queue_depth, largest // 2)
        else:
            target = min(queue_depth, largest)

        if circuit_complexity is not None:
            # A score so negative that the factor overflows reaches int() as inf: OverflowError.
            with np.errstate(over="ignore"):
                factor = np.exp(-circuit_complexity / 100)
            target = int(target * factor)

        if len(self.history) > LATENCY_HISTORY_MINIMUM:
            average = mean([record["latency_ms"] for record in self.history])
            if average > SLOW_FACTOR * self.target_latency_ms:
                target = int(target * SHRINK)
            elif average < FAST_FACTOR * self.target_latency_ms:
                target = int(target * GROW)

        target = max(smallest, min(largest, target))
        rate = self.learning_rate
        self.current_batch_size = int((1 - rate) * self.current_batch_size + rate * target)
        return int(max(self.current_batch_size, smallest))

    @checked(batch_size=int, latency_ms=float, circuit_complexity=(float, None))
    def record_execution(
        self, batch_size: int, latency_ms: float, circuit_complexity: Optional[float] = None
    ) -> None:
        """Records one executed batch (raises ZeroDivisionError for a latency of 0, recording nothing)."""
        throughput = batch_size / (latency_ms / 1000)
        self.history.append(
            {
                "batch_size": batch_size,
                "latency_ms": latency_ms,
                "circuit_complexity": circuit_complexity,
                "timestamp": time.time(),
                "throughput": throughput,
            }
        )
        self.total_batches += 1
        self.total_circuits += batch_size
        self.total_time_ms += latency_ms

    def stats(self) -> dict[str, Any]:
        """Totals, current size and recent averages (four zero-valued keys before any record)."""
        if not self.history:
            return {
                "total_batches": 0,
                "total_circuits": 0,
                "avg_throughput": 0,
                "current_batch_size": self.current_batch_size,
            }
        recent = list(self.history)[-RECENT_RECORDS:]
        total_ms = self.total_time_ms
        return {
            "total_batches": self.total_batches,
            "total_circuits": self.total_circuits,
            "total_time_sec": total_ms / 1000,
            "avg_throughput": self.total_circuits / (total_ms / 1000) if total_ms > 0 else 0,
            "current_batch_size": self.current_batch_size,
            "recent_avg_latency_ms": mean([record["latency_ms"] for record in recent]),
            "recent_avg_throughput": mean([record["throughput"] for record in recent]),
            "history_size": len(self.history),
        }

    def reset(self) -> None:
        """Back to the constructed state; the settings stay."""
        self.current_batch_size = self.min_batch_size
        self.history.clear()
        self.total_batches = 0
        self.total_circuits = 0
        self.total_time_ms = 0


class CircuitComplexityEstimator:
    """Cost of a Cirq circuit: table cost of each operation's gate × log2(qubits + 1)."""

    def __init__(self) -> None:
        self.gate_costs: dict[str, int] = {
            "X": 1,
            "Y": 1,
            "Z": 1,
            "H": 1,
            "RX": 2,
            "RY": 2,
            "RZ": 2,
            "CNOT": 10,
            "CZ": 10,
            "SWAP": 15,
            "TOFFOLI": 50,
        }

    def estimate(self, circuit: Any) -> float:
        """The complexity score; 50.0 for anything that cannot be read as a circuit of moments."""
        try:
            n_qubits = len(circuit.all_qubits())
            weighted = 0
            for moment in circuit:
                for operation in moment:
                    gate = operation.gate
                    text = gate if isinstance(gate, str) else str(gate)
                    weighted += self.gate_costs.get(text.split("(", 1)[0], UNKNOWN_GATE_COST)
            return float(weighted * np.log2(n_qubits + 1))
        except Exception:
            return UNREADABLE_SCORE
