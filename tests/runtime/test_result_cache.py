import threading
from dataclasses import dataclass

import numpy as np
import pytest

from orvessa.backends.quantum_backend_interface import CircuitBuilder
from orvessa.runtime.result_cache import ResultCache


def test_lru_eviction_and_miss_count():
    cache = ResultCache(max_size=2)
    cache.put("a", 1)
    cache.put("b", 2)
    assert cache.get("a") == 1
    cache.put("c", 3)
    assert "b" not in cache and "a" in cache and "c" in cache
    assert cache.get("b") is None
    assert (cache.hits, cache.misses) == (1, 1)


def test_put_existing_key_refreshes_without_eviction():
    cache = ResultCache(max_size=2)
    cache.put("a", 1)
    cache.put("b", 2)
    cache.put("a", 10)
    assert len(cache) == 2 and list(cache.cache) == ["b", "a"] and cache.cache["a"] == 10
    cache.put("c", 3)
    assert list(cache.cache) == ["a", "c"]


def test_membership_and_length_do_not_reorder_or_count():
    cache = ResultCache(max_size=2)
    cache.put("old", 1)
    cache.put("new", 2)
    assert "old" in cache and len(cache) == 2
    cache.put("third", 3)
    assert "old" not in cache
    assert (cache.hits, cache.misses) == (0, 0)


FRESH_STATS = {"size": 0, "max_size": 1000, "hits": 0, "misses": 0, "total_requests": 0, "hit_rate": 0.0}


def test_stats_and_clear():
    cache = ResultCache()
    assert cache.stats() == FRESH_STATS and type(cache.stats()["hit_rate"]) is float
    cache.put("k", None)
    cache.get("k")  # a stored none counts as a hit
    for key in ("x", "y", "z"):
        cache.get(key)
    stats = cache.stats()
    assert stats["hit_rate"] == 0.25 and stats["total_requests"] == 4
    cache.clear()
    assert cache.stats() == FRESH_STATS


@pytest.mark.parametrize("size", [0, -5])
def test_non_positive_capacity_refused(size):
    with pytest.raises(ValueError, match="^max_size must be at least 1"):
        ResultCache(max_size=size)


def test_argument_kinds():
    assert ResultCache(max_size=3.9).max_size == 3
    with pytest.raises(TypeError, match="'max_size'"):
        ResultCache(max_size="3")
    cache = ResultCache()
    for call in (lambda: cache.get(1), lambda: cache.put(None, 1), lambda: 1 in cache):
        with pytest.raises(TypeError, match="'key'"):
            call()
    with pytest.raises(TypeError, match="'parameters'"):
        ResultCache.generate_key("c", [1])


# --- keys --------------------------------------------------------------------------------------------


def test_key_shape_and_parameter_maps():
    key = ResultCache.generate_key("h 0; cx 0 1")
    assert len(key) == 16 and all(ch in "0123456789abcdef" for ch in key)
    assert key == ResultCache.generate_key("h 0; cx 0 1", {}) == ResultCache.generate_key("h 0; cx 0 1", None)
    assert ResultCache.generate_key("c", {"a": 1, "b": 2}) == ResultCache.generate_key("c", {"b": 2, "a": 1})
    assert ResultCache.generate_key("c", {"a": 1}) != ResultCache.generate_key("c", {"a": 2})
    with pytest.raises(TypeError):
        ResultCache.generate_key("c", {"a": lambda: 1})  # no JSON and no content form


def test_array_parameter_values_are_keyed_by_every_element():
    import pandas as pd

    key = ResultCache.generate_key
    assert key("c", {"a": np.float32(0.5)}) == key("c", {"a": np.float32(0.5)})
    assert key("c", {"a": np.float32(0.5)}) != key("c", {"a": np.float32(0.25)})
    same, changed = np.zeros(5000), np.zeros(5000)
    changed[2500] = 1.0
    assert key("c", {"a": same}) != key("c", {"a": changed})
    first, second = pd.Series([1.00000000001]), pd.Series([1.00000000002])
    assert key("c", {"a": first}) != key("c", {"a": second})
    assert key("c", {"a": first}) == key("c", {"a": first.copy()})
    assert key("c", {"a": [0.1]}) != key("c", {"a": np.array([0.1])})


def test_circuit_text_cannot_run_into_parameters():
    joined = 'c{"a": 1}'
    assert ResultCache.generate_key(joined) != ResultCache.generate_key("c", {"a": 1})


def test_backend_circuits_differing_only_in_angle_get_different_keys():
    first = CircuitBuilder(1).rx(0, 0.1).build()
    second = CircuitBuilder(1).rx(0, 0.2).build()
    assert str(first) == str(second)  # the display text leaves the angle out
    assert ResultCache.generate_key(first) != ResultCache.generate_key(second)
    again = CircuitBuilder(1).rx(0, 0.1).build()
    assert ResultCache.generate_key(first) == ResultCache.generate_key(again)


class JsonCircuit:
    """A circuit whose JSON text rounds its angle and leaves its label out."""

    def __init__(self, angle, label="same"):
        self.angle = angle
        self.label = label

    def __str__(self):
        return self.label

    def to_json(self):
        return f'{{"gates": [{{"rx": {self.angle:.6f}}}]}}'


def test_only_the_circuit_model_is_keyed_by_its_json_text():
    assert JsonCircuit(0.1).to_json() == JsonCircuit(0.1000001).to_json()
    assert ResultCache.generate_key(JsonCircuit(0.1)) != ResultCache.generate_key(JsonCircuit(0.1000001))
    assert ResultCache.generate_key(JsonCircuit(0.5, "x")) != ResultCache.generate_key(JsonCircuit(0.5, "y"))
    assert ResultCache.generate_key(JsonCircuit(0.5)) == ResultCache.generate_key(JsonCircuit(0.5))


@dataclass
class Unpicklable:
    fn: object


def test_circuit_without_complete_form_is_refused():
    with pytest.raises(TypeError, match="Cannot make a cache key for a circuit of type Unpicklable"):
        ResultCache.generate_key(Unpicklable(lambda: None))


def test_cirq_circuit_angles_enter_key():
    import cirq

    q = cirq.LineQubit(0)
    a = cirq.Circuit(cirq.rx(0.1234567)(q))
    b = cirq.Circuit(cirq.rx(0.1234568)(q))
    assert str(a) == str(b)
    # Kits without a JSON form are keyed by their complete serial form: never by the display text.
    assert ResultCache.generate_key(a) != ResultCache.generate_key(b)


def test_unified_circuit_json_key():
    from orvessa.core.unified_circuit import UnifiedCircuit

    def circuit(angle):
        return UnifiedCircuit(2).add_gate("H", 0).add_gate("RX", 1, parameters={"theta": angle})

    assert str(circuit(0.1)) == str(circuit(0.2))
    assert ResultCache.generate_key(circuit(0.1)) != ResultCache.generate_key(circuit(0.2))
    assert ResultCache.generate_key(circuit(0.1)) == ResultCache.generate_key(circuit(0.1))
    assert ResultCache.generate_key(circuit(0.1), {"theta": 1}) != ResultCache.generate_key(circuit(0.1))


def test_concurrent_puts_keep_capacity_and_counts():
    cache = ResultCache(max_size=50)

    def work(offset):
        for i in range(2000):
            cache.put(f"{offset}-{i % 120}", i)
            cache.get(f"{offset}-{(i * 7) % 120}")

    threads = [threading.Thread(target=work, args=(t,)) for t in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(cache) == 50
    assert cache.hits + cache.misses == 8000
