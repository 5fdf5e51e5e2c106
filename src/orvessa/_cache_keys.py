"""Cache keys from a value's whole content, never from a display text.

Text is its characters, an array its type, shape and every element, a circuit its JSON or its gate
list with angles, anything else its pickle. A display text would do for none of them: it holds only
gate counts, or summarises a large array, so different inputs would share a key and a cache would
return another input's entry. A value with no such form raises ``NoContentForm``; callers then
leave it uncached.
"""

from __future__ import annotations

import hashlib
import json
import logging
import pickle
from typing import Any

import numpy as np

from orvessa.backends.quantum_backend_interface import QuantumCircuit, QuantumGate

__all__ = ["NoContentForm", "content_form", "content_key", "content_key_or_none"]


class NoContentForm(TypeError):
    """The value cannot be serialized completely, so it cannot be keyed by content."""


def _array_form(array: np.ndarray | np.generic) -> bytes:
    """Type, shape and every element: two arrays share a form only when they are equal."""
    if array.dtype.hasobject or array.dtype.fields is not None:
        return _pickled(array)  # the raw bytes of these are pointers
    header = json.dumps([array.dtype.str, list(np.shape(array))]).encode()
    return b"array:%d:" % len(header) + header + np.ascontiguousarray(array).tobytes()


def _gate_form(gate: QuantumGate) -> list[Any]:
    parameters = gate.parameters or {}
    return [
        gate.gate_type.value,
        [int(qubit) for qubit in gate.qubits],
        [[str(key), float(value)] for key, value in parameters.items()],
    ]


def _pickled(value: Any) -> bytes:
    try:
        return b"pickle:" + pickle.dumps(value, protocol=4)
    except Exception as error:
        raise NoContentForm(f"{type(value).__name__} has no content form: {error}") from error


def content_form(value: Any) -> bytes:
    """A complete serial form of the value, tagged with how it was made."""
    if isinstance(value, str):
        # Lone surrogates are characters too: keep them instead of failing to encode.
        return b"text:" + value.encode("utf-8", "surrogatepass")
    if isinstance(value, np.ndarray | np.generic):
        return _array_form(value)
    to_json = getattr(value, "to_json", None)
    if callable(to_json):
        try:
            form = to_json()
            if not isinstance(form, str):
                form = json.dumps(form, sort_keys=True)
            return b"json:" + form.encode("utf-8", "surrogatepass")
        except Exception as error:
            raise NoContentForm(f"{type(value).__name__} has no content form: {error}") from error
    if isinstance(value, QuantumCircuit):
        try:
            gates = [_gate_form(gate) for gate in value.gates]
            return b"gates:" + json.dumps([int(value.n_qubits), gates]).encode()
        except (TypeError, ValueError, AttributeError):
            pass  # an angle that is no number, say: the pickled circuit still holds everything
    if hasattr(value, "__array__") or hasattr(value, "tobytes"):
        # Other buffers (array.array, memoryview, tensors): their raw bytes alone lack the type
        # and the shape, so they are keyed as the NumPy array they convert to.
        try:
            converted = np.asarray(value)
        except Exception:
            converted = None
        if converted is not None and not converted.dtype.hasobject:
            return _array_form(converted)
    return _pickled(value)


def content_key(*parts: bytes) -> str:
    """The first 16 hex digits of the SHA-256 digest of the parts, each length-prefixed so that a
    part never runs into the next: ("ab", "c") and ("a", "bc") give different keys."""
    joined = b"".join(b"%d:" % len(part) + part for part in parts)
    return hashlib.sha256(joined).hexdigest()[:16]


def content_key_or_none(log: logging.Logger, *values: Any, tagged: tuple[bytes, ...] = ()) -> str | None:
    """``content_key`` of the values' content forms followed by the already tagged parts; None when a
    value has no content form, with a debug line on the caller's ``log`` naming that value's type."""
    parts = []
    for value in values:
        try:
            parts.append(content_form(value))
        except NoContentForm as error:
            log.debug("%s has no content form (%s); not cached", type(value).__name__, error)
            return None
    return content_key(*parts, *tagged)
