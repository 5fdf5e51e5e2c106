"""Declared argument kinds, shared by every module.

An integer argument takes any real number and truncates it toward zero; a float argument takes any
real number; a truth-value argument takes the truth value of anything; a text argument takes any
``str`` (a subclass such as ``numpy.str_`` as the plain ``str`` of its characters); list, set and map
arguments take exactly the built-in type (no subclass); none only where declared. Refusals
raise ``TypeError("Argument '{name}' has incorrect type (expected {expected}, got {actual})")``;
NaN or an infinity given for an integer argument is a value error naming the argument.

``checked`` applies these rules when a function, method or coroutine function is called; for a
coroutine function the checks run before the coroutine object exists.
"""

from __future__ import annotations

import decimal
import functools
import inspect
import math
import numbers
import types
from collections.abc import Callable, Sequence
from typing import Any

import numpy as np

__all__ = [
    "as_bool",
    "as_float",
    "as_int",
    "as_real",
    "as_text",
    "at_least",
    "at_least_one",
    "at_most",
    "checked",
    "coefficients",
    "exactly",
    "finite",
    "finite_array",
    "imaginary_beyond_rounding",
    "in_range",
    "non_negative",
    "nonzero",
    "not_real",
    "optional",
    "positive",
    "positive_or_inf",
    "real_array",
    "setting",
    "type_error",
]


def type_error(name: str, expected: str, value: Any) -> TypeError:
    return TypeError(
        f"Argument '{name}' has incorrect type (expected {expected}, got {type(value).__name__})"
    )


def as_int(value: Any, name: str) -> int:
    """An integer argument: any real number, truncated toward zero (bool and NumPy numbers too).

    NaN and the infinities have no integer: a value error naming the argument.
    """
    if type(value) is int:
        return value
    if isinstance(value, numbers.Real):
        try:
            return int(value)
        except (ValueError, OverflowError):
            raise ValueError(f"Argument '{name}' must be a finite number, got {value}") from None
    raise type_error(name, "int", value)


def as_float(value: Any, name: str) -> float:
    """A float argument: any real number, held as a float; anything else is refused by name."""
    if type(value) is float:
        return value
    if isinstance(value, numbers.Real):
        return float(value)
    raise type_error(name, "float", value)


# ``numbers.Real`` in ``checked`` names the same rule.
as_real = as_float


def as_bool(value: Any, name: str) -> bool:
    return bool(value)


def as_text(value: Any, name: str) -> str:
    """A text argument that may come as a ``str`` subclass (``numpy.str_``, a ``str`` enum member):
    taken as the plain ``str`` of the same characters; anything else is refused by name."""
    if type(value) is str:
        return value
    if isinstance(value, str):
        return str.__str__(value)
    raise type_error(name, "str", value)


def exactly(value: Any, name: str, kind: type, allow_none: bool = False) -> Any:
    """List, set and map arguments: exactly ``kind`` (no subclass), or none when allowed. Text
    (``kind`` str) follows ``as_text``: a subclass of str is a str."""
    if type(value) is kind or (allow_none and value is None):
        return value
    if kind is str:
        return as_text(value, name)
    raise type_error(name, kind.__name__, value)


def at_least_one(value: int, name: str) -> int:
    """A capacity or size setting, already an integer: 1 or more, else a value error naming it.

    Below 1 every later store would fail (there would be nothing to evict), so the mistake is
    refused where it is made.
    """
    if value < 1:
        raise ValueError(f"{name} must be at least 1, got: {value}")
    return value


def at_most(value: int, name: str, limit: int) -> int:
    """A size or duration setting, already an integer: at most ``limit``, else a value error naming it.

    Beyond what the machinery under it can hold (a wait, a bounded queue, a date-time span) the
    setting would fail later, far from the call that gave it.
    """
    if value > limit:
        raise ValueError(f"{name} must be at most {limit}, got: {value}")
    return value


_Converter = Callable[[Any, str], Any]


def _converter(spec: Any) -> _Converter:
    """Turns a declared kind into a converter: int, float, bool, a built-in type, or (type, None)."""
    allow_none = False
    if isinstance(spec, tuple):
        kinds = [k for k in spec if k is not None]
        allow_none = len(kinds) != len(spec)
        if len(kinds) != 1:
            raise ValueError(f"unsupported argument kind: {spec!r}")
        spec = kinds[0]
    if spec is int:
        base: _Converter = as_int
    elif spec is float:
        base = as_float
    elif spec is bool:
        base = as_bool
    elif spec is numbers.Real:
        base = as_real
    elif isinstance(spec, type):
        kind = spec
        return lambda value, name: exactly(value, name, kind, allow_none)
    elif callable(spec):
        base = spec  # a custom converter: (value, name) -> value, raising on refusal
    else:
        raise ValueError(f"unsupported argument kind: {spec!r}")
    return optional(base) if allow_none else base


