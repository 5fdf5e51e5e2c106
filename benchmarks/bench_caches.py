"""Throughput of the LRU-style caches: 1,000,000 mixed get/put operations on a 10,000-entry cache.

Run by hand: ``.venv/bin/python benchmarks/bench_caches.py [--ops N] [--capacity C]``.

Keys come from a space twice the capacity (about half the gets hit once the cache is warm); half
the operations are gets, half puts. Peers: cachetools' ``LRUCache`` (when installed) and a bare
``OrderedDict`` LRU with no statistics, the floor for a Python-level LRU. A second pass at ten
times the capacity shows whether the cost per operation depends on the cache size.
"""

from __future__ import annotations

import argparse
import time
from collections import OrderedDict
from collections.abc import Callable

import numpy as np

from orvessa.optimization.multi_level_cache import LRUCache, MultiLevelCache
from orvessa.runtime.result_cache import ResultCache


def workload(n_ops: int, capacity: int, seed: int = 7) -> tuple[list[str], list[bool]]:
    rng = np.random.default_rng(seed)
    keys = [f"k{i}" for i in rng.integers(0, 2 * capacity, size=n_ops)]
    is_get = rng.random(n_ops) < 0.5
    return keys, is_get.tolist()


def run(
    get: Callable[[str], object], put: Callable[[str, object], None], keys: list[str], is_get: list[bool]
) -> float:
    start = time.perf_counter()
    for key, read in zip(keys, is_get):
        if read:
            get(key)
        else:
            put(key, key)
    return time.perf_counter() - start


class OrderedDictLRU:
    """The bare minimum: an ordered map with move-to-end and pop-first."""

    def __init__(self, capacity: int) -> None:
        self.capacity = capacity
        self.data: OrderedDict[str, object] = OrderedDict()

    def get(self, key: str) -> object:
        data = self.data
        if key in data:
            data.move_to_end(key)
            return data[key]
        return None

    def put(self, key: str, value: object) -> None:
        data = self.data
        if key in data:
            data.move_to_end(key)
        elif len(data) >= self.capacity:
            data.popitem(last=False)
        data[key] = value


def candidates(capacity: int) -> list[tuple[str, Callable[[str], object], Callable[[str, object], None]]]:
    lru = LRUCache(capacity)
    multi = MultiLevelCache(l1_size=capacity, l2_size=capacity, l3_size=capacity)
    result = ResultCache(max_size=capacity)
    bare = OrderedDictLRU(capacity)
    rows = [
        ("orvessa LRUCache", lru.get, lru.put),
        ("orvessa MultiLevelCache (L3)", multi.get_l3, multi.put_l3),
        ("orvessa ResultCache (locked)", result.get, result.put),
        ("peer: OrderedDict LRU (no stats)", bare.get, bare.put),
    ]
    try:
        import cachetools

        peer = cachetools.LRUCache(maxsize=capacity)
        rows.append(("peer: cachetools.LRUCache", peer.get, peer.__setitem__))
    except ImportError:
        pass
    return rows


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ops", type=int, default=1_000_000)
    parser.add_argument("--capacity", type=int, default=10_000)
    args = parser.parse_args()

    for capacity in (args.capacity, 10 * args.capacity):
        keys, is_get = workload(args.ops, capacity)
        print(f"\n{args.ops:,} mixed get/put ops, capacity {capacity:,}")
        print(f"{'cache':36} {'seconds':>9} {'ops/s':>12} {'vs ours':>8}")
        rows = []
        for name, get, put in candidates(capacity):
            rows.append((name, run(get, put, keys, is_get)))
        ours = rows[0][1]
        for name, seconds in rows:
            print(f"{name:36} {seconds:9.3f} {args.ops / seconds:12,.0f} {seconds / ours:8.2f}")


if __name__ == "__main__":
    main()
