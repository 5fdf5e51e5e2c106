import json
import math

import numpy as np
import pytest

from orvessa.ml.metrics_tracker import (
    MetricEntry,
    MetricHistory,
    MetricsAnalyzer,
    MetricsTracker,
    create_metrics_tracker,
)

MODULE = "orvessa.ml.metrics_tracker"


def tracker_with(**series):
    tracker = MetricsTracker()
    for name, values in series.items():
        for v in values:
            tracker.add_metric(name, v)
    return tracker


class TestMetricEntry:
    def test_defaults_and_equality(self):
        a, b = MetricEntry("loss", 0.5), MetricEntry("loss", 0.5)
        assert a == b and a.metadata == {} and a.metadata is not b.metadata
        assert (a.step, a.timestamp) == (None, None)


class TestMetricHistory:
    def test_empty_history(self):
        h = MetricHistory("loss")
        assert (
            h.get_latest(),
            h.get_all(),
            h.get_at_step(0),
            h.get_range(0, 9),
            h.get_statistics(),
            len(h),
        ) == (
            None,
            [],
            None,
            [],
            {},
            0,
        )

    @pytest.mark.parametrize(
        "values, expected",
        [
            (
                [2.5],
                {"count": 1, "mean": 2.5, "std": 0.0, "min": 2.5, "max": 2.5, "median": 2.5, "latest": 2.5},
            ),
            (
                [1, 2, 3, 4],
                {
                    "count": 4,
                    "mean": 2.5,
                    "std": 1.1180339887,
                    "min": 1.0,
                    "max": 4.0,
                    "median": 2.5,
                    "latest": 4.0,
                },
            ),
            (
                [3, 1, 2],
                {
                    "count": 3,
                    "mean": 2.0,
                    "std": 0.8164965809,
                    "min": 1.0,
                    "max": 3.0,
                    "median": 2.0,
                    "latest": 2.0,
                },
            ),
        ],
    )
    def test_statistics(self, values, expected):
        h = MetricHistory("m")
        for v in values:
            h.add(v)
        stats = h.get_statistics()
        assert list(stats) == ["count", "mean", "std", "min", "max", "median", "latest"]
        assert stats == pytest.approx(expected)
        assert type(stats["count"]) is int and all(type(stats[k]) is float for k in list(stats)[1:])

    def test_nan_propagates_except_count_and_latest(self):
        h = MetricHistory("m")
        for v in (1.0, float("nan"), 3.0):
            h.add(v)
        stats = h.get_statistics()
        assert all(math.isnan(stats[k]) for k in ("mean", "std", "min", "max", "median"))
        assert (stats["count"], stats["latest"]) == (3, 3.0)

    def test_default_steps_timestamps_and_conversion(self, monkeypatch):
        monkeypatch.setattr("time.time", lambda: 123.5)
        h = MetricHistory("m")
        h.add(1)
        h.add(2.0, step=2.7, timestamp=7)
        h.add(3.0, step=-2.7)
        h.add(4.0)
        assert h.steps == [0, 2, -2, 3]
        assert h.timestamps == [123.5, 7.0, 123.5, 123.5]
        assert type(h.values[0]) is float and type(h.timestamps[1]) is float
        h.clear()
        h.add(9.0)
        assert (h.steps, h.values, h.name) == ([0], [9.0], "m")

    def test_step_lookup_and_range_keep_recording_order(self):
        h = MetricHistory("m")
        for step, v in ((5, 1.0), (3, 2.0), (5, 3.0)):
            h.add(v, step=step)
        assert h.get_at_step(5) == 1.0 and h.get_at_step(4) is None
        assert h.get_range(3, 5) == [(5, 1.0), (3, 2.0), (5, 3.0)]
        assert h.get_range(5, 3) == []
        copy = h.get_all()
        copy.append(99.0)
        assert len(h) == 3

    def test_step_past_end_of_short_values_is_an_index_error(self):
        h = MetricHistory("m")
        h.values, h.steps = [1.0], [0, 1]
        with pytest.raises(IndexError):
            h.get_at_step(1)

    @pytest.mark.parametrize(
        "kwargs", [{"value": "1"}, {"value": 1.0, "step": "1"}, {"value": 1.0, "timestamp": "t"}]
    )
    def test_wrong_kinds(self, kwargs):
        h = MetricHistory("m")
        with pytest.raises(TypeError, match="Argument '"):
            h.add(**kwargs)
        assert len(h) == 0
        with pytest.raises(TypeError, match="name"):
            MetricHistory(None)


