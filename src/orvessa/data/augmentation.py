"""Randomly perturbed copies of training data: quantum-style perturbations of feature or state
vectors, image transforms of the albumentations library, and their combinations.

``QuantumAugmentation`` draws from a private Mersenne Twister (``numpy.random.RandomState``),
vectorised and in a fixed order: u1, the phase shifts, u2, the noise, u3, the rotation angles.
``ClassicalAugmentation`` loads albumentations when it is constructed; without it, it warns and
returns its input. Its names mode works with albumentations 2.x: "brightness" and "contrast" are
``RandomBrightnessContrast`` with the other limit 0, and "gaussian_noise" is ``GaussNoise`` with
the standard deviations of variances 10 to 50 on the 0-255 scale. The configuration mode builds
only the library's own transform classes.
"""

from __future__ import annotations

import logging
import math
from typing import Any, Optional

import numpy as np

from orvessa._checks import checked
from orvessa._scaling import row_scale

logger = logging.getLogger(__name__)

__all__ = [
    "QuantumAugmentation",
    "ClassicalAugmentation",
    "HybridAugmentation",
    "AugmentationPipeline",
    "create_augmentation",
]

_NOISE_STD_RANGE = (math.sqrt(10) / 255, math.sqrt(50) / 255)


class QuantumAugmentation:
    """Random phase shifts, additive amplitude noise with row renormalisation, and a random plane
    rotation of the first two features; each stage runs with chance ``probability``."""

    @checked(
        phase_shift_range=float, amplitude_noise=float, rotation_range=float, probability=float,
        random_seed=(int, None),
    )  # fmt: skip
    def __init__(
        self,
        phase_shift_range: float = 0.1,
        amplitude_noise: float = 0.01,
        rotation_range: float = 0.1,
        probability: float = 0.5,
        random_seed: Optional[int] = None,
    ) -> None:
        self.phase_shift_range = phase_shift_range
        self.amplitude_noise = amplitude_noise
        self.rotation_range = rotation_range
        self.probability = probability
        self.rng = np.random.RandomState(random_seed)
        logger.info(
            f"Initialized QuantumAugmentation: phase_shift={self.phase_shift_range!r}, "
            f"amplitude_noise={self.amplitude_noise!r}, rotation={self.rotation_range!r}"
        )

    def apply(self, data: Any) -> np.ndarray:
        result = np.array(data, copy=True)
        if self.rng.random_sample() < self.probability:
            result = self._phase_shift(result)
        if self.rng.random_sample() < self.probability:
            result = self._amplitude_noise(result)
        if self.rng.random_sample() < self.probability:
            result = self._random_rotation(result)
        return result

    def _phase_shift(self, data: np.ndarray) -> np.ndarray:
        shifts = self.rng.uniform(-self.phase_shift_range, self.phase_shift_range, size=np.shape(data))
        if np.iscomplexobj(data):
            return data * np.exp(1j * shifts)
        return data + shifts

    def _amplitude_noise(self, data: np.ndarray) -> np.ndarray:
        noisy = data + self.rng.normal(0.0, self.amplitude_noise, size=np.shape(data))
        if noisy.ndim != 2:
            return noisy
        # Rows divided by a power of two first: squares of entries near 1e±154 over- or underflow.
        scaled = noisy / row_scale(noisy)
        norms = np.sqrt(np.sum(np.abs(scaled) ** 2, axis=1))
        return scaled / np.where(norms == 0, 1.0, norms)[:, None]

    def _random_rotation(self, data: np.ndarray) -> np.ndarray:
        angles = self.rng.uniform(-self.rotation_range, self.rotation_range, size=len(data))
        if data.ndim != 2 or data.shape[1] < 2:
            return data
        cos, sin = np.cos(angles), np.sin(angles)
        x0, x1 = data[:, 0], data[:, 1]
        rotated = data.astype(np.result_type(data, angles), copy=True)
        rotated[:, 0] = cos * x0 - sin * x1
        rotated[:, 1] = sin * x0 + cos * x1
        return rotated


def _to_pixels(image: np.ndarray) -> np.ndarray:
    """An image as 8-bit pixels: values up to 1.0 are scaled by 255, others taken as they are;
    values outside 0-255 are clipped and values that are not numbers become 0 (truncating). The
    range is read past NaN (fmax skips it), so one missing pixel does not decide the scale."""
    if image.size and np.fmax.reduce(image, axis=None) <= 1.0:
        image = image * 255
    elif image.dtype == np.uint8:
        return image
    return np.nan_to_num(np.clip(image, 0, 255), nan=0.0).astype(np.uint8)


