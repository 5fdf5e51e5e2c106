"""The batch scheduler's sequences and latency table, and the complexity score of real Cirq circuits."""

import math

import cirq
import numpy as np
import pytest

from orvessa.core import GateType, UnifiedCircuit
from orvessa.optimization.adaptive_scheduler import AdaptiveBatchScheduler, CircuitComplexityEstimator

MODULE = "orvessa.optimization.adaptive_scheduler"


def sizes(scheduler: AdaptiveBatchScheduler, queue_depth: int, calls: int, complexity=None) -> list[int]:
    return [scheduler.get_batch_size(queue_depth, complexity) for _ in range(calls)]


def reference_sizes(start: int, target: int, rate: float, calls: int) -> list[int]:
    """The smoothing written out: truncated blend of the current size and the target."""
    out, current = [], start
    for _ in range(calls):
        current = int((1 - rate) * current + rate * target)
        out.append(current)
    return out


# --- batch sizes ---------------------------------------------------------------------------------


def test_queue_of_twenty_stops_short_at_eleven():
    scheduler = AdaptiveBatchScheduler()
    assert sizes(scheduler, 20, 14) == [2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 11, 11, 11, 11]
    assert scheduler.current_batch_size == 11


def test_queue_of_a_thousand_settles_at_ninety_one():
    got = sizes(AdaptiveBatchScheduler(), 1000, 80)
    assert got[:5] == [10, 19, 27, 34, 40]
    assert got == reference_sizes(1, 100, 0.1, 80)
    assert got[-1] == 91 and got[-10:] == [91] * 10


def test_falling_toward_a_smaller_target():
    scheduler = AdaptiveBatchScheduler()
    scheduler.current_batch_size = 100
    got = sizes(scheduler, 0, 60)
    assert got[:4] == [90, 81, 73, 65]
    assert got == reference_sizes(100, 1, 0.1, 60)
    assert got[-1] == 1 and all(a > b for a, b in zip(got, got[1:]) if a > 1)


@pytest.mark.parametrize(
    ("queue_depth", "complexity", "expected"),
    [
        (0, None, 1),
        (5, None, 1),  # target 2; int(0.9 + 0.2) is 1
        (-3, None, 1),  # a negative depth falls into the small-queue tier and clamps to 1
        (50, 100.0, 2),  # target int(50 / e) = 18; int(0.9 + 1.8) = 2
        (50, 0.0, 5),
        (50, None, 5),
    ],
)
def test_first_call_from_a_fresh_scheduler(queue_depth, complexity, expected):
    scheduler = AdaptiveBatchScheduler()
    assert scheduler.get_batch_size(queue_depth, complexity) == expected
    assert scheduler.current_batch_size == expected


def test_complexity_factor_is_exp_minus_score_over_hundred():
    scheduler = AdaptiveBatchScheduler(learning_rate=1.0)
    for score in (0.0, 12.5, 100.0, 250.0):
        assert scheduler.get_batch_size(1000, score) == max(1, int(100 * math.exp(-score / 100)))


@pytest.mark.parametrize(
    ("latency", "expected"),
    [(None, 40), (151.0, 32), (49.0, 48), (150.0, 40), (50.0, 40)],
)
def test_latency_correction_table(latency, expected):
    scheduler = AdaptiveBatchScheduler(learning_rate=1.0)
    for _ in range(10):
        scheduler.record_execution(8, 1000.0)
    assert scheduler.get_batch_size(40) == 40  # ten records: no correction yet
    if latency is not None:
        # Eleven records now; the correction averages the whole history, not only the newest.
        scheduler.history.clear()
        for _ in range(11):
            scheduler.record_execution(8, latency)
    assert scheduler.get_batch_size(40) == expected


def test_correction_averages_the_whole_history():
    scheduler = AdaptiveBatchScheduler(learning_rate=1.0)
    for latency in [10.0] * 20 + [1000.0] * 5:  # the newest are slow, the mean (208) is too
        scheduler.record_execution(1, latency)
    assert scheduler.get_batch_size(40) == 32


def test_bounds_and_overshoot():
    assert (
        sizes(AdaptiveBatchScheduler(min_batch_size=10, max_batch_size=5, learning_rate=1.0), 1000, 3)
        == [10] * 3
    )
    assert AdaptiveBatchScheduler(learning_rate=2.0).get_batch_size(1000) == 199
    # A history bounded at 10 never reaches the eleven records the correction needs.
    small = AdaptiveBatchScheduler(learning_rate=1.0, history_size=10)
    for _ in range(30):
        small.record_execution(1, 1000.0)
    assert small.get_batch_size(40) == 40


