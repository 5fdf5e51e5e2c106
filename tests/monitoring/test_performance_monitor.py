import json
import math
import sys
from datetime import datetime, timedelta

import numpy as np
import pytest

from orvessa.monitoring.performance_monitor import (
    BackendMetrics,
    CostMetrics,
    ExecutionMetrics,
    MetricsSummary,
    PerformanceMonitor,
    create_performance_monitor,
)
from support.settings_table import check_setting

MODULE = "orvessa.monitoring.performance_monitor"
T0 = datetime(2024, 5, 6, 7, 8, 9)


def record(monitor, name="qsim", time_s=0.5, **settings):
    values = {"circuit_qubits": 4, "circuit_gates": 10, "circuit_depth": 3, "shots": 1000}
    values.update(settings)
    monitor.record_execution(
        name,
        values.pop("circuit_qubits"),
        values.pop("circuit_gates"),
        values.pop("circuit_depth"),
        values.pop("shots"),
        time_s,
        **values,
    )


def stamp(monitor, name, offsets):
    """Records one execution per offset (seconds after T0) and moves its time stamp there."""
    for offset in offsets:
        record(monitor, name)
        monitor.execution_history[name][-1].timestamp = T0 + timedelta(seconds=offset)


def test_the_first_record_sets_every_figure(logs):
    monitor = PerformanceMonitor()
    assert logs.messages() == ["PerformanceMonitor initialized (history_size=10000)"]
    record(monitor, time_s=0.25, cost=0.0)
    metrics = monitor.get_backend_metrics("qsim")
    assert (metrics.total_executions, metrics.success_rate, metrics.throughput) == (1, 1.0, 0.0)
    assert metrics.min_execution_time == metrics.max_execution_time == metrics.avg_execution_time == 0.25
    assert metrics.p50_execution_time == metrics.p95_execution_time == metrics.p99_execution_time == 0.25
    assert metrics.first_execution == metrics.last_execution == monitor.execution_history["qsim"][0].timestamp
    assert monitor.get_cost_metrics("qsim") == CostMetrics("qsim") and monitor.total_executions == 1
    assert len(logs.messages()) == 1  # detailed logging is off


def test_throughput_counts_every_execution_over_the_span():
    metrics = BackendMetrics("b")
    for offset in (0, 0, 1):
        metrics.update(ExecutionMetrics("b", 1, 1, 1, 1, 0.1, timestamp=T0 + timedelta(seconds=offset)))
        if offset == 0:
            assert metrics.throughput == 0.0
    assert metrics.throughput == 3.0
    metrics.update(ExecutionMetrics("b", 1, 1, 1, 1, 0.1, timestamp=T0))  # earlier: span 0 keeps it
    assert metrics.throughput == 3.0 and metrics.last_execution == T0


def test_failures_and_costs():
    monitor = PerformanceMonitor()
    record(monitor, time_s=2.0, success=False, error_message="lost", cost=0.5, queue_time=1)
    record(monitor, time_s=1.0, cost=-0.25, circuit_qubits=8, shots=10)
    record(monitor, time_s=3.0, cost=0.0)
    metrics, costs = monitor.get_backend_metrics("qsim"), monitor.get_cost_metrics("qsim")
    assert (metrics.failed_executions, metrics.success_rate) == (1, pytest.approx(2 / 3))
    assert (metrics.min_execution_time, metrics.max_execution_time, metrics.avg_queue_time) == (
        1.0,
        3.0,
        pytest.approx(1 / 3),
    )
    assert metrics.total_cost == 0.25 and metrics.avg_cost_per_execution == pytest.approx(0.25 / 3)
    assert (costs.total_cost, dict(costs.cost_by_circuit_size), dict(costs.cost_by_shots)) == (
        0.5,
        {4: 0.5},
        {1000: 0.5},
    )
    assert [cost for _, cost in costs.cost_over_time] == [0.5]
    assert costs.cost_by_shots[7] == 0.0 and 7 in costs.cost_by_shots  # an absent key reads as 0.0


