import logging
import os
import sys
import types
import uuid

import numpy as np
import pytest

from orvessa.ml.tracking._mlflow_settings import REQUEST_LIMITS
from orvessa.ml.tracking.mlflow_tracker import MLflowConfig, MLflowTracker

MODULE = "orvessa.ml.tracking.mlflow_tracker"
SYSTEM_TAGS = {"system", "python_version", "cpu_count", "memory_gb"}
# Each test starts without MLflow's process-wide settings in the environment.
pytestmark = pytest.mark.usefixtures("no_mlflow_settings")


class FakeKit:
    """Records every kit call; ``fail`` maps a kit function to the error it raises."""

    def __init__(self, existing=True):
        self.calls = []
        self.fail = {}
        self.existing = existing

    def _call(self, function, /, *args, **kwargs):
        self.calls.append((function, args, kwargs))
        if function in self.fail:
            raise self.fail[function]

    def __getattr__(self, name):
        return lambda *args, **kwargs: self._call(name, *args, **kwargs)

    def get_experiment_by_name(self, name):
        self._call("get_experiment_by_name", name)
        return types.SimpleNamespace(experiment_id="7") if self.existing else None

    def create_experiment(self, **kwargs):
        self._call("create_experiment", **kwargs)
        return "8"

    def get_experiment(self, experiment_id):
        self._call("get_experiment", experiment_id)
        return types.SimpleNamespace(experiment_id=experiment_id)

    def start_run(self, **kwargs):
        self._call("start_run", **kwargs)
        return types.SimpleNamespace(info=types.SimpleNamespace(run_id="run-1"))

    def names(self):
        return [c[0] for c in self.calls]


@pytest.fixture
def fake_kit(monkeypatch):
    kit = FakeKit()
    monkeypatch.setitem(sys.modules, "mlflow", kit)
    return kit


@pytest.fixture
def held(fake_kit):
    """A tracker on the fake kit holding a run, with the call log cleared."""
    tracker = MLflowTracker(MLflowConfig(log_system_metrics=False))
    tracker.start_run()
    fake_kit.calls.clear()
    return tracker


@pytest.fixture
def store(tmp_path, monkeypatch):
    """A local MLflow file store; the kit's global state is restored afterwards."""
    import mlflow

    monkeypatch.setenv("MLFLOW_ALLOW_FILE_STORE", "true")
    previous = mlflow.get_tracking_uri()
    uri = (tmp_path / "mlruns").as_uri()
    yield uri
    while mlflow.active_run() is not None:
        mlflow.end_run()
    mlflow.set_tracking_uri(previous)


def client(uri):
    from mlflow.tracking import MlflowClient

    return MlflowClient(tracking_uri=uri)


class TestMockMode:
    def test_everything_returns_quietly(self, monkeypatch, logs):
        monkeypatch.setitem(sys.modules, "mlflow", None)
        tracker = MLflowTracker()
        assert logs.messages() == [
            "MLflow not available. Install with: pip install mlflow\nTracker will run in mock mode."
        ]
        assert (tracker.mlflow, tracker.mlflow_available, tracker.experiment) == (None, False, None)
        logs.clear()
        assert tracker.start_run("r") is None and tracker.start_run() is None
        assert logs.messages() == ["MLflow not available, cannot start run"] * 2
        logs.clear()
        tracker.end_run()
        tracker.log_metric("loss", 0.5)
        tracker.log_params({"a": 1})
        tracker.log_model(object())
        assert logs.messages() == []
        assert (tracker.get_run_id(), tracker.get_experiment_id(), tracker.is_active) == (None, None, False)
        with tracker as entered:
            assert entered is tracker
        with pytest.raises(TypeError):
            tracker.log_metric("loss", "0.5")
        with pytest.raises(TypeError, match="status"):
            tracker.end_run(None)

    def test_other_import_errors_propagate(self, monkeypatch):
        import importlib

        real_import = importlib.import_module

        def broken_import(name, *args):
            if name == "mlflow":
                raise RuntimeError("half installed")
            return real_import(name, *args)

        monkeypatch.setattr(importlib, "import_module", broken_import)
        with pytest.raises(RuntimeError, match="half installed"):
            MLflowTracker()

    def test_store_setting_errors_propagate(self, fake_kit):
        fake_kit.fail["set_tracking_uri"] = ValueError("bad uri")
        with pytest.raises(ValueError, match="bad uri"):
            MLflowTracker()