class TestRecording:
    def test_history_limit_trims_after_default_step(self, logs):
        tracker = MetricsTracker(history_limit=3)
        assert logs.messages() == ["MetricsTracker initialized"]
        for v in range(5):
            tracker.add_metric("loss", v)
        h = tracker.get_history("loss")
        assert h.values == [2.0, 3.0, 4.0] and h.steps == [2, 3, 3]
        tracker.add_metric("loss", 5)
        assert h.steps == [3, 3, 3] and len(h.timestamps) == 3

    def test_no_limit(self):
        tracker = MetricsTracker(history_limit=0)
        for v in range(50):
            tracker.add_metric("x", v)
        assert len(tracker.get_history("x")) == 50
        # A negative limit used to read as "no limit" too, without a word.
        with pytest.raises(ValueError, match="^Argument 'history_limit' must be at least 0, got -4$"):
            MetricsTracker(history_limit=-4)
        with pytest.raises(ValueError, match="'history_limit' must be at least 0, got -1"):
            tracker.history_limit = -1

    def test_imported_long_history_is_cut_at_next_record(self):
        tracker = MetricsTracker(history_limit=2)
        tracker.import_from_dict(
            {"x": {"values": [1.0, 2.0, 3.0], "steps": [0, 1, 2], "timestamps": [0.0, 0.0, 0.0]}}
        )
        assert len(tracker.get_history("x")) == 3
        tracker.add_metric("x", 4.0)
        assert tracker.get_all_values("x") == [3.0, 4.0]

    def test_metadata_and_rejections(self):
        tracker = MetricsTracker()
        tracker.add_metric("a", 1.0, metadata={"k": "v"})
        assert tracker.get_all_values("a") == [1.0]
        with pytest.raises(TypeError, match="metadata"):
            tracker.add_metric("b", 1.0, metadata=["k"])
        with pytest.raises(TypeError, match="name"):
            tracker.add_metric(3, 1.0)
        assert tracker.get_all_metrics() == ["a"]

    def test_add_metrics_shares_step_and_stops_at_first_rejection(self):
        tracker = MetricsTracker()
        tracker.add_metrics({})
        assert tracker.get_all_metrics() == []
        tracker.add_metrics({"a": 1.0, "b": 2.0}, step=7.9)
        assert tracker.get_history("a").steps == [7] and tracker.get_history("b").steps == [7]
        with pytest.raises(TypeError):
            tracker.add_metrics({"c": 1.0, "d": 2.0, 5: 3.0})
        assert tracker.get_all_metrics() == ["a", "b", "c", "d"]


