import asyncio
import glob
import logging
import os
import pickle
import stat
import struct
import sys
import time
import uuid
from collections import OrderedDict, defaultdict

import numpy as np
import pytest

from orvessa.ml.callbacks import (
    Callback,
    CallbackList,
    CSVLogger,
    LearningRateLogger,
    MLflowCallback,
    ModelCheckpoint,
    ProgressCallback,
    TensorBoardCallback,
    WandBCallback,
    create_callback,
)

MODULE = "orvessa.ml.callbacks"
# Each test starts without MLflow's process-wide settings in the environment: the callback may set them.
pytestmark = pytest.mark.usefixtures("no_mlflow_settings")


class Model:
    """A picklable stand-in for the trainer's model (no get_weights)."""

    def __init__(self, theta=(0.1, 0.2)):
        self.theta = list(theta)


class WeightsModel(Model):
    def get_weights(self):
        return {"theta": self.theta}


class Unpicklable(Model):
    def __reduce__(self):
        raise pickle.PicklingError("cannot pickle this model")


def epoch_logs(epoch=4, model=None, val_loss=None, **extra):
    entries = {
        "epoch": epoch,
        "loss": 0.125,
        "gradient_norm": 0.03125,
        "lr": 0.01,
        "learning_rate": 0.01,
        "model": model if model is not None else Model(),
    }
    if val_loss is not None:
        entries["val_loss"] = val_loss
    entries.update(extra)
    return entries


class Recorder(Callback):
    def __init__(self, name, seen, fail_on=None):
        self.name, self.seen, self.fail_on = name, seen, fail_on

    def on_epoch_begin(self, epoch, logs=None):
        self.seen.append((self.name, "begin", epoch, logs))
        logs.setdefault("first", self.name)

    def on_epoch_end(self, epoch, logs=None):
        self.seen.append((self.name, "end", epoch, logs))
        if self.fail_on == "end":
            raise RuntimeError(f"{self.name} failed")
        logs[f"seen_by_{self.name}"] = True


# --- Callback and CallbackList ---------------------------------------------------------------------


@pytest.mark.parametrize("arg", [(), (None,), ([],)])
def test_empty_callback_list(arg):
    cl = CallbackList(*arg)
    assert cl.callbacks == [] and bool(cl)
    cl.on_train_begin()
    cl.on_epoch_end(0, {"a": 1})


def test_list_sharing():
    shared = [Callback()]
    cl = CallbackList(shared)
    cl.append(Callback())
    assert cl.callbacks is shared and len(shared) == 2
    empty = []
    cl2 = CallbackList(empty)
    cl2.append(Callback())
    assert empty == [] and len(cl2.callbacks) == 1


def test_dispatch_shares_one_map():
    seen = []
    cl = CallbackList([Recorder("a", seen), Recorder("b", seen)])
    cl.on_epoch_begin(3)
    (_, _, e1, m1), (_, _, e2, m2) = seen
    assert e1 == e2 == 3 and m1 is m2 and m2["first"] == "a"
    caller = {"loss": 1.0}
    cl.on_epoch_end(1, caller)
    assert seen[-1][3] is caller and caller["seen_by_a"] and caller["seen_by_b"]
    empty = {}
    cl.on_epoch_end(2, empty)
    assert empty == {} and seen[-1][3] is not empty


@pytest.mark.parametrize("epoch, expected", [(2.7, 2), (True, 1), (np.int64(5), 5)])
def test_epoch_conversion(epoch, expected):
    seen = []
    CallbackList([Recorder("a", seen)]).on_epoch_begin(epoch)
    assert seen[0][2] == expected and type(seen[0][2]) is int


@pytest.mark.parametrize(
    "call, argument",
    [
        (lambda cl: cl.on_epoch_begin("3"), "epoch"),
        (lambda cl: cl.on_epoch_begin(None), "epoch"),
        (lambda cl: cl.on_train_begin(OrderedDict(a=1)), "logs"),
        (lambda cl: cl.on_epoch_end(1, defaultdict(int)), "logs"),
        (lambda cl: cl.on_batch_end("b"), "batch"),
    ],
)
def test_refused_arguments_call_nothing(call, argument):
    seen = []
    cl = CallbackList([Recorder("a", seen)])
    with pytest.raises(TypeError, match=f"Argument '{argument}' has incorrect type"):
        call(cl)
    assert seen == []


def test_constructor_refuses_tuple():
    with pytest.raises(
        TypeError, match=r"Argument 'callbacks' has incorrect type \(expected list, got tuple\)"
    ):
        CallbackList((Callback(),))


def test_exception_stops_the_pass():
    seen = []
    cl = CallbackList([Recorder("a", seen), Recorder("b", seen, fail_on="end"), Recorder("c", seen)])
    with pytest.raises(RuntimeError, match="b failed"):
        cl.on_epoch_end(0, {"x": 1})
    assert [s[0] for s in seen] == ["a", "b"]


