"""A plain least-recently-used cache with statistics, and a three-level cache (parameters, circuits,
results) built from it with key helpers for each level."""

from __future__ import annotations

import logging
import time
from collections import OrderedDict
from typing import Any

from orvessa._cache_keys import content_key_or_none
from orvessa._checks import as_text, at_least_one, checked

logger = logging.getLogger(__name__)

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
            key = as_text(key, "key")
        entry = self.cache.get(key)
        if entry is None:
            self.misses += 1
            return None
        self.cache.move_to_end(key)
        self.hits += 1
        return entry["value"]

    def put(self, key: str, value: Any) -> None:
        if type(key) is not str:
            key = as_text(key, "key")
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


def _get(level: LRUCache, key: str | None) -> Any:
    if key is None:
        level.misses += 1
        return None
    return level.get(key)


def _put(level: LRUCache, key: str | None, value: Any) -> None:
    if key is None:
        logger.debug("No key for a %s entry; not cached", level.name)
        return
    level.put(key, value)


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

    def hash_params(self, params: Any) -> str | None:
        """Digest of the parameters' content (see ``orvessa._cache_keys``): an array's type, shape
        and elements, else the pickled object. None, logged, when they have no content form."""
        return content_key_or_none(logger, params)

    def hash_circuit(self, circuit: Any, params: Any = None) -> str | None:
        """Digest of the circuit's content and of the parameters'; None when either has none."""
        return self.hash_result(circuit, params)

    @checked(shots=(int, None))
    def hash_result(self, circuit: Any, params: Any = None, shots: int | None = None) -> str | None:
        values = (circuit,) if params is None else (circuit, params)
        # Tagged apart from every content form, so shots never equal a parameter text.
        tagged = () if shots is None else (b"shots:%d" % shots,)
        return content_key_or_none(logger, *values, tagged=tagged)

    # --- levels -------------------------------------------------------------------------------

    # A key of None comes from a value with no content form: it is looked up as a miss and never
    # stored, so two such values can never share an entry.

    def get_l1(self, key: str | None) -> Any:
        return _get(self.l1, key)

    def put_l1(self, key: str | None, value: Any) -> None:
        _put(self.l1, key, value)

    def get_l2(self, key: str | None) -> Any:
        return _get(self.l2, key)

    def put_l2(self, key: str | None, value: Any) -> None:
        _put(self.l2, key, value)

    def get_l3(self, key: str | None) -> Any:
        return _get(self.l3, key)

    def put_l3(self, key: str | None, value: Any) -> None:
        _put(self.l3, key, value)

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
