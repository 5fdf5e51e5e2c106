import logging
import math
import sys
import warnings

import numpy as np
import pytest

from orvessa.data.augmentation import (
    AugmentationPipeline,
    ClassicalAugmentation,
    HybridAugmentation,
    QuantumAugmentation,
    create_augmentation,
)

MODULE = "orvessa.data.augmentation"


@pytest.fixture(autouse=True)
def no_update_check(monkeypatch):
    # albumentations asks the package index for a newer release when it is first imported.
    monkeypatch.setenv("NO_ALBUMENTATIONS_UPDATE", "1")


def reference(data, seed, p, phase=0.1, noise=0.01, rotation=0.1):
    """The quantum augmentation written from its definition, drawing u1, shifts, u2, noise, u3,
    angles in that order from a Mersenne Twister."""
    rng = np.random.RandomState(seed)
    out = np.array(data, copy=True)
    if rng.random_sample() < p:
        shifts = -phase + 2 * phase * rng.random_sample(out.shape)
        out = out * np.exp(1j * shifts) if np.iscomplexobj(out) else out + shifts
    if rng.random_sample() < p:
        out = out + noise * rng.standard_normal(out.shape)
        if out.ndim == 2:
            norms = np.linalg.norm(out, axis=1)
            out = out / np.where(norms == 0, 1, norms)[:, None]
    if rng.random_sample() < p:
        angles = -rotation + 2 * rotation * rng.random_sample(len(out))
        if out.ndim == 2 and out.shape[1] >= 2:
            x0, x1 = out[:, 0].copy(), out[:, 1].copy()
            out = out.astype(np.result_type(out, angles))
            out[:, 0] = np.cos(angles) * x0 - np.sin(angles) * x1
            out[:, 1] = np.sin(angles) * x0 + np.cos(angles) * x1
    return out, rng


# QuantumAugmentation --------------------------------------------------------------------------


@pytest.mark.parametrize("p", [0.0, 0.5, 1.0])
@pytest.mark.parametrize("shape", [(6, 4), (6, 1), (5,), (3, 2, 2)])
def test_quantum_draws_in_the_specified_order(p, shape):
    data = np.random.RandomState(9).normal(size=shape)
    for seed in range(4):
        augmenter = QuantumAugmentation(probability=p, random_seed=seed)
        result = augmenter.apply(data)
        expected, rng = reference(data, seed, p)
        np.testing.assert_allclose(result, expected, atol=1e-12)
        assert augmenter.rng.random_sample() == rng.random_sample()  # same number of draws
    assert result is not data


def test_quantum_probability_zero_returns_an_equal_new_array():
    data = np.ones((3, 3))
    augmenter = QuantumAugmentation(probability=0, random_seed=0)
    result = augmenter.apply(data)
    assert result is not data and np.array_equal(result, data)
    rng = np.random.RandomState(0)
    rng.random_sample(3)
    assert augmenter.rng.random_sample() == rng.random_sample()


def test_complex_states_keep_unit_rows_with_varied_phases():
    states = np.full((4, 8), 1 / math.sqrt(8), dtype=complex)
    result = QuantumAugmentation(probability=1.0, random_seed=3).apply(states)
    assert np.allclose(np.linalg.norm(result, axis=1), 1.0)
    phases = np.angle(result[0])
    assert np.ptp(phases) > 0.01


def test_zero_rows_stay_zero_and_only_two_columns_turn():
    augmenter = QuantumAugmentation(
        amplitude_noise=0.0, phase_shift_range=0.0, probability=1.0, random_seed=1
    )
    data = np.array([[0.0, 0.0, 0.0], [1.0, 0.0, 5.0]])
    result = augmenter.apply(data)
    assert result[0].tolist() == [0.0, 0.0, 0.0]
    assert result[1, 2] == pytest.approx(5 / math.sqrt(26)) and result[1, 0] ** 2 + result[
        1, 1
    ] ** 2 == pytest.approx(1 / 26)


@pytest.mark.parametrize("scale", [2.0**900, 2.0**-1000])
def test_row_renormalisation_of_huge_and_tiny_rows(scale):
    """Rows near the largest or smallest double renormalise like the same rows at size 1 (their
    squares would over- or underflow)."""
    data = np.array([[3.0, 4.0], [1.0, -1.0]])
    plain = QuantumAugmentation(
        amplitude_noise=0.0, rotation_range=0.0, phase_shift_range=0.0, probability=1.0, random_seed=2
    ).apply(data)
    scaled = QuantumAugmentation(
        amplitude_noise=0.0, rotation_range=0.0, phase_shift_range=0.0, probability=1.0, random_seed=2
    ).apply(data * scale)
    np.testing.assert_allclose(scaled, plain, rtol=1e-12)
    np.testing.assert_allclose(plain, data / np.linalg.norm(data, axis=1)[:, None])


