"""A plain least-recently-used cache with statistics, and a three-level cache (parameters, circuits,
results) built from it with key helpers for each level."""

from __future__ import annotations

import hashlib
import json
import pickle
import time
from collections import OrderedDict
from typing import Any

import numpy as np

from orvessa._checks import at_least_one, checked, type_error
from orvessa.backends.quantum_backend_interface import QuantumCircuit, QuantumGate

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


def _array_form(array: np.ndarray | np.generic) -> bytes:
    """Type, shape and every element: two arrays share a form only when they are equal."""
    if array.dtype.hasobject or array.dtype.fields is not None:
        return b"pickle:" + pickle.dumps(array, protocol=4)  # the raw bytes of these are pointers
    header = json.dumps([array.dtype.str, list(np.shape(array))]).encode()
    return b"array:%d:" % len(header) + header + np.ascontiguousarray(array).tobytes()


def _gate_form(gate: QuantumGate) -> list[Any]:
    parameters = gate.parameters or {}
    return [
        gate.gate_type.value,
        [int(qubit) for qubit in gate.qubits],
        [[str(key), float(value)] for key, value in parameters.items()],
    ]


def _content_form(value: Any) -> bytes:
    """A complete serial form: text, a circuit's JSON or gate list with angles, an array's elements.

    Display texts are never used: they hold only gate counts, or summarise a large array, so two
    different inputs would share a key and a level would return the other one's entry.
    """
    if isinstance(value, str):
        return b"text:" + value.encode("utf-8")
    if isinstance(value, np.ndarray | np.generic):
        return _array_form(value)
    to_json = getattr(value, "to_json", None)
    if callable(to_json):
        form = to_json()
        if not isinstance(form, str):
            form = json.dumps(form, sort_keys=True)
        return b"json:" + form.encode("utf-8")
    if isinstance(value, QuantumCircuit):
        try:
            gates = [_gate_form(gate) for gate in value.gates]
            return b"gates:" + json.dumps([int(value.n_qubits), gates]).encode()
        except (TypeError, ValueError, AttributeError):
            pass  # an angle that is no number, say: the pickled circuit still holds everything
    return b"pickle:" + pickle.dumps(value, protocol=4)


def _joined(parts: list[bytes]) -> bytes:
    # Length-prefixed, so a part can never run into the next one: ("ab", "c") and ("a", "bc")
    # give different keys.
    return b"".join(b"%d:" % len(part) + part for part in parts)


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
        """Digest of an array's type, shape and elements, or of the pickled object."""
        try:
            if isinstance(params, np.ndarray | np.generic):
                data = _array_form(params)
            else:
                tobytes = getattr(params, "tobytes", None)
                data = tobytes() if tobytes is not None else pickle.dumps(params)
            return _digest16(data)
        except Exception:
            return str(hash(str(params)))[:16]

    def hash_circuit(self, circuit: Any, params: Any = None) -> str:
        """Digest of the circuit's content (see ``_content_form``) and of the parameters'."""
        try:
            parts = [_content_form(circuit)]
            if params is not None:
                parts.append(_content_form(params))
            return _digest16(_joined(parts))
        except Exception:
            return str(hash(str(circuit)))[:16]

    @checked(shots=(int, None))
    def hash_result(self, circuit: Any, params: Any = None, shots: int | None = None) -> str:
        try:
            parts = [_content_form(circuit)]
            if params is not None:
                parts.append(_content_form(params))
            if shots is not None:
                # Tagged apart from every content form, so shots never equal a parameter text.
                parts.append(b"shots:%d" % shots)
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
