"""Cache keys from a value's whole content, never from a display text.

Text is its characters, an array (pandas objects included) its type, shape and every element, a
circuit its JSON or its gate list with angles, anything else its pickle. A display text would do for
none of them: it holds only gate counts, or summarises a large array, so different inputs would
share a key and a cache would return another input's entry. Only the circuit model's JSON is known
to write every angle in full; other ``to_json`` texts (pandas writes about ten digits) are not
trusted. A value with no such form raises ``NoContentForm``; callers then leave it uncached.
"""

from __future__ import annotations

import hashlib
import json
import logging
import pickle
import sys
from typing import Any

import numpy as np

from orvessa.backends.quantum_backend_interface import QuantumCircuit, QuantumGate
from orvessa.core.unified_circuit import UnifiedCircuit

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


def _joined(*parts: bytes) -> bytes:
    """Parts, each length-prefixed so that a part never runs into the next."""
    return b"".join(b"%d:" % len(part) + part for part in parts)


def _pandas_values(values: Any) -> bytes:
    """A column's or an index's elements: NumPy-typed ones as an array, others (categoricals,
    nullable and time-zone types) by their dtype's text and their pickle."""
    if isinstance(values.dtype, np.dtype):
        return _array_form(values.to_numpy())
    return b"extension:" + _joined(str(values.dtype).encode(), _pickled(values.array))


def _pandas_form(value: Any) -> bytes | None:
    """Type, shape, labels and every element of a pandas object; None for anything else. pandas is
    only looked for when something has loaded it: a value cannot be a pandas object otherwise."""
    pd = sys.modules.get("pandas")
    if pd is None:
        return None
    kind = f"{type(value).__module__}.{type(value).__qualname__}".encode()
    if isinstance(value, pd.Index):
        return b"pandas:" + _joined(kind, _pickled(list(value.names)), _pandas_values(value))
    if isinstance(value, pd.Series):
        parts = [_pickled(value.name), _pandas_form(value.index), _pandas_values(value)]
    elif isinstance(value, pd.DataFrame):
        columns = [_pandas_values(value.iloc[:, i]) for i in range(value.shape[1])]
        parts = [_pandas_form(value.columns), _pandas_form(value.index), *columns]
    else:
        return None
    shape = json.dumps(list(value.shape)).encode()
    return b"pandas:" + _joined(kind, shape, *parts)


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
    if isinstance(value, UnifiedCircuit):
        try:
            form = value.to_json()
            if not isinstance(form, str):
                form = json.dumps(form, sort_keys=True)
            return b"json:" + form.encode("utf-8", "surrogatepass")
        except Exception as error:
            raise NoContentForm(f"{type(value).__name__} has no content form: {error}") from error
    pandas_form = _pandas_form(value)
    if pandas_form is not None:
        return pandas_form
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
    return hashlib.sha256(_joined(*parts)).hexdigest()[:16]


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
