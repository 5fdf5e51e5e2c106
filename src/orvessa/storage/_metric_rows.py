"""Metric rows (maps of column to value) as an Arrow table that fits a stored schema.

A column keeps the type it was stored with: values are cast to it only when the cast is exact
(an integer into a float column when the double holds it, a whole float into an integer column),
never between text, truth values and numbers. The one change: an integer column that receives a
fraction becomes float64 when a double holds every stored value exactly (|v| <= 2**53), so the
stored values keep their values. A column met for the first time takes the type of
its values. A row with a value that fits nowhere is left out and reported with the column at fault.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import pyarrow as pa

__all__ = ["DroppedRow", "append_rows"]


@dataclass
class DroppedRow:
    """A row left out of a flush: its position among the flush's rows, the column, and why."""

    index: int
    row: Any
    column: str | None
    reason: str


def _numeric(kind: pa.DataType) -> bool:
    return pa.types.is_integer(kind) or pa.types.is_floating(kind)


def _nested(kind: pa.DataType) -> bool:
    return pa.types.is_list(kind) or pa.types.is_large_list(kind) or pa.types.is_struct(kind)


def _castable(source: pa.DataType, target: pa.DataType) -> bool:
    if source == target or pa.types.is_null(source):
        return True
    return (_numeric(source) and _numeric(target)) or (_nested(source) and _nested(target))


def _converted(values: list, target: pa.DataType) -> pa.Array:
    """The values as an array of exactly ``target``, or an Arrow or type error."""
    array = pa.array(values)
    if not _castable(array.type, target):
        raise TypeError(f"a {array.type} value does not fit a {target} column")
    return array.cast(target, safe=True)


def _column_type(values: list) -> pa.DataType:
    """Type of a new column: that of all its values together, else that of its first value."""
    present = [value for value in values if value is not None]
    try:
        return pa.array(present).type
    except (pa.ArrowException, TypeError, ValueError, OverflowError):
        for value in present:
            try:
                return pa.array([value]).type
            except (pa.ArrowException, TypeError, ValueError, OverflowError):
                continue
    return pa.null()


def _misfits(values: list, target: pa.DataType) -> dict[int, str]:
    """Positions of the values that cannot be held by a ``target`` column, with the reason."""
    try:
        _converted(values, target)
        return {}
    except (pa.ArrowException, TypeError, ValueError, OverflowError):
        pass
    found = {}
    for index, value in enumerate(values):
        if value is None:
            continue
        try:
            _converted([value], target)
        except (pa.ArrowException, TypeError, ValueError, OverflowError) as error:
            found[index] = f"{value!r} does not fit the column's type {target}: {error}"
    return found


def _widens(target: pa.DataType, stored: Any, values: list, misfits: dict[int, str]) -> bool:
    """Whether an integer column should become float64: a fraction arrived that only a double
    holds, and a double holds every stored value exactly (|v| <= 2**53)."""
    if not pa.types.is_integer(target):
        return False
    double = pa.float64()
    if not any(not _misfits([values[index]], double) for index in misfits):
        return False
    if stored is None:
        return True
    try:
        stored.cast(double, safe=True)
    except (pa.ArrowException, TypeError, ValueError, OverflowError):
        return False
    return True


def append_rows(existing: pa.Table | None, rows: list) -> tuple[pa.Table, list, list[DroppedRow]]:
    """The stored table with the rows that fit appended, the rows kept, and the rows left out.

    Stored columns keep their order, values and types; new keys follow in order of first appearance.
    """
    dropped: list[DroppedRow] = []
    kept: list = []
    for index, row in enumerate(rows):
        if isinstance(row, dict) and all(isinstance(key, str) for key in row):
            kept.append((index, row))
        else:
            dropped.append(DroppedRow(index, row, None, "a metrics row must be a map with text keys"))

    schema = existing.schema if existing is not None else pa.schema([])
    stored = {field.name: field.type for field in schema}
    names = list(schema.names)
    for _, row in kept:
        for key in row:
            if key not in stored and key not in names:
                names.append(key)

    types: dict[str, pa.DataType] = {}
    for name in names:
        values = [row.get(name) for _, row in kept]
        target = stored.get(name)
        if target is None or pa.types.is_null(target):
            target = _column_type(values)  # an all-null stored column holds nothing that could change
        bad = _misfits(values, target)
        if bad and _widens(target, existing.column(name) if name in stored else None, values, bad):
            target = pa.float64()
            bad = _misfits(values, target)
        types[name] = target
        if bad:
            survivors = []
            for position, (index, row) in enumerate(kept):
                if position in bad:
                    dropped.append(DroppedRow(index, row, name, bad[position]))
                else:
                    survivors.append((index, row))
            kept = survivors

    new_schema = pa.schema([pa.field(name, types[name]) for name in names])
    columns = [_converted([row.get(name) for _, row in kept], types[name]) for name in names]
    table = pa.Table.from_arrays(columns, schema=new_schema)
    if existing is not None:
        old = existing.replace_schema_metadata(None)
        old_columns = [
            old.column(name).cast(types[name]) if name in stored else pa.nulls(old.num_rows, types[name])
            for name in names
        ]
        table = pa.concat_tables([pa.Table.from_arrays(old_columns, schema=new_schema), table])
    dropped.sort(key=lambda item: item.index)
    return table, [row for _, row in kept], dropped
