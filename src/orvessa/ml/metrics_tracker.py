"""Named metric series in memory: recording, statistics, comparison, export and analysis."""

from __future__ import annotations

import logging
import numbers
import time
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from orvessa._checks import at_least, checked, finite, setting

__all__ = [
    "MetricEntry",
    "MetricHistory",
    "MetricsAnalyzer",
    "MetricsTracker",
    "create_metrics_tracker",
]

logger = logging.getLogger(__name__)

_TREND_SLOPE_THRESHOLD = 0.001
_CONVERGENCE_VARIANCE_THRESHOLD = 0.001


@dataclass
class MetricEntry:
    """One metric sample."""

    name: str
    value: float
    step: int | None = None
    timestamp: float | None = None
    metadata: dict[str, Any] = field(default_factory=dict)


def _series(values: list[Any]) -> np.ndarray:
    """The values as a float array; an entry that is not a real number is a type error.

    Imported lists are adopted unchecked, so a JSON null or a numeric text may sit among them;
    a forced float conversion would quietly turn those into NaN or a number.
    """
    data = np.asarray(values)
    if data.dtype.kind in "biuf":
        return data.astype(float, copy=False)
    for value in values:
        if not isinstance(value, numbers.Real):
            raise TypeError(f"metric values must be real numbers, not {type(value).__name__}")
    return data.astype(float)


def _series_statistics(values: list[Any]) -> dict[str, Any]:
    if not values:
        return {}
    data = _series(values)
    return {
        "count": int(data.size),
        "mean": float(data.mean()),
        "std": float(data.std()),
        "min": float(data.min()),
        "max": float(data.max()),
        "median": float(np.median(data)),
        "latest": float(values[-1]),
    }


class MetricHistory:
    """The values of one named metric, each with a step and a time stamp, in recording order."""

    @checked(name=str)
    def __init__(self, name: str) -> None:
        self.name = name
        self.values: list[float] = []
        self.steps: list[int] = []
        self.timestamps: list[float] = []

    @checked(value=numbers.Real, step=(int, None), timestamp=(numbers.Real, None))
    def add(self, value: float, step: int | None = None, timestamp: float | None = None) -> None:
        self.values.append(value)
        # The default step is the entry's position.
        self.steps.append(len(self.values) - 1 if step is None else step)
        self.timestamps.append(time.time() if timestamp is None else timestamp)

    def get_latest(self) -> float | None:
        return float(self.values[-1]) if self.values else None

    def get_all(self) -> list[float]:
        return list(self.values)

    @checked(step=int)
    def get_at_step(self, step: int) -> float | None:
        """Value of the first entry recorded with ``step``."""
        try:
            position = self.steps.index(step)
        except ValueError:
            return None
        return float(self.values[position])

    @checked(start_step=int, end_step=int)
    def get_range(self, start_step: int, end_step: int) -> list[tuple[int, float]]:
        """(step, value) pairs with ``start_step <= step <= end_step``, in recording order."""
        return [(s, v) for s, v in zip(self.steps, self.values, strict=False) if start_step <= s <= end_step]

    def get_statistics(self) -> dict[str, Any]:
        """count, mean, std (population), min, max, median, latest; empty for an empty history."""
        return _series_statistics(self.values)

    def clear(self) -> None:
        self.values = []
        self.steps = []
        self.timestamps = []

    def __len__(self) -> int:
        return len(self.values)


