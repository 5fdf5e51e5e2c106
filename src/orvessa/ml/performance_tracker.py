"""Training performance log: one record per batch, epoch summaries, run statistics and JSON files."""

from __future__ import annotations

import dataclasses
import json
import logging
import numbers
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np

from orvessa._atomic_write import replace_file
from orvessa._checks import at_least, checked

__all__ = ["BatchMetrics", "EpochMetrics", "PerformanceTracker"]

logger = logging.getLogger(__name__)

_BATCH_FILE = "batch_metrics.json"
_EPOCH_FILE = "epoch_metrics.json"
_STATISTICS_FILE = "statistics.json"
_SLOWEST_KEPT = 5


@dataclass
class BatchMetrics:
    """Metrics for a single batch"""

    batch_idx: int
    epoch: int
    loss: float
    gradient_norm: float
    n_circuits: int
    time_ms: float
    learning_rate: float
    timestamp: float
    cache_hit_rate: float | None = None
    method_used: str | None = None
    param_variance: float | None = None


@dataclass
class EpochMetrics:
    """Metrics for a full epoch"""

    epoch: int
    avg_loss: float
    min_loss: float
    max_loss: float
    total_time_ms: float
    total_circuits: int
    avg_gradient_norm: float
    timestamp: float
    cache_hit_rate: float | None = None


def _column(records: list[Any], field: str, dtype: type = float) -> np.ndarray:
    return np.fromiter((getattr(r, field) for r in records), dtype=dtype, count=len(records))


def _present_hit_rates(records: list[Any]) -> np.ndarray:
    return np.array([r.cache_hit_rate for r in records if r.cache_hit_rate is not None], dtype=float)


def _write_json(path: Path, make_value: Any) -> None:
    """Writes the JSON form of ``make_value()`` (computed once the file is open) over ``path``."""

    def write(tmp: Path) -> None:
        with open(tmp, "w", encoding="utf-8") as fh:
            fh.write(json.dumps(make_value(), indent=2))

    replace_file(path, write)


