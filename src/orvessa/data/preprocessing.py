"""Feature scaling for quantum machine learning (``QuantumPreprocessor``) and splitting of labelled
data into subsets, folds and time windows (``DataSplitter``).

Every operation is vectorised NumPy and returns new arrays. Percentiles interpolate linearly
between the sorted values; standard deviations are population ones. Column statistics skip NaN,
which keeps its place through every mapping (a column without numbers maps to NaN); an infinite
value is refused. Shuffles draw from a Mersenne Twister (``numpy.random.RandomState``) created
from the splitter's seed at each call, so repeated calls give the same subsets.

Stratified splitting shuffles each class with the call's generator and interleaves the classes
evenly, so every subset holds each class within one sample of its share; it needs ``shuffle``
(without it the subsets keep the input order), and labels that are NaN form one class of their
own, as in the plain split they stay; a sample whose label is a row (a one-hot vector, say) has
that whole row as its class. A ``split_ratio`` whose last key names none of "train",
"val" and "test" leaves the samples after the named splits in no subset.
"""

from __future__ import annotations

import logging
from collections.abc import Callable
from enum import Enum
from typing import Any, Optional, Union

import numpy as np

from orvessa._checks import as_float, checked, type_error
from orvessa._scaling import column_scale, power_of_two, row_scale

logger = logging.getLogger(__name__)

__all__ = ["NormalizationMethod", "QuantumPreprocessor", "DataSplitter"]

_NEEDS_FIT = ("minmax", "zscore", "robust")
_SPLITS = ("train", "val", "test")
_UNSCANNED = object()  # no NaN mask given: the data is scanned for one


class NormalizationMethod(Enum):
    MINMAX = "minmax"
    ZSCORE = "zscore"
    L1 = "l1"
    L2 = "l2"
    ROBUST = "robust"


def _method(value: Any, name: str) -> NormalizationMethod:
    if isinstance(value, NormalizationMethod):
        return value
    if not isinstance(value, str):
        raise type_error(name, "str or NormalizationMethod", value)
    return NormalizationMethod(str.__str__(value))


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


def _numbers(data: Any) -> np.ndarray:
    """The data in double precision (complex stays complex): integer types would wrap and round
    every intermediate, single precision would round the results."""
    data = _array(data)
    if data.dtype.kind == "c":
        return data.astype(np.complex128, copy=False)
    return data.astype(np.float64, copy=False)


def _gaps(data: np.ndarray) -> Optional[np.ndarray]:
    """Where the data is NaN (no mask when nowhere); an infinity has no place on any scale and is
    refused by name and position."""
    if data.dtype.kind not in "fc":
        return None
    infinite = np.isinf(data)
    if infinite.any():
        index = tuple(int(i) for i in np.argwhere(infinite)[0])
        raise ValueError(f"Argument 'data' holds an infinite value ({data[index]}) at index {index}")
    gaps = np.isnan(data)
    return gaps if gaps.any() else None


def _column_stat(
    data: np.ndarray,
    gaps: Optional[np.ndarray],
    plain: Callable[[np.ndarray], np.ndarray],
    ignoring_nan: Callable[[np.ndarray], np.ndarray],
) -> np.ndarray:
    """A column statistic over the values that are numbers (NaN-ignoring only where needed, the
    plain reduction being faster); a column without any number gets NaN."""
    if gaps is None:
        return plain(data)
    empty = gaps.all(axis=0)
    if not np.any(empty):
        return ignoring_nan(data)
    return np.where(empty, np.nan, ignoring_nan(np.where(empty, 0.0, data)))


def _column_mean(data: np.ndarray, gaps: Optional[np.ndarray]) -> np.ndarray:
    return _column_stat(data, gaps, lambda d: d.mean(axis=0), lambda d: np.nanmean(d, axis=0))


def _column_std(data: np.ndarray, gaps: Optional[np.ndarray]) -> np.ndarray:
    return _column_stat(data, gaps, lambda d: d.std(axis=0), lambda d: np.nanstd(d, axis=0))


