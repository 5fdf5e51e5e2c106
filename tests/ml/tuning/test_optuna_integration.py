import json
import logging
import subprocess
import sys
from pathlib import Path

import matplotlib
import matplotlib.pyplot as plt
import numpy as np
import optuna
import pytest

import orvessa
from orvessa.ml.tuning import optuna_integration as module
from orvessa.ml.tuning.optuna_integration import OptunaConfig, OptunaTuner

MODULE = "orvessa.ml.tuning.optuna_integration"


def quadratic(trial):
    x = trial.suggest_float("x", -3, 3)
    y = trial.suggest_int("y", 0, 4)
    return (x - 1) ** 2 + (y - 2) ** 2


def seeded(**fields):
    return OptunaConfig(sampler_kwargs={"seed": 0}, **fields)


@pytest.fixture
def no_optuna(monkeypatch):
    monkeypatch.setitem(sys.modules, "optuna", None)


@pytest.fixture
def asked(monkeypatch):
    """Records the keywords the tuner gives the study's run, then runs one trial."""

    def attach(tuner):
        calls = []
        real = tuner.study.optimize

        def recorded(objective, **kwargs):
            calls.append(kwargs)
            real(objective, n_trials=1)

        monkeypatch.setattr(tuner.study, "optimize", recorded)
        return calls

    return attach


def test_construction_and_one_run_log_exactly_these_lines(logs):
    tuner = OptunaTuner()
    best = tuner.optimize(quadratic, n_trials=5)
    assert logs.messages() == logs.messages(logging.INFO)
    assert logs.messages() == [
        "Created Optuna study: quantum_ml_study",
        "OptunaTuner initialized: study='quantum_ml_study', direction=minimize",
        "Starting optimization: n_trials=5, timeout=None, n_jobs=1",
        f"Optimization complete. Best value: {tuner.get_best_value():.6f}, Best params: {best}",
    ]


def test_trials_equal_a_plain_study_with_the_same_sampler():
    tuner = OptunaTuner(seeded(pruner="NopPruner"))
    best = tuner.optimize(quadratic, n_trials=25)
    plain = optuna.create_study(sampler=optuna.samplers.TPESampler(seed=0), pruner=optuna.pruners.NopPruner())
    plain.optimize(quadratic, n_trials=25)
    assert [(t.params, t.value) for t in tuner.get_trials()] == [(t.params, t.value) for t in plain.trials]
    assert best == plain.best_params == tuner.get_best_params()
    assert tuner.get_best_value() == plain.best_value
    assert tuner.get_best_trial().number == plain.best_trial.number
    frame = tuner.get_trials_dataframe()
    assert list(frame["value"]) == [t.value for t in plain.trials]
    assert repr(tuner) == "OptunaTuner(study='quantum_ml_study', n_trials=25)"


def test_best_value_is_a_float_and_runs_continue_the_study():
    tuner = OptunaTuner(seeded(direction="maximize"))
    tuner.optimize(lambda t: t.suggest_int("k", 0, 9), n_trials=8)
    tuner.optimize(lambda t: t.suggest_int("k", 0, 9), n_trials=12)
    assert type(tuner.get_best_value()) is float
    assert tuner.get_best_value() == max(t.value for t in tuner.get_trials())
    assert repr(tuner).endswith("n_trials=20)")


@pytest.mark.parametrize(
    ("n_trials", "timeout", "config", "expected"),
    [
        (None, None, {}, (100, None)),
        (0, 0, {"timeout": 30}, (100, 30)),
        (5.9, 12.7, {}, (5, 12)),
        (True, None, {"n_trials": 7.5, "timeout": 9.9}, (1, 9)),
        (None, None, {"n_trials": None}, (None, None)),
    ],
)
def test_effective_trial_count_and_time_out(asked, logs, n_trials, timeout, config, expected):
    tuner = OptunaTuner(OptunaConfig(n_jobs=2, **config))
    calls = asked(tuner)
    tuner.optimize(quadratic, n_trials=n_trials, timeout=timeout, callbacks=[])
    assert calls == [
        {
            "n_trials": expected[0],
            "timeout": expected[1],
            "n_jobs": 2,
            "callbacks": [],
            "show_progress_bar": True,
        }
    ]
    assert (
        f"Starting optimization: n_trials={expected[0]}, timeout={expected[1]}, n_jobs=2" in logs.messages()
    )


