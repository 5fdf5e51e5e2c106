import json
import logging
import math
import shutil

import pytest

from orvessa.ml import performance_tracker as pt_module
from orvessa.ml.performance_tracker import BatchMetrics, EpochMetrics, PerformanceTracker

MODULE = "orvessa.ml.performance_tracker"


def log(
    tracker, batch_idx=0, epoch=0, loss=0.5, gradient_norm=1.0, n_circuits=8, time_ms=120.0, lr=0.01, **kw
):
    tracker.log_batch(
        batch_idx=batch_idx,
        epoch=epoch,
        loss=loss,
        gradient_norm=gradient_norm,
        n_circuits=n_circuits,
        time_ms=time_ms,
        learning_rate=lr,
        **kw,
    )


def read(directory, name):
    return json.loads((directory / name).read_text())


@pytest.fixture
def log_dir(tmp_path):
    return tmp_path / "perf" / "run1"


class TestConstruction:
    def test_without_directory_nothing_is_created_or_logged(self, tmp_path, logs, monkeypatch):
        monkeypatch.chdir(tmp_path)
        for log_dir in (None, ""):
            tracker = PerformanceTracker(log_dir=log_dir)
            assert tracker.log_dir is None and tracker.save_interval == 10
            for i in range(10):
                log(tracker, batch_idx=i)
            assert len(tracker.batch_metrics) == 10
        assert list(tmp_path.iterdir()) == []
        assert not any("saved to" in r.message for r in logs.records())
        assert sum(r.message.startswith("Batch ") for r in logs.records()) == 20

    def test_directory_created_and_announced_in_normal_form(self, tmp_path, logs):
        text = f"{tmp_path}//a/./b/"
        tracker = PerformanceTracker(log_dir=text, save_interval=3.9)
        assert tracker.save_interval == 3
        assert (tmp_path / "a" / "b").is_dir()
        assert logs.messages() == [f"Performance metrics will be saved to: {tmp_path}/a/b"]
        assert list((tmp_path / "a" / "b").iterdir()) == []

    @pytest.mark.parametrize(
        "kwargs, match",
        [
            ({"log_dir": 3}, "log_dir"),
            ({"log_dir": "x", "save_interval": "10"}, "save_interval"),
        ],
    )
    def test_wrong_kinds_are_type_errors(self, tmp_path, kwargs, match):
        with pytest.raises(TypeError, match=match):
            PerformanceTracker(**kwargs)

    def test_path_object_is_refused(self, tmp_path):
        with pytest.raises(TypeError, match="log_dir"):
            PerformanceTracker(log_dir=tmp_path)

    @pytest.mark.parametrize("interval", [0, -1, 0.9])
    def test_interval_below_one_is_a_value_error(self, interval):
        with pytest.raises(ValueError, match="save_interval"):
            PerformanceTracker(save_interval=interval)

    def test_directory_blocked_by_a_file_raises(self, tmp_path):
        (tmp_path / "f").write_text("x")
        with pytest.raises(OSError):
            PerformanceTracker(log_dir=str(tmp_path / "f" / "sub"))


class TestLogBatch:
    def test_record_conversion_and_totals(self):
        tracker = PerformanceTracker()
        log(
            tracker,
            batch_idx=3.9,
            epoch=1,
            loss=1,
            gradient_norm=2,
            n_circuits=7.5,
            time_ms=10,
            cache_stats={"hit_rate": 0.25, "hits": 9},
            method_used="spsa",
        )
        log(tracker, batch_idx=4, n_circuits=3, time_ms=5.5)
        first, second = tracker.batch_metrics
        assert (first.batch_idx, first.n_circuits) == (3, 7)
        assert type(first.loss) is float and first.loss == 1.0
        assert (first.cache_hit_rate, first.method_used, first.param_variance) == (0.25, "spsa", None)
        assert second.cache_hit_rate is None
        assert tracker.current_epoch_batches == tracker.batch_metrics
        assert tracker.current_epoch_batches[0] is first
        assert tracker.total_circuits_executed == 10
        assert tracker.total_time_ms == 15.5

    @pytest.mark.parametrize(
        "stats, expected", [({}, None), ({"hits": 3}, None), ({"hit_rate": 0.0}, 0.0), (None, None)]
    )
    def test_hit_rate_from_cache_stats(self, stats, expected):
        tracker = PerformanceTracker()
        log(tracker, cache_stats=stats)
        assert tracker.batch_metrics[0].cache_hit_rate == expected

    @pytest.mark.parametrize(
        "field, value",
        [
            ("batch_idx", "1"),
            ("loss", "0.5"),
            ("n_circuits", None),
            ("cache_stats", [("hit_rate", 1)]),
            ("method_used", 3),
        ],
    )
    def test_rejected_call_changes_nothing(self, field, value):
        tracker = PerformanceTracker()
        kwargs = dict(
            batch_idx=0, epoch=0, loss=0.5, gradient_norm=1.0, n_circuits=1, time_ms=1.0, learning_rate=0.1
        )
        kwargs[field] = value
        with pytest.raises(TypeError):
            tracker.log_batch(**kwargs)
        assert tracker.batch_metrics == [] and tracker.total_circuits_executed == 0

    def test_debug_line(self, logs):
        tracker = PerformanceTracker()
        log(tracker, batch_idx=2, epoch=1, loss=0.123456, gradient_norm=1.5, n_circuits=4, time_ms=3.14159)
        assert logs.messages() == ["Batch 2 epoch 1: loss=0.1235, ||∇||=1.5000, circuits=4, time=3.14ms"]


