"""Thread-safe, fixed-capacity LRU cache of circuit results for the asynchronous runtime, with a
key generator that covers the whole circuit and its parameter values."""

from __future__ import annotations

import hashlib
import json
import pickle
import threading
from collections import OrderedDict
from typing import Any

from orvessa._checks import at_least_one, checked, type_error

__all__ = ["ResultCache"]


def _circuit_form(circuit: Any) -> tuple[str, bytes]:
    """A complete serial form of the circuit, tagged with how it was made.

    A text circuit is its own form; a circuit with a JSON form (``to_json``, as the framework-neutral
    circuit has) is that JSON, which carries every gate, qubit and angle. Any other circuit is
    pickled: a display text (a drawing, a summary line) may round or leave out angles, so equal
    texts would share results of different circuits. Pickling only ever serializes here.
    """
    if isinstance(circuit, str):
        return "text", circuit.encode("utf-8")
    to_json = getattr(circuit, "to_json", None)
    if callable(to_json):
        form = to_json()
        if not isinstance(form, str):
            form = json.dumps(form, sort_keys=True)
        return "json", form.encode("utf-8")
    try:
        return "pickle", pickle.dumps(circuit, protocol=4)
    except Exception as error:
        raise TypeError(
            f"Cannot make a cache key for a circuit of type {type(circuit).__name__}: {error}"
        ) from error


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
        if type(key) is not str:
            raise type_error("key", "str", key)
        with self.lock:
            if key in self.cache:
                self.hits += 1
                self.cache.move_to_end(key)
                return self.cache[key]
            self.misses += 1
            return None

    def put(self, key: str, value: Any) -> None:
        if type(key) is not str:
            raise type_error("key", "str", key)
        with self.lock:
            cache = self.cache
            if key in cache:
                cache.move_to_end(key)
            elif len(cache) >= self.max_size:
                cache.popitem(last=False)
            cache[key] = value

    def __contains__(self, key: str) -> bool:
        if type(key) is not str:
            raise type_error("key", "str", key)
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
        """16 hex digits of SHA-256 over the circuit's complete form and the sorted parameter JSON.

        The circuit form is length-prefixed, so no circuit text can run into the parameter part.
        An empty parameter map keys like none.
        """
        kind, form = _circuit_form(circuit)
        digest = hashlib.sha256()
        digest.update(f"{kind}:{len(form)}:".encode())
        digest.update(form)
        if parameters:
            digest.update(json.dumps(parameters, sort_keys=True).encode("utf-8"))
        return digest.hexdigest()[:16]
