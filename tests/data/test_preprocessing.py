import logging
import sys

import numpy as np
import pytest
from sklearn.preprocessing import MinMaxScaler, RobustScaler, StandardScaler
from sklearn.preprocessing import normalize as sk_normalize

from orvessa.data import adapters
from orvessa.data.preprocessing import DataSplitter, NormalizationMethod, QuantumPreprocessor

MODULE = "orvessa.data.preprocessing"


@pytest.fixture
def data():
    rng = np.random.RandomState(0)
    table = rng.normal(size=(100, 4)) * [1.0, 5.0, 0.1, 2.0] + [0.0, 3.0, -1.0, 7.0]
    table[:, 2] = 4.0  # a constant column
    return table


def percentile(column, q):
    """The interpolated percentile, written from its definition."""
    values = np.sort(column)
    h = (len(values) - 1) * q / 100
    k = int(np.floor(h))
    return values[k] if k == len(values) - 1 else values[k] + (h - k) * (values[k + 1] - values[k])


# QuantumPreprocessor --------------------------------------------------------------------------


def test_construction_and_logs(logs):
    preprocessor = QuantumPreprocessor()
    assert (preprocessor.method, preprocessor.feature_range, preprocessor.clip_outliers) == (
        NormalizationMethod.MINMAX, (0.0, 1.0), False,
    )  # fmt: skip
    assert (preprocessor.outlier_std, preprocessor._fitted, preprocessor._params) == (3.0, False, {})
    QuantumPreprocessor(NormalizationMethod.L2, (1, 0), clip_outliers=1)
    assert logs.messages(logging.INFO) == [
        "Initialized QuantumPreprocessor: minmax, range=(0.0, 1.0), clip_outliers=False",
        "Initialized QuantumPreprocessor: l2, range=(1.0, 0.0), clip_outliers=True",
    ]
    with pytest.raises(ValueError, match="'MinMax'"):
        QuantumPreprocessor("MinMax")
    with pytest.raises(TypeError, match="'method'"):
        QuantumPreprocessor(3)
    assert [m.value for m in NormalizationMethod] == ["minmax", "zscore", "l1", "l2", "robust"]


def test_minmax(data, logs):
    preprocessor = QuantumPreprocessor()
    assert preprocessor.fit(data) is preprocessor
    assert logs.messages(logging.INFO)[-1] == "Fitted preprocessor on data with shape (100, 4)"
    result = preprocessor.transform(data)
    low, high = data.min(axis=0), data.max(axis=0)
    expected = (data - low) / np.where(high == low, 1.0, high - low)
    np.testing.assert_allclose(result, expected)
    assert result[:, 2].tolist() == [0.0] * 100
    assert np.allclose(result[:, [0, 1, 3]].min(axis=0), 0) and np.allclose(
        result[:, [0, 1, 3]].max(axis=0), 1
    )
    reversed_range = QuantumPreprocessor("minmax", (1, 0)).fit_transform(data)
    np.testing.assert_allclose(reversed_range[:, [0, 1, 3]].min(axis=0), 0.0, atol=1e-12)
    assert reversed_range[np.argmin(data[:, 0]), 0] == 1.0
    np.testing.assert_array_equal(
        QuantumPreprocessor().fit(data).transform(data), QuantumPreprocessor().fit_transform(data)
    )
    assert list(preprocessor._params) == ["min", "max", "range"]


def test_zscore_and_standardize(data, logs):
    result = QuantumPreprocessor("zscore").fit_transform(data)
    std = np.sqrt(((data - data.mean(axis=0)) ** 2).mean(axis=0))
    expected = (data - data.mean(axis=0)) / np.where(std == 0, 1.0, std)
    np.testing.assert_allclose(result, expected)
    assert result[:, 2].tolist() == [0.0] * 100
    logs.clear()
    np.testing.assert_allclose(QuantumPreprocessor.standardize(data), expected)
    assert logs.messages() == []


