"""``PerformanceMonitor``: execution, cost and latency figures per backend, as its caller reports
them, with summaries, time series, a JSON export and a console report.

The monitor runs nothing itself: whoever executed a circuit reports it with ``record_execution``.
Totals, averages, extremes and costs cover every recorded execution; latency percentiles (NumPy,
linear interpolation), the history and the throughput series cover the last ``history_size``
executions of each backend. Time stamps are local date-times without a zone (ISO 8601 text in maps
and files). The monitor takes no lock: callers sharing one between threads serialize their calls.
"""

from __future__ import annotations

import dataclasses
import json
import logging
import sys
from collections import defaultdict, deque
from dataclasses import dataclass, field
from datetime import datetime
from itertools import chain
from operator import attrgetter, itemgetter
from pathlib import Path
from typing import Any

import numpy as np

from .._atomic_write import replace_file
from .._checks import at_least, at_most, checked, finite, non_negative

logger = logging.getLogger(__name__)

__all__ = [
    "BackendMetrics",
    "CostMetrics",
    "ExecutionMetrics",
    "MetricsSummary",
    "PerformanceMonitor",
    "create_performance_monitor",
]

_MINUTE = np.timedelta64(60, "s")
# A window at least as long as every date-time span already holds all records; a longer one would
# overflow the microsecond time arithmetic.
_LONGEST_WINDOW_SECONDS = int((datetime.max - datetime.min).total_seconds())
_timestamps = attrgetter("timestamp")
_cost_entries = attrgetter("cost_over_time")


@dataclass
class ExecutionMetrics:
    """One reported execution (durations in seconds, cost in dollars)."""

    backend_name: str
    circuit_qubits: int
    circuit_gates: int
    circuit_depth: int
    shots: int
    execution_time: float
    queue_time: float = 0.0
    cost: float = 0.0
    success: bool = True
    error_message: str = ""
    timestamp: datetime = field(default_factory=datetime.now)
    metadata: dict[str, Any] = field(default_factory=dict)

    def to_dict(self) -> dict[str, Any]:
        data = dataclasses.asdict(self)
        data["timestamp"] = self.timestamp.isoformat()
        return data


@dataclass
class BackendMetrics:
    """Aggregate figures of one backend; failed executions count in every total and average."""

    backend_name: str
    total_executions: int = 0
    successful_executions: int = 0
    failed_executions: int = 0
    total_shots: int = 0
    total_cost: float = 0.0
    total_execution_time: float = 0.0
    total_queue_time: float = 0.0
    avg_execution_time: float = 0.0
    avg_queue_time: float = 0.0
    avg_cost_per_execution: float = 0.0
    min_execution_time: float = float("inf")
    max_execution_time: float = 0.0
    p50_execution_time: float = 0.0
    p95_execution_time: float = 0.0
    p99_execution_time: float = 0.0
    success_rate: float = 1.0
    throughput: float = 0.0
    first_execution: datetime | None = None
    last_execution: datetime | None = None

    def update(self, metric: ExecutionMetrics) -> None:
        self.total_executions += 1
        if metric.success:
            self.successful_executions += 1
        else:
            self.failed_executions += 1
        self.total_shots += metric.shots
        self.total_cost += metric.cost
        self.total_execution_time += metric.execution_time
        self.total_queue_time += metric.queue_time
        self.min_execution_time = min(self.min_execution_time, metric.execution_time)
        self.max_execution_time = max(self.max_execution_time, metric.execution_time)
        n = self.total_executions
        self.avg_execution_time = self.total_execution_time / n
        self.avg_queue_time = self.total_queue_time / n
        self.avg_cost_per_execution = self.total_cost / n
        self.success_rate = self.successful_executions / n
        if self.first_execution is None:
            self.first_execution = metric.timestamp
        self.last_execution = metric.timestamp
        span = (self.last_execution - self.first_execution).total_seconds()
        if span > 0:
            self.throughput = n / span