class TestLocalStore:
    def test_experiment_created_then_reused(self, store, tmp_path, logs):
        artifacts = (tmp_path / "art").as_uri()
        config = MLflowConfig(
            tracking_uri=store, experiment_name="exp", artifact_location=artifacts, tags={"team": "q"}
        )
        first = MLflowTracker(config)
        assert logs.messages() == [
            "Created new MLflow experiment: exp",
            f"MLflow tracker initialized: experiment='exp', tracking_uri='{store}'",
        ]
        logs.clear()
        second = MLflowTracker(
            MLflowConfig(tracking_uri=store, experiment_name="exp", tags={"team": "other"})
        )
        assert logs.messages()[0] == "Using existing MLflow experiment: exp"
        assert second.get_experiment_id() == first.get_experiment_id()
        experiment = client(store).get_experiment(first.get_experiment_id())
        assert experiment.tags["team"] == "q" and experiment.artifact_location == artifacts

    def test_run_tags_params_metrics_and_artifacts_read_back(self, store, tmp_path, logs):
        config = MLflowConfig(tracking_uri=store, experiment_name="e", tags={"a": "x", "b": "y"})
        tracker = MLflowTracker(config)
        run_id = tracker.start_run("first", tags={"b": "z"})
        assert run_id == tracker.get_run_id() and tracker.is_active
        assert "Started MLflow run: first" in logs.messages() and "Set 4 tags" in logs.messages()
        assert config.tags == {"a": "x", "b": "y"}
        tracker.log_param("layers", 3)
        tracker.log_params({"lr": 0.01, "opt": "spsa"})
        tracker.log_metric("loss", 3, step=2.9)
        tracker.log_metric("loss", np.float32(0.5), step=3)
        tracker.log_metrics({"acc": 0.75, "f1": 0.5}, step=1)
        tracker.set_tag("stage", "dev")
        tracker.set_tags({"k": "v"})
        tracker.log_dict({"w": [1, 2]}, "weights.json")
        (tmp_path / "note.txt").write_text("hello")
        (tmp_path / "dir").mkdir()
        (tmp_path / "dir" / "inner.txt").write_text("x")
        tracker.log_artifact(str(tmp_path / "note.txt"))
        tracker.log_artifacts(str(tmp_path / "dir"), "nested")
        tracker.end_run()
        assert not tracker.is_active and tracker.get_run_id() is None
        assert f"Ended MLflow run: {run_id} with status FINISHED" in logs.messages()
        assert not [r for r in logs.records() if r.levelno >= logging.ERROR]

        c = client(store)
        run = c.get_run(run_id)
        assert run.info.status == "FINISHED" and run.info.run_name == "first"
        assert run.data.params == {"layers": "3", "lr": "0.01", "opt": "spsa"}
        assert [(m.step, m.value) for m in c.get_metric_history(run_id, "loss")] == [(2, 3.0), (3, 0.5)]
        assert run.data.metrics["acc"] == 0.75
        tags = run.data.tags
        assert (tags["a"], tags["b"], tags["stage"], tags["k"]) == ("x", "z", "dev", "v")
        assert SYSTEM_TAGS <= set(tags) and tags["memory_gb"].count(".") == 1
        assert int(tags["cpu_count"]) >= 1
        names = {a.path for a in c.list_artifacts(run_id)}
        assert {"weights.json", "note.txt", "nested"} <= names

        second = tracker.start_run()
        tags2 = c.get_run(second).data.tags
        assert (tags2["a"], tags2["b"]) == ("x", "y")
        tracker.end_run()

    def test_context_manager_statuses(self, store):
        tracker = MLflowTracker(MLflowConfig(tracking_uri=store, log_system_metrics=False))
        with tracker:
            ok = tracker.get_run_id()
        with pytest.raises(ValueError, match="inside"), tracker:
            failed = tracker.get_run_id()
            raise ValueError("inside")
        c = client(store)
        assert c.get_run(ok).info.status == "FINISHED"
        assert c.get_run(failed).info.status == "FAILED"
        assert not any(k in c.get_run(ok).data.tags for k in SYSTEM_TAGS)

    def test_missing_psutil_leaves_out_every_system_tag(self, store, monkeypatch, logs):
        monkeypatch.setitem(sys.modules, "psutil", None)
        tracker = MLflowTracker(MLflowConfig(tracking_uri=store))
        run_id = tracker.start_run("r")
        assert run_id is not None
        assert any(m.startswith("Could not log system info: ") for m in logs.messages())
        tracker.end_run()
        assert not SYSTEM_TAGS & set(client(store).get_run(run_id).data.tags)

    def test_kit_failure_is_logged_not_raised(self, store, tmp_path, logs):
        tracker = MLflowTracker(MLflowConfig(tracking_uri=store, log_system_metrics=False))
        tracker.start_run()
        missing = str(tmp_path / "absent.txt")
        logs.clear()
        tracker.log_artifact(missing)
        assert len(logs.records()) == 1 and logs.records()[0].levelno == logging.ERROR
        assert logs.messages()[0].startswith(f"Failed to log artifact {missing}: ")
        tracker.end_run()

    def test_unavailable_store_never_starts_a_run(self, tmp_path, monkeypatch, logs):
        # Without the opt-in this kit refuses a file store, so the experiment cannot be obtained.
        monkeypatch.delenv("MLFLOW_ALLOW_FILE_STORE", raising=False)
        uri = (tmp_path / "refused").as_uri()
        import mlflow

        previous = mlflow.get_tracking_uri()
        try:
            tracker = MLflowTracker(MLflowConfig(tracking_uri=uri))
            assert tracker.experiment is None and tracker.get_experiment_id() is None
            assert logs.messages()[0].startswith("Failed to get/create experiment: ")
            assert logs.messages()[1].startswith("MLflow tracker initialized")
            assert tracker.start_run("r") is None and not tracker.is_active
            assert logs.messages()[-1].startswith("Failed to start run: ")
        finally:
            mlflow.set_tracking_uri(previous)