def test_duck_typed_callback_and_live_list():
    seen = []

    class Partial:
        def on_epoch_end(self, epoch, logs):
            seen.append("partial")

    class Appender(Callback):
        def on_epoch_end(self, epoch, logs=None):
            cl.append(Recorder("late", seen))

    cl = CallbackList([Recorder("a", seen), Partial()])
    cl.on_epoch_end(0)
    assert seen[-1] == "partial"
    with pytest.raises(AttributeError):
        cl.on_batch_begin(0)
    cl.callbacks = [Appender()]
    cl.on_epoch_end(1)
    assert seen[-1][0] == "late"  # appended during the pass and visited in it


def test_plain_callback_hooks():
    cb = Callback()
    for hook in (cb.on_train_begin, cb.on_train_end):
        assert hook({"a": 1}) is None
    assert cb.on_epoch_begin(1) is None and cb.on_batch_end(2.5, None) is None
    with pytest.raises(TypeError):
        cb.on_epoch_end("x")
    with pytest.raises(TypeError):
        cb.on_epoch_end()


# --- factory -----------------------------------------------------------------------------------------


def test_factory_builds_and_refuses(tmp_path):
    csv_cb = create_callback("csv", filename=str(tmp_path / "log.csv"))
    assert type(csv_cb) is CSVLogger and csv_cb.filename == str(tmp_path / "log.csv")
    progress = create_callback(callback_type="progress")
    assert type(progress) is ProgressCallback and progress.print_freq == 1
    assert create_callback("lr_logger") is not create_callback("lr_logger")
    with pytest.raises(TypeError):
        create_callback("checkpoint")
    with pytest.raises(TypeError):
        create_callback("checkpoint", str(tmp_path / "m.pkl"))
    with pytest.raises(ValueError) as info:
        create_callback("CSV", filename="x.csv")
    assert str(info.value) == (
        "Unsupported callback type: CSV. Available types: "
        "['checkpoint', 'csv', 'tensorboard', 'mlflow', 'wandb', 'progress', 'lr_logger']"
    )
    with pytest.raises(TypeError, match="'callback_type'"):
        create_callback(None)


def test_factory_kit_callbacks_without_kits(monkeypatch, logs):
    for module in ("torch.utils.tensorboard", "mlflow", "wandb"):
        monkeypatch.setitem(sys.modules, module, None)
    tb = create_callback("tensorboard")
    ml = create_callback("mlflow")
    wb = create_callback("wandb", project="p")
    assert not (tb.tensorboard_available or ml.mlflow_available or wb.wandb_available)
    assert logs.messages(logging.WARNING) == [
        "TensorBoard not available. Install with: pip install tensorboard",
        "MLflow not available. Install with: pip install mlflow",
        "Weights & Biases not available. Install with: pip install wandb",
    ]
    logs.clear()
    for cb in (tb, ml, wb):
        cb.on_train_begin({"params": {"epochs": 1}})
        cb.on_epoch_end(0, epoch_logs(0))
        cb.on_train_end({"model": Model()})
    assert logs.messages() == []


# --- ModelCheckpoint ---------------------------------------------------------------------------------


def read_record(path):
    with open(path, "rb") as file:
        return pickle.load(file)  # the test reads back the file it just wrote


def test_checkpoint_bad_mode_creates_nothing(tmp_path):
    with pytest.raises(ValueError, match="^Mode must be 'min' or 'max', got: MIN$"):
        ModelCheckpoint(str(tmp_path / "ckpt" / "m.pkl"), mode="MIN")
    assert not (tmp_path / "ckpt").exists()


def test_checkpoint_every_epoch_record(tmp_path, logs):
    cb = ModelCheckpoint(str(tmp_path / "out" / "model_{epoch:02d}.pkl"), monitor="loss")
    assert (tmp_path / "out").is_dir()
    model = Model()
    cb.on_epoch_end(3, epoch_logs(3, model=model, note="text"))
    record = read_record(tmp_path / "out" / "model_03.pkl")
    assert list(record) == ["model", "metrics", "timestamp"]
    assert record["model"].theta == model.theta
    assert record["metrics"] == {
        "epoch": 3,
        "loss": 0.125,
        "gradient_norm": 0.03125,
        "lr": 0.01,
        "learning_rate": 0.01,
        "note": "text",
    }
    assert f"Epoch 3: saving model to {tmp_path}/out/model_03.pkl" in logs.messages(logging.INFO)
    assert cb.best_value == np.inf


def test_checkpoint_placeholder_directory_filled_at_save(tmp_path):
    template = str(tmp_path / "run_{epoch}" / "model.pkl")
    cb = ModelCheckpoint(template, monitor="loss")
    assert not (tmp_path / "run_{epoch}").exists()
    cb.on_epoch_end(3, epoch_logs(3))
    assert read_record(tmp_path / "run_3" / "model.pkl")["metrics"]["epoch"] == 3


