"""The data front: sources, splitting, and refusal of anything that could run downloaded code."""

from __future__ import annotations

import sys
import types

import numpy as np
import pytest

from orvessa.data import Dataset, DatasetConfig, DatasetLoader, DatasetSource


def local(params: dict, **options) -> DatasetConfig:
    return DatasetConfig(name="toy", source=DatasetSource.LOCAL_FILES, source_params=params, **options)


def test_source_members_and_values():
    assert [member.name for member in DatasetSource] == ["KERAS", "HUGGINGFACE", "BACKEND_API", "LOCAL_FILES"]
    assert DatasetSource.LOCAL_FILES.value == "local_files"


def test_config_rejects_wrong_kinds():
    with pytest.raises(TypeError, match="DatasetSource"):
        DatasetConfig(name="x", source="local")
    with pytest.raises(TypeError, match="source_params"):
        DatasetConfig(name="x", source=DatasetSource.LOCAL_FILES, source_params=None)
    with pytest.raises(ValueError, match="test_size"):
        DatasetConfig(name="x", source=DatasetSource.LOCAL_FILES, test_size=1.0)


def test_npz_with_named_splits(tmp_path):
    path = tmp_path / "data.npz"
    np.savez(path, x_train=np.ones((6, 2)), y_train=np.arange(6), x_test=np.zeros((2, 2)), y_test=[0, 1])
    dataset = DatasetLoader.load(local({"path": str(path)}))
    assert isinstance(dataset, Dataset)
    assert dataset.x_train.shape == (6, 2) and dataset.y_train.shape == (6,)
    assert dataset.x_test.shape == (2, 2) and dataset.source is DatasetSource.LOCAL_FILES
    assert dataset.name == "toy"


def test_split_is_reproducible_and_disjoint(tmp_path):
    path = tmp_path / "xy.npz"
    np.savez(path, x=np.arange(20.0).reshape(10, 2), y=np.arange(10))
    first = DatasetLoader.load(local({"path": str(path)}, test_size=0.3, seed=7))
    again = DatasetLoader.load(local({"path": str(path)}, test_size=0.3, seed=7))
    assert len(first.y_test) == 3 and len(first.y_train) == 7
    np.testing.assert_array_equal(first.y_test, again.y_test)
    assert set(first.y_train) | set(first.y_test) == set(range(10))
    # Rows stay paired with their labels.
    np.testing.assert_array_equal(first.x_train[:, 0], first.y_train * 2.0)


def test_npy_pair_and_max_samples(tmp_path):
    np.save(tmp_path / "x.npy", np.ones((5, 3)))
    np.save(tmp_path / "y.npy", np.arange(5))
    params = {"x_path": str(tmp_path / "x.npy"), "y_path": str(tmp_path / "y.npy")}
    dataset = DatasetLoader.load(local(params, max_samples=2))
    assert dataset.x_train.shape == (2, 3)
    np.testing.assert_array_equal(dataset.y_train, [0, 1])


def test_csv_with_header_and_named_target(tmp_path):
    path = tmp_path / "table.csv"
    path.write_text("a,label,b\n1,0,2\n3,1,4\n")
    dataset = DatasetLoader.load(local({"path": str(path), "target_column": "label"}))
    np.testing.assert_array_equal(dataset.x_train, [[1.0, 2.0], [3.0, 4.0]])
    np.testing.assert_array_equal(dataset.y_train, [0.0, 1.0])


def test_pickled_arrays_are_refused(tmp_path):
    path = tmp_path / "objects.npz"
    np.savez(path, x=np.array([{"a": 1}, None], dtype=object), y=np.arange(2))
    with pytest.raises(ValueError, match="allow_pickle"):
        DatasetLoader.load(local({"path": str(path)}))


@pytest.mark.parametrize(
    "params, message",
    [
        ({}, "x_path"),
        ({"path": "data.parquet"}, "Unsupported local data file"),
    ],
)
def test_local_setting_errors(params, message):
    with pytest.raises(ValueError, match=message):
        DatasetLoader.load(local(params))


def test_inputs_and_targets_must_pair(tmp_path):
    path = tmp_path / "bad.npz"
    np.savez(path, x=np.ones((3, 2)), y=np.arange(4))
    with pytest.raises(ValueError, match="differ in length"):
        DatasetLoader.load(local({"path": str(path)}))


def test_load_requires_a_config():
    with pytest.raises(TypeError, match="config"):
        DatasetLoader.load({"name": "x"})


def test_backend_api_downloads_through_the_service_client(monkeypatch):
    calls: list = []

    class FakeClient:
        def download_dataset_data(self, dataset_id, split="train", format="numpy"):
            calls.append((dataset_id, split, format))
            size = 4 if split == "train" else 2
            return np.ones((size, 3)), np.zeros(size)

        def close(self):
            calls.append("closed")

    def create_backend_client(**kwargs):
        calls.append(kwargs)
        return FakeClient()

    fake = types.ModuleType("orvessa.data.backend_client")
    fake.create_backend_client = create_backend_client
    monkeypatch.setitem(sys.modules, "orvessa.data.backend_client", fake)
    config = DatasetConfig(
        name="iris",
        source=DatasetSource.BACKEND_API,
        source_params={"base_url": "http://127.0.0.1:9", "api_key": "k", "test_split": "test"},
    )
    dataset = DatasetLoader.load(config)
    assert calls == [
        {"base_url": "http://127.0.0.1:9", "api_key": "k"},
        ("iris", "train", "numpy"),
        ("iris", "test", "numpy"),
        "closed",
    ]
    assert dataset.x_train.shape == (4, 3) and dataset.x_test.shape == (2, 3)