class TestKitCalls:
    def test_construction_calls_and_registry(self, fake_kit):
        MLflowTracker(MLflowConfig(registry_uri=""))
        MLflowTracker(MLflowConfig())
        assert "set_registry_uri" not in fake_kit.names()
        MLflowTracker(MLflowConfig(tracking_uri="t", registry_uri="sqlite:///r.db"))
        assert ("set_tracking_uri", ("t",), {}) in fake_kit.calls
        assert ("set_registry_uri", ("sqlite:///r.db",), {}) in fake_kit.calls

    def test_creation_passes_configuration(self, monkeypatch):
        kit = FakeKit(existing=False)
        monkeypatch.setitem(sys.modules, "mlflow", kit)
        tracker = MLflowTracker(MLflowConfig(experiment_name="n", artifact_location=None, tags={"t": "1"}))
        assert (
            "create_experiment",
            (),
            {"name": "n", "artifact_location": None, "tags": {"t": "1"}},
        ) in kit.calls
        assert tracker.get_experiment_id() == "8"

    def test_start_run_arguments_and_empty_name(self, fake_kit, logs):
        tracker = MLflowTracker(MLflowConfig(log_system_metrics=False))
        assert tracker.start_run("", nested=1) == "run-1"
        assert fake_kit.calls[-1] == (
            "start_run",
            (),
            {"experiment_id": "7", "run_name": "", "tags": {}, "nested": True},
        )
        assert logs.messages()[-1] == "Started MLflow run: run-1"
        with pytest.raises(TypeError, match="run_name"):
            tracker.start_run(5)
        with pytest.raises(TypeError, match="tags"):
            tracker.start_run(tags=[("a", "b")])

    def test_failed_end_keeps_the_run(self, held, fake_kit, logs):
        fake_kit.fail["end_run"] = RuntimeError("store gone")
        held.end_run("KILLED")
        assert logs.messages()[-1] == "Failed to end run: store gone"
        assert held.is_active and held.get_run_id() == "run-1"
        del fake_kit.fail["end_run"]
        held.end_run()
        fake_kit.calls.clear()
        logs.clear()
        held.end_run()
        assert fake_kit.calls == [] and logs.messages() == []

    def test_no_run_held_means_no_call_and_no_message(self, fake_kit, logs):
        tracker = MLflowTracker(MLflowConfig(log_system_metrics=False))
        fake_kit.calls.clear()
        logs.clear()
        tracker.log_param("k", 1)
        tracker.log_params({})
        tracker.log_metric("m", 1.0)
        tracker.log_metrics({})
        tracker.log_artifact("p")
        tracker.log_artifacts("d")
        tracker.log_model(object())
        tracker.log_figure(object(), "f.png")
        tracker.log_dict({}, "d.json")
        tracker.set_tag("k", "v")
        tracker.set_tags({})
        assert fake_kit.calls == [] and logs.messages() == []

    def test_argument_forms_reaching_the_kit(self, held, fake_kit, logs):
        held.log_metric("m", 3)
        held.log_metric("m", np.float64(0.25), step=2.9)
        held.log_metric("m", float("nan"))
        held.log_metrics({})
        held.log_artifact("file.txt")
        held.log_param("p", 7)
        sent = fake_kit.calls
        assert sent[0] == ("log_metric", ("m", 3.0), {"step": None}) and type(sent[0][1][1]) is float
        assert sent[1] == ("log_metric", ("m", 0.25), {"step": 2}) and type(sent[1][1][1]) is float
        assert np.isnan(sent[2][1][1])
        assert sent[3] == ("log_metrics", ({},), {"step": None})
        assert sent[4] == ("log_artifact", ("file.txt", None), {})
        assert sent[5] == ("log_param", ("p", 7), {})
        assert "Logged 0 metrics at step None" in logs.messages()
        assert "Logged artifact: file.txt" in logs.messages()

    @pytest.mark.parametrize(
        "call",
        [
            lambda t: t.log_metric("m", 1.0, step="1"),
            lambda t: t.log_metric("m", "1.0"),
            lambda t: t.log_metric(1, 1.0),
            lambda t: t.set_tag("k", 1),
            lambda t: t.log_model(object(), artifact_path=None),
            lambda t: t.log_params([("a", 1)]),
            lambda t: t.log_dict({}, None),
        ],
    )
    def test_wrong_kinds_raise_before_the_kit(self, held, fake_kit, call):
        with pytest.raises(TypeError):
            call(held)
        assert fake_kit.calls == []

    def test_log_model_imports_the_flavour_each_call(self, held, monkeypatch, logs):
        recorded = []
        flavour = types.SimpleNamespace(log_model=lambda **kw: recorded.append(kw))
        monkeypatch.setitem(sys.modules, "mlflow.pyfunc", flavour)
        model = object()
        held.log_model(model)
        assert recorded == [{"artifact_path": "model", "python_model": model, "registered_model_name": None}]
        assert logs.messages()[-1] == "Logged model to model"
        monkeypatch.setitem(sys.modules, "mlflow.pyfunc", None)
        held.log_model(model, "m2", "reg")
        assert logs.messages()[-1].startswith("Failed to log model: ")

    def test_system_tags_from_psutil(self, held, fake_kit, monkeypatch, logs):
        import platform

        fake_psutil = types.SimpleNamespace(
            cpu_count=lambda: 8, virtual_memory=lambda: types.SimpleNamespace(total=16 * 2**30)
        )
        monkeypatch.setitem(sys.modules, "psutil", fake_psutil)
        held._log_system_info()
        expected = {
            "system": platform.system(),
            "python_version": platform.python_version(),
            "cpu_count": "8",
            "memory_gb": "16.0",
        }
        assert fake_kit.calls == [("set_tags", (expected,), {})]
        assert list(fake_kit.calls[0][1][0]) == list(expected)
        assert logs.messages()[-1] == "Set 4 tags"

    def test_empty_error_text(self, held, fake_kit, logs):
        fake_kit.fail["set_tags"] = RuntimeError()
        held.set_tags({"a": "b"})
        assert logs.messages()[-1] == "Failed to set tags: "


