"""Feature scaling for quantum machine learning (``QuantumPreprocessor``) and splitting of labelled
data into subsets, folds and time windows (``DataSplitter``).

Every operation is vectorised NumPy and returns new arrays. Percentiles interpolate linearly
between the sorted values; standard deviations are population ones. Shuffles draw from a Mersenne
Twister (``numpy.random.RandomState``) created from the splitter's seed at each call, so repeated
calls give the same subsets.

Stratified splitting shuffles each class with the call's generator and interleaves the classes
evenly, so every subset holds each class within one sample of its share; it needs ``shuffle``
(without it the subsets keep the input order). A ``split_ratio`` whose last key names none of
"train", "val" and "test" leaves the samples after the named splits in no subset.
"""

from __future__ import annotations

import logging
from enum import Enum
from typing import Any, Optional, Union

import numpy as np

from orvessa._checks import as_float, checked, type_error

logger = logging.getLogger(__name__)

__all__ = ["NormalizationMethod", "QuantumPreprocessor", "DataSplitter"]

_NEEDS_FIT = ("minmax", "zscore", "robust")
_SPLITS = ("train", "val", "test")


class NormalizationMethod(Enum):
    MINMAX = "minmax"
    ZSCORE = "zscore"
    L1 = "l1"
    L2 = "l2"
    ROBUST = "robust"


def _method(value: Any, name: str) -> NormalizationMethod:
    if isinstance(value, NormalizationMethod):
        return value
    if type(value) is not str:
        raise type_error(name, "str or NormalizationMethod", value)
    return NormalizationMethod(value)


def _feature_range(value: Any, name: str) -> tuple[float, float]:
    try:
        low, high = value
    except (TypeError, ValueError):
        raise TypeError(f"Argument '{name}' must be a pair of numbers, got {value!r}") from None
    return as_float(low, name), as_float(high, name)


def _guarded(values: np.ndarray) -> np.ndarray:
    """Column statistics used as divisors: an entry of exactly 0 becomes 1."""
    return np.where(values == 0, 1.0, values)


def _array(data: Any) -> np.ndarray:
    return data if isinstance(data, np.ndarray) else np.asarray(data)