class TestSaving:
    def test_save_schedule_across_epochs_and_reset(self, log_dir, monkeypatch):
        tracker = PerformanceTracker(log_dir=str(log_dir), save_interval=3)
        saves = []
        monkeypatch.setattr(tracker, "_save_metrics", lambda: saves.append(len(tracker.batch_metrics)))
        for i in range(4):
            log(tracker, batch_idx=i)
        tracker.log_epoch(0)  # saves as well, but does not restart the count
        for i in range(3):
            log(tracker, batch_idx=i)
        tracker.reset()
        for i in range(3):
            log(tracker, batch_idx=i)
        assert saves == [3, 4, 6, 3]

    def test_files_after_batches_hold_records_and_statistics(self, log_dir):
        tracker = PerformanceTracker(log_dir=str(log_dir), save_interval=2)
        log(tracker, batch_idx=0, loss=1, cache_stats={"hit_rate": 0.5}, method_used="é")
        log(tracker, batch_idx=1, loss=float("nan"))
        batches = read(log_dir, "batch_metrics.json")
        assert list(batches[0]) == [f.name for f in pt_module.dataclasses.fields(BatchMetrics)]
        assert batches[0]["loss"] == 1.0 and batches[0]["method_used"] == "é"
        assert batches[1]["cache_hit_rate"] is None and math.isnan(batches[1]["loss"])
        assert read(log_dir, "epoch_metrics.json") == []
        stats = read(log_dir, "statistics.json")
        assert stats["total_batches"] == 2 and stats["avg_cache_hit_rate"] == 0.5
        text = (log_dir / "batch_metrics.json").read_text()
        assert '"loss": NaN' in text and '"loss": 1.0' in text and "\\u00e9" in text
        assert text.startswith('[\n  {\n    "batch_idx": 0,') and text.endswith("}\n]")
        assert (log_dir / "epoch_metrics.json").read_text() == "[]"

    def test_empty_save_after_reset(self, log_dir):
        tracker = PerformanceTracker(log_dir=str(log_dir))
        log(tracker)
        tracker.reset()
        tracker._save_metrics()
        assert [
            (log_dir / n).read_text() for n in ("batch_metrics.json", "epoch_metrics.json", "statistics.json")
        ] == [
            "[]",
            "[]",
            "{}",
        ]

    def test_deleted_directory_is_logged_and_run_goes_on(self, log_dir, logs):
        tracker = PerformanceTracker(log_dir=str(log_dir), save_interval=1)
        shutil.rmtree(log_dir)
        log(tracker)
        errors = [r for r in logs.records(logging.ERROR)]
        assert len(errors) == 1 and errors[0].message.startswith("Error saving metrics: ")
        assert "No such file" in errors[0].message
        assert logs.messages()[-1].startswith("Batch 0 epoch 0")
        assert len(tracker.batch_metrics) == 1 and not log_dir.exists()

    def test_failed_save_leaves_previous_files_whole(self, log_dir, monkeypatch, logs):
        tracker = PerformanceTracker(log_dir=str(log_dir), save_interval=1)
        log(tracker, loss=0.25)
        before = {p.name: p.read_text() for p in log_dir.iterdir()}

        def broken():
            raise RuntimeError("statistics exploded")

        monkeypatch.setattr(tracker, "get_statistics", broken)
        log(tracker, loss=0.75)
        assert "Error saving metrics: statistics exploded" in logs.messages()
        # statistics.json keeps its previous content whole instead of being left truncated.
        assert (log_dir / "statistics.json").read_text() == before["statistics.json"]
        assert read(log_dir, "statistics.json")["total_batches"] == 1
        assert len(read(log_dir, "batch_metrics.json")) == 2
        assert sorted(p.name for p in log_dir.iterdir()) == sorted(before)

    @pytest.mark.parametrize("rate", ["0.5", object(), [0.5], True])
    def test_non_number_hit_rate_is_refused_when_logged(self, log_dir, rate):
        tracker = PerformanceTracker(log_dir=str(log_dir), save_interval=1)
        with pytest.raises(TypeError, match=r"cache_stats\['hit_rate'\] must be a number or None"):
            log(tracker, cache_stats={"hit_rate": rate})
        assert tracker.batch_metrics == [] and not log_dir.joinpath("batch_metrics.json").exists()
        # Nothing bad was kept, so every later save goes through.
        log(tracker, cache_stats={"hit_rate": 0.5})
        assert read(log_dir, "statistics.json")["avg_cache_hit_rate"] == 0.5

    @pytest.mark.parametrize("field", ["batch_idx", "epoch", "n_circuits"])
    def test_nan_whole_numbers_are_value_errors_naming_the_argument(self, field):
        tracker = PerformanceTracker()
        with pytest.raises(ValueError, match=f"^Argument '{field}' must be a finite number, got nan$"):
            log(tracker, **{field: float("nan")})
        assert tracker.batch_metrics == []