def test_robust_interpolates_percentiles(data):
    preprocessor = QuantumPreprocessor("robust").fit(np.array([[1.0], [2.0], [3.0], [4.0]]))
    assert preprocessor._params["median"].tolist() == [2.5] and preprocessor._params["iqr"].tolist() == [1.5]
    result = QuantumPreprocessor("robust").fit_transform(data)
    for j in (0, 1, 3):
        column = data[:, j]
        iqr = percentile(column, 75) - percentile(column, 25)
        np.testing.assert_allclose(result[:, j], (column - percentile(column, 50)) / iqr)
    assert result[:, 2].tolist() == [0.0] * 100


@pytest.mark.parametrize("method, norm", [("l1", lambda r: np.abs(r).sum()), ("l2", np.linalg.norm)])
def test_row_normalisation_needs_no_fit(method, norm, data):
    data = data.copy()
    data[5] = 0.0
    result = QuantumPreprocessor(method).transform(data)
    assert result[5].tolist() == [0.0] * 4
    assert np.allclose([norm(row) for i, row in enumerate(result) if i != 5], 1.0)


@pytest.mark.parametrize("method", ["minmax", "zscore", "robust"])
def test_unfitted_transform_is_refused(method, data):
    with pytest.raises(RuntimeError, match="^Preprocessor must be fitted before transform$"):
        QuantumPreprocessor(method).transform(data)


def test_fit_needs_2d_data_and_transform_the_fitted_width(data):
    preprocessor = QuantumPreprocessor()
    with pytest.raises(ValueError, match=r"^Data must be 2D, got shape \(5,\)$"):
        preprocessor.fit(np.arange(5.0))
    assert (preprocessor._fitted, preprocessor._params) == (False, {})
    preprocessor.fit(data)
    with pytest.raises(ValueError, match="3 features; the preprocessor was fitted on 4"):
        preprocessor.transform(data[:, :3])
    preprocessor.method = "minmax"
    with pytest.raises(ValueError, match="^Unsupported method: minmax$"):
        preprocessor.transform(data)


def test_clipping_by_percentiles_of_the_data_being_transformed(data):
    preprocessor = QuantumPreprocessor("minmax", clip_outliers=True).fit(data)
    row = data[:1] * 100
    np.testing.assert_array_equal(preprocessor._clip_outliers(row), row)
    clipped = preprocessor._clip_outliers(data)
    for j in range(4):
        assert clipped[:, j].min() >= percentile(data[:, j], 1) - 1e-12
        assert clipped[:, j].max() <= percentile(data[:, j], 99) + 1e-12
    np.testing.assert_allclose(preprocessor.transform(data), preprocessor._normalize_minmax(clipped))


def test_zscore_clipping_band(data):
    preprocessor = QuantumPreprocessor("zscore", clip_outliers=True, outlier_std=1.0).fit(data)
    clipped = preprocessor._clip_outliers(data)
    mean, std = data.mean(axis=0), data.std(axis=0)
    np.testing.assert_allclose(clipped[:, 0], np.clip(data[:, 0], mean[0] - std[0], mean[0] + std[0]))
    shifted = data.copy()
    shifted[:, 2] = [2.0, 9.0] * 50
    assert set(preprocessor._clip_outliers(shifted)[:, 2]) == {3.0, 5.0}  # constant column: mean ± 1
    negative = QuantumPreprocessor("zscore", clip_outliers=True, outlier_std=-0.5).fit(data)
    assert np.allclose(negative._clip_outliers(data)[:, 0], mean[0] - 0.5 * std[0])


@pytest.fixture
def gappy(data):
    """The data with NaN gaps, one of them in the constant column and one column entirely missing."""
    table = np.column_stack([data, np.full(len(data), np.nan)])
    table[[3, 40, 77], 0] = np.nan
    table[10, 1] = table[5, 2] = table[6, 3] = table[99, 3] = np.nan
    return table


