import numpy as np
import pytest

from orvessa.backends.quantum_backend_interface import ExecutionResult, GateType, QuantumCircuit, QuantumGate
from orvessa.ml.circuit_cache import AdaptiveCircuitCache, QuantumCircuitCache

MODULE = "orvessa.ml.circuit_cache"


def bell(angle=None, label=None):
    c = QuantumCircuit(2)
    params = None if angle is None else {"angle": angle}
    c.add_gate(QuantumGate(GateType.HADAMARD, [0], params, label))
    c.add_gate(QuantumGate(GateType.CNOT, [0, 1]))
    return c


def single(kind, n=1):
    c = QuantumCircuit(n)
    c.add_gate(QuantumGate(kind, [0]))
    return c


def result(tag="r"):
    return ExecutionResult({"0": 1}, {"0": 1.0}, 1, {"tag": tag})


# --- keys --------------------------------------------------------------------------------------------


def test_circuit_key_covers_angles_and_backend_not_labels():
    cache = QuantumCircuitCache()
    key = cache._circuit_hash(bell(0.1), "mock")
    assert len(key) == 16 and int(key, 16) >= 0
    assert key == cache._circuit_hash(bell(0.1, "label"), "mock")  # a label does not change what runs
    assert key != cache._circuit_hash(bell(2.5), "mock")
    assert key != cache._circuit_hash(bell(0.1), "other")
    assert cache._circuit_hash(bell()) != cache._circuit_hash(bell(0.0))
    assert cache._circuit_hash(single(GateType.PAULI_X, 2)) != cache._circuit_hash(
        single(GateType.PAULI_X, 3)
    )
    with pytest.raises(TypeError, match="'backend_name'"):
        cache._circuit_hash(bell(), None)


def test_result_key_covers_circuit_angles_and_every_parameter_digit():
    cache = QuantumCircuitCache()
    key = cache._result_hash(bell(0.1), np.array([0.1, 0.25]), 1000)
    assert key == cache._result_hash(bell(0.1), [0.1, 0.25], 1000.9)
    assert key != cache._result_hash(bell(2.5), [0.1, 0.25], 1000)
    assert cache._result_hash(bell(), [0.12344], 1000) != cache._result_hash(bell(), [0.12341], 1000)
    assert key != cache._result_hash(bell(0.1), [0.1, 0.25], 1001)
    with pytest.raises(TypeError, match="'shots'"):
        cache._result_hash(bell(), [0.1], "1000")
    with pytest.raises(TypeError):
        cache._result_hash(bell(), 5, 10)


def test_levels_never_return_another_circuits_entry():
    cache = QuantumCircuitCache()
    cache.cache_compiled_circuit(bell(0.1), "mock", "compiled RX(0.1)")
    cache.cache_optimized_circuit(bell(0.1), "optimized RX(0.1)")
    cache.cache_execution_result(bell(0.1), [0.5], 100, result())
    assert cache.get_compiled_circuit(bell(2.5), "mock") is None
    assert cache.get_optimized_circuit(bell(2.5)) is None
    assert cache.get_execution_result(bell(2.5), [0.5], 100) is None
    assert cache.get_compiled_circuit(bell(0.1), "mock") == "compiled RX(0.1)"
    assert cache.get_optimized_circuit(bell(0.1)) == "optimized RX(0.1)"
    assert (cache.hits, cache.misses) == (2, 3)


def test_circuit_without_content_form_is_not_cached(logs):
    cache = QuantumCircuitCache()
    opaque = bell({"angle": lambda: 0.1})  # neither a number nor picklable
    assert cache._circuit_hash(opaque) is None
    cache.cache_compiled_circuit(opaque, "mock", "compiled")
    cache.cache_optimized_circuit(opaque, "optimized")
    cache.cache_execution_result(opaque, [0.1], 10, result())
    assert cache.get_stats()["compiled_circuits"] == cache.get_stats()["cached_results"] == 0
    assert cache._optimized_cache == {}
    assert cache.get_compiled_circuit(opaque, "mock") is None and cache.misses == 1
    assert any("no content form" in message and "not cached" in message for message in logs.messages())


# --- compiled level ----------------------------------------------------------------------------------


def test_compiled_lru_eviction(logs):
    cache = QuantumCircuitCache(max_compiled_circuits=2)
    a, b, c = (single(k) for k in (GateType.PAULI_X, GateType.PAULI_Y, GateType.PAULI_Z))
    cache.cache_compiled_circuit(a, "mock", "A")
    cache.cache_compiled_circuit(b, "mock", "B")
    assert cache.get_compiled_circuit(a, "mock") == "A"
    cache.cache_compiled_circuit(c, "mock", "C")
    assert cache.evictions == 1
    assert f"Evicted compiled circuit: {cache._circuit_hash(b, 'mock')}" in logs.messages()
    assert cache.get_compiled_circuit(b, "mock") is None
    assert [cache.get_compiled_circuit(x, "mock") for x in (a, c)] == ["A", "C"]
    assert (cache.hits, cache.misses) == (3, 1)
    assert cache.get_compiled_circuit(a, "other") is None


