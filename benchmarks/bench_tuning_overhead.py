"""Time per trial of ``OptunaTuner.optimize`` against a plain Optuna ``study.optimize`` with the same
arguments: TPE sampler with seed 0, median pruner, two parameters, progress bar on in both.

In memory (200 trials), then on a new SQLite file (one process), then two processes sharing one
study on a SQLite file (the study is created first; wall time from the joint start to the last
finish, over the trials of both). Ours and Optuna's runs alternate; figures are medians.
Progress bars go to a discarded stream.

    .venv/bin/python benchmarks/bench_tuning_overhead.py [--trials 200] [--repeats 5] [--sqlite-trials 50]
        [--sqlite-repeats 3]
"""

from __future__ import annotations

import argparse
import contextlib
import io
import json
import logging
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path


def objective(trial) -> float:
    x = trial.suggest_float("x", -5, 5)
    y = trial.suggest_float("y", -5, 5)
    return (x - 1) ** 2 + (y + 2) ** 2


def ours(n_trials: int, storage: str | None = None, name: str = "bench") -> float:
    from orvessa.ml.tuning.optuna_integration import OptunaConfig, OptunaTuner

    config = OptunaConfig(study_name=name, storage=storage, load_if_exists=True, sampler_kwargs={"seed": 0})
    tuner = OptunaTuner(config)
    start = time.perf_counter()
    tuner.optimize(objective, n_trials=n_trials)
    return time.perf_counter() - start


def plain(n_trials: int, storage: str | None = None, name: str = "bench") -> float:
    import optuna

    optuna.logging.set_verbosity(optuna.logging.WARNING)
    study = optuna.create_study(
        study_name=name,
        direction="minimize",
        sampler=optuna.samplers.TPESampler(seed=0),
        pruner=optuna.pruners.MedianPruner(),
        storage=storage,
        load_if_exists=True,
    )
    start = time.perf_counter()
    study.optimize(
        objective, n_trials=n_trials, timeout=None, n_jobs=1, callbacks=None, show_progress_bar=True
    )
    return time.perf_counter() - start


WORKER = """
import json, sys, time
from pathlib import Path
sys.path.insert(0, {bench!r})
import bench_tuning_overhead as bench
kind, storage, barrier, name, trials = sys.argv[1], sys.argv[2], Path(sys.argv[3]), sys.argv[4], int(sys.argv[5])
import optuna, orvessa.ml.tuning.optuna_integration  # imports before the joint start
(barrier / name).touch()
while len(list(barrier.iterdir())) < 2:
    time.sleep(0.001)
start = time.time()
getattr(bench, kind)(trials, storage, "shared")
print(json.dumps([start, time.time()]))
"""


def shared_pair(kind: str, folder: Path, trials: int) -> float:
    """Seconds per trial for two processes running ``trials`` each on one SQLite study."""
    import optuna

    barrier = Path(tempfile.mkdtemp(dir=folder))
    storage = f"sqlite:///{barrier.with_suffix('.db')}"
    optuna.create_study(study_name="shared", storage=storage)
    code = WORKER.format(bench=str(Path(__file__).parent))
    workers = [
        subprocess.Popen(
            [sys.executable, "-c", code, kind, storage, str(barrier), name, str(trials)],
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
        )
        for name in ("a", "b")
    ]
    spans = [json.loads(w.communicate(timeout=600)[0]) for w in workers]
    return (max(end for _, end in spans) - min(start for start, _ in spans)) / (2 * trials)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--trials", type=int, default=200)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--sqlite-trials", type=int, default=50)
    parser.add_argument("--sqlite-repeats", type=int, default=3)
    args = parser.parse_args()
    logging.disable(logging.WARNING)
    sink = io.StringIO()

    with contextlib.redirect_stderr(sink):
        ours(5), plain(5)  # imports and first-use costs
        times: dict[str, list[float]] = {"orvessa": [], "optuna": []}
        for _ in range(args.repeats):
            times["orvessa"].append(ours(args.trials))
            times["optuna"].append(plain(args.trials))
    mine, peer = (statistics.median(times[k]) / args.trials * 1e3 for k in ("orvessa", "optuna"))
    print(f"{'setting':>28} {'orvessa ms/trial':>17} {'optuna ms/trial':>16} {'ratio':>7}")
    print(f"{f'in memory, {args.trials} trials':>28} {mine:>17.3f} {peer:>16.3f} {mine / peer:>7.3f}")

    sqlite: dict[str, list[float]] = {"orvessa": [], "optuna": []}
    shared: dict[str, list[float]] = {"orvessa": [], "optuna": []}
    with tempfile.TemporaryDirectory() as folder, contextlib.redirect_stderr(sink):
        for run in range(args.sqlite_repeats):
            sqlite["orvessa"].append(ours(args.sqlite_trials, f"sqlite:///{folder}/ours{run}.db"))
            sqlite["optuna"].append(plain(args.sqlite_trials, f"sqlite:///{folder}/plain{run}.db"))
            shared["orvessa"].append(shared_pair("ours", Path(folder), args.sqlite_trials))
            shared["optuna"].append(shared_pair("plain", Path(folder), args.sqlite_trials))
    mine, peer = (statistics.median(sqlite[k]) / args.sqlite_trials * 1e3 for k in ("orvessa", "optuna"))
    print(f"{f'SQLite, {args.sqlite_trials} trials':>28} {mine:>17.3f} {peer:>16.3f} {mine / peer:>7.3f}")
    mine, peer = (statistics.median(shared[k]) * 1e3 for k in ("orvessa", "optuna"))
    label = f"SQLite, 2 x {args.sqlite_trials} trials"
    print(f"{label:>28} {mine:>17.3f} {peer:>16.3f} {mine / peer:>7.3f}")


if __name__ == "__main__":
    main()