def test_same_seed_same_sequence_and_logs(logs):
    first, second = QuantumAugmentation(random_seed=0), QuantumAugmentation(random_seed=0)
    data = np.ones((3, 2))
    for _ in range(3):
        np.testing.assert_array_equal(first.apply(data), second.apply(data))
    assert logs.messages(logging.INFO)[0] == (
        "Initialized QuantumAugmentation: phase_shift=0.1, amplitude_noise=0.01, rotation=0.1"
    )
    with pytest.raises(ValueError):
        QuantumAugmentation(amplitude_noise=-1.0, probability=1.0, random_seed=0).apply(data)


# ClassicalAugmentation ------------------------------------------------------------------------


def test_classical_defaults_and_names(logs):
    augmenter = ClassicalAugmentation()
    assert augmenter.transforms == ["horizontal_flip", "rotate"] and augmenter.albumentations_available
    assert [type(t).__name__ for t in augmenter.pipeline.transforms] == ["HorizontalFlip", "Rotate"]
    assert (
        logs.messages(logging.INFO)[-1]
        == "Initialized ClassicalAugmentation with transforms: ['horizontal_flip', 'rotate']"
    )
    assert ClassicalAugmentation([]).transforms == ["horizontal_flip", "rotate"]
    assert list(ClassicalAugmentation.DEFAULT_TRANSFORMS) == [
        "horizontal_flip", "vertical_flip", "rotate", "brightness", "contrast", "gaussian_noise", "blur",
    ]  # fmt: skip


def test_names_mode_works_with_albumentations_2():
    names = ["vertical_flip", "brightness", "contrast", "gaussian_noise", "blur", "flip"]
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # a parameter the library ignores would warn
        augmenter = ClassicalAugmentation(names, probability=1.0)
        out = augmenter.apply(np.random.RandomState(0).uniform(size=(2, 8, 8, 3)))
    steps = augmenter.pipeline.transforms
    assert [type(t).__name__ for t in steps] == [
        "VerticalFlip", "RandomBrightnessContrast", "RandomBrightnessContrast", "GaussNoise", "Blur",
    ]  # fmt: skip
    assert (steps[1].brightness_limit, steps[1].contrast_limit) == ((-0.2, 0.2), (0.0, 0.0))
    assert (steps[2].brightness_limit, steps[2].contrast_limit) == ((0.0, 0.0), (-0.2, 0.2))
    assert steps[3].std_range == pytest.approx((math.sqrt(10) / 255, math.sqrt(50) / 255))
    assert all(t.p == 1.0 for t in steps)
    assert out.shape == (2, 8, 8, 3) and out.dtype == np.float32


def test_pixel_conversion_around_an_empty_pipeline():
    augmenter = ClassicalAugmentation(["flip"])
    assert augmenter.pipeline.transforms == []
    small = np.full((1, 2, 2), 0.5)
    np.testing.assert_array_equal(augmenter.apply(small), np.full((1, 2, 2), 127 / 255, dtype=np.float32))
    large = np.full((1, 2, 2), 200.7)
    np.testing.assert_array_equal(augmenter.apply(large), np.full((1, 2, 2), 200 / 255, dtype=np.float32))
    eight_bit = np.array([[[0, 1], [1, 0]]], dtype=np.uint8)
    np.testing.assert_array_equal(augmenter.apply(eight_bit), eight_bit.astype(np.float32))
    bright = np.array([[[0, 200], [30, 255]]], dtype=np.uint8)
    out = augmenter.apply(bright)
    assert out.dtype == np.float32 and out.max() == 1.0 and out[0, 0, 1] == np.float32(200 / 255)
    assert augmenter.apply(np.zeros((0, 4, 4))).shape == (0, 4, 4)


