import array
import copy
import logging
import re

import numpy as np
import pytest

from orvessa.backends.quantum_backend_interface import GateType, QuantumCircuit, QuantumGate
from orvessa.core import UnifiedCircuit
from orvessa.optimization.multi_level_cache import LRUCache, MultiLevelCache

MODULE = "orvessa.optimization.multi_level_cache"
HEX16 = re.compile(r"^[0-9a-f]{16}$")


# --- LRUCache ----------------------------------------------------------------------------------------


def test_lru_order_and_eviction():
    cache = LRUCache(2)
    cache.put("a", 1)
    cache.put("b", 2)
    assert cache.get("a") == 1
    cache.put("c", 3)
    assert list(cache.cache) == ["a", "c"] and cache.evictions == 1
    assert cache.get("b") is None and list(cache.cache) == ["a", "c"]


def test_lru_put_existing_refreshes(monkeypatch):
    cache = LRUCache(2)
    cache.put("a", 1)
    cache.put("b", 2)
    first_stamp = cache.cache["a"]["timestamp"]
    cache.put("a", 10)
    assert list(cache.cache) == ["b", "a"] and cache.evictions == 0
    assert cache.cache["a"]["value"] == 10 and cache.cache["a"]["timestamp"] >= first_stamp
    assert list(cache.cache["a"]) == ["value", "timestamp"]


def test_lru_none_value_is_a_hit():
    cache = LRUCache(3)
    cache.put("n", None)
    assert cache.get("n") is None and cache.get("x") is None
    assert (cache.hits, cache.misses) == (1, 1)


def test_lru_stats():
    cache = LRUCache(4, name="probe")
    stats = cache.stats()
    assert stats == {
        "name": "probe",
        "size": 0,
        "maxsize": 4,
        "hits": 0,
        "misses": 0,
        "evictions": 0,
        "hit_rate": 0,
        "utilization": 0.0,
    }
    assert type(stats["hit_rate"]) is int
    for key in "abc":
        cache.put(key, key)
        cache.get(key)
    cache.get("zz")
    stats = cache.stats()
    assert stats["hit_rate"] == 0.75 and stats["utilization"] == 0.75
    cache.clear()
    after = cache.stats()
    assert after["size"] == 0 and (after["hits"], after["misses"], after["hit_rate"]) == (3, 1, 0.75)


def test_lru_lowered_maxsize_does_not_shrink():
    cache = LRUCache(3)
    for key in "abc":
        cache.put(key, key)
    cache.maxsize = 1
    cache.put("d", "d")
    assert list(cache.cache) == ["b", "c", "d"]


def test_lru_argument_kinds():
    assert LRUCache(3.9).maxsize == 3
    with pytest.raises(TypeError, match="'maxsize'"):
        LRUCache("3")
    with pytest.raises(TypeError, match="'name'"):
        LRUCache(0, name=None)  # every kind is checked before any value
    cache = LRUCache(3)
    with pytest.raises(TypeError, match="'key'"):
        cache.put(1, "x")
    with pytest.raises(TypeError, match="'key'"):
        cache.get(None)


@pytest.mark.parametrize("size", [0, -2, 0.5])
def test_lru_non_positive_capacity_refused(size):
    with pytest.raises(ValueError, match="^maxsize must be at least 1"):
        LRUCache(size)


# --- MultiLevelCache ---------------------------------------------------------------------------------


def test_levels_and_defaults():
    cache = MultiLevelCache()
    assert [(lv.name, lv.maxsize) for lv in (cache.l1, cache.l2, cache.l3)] == [
        ("L1_params", 100),
        ("L2_circuits", 1000),
        ("L3_results", 10000),
    ]
    with pytest.raises(ValueError, match="^l2_size must be at least 1"):
        MultiLevelCache(l2_size=0)
    with pytest.raises(TypeError, match="'l3_size'"):
        MultiLevelCache(l1_size=0, l3_size="big")


def test_hash_params():
    cache = MultiLevelCache()
    a = np.array([0.1, 0.2])
    assert cache.hash_params(a) == cache.hash_params(a.copy())
    assert HEX16.match(cache.hash_params(a))
    # Equal raw bytes are not equal parameters: the type and the shape enter the key.
    assert cache.hash_params(np.zeros(2)) != cache.hash_params(np.zeros(4, dtype=np.float32))
    assert cache.hash_params(np.zeros(4)) != cache.hash_params(np.zeros((2, 2)))
    assert cache.hash_params(np.array([1, "a"], dtype=object)) == cache.hash_params(
        np.array([1, "a"], dtype=object)
    )
    assert cache.hash_params([1, 2]) != cache.hash_params((1, 2))
    assert HEX16.match(cache.hash_params([1, 2]))


