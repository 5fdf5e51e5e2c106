"""Learning-rate schedulers: step, exponential, cosine annealing, cyclic, one-cycle, plateau and
warm-up schedules under one base with a shared step protocol, and the ``create_scheduler`` factory.

A position-driven scheduler computes the rate for a position (epoch, iteration or warm-up step)
from its own fields alone, so asking twice for one position gives one rate. Called without a
position it uses its own counter ``step_count`` and advances it.
"""

from __future__ import annotations

import logging
import math
import numbers
from abc import ABC, abstractmethod
from typing import Any

from orvessa._checks import (
    as_float,
    as_text,
    at_least,
    checked,
    finite,
    in_range,
    non_negative,
    optional,
    positive,
    setting,
)

logger = logging.getLogger(__name__)

__all__ = [
    "LRScheduler",
    "StepLR",
    "ExponentialLR",
    "CosineAnnealingLR",
    "CyclicLR",
    "OneCycleLR",
    "ReduceLROnPlateau",
    "WarmupScheduler",
    "create_scheduler",
]

# A rate move of this much or less is not worth a change message for the smooth schedules.
CHANGE_THRESHOLD = 1e-8


def _check_rate(rate: float, owner: str, where: str) -> None:
    # A NaN or infinite rate writes NaN into every parameter, a negative one trains uphill.
    if not (math.isfinite(rate) and rate >= 0):
        raise ValueError(
            f"{owner}: {where} gives learning rate {rate}; a learning rate must be finite and at least 0"
        )


# A position (epoch, iteration, warm-up step) counts from 0: a negative one turns a decay into a
# growth (or divides by a zero gamma).
_position_argument = optional(at_least(0))
# A period: 0 divides every later step by zero, and a negative one runs the schedule backwards.
_period = at_least(1)


class LRScheduler(ABC):
    """Base of all schedulers: initial rate, current rate and the argument-less step counter.

    Rates, factors and periods are checked at every assignment, the constructor's and later ones:
    a rate must be finite and at least 0, a period at least 1.
    """

    initial_lr = setting(non_negative)

    @checked(initial_lr=float, verbose=bool)
    def __init__(self, initial_lr: float, verbose: bool = False) -> None:
        self.initial_lr = initial_lr
        self.verbose = verbose
        self.current_lr = initial_lr
        self.step_count = 0

    @abstractmethod
    @checked(epoch=_position_argument)
    def step(self, epoch: int | None = None) -> float | None:
        """Works out, stores and returns the rate for a position."""

    def reset(self) -> None:
        self.current_lr = self.initial_lr
        self.step_count = 0

    def get_lr(self) -> float:
        return self.current_lr

    # --- the shared step protocol -------------------------------------------------------------

    def _position(self, position: int | None) -> int:
        """The given position, or the counter's value with the counter advanced."""
        if position is not None:
            return position
        count = self.step_count
        if type(count) is not int:
            if not isinstance(count, numbers.Real):
                raise TypeError(f"Expected int, got {type(count).__name__}")
            count = int(count)
        self.step_count = self.step_count + 1
        return count

    def _commit(self, position: int, new_lr: float, *, exact: bool, level: int, prefix: str) -> float:
        """Rate check, change test, optional change message, store and return."""
        _check_rate(new_lr, type(self).__name__, f"{prefix.strip().lower()} {position}")
        old = self.current_lr
        changed = new_lr != old if exact else abs(new_lr - old) > CHANGE_THRESHOLD
        if changed and self.verbose:
            logger.log(level, "%s%d: LR %.6f -> %.6f", prefix, position, old, new_lr)
        self.current_lr = new_lr
        return self.current_lr