@pytest.mark.filterwarnings("ignore::RuntimeWarning")  # the kit warns on the all-missing column
@pytest.mark.parametrize(
    "method, feature_range, scaler",
    [("minmax", (0, 1), MinMaxScaler()), ("minmax", (-1, 2), MinMaxScaler((-1, 2))),
     ("zscore", (0, 1), StandardScaler()), ("robust", (0, 1), RobustScaler())],
)  # fmt: skip
def test_scalers_fit_around_nan_and_keep_it_in_place(method, feature_range, scaler, gappy):
    preprocessor = QuantumPreprocessor(method, feature_range).fit(gappy)
    scaler.fit(gappy)
    filled = np.nan_to_num(gappy, nan=1.5)  # gap-free data mapped with the statistics of the gappy
    for table in (gappy, filled):
        result = preprocessor.transform(table)
        np.testing.assert_allclose(result, scaler.transform(table), rtol=1e-12, atol=1e-12)
    mapped = preprocessor.transform(gappy)
    assert np.array_equal(np.isnan(mapped), np.isnan(gappy))
    assert np.isfinite(mapped[:, :4][~np.isnan(gappy[:, :4])]).all()


def test_standardize_and_clipping_ignore_nan(gappy):
    expected = StandardScaler().fit_transform(gappy[:, :4])
    np.testing.assert_allclose(QuantumPreprocessor.standardize(gappy[:, :4]), expected, atol=1e-12)
    column = np.array([1.0, np.nan, 2.0, 30.0, -40.0, 3.0])
    np.testing.assert_allclose(QuantumPreprocessor.standardize(column), StandardScaler().fit_transform(
        column[:, None])[:, 0], atol=1e-12)  # fmt: skip
    clipped = QuantumPreprocessor("robust", clip_outliers=True)._clip_outliers(gappy)
    assert np.array_equal(np.isnan(clipped), np.isnan(gappy))
    for j in range(4):
        known = gappy[:, j][~np.isnan(gappy[:, j])]
        low, high = percentile(known, 1), percentile(known, 99)
        np.testing.assert_allclose(clipped[:, j][~np.isnan(gappy[:, j])], np.clip(known, low, high))
    band = QuantumPreprocessor("zscore", clip_outliers=True, outlier_std=0.5)._clip_outliers(gappy)
    known = gappy[:, 0][~np.isnan(gappy[:, 0])]
    low, high = known.mean() - 0.5 * known.std(), known.mean() + 0.5 * known.std()
    np.testing.assert_allclose(band[:, 0][~np.isnan(gappy[:, 0])], np.clip(known, low, high))


@pytest.mark.parametrize("method", ["minmax", "zscore", "robust", "l1", "l2"])
@pytest.mark.parametrize("value", [np.inf, -np.inf])
def test_infinite_values_are_refused_by_name(method, value, data):
    bad = data.copy()
    bad[7, 1] = value
    message = rf"^Argument 'data' holds an infinite value \({value}\) at index \(7, 1\)$"
    preprocessor = QuantumPreprocessor(method, clip_outliers=True)
    with pytest.raises(ValueError, match=message):
        preprocessor.fit(bad)
    assert (preprocessor._fitted, preprocessor._params) == (False, {})
    preprocessor.fit(data)
    with pytest.raises(ValueError, match=message):
        preprocessor.transform(bad)
    with pytest.raises(ValueError, match=message):
        QuantumPreprocessor.standardize(bad)


def test_class_level_normalize(data):
    np.testing.assert_allclose(
        QuantumPreprocessor.normalize(data, "l2"), QuantumPreprocessor("l2").transform(data)
    )
    with pytest.raises(TypeError, match="'method'"):
        QuantumPreprocessor.normalize(data, NormalizationMethod.L2)


