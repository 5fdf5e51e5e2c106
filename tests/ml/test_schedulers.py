import logging

import pytest

from orvessa.ml.schedulers import (
    CosineAnnealingLR,
    CyclicLR,
    ExponentialLR,
    LRScheduler,
    OneCycleLR,
    ReduceLROnPlateau,
    StepLR,
    WarmupScheduler,
    create_scheduler,
)

MODULE = "orvessa.ml.schedulers"


# --- base protocol ---------------------------------------------------------------------------------


def test_base_cannot_be_constructed():
    with pytest.raises(TypeError):
        LRScheduler(0.1)


def test_counter_positions_and_explicit_positions():
    s = ExponentialLR(1.0, gamma=0.5)
    assert s.get_lr() == 1.0
    assert [s.step(), s.step(), s.step()] == [1.0, 0.5, 0.25]
    assert s.step_count == 3
    assert s.step(2) == 0.25 and s.step_count == 3
    assert s.step(5) == s.step(5) == 1.0 / 32
    assert s.step() == 0.125 and s.step_count == 4  # the counter, not 6
    s.reset()
    assert s.get_lr() == 1.0 and s.step_count == 0
    assert s.step() == 1.0


@pytest.mark.parametrize("position, expected", [(2.9, 2), (True, 1), (-0.5, 0)])
def test_position_conversion(position, expected):
    s = ExponentialLR(1.0, gamma=0.5)
    assert s.step(position) == 0.5**expected


@pytest.mark.parametrize(
    "step, name",
    [
        (StepLR(0.1, 2, gamma=0.0).step, "epoch"),
        (ExponentialLR(0.1).step, "epoch"),
        (CosineAnnealingLR(0.1, 4).step, "epoch"),
        (CyclicLR(0.01, 0.1, 2).step, "iteration"),
        (OneCycleLR(0.1, 10).step, "iteration"),
        (WarmupScheduler(0.1, 2).step, "step"),
    ],
)
def test_positions_before_the_start_are_refused(step, name):
    # A negative position turned a decay into a growth, or divided by a zero gamma.
    with pytest.raises(ValueError, match=f"^Argument '{name}' must be at least 0, got -1$"):
        step(-1)


def test_position_text_refused():
    with pytest.raises(TypeError, match=r"Argument 'epoch' has incorrect type \(expected int, got str\)"):
        StepLR(0.1, 30).step("3")
    with pytest.raises(TypeError, match="'iteration'"):
        CyclicLR(0.1, 1.0, 4).step("3")
    with pytest.raises(TypeError, match="'step'"):
        WarmupScheduler(0.1, 4).step("3")


def test_verbose_change_messages(logs):
    s = StepLR(0.1, step_size=30, verbose=True)
    assert logs.messages() == ["Initialized StepLR: initial_lr=0.1, step_size=30, gamma=0.1"]
    for e in range(31):
        s.step(e)
    assert logs.messages(logging.INFO)[1:] == ["Epoch 30: LR 0.100000 -> 0.010000"]
    quiet = StepLR(1, step_size=1)
    logs.clear()
    quiet.step(1)
    assert logs.messages() == []
    quiet.verbose = True
    quiet.step(2)
    assert logs.messages() == ["Epoch 2: LR 0.100000 -> 0.010000"]


def test_threshold_classes_skip_tiny_changes(logs):
    cos = CosineAnnealingLR(0.1, T_max=10**9, verbose=True)
    logs.clear()
    cos.step(1)  # moves by far less than 1e-8: no message
    assert logs.messages() == []
    exp = ExponentialLR(0.1, gamma=1 - 1e-12, verbose=True)
    logs.clear()
    exp.step(1)  # exact inequality: any change is logged
    assert logs.messages() == ["Epoch 1: LR 0.100000 -> 0.100000"]


# --- closed-form schedules -------------------------------------------------------------------------


def test_step_lr_values():
    s = StepLR(0.1, step_size=30)
    assert all(s.step(e) == 0.1 for e in range(30))
    assert s.step(30) == s.step(59) == 0.1 * 0.1
    assert s.step(60) == 0.1 * 0.1**2


def test_exponential_and_cosine_values():
    e = ExponentialLR(0.1)
    assert e.step(0) == 0.1 and e.step(1) == 0.1 * 0.95
    c = CosineAnnealingLR(0.1, T_max=100)
    assert c.step(0) == 0.1
    assert c.step(50) == pytest.approx(0.05)
    assert c.step(100) == pytest.approx(0.0, abs=1e-17)
    assert c.step(150) == pytest.approx(0.05)
    assert c.step(200) == pytest.approx(0.1)
    floor = CosineAnnealingLR(0.1, T_max=10, eta_min=0.001)
    assert floor.step(10) == pytest.approx(0.001)
    assert floor.step(30) == pytest.approx(0.001)


