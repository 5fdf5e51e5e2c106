"""Data-set records and the loader behind the package's data front.

Four sources: local array files, the dataset service, the Keras built-in data sets and the Hugging
Face Hub. Every source yields plain NumPy arrays; nothing downloaded is ever run: array files are
read with pickled objects refused, and Hub data sets are loaded with remote code switched off.
"""

from __future__ import annotations

import csv
import importlib
import inspect
import logging
from dataclasses import dataclass, field
from enum import Enum
from pathlib import Path
from typing import Any

import numpy as np

from .._checks import checked
from .._redact import redacted_params

logger = logging.getLogger(__name__)

__all__ = ["Dataset", "DatasetConfig", "DatasetLoader", "DatasetSource"]

# Keras data sets stored as plain arrays. Other names would reach arbitrary attributes of
# keras.datasets, and the CIFAR loaders unpickle what they download.
KERAS_DATASETS = ("boston_housing", "california_housing", "fashion_mnist", "mnist")


class DatasetSource(Enum):
    """Where a data set comes from."""

    KERAS = "keras"
    HUGGINGFACE = "huggingface"
    BACKEND_API = "backend_api"
    LOCAL_FILES = "local_files"


@dataclass
class DatasetConfig:
    """What to load: a name, a source and the source's own settings.

    ``test_size`` (a fraction in [0, 1)) splits a test part off a source that delivers none, with
    the private generator seeded by ``seed``; ``max_samples`` keeps the first samples only.
    """

    name: str | None
    source: DatasetSource
    source_params: dict[str, Any] = field(default_factory=dict)
    test_size: float = 0.0
    max_samples: int | None = None
    seed: int | None = None

    def __post_init__(self) -> None:
        if not isinstance(self.source, DatasetSource):
            raise TypeError(f"source must be a DatasetSource member, got {type(self.source).__name__}")
        if type(self.source_params) is not dict:
            raise TypeError(f"source_params must be a dict, got {type(self.source_params).__name__}")
        if not 0.0 <= float(self.test_size) < 1.0:
            raise ValueError(f"test_size must lie in [0, 1), got {self.test_size}")

    def __repr__(self) -> str:
        # The source's settings may hold an API key, a token or an address with a password.
        return (
            f"DatasetConfig(name={self.name!r}, source={self.source!r}, "
            f"source_params={redacted_params(self.source_params)!r}, test_size={self.test_size!r}, "
            f"max_samples={self.max_samples!r}, seed={self.seed!r})"
        )


@dataclass
class Dataset:
    """A loaded data set: training arrays, optional test arrays, and where they came from."""

    x_train: np.ndarray
    y_train: np.ndarray
    x_test: np.ndarray | None = None
    y_test: np.ndarray | None = None
    name: str | None = None
    source: DatasetSource | None = None
    metadata: dict[str, Any] = field(default_factory=dict)

    @property
    def n_samples(self) -> int:
        return int(len(self.x_train))


class DatasetLoader:
    """Loads a ``DatasetConfig`` into a ``Dataset``; ``load`` is called on the class itself."""

    @classmethod
    @checked(config=DatasetConfig)
    def load(cls, config: DatasetConfig) -> Dataset:
        readers = {
            DatasetSource.LOCAL_FILES: _load_local,
            DatasetSource.BACKEND_API: _load_backend_api,
            DatasetSource.KERAS: _load_keras,
            DatasetSource.HUGGINGFACE: _load_huggingface,
        }
        x_train, y_train, x_test, y_test, metadata = readers[config.source](config)
        x_train, y_train = _paired(x_train, y_train, "training")
        if x_test is not None:
            x_test, y_test = _paired(x_test, y_test, "test")
        if x_test is None and config.test_size > 0.0:
            x_train, y_train, x_test, y_test = _split(x_train, y_train, config.test_size, config.seed)
        if config.max_samples is not None:
            limit = max(int(config.max_samples), 0)
            x_train, y_train = x_train[:limit], y_train[:limit]
        dataset = Dataset(x_train, y_train, x_test, y_test, config.name, config.source, metadata)
        logger.info(
            f"Loaded {dataset.n_samples} training samples of '{config.name}' from {config.source.value}"
        )
        return dataset