@pytest.mark.parametrize(
    "settings, message",
    [
        ({"n_trials": 0}, "'n_trials' must be at least 1, got 0"),
        ({"n_trials": float("nan")}, "'n_trials' must be a finite number, got nan"),
        ({"timeout": -5}, "'timeout' must be at least 1, got -5"),
        ({"timeout": float("inf")}, "'timeout' must be a finite number, got inf"),
        ({"n_jobs": 0}, "'n_jobs' must be -1 .all processors. or at least 1, got 0"),
        ({"n_jobs": -2}, "'n_jobs' must be -1 .all processors. or at least 1, got -2"),
    ],
)
def test_run_settings_without_a_run_are_refused(settings, message):
    # Refused where they are set, and again when a changed configuration is used.
    with pytest.raises(ValueError, match=f"^Argument {message}$"):
        OptunaTuner(OptunaConfig(**settings))
    tuner = OptunaTuner(OptunaConfig(n_trials=1))
    for name, value in settings.items():
        setattr(tuner.config, name, value)
    with pytest.raises(ValueError, match=message):
        tuner.optimize(quadratic)
    assert tuner.get_trials() == []


@pytest.mark.parametrize(
    "arguments, message",
    [
        ({"n_trials": -1}, "'n_trials' must be at least 0, got -1"),
        ({"timeout": -1}, "'timeout' must be at least 0, got -1"),
        ({"timeout": float("nan")}, "'timeout' must be a finite number, got nan"),
    ],
)
def test_per_call_counts_are_refused_below_zero(arguments, message):
    # None or 0 per call takes the configured value.
    tuner = OptunaTuner(OptunaConfig(n_trials=1))
    with pytest.raises(ValueError, match=f"^Argument {message}$"):
        tuner.optimize(quadratic, **arguments)
    tuner.optimize(quadratic, n_trials=0, timeout=0)
    assert len(tuner.get_trials()) == 1


def test_callbacks_are_called_per_trial():
    seen = []
    OptunaTuner().optimize(quadratic, n_trials=3, callbacks=[lambda study, trial: seen.append(trial.number)])
    assert seen == [0, 1, 2]


def test_a_failing_objective_is_logged_and_raised(logs):
    def objective(trial):
        raise RuntimeError("objective broke")

    tuner = OptunaTuner()
    with pytest.raises(RuntimeError, match="objective broke"):
        tuner.optimize(objective, n_trials=2)
    assert logs.messages(logging.ERROR) == ["Error during optimization: objective broke"]


def test_accessors_pass_optunas_errors_without_logging(logs):
    tuner = OptunaTuner()
    logs.clear()
    with pytest.raises(ValueError):
        tuner.get_best_params()
    assert logs.messages() == []


@pytest.mark.parametrize(
    ("name", "kwargs", "kind"),
    [
        ("TPE", {"seed": 1}, optuna.samplers.TPESampler),
        ("CMA-ES", {"seed": 1}, optuna.samplers.CmaEsSampler),
        ("Grid", {"search_space": {"x": [0, 1]}}, optuna.samplers.GridSampler),
        ("Random", {"seed": 1}, optuna.samplers.RandomSampler),
    ],
)
def test_samplers_by_name(name, kwargs, kind):
    assert type(OptunaTuner(OptunaConfig(sampler=name, sampler_kwargs=kwargs)).study.sampler) is kind


@pytest.mark.parametrize(
    ("name", "kwargs", "kind"),
    [
        ("MedianPruner", {"n_startup_trials": 2}, optuna.pruners.MedianPruner),
        ("PercentilePruner", {"percentile": 25.0}, optuna.pruners.PercentilePruner),
        ("SuccessiveHalvingPruner", {"min_resource": 2}, optuna.pruners.SuccessiveHalvingPruner),
        ("HyperbandPruner", {"max_resource": 9}, optuna.pruners.HyperbandPruner),
        ("NopPruner", {"ignored": True}, optuna.pruners.NopPruner),
    ],
)
def test_pruners_by_name(logs, name, kwargs, kind):
    assert type(OptunaTuner(OptunaConfig(pruner=name, pruner_kwargs=kwargs)).study.pruner) is kind
    assert logs.messages(logging.WARNING) == []