def test_windows_keep_the_last_entries_and_percentiles_follow_numpy():
    monitor = PerformanceMonitor(history_size=3)
    for time_s in (9.0, 1.0, 2.0, 3.0, 4.0):
        record(monitor, time_s=time_s)
    metrics = monitor.get_backend_metrics("qsim")
    assert (
        list(monitor.latency_history["qsim"]) == [2.0, 3.0, 4.0]
        and len(monitor.execution_history["qsim"]) == 3
    )
    assert (metrics.min_execution_time, metrics.max_execution_time, metrics.total_executions) == (1.0, 9.0, 5)
    assert [
        metrics.p50_execution_time,
        metrics.p95_execution_time,
        metrics.p99_execution_time,
    ] == pytest.approx([3.0, 3.9, 3.98])
    four = PerformanceMonitor()
    for time_s in (1.0, 2.0, 3.0, 4.0):
        record(four, time_s=time_s)
    m = four.get_backend_metrics("qsim")
    assert [m.p50_execution_time, m.p95_execution_time, m.p99_execution_time] == pytest.approx(
        [2.5, 3.85, 3.97]
    )
    rng = np.random.default_rng(4)
    samples = rng.exponential(0.2, size=120)
    many = PerformanceMonitor(history_size=50)
    for time_s in samples:
        record(many, time_s=time_s)
    m = many.get_backend_metrics("qsim")
    expected = np.percentile(samples[-50:], [50, 95, 99])
    np.testing.assert_allclose(
        [m.p50_execution_time, m.p95_execution_time, m.p99_execution_time], expected, rtol=1e-12
    )


def test_a_zero_history_keeps_no_window_and_a_negative_one_is_refused():
    monitor = PerformanceMonitor(history_size=0)
    record(monitor, time_s=2.0)
    metrics = monitor.get_backend_metrics("qsim")
    assert (
        monitor.execution_history["qsim"]
        == monitor.latency_history["qsim"]
        == type(monitor.latency_history["qsim"])()
    )
    assert (metrics.p50_execution_time, metrics.total_executions, metrics.avg_execution_time) == (0.0, 1, 2.0)
    with pytest.raises(ValueError, match="history_size"):
        PerformanceMonitor(history_size=-1)
    assert PerformanceMonitor(history_size=3.9).history_size == 3


def test_records_keep_metadata_and_convert_to_maps():
    monitor = PerformanceMonitor()
    tags = {"run": [1, 2]}
    record(monitor, metadata=tags)
    record(monitor, metadata={})
    first, second = monitor.execution_history["qsim"]
    assert first.metadata is tags and second.metadata == {} and second.metadata is not first.metadata
    first.timestamp = T0
    data = first.to_dict()
    assert list(data) == [
        "backend_name",
        "circuit_qubits",
        "circuit_gates",
        "circuit_depth",
        "shots",
        "execution_time",
        "queue_time",
        "cost",
        "success",
        "error_message",
        "timestamp",
        "metadata",
    ]
    assert data["timestamp"] == "2024-05-06T07:08:09"
    tags["run"].append(3)
    assert data["metadata"] == {"run": [1, 2]}


def test_detailed_logging_and_argument_kinds(logs):
    monitor = create_performance_monitor(history_size=5.5, enable_detailed_logging=1)
    assert (monitor.history_size, monitor.enable_detailed_logging) == (5, True)
    record(monitor, time_s=0.5, cost=0.01)
    record(monitor, "ionq", time_s=1.23456, success=False)
    assert logs.messages()[-2:] == [
        "[qsim] SUCCESS - qubits=4, gates=10, shots=1000, time=0.500s, cost=$0.0100",
        "[ionq] FAILED - qubits=4, gates=10, shots=1000, time=1.235s, cost=$0.0000",
    ]
    for bad in ({"circuit_qubits": "4"}, {"cost": "free"}, {"error_message": None}, {"metadata": [1]}):
        with pytest.raises(TypeError):
            record(monitor, **bad)
    with pytest.raises(TypeError, match="backend_name"):
        monitor.record_execution(1, 1, 1, 1, 1, 1.0)
    assert monitor.total_executions == 2