def _paired(x: Any, y: Any, part: str) -> tuple[np.ndarray, np.ndarray]:
    x_array, y_array = np.asarray(x), np.asarray(y)
    if x_array.ndim == 0 or y_array.ndim == 0 or len(x_array) != len(y_array):
        raise ValueError(
            f"The {part} inputs and targets differ in length: {x_array.shape} vs {y_array.shape}"
        )
    return x_array, y_array


def _split(
    x: np.ndarray, y: np.ndarray, test_size: float, seed: int | None
) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    order = np.random.default_rng(seed).permutation(len(x))
    n_test = int(round(len(x) * test_size))
    test, train = order[:n_test], order[n_test:]
    return x[train], y[train], x[test], y[test]


def _param(config: DatasetConfig, key: str, default: Any = None) -> Any:
    return config.source_params.get(key, default)


# Local array files


def _load_local(config: DatasetConfig) -> tuple:
    """``path`` (.npz, .npy pair or .csv) or ``x_path`` and ``y_path`` (.npy or .csv each)."""
    path = _param(config, "path")
    if path is not None:
        path = Path(path)
        suffix = path.suffix.lower()
        if suffix == ".npz":
            return _load_npz(path)
        if suffix == ".csv":
            x, y = _load_csv(path, _param(config, "target_column", -1))
            return x, y, None, None, {"path": str(path)}
        raise ValueError(f"Unsupported local data file: {path} (use .npz, .csv, or x_path/y_path)")
    x_path, y_path = _param(config, "x_path"), _param(config, "y_path")
    if x_path is None or y_path is None:
        raise ValueError("Local data sets need 'path', or both 'x_path' and 'y_path', in source_params")
    x, y = _load_array(Path(x_path)), _load_array(Path(y_path))
    return x, y, None, None, {"x_path": str(x_path), "y_path": str(y_path)}


def _load_npz(path: Path) -> tuple:
    # Pickled objects in an archive could run code when read; plain arrays only.
    with np.load(path, allow_pickle=False) as archive:
        names = set(archive.files)
        if {"x_train", "y_train"} <= names:
            x_test = archive["x_test"] if "x_test" in names else None
            y_test = archive["y_test"] if "y_test" in names else None
            return archive["x_train"], archive["y_train"], x_test, y_test, {"path": str(path)}
        if {"x", "y"} <= names:
            return archive["x"], archive["y"], None, None, {"path": str(path)}
    raise ValueError(f"{path} holds neither x_train/y_train nor x/y arrays (found: {sorted(names)})")


def _load_array(path: Path) -> np.ndarray:
    if path.suffix.lower() == ".csv":
        return np.loadtxt(path, delimiter=",", ndmin=1)
    return np.load(path, allow_pickle=False)


def _load_csv(path: Path, target_column: int | str) -> tuple[np.ndarray, np.ndarray]:
    """Numeric CSV; a header row is detected and lets the target column be named."""
    with open(path, newline="") as handle:
        rows = [row for row in csv.reader(handle) if row]
    if not rows:
        raise ValueError(f"{path} is empty")
    header: list[str] | None = None
    try:
        [float(cell) for cell in rows[0]]
    except ValueError:
        header, rows = rows[0], rows[1:]
    table = np.asarray(rows, dtype=float)
    if table.ndim != 2 or table.shape[1] < 2:
        raise ValueError(f"{path} needs at least one feature column and one target column")
    if isinstance(target_column, str):
        if header is None or target_column not in header:
            raise ValueError(f"Target column '{target_column}' not found in {path}")
        column = header.index(target_column)
    else:
        column = int(target_column) % table.shape[1]
    return np.delete(table, column, axis=1), table[:, column]


# Dataset service