@dataclass
class CostMetrics:
    """Costs of one backend by exact qubit count, by exact shot count and over time."""

    backend_name: str
    total_cost: float = 0.0
    cost_by_circuit_size: dict[int, float] = field(default_factory=lambda: defaultdict(float))
    cost_by_shots: dict[int, float] = field(default_factory=lambda: defaultdict(float))
    cost_over_time: list[tuple[datetime, float]] = field(default_factory=list)

    @checked(cost=finite, qubits=at_least(0), shots=at_least(0))
    def add_cost(self, cost: float, qubits: int, shots: int, timestamp: datetime) -> None:
        self.total_cost += cost
        self.cost_by_circuit_size[qubits] += cost
        self.cost_by_shots[shots] += cost
        self.cost_over_time.append((timestamp, cost))


def _backend_map(metrics: BackendMetrics) -> dict[str, Any]:
    data = dataclasses.asdict(metrics)
    for key in ("first_execution", "last_execution"):
        if data[key] is not None:
            data[key] = data[key].isoformat()
    return data


@dataclass
class MetricsSummary:
    total_backends: int
    total_executions: int
    total_successful: int
    total_failed: int
    total_cost: float
    total_shots: int
    overall_success_rate: float
    avg_execution_time: float
    total_execution_time: float
    backends: dict[str, BackendMetrics]
    start_time: datetime
    end_time: datetime

    def to_dict(self) -> dict[str, Any]:
        return {
            "total_backends": self.total_backends,
            "total_executions": self.total_executions,
            "total_successful": self.total_successful,
            "total_failed": self.total_failed,
            "total_cost": self.total_cost,
            "total_shots": self.total_shots,
            "overall_success_rate": self.overall_success_rate,
            "avg_execution_time": self.avg_execution_time,
            "total_execution_time": self.total_execution_time,
            "start_time": self.start_time.isoformat(),
            "end_time": self.end_time.isoformat(),
            "backends": {name: _backend_map(metrics) for name, metrics in self.backends.items()},
        }


def _percent(value: float) -> str:
    return f"{value * 100:.2f}%"