def test_adapter_call_sites(data, monkeypatch):
    reduced = QuantumPreprocessor.reduce_dimensions(data, 2)
    assert reduced.shape == (100, 2)
    assert QuantumPreprocessor.validate_for_quantum(data, 2) == (
        True,
        "Data fits amplitude encoding on 2 qubits",
    )
    assert QuantumPreprocessor.validate_for_quantum(data, 1, "angle")[0] is False
    monkeypatch.setattr(adapters.QuantumDataAdapter, "validate", lambda self, data: [True])
    with pytest.raises(TypeError, match="pair"):
        QuantumPreprocessor.validate_for_quantum(data, 2)
    monkeypatch.setitem(sys.modules, "orvessa.data.adapters", None)
    with pytest.raises(ImportError):
        QuantumPreprocessor.reduce_dimensions(data, 2)
    assert QuantumPreprocessor("l1").transform(data).shape == data.shape


# Adapters -------------------------------------------------------------------------------------


def test_pca_projects_on_the_leading_covariance_eigenvectors(data):
    reduced = adapters.DimensionReducer("pca", 2).fit_transform(data)
    centred = data - data.mean(axis=0)
    values, vectors = np.linalg.eigh(np.cov(centred, rowvar=False, bias=True))
    for k, column in enumerate((-1, -2)):
        expected = centred @ vectors[:, column]
        assert np.allclose(reduced[:, k], expected) or np.allclose(reduced[:, k], -expected)
        assert np.isclose(reduced[:, k].var(), values[column])


def test_random_projection_is_seeded_and_linear(data):
    first = adapters.DimensionReducer("random", 3, random_seed=5).fit_transform(data)
    assert first.shape == (100, 3)
    np.testing.assert_array_equal(
        first, adapters.DimensionReducer("random", 3, random_seed=5).fit_transform(data)
    )
    assert not np.allclose(first, adapters.DimensionReducer("random", 3, random_seed=6).fit_transform(data))
    doubled = adapters.DimensionReducer("random", 3, random_seed=5).fit_transform(2 * data)
    np.testing.assert_allclose(doubled, 2 * first)


@pytest.mark.parametrize(
    "args, data_shape, message",
    [(("svd", 2), (4, 4), "Unknown reduction method"), (("pca", 0), (4, 4), "at least 1"),
     (("pca", 5), (10, 4), "exceeds the 4 features"), (("pca", 3), (2, 4), "at most 2 components"),
     (("pca", 1), (4,), "Data must be 2D")],
)  # fmt: skip
def test_reducer_refusals(args, data_shape, message):
    with pytest.raises(ValueError, match=message):
        adapters.DimensionReducer(*args).fit_transform(np.ones(data_shape))


@pytest.mark.parametrize(
    "n_qubits, encoding, rows, valid",
    [
        (2, "amplitude", [[1, 0, 0, 1]], True),
        (2, "amplitude", [[1, 0, 0, 1, 1]], False),
        (2, "amplitude", [[0, 0, 0, 0]], False),
        (3, "angle", [[0.1, 0.2, 0.3]], True),
        (2, "angle", [[0.1, 0.2, 0.3]], False),
        (3, "basis", [[0, 1, 1]], True),
        (3, "basis", [[0, 0.5, 1]], False),
        (2, "angle", [[np.nan, 0.1]], False),
        (2, "angle", [0.1, 0.2], False),
    ],
)
def test_quantum_data_adapter(n_qubits, encoding, rows, valid):
    is_valid, message = adapters.QuantumDataAdapter(n_qubits, encoding).validate(np.array(rows, dtype=float))
    assert is_valid is valid and isinstance(message, str) and message
    with pytest.raises(ValueError, match="Unknown encoding"):
        adapters.QuantumDataAdapter(2, "phase")


# DataSplitter ---------------------------------------------------------------------------------


def sizes(result):
    return {name: (len(x), len(y)) for name, (x, y) in result.items()}


