import asyncio
import enum
import inspect
import numbers

import numpy as np
import pytest

from orvessa._checks import (
    as_float,
    as_int,
    as_text,
    at_least,
    at_most,
    checked,
    exactly,
    finite,
    finite_array,
    in_range,
    non_negative,
    nonzero,
    optional,
    positive,
    positive_or_inf,
    setting,
)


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
        (None, str, True, True),
        (None, str, False, False),
        ([], list, False, True),
        ((), list, False, False),
        (frozenset(), set, False, False),
        ({}, dict, False, True),
    ],
)
def test_exact_kinds_refuse_other_kinds_and_none_unless_allowed(value, kind, allow_none, accepted):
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


# -- numeric settings ---------------------------------------------------------------------------

NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize(
    ("rule", "accepted", "refused", "requirement"),
    [
        (finite, [0, -1.5, 2], [NAN, INF, -INF], "a finite number"),
        (positive, [1e-300, 3], [NAN, INF, -INF, 0, -1], "a finite number greater than 0"),
        (non_negative, [0, 2.5], [NAN, INF, -INF, -1e-9], "a finite number of at least 0"),
        (positive_or_inf, [1e-9, INF], [NAN, -INF, 0, -1], r"a number greater than 0 \(inf for no limit\)"),
        (nonzero, [-1e-300, 3], [NAN, INF, -INF, 0, -0.0], "a finite number other than 0"),
        (in_range(0, 1), [0, 0.5, 0.999], [NAN, INF, -INF, -0.1, 1], r"a finite number in \[0, 1\)"),
        (in_range(0, 1, closed=True), [0, 1], [NAN, 1.01, -1], r"a finite number in \[0, 1\]"),
    ],
)
def test_number_rules_take_what_fits_and_name_the_setting(rule, accepted, refused, requirement):
    for value in accepted:
        result = rule(value, "rate")
        assert result == value and type(result) is float
    for value in refused:
        with pytest.raises(ValueError, match=rf"^Argument 'rate' must be {requirement}, got {value}$"):
            rule(value, "rate")
    with pytest.raises(TypeError, match=r"'rate' has incorrect type \(expected float, got str\)"):
        rule("1", "rate")


@pytest.mark.parametrize(
    ("minimum", "accepted", "refused"),
    [(1, [1, 2.7, 10], [0, -1, 0.5]), (0, [0, 3, -0.5], [-1, -2.5])],
)
def test_count_rules_truncate_and_refuse_below_the_minimum(minimum, accepted, refused):
    rule = at_least(minimum)
    for value in accepted:
        assert rule(value, "patience") == int(value)
    for value in refused:
        with pytest.raises(
            ValueError, match=rf"^Argument 'patience' must be at least {minimum}, got {value}$"
        ):
            rule(value, "patience")
    for value in (NAN, INF, -INF):
        with pytest.raises(ValueError, match="^Argument 'patience' must be a finite number"):
            rule(value, "patience")


def test_finite_arrays_name_the_setting_and_the_entry():
    values = [1, 2.5]
    array = finite_array(values, "initial_parameters")
    assert array.dtype == np.float64 and array.tolist() == [1.0, 2.5] and array is not values
    assert finite_array([[0, 1], [2, 3]], "grid").shape == (2, 2)
    for values, shown in (([0.5, NAN], "nan at index 1"), ([[0, 1], [-INF, 2]], r"-inf at index \(1, 0\)")):
        with pytest.raises(ValueError, match=rf"^Argument 'p' must hold finite numbers, got {shown}$"):
            finite_array(values, "p")
    with pytest.raises(TypeError, match=r"^Argument 'p' must hold real numbers, got <U1 values$"):
        finite_array(["a"], "p")
    with pytest.raises(TypeError, match="must hold real numbers"):
        finite_array([1 + 2j], "p")


def test_optional_rules_pass_none():
    assert optional(positive)(None, "timeout") is None
    assert optional(positive)(2, "timeout") == 2.0
    with pytest.raises(ValueError, match="'timeout' must be a finite number greater than 0"):
        optional(positive)(0, "timeout")


class _Sleeper:
    interval = setting(positive)
    count = setting(at_least(1))

    def __init__(self, interval: float) -> None:
        self.interval = interval
        self.count = 1


def test_settings_are_checked_at_construction_and_at_every_later_assignment():
    sleeper = _Sleeper(0.5)
    assert sleeper.interval == 0.5 and vars(sleeper)["interval"] == 0.5
    with pytest.raises(
        ValueError, match="^Argument 'interval' must be a finite number greater than 0, got nan$"
    ):
        _Sleeper(NAN)
    with pytest.raises(ValueError, match="'interval' must be a finite number greater than 0, got -1"):
        sleeper.interval = -1
    assert sleeper.interval == 0.5
    sleeper.count = 3.9
    assert sleeper.count == 3
    import copy
    import pickle

    assert pickle.loads(pickle.dumps(sleeper)).interval == 0.5 and copy.deepcopy(sleeper).count == 3
    assert isinstance(_Sleeper.interval, setting)


@pytest.mark.parametrize("value", ["sim", np.str_("sim"), enum.Enum("Kind", {"SIM": "sim"}, type=str).SIM])
def test_text_arguments_take_str_subclasses_as_plain_text(value):
    taken = as_text(value, "backend")
    assert type(taken) is str and taken == "sim"


@pytest.mark.parametrize("value", [b"sim", 3, None])
def test_text_arguments_refuse_other_kinds_by_name(value):
    with pytest.raises(TypeError, match=r"^Argument 'backend' has incorrect type \(expected str, got "):
        as_text(value, "backend")


class _Checked:
    @checked(name=str, label=(str, None))
    def texts(self, name, label=None):
        return name, label


@pytest.mark.parametrize("text", [_Text("sim"), np.str_("sim")])
def test_declared_text_takes_str_subclasses_as_plain_text(text):
    # A str subclass is a str: the shared check and ``exactly`` take it, as its plain characters.
    taken = _Checked().texts(text, label=text)
    assert taken == ("sim", "sim") and [type(value) for value in taken] == [str, str]
    assert type(exactly(text, "name", str)) is str and exactly(text, "name", str) == "sim"