@pytest.mark.parametrize(
    "first, second",
    [
        # Equal raw bytes of buffers that are not NumPy arrays: the type and the shape enter the key.
        (array.array("d", [0.0, 0.0]), array.array("f", [0.0] * 4)),
        (memoryview(bytes(16)).cast("d"), memoryview(bytes(16)).cast("B")),
        (memoryview(bytes(16)).cast("d", [2]), memoryview(bytes(16)).cast("d", [1, 2])),
    ],
)
def test_hash_params_of_other_buffers_covers_type_and_shape(first, second):
    cache = MultiLevelCache()
    assert first.tobytes() == second.tobytes()
    assert cache.hash_params(first) != cache.hash_params(second)
    assert HEX16.match(cache.hash_params(first))


def test_hash_circuit_and_result_relations():
    cache = MultiLevelCache()
    assert cache.hash_circuit("c", None) == cache.hash_circuit("c")
    assert cache.hash_circuit("c", [0.1]) == cache.hash_result("c", [0.1])
    assert cache.hash_result("c", [0.1]) != cache.hash_result("c", [0.1], 1000)
    assert cache.hash_result("c", shots=1000.0) == cache.hash_result("c", shots=1000)
    with pytest.raises(TypeError, match="'shots'"):
        cache.hash_result("c", shots="1000")


def unified(*gates):
    circuit = UnifiedCircuit(2)
    for kind, targets, angle in gates:
        circuit.add_gate(kind, targets, parameters=None if angle is None else {"angle": angle})
    return circuit


def backend_circuit(*gates):
    return QuantumCircuit(
        2, [QuantumGate(kind, targets, None if a is None else {"angle": a}) for kind, targets, a in gates]
    )