@pytest.mark.parametrize(
    "n, expected",
    [(100, (70, 15, 15)), (10, (7, 1, 2)), (7, (4, 1, 2)), (3, (2, 0, 1)), (1, (0, 0, 1)), (0, (0, 0, 0))],
)
def test_default_split_sizes(n, expected):
    x, y = np.arange(n * 2.0).reshape(n, 2), np.arange(n)
    result = DataSplitter().split(x, y)
    assert list(result) == ["train", "val", "test"]
    assert [len(part[0]) for part in result.values()] == list(expected)
    rows = np.concatenate([part[0] for part in result.values()])
    labels = np.concatenate([part[1] for part in result.values()])
    assert sorted(labels.tolist()) == list(range(n)) and np.array_equal(rows[:, 0], labels * 2.0)


def test_split_logs_and_repeats(logs):
    x, y = np.arange(100.0), np.arange(100)
    splitter = DataSplitter()
    first, second = splitter.split(x, y), splitter.split(x, y)
    other = DataSplitter().split(x, y)
    assert all(
        np.array_equal(first[k][1], second[k][1]) and np.array_equal(first[k][1], other[k][1]) for k in first
    )
    assert logs.messages(logging.INFO)[:2] == [
        "Initialized DataSplitter: {'train': 0.7, 'val': 0.15, 'test': 0.15}, shuffle=True, stratify=False",
        "Split 100 samples into: train=70, val=15, test=15",
    ]
    # The order is the legacy Mersenne Twister shuffle seeded with the splitter's seed.
    expected = np.arange(100)
    np.random.RandomState(42).shuffle(expected)
    assert np.concatenate([first[k][1] for k in first]).tolist() == expected.tolist()


@pytest.mark.parametrize(
    "ratios, message",
    [({"train": 0.7, "val": 0.1, "test": 0.1}, "0.8999999999999999"), ({"train": 0.7, "val": 0.25, "test": 0.25}, "1.2"),
     ({"a": 1.0, "b": 1.0}, "2.0"), ({"train": 0.98}, "0.98"), ({"train": 1.02}, "1.02")],
)  # fmt: skip
def test_ratio_sum_is_checked(ratios, message):
    with pytest.raises(ValueError, match=f"^Split ratios must sum to 1.0, got {message}$"):
        DataSplitter(ratios)


@pytest.mark.parametrize(
    "ratios, expected",
    [
        ({"train": 0.99}, {"train": (100, 100)}),
        ({"train": 1.01}, {"train": (100, 100)}),
        ({}, {"train": (70, 70), "val": (15, 15), "test": (15, 15)}),
        ({"test": 0.15, "val": 0.15, "train": 0.7}, {"train": (100, 100), "val": (0, 0), "test": (0, 0)}),
        ({"train": 0.8, "other": 0.2}, {"train": (80, 80)}),
        ({"train": 0.8, "test": 0.2}, {"train": (80, 80), "test": (20, 20)}),
    ],
)
def test_ratio_maps(ratios, expected):
    assert sizes(DataSplitter(ratios).split(np.zeros((100, 1)), np.zeros(100))) == expected


def test_split_argument_checks():
    with pytest.raises(TypeError, match="'split_ratio'"):
        DataSplitter([("train", 1.0)])
    with pytest.raises(TypeError, match="'random_seed'"):
        DataSplitter(random_seed="7")
    with pytest.raises(ValueError, match="^x_data and y_data must have same length: 3 vs 2$"):
        DataSplitter().split(np.zeros(3), np.zeros(2))
    with pytest.raises(ValueError):
        DataSplitter(random_seed=-1).split(np.zeros(3), np.zeros(3))
    with pytest.raises(ValueError):
        DataSplitter(stratify=True).split(np.zeros(0), np.zeros(0))


