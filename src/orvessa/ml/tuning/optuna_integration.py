"""An Optuna study behind a small tuner: sampler and pruner by name, runs, results and plots.

Optuna is imported when a tuner is built; without it the tuner is inert and answers every
operation with an empty result. With a storage address (``sqlite:///study.db``, or a server
database such as ``postgresql://user:password@host/db`` for tuning from several machines) and
``load_if_exists``, several processes share one study. The address may carry a password, in its
user information or as ``?password=`` (blanks, tabs and line breaks included): the configuration's
text form masks it, no log line carries the address, and logged error texts have its credentials
masked in every printed form.
"""

from __future__ import annotations

import importlib
import logging
import os
import time
import warnings
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from orvessa._checks import as_int, at_least, checked
from orvessa._redact import redact_userinfo, redacted_repr

__all__ = ["OptunaConfig", "OptunaTuner"]

logger = logging.getLogger(__name__)

# Processes that create one study on a new database at the same moment can collide while
# creating its tables; a later attempt finds them in place.
_CREATE_RETRIES = 3
_RETRY_PAUSE_S = 0.2

_SAMPLERS = {"TPE": "TPESampler", "CMA-ES": "CmaEsSampler", "Grid": "GridSampler", "Random": "RandomSampler"}
_PRUNERS = {
    "MedianPruner": "MedianPruner",
    "PercentilePruner": "PercentilePruner",
    "SuccessiveHalvingPruner": "SuccessiveHalvingPruner",
    "HyperbandPruner": "HyperbandPruner",
}


@dataclass
class OptunaConfig:
    """The study and its runs; ``storage`` none keeps the study in memory."""

    study_name: str = "quantum_ml_study"
    direction: str = "minimize"
    n_trials: int = 100
    timeout: int | None = None
    n_jobs: int = 1
    sampler: str = "TPE"
    pruner: str = "MedianPruner"
    load_if_exists: bool = False
    storage: str | None = None
    sampler_kwargs: dict[str, Any] = field(default_factory=dict)
    pruner_kwargs: dict[str, Any] = field(default_factory=dict)

    def __repr__(self) -> str:
        # The storage address may carry a user name and password; the text form never shows them.
        return redacted_repr(self, ("storage",))


def _configured_limit(value: Any, name: str) -> int | None:
    """``n_trials`` or ``timeout`` of the configuration: none for no limit, else at least 1."""
    return None if value is None else at_least(1)(value, name)


def _call_limit(value: Any, name: str) -> int | None:
    """A per-call ``n_trials`` or ``timeout``: none or 0 takes the configured one."""
    return None if value is None else at_least(0)(value, name)


def _processes(value: Any, name: str) -> int:
    """Optuna's ``n_jobs``: -1 for every processor, else a count of at least 1."""
    count = as_int(value, name)
    if count != -1 and count < 1:
        raise ValueError(f"Argument '{name}' must be -1 (all processors) or at least 1, got {value}")
    return count


def _check_run_settings(config: OptunaConfig) -> None:
    """A run of 0 trials, 0 seconds or 0 processes has no best trial to report."""
    _configured_limit(config.n_trials, "n_trials")
    _configured_limit(config.timeout, "timeout")
    _processes(config.n_jobs, "n_jobs")