def middle_changed(size):
    array = np.zeros(size)
    array[size // 2] = 1.0
    return array


@pytest.mark.parametrize(
    "first, second",
    [
        # Same counts, different gates: H then CNOT against X then CZ.
        (
            unified(("H", [0], None), ("CNOT", [0, 1], None)),
            unified(("X", [0], None), ("CZ", [0, 1], None)),
        ),
        (unified(("RX", [0], 0.1)), unified(("RX", [0], 2.5))),
        (unified(("RX", [0], 0.1)), unified(("RX", [1], 0.1))),
        (
            backend_circuit((GateType.HADAMARD, [0], None), (GateType.CNOT, [0, 1], None)),
            backend_circuit((GateType.PAULI_X, [0], None), (GateType.CZ, [0, 1], None)),
        ),
        (backend_circuit((GateType.RX, [0], 0.1)), backend_circuit((GateType.RX, [0], 2.5))),
        (backend_circuit((GateType.CNOT, [0, 1], None)), backend_circuit((GateType.CNOT, [1, 0], None))),
    ],
)
def test_circuits_are_keyed_by_content(first, second):
    cache = MultiLevelCache()
    assert str(first) == str(second)  # the text forms hold only counts
    assert cache.hash_circuit(first) != cache.hash_circuit(second)
    assert cache.hash_result(first, None, 100) != cache.hash_result(second, None, 100)
    cache.put_l3(cache.hash_result(first, None, 100), {"00": 100})
    assert cache.get_l3(cache.hash_result(second, None, 100)) is None
    assert cache.hash_result(first, None, 100) == cache.hash_result(copy.deepcopy(first), None, 100)


@pytest.mark.parametrize("wrap", [lambda a: a, lambda a: {"theta": a}, lambda a: [a]])
def test_large_arrays_are_keyed_by_every_element(wrap):
    cache = MultiLevelCache()
    same, changed = wrap(np.zeros(5000)), wrap(middle_changed(5000))
    assert str(same) == str(changed)  # NumPy summarises large arrays in text
    assert cache.hash_circuit("c", same) != cache.hash_circuit("c", changed)
    assert cache.hash_result("c", same, 10) != cache.hash_result("c", changed, 10)
    assert cache.hash_result("c", same, 10) == cache.hash_result("c", wrap(np.zeros(5000)), 10)
    assert cache.hash_params(same) != cache.hash_params(changed)


def test_key_parts_never_run_together():
    cache = MultiLevelCache()
    assert cache.hash_result("circ1000") != cache.hash_result("circ", shots=1000)
    assert cache.hash_circuit("ab", "c") != cache.hash_circuit("a", "bc")
    assert cache.hash_result("c", "5") != cache.hash_result("c", shots=5)
    assert cache.hash_result("a", "b", 1) != cache.hash_result("ab", None, 1)


def test_text_with_lone_surrogates_is_keyed_by_content():
    cache = MultiLevelCache()
    assert HEX16.match(cache.hash_circuit("\ud800", [1]))
    assert cache.hash_circuit("\ud800", [1]) != cache.hash_circuit("\ud800", [2])
    assert cache.hash_circuit("\ud800") != cache.hash_circuit("\ud801")


class OpaqueCircuit:
    """A circuit with no content form: its JSON fails and it cannot be pickled."""

    def __init__(self, angle):
        self.angle = angle
        self.rule = lambda: angle

    def to_json(self):
        raise ValueError("angle is not serializable")

    def __str__(self):
        return "RX circuit, 1 gate"  # a display text that two different circuits share


@pytest.mark.parametrize(
    "make_key",
    [
        lambda cache, c: cache.hash_circuit(c),
        lambda cache, c: cache.hash_circuit("c", c),
        lambda cache, c: cache.hash_result(c, [0.1], 100),
        lambda cache, c: cache.hash_params(c),
    ],
)
def test_value_without_content_form_is_not_cached(make_key, logs):
    cache = MultiLevelCache()
    first, second = OpaqueCircuit(0.1), OpaqueCircuit(2.5)
    assert make_key(cache, first) is None and make_key(cache, second) is None
    assert any("no content form" in m and "not cached" in m for m in logs.messages(logging.DEBUG))
    for put, get, level in ((cache.put_l1, cache.get_l1, cache.l1), (cache.put_l3, cache.get_l3, cache.l3)):
        put(make_key(cache, first), "RX(0.1) entry")
        assert get(make_key(cache, second)) is None
        assert len(level.cache) == 0 and level.misses == 1
    with pytest.raises(TypeError, match="'key'"):
        cache.get_l2(5)


def test_stats_and_isolation():
    cache = MultiLevelCache()
    stats = cache.stats()
    assert (stats["total_hits"], stats["total_misses"], stats["overall_hit_rate"]) == (0, 0, 0)
    assert all(stats[k]["hit_rate"] == 0 and stats[k]["utilization"] == 0.0 for k in ("l1", "l2", "l3"))
    cache.put_l1("k", 1)
    cache.get_l1("k")
    cache.put_l3("r", 3)
    assert cache.get_l2("r") is None
    stats = cache.stats()
    assert stats["overall_hit_rate"] == 0.5
    assert (stats["l1"]["hit_rate"], stats["l2"]["hit_rate"], stats["l3"]["hit_rate"]) == (1.0, 0.0, 0)
    cache.clear_all()
    stats = cache.stats()
    assert all(stats[k]["size"] == 0 for k in ("l1", "l2", "l3"))
    assert stats["total_hits"] == 1 and stats["total_misses"] == 1
    assert cache.get_l3("r") is None


class RoundedJson:
    """An array-like whose JSON text rounds its values, as pandas writes about ten digits."""

    def __init__(self, values):
        self.values = np.asarray(values, dtype=float)

    def __array__(self, dtype=None, copy=None):
        return self.values if dtype is None else self.values.astype(dtype)

    def to_json(self):
        return "[" + ", ".join(f"{v:.10g}" for v in self.values) + "]"


def _frames():
    import pandas as pd

    return [
        (pd.Series([1.00000000001, 2.0]), pd.Series([1.00000000002, 2.0])),
        (pd.DataFrame({"a": [1.00000000001]}), pd.DataFrame({"a": [1.00000000002]})),
        (pd.DataFrame({"a": [1.0]}), pd.DataFrame({"b": [1.0]})),
        (pd.Series([1.0, 2.0], index=[0, 1]), pd.Series([1.0, 2.0], index=[5, 6])),
        (pd.Series([1.0, 2.0]), pd.Series([1.0, 2.0], dtype="float32")),
        (RoundedJson([1.00000000001]), RoundedJson([1.00000000002])),
    ]


@pytest.mark.parametrize("first, second", _frames())
def test_values_are_keyed_by_content_not_by_their_json_text(first, second):
    cache = MultiLevelCache()
    for key in (cache.hash_params, lambda v: cache.hash_circuit("c", v), lambda v: cache.hash_result(v)):
        assert key(first) != key(second)
        assert key(first) == key(copy.deepcopy(first))
    cache.put_l1(cache.hash_params(first), "first")
    assert cache.get_l1(cache.hash_params(second)) is None
    assert cache.get_l1(cache.hash_params(copy.deepcopy(first))) == "first"