class PerformanceMonitor:
    """Per-backend execution figures; windows hold at most ``history_size`` entries each."""

    @checked(history_size=int, enable_detailed_logging=bool)
    def __init__(self, history_size: int = 10000, enable_detailed_logging: bool = False) -> None:
        if history_size < 0:
            raise ValueError(f"history_size must be at least 0, got: {history_size}")
        # A bounded window holds at most sys.maxsize entries: refused here, not at the first record.
        at_most(history_size, "history_size", sys.maxsize)
        self.history_size = history_size
        self.enable_detailed_logging = enable_detailed_logging
        self.backend_metrics: dict[str, BackendMetrics] = {}
        self.cost_metrics: dict[str, CostMetrics] = {}
        capacity = history_size
        self.execution_history: defaultdict[str, deque[ExecutionMetrics]] = defaultdict(
            lambda: deque(maxlen=capacity)
        )
        self.latency_history: defaultdict[str, deque[float]] = defaultdict(lambda: deque(maxlen=capacity))
        self.start_time = datetime.now()
        self.total_executions = 0
        logger.info(f"PerformanceMonitor initialized (history_size={history_size})")

    @checked(
        backend_name=str,
        circuit_qubits=at_least(0),
        circuit_gates=at_least(0),
        circuit_depth=at_least(0),
        shots=at_least(0),
        execution_time=non_negative,
        queue_time=non_negative,
        cost=finite,
        success=bool,
        error_message=str,
        metadata=(dict, None),
    )
    def record_execution(
        self,
        backend_name: str,
        circuit_qubits: int,
        circuit_gates: int,
        circuit_depth: int,
        shots: int,
        execution_time: float,
        queue_time: float = 0.0,
        cost: float = 0.0,
        success: bool = True,
        error_message: str = "",
        metadata: dict[str, Any] | None = None,
    ) -> None:
        record = ExecutionMetrics(
            backend_name=backend_name,
            circuit_qubits=circuit_qubits,
            circuit_gates=circuit_gates,
            circuit_depth=circuit_depth,
            shots=shots,
            execution_time=execution_time,
            queue_time=queue_time,
            cost=cost,
            success=success,
            error_message=error_message,
            metadata=metadata if metadata else {},
        )
        if backend_name not in self.backend_metrics:
            self.backend_metrics[backend_name] = BackendMetrics(backend_name)
            self.cost_metrics[backend_name] = CostMetrics(backend_name)
        self.backend_metrics[backend_name].update(record)
        if cost > 0:
            self.cost_metrics[backend_name].add_cost(cost, circuit_qubits, shots, record.timestamp)
        self.execution_history[backend_name].append(record)
        self.latency_history[backend_name].append(execution_time)
        self._update_percentiles(backend_name)
        self.total_executions += 1
        if self.enable_detailed_logging:
            status = "SUCCESS" if success else "FAILED"
            logger.info(
                f"[{backend_name}] {status} - qubits={circuit_qubits}, gates={circuit_gates}, "
                f"shots={shots}, time={execution_time:.3f}s, cost=${cost:.4f}"
            )

    @checked(backend_name=str)
    def _update_percentiles(self, backend_name: str) -> None:
        window = self.latency_history[backend_name]
        if not window:
            return
        samples = np.fromiter(window, dtype=np.float64, count=len(window))
        p50, p95, p99 = np.percentile(samples, [50, 95, 99]).tolist()
        metrics = self.backend_metrics[backend_name]
        metrics.p50_execution_time = p50
        metrics.p95_execution_time = p95
        metrics.p99_execution_time = p99

    # Queries

    @checked(backend_name=str)
    def get_backend_metrics(self, backend_name: str) -> BackendMetrics | None:
        return self.backend_metrics.get(backend_name)

    @checked(backend_name=str)
    def get_cost_metrics(self, backend_name: str) -> CostMetrics | None:
        return self.cost_metrics.get(backend_name)

    @checked(backend_name=str, limit=(int, None))
    def get_execution_history(self, backend_name: str, limit: int | None = None) -> list[ExecutionMetrics]:
        """The retained records, newest first; a positive ``limit`` keeps that many, a negative one
        drops that many of the oldest."""
        records = list(self.execution_history.get(backend_name, ()))
        records.reverse()
        return records[:limit] if limit else records

    @checked(backend_names=(list, None))
    def get_summary(self, backend_names: list[str] | None = None) -> MetricsSummary:
        names = backend_names if backend_names else list(self.backend_metrics)
        executions = successful = failed = shots = 0
        cost = execution_time = 0.0
        backends: dict[str, BackendMetrics] = {}
        for name in names:
            metrics = self.backend_metrics.get(name)
            if metrics is None:
                continue
            backends[name] = metrics
            executions += metrics.total_executions
            successful += metrics.successful_executions
            failed += metrics.failed_executions
            cost += metrics.total_cost
            shots += metrics.total_shots
            execution_time += metrics.total_execution_time
        return MetricsSummary(
            total_backends=len(backends),
            total_executions=executions,
            total_successful=successful,
            total_failed=failed,
            total_cost=cost,
            total_shots=shots,
            overall_success_rate=successful / executions if executions > 0 else 0.0,
            avg_execution_time=execution_time / executions if executions > 0 else 0.0,
            total_execution_time=execution_time,
            backends=backends,
            start_time=self.start_time,
            end_time=datetime.now(),
        )

    @checked(backend_name=str, window_seconds=int)
    def get_throughput_over_time(
        self, backend_name: str, window_seconds: int = 60
    ) -> list[tuple[datetime, float]]:
        """(window start, executions per second): windows of ``window_seconds`` starting every 60 s
        from the oldest retained record up to the latest, each counting every retained record."""
        at_most(window_seconds, "window_seconds", _LONGEST_WINDOW_SECONDS)
        window = self.execution_history.get(backend_name)
        if not window:
            return []
        stamps = np.array(list(map(_timestamps, window)), dtype="datetime64[us]")
        first, last = stamps[0], stamps[-1]
        if last < first:
            return []
        n_points = int((last - first) // _MINUTE) + 1
        starts = first + np.arange(n_points) * _MINUTE
        if window_seconds > 0:
            ordered = np.sort(stamps)
            begin = np.searchsorted(ordered, starts, side="left")
            end = np.searchsorted(ordered, starts + np.timedelta64(window_seconds, "s"), side="left")
            rates = ((end - begin) / float(window_seconds)).tolist()
        else:
            rates = [0.0] * n_points
        return list(zip(starts.tolist(), rates))

    @checked(backend_name=(str, None))
    def get_cost_over_time(self, backend_name: str | None = None) -> list[tuple[datetime, float]]:
        """(time stamp, cumulative cost) of the cost entries of one backend, or of all backends
        merged in time order (equal time stamps in backend order)."""
        if backend_name:
            costs = self.cost_metrics.get(backend_name)
            entries = costs.cost_over_time if costs is not None else []
        else:
            joined = chain.from_iterable(map(_cost_entries, self.cost_metrics.values()))
            entries = sorted(joined, key=itemgetter(0))
        if not entries:
            return []
        running = np.cumsum(np.fromiter(map(itemgetter(1), entries), dtype=np.float64, count=len(entries)))
        return list(zip(map(itemgetter(0), entries), running.tolist()))

    @checked(filepath=str, include_history=bool)
    def export_to_json(self, filepath: str, include_history: bool = False) -> None:
        """Writes the summary of all backends (and the retained records) as indented JSON. The file
        is replaced whole: a failed export leaves the old file and no temporary file."""
        data = self.get_summary().to_dict()
        if include_history:
            data["history"] = {
                name: [record.to_dict() for record in records]
                for name, records in self.execution_history.items()
            }
        text = json.dumps(data, indent=2)
        replace_file(Path(filepath), lambda path: path.write_text(text, encoding="ascii"))
        logger.info(f"Metrics exported to {filepath}")

    @checked(backend_names=(list, None))
    def print_summary(self, backend_names: list[str] | None = None) -> None:
        summary = self.get_summary(backend_names)
        lines = [
            "",
            "=" * 80,
            "PERFORMANCE SUMMARY",
            "=" * 80,
            f"Time Period: {summary.start_time} to {summary.end_time}",
            f"Total Backends: {summary.total_backends}",
            f"Total Executions: {summary.total_executions}",
            f"  Successful: {summary.total_successful}",
            f"  Failed: {summary.total_failed}",
            f"Success Rate: {_percent(summary.overall_success_rate)}",
            f"Total Cost: ${summary.total_cost:.4f}",
            f"Total Shots: {summary.total_shots:,}",
            f"Avg Execution Time: {summary.avg_execution_time:.3f}s",
            f"Total Execution Time: {summary.total_execution_time:.2f}s",
            "",
            "-" * 80,
            "PER-BACKEND METRICS",
            "-" * 80,
        ]
        for name, metrics in summary.backends.items():
            lines += [
                "",
                f"{name}:",
                f"  Executions: {metrics.total_executions}",
                f"  Success Rate: {_percent(metrics.success_rate)}",
                f"  Throughput: {metrics.throughput:.2f} exec/s",
                f"  Avg Execution Time: {metrics.avg_execution_time:.3f}s",
                f"  P50/P95/P99: {metrics.p50_execution_time:.3f}s / {metrics.p95_execution_time:.3f}s / "
                f"{metrics.p99_execution_time:.3f}s",
                f"  Total Cost: ${metrics.total_cost:.4f}",
                f"  Avg Cost: ${metrics.avg_cost_per_execution:.6f}",
            ]
        lines += ["", "=" * 80, ""]
        print("\n".join(lines))

    @checked(backend_name=(str, None))
    def reset(self, backend_name: str | None = None) -> None:
        if backend_name:
            for table in (
                self.backend_metrics,
                self.cost_metrics,
                self.execution_history,
                self.latency_history,
            ):
                table.pop(backend_name, None)
            logger.info(f"Reset metrics for backend: {backend_name}")
            return
        self.backend_metrics.clear()
        self.cost_metrics.clear()
        self.execution_history.clear()
        self.latency_history.clear()
        self.start_time = datetime.now()
        self.total_executions = 0
        logger.info("Reset all metrics")


@checked(history_size=int, enable_detailed_logging=bool)
def create_performance_monitor(
    history_size: int = 10000, enable_detailed_logging: bool = False
) -> PerformanceMonitor:
    return PerformanceMonitor(history_size=history_size, enable_detailed_logging=enable_detailed_logging)
