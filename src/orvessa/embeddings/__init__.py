"""Data encodings: feature maps, amplitude encoding and basis encoding."""

from .feature_maps import ZZFeatureMap

__all__ = ["ZZFeatureMap"]