class TestCredentials:
    @pytest.mark.parametrize("password", ["s3cret", "Zx/9+qw==", "a?b#c"])
    def test_tracking_address_is_logged_without_credentials(self, monkeypatch, logs, password):
        uri = f"https://alice:{password}@mlflow.example.com:5000/api"
        kit = FakeKit()
        kit.fail["get_experiment_by_name"] = ConnectionError(f"cannot reach {uri}")
        monkeypatch.setitem(sys.modules, "mlflow", kit)
        config = MLflowConfig(tracking_uri=uri, registry_uri=uri)
        tracker = MLflowTracker(config)
        assert ("set_tracking_uri", (uri,), {}) in kit.calls  # the kit still gets the real address
        assert logs.messages() == [
            "Failed to get/create experiment: cannot reach https://***@mlflow.example.com:5000/api",
            "MLflow tracker initialized: experiment='quantum_ml', "
            "tracking_uri='https://***@mlflow.example.com:5000/api'",
        ]
        assert password not in repr(config) and "alice" not in repr(config)
        assert tracker.config.tracking_uri == uri


def doubler():
    """A pyfunc model for the tracking server: doubles each input value (pickled by value)."""
    import mlflow.pyfunc

    class Doubler(mlflow.pyfunc.PythonModel):
        def predict(self, context, model_input, params=None):
            return [2 * value for value in model_input]

    return Doubler()