def _column_percentiles(data: np.ndarray, gaps: Optional[np.ndarray], q: list[float]) -> np.ndarray:
    return _column_stat(
        data, gaps, lambda d: np.percentile(d, q, axis=0), lambda d: np.nanpercentile(d, q, axis=0)
    )


def _column_moments(data: np.ndarray, gaps: Optional[np.ndarray]) -> tuple[np.ndarray, np.ndarray]:
    """Column mean and population standard deviation, taken on the columns divided by a power of
    two near their largest magnitude (the squares of entries beyond 1e154 would overflow)."""
    scale = column_scale(data)
    scaled = data / scale
    return _column_mean(scaled, gaps) * scale, _column_std(scaled, gaps) * scale


def _centred(data: np.ndarray, centre: np.ndarray, spread: np.ndarray) -> np.ndarray:
    """(data - centre) / spread, with all three divided by one power of two per column first so
    that the difference cannot overflow."""
    scale = power_of_two(np.fmax(np.abs(centre), np.abs(spread)))
    return (data / scale - centre / scale) / (spread / scale)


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
        data = _numbers(data)
        if data.ndim != 2:
            raise ValueError(f"Data must be 2D, got shape {data.shape}")
        if len(data) == 0:
            raise ValueError("Data must hold at least one sample to fit")
        gaps = _gaps(data)
        method = self.method
        if method is NormalizationMethod.MINMAX:
            # fmin/fmax skip NaN (NaN only for a column without numbers) and do not warn.
            low, high = np.fmin.reduce(data, axis=0), np.fmax.reduce(data, axis=0)
            with np.errstate(over="ignore"):  # beyond the largest double; the mapping does not use it
                self._params.update(min=low, max=high, range=_guarded(high - low))
        elif method is NormalizationMethod.ZSCORE:
            mean, std = _column_moments(data, gaps)
            self._params.update(mean=mean, std=_guarded(std))
        elif method is NormalizationMethod.ROBUST:
            scale = column_scale(data)
            q25, q50, q75 = _column_percentiles(data / scale, gaps, [25, 50, 75]) * scale
            self._params.update(median=q50, iqr=_guarded(q75 - q25))
        self._fitted = True
        logger.info(f"Fitted preprocessor on data with shape {data.shape}")
        return self

    def transform(self, data: Any) -> np.ndarray:
        method = self.method
        value = getattr(method, "value", None)
        if not self._fitted and value in _NEEDS_FIT:
            raise RuntimeError("Preprocessor must be fitted before transform")
        data = _numbers(data)
        if data.ndim != 2:
            raise ValueError(f"Data must be 2D, got shape {data.shape}")
        if value in _NEEDS_FIT:
            fitted = len(next(iter(self._fitted_entries().values())))
            if data.shape[1] != fitted:
                raise ValueError(
                    f"Data has {data.shape[1]} features; the preprocessor was fitted on {fitted}"
                )
        gaps = _gaps(data)
        if self.clip_outliers:
            data = self._clip_outliers(data, gaps)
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

    # Each mapping divides data and statistics by one power of two per column (or row) first: exact,
    # and no difference, sum or square of values near the largest double overflows.
    def _normalize_minmax(self, data: np.ndarray) -> np.ndarray:
        low, high = self.feature_range
        minimum, maximum = self._params["min"], self._params["max"]
        # A constant column keeps a spread of 1 in its own units.
        constant = maximum == minimum
        scale = np.where(constant, 1.0, power_of_two(np.fmax(np.abs(minimum), np.abs(maximum))))
        spread = np.where(constant, 1.0, maximum / scale - minimum / scale)
        return (data / scale - minimum / scale) / spread * (high - low) + low

    def _normalize_zscore(self, data: np.ndarray) -> np.ndarray:
        return _centred(data, self._params["mean"], self._params["std"])

    def _normalize_l1(self, data: np.ndarray) -> np.ndarray:
        scaled = data / row_scale(data)
        return scaled / _guarded(np.abs(scaled).sum(axis=1))[:, None]

    def _normalize_l2(self, data: np.ndarray) -> np.ndarray:
        scaled = data / row_scale(data)
        return scaled / _guarded(np.sqrt((scaled * scaled.conj()).real.sum(axis=1)))[:, None]

    def _normalize_robust(self, data: np.ndarray) -> np.ndarray:
        return _centred(data, self._params["median"], self._params["iqr"])

    def _clip_outliers(self, data: np.ndarray, gaps: Any = _UNSCANNED) -> np.ndarray:
        """Each column clipped to its bounds; ``gaps`` is the data's ``_gaps`` mask when known."""
        if gaps is _UNSCANNED:
            gaps = _gaps(data)
        if self.method is NormalizationMethod.ZSCORE:
            if "mean" in self._params:
                centre, spread = self._params["mean"], self._params["std"]
            else:
                centre, spread = _column_moments(data, gaps)
            lower, upper = centre - self.outlier_std * spread, centre + self.outlier_std * spread
        else:
            scale = column_scale(data)
            lower, upper = _column_percentiles(data / scale, gaps, [1, 99]) * scale
        # NaN stays where it is: minimum and maximum pass it through.
        return np.minimum(upper, np.maximum(data, lower))

    @staticmethod
    def standardize(data: Any) -> np.ndarray:
        data = _numbers(data)
        mean, std = _column_moments(data, _gaps(data))
        return _centred(data, mean, _guarded(std))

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


