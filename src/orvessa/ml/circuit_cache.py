"""The trainer's three-level circuit cache (compiled circuits, execution results with a lifetime,
optimized circuits) and its self-sizing variant ``AdaptiveCircuitCache``.

Keys are the first 16 hex digits of a SHA-256 digest of the circuit's content: the qubit count and
every gate's kind, qubits and angles (labels and metadata do not change what runs), so a compiled or
optimized circuit is never returned for another circuit. A result key adds the caller's parameter
values, every digit, and the shot count. A circuit with no content form is not cached.
"""

from __future__ import annotations

import logging
import time
from collections import OrderedDict
from collections.abc import Iterable
from typing import Any

import numpy as np

from orvessa._cache_keys import content_key_or_none
from orvessa._checks import at_least, at_least_one, checked, positive_or_inf, setting
from orvessa.backends.quantum_backend_interface import ExecutionResult, QuantumCircuit

logger = logging.getLogger(__name__)

__all__ = ["QuantumCircuitCache", "AdaptiveCircuitCache"]


class QuantumCircuitCache:
    """Compiled circuits (LRU), execution results (time-limited, oldest evicted) and optimized
    circuits (unbounded), with one pair of hit/miss counters over all three.

    ``result_ttl`` is checked at every assignment; inf keeps results until they are evicted.
    """

    result_ttl = setting(positive_or_inf)

    @checked(max_compiled_circuits=int, max_results=int, result_ttl=float)
    def __init__(
        self, max_compiled_circuits: int = 1000, max_results: int = 5000, result_ttl: float = 300.0
    ) -> None:
        at_least_one(max_compiled_circuits, "max_compiled_circuits")
        at_least_one(max_results, "max_results")
        self._compiled_cache: OrderedDict[str, Any] = OrderedDict()
        self._compiled_lru_max = max_compiled_circuits
        self._result_cache: dict[str, tuple[ExecutionResult, float]] = {}
        self._result_max = max_results
        self.result_ttl = result_ttl
        self._optimized_cache: dict[str, Any] = {}
        self.hits = 0
        self.misses = 0
        self.evictions = 0

    # --- keys ---------------------------------------------------------------------------------

    @checked(backend_name=str)
    def _circuit_hash(self, circuit: QuantumCircuit, backend_name: str = "") -> str | None:
        """Key of the circuit's content and the backend name; None when it has no content form."""
        backend = b"backend:" + backend_name.encode("utf-8", "surrogatepass")
        return content_key_or_none(logger, circuit, tagged=(backend,))

    @checked(shots=at_least(1))
    def _result_hash(self, circuit: QuantumCircuit, parameters: Iterable[Any], shots: int) -> str | None:
        values = np.array([float(p) for p in parameters], dtype=np.float64)
        return content_key_or_none(logger, circuit, values, tagged=(b"shots:%d" % shots,))

    # --- compiled circuits --------------------------------------------------------------------

    @checked(backend_name=str)
    def get_compiled_circuit(self, circuit: QuantumCircuit, backend_name: str) -> Any:
        key = self._circuit_hash(circuit, backend_name)
        if key is not None and key in self._compiled_cache:
            self.hits += 1
            self._compiled_cache.move_to_end(key)
            return self._compiled_cache[key]
        self.misses += 1
        return None

    @checked(backend_name=str)
    def cache_compiled_circuit(
        self, circuit: QuantumCircuit, backend_name: str, compiled_circuit: Any
    ) -> None:
        key = self._circuit_hash(circuit, backend_name)
        if key is None:
            return
        if len(self._compiled_cache) >= self._compiled_lru_max:
            oldest_key, _ = self._compiled_cache.popitem(last=False)
            self.evictions += 1
            logger.debug("Evicted compiled circuit: %s", oldest_key)
        self._compiled_cache[key] = compiled_circuit
        logger.debug("Cached compiled circuit: %s", key)

    # --- execution results --------------------------------------------------------------------

    @checked(shots=at_least(1))
    def get_execution_result(
        self, circuit: QuantumCircuit, parameters: Iterable[Any], shots: int
    ) -> ExecutionResult | None:
        key = self._result_hash(circuit, parameters, shots)
        entry = None if key is None else self._result_cache.get(key)
        if entry is not None:
            result, stamp = entry
            if time.time() - stamp < self.result_ttl:
                self.hits += 1
                logger.debug("Cache hit for result: %s", key)
                return result
            del self._result_cache[key]
            logger.debug("Result expired: %s", key)
        self.misses += 1
        return None

    @checked(shots=at_least(1))
    def cache_execution_result(
        self, circuit: QuantumCircuit, parameters: Iterable[Any], shots: int, result: ExecutionResult
    ) -> None:
        key = self._result_hash(circuit, parameters, shots)
        if key is None:
            return
        if len(self._result_cache) >= self._result_max:
            # min() keeps the first of equal time stamps, in the map's order.
            oldest_key = min(self._result_cache, key=lambda k: self._result_cache[k][1])
            del self._result_cache[oldest_key]
            self.evictions += 1
            logger.debug("Evicted result: %s", oldest_key)
        self._result_cache[key] = (result, time.time())
        logger.debug("Cached result: %s", key)

    # --- optimized circuits -------------------------------------------------------------------

    def get_optimized_circuit(self, circuit: QuantumCircuit) -> Any:
        key = self._circuit_hash(circuit, "")
        if key is not None and key in self._optimized_cache:
            self.hits += 1
            return self._optimized_cache[key]
        self.misses += 1
        return None

    def cache_optimized_circuit(self, original: QuantumCircuit, optimized: QuantumCircuit) -> None:
        key = self._circuit_hash(original, "")
        if key is None:
            return
        self._optimized_cache[key] = optimized
        logger.debug("Cached optimized circuit: %s", key)

    # --- statistics and upkeep ----------------------------------------------------------------

    def get_stats(self) -> dict[str, Any]:
        total = self.hits + self.misses
        compiled = len(self._compiled_cache)
        results = len(self._result_cache)
        return {
            "hits": self.hits,
            "misses": self.misses,
            "evictions": self.evictions,
            "hit_rate": self.hits / total if total > 0 else 0,
            "compiled_circuits": compiled,
            "cached_results": results,
            "optimized_circuits": len(self._optimized_cache),
            "compiled_usage_pct": (compiled / self._compiled_lru_max) * 100,
            "result_usage_pct": (results / self._result_max) * 100,
        }

    @checked(level=(str, None))
    def clear(self, level: str | None = None) -> None:
        if level is None or level == "compiled":
            self._compiled_cache.clear()
            logger.info("Cleared compiled circuit cache")
        if level is None or level == "results":
            self._result_cache.clear()
            logger.info("Cleared execution result cache")
        if level is None or level == "optimized":
            self._optimized_cache.clear()
            logger.info("Cleared optimized circuit cache")
        if level is None:
            self.hits = 0
            self.misses = 0
            self.evictions = 0

    def cleanup_expired(self) -> None:
        now = time.time()
        ttl = self.result_ttl
        stale = [key for key, (_, stamp) in self._result_cache.items() if now - stamp >= ttl]
        for key in stale:
            del self._result_cache[key]
        if stale:
            logger.info("Cleaned up %d expired results", len(stale))

    @checked(circuits=list, backend_name=str)
    def prewarm(self, circuits: list[QuantumCircuit], backend_name: str = "") -> None:
        for circuit in circuits:
            key = self._circuit_hash(circuit, backend_name)
            logger.debug("Prewarmed circuit: %s", key)