def _load_backend_api(config: DatasetConfig) -> tuple:
    """Downloads the splits through the dataset service client (``dataset_id`` defaults to the name)."""
    from .backend_client import create_backend_client

    dataset_id = _param(config, "dataset_id", config.name)
    if not dataset_id:
        raise ValueError("The dataset service needs a dataset name or 'dataset_id' in source_params")
    client_args = {
        key: config.source_params[key]
        for key in ("base_url", "api_key", "jwt_token")
        if key in config.source_params
    }
    data_format = _param(config, "format", "numpy")
    client = create_backend_client(**client_args)
    try:
        x_train, y_train = client.download_dataset_data(
            dataset_id, split=_param(config, "split", "train"), format=data_format
        )
        x_test = y_test = None
        test_split = _param(config, "test_split")
        if test_split:
            x_test, y_test = client.download_dataset_data(dataset_id, split=test_split, format=data_format)
    finally:
        client.close()
    return x_train, y_train, x_test, y_test, {"dataset_id": dataset_id}


# Keras built-in data sets


def _load_keras(config: DatasetConfig) -> tuple:
    name = config.name
    if name not in KERAS_DATASETS:
        raise ValueError(f"Unknown Keras data set: {name}. Available: {list(KERAS_DATASETS)}")
    try:
        # The package first: a cached submodule would otherwise be found even when Keras is hidden.
        importlib.import_module("keras")
        module = importlib.import_module(f"keras.datasets.{name}")
    except ImportError as error:
        raise ImportError(
            "Keras is required for the keras data source. Install it with: pip install keras"
        ) from error
    (x_train, y_train), (x_test, y_test) = module.load_data()
    return x_train, y_train, x_test, y_test, {}


# Hugging Face Hub


def _load_huggingface(config: DatasetConfig) -> tuple:
    """A Hub data set by name, with remote code refused, turned into feature and label arrays.

    ``feature_columns`` (default: every column but the label) and ``label_column`` (default
    "label") pick the columns; ``split`` and ``test_split`` (default "train", none) the splits;
    ``subset``, ``revision`` and ``data_files`` are handed to the Hub loader.
    """
    params = config.source_params
    if params.get("trust_remote_code"):
        raise ValueError("Loading a Hub data set never runs its code: trust_remote_code is not allowed")
    if not config.name:
        raise ValueError("A Hub data set needs a name")
    try:
        datasets = importlib.import_module("datasets")
    except ImportError as error:
        raise ImportError(
            "The datasets library is required for the huggingface data source. "
            "Install it with: pip install datasets"
        ) from error
    load = datasets.load_dataset
    options: dict[str, Any] = {
        key: params[key] for key in ("revision", "data_files") if params.get(key) is not None
    }
    # Releases that still run data-set scripts take this switch; later ones cannot run them at all.
    if "trust_remote_code" in inspect.signature(load).parameters:
        options["trust_remote_code"] = False
    args = [config.name] + ([params["subset"]] if params.get("subset") else [])
    label_column = params.get("label_column", "label")
    feature_columns = params.get("feature_columns")
    x_train, y_train = _hub_split(
        load(*args, split=params.get("split", "train"), **options), feature_columns, label_column
    )
    x_test = y_test = None
    if params.get("test_split"):
        x_test, y_test = _hub_split(
            load(*args, split=params["test_split"], **options), feature_columns, label_column
        )
    return x_train, y_train, x_test, y_test, {"hub_name": config.name}


def _hub_split(split: Any, feature_columns: list[str] | None, label_column: str) -> tuple:
    columns = list(split.column_names)
    if label_column not in columns:
        raise ValueError(f"Label column '{label_column}' not in the data set's columns {columns}")
    features = feature_columns or [name for name in columns if name != label_column]
    missing = [name for name in features if name not in columns]
    if missing:
        raise ValueError(f"Feature columns {missing} not in the data set's columns {columns}")
    arrays = [np.asarray(split[name], dtype=float) for name in features]
    # One column of vectors stays as it is; several scalar columns become one feature axis.
    x = arrays[0] if len(arrays) == 1 else np.column_stack(arrays)
    return x, np.asarray(split[label_column])
