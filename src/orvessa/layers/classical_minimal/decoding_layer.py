"""Decoding of measurement results: rescaling (expectation values from [-1, 1] to [0, 1],
probabilities clipped to [0, 1], or none) and an optional linear projection to `output_dim`
features, whose weights are drawn at the first call (Glorot normal, from NumPy's process-wide
generator) or supplied by the caller."""

from __future__ import annotations

from typing import Any

import numpy as np

from orvessa._checks import checked

__all__ = ["DecodingLayer"]


class DecodingLayer:
    """Rescales measurement results and projects them without bias or activation."""

    @checked(output_dim=(int, None), scaling=str)
    def __init__(self, output_dim: int | None = None, scaling: str = "expectation", **kwargs: Any) -> None:
        self.output_dim = output_dim
        self.scaling = scaling
        self.projection_weights: np.ndarray | None = None
        self._initialized = output_dim is None

    def __call__(self, inputs: Any) -> Any:
        if not self._initialized:
            self._initialize_projection(inputs.shape[1])
        if self.scaling == "expectation":
            decoded = (inputs + 1.0) / 2.0
        elif self.scaling == "probability":
            decoded = np.clip(inputs, 0.0, 1.0)
        elif self.scaling == "none":
            decoded = inputs
        else:
            raise ValueError(f"Unknown scaling: {self.scaling}")
        if self.projection_weights is not None:
            return np.dot(decoded, self.projection_weights)
        return decoded

    @checked(input_dim=int)
    def _initialize_projection(self, input_dim: int) -> None:
        if self.output_dim is None or self._initialized:
            return
        scale = np.sqrt(2.0 / (input_dim + self.output_dim))
        self.projection_weights = np.random.randn(input_dim, self.output_dim) * scale
        self._initialized = True

    def set_weights(self, weights: np.ndarray) -> None:
        """Installs the caller's array itself (not a copy) as the projection matrix."""
        if self.output_dim is None:
            raise ValueError("Cannot set weights when output_dim is None")
        if weights.shape[1] != self.output_dim:
            raise ValueError(f"Expected weights shape (*, {self.output_dim}), got {tuple(weights.shape)}")
        self.projection_weights = weights
        self._initialized = True

    def get_weights(self) -> np.ndarray | None:
        return self.projection_weights

    def get_config(self) -> dict[str, Any]:
        return {"output_dim": self.output_dim, "scaling": self.scaling}