class _Plan:
    """Positions and converters of the declared arguments of one function."""

    def __init__(self, func: Callable[..., Any], kinds: dict[str, Any]) -> None:
        params = list(inspect.signature(func).parameters.values())
        positional = [
            p.name
            for p in params
            if p.kind in (inspect.Parameter.POSITIONAL_ONLY, inspect.Parameter.POSITIONAL_OR_KEYWORD)
        ]
        known = {p.name for p in params}
        unknown = set(kinds) - known
        if unknown:
            raise ValueError(f"{func.__qualname__} has no argument(s) {sorted(unknown)}")
        self.items = [
            (name, positional.index(name) if name in positional else -1, _converter(spec))
            for name, spec in kinds.items()
        ]

    def apply(self, args: tuple, kwargs: dict[str, Any]) -> tuple[tuple, dict[str, Any]]:
        new_args: list | None = None
        for name, position, convert in self.items:
            if 0 <= position < len(args):
                if new_args is None:
                    new_args = list(args)
                new_args[position] = convert(args[position], name)
            elif name in kwargs:
                kwargs[name] = convert(kwargs[name], name)
        return (tuple(new_args) if new_args is not None else args), kwargs


class _CheckedCoroutineFunction:
    """Callable standing for a coroutine function: checks eagerly, then returns the coroutine.

    It exposes the wrapped function's code object, so ``inspect.iscoroutinefunction`` and
    ``asyncio.iscoroutinefunction`` still answer true (Python 3.11 has no
    ``inspect.markcoroutinefunction``).
    """

    def __init__(self, func: Callable[..., Any], plan: _Plan) -> None:
        self._func = func
        self._plan = plan
        functools.update_wrapper(self, func)
        self.__code__ = func.__code__
        self.__defaults__ = func.__defaults__
        self.__kwdefaults__ = func.__kwdefaults__

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        args, kwargs = self._plan.apply(args, kwargs)
        return self._func(*args, **kwargs)

    def __get__(self, instance: Any, owner: type | None = None) -> Any:
        if instance is None:
            return self
        return types.MethodType(self, instance)


def checked(**kinds: Any) -> Callable[[Callable[..., Any]], Callable[..., Any]]:
    """Declares argument kinds: ``@checked(shots=int, name=str, metadata=(dict, None))``.

    ``numbers.Real`` is the same as ``float``; a plain function ``(value, name) -> value`` is a
    custom converter.
    """

    def decorate(func: Callable[..., Any]) -> Callable[..., Any]:
        plan = _Plan(func, kinds)
        if inspect.iscoroutinefunction(func):
            return _CheckedCoroutineFunction(func, plan)

        @functools.wraps(func)
        def wrapper(*args: Any, **kwargs: Any) -> Any:
            args, kwargs = plan.apply(args, kwargs)
            return func(*args, **kwargs)

        return wrapper

    return decorate


# -- numeric settings ---------------------------------------------------------------------------
#
# A setting that no sound answer exists for (a NaN time-out that never passes, a zero perturbation
# that divides by zero, a negative interval that polls without pause) is refused where it is set,
# as a value error naming it: "Argument 'timeout' must be a finite number greater than 0, got nan".


def _refuse(name: str, requirement: str, value: Any) -> ValueError:
    return ValueError(f"Argument '{name}' must be {requirement}, got {value}")


def _number_rule(requirement: str, holds: Callable[[float], bool]) -> Callable[[Any, str], float]:
    """A float setting for which ``holds`` must be true, else a value error stating ``requirement``."""

    def convert(value: Any, name: str) -> float:
        number = as_float(value, name)
        if not holds(number):
            raise _refuse(name, requirement, value)
        return number

    return convert


# Each test is false for NaN; "< math.inf" also refuses inf where a finite number is needed.

# A float setting that must be a number.
finite = _number_rule("a finite number", math.isfinite)
# A size, step or time-out.
positive = _number_rule("a finite number greater than 0", lambda number: 0 < number < math.inf)
# A step whose sign has a meaning (a backward difference) but which must be a number other than 0.
nonzero = _number_rule("a finite number other than 0", lambda number: math.isfinite(number) and number != 0)
# A margin, floor or gain where 0 has a meaning.
non_negative = _number_rule("a finite number of at least 0", lambda number: 0 <= number < math.inf)
# A limit or lifetime, inf meaning "no limit"; NaN (which passes no comparison and so silently
# switches the limit off or on for good) is refused.
positive_or_inf = _number_rule("a number greater than 0 (inf for no limit)", lambda number: number > 0)


def in_range(low: float, high: float, closed: bool = False) -> Callable[[Any, str], float]:
    """A finite float in [low, high) (or [low, high] when ``closed``): decays, fractions, ratios."""
    requirement = f"a finite number in [{low}, {high}{']' if closed else ')'}"
    if closed:
        return _number_rule(requirement, lambda number: math.isfinite(number) and low <= number <= high)
    return _number_rule(requirement, lambda number: math.isfinite(number) and low <= number < high)