class TestQueries:
    def test_new_tracker_and_untracked_names(self):
        tracker = MetricsTracker()
        assert (
            tracker.get_all_metrics() == []
            and tracker.get_metrics_summary() == {}
            and tracker.export_to_dict() == {}
        )
        assert repr(tracker) == "MetricsTracker(0 metrics, 0 entries)"
        assert tracker.get_latest("x") is None and tracker.get_history("x") is None
        assert tracker.get_all_values("x") == [] and tracker.get_statistics("x") == {}
        assert tracker.get_best_value("x") is None and tracker.get_improvement("x") is None
        assert tracker.compare_metrics("x", "y") == {} and tracker._compute_correlation("x", "y") is None
        assert tracker._stats_cache == {}
        tracker.add_metric("x", 2.0)
        assert tracker.get_statistics("x")["mean"] == 2.0

    @pytest.mark.parametrize("call", ["get_latest", "get_statistics", "get_history", "get_all_values"])
    def test_name_must_be_text(self, call):
        class Text(str):
            pass

        tracker = tracker_with(x=[1.0])
        for bad in (None, 1, b"x"):
            with pytest.raises(TypeError, match="name"):
                getattr(tracker, call)(bad)
        assert getattr(tracker, call)(Text("x")) == getattr(tracker, call)("x")  # a str subclass is text

    def test_history_is_live_and_values_are_copies(self):
        tracker = tracker_with(x=[1.0, 2.0])
        assert tracker.get_history("x") is tracker.histories["x"]
        values = tracker.get_all_values("x")
        values.append(5.0)
        assert tracker.get_all_values("x") == [1.0, 2.0]

    def test_cache_reuse_and_invalidation(self):
        tracker = tracker_with(x=[1.0, 3.0])
        first = tracker.get_statistics("x")
        assert tracker.get_statistics("x") is first
        tracker.add_metric("x", 5.0)
        assert tracker.get_statistics("x")["mean"] == 3.0
        tracker.reset_metric("x")
        assert tracker.get_statistics("x") == {}

    def test_no_cache_when_disabled(self):
        tracker = MetricsTracker(auto_compute_stats=0)
        tracker.add_metric("x", 1.0)
        a, b = tracker.get_statistics("x"), tracker.get_statistics("x")
        assert a == b and a is not b
        tracker.get_metrics_summary()
        tracker.export_to_dict()
        assert tracker._stats_cache == {} and tracker._cache_valid == {"x": False}

    def test_compare_and_correlation(self):
        tracker = tracker_with(a=[1.0, 2.0, 3.0], b=[2.0, 4.0, 6.0], c=[5.0, 5.0], s1=[1.0], s2=[4.0])
        result = tracker.compare_metrics("a", "b")
        assert list(result) == ["mean_diff", "std_diff", "correlation"]
        assert result == pytest.approx({"mean_diff": -2.0, "std_diff": -0.8164965809, "correlation": 1.0})
        assert tracker.compare_metrics("a", "a") == {"mean_diff": 0.0, "std_diff": 0.0, "correlation": 1.0}
        assert math.isnan(tracker._compute_correlation("c", "c"))
        assert math.isnan(tracker._compute_correlation("s1", "s2"))
        tracker.add_metric("b", 8.0)
        longer = tracker.compare_metrics("a", "b")
        assert longer["correlation"] is None and longer["mean_diff"] == pytest.approx(-3.0)
        tracker.reset_metric("b")
        assert tracker.compare_metrics("a", "b") == {}

    def test_correlation_stays_in_range_on_long_series(self):
        rng = np.random.default_rng(1)
        x = rng.normal(size=5000)
        tracker = tracker_with(a=list(x), b=list(-3 * x + 1))
        r = tracker._compute_correlation("a", "b")
        assert -1.0 <= r and r == pytest.approx(-1.0)
        assert r == pytest.approx(np.corrcoef(x, -3 * x + 1)[0, 1])

    @pytest.mark.parametrize("mode, expected", [("min", 1.0), ("max", 7.0), ("MIN", 7.0), ("anything", 7.0)])
    def test_best_value(self, mode, expected):
        assert tracker_with(x=[3.0, 1.0, 7.0]).get_best_value("x", mode) == expected

    @pytest.mark.parametrize(
        "values, window, expected",
        [
            ([5, 4], 3, None),
            ([5, 4, 3, 2, 1, 0], 3, 3.0),
            ([0, 1, 2, 3, 4, 5], 3, -3.0),
            ([100, -100, 5, 4, 3, 2, 1, 0], 3, 3.0),
            ([4, 4, 3, 3], 2.9, 1.0),
            ([1, 2, 3], 3, None),
            ([9, 2, 3, 4], 3, 6.0),  # short older window: the one value before the last three
            ([1, 2, 3], 0, None),
        ],
    )
    def test_improvement(self, values, window, expected):
        assert tracker_with(x=values).get_improvement("x", window) == expected

    def test_reset_metric_and_all(self, logs):
        tracker = tracker_with(a=[1.0], b=[2.0, 3.0])
        tracker.reset_metric("zzz")
        tracker.reset_metric("a")
        assert tracker.get_all_metrics() == ["a", "b"] and tracker.get_latest("a") is None
        assert repr(tracker) == "MetricsTracker(2 metrics, 2 entries)"
        tracker.get_statistics("b")
        tracker.reset_all()
        assert tracker.histories == {} and tracker._stats_cache == {} and tracker._cache_valid == {}
        assert logs.messages()[-2:] == ["Reset metric: a", "Reset all metrics"]
        assert not any("zzz" in m for m in logs.messages())

    def test_factory_is_keyword_only(self):
        tracker = create_metrics_tracker(history_limit=4.5, auto_compute_stats=False)
        assert (tracker.history_limit, tracker.auto_compute_stats) == (4, False)
        with pytest.raises(TypeError):
            create_metrics_tracker(True)
        with pytest.raises(TypeError):
            create_metrics_tracker(limit=3)