def test_unknown_names_fall_back_without_their_arguments(logs):
    tuner = OptunaTuner(
        OptunaConfig(sampler="tpe", sampler_kwargs={"bogus": 1}, pruner="median", pruner_kwargs={"x": 1})
    )
    assert type(tuner.study.sampler) is optuna.samplers.TPESampler
    assert type(tuner.study.pruner) is optuna.pruners.MedianPruner
    assert logs.messages(logging.WARNING) == [
        "Unknown sampler 'tpe', using TPE",
        "Unknown pruner 'median', using MedianPruner",
    ]


@pytest.mark.parametrize(
    "config",
    [
        OptunaConfig(sampler_kwargs={"bogus": 1}),
        OptunaConfig(pruner_kwargs=[("n_startup_trials", 1)]),
        OptunaConfig(direction="sideways"),
    ],
)
def test_a_study_that_cannot_be_created_is_logged_and_raised(logs, config):
    with pytest.raises((TypeError, ValueError)):
        OptunaTuner(config)
    errors = logs.messages(logging.ERROR)
    assert len(errors) == 1 and errors[0].startswith("Failed to create study: ")
    assert not any(m.startswith("OptunaTuner initialized") for m in logs.messages())


class TestWithoutOptuna:
    def test_the_tuner_is_inert(self, no_optuna, logs, tmp_path):
        tuner = OptunaTuner()
        assert logs.messages() == [
            "Optuna not available. Install with: pip install optuna\nTuner will not function without Optuna."
        ]
        assert (tuner.optuna, tuner.optuna_available, tuner.study) == (None, False, None)
        called = []
        assert tuner.optimize(called.append, n_trials=3) == {}
        assert called == []
        assert tuner.get_best_params() == {} and tuner.get_trials() == []
        assert (tuner.get_best_value(), tuner.get_best_trial(), tuner.get_trials_dataframe()) == (
            None,
            None,
            None,
        )
        for plot in (
            tuner.plot_optimization_history,
            tuner.plot_param_importances,
            tuner.plot_parallel_coordinate,
        ):
            plot(str(tmp_path / "plot.png"))
        assert list(tmp_path.iterdir()) == []
        assert (
            logs.messages()[1:]
            == ["Optuna not available or study not created"]
            + ["Cannot plot: Optuna not available or no study"] * 3
        )
        assert repr(tuner) == "OptunaTuner(study='quantum_ml_study', not initialized)"

    @pytest.mark.parametrize(
        ("call", "name"),
        [
            (lambda t: t.optimize(quadratic, callbacks=(print,)), "callbacks"),
            (lambda t: t.optimize(quadratic, n_trials="5"), "n_trials"),
            (lambda t: t.optimize(quadratic, timeout="1"), "timeout"),
            (lambda t: t.plot_param_importances(3), "save_path"),
        ],
    )
    def test_argument_kinds_are_checked_first(self, no_optuna, logs, call, name):
        tuner = OptunaTuner()
        logs.clear()
        with pytest.raises(TypeError, match=f"Argument '{name}'"):
            call(tuner)
        assert logs.messages() == []


def test_a_configured_count_that_is_not_a_number_is_refused():
    with pytest.raises(TypeError, match="Argument 'n_trials'"):
        OptunaTuner(OptunaConfig(n_trials="many")).optimize(quadratic)


PLOTS = [
    ("plot_optimization_history", "Saved optimization history to"),
    ("plot_param_importances", "Saved parameter importances to"),
    ("plot_parallel_coordinate", "Saved parallel coordinate plot to"),
]
SIGNATURES = {"png": b"\x89PNG", "svg": b"<?xml", "pdf": b"%PDF"}


@pytest.fixture(scope="module")
def studied():
    tuner = OptunaTuner(seeded())
    tuner.optimize(quadratic, n_trials=12)
    return tuner


@pytest.mark.parametrize("extension", SIGNATURES)
def test_plots_are_saved_by_extension_and_closed(studied, logs, tmp_path, extension):
    backend, style = matplotlib.get_backend(), dict(matplotlib.rcParams)
    open_before = plt.get_fignums()
    for function, saved in PLOTS:
        path = tmp_path / f"{function}.{extension}"
        getattr(studied, function)(str(path))
        assert path.read_bytes().startswith(SIGNATURES[extension])
        assert logs.messages()[-1] == f"{saved} {path}"
    assert plt.get_fignums() == open_before
    assert matplotlib.get_backend() == backend and dict(matplotlib.rcParams) == style
    assert logs.messages(logging.ERROR) == []