def test_non_finite_targets_raise_and_keep_the_size():
    scheduler = AdaptiveBatchScheduler()
    scheduler.get_batch_size(1000)
    with pytest.raises(OverflowError):
        scheduler.get_batch_size(1000, -1e6)
    with pytest.raises(ValueError):
        scheduler.get_batch_size(1000, float("nan"))
    assert scheduler.current_batch_size == 10


# --- records and statistics ----------------------------------------------------------------------


def test_record_and_stats(clock):
    scheduler = AdaptiveBatchScheduler()
    assert scheduler.stats() == {
        "total_batches": 0,
        "total_circuits": 0,
        "avg_throughput": 0,
        "current_batch_size": 1,
    }
    scheduler.record_execution(4, 200.0, 12)
    assert scheduler.history[0] == {
        "batch_size": 4,
        "latency_ms": 200.0,
        "circuit_complexity": 12.0,
        "timestamp": 1000.0,
        "throughput": 20.0,
    }
    assert list(scheduler.history[0]) == [
        "batch_size",
        "latency_ms",
        "circuit_complexity",
        "timestamp",
        "throughput",
    ]
    rng = np.random.default_rng(3)
    batches = rng.integers(1, 50, 24)
    latencies = rng.uniform(5.0, 300.0, 24)
    for size, latency in zip(batches, latencies):
        scheduler.record_execution(int(size), float(latency))
    all_sizes = np.concatenate([[4], batches])
    all_latencies = np.concatenate([[200.0], latencies])
    stats = scheduler.stats()
    assert list(stats) == [
        "total_batches",
        "total_circuits",
        "total_time_sec",
        "avg_throughput",
        "current_batch_size",
        "recent_avg_latency_ms",
        "recent_avg_throughput",
        "history_size",
    ]
    assert stats["total_batches"] == 25 and stats["total_circuits"] == all_sizes.sum()
    assert stats["total_time_sec"] == pytest.approx(all_latencies.sum() / 1000)
    assert stats["avg_throughput"] == pytest.approx(all_sizes.sum() / (all_latencies.sum() / 1000))
    assert stats["recent_avg_latency_ms"] == pytest.approx(all_latencies[5:].mean())
    assert stats["recent_avg_throughput"] == pytest.approx(
        np.mean(all_sizes[5:] / (all_latencies[5:] / 1000))
    )
    assert stats["history_size"] == 25


def test_zero_latency_records_nothing():
    scheduler = AdaptiveBatchScheduler()
    scheduler.record_execution(3, 30.0)
    with pytest.raises(ZeroDivisionError):
        scheduler.record_execution(10, 0.0)
    assert (len(scheduler.history), scheduler.total_batches, scheduler.total_circuits) == (1, 1, 3)
    assert scheduler.total_time_ms == 30.0


def test_history_bounds_and_reset():
    unkept = AdaptiveBatchScheduler(history_size=0)
    unkept.record_execution(2, 10.0)
    assert unkept.total_batches == 1 and unkept.stats()["total_batches"] == 0
    with pytest.raises(ValueError):
        AdaptiveBatchScheduler(history_size=-1)

    scheduler = AdaptiveBatchScheduler(min_batch_size=3, max_batch_size=30, history_size=5)
    for _ in range(8):
        scheduler.record_execution(5, 50.0)
        scheduler.get_batch_size(1000)
    assert len(scheduler.history) == 5 and scheduler.total_batches == 8
    scheduler.reset()
    assert (scheduler.current_batch_size, len(scheduler.history)) == (3, 0)
    assert (scheduler.total_batches, scheduler.total_circuits, scheduler.total_time_ms) == (0, 0, 0)
    assert (scheduler.min_batch_size, scheduler.max_batch_size, scheduler.history.maxlen) == (3, 30, 5)


@pytest.mark.parametrize(
    ("call", "name", "expected"),
    [
        (lambda s: s.get_batch_size("20"), "queue_depth", "int"),
        (lambda s: s.get_batch_size(20, "hard"), "circuit_complexity", "float"),
        (lambda s: s.record_execution(None, 10.0), "batch_size", "int"),
        (lambda s: s.record_execution(1, 10.0, [1]), "circuit_complexity", "float"),
        (lambda s: AdaptiveBatchScheduler(max_batch_size="100"), "max_batch_size", "int"),
    ],
)
def test_argument_kinds(call, name, expected):
    scheduler = AdaptiveBatchScheduler()
    with pytest.raises(TypeError, match=rf"Argument '{name}' has incorrect type \(expected {expected}, got"):
        call(scheduler)
    assert scheduler.current_batch_size == 1 and not scheduler.history