def test_execution_history_is_newest_first_and_cut_by_limit():
    monitor = PerformanceMonitor()
    for time_s in range(10):
        record(monitor, time_s=float(time_s))
    times = lambda limit: [r.execution_time for r in monitor.get_execution_history("qsim", limit)]  # noqa: E731
    assert times(None) == times(0) == times(20) == [float(t) for t in range(9, -1, -1)]
    assert (
        times(3) == [9.0, 8.0, 7.0] and times(-2) == [float(t) for t in range(9, 1, -1)] and times(-10) == []
    )
    assert monitor.get_execution_history("other") == [] and "other" not in monitor.execution_history


def test_summaries():
    monitor = PerformanceMonitor()
    empty = monitor.get_summary()
    assert (
        empty.total_backends,
        empty.total_executions,
        empty.overall_success_rate,
        empty.avg_execution_time,
    ) == (0, 0, 0.0, 0.0)
    assert (
        empty.backends == {}
        and empty.start_time == monitor.start_time
        and empty.end_time >= monitor.start_time
    )
    record(monitor, "a", time_s=1.0, cost=0.5, shots=100)
    record(monitor, "a", time_s=3.0, success=False, shots=200)
    record(monitor, "b", time_s=2.0, cost=0.25, shots=300)
    full = monitor.get_summary()
    assert (full.total_backends, full.total_executions, full.total_successful, full.total_failed) == (
        2,
        3,
        2,
        1,
    )
    assert (full.total_cost, full.total_shots, full.total_execution_time) == (0.75, 600, 6.0)
    assert (full.overall_success_rate, full.avg_execution_time) == (pytest.approx(2 / 3), 2.0)
    assert full.backends["a"] is monitor.get_backend_metrics("a")
    assert monitor.get_summary([]).total_executions == 3
    twice = monitor.get_summary(["b", "b", "nope"])
    assert (twice.total_backends, twice.total_executions, twice.total_cost) == (1, 2, 0.5)
    with pytest.raises(TypeError, match="backend_names"):
        monitor.get_summary(("a",))


@pytest.mark.parametrize(
    ("offsets", "window", "points"),
    [
        ([0], 60, [(0, 1 / 60)]),
        ([0, 10, 70], 60, [(0, 2 / 60), (60, 1 / 60)]),
        ([0, 200], 300, [(0, 2 / 300), (60, 1 / 300), (120, 1 / 300), (180, 1 / 300)]),
        ([0, 30, 130], 20, [(0, 1 / 20), (60, 0.0), (120, 1 / 20)]),
        ([0, 130], 0, [(0, 0.0), (60, 0.0), (120, 0.0)]),
        ([100, 0], 60, []),  # the latest record is earlier than the oldest
    ],
)
def test_throughput_series(offsets, window, points):
    monitor = PerformanceMonitor()
    stamp(monitor, "a", offsets)
    series = monitor.get_throughput_over_time("a", window)
    assert [(when, pytest.approx(rate)) for when, rate in series] == [
        (T0 + timedelta(seconds=start), pytest.approx(rate)) for start, rate in points
    ]
    assert all(isinstance(when, datetime) for when, _ in series)
    assert monitor.get_throughput_over_time("nobody") == [] and "nobody" not in monitor.execution_history


def test_a_window_longer_than_any_date_time_span_is_refused():
    monitor = PerformanceMonitor()
    stamp(monitor, "a", [0, 10, 70])
    longest = int((datetime.max - datetime.min).total_seconds())
    with pytest.raises(ValueError, match=f"^window_seconds must be at most {longest}, got: {10**13}$"):
        monitor.get_throughput_over_time("a", 10**13)
    # The longest window holds every record: each point counts the records from its start on.
    series = monitor.get_throughput_over_time("a", longest)
    assert [rate * longest for _, rate in series] == pytest.approx([3, 1])