def _class_counts(group_sizes: list[int], class_sizes: np.ndarray) -> np.ndarray:
    """How many entries of each class each group gets (groups x classes): the share
    size x count / total rounded down or up, so that every group and every class keeps its exact
    total (a controlled rounding).

    Rounded down, the shares leave each group and class a few units to hand out, at most one per
    cell whose share is fractional. Classes with the same open cells and the same number of units
    left are interchangeable, so the units flow from the groups to these kinds of class (at most
    2^groups x groups kinds, whatever the number of classes) and are then dealt round-robin over
    the classes of each kind: linear in the number of classes.
    """
    groups = np.asarray(group_sizes, dtype=np.int64)
    total = int(class_sizes.sum())
    exact = groups[:, None] * class_sizes[None, :]  # shares x total
    counts = exact // total
    row_left = groups - counts.sum(axis=1)
    column_left = class_sizes - counts.sum(axis=0)
    needy = np.flatnonzero(column_left)
    if needy.size == 0:
        return counts
    n_groups = len(groups)
    patterns = ((exact[:, needy] % total != 0) << np.arange(n_groups)[:, None]).sum(axis=0)
    keys, kind_of = np.unique(column_left[needy] << n_groups | patterns, return_inverse=True)
    kind_sizes = np.bincount(kind_of)
    flows = _unit_flow(
        row_left,
        [
            (int(key) & ((1 << n_groups) - 1), int(key) >> n_groups, int(m))
            for key, m in zip(keys, kind_sizes)
        ],
    )
    for kind, flow in enumerate(flows):
        columns = needy[kind_of == kind]
        units = np.repeat(np.arange(n_groups), flow)
        # Each group's run is at most one unit per class long, so no class gets two from one group.
        counts[units, columns[np.arange(len(units)) % len(columns)]] += 1
    return counts


def _unit_flow(supply: np.ndarray, kinds: list[tuple[int, int, int]]) -> list[list[int]]:
    """A maximum flow from the groups (``supply`` units each) to the kinds of class (open groups as
    a bit mask, units needed per class, number of classes), at most one unit from a group per
    class; returns the units each group sends to each kind. Shortest augmenting paths on a network
    of at most a few dozen nodes."""
    n_groups, n_kinds = len(supply), len(kinds)
    source, sink = n_groups + n_kinds, n_groups + n_kinds + 1
    capacity = np.zeros((sink + 1, sink + 1), dtype=np.int64)
    capacity[source, :n_groups] = supply
    for k, (mask, need, size) in enumerate(kinds):
        capacity[n_groups + k, sink] = need * size
        for i in range(n_groups):
            if mask >> i & 1:
                capacity[i, n_groups + k] = size
    residual = capacity.copy()
    while True:
        parent = np.full(sink + 1, -1)
        parent[source] = source
        frontier = [source]
        while frontier and parent[sink] < 0:
            following = []
            for node in frontier:
                for step in np.flatnonzero((residual[node] > 0) & (parent < 0)):
                    parent[step] = node
                    following.append(int(step))
            frontier = following
        if parent[sink] < 0:
            break
        path, node = [], sink
        while node != source:
            path.append((int(parent[node]), node))
            node = int(parent[node])
        amount = min(residual[a, b] for a, b in path)
        for a, b in path:
            residual[a, b] -= amount
            residual[b, a] += amount
    flow = capacity - residual
    if flow[source].sum() != supply.sum():
        raise RuntimeError("no controlled rounding of the class shares")  # cannot happen
    return [[int(flow[i, n_groups + k]) for i in range(n_groups)] for k in range(n_kinds)]