@pytest.mark.parametrize("seed", range(8))
def test_stratified_subsets_hold_each_class_within_one_of_its_share(seed):
    rng = np.random.RandomState(100 + seed)
    n = int(rng.randint(20, 200))
    labels = rng.choice(4, size=n, p=[0.5, 0.3, 0.15, 0.05])
    ratios = {"train": 0.6, "val": 0.25, "test": 0.15}
    stratified = DataSplitter(ratios, random_seed=seed, stratify=True).split(np.arange(n), labels)
    plain = DataSplitter(ratios, random_seed=seed).split(np.arange(n), labels)
    assert sizes(stratified) == sizes(plain)
    assert sorted(np.concatenate([x for x, _ in stratified.values()]).tolist()) == list(range(n))
    for x, y in stratified.values():
        assert np.array_equal(labels[x], y)
        for label in range(4):
            share = np.mean(labels == label) * len(y)
            assert abs(np.sum(y == label) - share) <= 1


def assert_stratified(result, labels, ratios):
    """Every sample in exactly one subset, the subsets as large as the plain split's, and each
    class (NaN labels forming one) holding its share in each subset rounded down or up."""
    n = len(labels)
    assert sizes(result) == sizes(DataSplitter(ratios).split(np.arange(n), labels))
    positions = np.concatenate([x for x, _ in result.values()])
    assert np.array_equal(np.sort(positions), np.arange(n))
    classes, inverse = np.unique(labels, return_inverse=True)
    class_sizes = np.bincount(inverse, minlength=len(classes))
    for x, y in result.values():
        np.testing.assert_array_equal(y, labels[x])
        counts = np.bincount(inverse[x], minlength=len(classes))
        assert np.all(np.abs(counts * n - len(x) * class_sizes) < n)  # |count - share| < 1