def test_a_failing_export_is_logged_not_raised(studied, logs, tmp_path):
    studied.plot_param_importances(str(tmp_path / "importances.xyz"))
    errors = logs.messages(logging.ERROR)
    assert len(errors) == 1 and errors[0].startswith("Error plotting parameter importances: ")
    assert "xyz" in errors[0]
    assert plt.get_fignums() == [] and list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("name", ["history", "history.", "run.v2/history"])
def test_a_path_without_an_extension_logs_the_file_written(studied, logs, tmp_path, name):
    (tmp_path / "run.v2").mkdir()
    given = str(tmp_path / name)
    studied.plot_optimization_history(given)
    written = given.rstrip(".") + ".png"
    assert open(written, "rb").read().startswith(b"\x89PNG")
    assert logs.messages()[-1] == f"Saved optimization history to {written}"
    assert logs.messages(logging.ERROR) == []


@pytest.mark.parametrize("save_path", [None, ""])
def test_without_a_path_the_figure_is_shown(studied, monkeypatch, tmp_path, save_path):
    import plotly.graph_objects as go

    shown = []
    monkeypatch.setattr(go.Figure, "show", lambda figure, *a, **k: shown.append(figure.layout.title.text))
    monkeypatch.chdir(tmp_path)
    studied.plot_optimization_history(save_path)
    studied.plot_parallel_coordinate(save_path)
    assert shown == ["Optimization History Plot", "Parallel Coordinate Plot"]
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("password", ["s3cret", "Zx/9+qw==", "a?b#c", "p@ss/w:rd"])
def test_store_credentials_never_show(monkeypatch, logs, password):
    def unreachable(**kwargs):
        raise ConnectionError(f"could not connect to {kwargs['storage']}")

    config = OptunaConfig(storage=f"postgresql://tuner:{password}@db.example:5432/studies")
    assert password not in repr(config) and "tuner:" not in repr(config)
    assert "postgresql://***@db.example:5432/studies" in repr(config)
    monkeypatch.setattr(optuna, "create_study", unreachable)
    with pytest.raises(ConnectionError):
        OptunaTuner(config)
    assert logs.messages(logging.ERROR) == [
        "Failed to create study: could not connect to postgresql://***@db.example:5432/studies"
    ]
    assert not any(password in m for m in logs.messages())


# Passwords with blanks, tabs and line breaks, in the user information or the query string: the
# database drivers take every one of these forms.
SPACED_STORES = [
    (
        "postgresql+psycopg://tuner:hunter two@db.example:5432/studies",
        "postgresql+psycopg://***@db.example:5432/studies",
    ),
    (
        "postgresql+psycopg://tuner:hunter\ttwo@db.example/studies",
        "postgresql+psycopg://***@db.example/studies",
    ),
    (
        "postgresql+psycopg://tuner:hunter\ntwo@db.example/studies",
        "postgresql+psycopg://***@db.example/studies",
    ),
    (
        "postgresql+psycopg://tuner@db.example/studies?password=hunter%20two&sslmode=require",
        "postgresql+psycopg://***@db.example/studies?password=***&sslmode=require",
    ),
    (
        "postgresql://db.example/studies?user=tuner&password=hunter two",
        "postgresql://db.example/studies?user=tuner&password=***",
    ),
]


@pytest.mark.parametrize("storage, masked", SPACED_STORES)
def test_store_passwords_with_blanks_or_in_the_query_never_show(monkeypatch, logs, storage, masked):
    from sqlalchemy.engine import make_url

    address = make_url(storage)
    secret = address.password or address.query["password"]
    assert secret.startswith("hunter") and secret.endswith("two")

    def unreachable(**kwargs):
        raise ConnectionError(f"could not connect to {kwargs['storage']} with password {secret!r}")

    config = OptunaConfig(storage=storage)
    assert f"storage={masked!r}" in repr(config) and "hunter" not in repr(config)
    monkeypatch.setattr(optuna, "create_study", unreachable)
    with pytest.raises(ConnectionError):
        OptunaTuner(config)
    assert logs.messages(logging.ERROR) == [
        f"Failed to create study: could not connect to {masked} with password '***'"
    ]
    assert not any("hunter" in m or "two" in m for m in logs.messages())