def test_checkpoint_missing_monitor(tmp_path, logs):
    cb = ModelCheckpoint(str(tmp_path / "m.pkl"))
    cb.on_epoch_end(0, epoch_logs(0))
    cb.on_epoch_end(1, None)
    assert not (tmp_path / "m.pkl").exists()
    assert logs.messages(logging.WARNING)[0] == (
        "ModelCheckpoint: val_loss not found in logs. Available metrics: "
        "['epoch', 'loss', 'gradient_norm', 'lr', 'learning_rate', 'model']"
    )


@pytest.mark.parametrize("mode, first, better, shown", [("min", 0.5, 0.4, "inf"), ("max", 0.5, 0.6, "-inf")])
def test_checkpoint_best_only(tmp_path, logs, mode, first, better, shown):
    path = tmp_path / "best.pkl"
    cb = ModelCheckpoint(str(path), mode=mode, save_best_only=True)
    cb.on_epoch_end(0, epoch_logs(0, val_loss=first))
    assert (
        logs.messages(logging.INFO)[-1]
        == f"Epoch 0: val_loss improved from {shown} to 0.50000, saving model to {path}"
    )
    assert cb.best_value == first
    stamp = read_record(path)["timestamp"]
    cb.on_epoch_end(1, epoch_logs(1, val_loss=first))
    assert logs.messages(logging.DEBUG)[-1] == "Epoch 1: val_loss did not improve from 0.50000"
    assert read_record(path)["timestamp"] == stamp
    cb.on_epoch_end(2, epoch_logs(2, val_loss=better))
    assert cb.best_value == better and read_record(path)["metrics"]["epoch"] == 2
    cb.on_epoch_end(3, epoch_logs(3, val_loss=float("nan")))
    assert cb.best_value == better


def test_checkpoint_best_recorded_only_after_successful_save(tmp_path, logs):
    path = tmp_path / "best.pkl"
    cb = ModelCheckpoint(str(path), save_best_only=True)
    cb.on_epoch_end(0, epoch_logs(0, model=Unpicklable(), val_loss=0.5))
    assert any(m.startswith("Error saving model:") for m in logs.messages(logging.ERROR))
    assert cb.best_value == np.inf and not path.exists()
    cb.on_epoch_end(1, epoch_logs(1, val_loss=0.6))  # worse than the failed 0.5, better than nothing saved
    assert cb.best_value == 0.6 and read_record(path)["metrics"]["val_loss"] == 0.6


def test_checkpoint_failed_save_keeps_previous_file(tmp_path, logs):
    path = tmp_path / "model.pkl"
    cb = ModelCheckpoint(str(path), monitor="loss")
    cb.on_epoch_end(0, epoch_logs(0, model=Model((1.0, 2.0))))
    before = path.read_bytes()
    cb.on_epoch_end(1, epoch_logs(1, model=Unpicklable()))
    assert path.read_bytes() == before
    assert read_record(path)["model"].theta == [1.0, 2.0]
    assert os.listdir(tmp_path) == ["model.pkl"]  # no temporary file left behind


def test_checkpoint_file_gets_ordinary_permissions(tmp_path):
    plain = tmp_path / "plain"
    plain.write_bytes(b"")  # a new file as the process creates it: the umask decides its mode
    path = tmp_path / "model.pkl"
    ModelCheckpoint(str(path), monitor="loss").on_epoch_end(0, epoch_logs(0))
    assert stat.S_IMODE(path.stat().st_mode) == stat.S_IMODE(plain.stat().st_mode)


def test_checkpoint_weights_only(tmp_path, logs):
    path = tmp_path / "w.pkl"
    cb = ModelCheckpoint(str(path), monitor="loss", save_weights_only=True, verbose=False)
    cb.on_epoch_end(0, epoch_logs(0, model=WeightsModel((3.0,))))
    record = read_record(path)
    assert list(record) == ["weights", "metrics", "timestamp"] and record["weights"] == {"theta": [3.0]}
    logs.clear()
    path.unlink()
    cb.on_epoch_end(1, epoch_logs(1))
    cb.on_epoch_end(2, {"loss": 0.1})
    assert not path.exists()
    assert logs.messages() == ["Model does not have get_weights method", "No model found in logs to save"]


def test_checkpoint_errors_that_reach_the_caller(tmp_path):
    with pytest.raises(KeyError, match="batch"):
        ModelCheckpoint(str(tmp_path / "m_{batch}.pkl"), monitor="loss").on_epoch_end(0, epoch_logs(0))
    with pytest.raises(TypeError):
        ModelCheckpoint(str(tmp_path / "m.pkl"), monitor="loss", save_best_only=True).on_epoch_end(
            0, {"loss": "bad"}
        )
    with pytest.raises(TypeError, match="'filepath'"):
        ModelCheckpoint(None)


# --- CSVLogger ---------------------------------------------------------------------------------------


def read_lines(path):
    with open(path, newline="") as file:
        return file.read().split("\r\n")[:-1]