class TestEpochs:
    def test_epoch_summary(self, log_dir, logs):
        tracker = PerformanceTracker(log_dir=str(log_dir), save_interval=100)
        rows = [(0.5, 2.0, 4, 100.0, 0.5), (0.3, 4.0, 6, 300.0, None), (0.4, 3.0, 2, 600.0, 0.0)]
        for i, (loss, gn, nc, t, hr) in enumerate(rows):
            log(
                tracker,
                batch_idx=i,
                loss=loss,
                gradient_norm=gn,
                n_circuits=nc,
                time_ms=t,
                cache_stats=None if hr is None else {"hit_rate": hr},
            )
        tracker.log_epoch(7.9)
        (record,) = tracker.epoch_metrics
        assert record == EpochMetrics(
            7, pytest.approx(0.4), 0.3, 0.5, 1000.0, 12, 3.0, record.timestamp, 0.25
        )
        assert tracker.current_epoch_batches == [] and len(tracker.batch_metrics) == 3
        assert "Epoch 7 completed: avg_loss=0.4000, time=1.00s, circuits=12" in logs.messages()
        (written,) = read(log_dir, "epoch_metrics.json")
        assert (
            written["total_circuits"] == 12
            and '"total_circuits": 12,' in (log_dir / "epoch_metrics.json").read_text()
        )

    def test_second_epoch_call_warns_and_changes_nothing(self, logs):
        tracker = PerformanceTracker()
        log(tracker)
        tracker.log_epoch(0)
        tracker.log_epoch(1)
        assert len(tracker.epoch_metrics) == 1
        assert logs.records()[-1].levelno == logging.WARNING
        assert logs.messages()[-1] == "No batches recorded for epoch 1"

    def test_nan_loss_and_no_hit_rate(self):
        tracker = PerformanceTracker()
        log(tracker, loss=float("nan"))
        log(tracker, loss=0.1)
        tracker.log_epoch(0)
        record = tracker.epoch_metrics[0]
        assert all(math.isnan(v) for v in (record.avg_loss, record.min_loss, record.max_loss))
        assert record.cache_hit_rate is None


class TestStatistics:
    def test_empty_and_text_form(self):
        tracker = PerformanceTracker()
        assert tracker.get_statistics() == {}
        assert repr(tracker) == "PerformanceTracker(batches=0, epochs=0, circuits=0, time=0.0s)"

    def test_single_batch_figures(self, monkeypatch):
        now = [1000.0]
        monkeypatch.setattr(pt_module.time, "time", lambda: now[0])
        tracker = PerformanceTracker()
        now[0] = 1002.0
        log(tracker, loss=0.5, time_ms=120, n_circuits=8)
        stats = tracker.get_statistics()
        assert stats == {
            "total_batches": 1,
            "total_epochs": 0,
            "total_circuits": 8,
            "total_time_ms": 120.0,
            "total_runtime_s": 2.0,
            "final_loss": 0.5,
            "min_loss": 0.5,
            "max_loss": 0.5,
            "avg_loss": 0.5,
            "avg_batch_time_ms": 120.0,
            "total_batch_time_s": 0.12,
            "avg_circuits_per_batch": 8.0,
            "circuits_per_second": 4.0,
            "ms_per_circuit": 15.0,
        }
        assert repr(tracker) == "PerformanceTracker(batches=1, epochs=0, circuits=8, time=2.0s)"

    def test_zero_guards_and_hit_rate_mean(self, monkeypatch):
        monkeypatch.setattr(pt_module.time, "time", lambda: 5.0)
        tracker = PerformanceTracker()
        for hr in (0.5, None, 0.7):
            log(tracker, n_circuits=0, cache_stats=None if hr is None else {"hit_rate": hr})
        stats = tracker.get_statistics()
        assert stats["circuits_per_second"] == 0 and stats["ms_per_circuit"] == 0
        assert stats["avg_cache_hit_rate"] == pytest.approx(0.6)