class QuantumPreprocessor:
    """Learns per-feature statistics (``fit``) and maps data with them (``transform``)."""

    @checked(clip_outliers=bool, outlier_std=float)
    def __init__(
        self,
        method: Union[str, NormalizationMethod] = "minmax",
        feature_range: tuple[float, float] = (0.0, 1.0),
        clip_outliers: bool = False,
        outlier_std: float = 3.0,
    ) -> None:
        self.method = _method(method, "method")
        self.feature_range = _feature_range(feature_range, "feature_range")
        self.clip_outliers = clip_outliers
        self.outlier_std = outlier_std
        self._fitted = False
        self._params: dict[str, np.ndarray] = {}
        logger.info(
            f"Initialized QuantumPreprocessor: {self.method.value}, range={self.feature_range}, "
            f"clip_outliers={self.clip_outliers}"
        )

    def fit(self, data: Any) -> QuantumPreprocessor:
        data = _array(data)
        if data.ndim != 2:
            raise ValueError(f"Data must be 2D, got shape {data.shape}")
        if len(data) == 0:
            raise ValueError("Data must hold at least one sample to fit")
        method = self.method
        if method is NormalizationMethod.MINMAX:
            low, high = data.min(axis=0), data.max(axis=0)
            self._params.update(min=low, max=high, range=_guarded(high - low))
        elif method is NormalizationMethod.ZSCORE:
            self._params.update(mean=data.mean(axis=0), std=_guarded(data.std(axis=0)))
        elif method is NormalizationMethod.ROBUST:
            q25, q50, q75 = np.percentile(data, [25, 50, 75], axis=0)
            self._params.update(median=q50, iqr=_guarded(q75 - q25))
        self._fitted = True
        logger.info(f"Fitted preprocessor on data with shape {data.shape}")
        return self

    def transform(self, data: Any) -> np.ndarray:
        method = self.method
        value = getattr(method, "value", None)
        if not self._fitted and value in _NEEDS_FIT:
            raise RuntimeError("Preprocessor must be fitted before transform")
        data = _array(data)
        if data.ndim != 2:
            raise ValueError(f"Data must be 2D, got shape {data.shape}")
        if value in _NEEDS_FIT:
            fitted = len(next(iter(self._fitted_entries().values())))
            if data.shape[1] != fitted:
                raise ValueError(
                    f"Data has {data.shape[1]} features; the preprocessor was fitted on {fitted}"
                )
        if self.clip_outliers:
            data = self._clip_outliers(data)
        mappings = {
            NormalizationMethod.MINMAX: self._normalize_minmax,
            NormalizationMethod.ZSCORE: self._normalize_zscore,
            NormalizationMethod.L1: self._normalize_l1,
            NormalizationMethod.L2: self._normalize_l2,
            NormalizationMethod.ROBUST: self._normalize_robust,
        }
        if not isinstance(method, NormalizationMethod) or method not in mappings:
            raise ValueError(f"Unsupported method: {method}")
        return mappings[method](data)

    def _fitted_entries(self) -> dict[str, np.ndarray]:
        keys = {"minmax": ("min", "max", "range"), "zscore": ("mean", "std"), "robust": ("median", "iqr")}
        return {key: self._params[key] for key in keys[self.method.value]}

    def fit_transform(self, data: Any) -> np.ndarray:
        return self.fit(data).transform(data)

    def _normalize_minmax(self, data: np.ndarray) -> np.ndarray:
        low, high = self.feature_range
        return (data - self._params["min"]) / self._params["range"] * (high - low) + low

    def _normalize_zscore(self, data: np.ndarray) -> np.ndarray:
        return (data - self._params["mean"]) / self._params["std"]

    def _normalize_l1(self, data: np.ndarray) -> np.ndarray:
        return data / _guarded(np.abs(data).sum(axis=1))[:, None]

    def _normalize_l2(self, data: np.ndarray) -> np.ndarray:
        return data / _guarded(np.sqrt((data * data).sum(axis=1)))[:, None]

    def _normalize_robust(self, data: np.ndarray) -> np.ndarray:
        return (data - self._params["median"]) / self._params["iqr"]

    def _clip_outliers(self, data: np.ndarray) -> np.ndarray:
        if self.method is NormalizationMethod.ZSCORE:
            centre = self._params["mean"] if "mean" in self._params else data.mean(axis=0)
            spread = self._params["std"] if "std" in self._params else data.std(axis=0)
            lower, upper = centre - self.outlier_std * spread, centre + self.outlier_std * spread
        else:
            lower, upper = np.percentile(data, [1, 99], axis=0)
        return np.minimum(upper, np.maximum(data, lower))

    @staticmethod
    def standardize(data: Any) -> np.ndarray:
        data = _array(data)
        return (data - data.mean(axis=0)) / _guarded(data.std(axis=0))

    @staticmethod
    @checked(method=str)
    def normalize(
        data: Any, method: str = "minmax", feature_range: tuple[float, float] = (0.0, 1.0)
    ) -> np.ndarray:
        return QuantumPreprocessor(method, feature_range).fit_transform(data)

    @staticmethod
    def reduce_dimensions(data: Any, target_dim: int, method: str = "pca") -> Any:
        from orvessa.data.adapters import DimensionReducer

        return DimensionReducer(method=method, target_dim=target_dim).fit_transform(data)

    @staticmethod
    def validate_for_quantum(data: Any, n_qubits: int, encoding: str = "amplitude") -> tuple[bool, str]:
        from orvessa.data.adapters import QuantumDataAdapter

        result = QuantumDataAdapter(n_qubits=n_qubits, encoding=encoding).validate(data)
        if not isinstance(result, tuple) or len(result) != 2:
            raise TypeError(f"the adapter's validate must return an (is_valid, message) pair, got {result!r}")
        return result


def _ratio_text(split_ratio: dict) -> str:
    return "{" + ", ".join(f"{name!r}: {float(ratio)!r}" for name, ratio in split_ratio.items()) + "}"


def _take(data: Any, positions: Any) -> Any:
    """Rows (first-axis entries) of an array at positions or in a range."""
    return _array(data)[positions]