def test_csv_trainer_rows_flushed(tmp_path):
    path = tmp_path / "logs" / "train.csv"
    cb = CSVLogger(str(path))
    cb.on_train_begin({"model": Model()})
    cb.on_epoch_end(0, epoch_logs(0, extra_list=[1], nothing=None, f64=np.float64(0.5), i64=np.int64(3)))
    assert read_lines(path) == [
        "epoch,loss,gradient_norm,lr,learning_rate,f64",
        "0,0.125,0.03125,0.01,0.01,0.5",
    ]
    cb.on_epoch_end(1, {"epoch": 1, "loss": 1e-05, "flag": True})
    cb.on_train_end()
    assert read_lines(path)[-1] == "1,1e-05,,,,"
    assert cb.csv_file.closed


def test_csv_late_key_keeps_running(tmp_path, logs):
    path = tmp_path / "train.csv"
    cb = CSVLogger(str(path))
    cb.on_train_begin()
    cb.on_epoch_end(0, epoch_logs(0))
    cb.on_epoch_end(1, epoch_logs(1, val_loss=0.2))
    cb.on_epoch_end(2, epoch_logs(2, val_loss=0.1))
    cb.on_train_end()
    lines = read_lines(path)
    assert lines[0] == "epoch,loss,gradient_norm,lr,learning_rate" and len(lines) == 4
    assert all(line.count(",") == 4 for line in lines)
    warnings = logs.messages(logging.WARNING)
    assert len(warnings) == 1 and "val_loss" in warnings[0]


def test_csv_second_run_gets_new_file_state(tmp_path):
    path = tmp_path / "train.csv"
    cb = CSVLogger(str(path))
    cb.on_train_begin()
    cb.on_epoch_end(0, {"loss": 1.0})
    cb.on_train_end()
    cb.on_train_begin()
    cb.on_epoch_end(0, {"loss": 2.0, "val_loss": 3.0})
    cb.on_train_end()
    assert read_lines(path) == ["epoch,loss,val_loss", "0,2.0,3.0"]
    cb.on_train_begin()
    abandoned = cb.csv_file
    cb.on_train_begin()  # a run that never ended: its file is closed, not leaked
    assert abandoned.closed and not cb.csv_file.closed
    cb.on_train_end()


def test_csv_append_mode_and_separator(tmp_path):
    path = tmp_path / "train.csv"
    path.write_text("old\r\n")
    cb = CSVLogger(str(path), separator=";", append=True)
    cb.on_train_begin()
    cb.on_epoch_end(0, {"note": "a;b", "q": 'say "hi"'})
    cb.on_train_end()
    assert read_lines(path) == ["old", "epoch;note;q", '0;"a;b";"say ""hi"""']


def test_csv_edges(tmp_path, logs):
    path = tmp_path / "t.csv"
    path.write_text("stale\r\n")
    cb = CSVLogger(str(path))
    logs.clear()
    cb.on_train_end()
    assert logs.messages() == []
    with pytest.raises(TypeError):
        cb.on_epoch_end(0, {"loss": 1.0})  # no file before training begins
    cb.on_train_begin()
    cb.on_epoch_end(5, None)
    cb.on_train_end()
    assert read_lines(path) == ["epoch", "5"]
    assert logs.messages()[-1] == f"Training log saved to {path}"


# --- LearningRateLogger ------------------------------------------------------------------------------


def test_lr_logger(logs):
    cb = LearningRateLogger()
    cb.on_epoch_end(0, epoch_logs(0))
    cb.on_epoch_end(1, {"learning_rate": 0.5})
    cb.on_epoch_end(2, {"lr": 0})
    cb.on_epoch_end(3, {"lr": 0, "learning_rate": 0.0})
    cb.on_epoch_end(4, None)
    history = cb.get_lr_history()
    assert history == [{"epoch": 0, "lr": 0.01}, {"epoch": 1, "lr": 0.5}, {"epoch": 3, "lr": 0.0}]
    assert logs.messages()[0] == "Epoch 0: learning_rate = 1.000000e-02"
    history.append("mine")
    assert cb.get_lr_history()[-1] == "mine"
    quiet = LearningRateLogger(verbose=False)
    logs.clear()
    quiet.on_epoch_end(0, {"lr": 0.1})
    assert logs.messages() == [] and quiet.lr_history == [{"epoch": 0, "lr": 0.1}]
    with pytest.raises(ValueError):
        LearningRateLogger().on_epoch_end(0, {"lr": "fast"})


# --- ProgressCallback --------------------------------------------------------------------------------


