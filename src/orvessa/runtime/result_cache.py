"""Thread-safe, fixed-capacity LRU cache of circuit results for the asynchronous runtime, with a
key generator that covers the whole circuit and its parameter values."""

from __future__ import annotations

import hashlib
import json
import threading
from collections import OrderedDict
from typing import Any

from orvessa._cache_keys import NoContentForm, content_form, content_key
from orvessa._checks import as_text, at_least_one, checked
from orvessa.core.unified_circuit import UnifiedCircuit

__all__ = ["ResultCache"]


class ResultCache:
    """LRU cache of results by text key; one re-entrant lock serialises every operation."""

    @checked(max_size=int)
    def __init__(self, max_size: int = 1000) -> None:
        self.max_size = at_least_one(max_size, "max_size")
        self.cache: OrderedDict[str, Any] = OrderedDict()
        self.hits = 0
        self.misses = 0
        self.lock = threading.RLock()

    def get(self, key: str) -> Any:
        key = as_text(key, "key")
        with self.lock:
            if key in self.cache:
                self.hits += 1
                self.cache.move_to_end(key)
                return self.cache[key]
            self.misses += 1
            return None

    def put(self, key: str, value: Any) -> None:
        key = as_text(key, "key")
        with self.lock:
            cache = self.cache
            if key in cache:
                cache.move_to_end(key)
            elif len(cache) >= self.max_size:
                cache.popitem(last=False)
            cache[key] = value

    def __contains__(self, key: str) -> bool:
        key = as_text(key, "key")
        with self.lock:
            return key in self.cache

    def __len__(self) -> int:
        with self.lock:
            return len(self.cache)

    def clear(self) -> None:
        with self.lock:
            self.cache.clear()
            self.hits = 0
            self.misses = 0

    def stats(self) -> dict[str, Any]:
        with self.lock:
            total = self.hits + self.misses
            return {
                "size": len(self.cache),
                "max_size": self.max_size,
                "hits": self.hits,
                "misses": self.misses,
                "total_requests": total,
                "hit_rate": self.hits / total if total > 0 else 0.0,
            }

    @staticmethod
    @checked(parameters=(dict, None))
    def generate_key(circuit: Any, parameters: dict[str, Any] | None = None) -> str:
        """16 hex digits of SHA-256 over the circuit's complete form (see ``orvessa._cache_keys``) and
        the sorted parameter JSON, each length-prefixed so neither runs into the other. An empty
        parameter map keys like none. A value JSON cannot write enters by its content form.
        """
        try:
            form = content_form(circuit)
        except NoContentForm as error:
            cause = error.__cause__
            if isinstance(circuit, UnifiedCircuit):
                raise cause from cause.__cause__  # a failing JSON form reaches the caller as it is
            raise TypeError(
                f"Cannot make a cache key for a circuit of type {type(circuit).__name__}: {cause}"
            ) from cause
        if not parameters:
            return content_key(form)
        text = json.dumps(parameters, sort_keys=True, default=_content_stand_in)
        return content_key(form, text.encode("utf-8"))


def _content_stand_in(value: Any) -> dict[str, str]:
    """What the parameter JSON holds for a value JSON cannot write (a NumPy array or scalar, a
    pandas object): the digest of its whole content; no content form raises the type error."""
    return {"content-sha256": hashlib.sha256(content_form(value)).hexdigest()}