@pytest.mark.parametrize("make", [PerformanceMonitor, create_performance_monitor])
def test_a_history_beyond_what_a_window_can_hold_is_refused(make):
    with pytest.raises(ValueError, match=f"^history_size must be at most {sys.maxsize}, got: {2**63}$"):
        make(history_size=2**63)
    monitor = make(history_size=sys.maxsize)
    record(monitor)
    assert len(monitor.execution_history["qsim"]) == len(monitor.latency_history["qsim"]) == 1


def test_throughput_covers_only_the_retained_records():
    monitor = PerformanceMonitor(history_size=2)
    stamp(monitor, "a", [0, 10, 20])
    assert monitor.get_throughput_over_time("a") == [(T0 + timedelta(seconds=10), 2 / 60)]
    assert monitor.get_backend_metrics("a").total_executions == 3


def test_cost_series_are_cumulative_and_merged_in_time_order():
    monitor = PerformanceMonitor()
    monitor.record_execution("a", 1, 1, 1, 1, 0.1, cost=1.0)
    monitor.record_execution("b", 1, 1, 1, 1, 0.1, cost=0.5)
    monitor.record_execution("a", 1, 1, 1, 1, 0.1, cost=2.0)
    monitor.record_execution("z", 1, 1, 1, 1, 0.1)
    a, b = monitor.cost_metrics["a"].cost_over_time, monitor.cost_metrics["b"].cost_over_time
    a[0], a[1], b[0] = (T0, 1.0), (T0 + timedelta(seconds=5), 2.0), (T0, 0.5)
    assert monitor.get_cost_over_time("a") == [(T0, 1.0), (T0 + timedelta(seconds=5), 3.0)]
    assert (
        monitor.get_cost_over_time()
        == monitor.get_cost_over_time("")
        == [
            (T0, 1.0),
            (T0, 1.5),
            (T0 + timedelta(seconds=5), 3.5),
        ]
    )
    assert monitor.get_cost_over_time("z") == monitor.get_cost_over_time("nobody") == []


def test_export_writes_the_summary_whole(tmp_path, logs):
    monitor = PerformanceMonitor()
    target = tmp_path / "metrics.json"
    monitor.export_to_json(str(target), include_history=True)
    empty = json.loads(target.read_text())
    assert list(empty) == [
        "total_backends",
        "total_executions",
        "total_successful",
        "total_failed",
        "total_cost",
        "total_shots",
        "overall_success_rate",
        "avg_execution_time",
        "total_execution_time",
        "start_time",
        "end_time",
        "backends",
        "history",
    ]
    assert empty["backends"] == {} and empty["history"] == {}
    record(monitor, "café", time_s=1.0)
    record(monitor, "café", time_s=2.0, metadata={"note": "ü"})
    monitor.export_to_json(str(target), include_history=True)
    text = target.read_text(encoding="ascii")
    assert not text.endswith("\n") and '\n  "total_backends": 1,\n' in text and "caf\\u00e9" in text
    data = json.loads(text)
    assert data["backends"]["café"]["min_execution_time"] == 1.0
    assert [r["execution_time"] for r in data["history"]["café"]] == [1.0, 2.0]
    assert (
        data["backends"]["café"]["first_execution"]
        == monitor.get_backend_metrics("café").first_execution.isoformat()
    )
    assert f"Metrics exported to {target}" in logs.messages()
    summary = monitor.get_summary().to_dict()
    summary.pop("end_time")
    del data["end_time"], data["history"]
    assert data == summary