def test_a_spaced_password_reaches_postgresql_in_both_forms_and_never_shows(postgres, logs):
    """A role whose password holds a blank, a tab and a line break logs in through the address's user
    information and through its query string; no text form, log line or error shows it."""
    from urllib.parse import quote

    import psycopg

    password = "hunter two\tthree\nfour"
    with psycopg.connect(
        host="127.0.0.1",
        port=postgres.port,
        user=postgres.user,
        password=postgres.password,
        dbname="postgres",
    ) as connection:
        connection.autocommit = True
        connection.execute("DROP ROLE IF EXISTS spaced")
        connection.execute(f"CREATE ROLE spaced LOGIN SUPERUSER PASSWORD '{password}'")
    postgres.create_database("spaced_study")
    where = f"127.0.0.1:{postgres.port}/spaced_study"
    for storage in (
        f"postgresql+psycopg://spaced:{password}@{where}",
        f"postgresql+psycopg://spaced@{where}?password={quote(password)}",
    ):
        config = OptunaConfig(study_name="spaced", storage=storage, load_if_exists=True, sampler="Random")
        tuner = OptunaTuner(config)
        tuner.optimize(lambda trial: trial.suggest_float("x", 0, 1), n_trials=2)
        shown = [repr(config), repr(tuner), *logs.messages()]
        assert not [line for line in shown if any(word in line for word in ("hunter", "three", "four"))]
    assert len(tuner.get_trials()) == 4
    wrong = OptunaConfig(storage=f"postgresql+psycopg://spaced:{password}x@{where}")
    with pytest.raises(Exception, match="password authentication failed"):
        OptunaTuner(wrong)
    assert not [line for line in logs.messages() if "hunter" in line or "three" in line]


@pytest.fixture
def flaky_creation(monkeypatch):
    """``create_study`` fails the first ``failures[0]`` times; pauses are recorded, not slept."""
    state = {"failures": 0, "calls": 0, "pauses": []}
    real = optuna.create_study

    def create_study(**kwargs):
        state["calls"] += 1
        if state["calls"] <= state["failures"]:
            raise RuntimeError(f"table studies already exists ({state['calls']})")
        return real(**{**kwargs, "storage": None})

    monkeypatch.setattr(optuna, "create_study", create_study)
    monkeypatch.setattr(module.time, "sleep", state["pauses"].append)
    return state


def test_shared_study_creation_is_retried(flaky_creation, logs):
    flaky_creation["failures"] = 2
    tuner = OptunaTuner(OptunaConfig(storage="sqlite:///shared.db", load_if_exists=True))
    assert tuner.study is not None and flaky_creation["calls"] == 3
    assert flaky_creation["pauses"] == [module._RETRY_PAUSE_S] * 2
    assert logs.messages(logging.WARNING) == [
        "Retrying study creation (1 of 3): table studies already exists (1)",
        "Retrying study creation (2 of 3): table studies already exists (2)",
    ]


def test_the_last_failure_is_logged_and_raised(flaky_creation, logs):
    flaky_creation["failures"] = 10
    with pytest.raises(RuntimeError, match=r"\(4\)"):
        OptunaTuner(OptunaConfig(storage="sqlite:///shared.db", load_if_exists=True))
    assert flaky_creation["calls"] == 4
    assert logs.messages(logging.ERROR) == ["Failed to create study: table studies already exists (4)"]


@pytest.mark.parametrize(
    "config", [OptunaConfig(storage="sqlite:///x.db"), OptunaConfig(load_if_exists=True)]
)
def test_creation_is_tried_once_unless_the_study_is_shared(flaky_creation, config):
    flaky_creation["failures"] = 1
    with pytest.raises(RuntimeError):
        OptunaTuner(config)
    assert flaky_creation["calls"] == 1 and flaky_creation["pauses"] == []


WORKER = """
import sys, time
from pathlib import Path
from orvessa.ml.tuning.optuna_integration import OptunaConfig, OptunaTuner

database, barrier, name, parties = sys.argv[1], Path(sys.argv[2]), sys.argv[3], int(sys.argv[4])
(barrier / name).touch()
deadline = time.monotonic() + 30
while len(list(barrier.iterdir())) < parties:  # start together
    if time.monotonic() > deadline:
        sys.exit("the other worker did not start")
    time.sleep(0.001)
config = OptunaConfig(study_name="shared", storage=f"sqlite:///{database}", load_if_exists=True, sampler="Random")
OptunaTuner(config).optimize(lambda trial: trial.suggest_float("x", 0, 1), n_trials=4)
"""