def _label_classes(labels: np.ndarray) -> np.ndarray:
    """The class number of each sample, classes ascending: a sample's whole label (one entry, or a
    row such as a one-hot vector, compared entry by entry) is its class; NaN entries compare equal
    to each other and sort after every number."""
    if labels.ndim == 1:
        return np.unique(labels, return_inverse=True)[1].ravel()
    rows = labels.reshape(len(labels), -1)
    if rows.shape[1] == 0:
        return np.zeros(len(labels), dtype=np.int64)
    if rows.dtype.kind in "fc":
        # (is NaN, value with NaN as 0) per entry: rows compare numerically entry by entry, NaN
        # equal to NaN and after every number.
        parts = [rows.real, rows.imag] if rows.dtype.kind == "c" else [rows]
        keys = np.stack([k for p in parts for k in (np.isnan(p), np.nan_to_num(p, nan=0.0))], axis=2)
        keys = keys.reshape(len(rows), -1)
        return np.unique(keys, axis=0, return_inverse=True)[1].ravel()
    if rows.dtype.kind != "O":
        return np.unique(rows, axis=0, return_inverse=True)[1].ravel()
    keys = [tuple(row) for row in rows.tolist()]
    try:
        ordered = {key: number for number, key in enumerate(sorted(set(keys)))}
    except TypeError:
        raise TypeError("Label rows must be comparable to stratify, got mixed kinds") from None
    return np.array([ordered[key] for key in keys], dtype=np.int64)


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
        """Each class's positions shuffled (classes in ascending order, NaN labels forming one class
        after every number), then dealt out so that every subset ``split`` cuts holds each class
        within one sample of its share, and the classes interleaved evenly inside each subset: an
        entry of rank r among n entries of its class sorts by (r + 0.5) / n, ties in class order."""
        labels = _array(y_data)
        if labels.ndim == 0 or len(labels) == 0:
            raise ValueError("Cannot stratify a data set without samples")
        inverse = _label_classes(labels)
        # Samples grouped by class, positions ascending within each.
        entries = np.argsort(inverse, kind="stable")
        class_sizes = np.bincount(inverse)
        starts = np.concatenate([[0], np.cumsum(class_sizes)])
        for j in np.flatnonzero(class_sizes > 1):
            rng.shuffle(entries[starts[j] : starts[j + 1]])
        counts = _class_counts(self._group_sizes(len(entries)), class_sizes)
        # Group of each entry (the first counts[0, j] entries of class j go to group 0, the next
        # ones to group 1, ...), its rank among its class's entries in that group, and the order.
        classes = np.repeat(np.arange(len(class_sizes)), class_sizes)
        rank = np.arange(len(entries)) - starts[classes]
        bounds = np.cumsum(counts, axis=0)
        group = np.zeros(len(entries), dtype=np.int64)
        for row in bounds[:-1]:
            group += rank >= row[classes]
        rank -= (bounds - counts)[group, classes]
        spread = (rank + 0.5) / counts[group, classes]
        return entries[np.lexsort((classes, spread, group))]

    def _group_sizes(self, n_samples: int) -> list[int]:
        """Sizes of the consecutive ranges ``split`` cuts (and of the samples after them); one
        range when the cuts do not tile the index array (ratios below zero)."""
        sizes, current = [], 0
        for _, start, stop in self._bounds(n_samples):
            first, last, _ = slice(start, stop).indices(n_samples)
            if first != current or last < first:
                return [n_samples]
            sizes.append(last - first)
            current = last
        return [size for size in [*sizes, n_samples - current] if size] or [n_samples]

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