@pytest.mark.parametrize("shape", [(1, 3, 4), (1, 3, 4, 3)])
def test_a_nan_pixel_does_not_change_the_scale_of_the_image(shape):
    image = np.linspace(0.0, 1.0, math.prod(shape)).reshape(shape)
    image[(0, 1, 2) + (0,) * (len(shape) - 3)] = np.nan
    out = ClassicalAugmentation(["flip"]).apply(image)
    known = ~np.isnan(image)
    expected = np.floor(image[known] * 255) / 255  # scaled to 8 bits, truncating
    np.testing.assert_allclose(out[known], expected, atol=1e-6)
    assert out[~known].tolist() == [0.0]  # the pixel that is not a number becomes 0


def test_configuration_mode_builds_only_library_transforms():
    image = np.arange(12, dtype=np.uint8).reshape(1, 3, 4)
    config = {
        "HorizontalFlip": {"p": 1.0},
        "NoSuchTransform": {},
        "Compose": {"transforms": []},
        "__loader__": {},
    }
    augmenter = ClassicalAugmentation(albumentations_config=config)
    assert [type(t).__name__ for t in augmenter.pipeline.transforms] == ["HorizontalFlip"]
    np.testing.assert_array_equal(augmenter.apply(image), image[:, :, ::-1].astype(np.float32) / 255)
    with pytest.raises(ValueError):  # the library's own validation error
        ClassicalAugmentation(albumentations_config={"Blur": {"blur_limit": "wide"}})


def test_missing_library_warns_and_passes_data_through(monkeypatch, logs):
    monkeypatch.setitem(sys.modules, "albumentations", None)
    augmenter = ClassicalAugmentation()
    assert augmenter.albumentations_available is False and augmenter.pipeline is None
    assert logs.messages(logging.WARNING) == [
        "albumentations not available. Install with: pip install albumentations"
    ]
    data = np.ones((1, 2, 2))
    assert augmenter.apply(data) is data and augmenter.apply(data) is data
    assert logs.messages(logging.WARNING)[1:] == ["Albumentations not available, returning original data"] * 2


# Hybrids, pipelines and the factory -----------------------------------------------------------


def test_hybrid(logs):
    quantum_only = HybridAugmentation(quantum_config={"random_seed": 4}, quantum_probability=1.0)
    assert quantum_only.classical_aug is None and quantum_only.quantum_aug.probability == 1.0
    data = np.ones((2, 3))
    expected, _ = reference(data, 4, 1.0)
    np.testing.assert_allclose(quantum_only.apply(data), expected)
    logs.clear()
    hybrid = HybridAugmentation(
        ["flip"], {"random_seed": 1}, apply_classical_first=False, quantum_probability=0.0
    )
    assert [m.split(":")[0] for m in logs.messages(logging.INFO)] == [
        "Initialized ClassicalAugmentation with transforms", "Initialized QuantumAugmentation", "Initialized HybridAugmentation",
    ]  # fmt: skip
    assert logs.messages(logging.INFO)[-1] == "Initialized HybridAugmentation: classical_first=False"
    # Quantum first (probability 0 keeps the values), then the 8-bit round trip of the classical stage.
    np.testing.assert_array_equal(
        hybrid.apply(np.full((1, 2, 2), 0.5)), np.full((1, 2, 2), 127 / 255, dtype=np.float32)
    )
    with pytest.raises(TypeError):
        HybridAugmentation(quantum_config={"probability": 0.3})


def test_pipeline_and_factory(logs):
    empty = AugmentationPipeline([])
    data = np.ones((2, 2))
    assert empty.apply(data) is data and empty(data) is data
    inner = AugmentationPipeline([QuantumAugmentation(probability=1.0, random_seed=2)])
    outer = AugmentationPipeline([inner, QuantumAugmentation(probability=0.0, random_seed=0)])
    expected, _ = reference(data, 2, 1.0)
    np.testing.assert_allclose(outer(data), expected)
    assert "Initialized AugmentationPipeline with 2 augmentations" in logs.messages(logging.INFO)
    made = create_augmentation()
    assert isinstance(made, QuantumAugmentation) and (made.phase_shift_range, made.probability) == (0.1, 0.5)
    assert isinstance(create_augmentation("classical", transforms=["blur"]), ClassicalAugmentation)
    assert isinstance(create_augmentation("hybrid"), HybridAugmentation)
    with pytest.raises(
        ValueError, match=r"^Unsupported augmentation type: Quantum. Use 'quantum', 'classical', or 'hybrid'$"
    ):
        create_augmentation("Quantum")
    with pytest.raises(TypeError):
        create_augmentation("quantum", strength=2)
