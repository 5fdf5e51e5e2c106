"""Pooling of feature groups: every row is cut into consecutive groups of `pool_size` features and
each group becomes its mean, maximum or sum.

The two pooling kinds, "partial_trace" and "measurement", compute the same aggregation. The forward
pass is a coroutine; the synchronous `__call__` runs it on the calling thread's event loop, and
when the thread has none (or only a closed one) it creates a new loop and leaves it installed as
the thread's current loop, where later synchronous calls find and reuse it.
"""

from __future__ import annotations

import asyncio
import warnings
from typing import Any

import numpy as np

from orvessa._checks import checked

__all__ = ["QuantumPooling"]

_AGGREGATIONS = {"mean": np.mean, "max": np.max, "sum": np.sum}


class QuantumPooling:
    """Shrinks the feature dimension of a batch by `pool_size`. The backend name, backend object and
    executor are kept as configuration; the pooling itself runs on NumPy arrays only."""

    @checked(n_qubits=int, pool_size=int, pooling_type=str, aggregation=str, backend=str)
    def __init__(
        self,
        n_qubits: int,
        pool_size: int = 2,
        pooling_type: str = "measurement",
        aggregation: str = "mean",
        backend: str = "ionq",
        backend_instance: Any = None,
        **kwargs: Any,
    ) -> None:
        self.n_qubits = n_qubits
        self.pool_size = pool_size
        self.pooling_type = pooling_type
        self.aggregation = aggregation
        self.backend = backend
        self.backend_instance = backend_instance
        self.output_qubits = n_qubits // pool_size
        if n_qubits % pool_size != 0:
            raise ValueError(f"n_qubits ({n_qubits}) must be divisible by pool_size ({pool_size})")
        self.executor = None

    @checked(training=bool)
    async def call_async(self, inputs: Any, training: bool = False) -> np.ndarray:
        if self.pooling_type == "partial_trace":
            return await self._partial_trace_pooling(inputs, training)
        if self.pooling_type == "measurement":
            return await self._measurement_pooling(inputs, training)
        raise ValueError(f"Unknown pooling type: {self.pooling_type}")

    @checked(training=bool)
    async def _partial_trace_pooling(self, inputs: Any, training: bool = False) -> np.ndarray:
        return await self._measurement_pooling(inputs, training)

    @checked(training=bool)
    async def _measurement_pooling(self, inputs: Any, training: bool = False) -> np.ndarray:
        inputs = np.asarray(inputs)
        batch_size, n_features = inputs.shape[0], inputs.shape[1]
        groups = inputs.reshape(batch_size, n_features // self.pool_size, self.pool_size)
        reduce = _AGGREGATIONS.get(self.aggregation)
        if reduce is None:
            raise ValueError(f"Unknown aggregation: {self.aggregation}")
        return reduce(groups, axis=2)

    @checked(training=bool)
    def __call__(self, inputs: Any, training: bool = False) -> np.ndarray:
        try:
            asyncio.get_running_loop()
        except RuntimeError:
            pass
        else:
            raise RuntimeError(
                "Cannot use synchronous call in async context. Use 'await layer.call_async(inputs)' instead."
            )
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)
                loop = asyncio.get_event_loop()
            if loop.is_closed():
                raise RuntimeError("the current event loop is closed")
        except RuntimeError:
            loop = asyncio.new_event_loop()
            asyncio.set_event_loop(loop)
        return loop.run_until_complete(self.call_async(inputs, training))

    def get_config(self) -> dict[str, Any]:
        return {
            "n_qubits": self.n_qubits,
            "pool_size": self.pool_size,
            "pooling_type": self.pooling_type,
            "aggregation": self.aggregation,
            "backend": self.backend,
            "output_qubits": self.output_qubits,
        }