def test_construction_messages(logs):
    ExponentialLR(1, gamma=0.5)
    CosineAnnealingLR(0.1, 30.9, 1e-06)
    CyclicLR(0.001, 0.1, 500, mode="triangular2")
    OneCycleLR(0.1, 100)
    ReduceLROnPlateau(0.01)
    WarmupScheduler(1e-05, 5)
    assert logs.messages() == [
        "Initialized ExponentialLR: initial_lr=1.0, gamma=0.5",
        "Initialized CosineAnnealingLR: initial_lr=0.1, T_max=30, eta_min=1e-06",
        "Initialized CyclicLR: base_lr=0.001, max_lr=0.1, step_size=500, mode=triangular2",
        "Initialized OneCycleLR: max_lr=0.1, total_steps=100, pct_start=0.3",
        "Initialized ReduceLROnPlateau: initial_lr=0.01, mode=min, factor=0.1, patience=10",
        "Initialized WarmupScheduler: target_lr=1e-05, warmup_steps=5",
    ]


@pytest.mark.parametrize(
    "build, name, shown",
    [
        (lambda: StepLR(0.1, step_size=0), "step_size", "0"),
        (lambda: StepLR(1.0, step_size=-2, gamma=0.5), "step_size", "-2"),
        (lambda: CosineAnnealingLR(0.1, T_max=0.5), "T_max", "0"),
        (lambda: CyclicLR(0.1, 1.0, step_size=0), "step_size", "0"),
        (lambda: OneCycleLR(0.1, total_steps=0), "total_steps", "0"),
    ],
)
def test_periods_below_one_refused_at_construction(build, name, shown):
    # 0 divides every later step by zero; a negative period runs the schedule backwards.
    with pytest.raises(ValueError, match=f"^Argument '{name}' must be at least 1, got {shown}$"):
        build()


def test_step_errors_leave_rate_and_advance_counter():
    s = StepLR(0.1, step_size=1, gamma=0.0)
    with pytest.raises(ValueError, match="'epoch'"):
        s.step(-1)
    assert s.get_lr() == 0.1 and s.step_count == 0
    c = CyclicLR(0.001, 0.1, 500, mode="bogus")
    with pytest.raises(ValueError, match="^Unsupported mode: bogus$"):
        c.step()
    assert c.step_count == 1 and c.get_lr() == 0.001
    big = ExponentialLR(1.0, gamma=10.0)
    with pytest.raises(OverflowError):
        big.step(10_000)


@pytest.mark.parametrize(
    "build, name, requirement",
    [
        (lambda v: ExponentialLR(0.1, gamma=v), "gamma", "a finite number of at least 0"),
        (lambda v: StepLR(0.1, step_size=1, gamma=v), "gamma", "a finite number of at least 0"),
        (lambda v: StepLR(v, step_size=1), "initial_lr", "a finite number of at least 0"),
        (lambda v: CosineAnnealingLR(0.1, 10, eta_min=v), "eta_min", "a finite number of at least 0"),
        (lambda v: CyclicLR(0.1, v, 4), "max_lr", "a finite number of at least 0"),
        (lambda v: CyclicLR(v, 0.1, 4), "base_lr", "a finite number of at least 0"),
        (lambda v: OneCycleLR(0.1, 10, div_factor=v), "div_factor", "a finite number greater than 0"),
        (lambda v: OneCycleLR(0.1, 10, pct_start=v), "pct_start", r"a finite number in \[0, 1\)"),
        (lambda v: WarmupScheduler(v, 4), "target_lr", "a finite number of at least 0"),
        (lambda v: ReduceLROnPlateau(0.01, factor=v), "factor", r"a finite number in \[0, 1\)"),
        (lambda v: ReduceLROnPlateau(0.01, min_lr=v), "min_lr", "a finite number of at least 0"),
    ],
)
@pytest.mark.parametrize("value", [float("nan"), float("inf"), -0.5])
def test_settings_that_would_train_to_nan_or_uphill_are_refused_at_construction(
    build, name, requirement, value
):
    # Before, they were taken and the first step that used them stopped training.
    with pytest.raises(ValueError, match=f"^Argument '{name}' must be {requirement}, got {value}$"):
        build(value)


def test_later_settings_are_checked_too():
    s = ExponentialLR(0.1)
    with pytest.raises(ValueError, match="'gamma' must be a finite number of at least 0, got nan"):
        s.gamma = float("nan")
    assert s.gamma == 0.95 and s.step(1) == pytest.approx(0.095)