class TestExportImport:
    def test_json_round_trip(self):
        tracker = tracker_with(loss=[0.9, 0.5, 0.4], acc=[0.1, 0.2])
        exported = tracker.export_to_dict()
        assert list(exported) == ["loss", "acc"]
        assert list(exported["loss"]) == ["values", "steps", "timestamps", "statistics"]
        assert exported["loss"]["values"] is tracker.get_history("loss").values
        text = json.dumps(exported)
        loaded = json.loads(text)
        loaded["loss"]["statistics"] = {"mean": -1}  # never read back
        other = MetricsTracker()
        other.import_from_dict(loaded)
        assert other.get_all_metrics() == ["loss", "acc"]
        for name in ("loss", "acc"):
            assert other.get_history(name).steps == tracker.get_history(name).steps
            assert other.get_history(name).timestamps == tracker.get_history(name).timestamps
            assert other.get_statistics(name) == tracker.get_statistics(name)

    def test_import_replaces_cached_statistics_and_keeps_order(self, logs):
        tracker = tracker_with(a=[1.0], b=[2.0])
        assert tracker.get_statistics("a")["mean"] == 1.0
        tracker.import_from_dict({"a": {"values": [10.0, 20.0], "steps": [0, 1], "timestamps": [0.0, 1.0]}})
        assert tracker.get_statistics("a")["mean"] == 15.0
        assert tracker.get_all_metrics() == ["a", "b"] and tracker.get_all_values("b") == [2.0]
        assert logs.messages()[-1] == "Imported 1 metrics"

    def test_failing_member_keeps_earlier_ones_and_logs_nothing(self, logs):
        tracker = MetricsTracker()
        logs.clear()
        data = {
            "a": {"values": [1.0], "steps": [0], "timestamps": [0.0]},
            "b": {"values": [1.0], "steps": [0]},
        }
        with pytest.raises(KeyError):
            tracker.import_from_dict(data)
        assert tracker.get_all_metrics() == ["a"] and logs.messages() == []
        with pytest.raises(TypeError, match="name"):
            tracker.import_from_dict({1: {"values": [], "steps": [], "timestamps": []}})
        with pytest.raises(TypeError, match="data"):
            tracker.import_from_dict(None)

    @pytest.mark.parametrize("bad", [[1.0, None, 3.0], ["1.5", "2.5", "3"], [1.0, "x", 2.0]])
    @pytest.mark.parametrize(
        "query",
        [
            lambda t: t.get_statistics("bad"),
            lambda t: t.get_best_value("bad"),
            lambda t: t.get_improvement("bad", 1),
            lambda t: t._compute_correlation("bad", "good"),
            lambda t: MetricsAnalyzer(t).detect_trend("bad", 3),
            lambda t: MetricsAnalyzer(t).get_convergence_status("bad", 3),
        ],
    )
    def test_imported_values_that_are_not_numbers_raise(self, bad, query):
        tracker = tracker_with(good=[1.0, 2.0, 3.0])
        tracker.import_from_dict({"bad": {"values": bad, "steps": [0, 1, 2], "timestamps": [0.0] * 3}})
        with pytest.raises((TypeError, ValueError)):
            query(tracker)

    def test_imported_numbers_of_any_kind_are_accepted(self):
        from fractions import Fraction

        tracker = MetricsTracker()
        values = [1, np.float32(2.0), Fraction(3, 1), True, 2**70]
        tracker.import_from_dict({"n": {"values": values, "steps": list(range(5)), "timestamps": [0.0] * 5}})
        stats = tracker.get_statistics("n")
        assert stats["min"] == 1.0 and stats["max"] == float(2**70) and stats["median"] == 2.0