def test_compiled_restore_while_full_evicts_first():
    cache = QuantumCircuitCache(max_compiled_circuits=2)
    a, b = single(GateType.PAULI_X), single(GateType.PAULI_Y)
    ka, kb = cache._circuit_hash(a, "m"), cache._circuit_hash(b, "m")
    cache.cache_compiled_circuit(a, "m", 1)
    cache.cache_compiled_circuit(b, "m", 2)
    cache.cache_compiled_circuit(a, "m", 3)
    assert list(cache._compiled_cache) == [kb, ka] and cache.evictions == 1
    cache.cache_compiled_circuit(a, "m", 4)
    assert dict(cache._compiled_cache) == {ka: 4} and cache.evictions == 2


# --- result level ------------------------------------------------------------------------------------


def test_result_ttl_and_expiry(clock, logs):
    cache = QuantumCircuitCache(result_ttl=10)
    r = result()
    cache.cache_execution_result(bell(), [0.1], 100, r)
    clock.now += 9.999
    assert cache.get_execution_result(bell(), np.array([0.1]), 100) is r
    clock.now += 0.001
    key = cache._result_hash(bell(), [0.1], 100)
    assert cache.get_execution_result(bell(), [0.1], 100) is None
    assert f"Result expired: {key}" in logs.messages()
    logs.clear()
    assert cache.get_execution_result(bell(), [0.1], 100) is None
    assert logs.messages() == []
    assert (cache.hits, cache.misses) == (1, 2)


def test_result_eviction_by_oldest_stamp(clock, logs):
    cache = QuantumCircuitCache(max_results=3)
    circuits = {
        name: single(kind)
        for name, kind in zip("ABCD", [GateType.PAULI_X, GateType.PAULI_Y, GateType.PAULI_Z, GateType.S])
    }
    for name in "ABA":
        clock.now += 1
        cache.cache_execution_result(circuits[name], [], 1, result(name))
    clock.now += 1
    cache.cache_execution_result(circuits["C"], [], 1, result("C"))
    clock.now += 1
    cache.cache_execution_result(circuits["D"], [], 1, result("D"))
    key_b = cache._result_hash(circuits["B"], [], 1)
    assert key_b not in cache._result_cache and len(cache._result_cache) == 3
    assert f"Evicted result: {key_b}" in logs.messages()
    assert cache.get_execution_result(circuits["A"], [], 1).metadata["tag"] == "A"


def test_none_result_counts_as_hit(clock):
    cache = QuantumCircuitCache()
    cache.cache_execution_result(bell(), [], 1, None)
    assert cache.get_execution_result(bell(), [], 1) is None and cache.hits == 1


# --- optimized level ---------------------------------------------------------------------------------


def test_optimized_ignores_backend_and_labels():
    cache = QuantumCircuitCache()
    assert cache.get_optimized_circuit(bell()) is None
    cache.cache_optimized_circuit(bell(0.3, "a"), "opt")
    assert cache.get_optimized_circuit(bell(0.3, "b")) == "opt"
    assert cache.get_optimized_circuit(bell(1.2)) is None
    assert (cache.hits, cache.misses) == (1, 2)


# --- statistics and upkeep ---------------------------------------------------------------------------


def test_stats_fresh_and_after_use(clock):
    cache = QuantumCircuitCache(max_compiled_circuits=1000, max_results=3)
    assert cache.get_stats() == {
        "hits": 0,
        "misses": 0,
        "evictions": 0,
        "hit_rate": 0,
        "compiled_circuits": 0,
        "cached_results": 0,
        "optimized_circuits": 0,
        "compiled_usage_pct": 0.0,
        "result_usage_pct": 0.0,
    }
    assert type(cache.get_stats()["hit_rate"]) is int
    cache.cache_execution_result(bell(), [], 1, result())
    for _ in range(3):
        cache.get_execution_result(bell(), [], 1)
    cache.get_optimized_circuit(bell())
    stats = cache.get_stats()
    assert stats["hit_rate"] == 0.75
    assert stats["result_usage_pct"] == (1 / 3) * 100


def test_clear_levels(clock, logs):
    cache = QuantumCircuitCache()
    cache.cache_compiled_circuit(bell(), "m", 1)
    cache.cache_execution_result(bell(), [], 1, result())
    cache.cache_optimized_circuit(bell(), 2)
    cache.get_compiled_circuit(bell(), "m")
    logs.clear()
    for level in ("Compiled", "all"):
        cache.clear(level)
    assert logs.messages() == []
    cache.clear("results")
    assert (len(cache._compiled_cache), len(cache._result_cache), cache.hits) == (1, 0, 1)
    cache.clear()
    assert (len(cache._compiled_cache), len(cache._optimized_cache), cache.hits) == (0, 0, 0)
    assert logs.messages()[-3:] == [
        "Cleared compiled circuit cache",
        "Cleared execution result cache",
        "Cleared optimized circuit cache",
    ]
    with pytest.raises(TypeError, match="'level'"):
        cache.clear(1)