def test_an_export_onto_a_symbolic_link_updates_the_linked_file(tmp_path):
    monitor = PerformanceMonitor()
    record(monitor, time_s=1.5)
    shared = tmp_path / "shared" / "metrics.json"
    shared.parent.mkdir()
    shared.write_text("stale")
    link = tmp_path / "metrics.json"
    link.symlink_to(shared)
    monitor.export_to_json(str(link))
    assert (
        link.is_symlink() and json.loads(shared.read_text())["backends"]["qsim"]["max_execution_time"] == 1.5
    )


def test_a_failed_export_leaves_the_old_file_and_no_temporary(tmp_path, logs):
    monitor = PerformanceMonitor()
    target = tmp_path / "metrics.json"
    target.write_text("old")
    record(monitor, metadata={"unwritable": object()})
    with pytest.raises(TypeError):
        monitor.export_to_json(str(target), include_history=True)
    assert target.read_text() == "old" and [p.name for p in tmp_path.iterdir()] == ["metrics.json"]
    with pytest.raises(OSError):
        monitor.export_to_json(str(tmp_path / "missing" / "m.json"))
    assert not any(m.startswith("Metrics exported") for m in logs.messages())
    backend_free = PerformanceMonitor()
    backend_free.backend_metrics["idle"] = BackendMetrics("idle")
    assert math.isinf(backend_free.get_summary().to_dict()["backends"]["idle"]["min_execution_time"])


def test_the_console_report(capsys):
    monitor = PerformanceMonitor()
    monitor.start_time = T0
    monitor.print_summary()
    lines = capsys.readouterr().out.split("\n")
    assert lines[:4] == ["", "=" * 80, "PERFORMANCE SUMMARY", "=" * 80]
    assert lines[4].startswith("Time Period: 2024-05-06 07:08:09 to ")
    assert lines[5:18] == [
        "Total Backends: 0",
        "Total Executions: 0",
        "  Successful: 0",
        "  Failed: 0",
        "Success Rate: 0.00%",
        "Total Cost: $0.0000",
        "Total Shots: 0",
        "Avg Execution Time: 0.000s",
        "Total Execution Time: 0.00s",
        "",
        "-" * 80,
        "PER-BACKEND METRICS",
        "-" * 80,
    ]
    assert lines[18:] == ["", "=" * 80, "", ""]
    record(monitor, "qsim", time_s=0.5, cost=0.01, shots=1234567)
    record(monitor, "qsim", time_s=1.5, success=False)
    monitor.print_summary(["qsim"])
    lines = capsys.readouterr().out.split("\n")
    assert "Total Shots: 1,235,567" in lines and "Success Rate: 50.00%" in lines
    block = lines[lines.index("qsim:") :]
    assert block[1:9] == [
        "  Executions: 2",
        "  Success Rate: 50.00%",
        f"  Throughput: {monitor.get_backend_metrics('qsim').throughput:.2f} exec/s",
        "  Avg Execution Time: 1.000s",
        "  P50/P95/P99: 1.000s / 1.450s / 1.490s",
        "  Total Cost: $0.0100",
        "  Avg Cost: $0.005000",
        "",
    ]


def test_reset_one_backend_or_all(logs):
    monitor = PerformanceMonitor()
    started = monitor.start_time
    record(monitor, "a", cost=1.0)
    record(monitor, "b")
    monitor.reset("a")
    monitor.reset("nobody")
    assert list(monitor.backend_metrics) == ["b"] and "a" not in monitor.cost_metrics
    assert "a" not in monitor.execution_history and "a" not in monitor.latency_history
    assert (monitor.start_time, monitor.total_executions) == (started, 2)
    assert logs.messages()[-2:] == ["Reset metrics for backend: a", "Reset metrics for backend: nobody"]
    record(monitor, "a")
    assert monitor.get_backend_metrics("a").total_executions == 1
    monitor.reset("")
    assert monitor.backend_metrics == {} and monitor.total_executions == 0 and monitor.start_time >= started
    assert logs.messages()[-1] == "Reset all metrics"