class TestAnalyzer:
    @pytest.mark.parametrize(
        "values, expected",
        [
            ([1.0 - 0.1 * i for i in range(10)], "improving"),
            ([0.1 + 0.1 * i for i in range(10)], "degrading"),
            ([0.5] * 10, "stable"),
            ([0.5] * 9, "insufficient_data"),
            ([10.0 - i for i in range(30)] + [0.3] * 10, "stable"),
        ],
    )
    def test_trend(self, values, expected):
        assert MetricsAnalyzer(tracker_with(x=values)).detect_trend("x") == expected

    def test_trend_of_untracked_name_and_tiny_windows(self):
        analyzer = MetricsAnalyzer(tracker_with(x=[1.0, 2.0, 3.0]))
        assert analyzer.detect_trend("nope") == "insufficient_data"
        assert analyzer.detect_trend("x", window=1) == "insufficient_data"
        assert analyzer.detect_trend("x", window=2.9) == "degrading"
        # A slope of exactly 0.001 is not below the threshold.
        assert MetricsAnalyzer(tracker_with(x=[0.0, 0.001])).detect_trend("x", window=2) == "degrading"
        with pytest.raises(TypeError, match="window"):
            analyzer.detect_trend("x", window="3")

    def test_convergence(self):
        values = [1.0 if i % 2 == 0 else 1.05 for i in range(20)]
        analyzer = MetricsAnalyzer(tracker_with(x=values, y=values[:19]))
        status = analyzer.get_convergence_status("x")
        assert list(status) == ["converged", "variance", "trend", "recent_mean"]
        assert status["converged"] is True and status["trend"] == "stable"
        assert status["variance"] == pytest.approx(0.000625) and status["recent_mean"] == pytest.approx(1.025)
        assert analyzer.get_convergence_status("y") == {"converged": False, "reason": "insufficient_data"}
        assert analyzer.get_convergence_status("x", window=1) == {
            "converged": False,
            "reason": "insufficient_data",
        }

    def test_variance_at_threshold_is_not_converged(self):
        analyzer = MetricsAnalyzer(tracker_with(x=[0.0, 0.02, 0.06, 0.08]))
        status = analyzer.get_convergence_status("x", window=4)
        assert status["variance"] == 0.001 and status["converged"] is False

    def test_overfitting(self):
        tracker = tracker_with(train=[0.9, 0.5], val=[0.2, 0.625], empty=[1.0])
        analyzer = MetricsAnalyzer(tracker)
        assert analyzer.detect_overfitting("train", "val") is True
        assert analyzer.detect_overfitting("train", "val", threshold=0.125) is False
        assert analyzer.detect_overfitting("val", "train") is False
        tracker.reset_metric("empty")
        assert analyzer.detect_overfitting("train", "empty") is False
        assert analyzer.detect_overfitting("train", "missing") is False
        with pytest.raises(TypeError, match="threshold"):
            analyzer.detect_overfitting("train", "val", threshold="0.1")
        # NaN passed no comparison: never overfitting, whatever the losses.
        with pytest.raises(ValueError, match="^Argument 'threshold' must be a finite number, got nan$"):
            analyzer.detect_overfitting("train", "val", threshold=float("nan"))