class ClassicalAugmentation:
    """Image transforms of albumentations applied image by image to a batch (first axis)."""

    DEFAULT_TRANSFORMS = {
        "horizontal_flip": {"p": 0.5},
        "vertical_flip": {"p": 0.3},
        "rotate": {"limit": 15, "p": 0.5},
        "brightness": {"limit": 0.2, "p": 0.5},
        "contrast": {"limit": 0.2, "p": 0.5},
        "gaussian_noise": {"var_limit": (10, 50), "p": 0.3},
        "blur": {"blur_limit": 3, "p": 0.3},
    }

    @checked(transforms=(list, None), albumentations_config=(dict, None), probability=float)
    def __init__(
        self,
        transforms: Optional[list[str]] = None,
        albumentations_config: Optional[dict[str, dict[str, Any]]] = None,
        probability: float = 0.5,
    ) -> None:
        self.transforms = transforms if transforms else ["horizontal_flip", "rotate"]
        self.albumentations_config = albumentations_config
        self.probability = probability
        self.pipeline: Any = None
        self.albumentations_available = False
        try:
            import albumentations

            self.albumentations_available = True
            self._build_pipeline(albumentations)
        except ImportError:
            logger.warning("albumentations not available. Install with: pip install albumentations")
            self.albumentations_available = False
        logger.info(f"Initialized ClassicalAugmentation with transforms: {self.transforms}")

    def _build_pipeline(self, library: Any) -> None:
        steps = []
        if self.albumentations_config:
            base = library.BasicTransform
            for name, params in self.albumentations_config.items():
                # Only the library's transform classes: a key never reaches other attributes.
                kind = getattr(library, name, None) if isinstance(name, str) else None
                if isinstance(kind, type) and issubclass(kind, base):
                    steps.append(kind(**params))
        else:
            p = self.probability
            table = {
                "horizontal_flip": lambda: library.HorizontalFlip(p=p),
                "vertical_flip": lambda: library.VerticalFlip(p=p),
                "rotate": lambda: library.Rotate(limit=15, p=p),
                "brightness": lambda: library.RandomBrightnessContrast(
                    brightness_limit=0.2, contrast_limit=0, p=p
                ),
                "contrast": lambda: library.RandomBrightnessContrast(
                    brightness_limit=0, contrast_limit=0.2, p=p
                ),
                "gaussian_noise": lambda: library.GaussNoise(std_range=_NOISE_STD_RANGE, p=p),
                "blur": lambda: library.Blur(blur_limit=3, p=p),
            }
            steps = [table[name]() for name in self.transforms if name in table]
        self.pipeline = library.Compose(steps)

    def apply(self, data: Any) -> Any:
        if not self.albumentations_available:
            logger.warning("Albumentations not available, returning original data")
            return data
        if self.pipeline is None:
            logger.warning("Pipeline not built, returning original data")
            return data
        images = np.asarray(data)
        results = []
        for image in images:
            out = self.pipeline(image=_to_pixels(image))["image"]
            if out.dtype == np.uint8:
                out = out.astype(np.float32) / 255.0
            results.append(out)
        if not results:
            return np.empty(images.shape, dtype=np.float32)
        return np.stack(results)


class HybridAugmentation:
    """A classical and a quantum augmenter applied one after the other."""

    @checked(
        classical_transforms=(list, None), quantum_config=(dict, None), apply_classical_first=bool,
        classical_probability=float, quantum_probability=float,
    )  # fmt: skip
    def __init__(
        self,
        classical_transforms: Optional[list[str]] = None,
        quantum_config: Optional[dict[str, Any]] = None,
        apply_classical_first: bool = True,
        classical_probability: float = 0.5,
        quantum_probability: float = 0.5,
    ) -> None:
        self.apply_classical_first = apply_classical_first
        self.classical_aug = (
            ClassicalAugmentation(transforms=classical_transforms, probability=classical_probability)
            if classical_transforms
            else None
        )
        self.quantum_aug = QuantumAugmentation(probability=quantum_probability, **(quantum_config or {}))
        logger.info(f"Initialized HybridAugmentation: classical_first={self.apply_classical_first}")

    def apply(self, data: Any) -> Any:
        if self.apply_classical_first:
            if self.classical_aug is not None:
                data = self.classical_aug.apply(data)
            return self.quantum_aug.apply(data)
        data = self.quantum_aug.apply(data)
        return self.classical_aug.apply(data) if self.classical_aug is not None else data


class AugmentationPipeline:
    """Augmenters applied in sequence."""

    @checked(augmentations=list)
    def __init__(self, augmentations: list[Any]) -> None:
        self.augmentations = augmentations
        logger.info(f"Initialized AugmentationPipeline with {len(augmentations)} augmentations")

    def apply(self, data: Any) -> Any:
        for augmentation in self.augmentations:
            data = augmentation.apply(data)
        return data

    def __call__(self, data: Any) -> Any:
        return self.apply(data)


_KINDS = {"quantum": QuantumAugmentation, "classical": ClassicalAugmentation, "hybrid": HybridAugmentation}


@checked(augmentation_type=str)
def create_augmentation(augmentation_type: str = "quantum", **kwargs: Any) -> Any:
    if augmentation_type not in _KINDS:
        raise ValueError(
            f"Unsupported augmentation type: {augmentation_type}. Use 'quantum', 'classical', or 'hybrid'"
        )
    return _KINDS[augmentation_type](**kwargs)