@pytest.mark.parametrize(
    "n, n_labels, ratios",
    [(10, 2, None), (200, 5, {"train": 0.6, "val": 0.25, "test": 0.15}), (6000, 4000, None),
     (9000, 8000, {"train": 0.6, "val": 0.25, "test": 0.15}), (5000, 600, {"train": 0.8, "test": 0.2})],
)  # fmt: skip
def test_stratified_split_keeps_nan_labels_and_scales_to_many_labels(n, n_labels, ratios):
    rng = np.random.RandomState(n)
    labels = rng.randint(0, n_labels, size=n).astype(float)
    labels[rng.choice(n, size=max(2, n // 50), replace=False)] = np.nan
    if n == 10:
        labels = np.array([0, 1, np.nan, 0, 1, np.nan, 0, 1, 0, 1])
    result = DataSplitter(ratios, random_seed=n, stratify=True).split(np.arange(n), labels)
    assert_stratified(result, labels, ratios)
    again = DataSplitter(ratios, random_seed=n, stratify=True).split(np.arange(n), labels)
    assert all(np.array_equal(result[k][0], again[k][0]) for k in result)


def test_stratified_two_classes_and_no_shuffle():
    labels = np.repeat([0, 1], 50)
    result = DataSplitter(stratify=True).split(np.arange(100), labels)
    assert [int(np.sum(y == 0)) for _, y in result.values()] in (
        [35, 7, 8],
        [35, 8, 7],
        [35, 7, 7],
        [35, 8, 8],
    )
    in_order = DataSplitter(shuffle=False, stratify=True).split(np.arange(100), labels)
    assert np.concatenate([x for x, _ in in_order.values()]).tolist() == list(range(100))


def test_k_fold(logs):
    x, y = np.arange(10), np.arange(10) * 10
    folds = DataSplitter.k_fold_split(x, y, n_splits=3, shuffle=False)
    assert [fold[1][0].tolist() for fold in folds] == [[0, 1, 2], [3, 4, 5], [6, 7, 8, 9]]
    assert folds[1][0][0].tolist() == [0, 1, 2, 6, 7, 8, 9] and folds[1][0][1].tolist() == [
        0,
        10,
        20,
        60,
        70,
        80,
        90,
    ]
    assert logs.messages(logging.INFO)[-1] == "Created 3-fold split with ~3 samples per fold"
    shuffled = DataSplitter.k_fold_split(x, y, n_splits=3)
    order = np.arange(10)
    np.random.RandomState(42).shuffle(order)
    assert np.concatenate([fold[1][0] for fold in shuffled]).tolist() == order.tolist()
    many = DataSplitter.k_fold_split(x, y, n_splits=12, shuffle=False)
    assert [len(fold[1][0]) for fold in many] == [0] * 11 + [10] and len(many[-1][0][0]) == 0
    assert len(DataSplitter.k_fold_split(x, y, n_splits=1)[0][1][0]) == 10
    assert DataSplitter.k_fold_split(x, y, n_splits=-2) == []
    with pytest.raises(ZeroDivisionError):
        DataSplitter.k_fold_split(x, y, n_splits=0)
    with pytest.raises(TypeError, match="'n_splits'"):
        DataSplitter.k_fold_split(x, y, n_splits="3")


def test_time_series(logs):
    x, y = np.arange(100), np.arange(100)
    windows = DataSplitter.time_series_split(x, y, n_splits=5)
    assert [(len(train[0]), val[0][0], len(val[0])) for train, val in windows] == [
        (16, 16, 16), (32, 32, 16), (48, 48, 16), (64, 64, 16), (80, 80, 16),
    ]  # fmt: skip
    assert logs.messages(logging.INFO)[-1] == "Created 5 time-series splits with validation size 16"
    short = DataSplitter.time_series_split(x[:3], y[:3], n_splits=5)
    assert len(short) == 5 and all(len(t[0]) == len(v[0]) == 0 for t, v in short)
    assert DataSplitter.time_series_split(x, y, n_splits=0) == []
    assert logs.messages(logging.INFO)[-1] == "Created 0 time-series splits with validation size 100"
    with pytest.raises(ZeroDivisionError):
        DataSplitter.time_series_split(x, y, n_splits=-1)


def one_hot(classes, width):
    return np.eye(width)[classes]


@pytest.mark.parametrize(
    "labels",
    [
        one_hot(np.random.RandomState(1).choice(3, size=100, p=[0.6, 0.3, 0.1]), 3),
        one_hot(np.random.RandomState(2).choice(4, size=57), 4).astype(int),
        np.random.RandomState(3).choice(2, size=(80, 1)),  # a column of class numbers
        np.random.RandomState(4).choice(2, size=(90, 2, 2)),  # a block of entries per sample
        np.array([[0.0, np.nan], [1.0, 0.0], [0.0, np.nan], [1.0, 0.0]] * 10),
    ],
    ids=["one-hot", "one-hot-int", "column", "blocks", "nan-rows"],
)
def test_stratified_split_takes_each_label_row_as_one_class(labels):
    """A label row (whatever its shape) is one class: every sample lands in exactly one subset, and
    each subset holds each row class within one of its share, like scikit-learn's stratification."""
    n = len(labels)
    rows = labels.reshape(n, -1)
    keys = [tuple("nan" if v != v else v for v in row.tolist()) for row in rows]
    _, inverse = np.unique(np.array([str(k) for k in keys]), return_inverse=True)
    result = DataSplitter(random_seed=5, stratify=True).split(np.arange(n), labels)
    positions = np.concatenate([x for x, _ in result.values()])
    assert np.array_equal(np.sort(positions), np.arange(n))  # none lost, repeated or shared
    assert sizes(result) == sizes(DataSplitter().split(np.arange(n), labels))
    class_sizes = np.bincount(inverse)
    for x, y in result.values():
        np.testing.assert_array_equal(y, labels[x])
        counts = np.bincount(inverse[x], minlength=len(class_sizes))
        assert np.all(np.abs(counts * n - len(x) * class_sizes) < n)


SCALERS = {
    "minmax": lambda: MinMaxScaler(),
    "zscore": lambda: StandardScaler(),
    "robust": lambda: RobustScaler(),
}


@pytest.mark.parametrize("dtype", [np.uint8, np.int8, np.int16, np.int64, np.uint64, bool, np.float32])
@pytest.mark.parametrize("method", ["minmax", "zscore", "robust", "l1", "l2"])
def test_scalers_compute_in_float64_whatever_the_input_type(method, dtype):
    """Integer (and narrow float) data are mapped in double precision, never in their own type."""
    rng = np.random.RandomState(3)
    fit_data = rng.randint(0, 2 if dtype is bool else 100, size=(12, 3)).astype(dtype)
    new_data = rng.randint(0, 2 if dtype is bool else 100, size=(5, 3)).astype(dtype)
    if np.issubdtype(dtype, np.signedinteger):
        fit_data, new_data = fit_data - dtype(50), new_data - dtype(50)
    reference = fit_data.astype(np.float64), new_data.astype(np.float64)
    result = QuantumPreprocessor(method).fit(fit_data).transform(new_data)
    if method in SCALERS:
        expected = SCALERS[method]().fit(reference[0]).transform(reference[1])
    else:
        expected = sk_normalize(reference[1], norm=method)
    assert result.dtype == np.float64
    np.testing.assert_allclose(result, expected, rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize(
    "method, fit_data, data, expected",
    [("l2", [[0, 255, 128, 64]], None, None), ("l2", np.array([[300, 400]], np.int16), None, [[0.6, 0.8]]),
     ("l1", np.array([[-128, 0]], np.int8), None, [[-1.0, 0.0]]),
     ("minmax", np.array([[10], [20]], np.uint8), np.array([[5]], np.uint8), [[-0.5]]),
     ("minmax", np.array([[-100], [100]], np.int8), np.array([[0]], np.int8), [[0.5]])],
)  # fmt: skip
def test_integer_cases_that_used_to_wrap(method, fit_data, data, expected):
    fit_data = np.asarray(fit_data, dtype=np.uint8) if isinstance(fit_data, list) else fit_data
    data = fit_data if data is None else data
    if expected is None:
        expected = sk_normalize(fit_data.astype(float), norm=method)
    result = QuantumPreprocessor(method).fit(fit_data).transform(data)
    np.testing.assert_allclose(result, expected, rtol=1e-12)


@pytest.mark.parametrize("scale", [2.0**600, 2.0**1000, 2.0**-1040])
@pytest.mark.parametrize("method", ["minmax", "zscore", "robust", "l1", "l2", "standardize"])
def test_huge_and_tiny_magnitudes_scale_like_the_same_data_rescaled(method, scale, data):
    """Results equal scikit-learn's on the data rescaled by a power of two (every scaler here is
    scale invariant); squares of entries near 1e300 must not overflow, nor sums near 1e308."""
    big = data * scale
    if method == "standardize":
        result = QuantumPreprocessor.standardize(big)
        expected = StandardScaler().fit_transform(data)
    elif method in SCALERS:
        result = QuantumPreprocessor(method).fit_transform(big)
        expected = SCALERS[method]().fit_transform(data)
    else:
        result = QuantumPreprocessor(method).transform(big)
        expected = sk_normalize(data, norm=method)
    atol = 1e-12 if scale > 1 else 1e-8  # subnormal inputs keep fewer digits
    np.testing.assert_allclose(result, expected, rtol=1e-9, atol=atol)


def test_values_near_the_largest_double_do_not_overflow():
    column = np.array([[-1.7e308], [1.7e308], [0.0]])
    np.testing.assert_allclose(QuantumPreprocessor("minmax").fit_transform(column), [[0.0], [1.0], [0.5]])
    np.testing.assert_allclose(
        QuantumPreprocessor("zscore").fit_transform(column), StandardScaler().fit_transform(column / 2**1000)
    )
    np.testing.assert_allclose(QuantumPreprocessor("l1").transform(column.T), [[-0.5, 0.5, 0.0]])