class StepLR(LRScheduler):
    """Multiplies the initial rate by ``gamma`` once every ``step_size`` epochs."""

    step_size = setting(_period)
    gamma = setting(non_negative)

    @checked(initial_lr=float, step_size=int, gamma=float, verbose=bool)
    def __init__(self, initial_lr: float, step_size: int, gamma: float = 0.1, verbose: bool = False) -> None:
        self.step_size = step_size
        super().__init__(initial_lr, verbose)
        self.gamma = gamma
        logger.info("Initialized StepLR: initial_lr=%s, step_size=%s, gamma=%s", initial_lr, step_size, gamma)

    @checked(epoch=_position_argument)
    def step(self, epoch: int | None = None) -> float:
        e = self._position(epoch)
        new_lr = self.initial_lr * (self.gamma ** (e // self.step_size))
        return self._commit(e, new_lr, exact=True, level=logging.INFO, prefix="Epoch ")


class ExponentialLR(LRScheduler):
    """Multiplies the initial rate by ``gamma`` every epoch."""

    gamma = setting(non_negative)

    @checked(initial_lr=float, gamma=float, verbose=bool)
    def __init__(self, initial_lr: float, gamma: float = 0.95, verbose: bool = False) -> None:
        super().__init__(initial_lr, verbose)
        self.gamma = gamma
        logger.info("Initialized ExponentialLR: initial_lr=%s, gamma=%s", initial_lr, gamma)

    @checked(epoch=_position_argument)
    def step(self, epoch: int | None = None) -> float:
        e = self._position(epoch)
        new_lr = self.initial_lr * (self.gamma**e)
        return self._commit(e, new_lr, exact=True, level=logging.INFO, prefix="Epoch ")


class CosineAnnealingLR(LRScheduler):
    """Half a cosine wave from the initial rate down to ``eta_min`` over ``T_max`` epochs, repeating."""

    T_max = setting(_period)
    eta_min = setting(non_negative)

    @checked(initial_lr=float, T_max=int, eta_min=float, verbose=bool)
    def __init__(self, initial_lr: float, T_max: int, eta_min: float = 0.0, verbose: bool = False) -> None:
        self.T_max = T_max
        super().__init__(initial_lr, verbose)
        self.eta_min = eta_min
        logger.info(
            "Initialized CosineAnnealingLR: initial_lr=%s, T_max=%s, eta_min=%s", initial_lr, T_max, eta_min
        )

    @checked(epoch=_position_argument)
    def step(self, epoch: int | None = None) -> float:
        e = self._position(epoch)
        c = math.cos((math.pi * e) / self.T_max)
        t = (self.initial_lr - self.eta_min) * (1 + c)
        new_lr = self.eta_min + t / 2
        return self._commit(e, new_lr, exact=False, level=logging.INFO, prefix="Epoch ")


class CyclicLR(LRScheduler):
    """Triangular waves between ``base_lr`` and ``max_lr``; the mode shrinks the waves."""

    base_lr = setting(non_negative)
    max_lr = setting(non_negative)
    step_size = setting(_period)
    gamma = setting(non_negative)

    @checked(base_lr=float, max_lr=float, step_size=int, mode=str, gamma=float, verbose=bool)
    def __init__(
        self,
        base_lr: float,
        max_lr: float,
        step_size: int,
        mode: str = "triangular",
        gamma: float = 1.0,
        verbose: bool = False,
    ) -> None:
        self.base_lr = base_lr
        self.step_size = step_size
        super().__init__(base_lr, verbose)
        self.max_lr = max_lr
        self.mode = mode
        self.gamma = gamma
        logger.info(
            "Initialized CyclicLR: base_lr=%s, max_lr=%s, step_size=%s, mode=%s",
            base_lr,
            max_lr,
            step_size,
            mode,
        )

    @checked(iteration=_position_argument)
    def step(self, iteration: int | None = None) -> float:
        i = self._position(iteration)
        cycle = math.floor(1 + i / (2 * self.step_size))
        x = abs(i / self.step_size - 2 * cycle + 1)
        if self.mode == "triangular":
            scale = 1.0
        elif self.mode == "triangular2":
            scale = 1 / (2 ** (cycle - 1))
        elif self.mode == "exp_range":
            scale = self.gamma**i
        else:
            raise ValueError(f"Unsupported mode: {self.mode}")
        new_lr = self.base_lr + (self.max_lr - self.base_lr) * max(0, 1 - x) * scale
        return self._commit(i, new_lr, exact=False, level=logging.DEBUG, prefix="Iteration ")


class OneCycleLR(LRScheduler):
    """A straight rise from max_lr / div_factor to ``max_lr``, then a straight fall to the final rate.

    Past the end of the schedule the final rate is held: continuing the falling line would turn
    the rate negative. ``pct_start`` lies in [0, 1), so the fall takes at least one step.
    """

    max_lr = setting(non_negative)
    total_steps = setting(_period)
    pct_start = setting(in_range(0, 1))
    div_factor = setting(positive)
    final_div_factor = setting(positive)

    @checked(
        max_lr=float,
        total_steps=int,
        pct_start=float,
        div_factor=float,
        final_div_factor=float,
        verbose=bool,
    )
    def __init__(
        self,
        max_lr: float,
        total_steps: int,
        pct_start: float = 0.3,
        div_factor: float = 25.0,
        final_div_factor: float = 10000.0,
        verbose: bool = False,
    ) -> None:
        self.max_lr = max_lr
        self.total_steps = total_steps
        self.pct_start = pct_start
        self.div_factor = div_factor
        super().__init__(max_lr / div_factor, verbose)
        self.final_div_factor = final_div_factor
        self.step_size_up = int(total_steps * pct_start)
        self.step_size_down = total_steps - self.step_size_up
        logger.info(
            "Initialized OneCycleLR: max_lr=%s, total_steps=%s, pct_start=%s", max_lr, total_steps, pct_start
        )

    @checked(iteration=_position_argument)
    def step(self, iteration: int | None = None) -> float:
        i = self._position(iteration)
        up, down = self.step_size_up, self.step_size_down
        if i < up:
            new_lr = self.initial_lr + (i / up) * (self.max_lr - self.initial_lr)
        else:
            final_lr = self.max_lr / self.final_div_factor
            if i > up + down:
                new_lr = final_lr
            else:
                new_lr = self.max_lr - ((i - up) / down) * (self.max_lr - final_lr)
        return self._commit(i, new_lr, exact=False, level=logging.DEBUG, prefix="Iteration ")


class ReduceLROnPlateau(LRScheduler):
    """Cuts the rate by ``factor`` after ``patience`` steps without improvement, down to ``min_lr``.

    ``factor`` lies in [0, 1) (1 or more never reduces); a patience of 0 reduces at every step.
    """

    factor = setting(in_range(0, 1))
    patience = setting(at_least(0))
    threshold = setting(non_negative)
    min_lr = setting(non_negative)

    @checked(
        initial_lr=float,
        mode=str,
        factor=float,
        patience=int,
        threshold=float,
        min_lr=float,
        verbose=bool,
    )
    def __init__(
        self,
        initial_lr: float,
        mode: str = "min",
        factor: float = 0.1,
        patience: int = 10,
        threshold: float = 1e-4,
        min_lr: float = 1e-7,
        verbose: bool = False,
    ) -> None:
        super().__init__(initial_lr, verbose)
        if mode not in ("min", "max"):
            raise ValueError(f"mode must be 'min' or 'max', got {mode}")
        self.mode = mode
        self.factor = factor
        self.patience = patience
        self.threshold = threshold
        self.min_lr = min_lr
        self.best_metric: float | None = None
        self.num_bad_epochs = 0
        logger.info(
            "Initialized ReduceLROnPlateau: initial_lr=%s, mode=%s, factor=%s, patience=%s",
            initial_lr,
            mode,
            factor,
            patience,
        )

    @checked(metric=finite)
    def step(self, metric: float) -> float:  # type: ignore[override]
        if self.best_metric is None:
            self.best_metric = metric
            return self.current_lr
        if self.mode == "min":
            improved = metric < self.best_metric - self.threshold
        else:
            improved = metric > self.best_metric + self.threshold
        if improved:
            self.best_metric = metric
            self.num_bad_epochs = 0
        else:
            self.num_bad_epochs += 1
        if self.num_bad_epochs >= self.patience:
            product = self.current_lr * self.factor
            new_lr = self.min_lr if self.min_lr > product else product
            _check_rate(new_lr, type(self).__name__, "the reduction")
            if new_lr != self.current_lr:
                if self.verbose:
                    logger.info("Metric plateau detected. Reducing LR: %.6f -> %.6f", self.current_lr, new_lr)
                self.current_lr = new_lr
                self.num_bad_epochs = 0
        return self.current_lr


class WarmupScheduler(LRScheduler):
    """Linear warm-up to ``target_lr`` over ``warmup_steps``; then the base scheduler or the target.

    ``warmup_steps`` 0 starts at the target at once.
    """

    target_lr = setting(non_negative)
    warmup_steps = setting(at_least(0))

    @checked(target_lr=numbers.Real, warmup_steps=int, verbose=bool)
    def __init__(
        self,
        target_lr: float,
        warmup_steps: int,
        base_scheduler: Any = None,
        verbose: bool = False,
    ) -> None:
        super().__init__(0.0, verbose)
        self.target_lr = target_lr
        self.warmup_steps = warmup_steps
        self.base_scheduler = base_scheduler
        logger.info("Initialized WarmupScheduler: target_lr=%s, warmup_steps=%s", target_lr, warmup_steps)

    @checked(step=_position_argument)
    def step(self, step: int | None = None) -> float:  # type: ignore[override]
        s = self._position(step)
        if s < self.warmup_steps:
            new_lr = self.target_lr * (s + 1) / self.warmup_steps
        elif self.base_scheduler:
            new_lr = self.base_scheduler.step(s - self.warmup_steps)
        else:
            new_lr = self.target_lr
        return self._commit(s, new_lr, exact=False, level=logging.DEBUG, prefix="Step ")


_SCHEDULERS: dict[str, type[LRScheduler]] = {
    "step": StepLR,
    "exponential": ExponentialLR,
    "cosine": CosineAnnealingLR,
    "cyclic": CyclicLR,
    "onecycle": OneCycleLR,
    "plateau": ReduceLROnPlateau,
    "warmup": WarmupScheduler,
}

# Keys whose class takes the factory's rate under another name.
_RATE_ARGUMENT = {"cyclic": "base_lr", "onecycle": "max_lr", "warmup": "target_lr"}


def create_scheduler(scheduler_type: str, initial_lr: float, **kwargs: Any) -> LRScheduler:
    """Builds a scheduler by key; the rate goes to the argument that each class takes it as."""
    initial_lr = as_float(initial_lr, "initial_lr")
    scheduler_type = as_text(scheduler_type, "scheduler_type")
    cls = _SCHEDULERS.get(scheduler_type)
    if cls is None:
        raise ValueError(f"Unsupported scheduler type: {scheduler_type}. Supported: {list(_SCHEDULERS)}")
    arguments = dict(kwargs)
    rate_name = _RATE_ARGUMENT.get(scheduler_type)
    if rate_name is not None:
        arguments[rate_name] = initial_lr
        return cls(**arguments)
    return cls(initial_lr=initial_lr, **arguments)