@pytest.mark.parametrize(
    "build, position, shown",
    [
        (lambda: ExponentialLR(1e300, gamma=1e10), 1, "ExponentialLR: epoch 1 gives learning rate inf"),
        (
            lambda: CyclicLR(0.1, 1e300, 4, mode="exp_range", gamma=1e10),
            2,
            "CyclicLR: iteration 2 gives learning rate inf",
        ),
    ],
)
def test_rates_that_would_train_to_nan_or_uphill_are_refused(build, position, shown):
    # Finite settings can still overflow at some position.
    s = build()
    before = s.get_lr()
    with pytest.raises(ValueError, match="^" + shown) as info:
        s.step(position)
    assert "finite and at least 0" in str(info.value)
    assert s.get_lr() == before and s.step_count == 0


# --- cyclic and one-cycle --------------------------------------------------------------------------


def test_cyclic_modes():
    tri = CyclicLR(0.001, 0.1, 500)
    got = [tri.step(i) for i in (0, 250, 500, 750, 1000, 1500)]
    assert got == pytest.approx([0.001, 0.0505, 0.1, 0.0505, 0.001, 0.1])
    assert tri.step_count == 0
    tri2 = CyclicLR(0.001, 0.1, 500, mode="triangular2")
    assert [tri2.step(i) for i in (500, 1500, 2500)] == pytest.approx([0.1, 0.0505, 0.02575])
    exp = CyclicLR(0.001, 0.1, 500, mode="exp_range", gamma=0.999)
    assert exp.step(500) == pytest.approx(0.001 + 0.099 * 0.999**500)


def test_cyclic_first_step_logs_nothing(logs):
    c = CyclicLR(0.001, 0.1, 500, verbose=True)
    logs.clear()
    assert c.step() == 0.001
    c.step()
    assert logs.messages(logging.DEBUG) == ["Iteration 1: LR 0.001000 -> 0.001198"]


def test_one_cycle_schedule_and_hold_past_end():
    s = OneCycleLR(0.1, total_steps=100)
    assert s.get_lr() == 0.004 and (s.step_size_up, s.step_size_down) == (30, 70)
    got = [s.step(i) for i in (0, 15, 30, 65, 100)]
    assert got == pytest.approx([0.004, 0.052, 0.1, 0.050005, 1e-05])
    # Past the schedule the final rate holds instead of the falling line going negative.
    assert [s.step(i) for i in (101, 150, 10_000)] == [1e-05, 1e-05, 1e-05]


def test_one_cycle_phase_lengths():
    assert OneCycleLR(0.1, 100, pct_start=0.29).step_size_up == 28
    assert OneCycleLR(0.1, 10).step_size_up == 3
    # The largest share of rise still leaves one step of fall (a share of 1 divided by zero there).
    edge = OneCycleLR(0.1, 10, pct_start=0.99)
    assert (edge.step_size_up, edge.step_size_down) == (9, 1)
    assert edge.step(9) == pytest.approx(0.1) and edge.step(10) == pytest.approx(1e-5)


# --- plateau -----------------------------------------------------------------------------------------


def test_plateau_reduces_after_patience(logs):
    s = ReduceLROnPlateau(0.01, verbose=True)
    assert s.step(1.0) == 0.01 and s.best_metric == 1.0
    for _ in range(9):
        assert s.step(1.0) == 0.01
    assert s.num_bad_epochs == 9
    assert s.step(1.0) == pytest.approx(0.001)
    assert s.num_bad_epochs == 0 and s.step_count == 0
    assert logs.messages(logging.INFO)[-1] == "Metric plateau detected. Reducing LR: 0.010000 -> 0.001000"


@pytest.mark.parametrize(
    "mode, reference, value, improved",
    [
        ("min", 1.0, 0.99985, True),
        ("min", 1.0, 0.99995, False),
        ("min", 1.0, 0.9999, False),
        ("max", 0.5, 0.50015, True),
        ("max", 0.5, 0.50005, False),
    ],
)
def test_plateau_threshold_is_absolute_and_strict(mode, reference, value, improved):
    s = ReduceLROnPlateau(0.01, mode=mode)
    s.step(reference)
    s.step(value)
    assert (s.best_metric == value) is improved
    assert s.num_bad_epochs == (0 if improved else 1)


def test_plateau_floor_and_zero_patience():
    s = ReduceLROnPlateau(1e-6, patience=0)
    s.step(1.0)
    assert s.step(0.5) == pytest.approx(1e-7)  # even an improving step reduces with patience 0
    assert s.step(2.0) == 1e-7
    assert s.num_bad_epochs == 1  # at the floor nothing changes, so the count is not reset
    s.step(2.0)
    assert s.num_bad_epochs == 2