def test_progress_lines(clock, logs):
    cb = ProgressCallback()
    cb.on_train_begin()
    cb.on_epoch_begin(4)
    clock.now += 2.314
    cb.on_epoch_end(4, epoch_logs(4))
    cb.metrics_to_display = ["lr", "loss", "model"]
    cb.on_epoch_end(4, epoch_logs(4))
    cb.metrics_to_display = []
    cb.on_epoch_end(4, {"i": 1, "f": 1.0, "b": True, "n": None, "model": 1})
    cb.on_epoch_end(4, None)
    clock.now += 10
    cb.on_train_end()
    assert logs.messages() == [
        "Training started",
        "Epoch 4 - 2.31s - epoch: 4 - loss: 0.125000 - gradient_norm: 0.031250 - lr: 0.010000 - learning_rate: 0.010000",
        "Epoch 4 - 2.31s - loss: 0.125000 - lr: 0.010000",
        "Epoch 4 - 2.31s - i: 1 - f: 1.000000 - b: True - n: None",
        "Epoch 4 - 2.31s - ",
        "Training completed in 12.31s",
    ]


def test_progress_frequency_and_quiet(clock, logs):
    cb = ProgressCallback(print_freq=5)
    for epoch in range(12):
        cb.on_epoch_end(epoch, {"loss": 1.0})
    assert [m.split(" - ")[0] for m in logs.messages()] == ["Epoch 0", "Epoch 5", "Epoch 10"]
    assert logs.messages()[0] == "Epoch 0 - 0.00s - loss: 1.000000"
    quiet = ProgressCallback(verbose=0)
    logs.clear()
    quiet.on_train_begin()
    quiet.on_epoch_begin(0)
    quiet.on_epoch_end(0, {"loss": 1.0})
    quiet.on_train_end()
    assert logs.messages() == [] and quiet.start_time == clock.now == quiet.epoch_start_time
    ProgressCallback().on_train_end()
    assert logs.messages() == []


def test_progress_arguments():
    assert ProgressCallback(print_freq=2.9, verbose=True).print_freq == 2
    assert ProgressCallback(verbose=2.9).verbose == 2
    # A negative frequency printed every |n|-th epoch, 0 divided by zero at every epoch end.
    for frequency in (0, -2):
        with pytest.raises(ValueError, match=f"^Argument 'print_freq' must be at least 1, got {frequency}$"):
            ProgressCallback(print_freq=frequency)
    with pytest.raises(TypeError, match="'print_freq'"):
        ProgressCallback(print_freq="2")
    with pytest.raises(TypeError, match="'metrics_to_display'"):
        ProgressCallback(metrics_to_display=("loss",))


# --- TensorBoard -------------------------------------------------------------------------------------


def read_scalars(log_dir):
    from tensorboard.backend.event_processing.event_accumulator import EventAccumulator

    acc = EventAccumulator(str(log_dir))
    acc.Reload()
    return {tag: [(e.step, e.value) for e in acc.Scalars(tag)] for tag in acc.Tags()["scalars"]}


def test_tensorboard_writes_numeric_scalars(tmp_path, logs):
    cb = TensorBoardCallback(log_dir=str(tmp_path / "tb"), write_graph=1, update_freq=100)
    assert cb.tensorboard_available and cb.write_graph is True and cb.update_freq == 100
    cb.on_epoch_end(0, {"loss": 9.0})  # before training begins: nothing
    cb.on_train_begin()
    cb.on_epoch_end(4, epoch_logs(4, val_loss=0.2, note="x", flag=True, nothing=None, i64=np.int64(2)))
    cb.on_epoch_end(5, {"loss": 0.0625})
    cb.on_train_end()
    scalars = read_scalars(tmp_path / "tb")
    assert set(scalars) == {"epoch", "loss", "gradient_norm", "lr", "learning_rate", "val_loss", "flag"}
    assert scalars["loss"] == [(4, 0.125), (5, 0.0625)]
    assert scalars["val_loss"] == [(4, pytest.approx(0.2))] and scalars["flag"] == [(4, 1.0)]
    assert logs.messages() == [f"TensorBoard logging to {tmp_path / 'tb'}", "TensorBoard writer closed"]


def test_tensorboard_refuses_none_dir():
    with pytest.raises(TypeError, match="'log_dir'"):
        TensorBoardCallback(log_dir=None)


def test_tensorboard_log_line_masks_a_remote_store_password(logs):
    opened = []
    cb = TensorBoardCallback(log_dir="hdfs://alice:hunter two@nn.example:9000/logs")
    cb.SummaryWriter = opened.append  # the remote store is not reached
    cb.on_train_begin()
    assert opened == ["hdfs://alice:hunter two@nn.example:9000/logs"]
    assert logs.messages() == ["TensorBoard logging to hdfs://***@nn.example:9000/logs"]


# --- MLflow ------------------------------------------------------------------------------------------


@pytest.fixture
def mlflow_store(tmp_path, monkeypatch):
    import mlflow  # a kit of the test install: missing, the test fails rather than skips

    monkeypatch.setenv("MLFLOW_ALLOW_FILE_STORE", "true")
    uri = (tmp_path / "mlruns").as_uri()
    yield mlflow, uri
    if mlflow.active_run() is not None:
        mlflow.end_run()
    mlflow.set_tracking_uri(None)