class OptunaTuner:
    """One Optuna study, created at construction, and the runs and reports on it."""

    def __init__(self, config: OptunaConfig | None = None) -> None:
        self.config = config if config else OptunaConfig()
        _check_run_settings(self.config)
        try:
            self.optuna: Any = importlib.import_module("optuna")
        except ImportError:
            logger.warning(
                "Optuna not available. Install with: pip install optuna\nTuner will not function without Optuna."
            )
            self.optuna = None
            self.optuna_available = False
            self.study: Any = None
            return
        self.optuna_available = True
        self.optuna.logging.set_verbosity(self.optuna.logging.WARNING)
        self.study = None
        self._create_study()
        logger.info(
            f"OptunaTuner initialized: study='{self.config.study_name}', direction={self.config.direction}"
        )

    def _error_text(self, error: BaseException) -> str:
        """The error's text with the storage address's credentials masked."""
        return redact_userinfo(str(error), (self.config.storage,))

    def _create_sampler(self) -> Any:
        name, kwargs = self.config.sampler, self.config.sampler_kwargs
        samplers = self.optuna.samplers
        if name in _SAMPLERS:
            return getattr(samplers, _SAMPLERS[name])(**kwargs)
        logger.warning(f"Unknown sampler '{name}', using TPE")
        return samplers.TPESampler()

    def _create_pruner(self) -> Any:
        name, kwargs = self.config.pruner, self.config.pruner_kwargs
        pruners = self.optuna.pruners
        if name in _PRUNERS:
            return getattr(pruners, _PRUNERS[name])(**kwargs)
        if name == "NopPruner":
            return pruners.NopPruner()
        logger.warning(f"Unknown pruner '{name}', using MedianPruner")
        return pruners.MedianPruner()

    def _create_study(self) -> None:
        if not self.optuna_available:
            return
        config = self.config
        try:
            sampler = self._create_sampler()
            pruner = self._create_pruner()
            shared = config.load_if_exists and config.storage is not None
            attempt = 0
            while True:
                try:
                    self.study = self.optuna.create_study(
                        study_name=config.study_name,
                        direction=config.direction,
                        sampler=sampler,
                        pruner=pruner,
                        storage=config.storage,
                        load_if_exists=config.load_if_exists,
                    )
                    break
                except Exception as error:
                    if not shared or attempt >= _CREATE_RETRIES:
                        raise
                    attempt += 1
                    logger.warning(
                        f"Retrying study creation ({attempt} of {_CREATE_RETRIES}): {self._error_text(error)}"
                    )
                    time.sleep(_RETRY_PAUSE_S)
            logger.info(f"Created Optuna study: {config.study_name}")
        except Exception as error:
            logger.error(f"Failed to create study: {self._error_text(error)}")
            raise

    @checked(n_trials=_call_limit, timeout=_call_limit, callbacks=(list, None))
    def optimize(
        self,
        objective: Callable[[Any], Any],
        n_trials: int | None = None,
        timeout: int | None = None,
        callbacks: list[Callable[..., Any]] | None = None,
    ) -> dict[str, Any]:
        """Runs trials on the study; returns the best trial's parameters (empty without a study)."""
        if not self.optuna_available or self.study is None:
            logger.error("Optuna not available or study not created")
            return {}
        # The configuration may have changed since construction: its values are checked at use.
        _check_run_settings(self.config)
        trials = n_trials if n_trials else _configured_limit(self.config.n_trials, "n_trials")
        limit = timeout if timeout else _configured_limit(self.config.timeout, "timeout")
        logger.info(f"Starting optimization: n_trials={trials}, timeout={limit}, n_jobs={self.config.n_jobs}")
        try:
            self.study.optimize(
                objective,
                n_trials=trials,
                timeout=limit,
                n_jobs=self.config.n_jobs,
                callbacks=callbacks,
                show_progress_bar=True,
            )
            best_trial = self.study.best_trial
            best_params = best_trial.params
            best_value = best_trial.value
            logger.info(f"Optimization complete. Best value: {best_value:.6f}, Best params: {best_params}")
            return best_params
        except Exception as error:
            logger.error(f"Error during optimization: {self._error_text(error)}")
            raise

    def get_best_params(self) -> dict[str, Any]:
        return self.study.best_params if self.study is not None else {}

    def get_best_value(self) -> float | None:
        return float(self.study.best_value) if self.study is not None else None

    def get_best_trial(self) -> Any:
        return self.study.best_trial if self.study is not None else None

    def get_trials(self) -> list[Any]:
        return self.study.trials if self.study is not None else []

    def get_trials_dataframe(self) -> Any:
        return self.study.trials_dataframe() if self.study is not None else None

    def _plot(self, function: str, saved: str, failed: str, save_path: str | None) -> None:
        if not self.optuna_available or self.study is None:
            logger.warning("Cannot plot: Optuna not available or no study")
            return
        try:
            if save_path:
                written = self._save_plot(function, save_path)
                logger.info(f"{saved} {written}")
            else:
                plot = getattr(importlib.import_module("optuna.visualization"), function)
                plot(self.study).show()
        except Exception as error:
            logger.error(f"{failed}: {self._error_text(error)}")

    def _save_plot(self, function: str, save_path: str) -> str:
        """Draws Optuna's matplotlib version of the plot on an Agg canvas, saves it and returns the
        path of the file written.

        The format follows the extension (png, svg, pdf); a path without one gets the default
        format's extension added (``plot`` and ``plot.`` both become ``plot.png``), as the file
        written is named. The user's pyplot backend and style are left as they were, nothing is
        displayed, and the figure is closed.
        """
        import matplotlib
        import matplotlib.pyplot as plt
        from matplotlib.backends.backend_agg import FigureCanvasAgg

        module = importlib.import_module("optuna.visualization.matplotlib")
        plot = getattr(module, function)
        open_before = set(plt.get_fignums())
        with warnings.catch_warnings(), matplotlib.rc_context(), plt.ioff():
            # The matplotlib plots are marked experimental; that notice concerns this module only.
            warnings.simplefilter("ignore", self.optuna.exceptions.ExperimentalWarning)
            try:
                figure = np.ravel(plot(self.study))[0].figure
                canvas = FigureCanvasAgg(figure)
                written = save_path
                if not os.path.splitext(save_path)[1][1:]:
                    written = f"{save_path.rstrip('.')}.{canvas.get_default_filetype()}"
                # A tight bounding box keeps legends placed beside the axes in the image.
                figure.savefig(written, bbox_inches="tight")
            finally:
                for number in set(plt.get_fignums()) - open_before:
                    plt.close(number)
        return written

    @checked(save_path=(str, None))
    def plot_optimization_history(self, save_path: str | None = None) -> None:
        self._plot(
            "plot_optimization_history",
            "Saved optimization history to",
            "Error plotting optimization history",
            save_path,
        )

    @checked(save_path=(str, None))
    def plot_param_importances(self, save_path: str | None = None) -> None:
        self._plot(
            "plot_param_importances",
            "Saved parameter importances to",
            "Error plotting parameter importances",
            save_path,
        )

    @checked(save_path=(str, None))
    def plot_parallel_coordinate(self, save_path: str | None = None) -> None:
        self._plot(
            "plot_parallel_coordinate",
            "Saved parallel coordinate plot to",
            "Error plotting parallel coordinate",
            save_path,
        )

    def __repr__(self) -> str:
        if self.study:
            return f"OptunaTuner(study='{self.config.study_name}', n_trials={len(self.study.trials)})"
        return f"OptunaTuner(study='{self.config.study_name}', not initialized)"