def run_pair(database, barrier, names):
    barrier.mkdir()
    env = {"PYTHONPATH": str(Path(orvessa.__file__).parents[1]), "PATH": "/usr/bin:/bin"}
    workers = [
        subprocess.Popen(
            [sys.executable, "-c", WORKER, str(database), str(barrier), name, "2"],
            env=env,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        for name in names
    ]
    for worker in workers:
        _, err = worker.communicate(timeout=120)
        assert worker.returncode == 0, err.decode()[-2000:]


def test_processes_started_together_share_one_study(tmp_path):
    database = tmp_path / "study.db"
    run_pair(database, tmp_path / "first", ["a", "b"])
    run_pair(database, tmp_path / "second", ["c", "d"])
    storage = f"sqlite:///{database}"
    assert [s.study_name for s in optuna.get_all_study_summaries(storage)] == ["shared"]
    trials = optuna.load_study(study_name="shared", storage=storage).trials
    assert len(trials) == 16
    assert sorted(t.number for t in trials) == list(range(16))
    assert all(t.state == optuna.trial.TrialState.COMPLETE for t in trials)


SERVER_WORKER = """
import json, sys, time
from pathlib import Path
from orvessa.ml.tuning.optuna_integration import OptunaConfig, OptunaTuner

storage, barrier, name, parties = sys.argv[1], Path(sys.argv[2]), sys.argv[3], int(sys.argv[4])
points = json.loads(sys.argv[5])
(barrier / name).touch()
deadline = time.monotonic() + 60
while len(list(barrier.iterdir())) < parties:  # start together: the tables are made by whoever is first
    if time.monotonic() > deadline:
        sys.exit("the other workers did not start")
    time.sleep(0.001)
tuner = OptunaTuner(OptunaConfig(study_name="shared", storage=storage, load_if_exists=True, sampler="Random"))
for x, y in points:
    tuner.study.enqueue_trial({"x": x, "y": y})
tuner.optimize(lambda t: (t.suggest_float("x", -1, 1) - 0.3) ** 2 + (t.suggest_float("y", -1, 1) + 0.1) ** 2,
               n_trials=len(points))
"""


def bowl(trial):
    return (trial.suggest_float("x", -1, 1) - 0.3) ** 2 + (trial.suggest_float("y", -1, 1) + 0.1) ** 2


def test_four_processes_share_one_study_on_a_postgresql_server(postgres, tmp_path):
    postgres.create_database("shared_study")
    storage = postgres.url("shared_study")
    points = np.random.default_rng(7).uniform(-1, 1, size=(40, 2)).round(6).tolist()
    barrier = tmp_path / "barrier"
    barrier.mkdir()
    env = {"PYTHONPATH": str(Path(orvessa.__file__).parents[1]), "PATH": "/usr/bin:/bin"}
    workers = [
        subprocess.Popen(
            [
                sys.executable,
                "-c",
                SERVER_WORKER,
                storage,
                str(barrier),
                str(w),
                "4",
                json.dumps(points[w::4]),
            ],
            env=env,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        for w in range(4)
    ]
    for worker in workers:
        _, err = worker.communicate(timeout=120)
        assert worker.returncode == 0, err.decode()[-3000:]
        assert postgres.password not in err.decode()  # no log line or error shows the password

    shared = optuna.load_study(study_name="shared", storage=storage)
    trials = shared.trials
    assert sorted(t.number for t in trials) == list(range(40))  # every trial numbered once
    assert all(t.state == optuna.trial.TrialState.COMPLETE for t in trials)
    assert sorted((t.params["x"], t.params["y"]) for t in trials) == sorted(map(tuple, points))  # none lost

    serial = OptunaTuner(OptunaConfig(sampler="Random"))
    for x, y in points:
        serial.study.enqueue_trial({"x": x, "y": y})
    serial.optimize(bowl, n_trials=len(points))
    assert shared.best_trial.params == serial.get_best_params()
    assert (
        shared.best_value
        == serial.get_best_value()
        == min((x - 0.3) ** 2 + (y + 0.1) ** 2 for x, y in points)
    )