def test_mlflow_run_on_a_tracking_server(mlflow_tracking, logs):
    import mlflow

    experiment = f"callback-{uuid.uuid4().hex[:8]}"
    cb = MLflowCallback(tracking_uri=mlflow_tracking.url, experiment_name=experiment, log_models=True)
    try:
        cb.on_train_begin({"params": {"epochs": 2, "n_qubits": 4}})
        for epoch, loss in enumerate([0.5, 0.125]):
            cb.on_epoch_end(epoch, {"loss": loss, "model": Model()})
        cb.on_train_end({"model": Model((5.0, 6.0))})
    finally:
        while mlflow.active_run() is not None:
            mlflow.end_run()
        mlflow.set_tracking_uri(None)
    run_id = cb.run.info.run_id
    client = mlflow.MlflowClient(mlflow_tracking.url)
    run = client.get_run(run_id)
    assert client.get_experiment(run.info.experiment_id).name == experiment
    assert run.info.status == "FINISHED" and run.data.params == {"epochs": "2", "n_qubits": "4"}
    assert [(m.step, m.value) for m in client.get_metric_history(run_id, "loss")] == [(0, 0.5), (1, 0.125)]
    saved = mlflow.artifacts.download_artifacts(
        run_id=run_id, artifact_path="model/model.pkl", tracking_uri=mlflow_tracking.url
    )
    with open(saved, "rb") as file:
        assert pickle.load(file).theta == [5.0, 6.0]


def test_mlflow_run_round_trip(mlflow_store, logs):
    mlflow, uri = mlflow_store
    cb = MLflowCallback(tracking_uri=uri, experiment_name="exp", run_name="r1", log_models=True)
    cb.on_epoch_end(0, epoch_logs(0))  # no run yet: nothing
    params = {"epochs": 10, "batch_size": 32, "learning_rate": 0.01, "n_qubits": 4}
    cb.on_train_begin({"model": Model(), "params": params})
    cb.on_epoch_end(4, epoch_logs(4, val_loss=0.2, note="x"))
    cb.on_epoch_end(5, {"model": Model(), "note": "only text"})
    cb.on_train_end({"model": Model((5.0,))})
    run_id = cb.run.info.run_id
    client = mlflow.MlflowClient(uri)
    run = client.get_run(run_id)
    assert run.info.run_name == "r1" and run.info.status == "FINISHED"
    assert client.get_experiment(run.info.experiment_id).name == "exp"
    assert run.data.params == {k: str(v) for k, v in params.items()}
    assert run.data.metrics == {
        "epoch": 4.0,
        "loss": 0.125,
        "gradient_norm": 0.03125,
        "lr": 0.01,
        "learning_rate": 0.01,
        "val_loss": 0.2,
    }
    assert [(m.step, m.value) for m in client.get_metric_history(run_id, "loss")] == [(4, 0.125)]
    assert [a.path for a in client.list_artifacts(run_id, "model")] == ["model/model.pkl"]
    assert logs.messages(logging.INFO) == [
        f"MLflow tracking URI: {uri}",
        f"MLflow run started: {run_id}",
        "MLflow run ended",
    ]


def test_mlflow_without_params_and_empty_uri(mlflow_store, monkeypatch):
    mlflow, uri = mlflow_store
    mlflow.set_tracking_uri(uri)
    called = []
    monkeypatch.setattr(mlflow, "set_tracking_uri", lambda u: called.append(u))
    cb = MLflowCallback(tracking_uri="")
    cb.on_train_begin({"params": {}})
    cb.on_train_end()
    run = mlflow.MlflowClient(uri).get_run(cb.run.info.run_id)
    assert called == [] and run.data.params == {} and cb.tracking_uri == ""


@pytest.fixture
def ionq_model():
    """A model over an initialized IonQ backend: its Cirq service holds the API key."""
    from orvessa.backends.cirq_ionq_adapter import CirqIonQBackend
    from orvessa.ml.quantum_trainer import QuantumModel

    backend = CirqIonQBackend(api_key="ionq-secret-key", target="simulator")
    asyncio.run(backend.initialize())
    return QuantumModel(2, 2, 2, backend, depth=1)


def test_saved_models_hold_no_ionq_key(ionq_model, mlflow_store, tmp_path):
    mlflow, uri = mlflow_store
    ModelCheckpoint(str(tmp_path / "ckpt.pkl"), monitor="loss").on_epoch_end(0, epoch_logs(0, ionq_model))
    cb = MLflowCallback(tracking_uri=uri, log_models=True)
    cb.on_train_begin()
    cb.on_train_end({"model": ionq_model})
    (artifact,) = glob.glob(str(tmp_path / "mlruns" / "**" / "model.pkl"), recursive=True)
    for path in (tmp_path / "ckpt.pkl", artifact):
        data = open(path, "rb").read()
        assert b"ionq-secret-key" not in data
        restored = pickle.loads(data)
        model = restored["model"] if isinstance(restored, dict) else restored
        np.testing.assert_array_equal(model.quantum_layer.parameters, ionq_model.quantum_layer.parameters)
        assert model.backend.api_key is None and not model.backend.is_available()
    assert ionq_model.backend.is_available()


