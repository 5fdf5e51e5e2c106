"""Circuit parameters: the ``Parameter`` record and the rule that turns a given angle into a stored one.

Both the circuit model and the engine wrapper need the record, so it lives here, below both: the
circuit model imports the engine, never the other way round.
"""

from __future__ import annotations

import copy as _copy
import decimal
import numbers
from dataclasses import dataclass
from typing import Any, Optional

from orvessa._angles import bound_value
from orvessa._checks import exactly

__all__ = ["Parameter", "stored_angle"]


@dataclass(slots=True)
class Parameter:
    """A named circuit parameter: a symbol awaiting a value, or a bound number.

    A value is held as a float whatever real kind it was given as (a tensor scalar, a 0-d array,
    ``Decimal``, a sympy number), so every exit can write it; one that is no finite real number is
    refused, naming the parameter.
    """

    name: str
    value: Optional[float] = None
    is_symbolic: bool = False

    def __post_init__(self) -> None:
        value = self.value
        if value is not None and (type(value) is not float or value - value != 0.0):
            self.value = bound_value(value, self.name, "Parameter")

    def __deepcopy__(self, memo: dict) -> Parameter:
        duplicate = type(self)(self.name, _copy.deepcopy(self.value, memo), self.is_symbolic)
        memo[id(self)] = duplicate
        return duplicate

    def to_dict(self) -> dict[str, Any]:
        return {"name": self.name, "value": self.value, "is_symbolic": self.is_symbolic}

    @classmethod
    def from_dict(cls, data: dict[str, Any]) -> Parameter:
        exactly(data, "data", dict)
        return cls(**data)


# Parameter.__module__ stays the circuit model's, so pickles name the path users import it from.
Parameter.__module__ = "orvessa.core.unified_circuit"


def _where(gate_type: Any, key: Any) -> str:
    # A kind given by its name is shown as its member would be ("GateType.RX").
    kind = f"GateType.{gate_type}" if type(gate_type) is str else gate_type
    return f"{kind} parameter {key!r}"


def _not_a_number(gate_type: Any, key: Any, value: Any, why: str = "a real number") -> TypeError:
    return TypeError(
        f"{_where(gate_type, key)} must be {why}, a parameter name or a Parameter; "
        f"got {value!r} ({type(value).__name__})"
    )


def _free_symbols(value: Any) -> Any:
    """A kit value's free symbols (sympy's, or a Qiskit ``ParameterExpression``'s parameters)."""
    symbols = getattr(value, "free_symbols", None)  # sympy
    if symbols is None:
        symbols = getattr(value, "parameters", None)  # Qiskit's ParameterExpression
    return symbols


def _symbol_name(symbols: Any, value: Any) -> Optional[str]:
    """The name when ``value``, with free ``symbols``, is a kit's single free symbol, else None."""
    if not symbols or len(symbols) != 1:
        return None
    (symbol,) = symbols
    if symbol is value or bool(symbol == value):
        return str(symbol.name)
    return None


def stored_angle(value: Any, gate_type: Any, key: Any) -> Any:
    """A parameter value that is not a plain float, int, text or ``Parameter``, as ``add_gate`` stores it.

    A real scalar of any kind (NumPy, 0-d arrays, torch and TensorFlow scalars, ``Decimal``,
    ``Fraction``, a bound kit expression) becomes a float, an integral one an int; a kit's single free
    symbol becomes its name (a shared registry parameter); none is returned as it is. A complex or
    non-numeric value is a ``TypeError``, any other symbolic expression a ``ValueError``.
    """
    if value is None or isinstance(value, bool):
        return value
    if isinstance(value, numbers.Integral):
        return int(value)
    if isinstance(value, numbers.Real):
        return float(value)
    if isinstance(value, numbers.Complex):
        raise _not_a_number(gate_type, key, value)
    if isinstance(value, decimal.Decimal):
        return float(value)
    module = type(value).__module__
    if module.startswith(("sympy", "qiskit")):
        return _kit_expression(value, gate_type, key)
    shape = getattr(value, "shape", None)
    if shape is None or isinstance(value, (str, bytes)):
        raise _not_a_number(gate_type, key, value)
    try:
        rank = len(shape)
    except TypeError:
        rank = None
    if rank != 0:
        raise _not_a_number(gate_type, key, value, "a real scalar")
    # A 0-d array or a tensor scalar: its Python number (what indexing a tensor gives).
    unwrap = getattr(value, "item", None) or getattr(value, "numpy", None)
    try:
        number = unwrap() if unwrap is not None else float(value)
    except Exception:  # noqa: BLE001 - any kit's failure to give a number is the same refusal
        raise _not_a_number(gate_type, key, value) from None
    if number is value or not isinstance(number, numbers.Number):
        raise _not_a_number(gate_type, key, value)
    return stored_angle(number, gate_type, key)


def _kit_expression(value: Any, gate_type: Any, key: Any) -> Any:
    """A sympy or Qiskit value: a bound expression is its number, a single symbol its name."""
    if getattr(value, "is_Symbol", False):
        return str(value.name)
    symbols = _free_symbols(value)
    name = _symbol_name(symbols, value)
    if name is not None:
        return name
    if symbols:
        raise ValueError(
            f"{_where(gate_type, key)}: the expression {value} is not a single symbol; "
            "the circuit model holds numbers and named parameters only"
        )
    try:
        return float(value)
    except (TypeError, ValueError):
        raise _not_a_number(gate_type, key, value) from None