def test_arguments_are_converted():
    scheduler = AdaptiveBatchScheduler(2.9, 60.7, 100, 1)
    assert (scheduler.min_batch_size, scheduler.max_batch_size) == (2, 60)
    assert isinstance(scheduler.target_latency_ms, float) and isinstance(scheduler.learning_rate, float)
    scheduler.record_execution(4.8, 100)
    assert scheduler.history[0]["batch_size"] == 4 and scheduler.history[0]["latency_ms"] == 100.0


# --- complexity estimator ------------------------------------------------------------------------


def cirq_score(circuit: cirq.Circuit, costs: dict[str, int]) -> float:
    """Independent reading: cost by the gate's own text before "(", times log2(qubits + 1)."""
    total = sum(costs.get(str(op.gate).split("(")[0], 5) for op in circuit.all_operations())
    return total * math.log2(len(circuit.all_qubits()) + 1)


def test_h_and_cnot_on_two_qubits():
    a, b = cirq.LineQubit.range(2)
    assert CircuitComplexityEstimator().estimate(cirq.Circuit([cirq.H(a), cirq.CNOT(a, b)])) == pytest.approx(
        11 * math.log2(3)
    )


def test_real_circuits_against_the_table():
    q = cirq.LineQubit.range(4)
    circuit = cirq.Circuit(
        [
            cirq.X(q[0]),
            cirq.rx(0.4)(q[1]),  # prints "Rx(…)": the unknown-gate cost, not "RX"'s 2
            cirq.CZ(q[1], q[2]),
            cirq.SWAP(q[2], q[3]),
            cirq.TOFFOLI(q[0], q[1], q[2]),
            cirq.S(q[3]),
        ]
    )
    estimator = CircuitComplexityEstimator()
    expected = (1 + 5 + 10 + 15 + 50 + 5) * math.log2(5)
    assert estimator.estimate(circuit) == pytest.approx(expected)
    assert estimator.estimate(circuit) == pytest.approx(cirq_score(circuit, estimator.gate_costs))
    estimator.gate_costs["Rx"] = 2
    assert estimator.estimate(circuit) == pytest.approx(expected - 3 * math.log2(5))
    assert CircuitComplexityEstimator().estimate(circuit) == pytest.approx(expected)


def test_empty_and_single_gate_circuits():
    estimator = CircuitComplexityEstimator()
    assert estimator.estimate(cirq.Circuit()) == 0.0
    assert estimator.estimate(cirq.Circuit(cirq.X(cirq.LineQubit(0)))) == 1.0
    assert type(estimator.estimate(cirq.Circuit())) is float


class Operation:
    def __init__(self, gate):
        self.gate = gate


class Duck:
    """The three things the estimator reads, and nothing else."""

    def __init__(self, qubits, moments):
        self._qubits = qubits
        self._moments = moments

    def all_qubits(self):
        return self._qubits

    def __iter__(self):
        return iter(self._moments)


@pytest.mark.parametrize(
    ("moments", "expected"),
    [
        ([[Operation("cnot")]], 5.0),  # case-sensitive lookup
        ([[Operation(None)]], 5.0),  # "None" names no key
        ([[Operation("RX(0.3)")]], 2.0),
        ([[Operation("H"), object()]], 50.0),  # one operation without a gate spoils the whole score
    ],
)
def test_duck_typed_circuits(moments, expected):
    assert CircuitComplexityEstimator().estimate(Duck({"q0"}, moments)) == pytest.approx(expected)


def test_unreadable_objects_score_fifty():
    estimator = CircuitComplexityEstimator()
    unified = UnifiedCircuit(2)
    unified.add_gate(GateType.H, [0])
    for circuit in (unified, None, [1, 2], "circuit"):
        assert estimator.estimate(circuit) == 50.0
    estimator.gate_costs["H"] = "cheap"  # a cost that cannot be added
    assert estimator.estimate(cirq.Circuit(cirq.H(cirq.LineQubit(0)))) == 50.0


def test_interrupts_pass_through():
    class Interrupting(Duck):
        def all_qubits(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        CircuitComplexityEstimator().estimate(Interrupting(set(), []))