class PerformanceTracker:
    """Records every training batch, summarizes epochs and keeps the run's JSON log up to date."""

    @checked(log_dir=(str, None), save_interval=int)
    def __init__(self, log_dir: str | None = None, save_interval: int = 10) -> None:
        # The save test is a modulus of the record count; an interval below 1 would never save
        # (or divide by zero on every batch).
        if save_interval < 1:
            raise ValueError(f"save_interval must be at least 1 (got {save_interval})")
        self.log_dir: Path | None = Path(log_dir) if log_dir else None
        self.save_interval = save_interval
        self.batch_metrics: list[BatchMetrics] = []
        self.epoch_metrics: list[EpochMetrics] = []
        self.total_circuits_executed = 0
        self.total_time_ms = 0.0
        self.start_time = time.time()
        self.current_epoch_batches: list[BatchMetrics] = []
        if self.log_dir is not None:
            self.log_dir.mkdir(parents=True, exist_ok=True)
            logger.info("Performance metrics will be saved to: %s", self.log_dir)

    @checked(
        batch_idx=int,
        epoch=int,
        loss=numbers.Real,
        gradient_norm=numbers.Real,
        n_circuits=int,
        time_ms=numbers.Real,
        learning_rate=numbers.Real,
        cache_stats=(dict, None),
        method_used=(str, None),
    )
    def log_batch(
        self,
        batch_idx: int,
        epoch: int,
        loss: float,
        gradient_norm: float,
        n_circuits: int,
        time_ms: float,
        learning_rate: float,
        cache_stats: dict[str, Any] | None = None,
        method_used: str | None = None,
    ) -> None:
        """Records one batch; saves every ``save_interval`` records."""
        hit_rate = cache_stats.get("hit_rate") if cache_stats else None
        if hit_rate is not None:
            # Every later save averages the rates: a text here would make each of them fail.
            if not isinstance(hit_rate, numbers.Real) or isinstance(hit_rate, bool):
                raise TypeError(
                    f"cache_stats['hit_rate'] must be a number or None, got {type(hit_rate).__name__}"
                )
            hit_rate = float(hit_rate)
        record = BatchMetrics(
            batch_idx=batch_idx,
            epoch=epoch,
            loss=loss,
            gradient_norm=gradient_norm,
            n_circuits=n_circuits,
            time_ms=time_ms,
            learning_rate=learning_rate,
            timestamp=time.time(),
            cache_hit_rate=hit_rate,
            method_used=method_used,
        )
        self.batch_metrics.append(record)
        self.current_epoch_batches.append(record)
        self.total_circuits_executed += n_circuits
        self.total_time_ms += time_ms
        if len(self.batch_metrics) % self.save_interval == 0:
            self._save_metrics()
        logger.debug(
            "Batch %d epoch %d: loss=%.4f, ||∇||=%.4f, circuits=%d, time=%.2fms",
            batch_idx,
            epoch,
            loss,
            gradient_norm,
            n_circuits,
            time_ms,
        )

    @checked(epoch=int)
    def log_epoch(self, epoch: int) -> None:
        """Summarizes the batches logged since the previous epoch summary, then saves."""
        batches = self.current_epoch_batches
        if not batches:
            logger.warning("No batches recorded for epoch %d", epoch)
            return
        losses = _column(batches, "loss")
        hit_rates = _present_hit_rates(batches)
        record = EpochMetrics(
            epoch=epoch,
            avg_loss=float(losses.mean()),
            min_loss=float(losses.min()),
            max_loss=float(losses.max()),
            total_time_ms=float(_column(batches, "time_ms").sum()),
            total_circuits=sum(b.n_circuits for b in batches),
            avg_gradient_norm=float(_column(batches, "gradient_norm").mean()),
            timestamp=time.time(),
            cache_hit_rate=float(hit_rates.mean()) if hit_rates.size else None,
        )
        self.epoch_metrics.append(record)
        logger.info(
            "Epoch %d completed: avg_loss=%.4f, time=%.2fs, circuits=%d",
            epoch,
            record.avg_loss,
            record.total_time_ms / 1000,
            record.total_circuits,
        )
        batches.clear()
        self._save_metrics()

    def get_statistics(self) -> dict[str, Any]:
        """Run statistics over every recorded batch; empty when none is recorded."""
        batches = self.batch_metrics
        if not batches:
            return {}
        losses = _column(batches, "loss")
        times = _column(batches, "time_ms")
        circuits = _column(batches, "n_circuits", dtype=np.int64)
        runtime = time.time() - self.start_time
        total_circuits = self.total_circuits_executed
        stats: dict[str, Any] = {
            "total_batches": len(batches),
            "total_epochs": len(self.epoch_metrics),
            "total_circuits": total_circuits,
            "total_time_ms": self.total_time_ms,
            "total_runtime_s": runtime,
            "final_loss": batches[-1].loss,
            "min_loss": float(losses.min()),
            "max_loss": float(losses.max()),
            "avg_loss": float(losses.mean()),
            "avg_batch_time_ms": float(times.mean()),
            "total_batch_time_s": float(times.sum()) / 1000,
            "avg_circuits_per_batch": float(circuits.mean()),
            "circuits_per_second": total_circuits / runtime if runtime > 0 else 0,
            "ms_per_circuit": self.total_time_ms / total_circuits if total_circuits > 0 else 0,
        }
        hit_rates = _present_hit_rates(batches)
        if hit_rates.size:
            stats["avg_cache_hit_rate"] = float(hit_rates.mean())
        return stats

    @checked(baseline_circuits_per_batch=at_least(1))
    def estimate_speedup(self, baseline_circuits_per_batch: int = 96) -> dict[str, Any]:
        """Speed-up against a baseline circuit count per batch; empty when no batch is recorded."""
        if not self.batch_metrics:
            return {}
        baseline = baseline_circuits_per_batch
        # IEEE arithmetic on purpose: a mean of 0 circuits gives inf, a mean time of 0 gives NaN.
        with np.errstate(divide="ignore", invalid="ignore"):
            actual = np.float64(_column(self.batch_metrics, "n_circuits").mean())
            reduction = np.float64(baseline) / actual
            mean_time = np.float64(_column(self.batch_metrics, "time_ms").mean())
            time_speedup = (mean_time * reduction) / mean_time
        return {
            "circuit_reduction_factor": float(reduction),
            "estimated_time_speedup": float(time_speedup),
            "avg_circuits_actual": float(actual),
            "avg_circuits_baseline": baseline,
            "circuits_saved_per_batch": float(baseline - actual),
        }

    def get_convergence_data(self) -> dict[str, list[Any]]:
        """Series for convergence plots, in recording order."""
        return {
            "batch_losses": [b.loss for b in self.batch_metrics],
            "batch_times": [b.time_ms for b in self.batch_metrics],
            "batch_circuits": [b.n_circuits for b in self.batch_metrics],
            "gradient_norms": [b.gradient_norm for b in self.batch_metrics],
            "epoch_avg_losses": [e.avg_loss for e in self.epoch_metrics],
            "epoch_times": [e.total_time_ms for e in self.epoch_metrics],
        }

    def identify_bottlenecks(self) -> dict[str, Any]:
        """The slowest batches and per-circuit times; empty when no batch is recorded."""
        batches = self.batch_metrics
        if not batches:
            return {}
        times = _column(batches, "time_ms")
        circuits = _column(batches, "n_circuits", dtype=np.int64)
        has_circuits = circuits > 0
        per_circuit = np.zeros_like(times)
        np.divide(times, circuits, out=per_circuit, where=has_circuits)
        # Stable ranking: equal times keep recording order.
        slowest = np.argsort(-times, kind="stable")[:_SLOWEST_KEPT]
        return {
            "slowest_batches": [
                {
                    "batch_idx": int(i),
                    "time_ms": batches[i].time_ms,
                    "circuits": batches[i].n_circuits,
                    "efficiency_ms_per_circuit": float(per_circuit[i]) if has_circuits[i] else 0,
                }
                for i in slowest
            ],
            "avg_ms_per_circuit": float(per_circuit.mean()),
            "max_ms_per_circuit": float(per_circuit.max()),
            "min_ms_per_circuit": float(per_circuit.min()),
        }

    def _save_metrics(self) -> None:
        """Rewrites the three JSON files from the complete records; failures are logged, not raised."""
        if self.log_dir is None:
            return
        try:
            _write_json(
                self.log_dir / _BATCH_FILE, lambda: [dataclasses.asdict(b) for b in self.batch_metrics]
            )
            _write_json(
                self.log_dir / _EPOCH_FILE, lambda: [dataclasses.asdict(e) for e in self.epoch_metrics]
            )
            _write_json(self.log_dir / _STATISTICS_FILE, self.get_statistics)
            logger.debug("Saved metrics to %s", self.log_dir)
        except Exception as error:
            logger.error("Error saving metrics: %s", error)

    def reset(self) -> None:
        """Forgets every record and restarts the totals and the clock; files stay until the next save."""
        self.batch_metrics.clear()
        self.epoch_metrics.clear()
        self.current_epoch_batches.clear()
        self.total_circuits_executed = 0
        self.total_time_ms = 0.0
        self.start_time = time.time()
        logger.info("Reset performance tracker")

    def __repr__(self) -> str:
        stats = self.get_statistics()
        return (
            f"PerformanceTracker(batches={stats.get('total_batches', 0)}, "
            f"epochs={stats.get('total_epochs', 0)}, circuits={stats.get('total_circuits', 0)}, "
            f"time={stats.get('total_runtime_s', 0):.1f}s)"
        )