@pytest.mark.parametrize("password", ["hunter2", "hunter two", "hunter\ntwo"])
def test_config_text_form_hides_keys_tokens_and_address_credentials(password):
    params = {
        "base_url": f"http://bob:{password}@svc.example/api",
        "api_key": "k3y-hunter",
        "jwt_token": "tok-hunter",
        "token": "hf_hunter",
        "split": "train",
    }
    config = DatasetConfig(name="iris", source=DatasetSource.BACKEND_API, source_params=dict(params))
    shown = repr(config)
    assert "hunter" not in shown and str(config) == shown
    assert shown == (
        "DatasetConfig(name='iris', source=<DatasetSource.BACKEND_API: 'backend_api'>, source_params="
        "{'base_url': 'http://***@svc.example/api', 'api_key': '***', 'jwt_token': '***', 'token': '***', "
        "'split': 'train'}, test_size=0.0, max_samples=None, seed=None)"
    )
    assert config.source_params == params


class FakeSplit:
    def __init__(self, columns: dict):
        self._columns = columns
        self.column_names = list(columns)

    def __getitem__(self, name):
        return self._columns[name]


def fake_datasets_module(monkeypatch, with_switch: bool = True) -> list:
    calls: list = []
    if with_switch:

        def load_dataset(path, name=None, split=None, trust_remote_code=None, **kwargs):
            calls.append(
                {"path": path, "name": name, "split": split, "trust_remote_code": trust_remote_code, **kwargs}
            )
            return FakeSplit({"f1": [0.1, 0.2], "f2": [0.3, 0.4], "label": [0, 1]})
    else:

        def load_dataset(path, name=None, split=None, **kwargs):
            calls.append({"path": path, "name": name, "split": split, **kwargs})
            return FakeSplit({"f1": [0.1, 0.2], "f2": [0.3, 0.4], "label": [0, 1]})

    module = types.ModuleType("datasets")
    module.load_dataset = load_dataset
    monkeypatch.setitem(sys.modules, "datasets", module)
    return calls


def hub(params: dict) -> DatasetConfig:
    return DatasetConfig(name="owner/set", source=DatasetSource.HUGGINGFACE, source_params=params)


def test_hub_loading_switches_remote_code_off(monkeypatch):
    calls = fake_datasets_module(monkeypatch)
    dataset = DatasetLoader.load(hub({"subset": "small", "revision": "abc123"}))
    assert calls == [
        {
            "path": "owner/set",
            "name": "small",
            "split": "train",
            "trust_remote_code": False,
            "revision": "abc123",
        }
    ]
    np.testing.assert_allclose(dataset.x_train, [[0.1, 0.3], [0.2, 0.4]])
    np.testing.assert_array_equal(dataset.y_train, [0, 1])


def test_hub_loader_without_the_switch_gets_none(monkeypatch):
    calls = fake_datasets_module(monkeypatch, with_switch=False)
    DatasetLoader.load(hub({"feature_columns": ["f2"]}))
    assert "trust_remote_code" not in calls[0]


def test_hub_refuses_remote_code(monkeypatch):
    calls = fake_datasets_module(monkeypatch)
    with pytest.raises(ValueError, match="never runs its code"):
        DatasetLoader.load(hub({"trust_remote_code": True}))
    assert calls == []


def test_hub_without_library_is_an_import_error(monkeypatch):
    monkeypatch.setitem(sys.modules, "datasets", None)
    with pytest.raises(ImportError, match="pip install datasets"):
        DatasetLoader.load(hub({}))


def test_keras_names_and_missing_kit(monkeypatch):
    with pytest.raises(ValueError, match="Unknown Keras data set"):
        DatasetLoader.load(DatasetConfig(name="os", source=DatasetSource.KERAS))
    for name in ("keras", "keras.datasets", "keras.datasets.mnist"):  # loaded ones are found first
        monkeypatch.setitem(sys.modules, name, None)
    with pytest.raises(ImportError, match="pip install keras"):
        DatasetLoader.load(DatasetConfig(name="mnist", source=DatasetSource.KERAS))


def test_keras_loader_arrays(monkeypatch):
    mnist = types.ModuleType("keras.datasets.mnist")
    mnist.load_data = lambda: ((np.ones((3, 2, 2)), np.arange(3)), (np.zeros((1, 2, 2)), np.arange(1)))
    monkeypatch.setitem(sys.modules, "keras", types.ModuleType("keras"))
    monkeypatch.setitem(sys.modules, "keras.datasets", types.ModuleType("keras.datasets"))
    monkeypatch.setitem(sys.modules, "keras.datasets.mnist", mnist)
    dataset = DatasetLoader.load(DatasetConfig(name="mnist", source=DatasetSource.KERAS))
    assert dataset.x_train.shape == (3, 2, 2) and dataset.x_test.shape == (1, 2, 2)