def _class_counts(group_sizes: list[int], class_sizes: list[int]) -> list[list[int]]:
    """How many entries of each class each group gets: the share size x count / total rounded
    down or up, so that every group and every class keeps its exact total (a controlled rounding,
    found as a flow of the remaining units through the cells whose share is fractional)."""
    total = sum(class_sizes)
    exact = [[size * count for count in class_sizes] for size in group_sizes]  # shares x total
    counts = [[cell // total for cell in row] for row in exact]
    row_left = [size - sum(row) for size, row in zip(group_sizes, counts, strict=True)]
    column_left = [count - sum(row[j] for row in counts) for j, count in enumerate(class_sizes)]
    open_cells = [[j for j, cell in enumerate(row) if cell % total] for row in exact]
    # Augmenting paths: group -> class along an open cell not yet used, class -> group back along
    # a used one, until every group has its units; the shares form a fractional solution, so
    # integral ones exist.
    used = [set() for _ in group_sizes]
    while True:
        sources = [i for i, left in enumerate(row_left) if left > 0]
        if not sources:
            return counts
        parent: dict[tuple[str, int], tuple[str, int] | None] = {("group", i): None for i in sources}
        frontier = [("group", i) for i in sources]
        end = None
        while frontier and end is None:
            following = []
            for side, k in frontier:
                if side == "group":
                    steps = [("class", j) for j in open_cells[k] if j not in used[k]]
                else:
                    steps = [("group", i) for i in range(len(group_sizes)) if k in used[i]]
                for step in steps:
                    if step not in parent:
                        parent[step] = (side, k)
                        if step[0] == "class" and column_left[step[1]] > 0:
                            end = step
                            break
                        following.append(step)
                if end is not None:
                    break
            frontier = following
        if end is None:
            raise RuntimeError("no controlled rounding of the class shares")  # cannot happen
        column_left[end[1]] -= 1
        node = end
        while parent[node] is not None:
            previous = parent[node]
            if node[0] == "class":
                used[previous[1]].add(node[1])
                counts[previous[1]][node[1]] += 1
            else:
                used[node[1]].discard(previous[1])
                counts[node[1]][previous[1]] -= 1
            node = previous
        row_left[node[1]] -= 1


class DataSplitter:
    """Splits labelled data into named subsets, folds or expanding time windows."""

    @checked(split_ratio=(dict, None), shuffle=bool, random_seed=int, stratify=bool)
    def __init__(
        self,
        split_ratio: Optional[dict[str, float]] = None,
        shuffle: bool = True,
        random_seed: int = 42,
        stratify: bool = False,
    ) -> None:
        self.split_ratio = split_ratio if split_ratio else {"train": 0.7, "val": 0.15, "test": 0.15}
        self.shuffle = shuffle
        self.random_seed = random_seed
        self.stratify = stratify
        total = 0
        for ratio in self.split_ratio.values():
            total = total + ratio
        if not 0.99 <= total <= 1.01:
            raise ValueError(f"Split ratios must sum to 1.0, got {float(total)!r}")
        logger.info(
            f"Initialized DataSplitter: {_ratio_text(self.split_ratio)}, shuffle={self.shuffle}, "
            f"stratify={self.stratify}"
        )

    def split(self, x_data: Any, y_data: Any) -> dict[str, tuple[Any, Any]]:
        n_samples = len(x_data)
        if len(y_data) != n_samples:
            raise ValueError(f"x_data and y_data must have same length: {n_samples} vs {len(y_data)}")
        indices = np.arange(n_samples)
        if self.shuffle:
            rng = np.random.RandomState(self.random_seed)
            if self.stratify:
                indices = self._stratified_shuffle(y_data, rng)
            else:
                rng.shuffle(indices)
        result = {}
        for name, start, stop in self._bounds(n_samples):
            chosen = indices[start:stop]
            result[name] = (_take(x_data, chosen), _take(y_data, chosen))
        parts = ", ".join(f"{name}={len(x)}" for name, (x, _) in result.items())
        logger.info(f"Split {n_samples} samples into: {parts}")
        return result

    def _bounds(self, n_samples: int) -> list[tuple[str, int, int]]:
        """(name, start, stop) of each subset in the index array, in subset order: each takes its
        truncated share, the last key of ``split_ratio`` all the samples left."""
        names = list(self.split_ratio)
        bounds = []
        current = 0
        for name in _SPLITS:
            if name not in self.split_ratio:
                continue
            size = n_samples - current if name == names[-1] else int(n_samples * self.split_ratio[name])
            bounds.append((name, current, current + size))
            current += size
        return bounds

    def _stratified_shuffle(self, y_data: Any, rng: np.random.RandomState) -> np.ndarray:
        """Each class's positions shuffled (classes in ascending order), then dealt out so that
        every subset ``split`` cuts holds each class within one sample of its share, and the
        classes interleaved evenly inside each subset: an entry of rank r among n entries of its
        class sorts by (r + 0.5) / n, ties in class order."""
        labels = _array(y_data)
        blocks = []
        for label in np.unique(labels):
            block = np.nonzero(labels == label)[0]
            rng.shuffle(block)
            blocks.append(block)
        if not blocks:
            raise ValueError("Cannot stratify a data set without samples")
        class_sizes = [len(block) for block in blocks]
        counts = _class_counts(self._group_sizes(sum(class_sizes), len(labels)), class_sizes)
        taken = [0] * len(blocks)
        order = []
        for row in counts:
            parts, keys = [], []
            for j, count in enumerate(row):
                if count:
                    parts.append(blocks[j][taken[j] : taken[j] + count])
                    keys.append((np.arange(count) + 0.5) / count)
                    taken[j] += count
            if parts:
                order.append(np.concatenate(parts)[np.argsort(np.concatenate(keys), kind="stable")])
        return np.concatenate(order)

    def _group_sizes(self, n_entries: int, n_samples: int) -> list[int]:
        """Sizes of the consecutive ranges ``split`` cuts (and of the samples after them); one
        range when the cuts do not tile the index array (ratios below zero, labels with several
        entries per sample)."""
        if n_entries != n_samples:
            return [n_entries]
        sizes, current = [], 0
        for _, start, stop in self._bounds(n_samples):
            first, last, _ = slice(start, stop).indices(n_samples)
            if first != current or last < first:
                return [n_entries]
            sizes.append(last - first)
            current = last
        return [size for size in [*sizes, n_entries - current] if size] or [n_entries]

    @staticmethod
    def train_val_test_split(
        x_data: Any,
        y_data: Any,
        split_ratio: Optional[dict[str, float]] = None,
        shuffle: bool = True,
        random_seed: int = 42,
    ) -> dict[str, tuple[Any, Any]]:
        return DataSplitter(split_ratio, shuffle, random_seed).split(x_data, y_data)

    @staticmethod
    @checked(n_splits=int, shuffle=bool, random_seed=int)
    def k_fold_split(
        x_data: Any, y_data: Any, n_splits: int = 5, shuffle: bool = True, random_seed: int = 42
    ) -> list[tuple[tuple[Any, Any], tuple[Any, Any]]]:
        n_samples = len(x_data)
        indices = np.arange(n_samples)
        if shuffle:
            np.random.RandomState(random_seed).shuffle(indices)
        fold_size = n_samples // n_splits
        folds = []
        for i in range(n_splits):
            start = i * fold_size
            end = start + fold_size if i < n_splits - 1 else n_samples
            validation = indices[start:end]
            training = np.concatenate([indices[:start], indices[end:]])
            folds.append(
                (
                    (_take(x_data, training), _take(y_data, training)),
                    (_take(x_data, validation), _take(y_data, validation)),
                )
            )
        logger.info(f"Created {n_splits}-fold split with ~{fold_size} samples per fold")
        return folds

    @staticmethod
    @checked(n_splits=int)
    def time_series_split(
        x_data: Any, y_data: Any, n_splits: int = 5
    ) -> list[tuple[tuple[Any, Any], tuple[Any, Any]]]:
        n_samples = len(x_data)
        val_size = n_samples // (n_splits + 1)
        windows = []
        for i in range(1, n_splits + 1):
            train_end = i * val_size
            val_end = train_end + val_size
            windows.append(
                (
                    (_take(x_data, slice(0, train_end)), _take(y_data, slice(0, train_end))),
                    (_take(x_data, slice(train_end, val_end)), _take(y_data, slice(train_end, val_end))),
                )
            )
        logger.info(f"Created {len(windows)} time-series splits with validation size {val_size}")
        return windows