class AdaptiveCircuitCache(QuantumCircuitCache):
    """A circuit cache whose compiled and result limits grow by a fifth while lookups mostly hit and
    the store is nearly full, and shrink by a fifth (never below the start) while they mostly miss."""

    max_memory_mb = setting(positive_or_inf)

    @checked(initial_compiled_size=int, initial_result_size=int, max_memory_mb=float)
    def __init__(
        self, initial_compiled_size: int = 500, initial_result_size: int = 2500, max_memory_mb: float = 500.0
    ) -> None:
        at_least_one(initial_compiled_size, "initial_compiled_size")
        at_least_one(initial_result_size, "initial_result_size")
        super().__init__(max_compiled_circuits=initial_compiled_size, max_results=initial_result_size)
        self.max_memory_mb = max_memory_mb
        self.initial_compiled_size = initial_compiled_size
        self.initial_result_size = initial_result_size
        self.last_adaptation_time = time.time()
        self.adaptation_interval = 60.0

    def adapt_cache_sizes(self) -> None:
        if time.time() - self.last_adaptation_time < self.adaptation_interval:
            return
        stats = self.get_stats()
        hit_rate = stats["hit_rate"]
        if hit_rate > 0.8 and stats["compiled_usage_pct"] > 90:
            new_size = int(self._compiled_lru_max * 1.2)
            logger.info("Increasing compiled cache size to %s", new_size)
            self._compiled_lru_max = new_size
        if hit_rate > 0.8 and stats["result_usage_pct"] > 90:
            new_size = int(self._result_max * 1.2)
            logger.info("Increasing result cache size to %s", new_size)
            self._result_max = new_size
        if hit_rate < 0.3:
            self._compiled_lru_max = max(self.initial_compiled_size, int(self._compiled_lru_max * 0.8))
            self._result_max = max(self.initial_result_size, int(self._result_max * 0.8))
            logger.info("Decreased cache sizes due to low hit rate")
        self.last_adaptation_time = time.time()