class TestReports:
    def test_empty_reports(self):
        tracker = PerformanceTracker()
        assert tracker.estimate_speedup() == {} and tracker.identify_bottlenecks() == {}
        assert tracker.get_convergence_data() == {
            k: []
            for k in (
                "batch_losses",
                "batch_times",
                "batch_circuits",
                "gradient_norms",
                "epoch_avg_losses",
                "epoch_times",
            )
        }

    def test_speedup(self):
        tracker = PerformanceTracker()
        for nc in (20, 28):
            log(tracker, n_circuits=nc, time_ms=10.0)
        assert tracker.estimate_speedup() == {
            "circuit_reduction_factor": 4.0,
            "estimated_time_speedup": 4.0,
            "avg_circuits_actual": 24.0,
            "avg_circuits_baseline": 96,
            "circuits_saved_per_batch": 72.0,
        }
        assert tracker.estimate_speedup(96.9)["avg_circuits_baseline"] == 96
        with pytest.raises(TypeError):
            tracker.estimate_speedup("96")

    def test_speedup_ieee_edges(self):
        tracker = PerformanceTracker()
        log(tracker, n_circuits=0, time_ms=0.0)
        report = tracker.estimate_speedup()
        assert report["circuit_reduction_factor"] == math.inf
        assert math.isnan(report["estimated_time_speedup"])
        # A baseline of no circuits (or fewer) compares with nothing: it gave NaN or a negative factor.
        for baseline in (0, -5):
            with pytest.raises(
                ValueError,
                match=f"^Argument 'baseline_circuits_per_batch' must be at least 1, got {baseline}$",
            ):
                tracker.estimate_speedup(baseline)

    def test_bottleneck_ranking_and_zero_circuits(self):
        tracker = PerformanceTracker()
        for i, t in enumerate([5, 9, 9, 1, 9, 3, 2]):
            log(tracker, batch_idx=100 + i, time_ms=t, n_circuits=0 if i == 6 else 2)
        report = tracker.identify_bottlenecks()
        assert [b["batch_idx"] for b in report["slowest_batches"]] == [1, 2, 4, 0, 5]
        assert report["slowest_batches"][0] == {
            "batch_idx": 1,
            "time_ms": 9.0,
            "circuits": 2,
            "efficiency_ms_per_circuit": 4.5,
        }
        assert report["min_ms_per_circuit"] == 0
        assert report["max_ms_per_circuit"] == 4.5
        assert report["avg_ms_per_circuit"] == pytest.approx((2.5 + 4.5 * 3 + 0.5 + 1.5 + 0) / 7)
        tracker.reset()
        log(tracker, time_ms=4.0, n_circuits=0)
        assert tracker.identify_bottlenecks()["slowest_batches"][0]["efficiency_ms_per_circuit"] == 0

    def test_convergence_series(self):
        tracker = PerformanceTracker()
        log(tracker, loss=0.9, time_ms=1.0, n_circuits=3, gradient_norm=0.1)
        log(tracker, loss=0.7, time_ms=2.0, n_circuits=4, gradient_norm=0.2)
        data = tracker.get_convergence_data()
        assert data["batch_losses"] == [0.9, 0.7] and data["batch_circuits"] == [3, 4]
        assert data["epoch_avg_losses"] == []
        tracker.log_epoch(0)
        data2 = tracker.get_convergence_data()
        assert data2["epoch_avg_losses"] == [pytest.approx(0.8)] and data2["epoch_times"] == [3.0]
        assert data["epoch_avg_losses"] == []  # earlier result is not changed


@pytest.mark.parametrize("argument", ["loss", "gradient_norm", "time_ms", "learning_rate"])
def test_float_arguments_that_are_not_numbers_name_the_argument(argument):
    tracker = PerformanceTracker()
    values = dict(
        batch_idx=1, epoch=0, loss=0.5, gradient_norm=0.1, n_circuits=2, time_ms=3.0, learning_rate=0.01
    )
    values[argument] = "high"
    with pytest.raises(
        TypeError, match=f"^Argument '{argument}' has incorrect type \\(expected float, got str\\)$"
    ):
        tracker.log_batch(**values)
    assert tracker.batch_metrics == []