def test_plateau_reset_keeps_reference_and_count():
    s = ReduceLROnPlateau(0.01)
    for _ in range(10):
        s.step(1.0)
    s.reset()
    assert s.get_lr() == 0.01 and s.num_bad_epochs == 9 and s.best_metric == 1.0
    assert s.step(1.0) == pytest.approx(0.001)


@pytest.mark.parametrize("mode", ["MIN", "x"])
def test_plateau_bad_mode(mode):
    with pytest.raises(ValueError, match=f"^mode must be 'min' or 'max', got {mode}$"):
        ReduceLROnPlateau(0.1, mode=mode)


def test_plateau_argument_kinds():
    with pytest.raises(TypeError, match="'mode'"):
        ReduceLROnPlateau(0.1, mode=None)
    s = ReduceLROnPlateau(0.1, patience=2.9)
    assert s.patience == 2
    with pytest.raises(TypeError):
        s.step("bad")
    assert s.best_metric is None
    with pytest.raises(TypeError):
        s.step()


# --- warm-up and factory ---------------------------------------------------------------------------


def test_warmup_ramp_then_hold():
    s = WarmupScheduler(0.1, 5)
    assert s.initial_lr == 0.0 and s.get_lr() == 0.0
    assert [s.step(i) for i in range(6)] == pytest.approx([0.02, 0.04, 0.06, 0.08, 0.1, 0.1])
    assert s.step_count == 0
    assert [s.step() for _ in range(2)] == pytest.approx([0.02, 0.04]) and s.step_count == 2
    assert WarmupScheduler(0.3, 1).step(0) == 0.3
    assert WarmupScheduler(0.3, 0).step(0) == 0.3


def test_warmup_hands_over_to_base_scheduler():
    base = StepLR(1.0, step_size=2, gamma=0.5)
    s = WarmupScheduler(1.0, 3, base_scheduler=base)
    assert s.step(3) == 1.0 and base.get_lr() == 1.0
    assert s.step(6) == 0.5  # base asked for position 3
    assert base.step_count == 0
    s.reset()
    assert s.get_lr() == 0.0 and s.base_scheduler is base


@pytest.mark.parametrize(
    "key, kwargs, cls, check",
    [
        ("step", {"step_size": 30}, StepLR, lambda s: s.initial_lr == 0.01 and s.step_size == 30),
        ("exponential", {}, ExponentialLR, lambda s: s.gamma == 0.95),
        ("cosine", {"T_max": 10}, CosineAnnealingLR, lambda s: s.T_max == 10),
        ("cyclic", {"max_lr": 0.1, "step_size": 4, "base_lr": 0.5}, CyclicLR, lambda s: s.base_lr == 0.01),
        ("onecycle", {"total_steps": 10, "max_lr": 9.0}, OneCycleLR, lambda s: s.max_lr == 0.01),
        ("plateau", {"patience": 3}, ReduceLROnPlateau, lambda s: s.patience == 3),
        ("warmup", {"warmup_steps": 10}, WarmupScheduler, lambda s: s.target_lr == 0.01),
    ],
)
def test_factory_builds_each_kind(key, kwargs, cls, check):
    given = dict(kwargs)
    s = create_scheduler(key, 0.01, **given)
    assert type(s) is cls and check(s)
    assert given == kwargs


def test_factory_trainer_call_and_epoch_steps():
    s = create_scheduler(scheduler_type="warmup", initial_lr=0.1, warmup_steps=10)
    assert s.step(0) == pytest.approx(0.01) and s.step(9) == pytest.approx(0.1)
    assert isinstance(create_scheduler("plateau", 1).initial_lr, float)


def test_factory_errors():
    with pytest.raises(ValueError) as info:
        create_scheduler("Step", 0.1, step_size=30)
    assert str(info.value) == (
        "Unsupported scheduler type: Step. Supported: "
        "['step', 'exponential', 'cosine', 'cyclic', 'onecycle', 'plateau', 'warmup']"
    )
    with pytest.raises(TypeError, match="'scheduler_type'"):
        create_scheduler(None, 0.1)
    with pytest.raises(TypeError, match="'initial_lr' has incorrect type"):
        create_scheduler(None, "x")  # the rate is converted before the key is tested
    with pytest.raises(TypeError):
        create_scheduler("cosine", 0.1)
    with pytest.raises(TypeError):
        create_scheduler("step", 0.1, step_size=3, bogus=1)


def test_warmup_target_that_is_not_a_number_names_the_argument():
    with pytest.raises(
        TypeError, match="^Argument 'target_lr' has incorrect type \\(expected float, got str\\)$"
    ):
        WarmupScheduler(target_lr="0.1", warmup_steps=3)
