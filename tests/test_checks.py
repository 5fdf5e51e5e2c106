import asyncio
import inspect
import numbers

import numpy as np
import pytest

from orvessa._checks import as_float, as_int, at_most, checked, exactly


@pytest.mark.parametrize(
    ("value", "expected"),
    [(7, 7), (2.9, 2), (-1.5, -1), (True, 1), (np.int32(5), 5), (np.float64(100.9), 100)],
)
def test_int_arguments_truncate_any_real_number(value, expected):
    result = as_int(value, "shots")
    assert result == expected and type(result) is int


@pytest.mark.parametrize("value", ["5", None, [1], 1 + 2j])
def test_int_arguments_refuse_non_numbers_with_the_shared_message(value):
    with pytest.raises(TypeError) as info:
        as_int(value, "shots")
    assert str(info.value) == (
        f"Argument 'shots' has incorrect type (expected int, got {type(value).__name__})"
    )


def test_float_arguments_take_real_numbers_and_refuse_others_by_name():
    assert as_float(3, "x") == 3.0 and type(as_float(np.float32(0.5), "x")) is float
    with pytest.raises(TypeError, match=r"^Argument 'x' has incorrect type \(expected float, got str\)$"):
        as_float("0.5", "x")


@pytest.mark.parametrize("value", [float("nan"), float("inf"), -np.inf, np.float32("nan")])
def test_int_arguments_refuse_nan_and_infinities_by_name(value):
    with pytest.raises(ValueError, match=r"^Argument 'shots' must be a finite number, got "):
        as_int(value, "shots")


class _Text(str):
    pass


@pytest.mark.parametrize(
    ("value", "kind", "allow_none", "accepted"),
    [
        ("a", str, False, True),
        (_Text("a"), str, False, False),
        (None, str, True, True),
        (None, str, False, False),
        ([], list, False, True),
        ((), list, False, False),
        (frozenset(), set, False, False),
        ({}, dict, False, True),
    ],
)
def test_exact_kinds_refuse_subclasses_and_none_unless_allowed(value, kind, allow_none, accepted):
    if accepted:
        assert exactly(value, "arg", kind, allow_none) is value
    else:
        with pytest.raises(TypeError, match=f"expected {kind.__name__}, got {type(value).__name__}"):
            exactly(value, "arg", kind, allow_none)


class _Runner:
    @checked(shots=int, label=(str, None), cost=(numbers.Real, None), flag=bool)
    def run(self, shots=1000, label=None, cost=None, flag=False):
        return shots, label, cost, flag

    @checked(shots=int)
    async def run_async(self, circuit, shots=1000):
        return circuit, shots


def test_decorated_method_converts_positional_and_keyword_arguments():
    runner = _Runner()
    assert runner.run(10.7, "x", 2, flag=[1]) == (10, "x", 2.0, True)
    assert runner.run(shots=np.int64(3), cost=None) == (3, None, None, False)
    with pytest.raises(TypeError, match="Argument 'cost' has incorrect type \\(expected float, got str\\)"):
        runner.run(cost="free")


def test_decorated_coroutine_checks_before_the_coroutine_exists():
    runner = _Runner()
    assert inspect.iscoroutinefunction(_Runner.run_async)
    assert inspect.iscoroutinefunction(runner.run_async)
    assert asyncio.iscoroutinefunction(runner.run_async)
    with pytest.raises(TypeError, match="Argument 'shots'"):
        runner.run_async("c", shots="many")  # raises at call; no coroutine left un-awaited
    assert asyncio.run(runner.run_async("c", 12.5)) == ("c", 12)


def test_decorated_coroutine_keeps_signature_and_rejects_unknown_keywords():
    runner = _Runner()
    assert list(inspect.signature(runner.run_async).parameters) == ["circuit", "shots"]
    with pytest.raises(TypeError):
        runner.run_async("c", unknown=1)


def test_declaring_a_missing_argument_is_a_programming_error():
    with pytest.raises(ValueError):

        @checked(nothing=int)
        def f(x):
            return x


def test_a_plain_function_is_a_custom_converter():
    def positive(value, name):
        if not isinstance(value, numbers.Real) or value <= 0:
            raise TypeError(f"Argument '{name}' must be positive")
        return float(value)

    @checked(rate=positive)
    async def run(rate):
        return rate

    with pytest.raises(TypeError, match="Argument 'rate' must be positive"):
        run(-1)
    assert asyncio.run(run(rate=2)) == 2.0 and inspect.iscoroutinefunction(run)


def test_an_upper_bound_names_the_setting_and_passes_what_fits():
    assert at_most(5, "interval", 5) == 5
    with pytest.raises(ValueError, match=r"^interval must be at most 5, got: 6$"):
        at_most(6, "interval", 5)