class MetricsTracker:
    """One history per metric name, with optional trimming and a per-name statistics cache.

    ``history_limit`` 0 keeps every value; checked at every assignment.
    """

    history_limit = setting(at_least(0))

    @checked(auto_compute_stats=bool, history_limit=int)
    def __init__(self, auto_compute_stats: bool = True, history_limit: int = 0) -> None:
        self.auto_compute_stats = auto_compute_stats
        self.history_limit = history_limit
        self.histories: dict[str, MetricHistory] = {}
        self._stats_cache: dict[str, dict[str, Any]] = {}
        self._cache_valid: dict[str, bool] = {}
        logger.info("MetricsTracker initialized")

    @checked(
        name=str,
        value=numbers.Real,
        step=(int, None),
        timestamp=(numbers.Real, None),
        metadata=(dict, None),
    )
    def add_metric(
        self,
        name: str,
        value: float,
        step: int | None = None,
        timestamp: float | None = None,
        metadata: dict[str, Any] | None = None,
    ) -> None:
        """Records one value; ``metadata`` is accepted for callers' convenience and not kept."""
        history = self.histories.get(name)
        if history is None:
            history = self.histories[name] = MetricHistory(name)
        history.add(value, step, timestamp)
        self._cache_valid[name] = False
        limit = self.history_limit
        if limit > 0 and len(history) > limit:
            history.values = history.values[-limit:]
            history.steps = history.steps[-limit:]
            history.timestamps = history.timestamps[-limit:]

    @checked(metrics=dict, step=(int, None))
    def add_metrics(self, metrics: dict[str, Any], step: int | None = None) -> None:
        """Records every (name, value) pair with the same step; stops at the first rejected pair."""
        for name, value in metrics.items():
            self.add_metric(name, value, step=step)

    @checked(name=str)
    def get_latest(self, name: str) -> float | None:
        history = self.histories.get(name)
        return history.get_latest() if history is not None else None

    @checked(name=str)
    def get_history(self, name: str) -> MetricHistory | None:
        return self.histories.get(name)

    @checked(name=str)
    def get_all_values(self, name: str) -> list[float]:
        history = self.histories.get(name)
        return history.get_all() if history is not None else []

    @checked(name=str)
    def get_statistics(self, name: str) -> dict[str, Any]:
        """The history's statistics, reused from the cache until the metric changes."""
        history = self.histories.get(name)
        if history is None:
            return {}
        if self.auto_compute_stats and self._cache_valid.get(name, False):
            return self._stats_cache[name]
        stats = history.get_statistics()
        if self.auto_compute_stats:
            self._stats_cache[name] = stats
            self._cache_valid[name] = True
        return stats

    def get_all_metrics(self) -> list[str]:
        return list(self.histories)

    def get_metrics_summary(self) -> dict[str, dict[str, Any]]:
        return {name: self.get_statistics(name) for name in list(self.histories)}

    @checked(metric1=str, metric2=str)
    def compare_metrics(self, metric1: str, metric2: str) -> dict[str, Any]:
        """Differences of mean and std (first minus second) and their correlation."""
        if metric1 not in self.histories or metric2 not in self.histories:
            return {}
        stats1 = self.get_statistics(metric1)
        stats2 = self.get_statistics(metric2)
        if not stats1 or not stats2:
            return {}
        return {
            "mean_diff": stats1["mean"] - stats2["mean"],
            "std_diff": stats1["std"] - stats2["std"],
            "correlation": self._compute_correlation(metric1, metric2),
        }

    @checked(metric1=str, metric2=str)
    def _compute_correlation(self, metric1: str, metric2: str) -> float | None:
        """Pearson correlation of two equal-length series; NaN when a series has no spread."""
        values1 = self.get_all_values(metric1)
        values2 = self.get_all_values(metric2)
        if len(values1) != len(values2) or not values1:
            return None
        x = _series(values1)
        y = _series(values2)
        dx = x - x.mean()
        dy = y - y.mean()
        with np.errstate(divide="ignore", invalid="ignore"):
            r = np.dot(dx, dy) / np.sqrt(np.dot(dx, dx) * np.dot(dy, dy))
        return float(np.clip(r, -1.0, 1.0))

    @checked(name=str, mode=str)
    def get_best_value(self, name: str, mode: str = "min") -> float | None:
        """Smallest value for mode "min", the largest for any other mode."""
        values = self.get_all_values(name)
        if not values:
            return None
        data = _series(values)
        return float(data.min() if mode == "min" else data.max())

    @checked(name=str, window=int)
    def get_improvement(self, name: str, window: int = 10) -> float | None:
        """Mean of the window before the last minus mean of the last window (positive: lower now).

        With fewer than two full windows the older window is whatever precedes the last one; when
        nothing precedes it (or the window is below 1) there is nothing to compare and the answer
        is None.
        """
        values = self.get_all_values(name)
        n = len(values)
        if window < 1 or n <= window:
            return None
        data = _series(values)
        old = data[max(0, n - 2 * window) : n - window]
        new = data[n - window :]
        return float(old.mean() - new.mean())

    @checked(name=str)
    def reset_metric(self, name: str) -> None:
        history = self.histories.get(name)
        if history is None:
            return
        history.clear()
        self._cache_valid[name] = False
        logger.info("Reset metric: %s", name)

    def reset_all(self) -> None:
        self.histories.clear()
        self._stats_cache.clear()
        self._cache_valid.clear()
        logger.info("Reset all metrics")

    def export_to_dict(self) -> dict[str, dict[str, Any]]:
        """Every series as a nested map (the history's own lists, not copies) with its statistics."""
        exported: dict[str, dict[str, Any]] = {}
        for name, history in list(self.histories.items()):
            exported[name] = {
                "values": history.values,
                "steps": history.steps,
                "timestamps": history.timestamps,
                "statistics": self.get_statistics(name),
            }
        return exported

    @checked(data=dict)
    def import_from_dict(self, data: dict[str, Any]) -> None:
        """Adopts the series of an export map by name; other tracked names stay as they are."""
        for name, entry in data.items():
            history = MetricHistory(name)
            history.values = entry["values"]
            history.steps = entry["steps"]
            history.timestamps = entry["timestamps"]
            self.histories[name] = history
            self._cache_valid[name] = False
        logger.info("Imported %d metrics", len(data))

    def __repr__(self) -> str:
        entries = sum(len(h) for h in self.histories.values())
        return f"MetricsTracker({len(self.histories)} metrics, {entries} entries)"