def test_mlflow_argument_kinds():
    with pytest.raises(TypeError, match="'experiment_name'"):
        MLflowCallback(experiment_name=None)
    with pytest.raises(TypeError, match="'tracking_uri'"):
        MLflowCallback(tracking_uri=5)


@pytest.mark.parametrize(
    "uri, shown",
    [
        ("https://user:token@tracking.example:8443/api?x=1", "https://***@tracking.example:8443/api?x=1"),
        ("https://token@host", "https://***@host"),
        ("http://localhost:5000", "http://localhost:5000"),
        ("file:///tmp/mlruns", "file:///tmp/mlruns"),
    ],
)
def test_redact_url(uri, shown):
    from orvessa._redact import redact_url

    assert redact_url(uri) == shown


def test_mlflow_credentials_never_logged(logs):
    calls = []

    class Kit:
        """Records the kit calls without reaching a server."""

        def __getattr__(self, name):
            def call(*args, **kwargs):
                calls.append(name)
                return type("Run", (), {"info": type("Info", (), {"run_id": "abc"})()})()

            return call

    cb = MLflowCallback(tracking_uri="https://alice:s3cret-token@tracking.example")
    cb.mlflow_available, cb.mlflow = True, Kit()
    cb.on_train_begin()
    cb.on_train_end()
    text = "\n".join(logs.messages())
    assert "s3cret-token" not in text and "alice" not in text
    assert "MLflow tracking URI: https://***@tracking.example" in text
    assert calls == ["set_tracking_uri", "set_experiment", "start_run", "end_run"]


def test_mlflow_requests_are_bounded_unless_the_environment_says_otherwise(monkeypatch):
    from orvessa.ml.tracking._mlflow_settings import REQUEST_LIMITS

    MLflowCallback()
    assert {name: os.environ[name] for name in REQUEST_LIMITS} == REQUEST_LIMITS
    timeout, retries = (
        int(REQUEST_LIMITS[f"MLFLOW_HTTP_REQUEST_{name}"]) for name in ("TIMEOUT", "MAX_RETRIES")
    )
    assert retries == 1 and timeout * (1 + retries) <= 20  # one retry follows at once, without back-off
    monkeypatch.setenv("MLFLOW_HTTP_REQUEST_TIMEOUT", "60")
    MLflowCallback()
    assert os.environ["MLFLOW_HTTP_REQUEST_TIMEOUT"] == "60"


def test_mlflow_on_a_closed_port_fails_the_run_start(closed_port):
    import mlflow

    cb = MLflowCallback(tracking_uri=f"http://127.0.0.1:{closed_port}")
    try:
        with pytest.raises(mlflow.exceptions.MlflowException, match="Connection refused"):
            cb.on_train_begin()
    finally:
        mlflow.set_tracking_uri(None)
    assert cb.run is None


@pytest.mark.parametrize(
    "uri, shown",
    [
        ("https://alice:hunter two@tracking.example", "https://***@tracking.example"),
        ("https://alice:hunter\ttwo@tracking.example:8443/api", "https://***@tracking.example:8443/api"),
        ("https://alice:hunter\r\ntwo@tracking.example", "https://***@tracking.example"),
        ("https://alice@corp.example:hunter two@tracking.example", "https://***@tracking.example"),
        (
            "postgresql://ml@db.example/runs?password=hunter%20two",
            "postgresql://***@db.example/runs?password=***",
        ),
    ],
)
def test_mlflow_spaced_credentials_never_logged(logs, uri, shown):
    class Kit:
        def __getattr__(self, name):
            return lambda *args, **kwargs: type("Run", (), {"info": type("Info", (), {"run_id": "abc"})()})()

    cb = MLflowCallback(tracking_uri=uri)
    cb.mlflow_available, cb.mlflow = True, Kit()
    cb.on_train_begin()
    cb.on_train_end()
    assert f"MLflow tracking URI: {shown}" in logs.messages()
    assert not [line for line in logs.messages() if "hunter" in line or "two" in line]
    assert os.environ["MLFLOW_SUPPRESS_PRINTING_URL_TO_STDOUT"] == "true"


@pytest.mark.parametrize("where", ["argument", "environment"])
def test_mlflow_credentials_never_reach_the_console(mlflow_tracking, monkeypatch, capfd, where):
    import mlflow

    uri = f"http://alice:hunter two@{mlflow_tracking.url.split('//', 1)[1]}"
    if where == "environment":
        monkeypatch.setenv("MLFLOW_TRACKING_URI", uri)
    cb = MLflowCallback(tracking_uri=uri if where == "argument" else None, experiment_name=f"quiet-{where}")
    try:
        cb.on_train_begin({"params": {"epochs": 1}})
        cb.on_epoch_end(0, {"loss": 0.5})
        cb.on_train_end()
    finally:
        while mlflow.active_run() is not None:
            mlflow.end_run()
        mlflow.set_tracking_uri(None)
    out, err = capfd.readouterr()
    assert "hunter" not in out + err
    run = mlflow.MlflowClient(mlflow_tracking.url).get_run(cb.run.info.run_id)
    assert run.info.status == "FINISHED" and run.data.metrics == {"loss": 0.5}


