"""A plain least-recently-used cache with statistics, and a three-level cache (parameters, circuits,
results) built from it with key helpers for each level."""

from __future__ import annotations

import hashlib
import json
import pickle
import time
from collections import OrderedDict
from typing import Any

from orvessa._checks import at_least_one, checked, type_error

__all__ = ["LRUCache", "MultiLevelCache"]

_now = time.time


class LRUCache:
    """Bounded string-keyed store; a new key at a full cache evicts the least recently used entry."""

    @checked(maxsize=int, name=str)
    def __init__(self, maxsize: int, name: str = "cache") -> None:
        self.maxsize = at_least_one(maxsize, "maxsize")
        self.name = name
        self.cache: OrderedDict[str, dict[str, Any]] = OrderedDict()
        self.hits = 0
        self.misses = 0
        self.evictions = 0

    def get(self, key: str) -> Any:
        # The checks are written out here, not through the shared decorator: get and put are the
        # hot path and must stay constant-time with a small constant.
        if type(key) is not str:
            raise type_error("key", "str", key)
        entry = self.cache.get(key)
        if entry is None:
            self.misses += 1
            return None
        self.cache.move_to_end(key)
        self.hits += 1
        return entry["value"]

    def put(self, key: str, value: Any) -> None:
        if type(key) is not str:
            raise type_error("key", "str", key)
        cache = self.cache
        if key in cache:
            cache.move_to_end(key)
        elif len(cache) >= self.maxsize:
            cache.popitem(last=False)
            self.evictions += 1
        cache[key] = {"value": value, "timestamp": _now()}

    def clear(self) -> None:
        self.cache.clear()

    def stats(self) -> dict[str, Any]:
        total = self.hits + self.misses
        size = len(self.cache)
        return {
            "name": self.name,
            "size": size,
            "maxsize": self.maxsize,
            "hits": self.hits,
            "misses": self.misses,
            "evictions": self.evictions,
            "hit_rate": self.hits / total if total > 0 else 0,
            "utilization": size / self.maxsize,
        }


def _digest16(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()[:16]


def _joined(parts: list[Any]) -> bytes:
    # JSON of the list of parts: a part's text can never run into the next one, so
    # ("ab", "c") and ("a", "bc") give different keys.
    return json.dumps(parts, ensure_ascii=False).encode("utf-8")


class MultiLevelCache:
    """Three independent LRU levels: L1 parameter sets, L2 circuits, L3 execution results."""

    @checked(l1_size=int, l2_size=int, l3_size=int)
    def __init__(self, l1_size: int = 100, l2_size: int = 1000, l3_size: int = 10000) -> None:
        at_least_one(l1_size, "l1_size")
        at_least_one(l2_size, "l2_size")
        at_least_one(l3_size, "l3_size")
        self.l1 = LRUCache(l1_size, "L1_params")
        self.l2 = LRUCache(l2_size, "L2_circuits")
        self.l3 = LRUCache(l3_size, "L3_results")

    # --- keys ---------------------------------------------------------------------------------

    def hash_params(self, params: Any) -> str:
        """Digest of the raw bytes of an array (``tobytes``) or of the pickled object."""
        try:
            tobytes = getattr(params, "tobytes", None)
            data = tobytes() if tobytes is not None else pickle.dumps(params)
            return _digest16(data)
        except Exception:
            return str(hash(str(params)))[:16]

    def hash_circuit(self, circuit: Any, params: Any = None) -> str:
        try:
            parts = [str(circuit)]
            if params is not None:
                parts.append(str(params))
            return _digest16(_joined(parts))
        except Exception:
            return str(hash(str(circuit)))[:16]

    @checked(shots=(int, None))
    def hash_result(self, circuit: Any, params: Any = None, shots: int | None = None) -> str:
        try:
            parts: list[Any] = [str(circuit)]
            if params is not None:
                parts.append(str(params))
            if shots is not None:
                # Shots enter as a JSON number, so they never equal a parameter text of digits.
                parts.append(shots)
            return _digest16(_joined(parts))
        except Exception:
            return str(hash((str(circuit), str(params), shots)))[:16]

    # --- levels -------------------------------------------------------------------------------

    def get_l1(self, key: str) -> Any:
        return self.l1.get(key)

    def put_l1(self, key: str, value: Any) -> None:
        self.l1.put(key, value)

    def get_l2(self, key: str) -> Any:
        return self.l2.get(key)

    def put_l2(self, key: str, value: Any) -> None:
        self.l2.put(key, value)

    def get_l3(self, key: str) -> Any:
        return self.l3.get(key)

    def put_l3(self, key: str, value: Any) -> None:
        self.l3.put(key, value)

    def clear_all(self) -> None:
        self.l1.clear()
        self.l2.clear()
        self.l3.clear()

    def stats(self) -> dict[str, Any]:
        levels = (self.l1, self.l2, self.l3)
        hits = sum(level.hits for level in levels)
        misses = sum(level.misses for level in levels)
        total = hits + misses
        return {
            "l1": self.l1.stats(),
            "l2": self.l2.stats(),
            "l3": self.l3.stats(),
            "total_hits": hits,
            "total_misses": misses,
            "overall_hit_rate": hits / total if total > 0 else 0,
        }