@pytest.fixture
def served(mlflow_tracking):
    """The session's tracking server; the kit's global state is restored afterwards."""
    import mlflow

    previous = mlflow.get_tracking_uri()
    yield mlflow_tracking.url
    while mlflow.active_run() is not None:
        mlflow.end_run()
    mlflow.set_tracking_uri(previous)


class TestTrackingServer:
    def test_runs_metrics_parameters_and_models_read_back(self, served, logs):
        import mlflow

        name = f"server-{uuid.uuid4().hex[:8]}"
        config = MLflowConfig(tracking_uri=served, experiment_name=name, log_system_metrics=False)
        tracker = MLflowTracker(config)
        assert logs.messages()[:2] == [
            f"Created new MLflow experiment: {name}",
            f"MLflow tracker initialized: experiment='{name}', tracking_uri='{served}'",
        ]
        run_id = tracker.start_run("remote", tags={"site": "lab"})
        tracker.log_params({"lr": 0.01, "layers": 3})
        for step, loss in enumerate([0.9, 0.5, 0.25]):
            tracker.log_metric("loss", loss, step=step)
        tracker.log_metrics({"acc": 0.75}, step=2)
        tracker.log_model(doubler(), "model", registered_model_name=name)
        tracker.end_run()
        assert not [r for r in logs.records() if r.levelno >= logging.ERROR]

        server = client(served)
        run = server.get_run(run_id)
        assert (run.info.status, run.info.run_name, run.data.tags["site"]) == ("FINISHED", "remote", "lab")
        assert server.get_experiment(run.info.experiment_id).name == name
        assert run.data.params == {"lr": "0.01", "layers": "3"} and run.data.metrics["acc"] == 0.75
        assert [(m.step, m.value) for m in server.get_metric_history(run_id, "loss")] == [
            (0, 0.9),
            (1, 0.5),
            (2, 0.25),
        ]
        [version] = server.search_model_versions(f"name='{name}'")
        assert version.run_id == run_id
        mlflow.set_tracking_uri(served)
        assert list(mlflow.pyfunc.load_model(f"runs:/{run_id}/model").predict([1.5, -2])) == [3.0, -4]
        assert list(mlflow.pyfunc.load_model(f"models:/{name}/1").predict([4])) == [8]


class TestUnreachableServer:
    def test_requests_are_bounded_by_the_kits_own_settings(self, store):
        from mlflow.environment_variables import (
            MLFLOW_HTTP_REQUEST_BACKOFF_FACTOR,
            MLFLOW_HTTP_REQUEST_BACKOFF_JITTER,
            MLFLOW_HTTP_REQUEST_MAX_RETRIES,
            MLFLOW_HTTP_REQUEST_TIMEOUT,
        )
        from urllib3.exceptions import ConnectTimeoutError
        from urllib3.util.retry import Retry

        MLflowTracker(MLflowConfig(tracking_uri=store))
        timeout, retries = MLFLOW_HTTP_REQUEST_TIMEOUT.get(), MLFLOW_HTTP_REQUEST_MAX_RETRIES.get()
        assert {name: os.environ[name] for name in REQUEST_LIMITS} == {
            "MLFLOW_HTTP_REQUEST_TIMEOUT": str(timeout),
            "MLFLOW_HTTP_REQUEST_MAX_RETRIES": str(retries),
        }
        # The longest a request to a server that never answers can take: every attempt waits out
        # the time-out, with the kit's back-off (its jitter at its largest) between attempts.
        jitter = MLFLOW_HTTP_REQUEST_BACKOFF_JITTER.get()
        retry = Retry(total=retries, connect=retries, backoff_factor=MLFLOW_HTTP_REQUEST_BACKOFF_FACTOR.get())
        waits = 0.0
        for _ in range(retries):
            retry = retry.increment(method="GET", url="/", error=ConnectTimeoutError())
            waits += retry.get_backoff_time() + (jitter if retry.get_backoff_time() else 0.0)
        assert (retries + 1) * timeout + waits <= 20

    def test_settings_of_the_user_are_kept(self, store, monkeypatch):
        monkeypatch.setenv("MLFLOW_HTTP_REQUEST_MAX_RETRIES", "0")
        monkeypatch.setenv("MLFLOW_HTTP_REQUEST_TIMEOUT", "3")
        MLflowTracker(MLflowConfig(tracking_uri=store))
        chosen = {name: os.environ[name] for name in REQUEST_LIMITS}
        assert chosen == {"MLFLOW_HTTP_REQUEST_TIMEOUT": "3", "MLFLOW_HTTP_REQUEST_MAX_RETRIES": "0"}

    def test_a_closed_port_leaves_a_tracker_without_an_experiment(self, store, closed_port, logs):
        uri = f"http://alice:hunter two@127.0.0.1:{closed_port}"
        tracker = MLflowTracker(MLflowConfig(tracking_uri=uri))
        assert tracker.experiment is None and tracker.get_experiment_id() is None
        failed, ready = logs.messages()
        assert failed.startswith("Failed to get/create experiment: API request to http://***@127.0.0.1:")
        assert ready == (
            f"MLflow tracker initialized: experiment='quantum_ml', tracking_uri='http://***@127.0.0.1:{closed_port}'"
        )
        assert tracker.start_run("r") is None and not tracker.is_active
        assert not [line for line in logs.messages() if "hunter" in line or "two" in line]