def finite_array(values: Any, name: str) -> np.ndarray:
    """Real numbers (a parameter vector, a list of values to try) as a new float64 array: anything but
    real numbers is a type error, NaN or an infinity a value error naming the setting and the entry."""
    array = np.array(real_array(values, f"Argument '{name}'"))
    is_finite = np.isfinite(array)
    if not is_finite.all():
        index = tuple(int(i) for i in np.argwhere(~is_finite)[0])
        where = index[0] if len(index) == 1 else index
        raise ValueError(f"Argument '{name}' must hold finite numbers, got {array[index]} at index {where}")
    return array


def real_array(values: Any, what: str) -> np.ndarray:
    """Real numbers as float64 (the given array itself when it is one already): real arrays, and
    sequences of Python, NumPy and ``Decimal`` reals. Anything else, text or complex values that
    a plain conversion would read or cut to their real part, is a type error naming ``what``."""
    raw = np.asarray(values)
    if raw.dtype.kind == "O" and all(isinstance(v, (numbers.Real, decimal.Decimal)) for v in raw.flat):
        raw = raw.astype(np.float64)
    if raw.dtype.kind not in "biuf":
        raise TypeError(f"{what} must hold real numbers, got {raw.dtype} values")
    return raw.astype(np.float64, copy=False)


def at_least(minimum: int) -> Callable[[Any, str], int]:
    """An integer setting (a count, a period, a patience) of at least ``minimum``, else a value error."""

    def convert(value: Any, name: str) -> int:
        number = as_int(value, name)
        if number < minimum:
            raise _refuse(name, f"at least {minimum}", value)
        return number

    return convert


def optional(rule: Callable[[Any, str], Any]) -> Callable[[Any, str], Any]:
    """``rule``, with none passed through (none meaning "use the default" or "no limit")."""

    def convert(value: Any, name: str) -> Any:
        return None if value is None else rule(value, name)

    return convert


class setting:  # noqa: N801 - used like ``property``
    """An attribute checked by ``rule(value, name)`` at every assignment, the constructor's and later ones.

    Settings read at each use (a polling pause, a perturbation size) would otherwise take a bad value
    assigned after construction without a word. The value lives in the instance's ``__dict__`` under
    the attribute's own name, so copies and pickles carry it unchanged.
    """

    def __init__(self, rule: Callable[[Any, str], Any]) -> None:
        self.rule = rule
        self.name = ""

    def __set_name__(self, owner: type, name: str) -> None:
        self.name = name

    def __get__(self, instance: Any, owner: type | None = None) -> Any:
        if instance is None:
            return self
        try:
            return instance.__dict__[self.name]
        except KeyError:
            raise AttributeError(
                f"{type(instance).__name__!r} object has no attribute {self.name!r}"
            ) from None

    def __set__(self, instance: Any, value: Any) -> None:
        instance.__dict__[self.name] = self.rule(value, self.name)


# -- operator coefficients ----------------------------------------------------------------------
#
# Weights of operator terms (Hamiltonian coefficients, integrals, fermion and qubit terms). A NaN
# fails every magnitude test, so it would silently drop its term from a sum or poison an energy;
# it and the infinities are refused naming the term. Where a weight must be real (an energy, a
# real integral), an imaginary part of rounding size is dropped (complex types carry one, as the
# coefficients of Qiskit's Pauli sums do) and a larger one is refused naming the term.

# Largest imaginary part taken as rounding, relative to max(1, |real part|).
_IMAGINARY_ROUNDING = 1e-12


def coefficients(values: Sequence[Any], term: Callable[[int], str], real: bool = False) -> np.ndarray:
    """The coefficients as one array (float64 when ``real``); ``term(index)`` names a refused one.

    Anything but a number is a type error; NaN or an infinity, and with ``real`` an imaginary part
    beyond 1e-12 of max(1, |real part|), a value error.
    """
    array = np.asarray(values) if len(values) else np.zeros(0)
    if array.dtype.kind not in "biufc":
        for index, value in enumerate(values):
            if not isinstance(value, numbers.Number):
                raise TypeError(f"{term(index)}: a coefficient must be a number, got {type(value).__name__}")
        array = array.astype(complex)
    finite = np.isfinite(array)
    if not finite.all():
        raise ValueError(
            f"{term(int(np.flatnonzero(~finite)[0]))} is not finite: coefficients must be finite"
        )
    if not real:
        return array
    imaginary = imaginary_beyond_rounding(array)
    if imaginary.any():
        raise not_real(term(int(np.flatnonzero(imaginary)[0])))
    return array.real.astype(np.float64)


def imaginary_beyond_rounding(values: np.ndarray) -> np.ndarray:
    """Mask of the coefficients whose imaginary part is more than rounding."""
    if values.dtype.kind != "c":
        return np.zeros(values.shape, dtype=bool)
    return np.abs(values.imag) > _IMAGINARY_ROUNDING * np.maximum(1.0, np.abs(values.real))


def not_real(term: str) -> ValueError:
    return ValueError(f"{term} is not real: its imaginary part is beyond rounding, and it must be real")