def test_cleanup_expired_boundary(clock, logs):
    cache = QuantumCircuitCache(result_ttl=5)
    cache.cache_execution_result(single(GateType.PAULI_X), [], 1, result())
    clock.now += 0.5
    cache.cache_execution_result(single(GateType.PAULI_Y), [], 1, result())
    logs.clear()
    clock.now += 4.5
    cache.cleanup_expired()
    assert len(cache._result_cache) == 1 and logs.messages() == ["Cleaned up 1 expired results"]
    logs.clear()
    cache.cleanup_expired()
    assert logs.messages() == [] and cache.evictions == 0 and cache.misses == 0


def test_prewarm_only_logs(logs):
    cache = QuantumCircuitCache()
    cache.prewarm([])
    assert logs.messages() == []
    cache.prewarm([bell(), QuantumCircuit(1)], "m")
    assert logs.messages() == [
        f"Prewarmed circuit: {cache._circuit_hash(c, 'm')}" for c in (bell(), QuantumCircuit(1))
    ]
    assert cache.get_stats()["compiled_circuits"] == 0
    with pytest.raises(TypeError, match="'circuits'"):
        cache.prewarm((bell(),))


@pytest.mark.parametrize(
    "kwargs, name",
    [({"max_compiled_circuits": 0}, "max_compiled_circuits"), ({"max_results": -3}, "max_results")],
)
def test_non_positive_limits_refused(kwargs, name):
    with pytest.raises(ValueError, match=f"^{name} must be at least 1"):
        QuantumCircuitCache(**kwargs)


@pytest.mark.parametrize("value", [float("nan"), 0.0, -5.0, float("-inf")])
def test_lifetimes_that_switch_the_result_store_off_are_refused(value):
    # NaN passed no comparison: every stored result read as expired and none was ever cleaned up.
    message = f"^Argument 'result_ttl' must be a number greater than 0 \\(inf for no limit\\), got {value}$"
    with pytest.raises(ValueError, match=message):
        QuantumCircuitCache(result_ttl=value)
    cache = QuantumCircuitCache()
    with pytest.raises(ValueError, match=message):
        cache.result_ttl = value
    assert QuantumCircuitCache(result_ttl=float("inf")).result_ttl == float("inf")


def test_constructor_kinds():
    cache = QuantumCircuitCache(max_compiled_circuits=10.7, result_ttl=3)
    assert cache._compiled_lru_max == 10 and cache.result_ttl == 3.0
    with pytest.raises(TypeError, match="'max_results'"):
        QuantumCircuitCache(max_results="5")


# --- adaptive cache ----------------------------------------------------------------------------------


def test_adaptive_waits_for_interval(clock):
    cache = AdaptiveCircuitCache()
    clock.now += 59
    cache.adapt_cache_sizes()
    assert cache.last_adaptation_time == 1000.0


def fill(cache, hits, misses, compiled, results):
    cache.hits, cache.misses = hits, misses
    cache._compiled_cache.update((str(i), i) for i in range(compiled))
    cache._result_cache.update((str(i), (i, 0.0)) for i in range(results))


def test_adaptive_first_pass_low_rate(clock, logs):
    cache = AdaptiveCircuitCache()
    clock.now += 60
    cache.adapt_cache_sizes()
    assert logs.messages() == ["Decreased cache sizes due to low hit rate"]
    assert (cache._compiled_lru_max, cache._result_max) == (500, 2500)
    assert cache.last_adaptation_time == clock.now


def test_adaptive_grows_each_full_store(clock, logs):
    cache = AdaptiveCircuitCache()
    fill(cache, 9, 1, compiled=475, results=1250)
    clock.now += 61
    cache.adapt_cache_sizes()
    assert (cache._compiled_lru_max, cache._result_max) == (600, 2500)
    assert logs.messages() == ["Increasing compiled cache size to 600"]
    fill(cache, 9, 1, compiled=600, results=2500)
    clock.now += 61
    cache.adapt_cache_sizes()
    assert (cache._compiled_lru_max, cache._result_max) == (720, 3000)


def test_adaptive_shrinks_to_floor_and_middle_rate_does_nothing(clock, logs):
    cache = AdaptiveCircuitCache()
    cache._compiled_lru_max = 600
    fill(cache, 1, 9, 0, 0)
    clock.now += 61
    cache.adapt_cache_sizes()
    assert (cache._compiled_lru_max, cache._result_max) == (500, 2500)
    logs.clear()
    fill(cache, 5, 5, 0, 0)
    clock.now += 61
    cache.adapt_cache_sizes()
    assert logs.messages() == [] and cache.last_adaptation_time == clock.now


def test_adaptive_refuses_zero_sizes():
    with pytest.raises(ValueError, match="^initial_compiled_size must be at least 1"):
        AdaptiveCircuitCache(initial_compiled_size=0)
    with pytest.raises(ValueError, match="^initial_result_size must be at least 1"):
        AdaptiveCircuitCache(initial_result_size=-1)