# Passwords with blanks, tabs and line breaks, in the user information or the query string, and a
# user name holding "@": what the address shows once masked.
SPACED_ADDRESSES = [
    ("https://alice:hunter two@mlflow.example:5000/api", "https://***@mlflow.example:5000/api"),
    ("https://alice:hunter\ttwo@mlflow.example", "https://***@mlflow.example"),
    ("https://alice:hunter\ntwo@mlflow.example", "https://***@mlflow.example"),
    ("https://alice:hunter\r\ntwo@mlflow.example", "https://***@mlflow.example"),
    ("https://alice@corp.example:hunter two@mlflow.example", "https://***@mlflow.example"),
    (
        "postgresql://mlflow@db.example/tracking?password=hunter%20two&sslmode=require",
        "postgresql://***@db.example/tracking?password=***&sslmode=require",
    ),
    ("ftp://alice:hunter two@files.example/artifacts", "ftp://***@files.example/artifacts"),
]


class TestSpacedCredentials:
    @pytest.mark.parametrize("address, masked", SPACED_ADDRESSES)
    def test_text_form_log_lines_and_errors(self, monkeypatch, logs, address, masked):
        kit = FakeKit()
        kit.fail["get_experiment_by_name"] = ConnectionError(f"cannot reach {address} ({address!r})")
        monkeypatch.setitem(sys.modules, "mlflow", kit)
        config = MLflowConfig(tracking_uri=address, registry_uri=address, artifact_location=address)
        assert repr(config) == (
            f"MLflowConfig(tracking_uri={masked!r}, experiment_name='quantum_ml', registry_uri={masked!r}, "
            f"artifact_location={masked!r}, run_name_prefix='run', auto_log_models=False, "
            "log_system_metrics=True, tags={})"
        )
        tracker = MLflowTracker(config)
        assert ("set_tracking_uri", (address,), {}) in kit.calls  # the kit still gets the real address
        assert logs.messages() == [
            f"Failed to get/create experiment: cannot reach {masked} ({masked!r})",
            f"MLflow tracker initialized: experiment='quantum_ml', tracking_uri='{masked}'",
        ]
        tracker.experiment = types.SimpleNamespace(experiment_id="7")
        tracker.start_run()
        kit.fail["log_artifact"] = OSError(f"cannot write to {address}")
        tracker.log_artifact("model.pkl")
        assert logs.messages()[-1] == f"Failed to log artifact model.pkl: cannot write to {masked}"
        assert not [line for line in [repr(config), *logs.messages()] if "hunter" in line]


class TestConsoleLinks:
    def test_credentials_in_the_tracking_address_never_reach_the_console(self, served, capfd, logs):
        host = served.split("//", 1)[1]
        uri = f"http://alice:hunter two@{host}"
        config = MLflowConfig(tracking_uri=uri, experiment_name=f"quiet-{uuid.uuid4().hex[:8]}")
        tracker = MLflowTracker(config)
        run_id = tracker.start_run("remote")
        tracker.log_metric("loss", 0.5)
        tracker.end_run()
        out, err = capfd.readouterr()
        assert "hunter" not in out + err and not [line for line in logs.messages() if "hunter" in line]
        assert client(served).get_run(run_id).info.status == "FINISHED"

    def test_an_address_without_credentials_keeps_the_kits_links(self, served, capfd):
        tracker = MLflowTracker(
            MLflowConfig(tracking_uri=served, experiment_name=f"links-{uuid.uuid4().hex[:8]}")
        )
        run_id = tracker.start_run("remote")
        tracker.end_run()
        assert f"{served}/#/experiments/" in capfd.readouterr().out and run_id
