"""Metric rows (maps of column to value) as an Arrow table that fits a stored schema.

A column keeps the type it was stored with: values are cast to it only when the cast is exact
(an integer into a float column when the double holds it, a whole float into an integer column, a
double into a float32 column when float32 holds it to the bit), never between text, truth values and
numbers. The one change is widening, when a later value needs it and the wider type holds every
stored value exactly: a narrow integer column becomes int64 for a larger integer, an integer column
float64 for a fraction (stored values up to 2**53 in size), a float16 or float32 column float64 for a
value it would round; nested columns (lists, structs) widen their number fields the same way. A
column met for the first time takes the type of its values. A row with a value that fits nowhere is
left out and reported with the column at fault.
"""

from __future__ import annotations

import math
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


def _same(left: Any, right: Any) -> bool:
    """Equality of plain values that counts NaN equal to NaN (lists and maps compared inside)."""
    if isinstance(left, float) and isinstance(right, float):
        return left == right or (math.isnan(left) and math.isnan(right))
    if isinstance(left, list) and isinstance(right, list):
        return len(left) == len(right) and all(_same(a, b) for a, b in zip(left, right))
    if isinstance(left, dict) and isinstance(right, dict):
        return left.keys() == right.keys() and all(_same(left[k], right[k]) for k in left)
    return left == right


def _has_narrow_floats(kind: pa.DataType) -> bool:
    if pa.types.is_float16(kind) or pa.types.is_float32(kind):
        return True
    if pa.types.is_list(kind) or pa.types.is_large_list(kind):
        return _has_narrow_floats(kind.value_type)
    if pa.types.is_struct(kind):
        return any(_has_narrow_floats(kind.field(i).type) for i in range(kind.num_fields))
    return False


def _exact_cast(array: pa.Array | pa.ChunkedArray, target: pa.DataType) -> pa.Array | pa.ChunkedArray:
    """``array`` cast to ``target``; a value the target would hold only rounded (Arrow's safe cast
    lets doubles round into float32, and overflow to inf) is a value error."""
    cast = array.cast(target, safe=True)
    if _has_narrow_floats(target) and array.type != target:
        if not _same(cast.cast(array.type).to_pylist(), array.to_pylist()):
            raise ValueError(f"a value would be rounded in a {target} column")
    return cast


def _converted(values: list, target: pa.DataType) -> pa.Array:
    """The values as an array of exactly ``target``, or an Arrow, type or value error."""
    array = pa.array(values)
    if not _castable(array.type, target):
        raise TypeError(f"a {array.type} value does not fit a {target} column")
    return _exact_cast(array, target)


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


def _wider(kind: pa.DataType, step: int) -> pa.DataType:
    """``kind`` with its number fields widened: step 0 takes integers to int64 (unsigned ones that
    int64 holds) and narrow floats to float64, step 1 takes every integer to float64."""
    if pa.types.is_integer(kind):
        if step == 1:
            return pa.float64()
        return kind if kind in (pa.int64(), pa.uint64()) else pa.int64()
    if pa.types.is_floating(kind):
        return pa.float64()
    if pa.types.is_list(kind):
        return pa.list_(_wider(kind.value_type, step))
    if pa.types.is_large_list(kind):
        return pa.large_list(_wider(kind.value_type, step))
    if pa.types.is_struct(kind):
        fields = [kind.field(i) for i in range(kind.num_fields)]
        return pa.struct([field.with_type(_wider(field.type, step)) for field in fields])
    return kind


def _widened(target: pa.DataType, stored: Any, values: list, misfits: dict[int, str]) -> pa.DataType | None:
    """The nearest wider type of the column that holds a value that did not fit and every stored
    value exactly (none when there is no such type)."""
    for step in (0, 1):
        wider = _wider(target, step)
        if wider == target or all(_misfits([values[index]], wider) for index in misfits):
            continue
        if stored is not None:
            try:
                _exact_cast(stored, wider)
            except (pa.ArrowException, TypeError, ValueError, OverflowError):
                continue
        return wider
    return None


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
        wider = (
            _widened(target, existing.column(name) if name in stored else None, values, bad) if bad else None
        )
        if wider is not None:
            target = wider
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