def test_summary_maps_convert_time_stamps():
    metrics = BackendMetrics("b", first_execution=T0, last_execution=T0 + timedelta(microseconds=5))
    summary = MetricsSummary(1, 0, 0, 0, 0.0, 0, 0.0, 0.0, 0.0, {"b": metrics}, T0, T0)
    data = summary.to_dict()
    assert data["backends"]["b"]["first_execution"] == "2024-05-06T07:08:09"
    assert data["backends"]["b"]["last_execution"] == "2024-05-06T07:08:09.000005"
    assert len(data["backends"]["b"]) == 20 and data["start_time"] == "2024-05-06T07:08:09"


def test_a_str_subclass_backend_name_is_its_text():
    monitor = PerformanceMonitor()
    name = np.str_("qsim")
    monitor.record_execution(name, 2, 3, 2, 100, 0.5, error_message=np.str_(""))
    assert monitor.get_backend_metrics(name).total_executions == 1
    (record,) = monitor.get_execution_history(name)
    assert record.backend_name == "qsim" and type(record.backend_name) is str
    assert monitor.get_cost_metrics(name) is monitor.get_cost_metrics("qsim")


def monitor_with_a_record():
    monitor = PerformanceMonitor()
    record(monitor)
    return monitor


def add_cost(cost=0.1, qubits=4, shots=1000):
    CostMetrics("qsim").add_cost(cost, qubits, shots, T0)


# (setting, call that sets it, the values of the sweep that have a meaning)
MONITOR_SETTINGS = [
    ("history_size", lambda v: PerformanceMonitor(history_size=v), {0}),
    ("history_size", lambda v: create_performance_monitor(history_size=v), {0}),
    ("circuit_qubits", lambda v: record(PerformanceMonitor(), circuit_qubits=v), {0}),
    ("circuit_gates", lambda v: record(PerformanceMonitor(), circuit_gates=v), {0}),
    ("circuit_depth", lambda v: record(PerformanceMonitor(), circuit_depth=v), {0}),
    ("shots", lambda v: record(PerformanceMonitor(), shots=v), {0}),
    ("execution_time", lambda v: record(PerformanceMonitor(), time_s=v), {0}),
    ("queue_time", lambda v: record(PerformanceMonitor(), queue_time=v), {0}),
    ("cost", lambda v: record(PerformanceMonitor(), cost=v), {0, -1}),
    ("cost", lambda v: add_cost(cost=v), {0, -1}),
    ("qubits", lambda v: add_cost(qubits=v), {0}),
    ("shots", lambda v: add_cost(shots=v), {0}),
    ("limit", lambda v: monitor_with_a_record().get_execution_history("qsim", limit=v), {0, -1}),
    ("window_seconds", lambda v: monitor_with_a_record().get_throughput_over_time("qsim", v), {0, -1}),
]


@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf, 0, -1])
@pytest.mark.parametrize(("name", "make", "meaningful"), MONITOR_SETTINGS)
def test_every_numeric_setting_refuses_values_without_a_meaning_by_name(name, make, meaningful, value):
    # Meaningful: a history of 0 keeps no window; 0 counts, seconds and dollars are records; a negative
    # cost is a credit (it lowers the totals); a limit of 0 is everything and a negative one drops the
    # oldest; a throughput window of 0 or less gives zeros.
    check_setting(make, name, value, value in meaningful)


def test_a_nan_or_infinite_time_or_cost_is_refused_before_anything_is_recorded():
    monitor = monitor_with_a_record()
    before = monitor.get_summary().to_dict()
    for bad in ({"time_s": math.nan}, {"queue_time": math.inf}, {"cost": math.nan}):
        with pytest.raises(ValueError):
            record(monitor, **bad)
    after = monitor.get_summary().to_dict()
    assert {k: v for k, v in after.items() if k != "end_time"} == {
        k: v for k, v in before.items() if k != "end_time"
    }
    assert monitor.total_executions == 1 and len(monitor.get_execution_history("qsim")) == 1