def create_metrics_tracker(**kwargs: Any) -> MetricsTracker:
    """Builds a ``MetricsTracker`` from keyword arguments only."""
    return MetricsTracker(**kwargs)


class MetricsAnalyzer:
    """Trend, overfitting and convergence judgements over a tracker's series (lower is better)."""

    def __init__(self, tracker: Any) -> None:
        self.tracker = tracker

    @checked(name=str, window=int)
    def detect_trend(self, name: str, window: int = 10) -> str:
        """ "improving", "degrading" or "stable" from the least-squares slope of the last ``window`` values.

        A line needs two points, so a window below 2 answers "insufficient_data".
        """
        values = self.tracker.get_all_values(name)
        if window < 2 or len(values) < window:
            return "insufficient_data"
        recent = _series(values[-window:])
        x = np.arange(window, dtype=float)
        dx = x - x.mean()
        slope = float(np.dot(dx, recent - recent.mean()) / np.dot(dx, dx))
        if abs(slope) < _TREND_SLOPE_THRESHOLD:
            return "stable"
        return "improving" if slope < 0 else "degrading"

    @checked(train_metric=str, val_metric=str, threshold=finite)
    def detect_overfitting(self, train_metric: str, val_metric: str, threshold: float = 0.1) -> bool:
        """Whether the latest validation value exceeds the latest training value by more than ``threshold``."""
        train_stats = self.tracker.get_statistics(train_metric)
        val_stats = self.tracker.get_statistics(val_metric)
        if not train_stats or not val_stats:
            return False
        return bool(val_stats["latest"] - train_stats["latest"] > threshold)

    @checked(name=str, window=int)
    def get_convergence_status(self, name: str, window: int = 20) -> dict[str, Any]:
        """Whether the last ``window`` values have settled (population variance below 0.001)."""
        values = self.tracker.get_all_values(name)
        # Below two values there is no trend to report, so the status is undecided as well.
        if window < 2 or len(values) < window:
            return {"converged": False, "reason": "insufficient_data"}
        recent = _series(values[-window:])
        variance = float(recent.var())
        return {
            "converged": variance < _CONVERGENCE_VARIANCE_THRESHOLD,
            "variance": variance,
            "trend": self.detect_trend(name, window),
            "recent_mean": float(recent.mean()),
        }