# --- W&B ---------------------------------------------------------------------------------------------


def _read_wandb_records(root):
    """Reads the records of an offline W&B run file (LevelDB-style log of protobuf records)."""
    from wandb.proto import wandb_internal_pb2 as pb

    paths = glob.glob(os.path.join(root, "wandb", "offline-run-*", "*.wandb"))
    if not paths:
        return []
    (path,) = paths
    data = open(path, "rb").read()
    block, pos, pending, records = 32768, 7, b"", []
    while pos + 7 <= len(data):
        left = block - pos % block
        if left < 7:
            pos += left
            continue
        _, length, kind = struct.unpack("<IHB", data[pos : pos + 7])
        if length == 0 and kind == 0:
            pos += left
            continue
        payload = data[pos + 7 : pos + 7 + length]
        pos += 7 + length
        pending = payload if kind in (1, 2) else pending + payload
        if kind in (1, 4):
            record = pb.Record()
            record.ParseFromString(pending)
            records.append(record)
    return records


def wandb_records(root, timeout=60.0):
    """The run file's records once W&B's service process has written the closing "exit" record:
    it may still be writing when ``finish`` returns, so a loaded machine could see a partial file."""
    deadline = time.monotonic() + timeout
    while True:
        records = _read_wandb_records(root)
        done = any(r.WhichOneof("record_type") == "exit" for r in records)
        if done or time.monotonic() > deadline:
            return records
        time.sleep(0.05)


@pytest.fixture
def wandb_offline(tmp_path, monkeypatch):
    import wandb

    monkeypatch.setenv("WANDB_MODE", "offline")
    monkeypatch.setenv("WANDB_DIR", str(tmp_path))
    monkeypatch.setenv("WANDB_SILENT", "true")
    monkeypatch.setenv("WANDB_DISABLE_CODE", "true")
    yield wandb, tmp_path
    if wandb.run is not None:
        wandb.finish()


def test_wandb_offline_run(wandb_offline, logs):
    wandb, root = wandb_offline
    config = {"lr": 0.001, "n_qubits": 4}
    cb = WandBCallback("proj", name="run-a", config=config)
    cb.on_train_begin({"params": {"epochs": 10, "batch_size": 32, "learning_rate": 0.01, "n_qubits": 6}})
    assert dict(wandb.run.config) == {
        "lr": 0.001,
        "n_qubits": 6,
        "epochs": 10,
        "batch_size": 32,
        "learning_rate": 0.01,
    }
    cb.on_epoch_end(4, epoch_logs(4, val_loss=0.2))
    cb.on_epoch_end(5, {"loss": 0.5})
    cb.on_epoch_end(6, {"model": Model(), "note": "x"})
    cb.on_train_end()
    assert config == {"lr": 0.001, "n_qubits": 4}
    records = wandb_records(str(root))
    (run,) = [r.run for r in records if r.WhichOneof("record_type") == "run"]
    assert run.display_name == "run-a" and run.project == "proj"
    history = [
        {
            (i.key or "/".join(i.nested_key)): i.value_json
            for i in r.history.item
            if not (i.key or i.nested_key[0]).startswith("_")
        }
        for r in records
        if r.WhichOneof("record_type") == "history"
    ]
    assert history == [
        {
            "epoch": "4",
            "loss": "0.125",
            "gradient_norm": "0.03125",
            "lr": "0.01",
            "learning_rate": "0.01",
            "val_loss": "0.2",
        },
        {"loss": "0.5", "epoch": "5"},
    ]
    assert logs.messages(logging.INFO) == ["W&B run initialized: run-a", "W&B run finished"]


def test_wandb_calls_and_refusals(logs, monkeypatch):
    calls = []

    class Kit:
        run = type("Run", (), {"name": "stub"})()

        def init(self, **kwargs):
            calls.append(("init", list(kwargs), kwargs["config"]))

        def log(self, values):
            calls.append(("log", values))

        def finish(self):
            calls.append(("finish",))

    cb = WandBCallback("p", config={})
    cb.wandb = Kit()
    assert cb.config == {}
    cb.on_train_end()
    assert calls == [("finish",)] and logs.messages(logging.INFO) == ["W&B run finished"]
    cb.on_train_begin()
    assert calls[-1] == ("init", ["project", "entity", "name", "config"], {})
    with pytest.raises(TypeError):
        cb.on_train_begin({"params": None})
    assert len(calls) == 2
    with pytest.raises(TypeError, match="'project'"):
        WandBCallback(None)
    with pytest.raises(TypeError, match="'config'"):
        WandBCallback("p", config=[])
