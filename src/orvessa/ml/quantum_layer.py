"""The trainable quantum layer, its convolutional variant and classical pooling.

A layer turns one input vector into a circuit (angle encoding, ``depth`` rotation and CNOT layers,
measurement), runs it on a backend and reads one Pauli-Z expectation per qubit from the counts.
The gradient estimators drive it directly: they replace ``parameters``, call ``build_circuit``,
restore the vector and turn results into outputs with ``_process_measurements``.

A one-qubit layer with the "circular" pattern adds no CNOT (there is no second qubit to close the
ring with), and its entanglement-entropy estimate is 0.0 accordingly.
"""

from __future__ import annotations

import itertools
import logging
import math
import numbers
from dataclasses import dataclass
from typing import Any

import numpy as np

from .._checks import at_least, checked, setting
from ..backends.quantum_backend_interface import (
    CircuitBuilder,
    ExecutionResult,
    GateType,
    QuantumBackend,
    QuantumCircuit,
    QuantumGate,
)

logger = logging.getLogger(__name__)

__all__ = [
    "LayerConfig",
    "QuantumConvolutionalLayer",
    "QuantumLayer",
    "QuantumPoolingLayer",
]

_ZERO = ord("0")


@dataclass
class LayerConfig:
    """Description of a layer as ``get_config`` reports it."""

    n_qubits: int
    depth: int
    entanglement: str = "linear"
    measurement_basis: str = "computational"
    trainable: bool = True


def _normalized_keys(keys: list[Any], width: int) -> list[str]:
    """Integer keys in base 2, every key left-padded with "0" to ``width`` characters."""
    out = []
    for key in keys:
        if isinstance(key, numbers.Integral) and not isinstance(key, str):
            key = format(int(key), "b")
        out.append(key.rjust(width, "0"))
    return out


def _sign_rows(keys: list[Any], width: int) -> np.ndarray:
    """+1 where a key character is "0", −1 elsewhere; one row of ``width`` signs per key."""
    try:
        if set(map(len, keys)) == {width}:
            joined = "".join(keys)
            try:
                codes = np.frombuffer(joined.encode("ascii"), dtype=np.uint8)
            except UnicodeEncodeError:
                codes = np.frombuffer(joined.encode("utf-32-le"), dtype=np.uint32)
            return np.where(codes.reshape(len(keys), width) == _ZERO, 1.0, -1.0)
    except TypeError:
        pass  # integer keys: normalized below
    keys = _normalized_keys(keys, width)
    longest = max(len(key) for key in keys)
    if longest > width:
        raise IndexError(
            f"index {width} is out of bounds: counts key of {longest} characters for {width} qubits"
        )
    return _sign_rows(keys, width)


def z_expectations(counts: dict[Any, int], width: int, total_shots: int) -> np.ndarray:
    """Pauli-Z expectation per qubit from a counts map: character i of a key is qubit i.

    A "0" adds the count, any other character subtracts it; short keys are right-aligned and the
    sums are divided by ``total_shots`` (not by the sum of the counts). A key longer than
    ``width`` raises an index error, as the output has only ``width`` entries.
    """
    if counts and width > 0:
        signs = _sign_rows(list(counts), width)
        out = np.array(list(counts.values()), dtype=float) @ signs
    else:
        if counts and max(len(_normalized_keys([key], 0)[0]) for key in counts) > 0:
            raise IndexError("index 0 is out of bounds: counts keys for 0 qubits")
        out = np.zeros(max(width, 0), dtype=float)
    with np.errstate(divide="ignore", invalid="ignore"):
        return out / np.float64(total_shots)


def z_expectations_many(results: list[ExecutionResult], width: int) -> list[np.ndarray]:
    """``z_expectations`` of every result, computed over all their counts at once."""
    counts_maps = [result.counts for result in results]
    sizes = np.fromiter((len(counts) for counts in counts_maps), dtype=np.intp, count=len(results))
    if width <= 0 or not sizes.any():
        return [z_expectations(r.counts, width, r.total_shots) for r in results]
    keys = [key for counts in counts_maps for key in counts]
    signs = _sign_rows(keys, width)
    weights = np.fromiter(
        itertools.chain.from_iterable(counts.values() for counts in counts_maps),
        dtype=float,
        count=len(keys),
    )
    sums = np.zeros((len(results), width), dtype=float)
    filled = sizes > 0
    # Per-result sums over consecutive key rows; results without counts keep zeros.
    starts = (np.cumsum(sizes) - sizes)[filled]
    sums[filled] = np.add.reduceat(signs * weights[:, None], starts, axis=0)
    totals = np.fromiter((r.total_shots for r in results), dtype=float, count=len(results))
    with np.errstate(divide="ignore", invalid="ignore"):
        return list(sums / totals[:, None])


class QuantumLayer:
    """Parameterized circuit of ``n_qubits`` qubits and ``depth`` variational layers.

    Angle of rotation r (0 = RX, 1 = RY, 2 = RZ) on qubit q in layer l is
    ``parameters[3 * (l * n_qubits + q) + r]``.
    """

    @checked(n_qubits=at_least(1), depth=at_least(0), entanglement=str, measurement_basis=str)
    def __init__(
        self,
        n_qubits: int,
        depth: int,
        backend: QuantumBackend,
        entanglement: str = "linear",
        measurement_basis: str = "computational",
    ) -> None:
        self.n_qubits = n_qubits
        self.depth = depth
        self.backend = backend
        self.entanglement = entanglement
        self.measurement_basis = measurement_basis
        self.n_parameters = 3 * n_qubits * depth
        self.parameters = self._initialize_parameters()
        self._frozen_params: set[int] = set()
        self._param_history: list[Any] = []

    def _initialize_parameters(self) -> np.ndarray:
        return np.random.randn(self.n_parameters) * 0.1

    # -- circuit construction -------------------------------------------------------------------
    #
    # The steps append gate records straight onto the builder's circuit: every qubit index they
    # use is below the circuit's width, so the builder's per-gate range check would only cost time
    # on the training hot path.

    def _add_encoding_layer(self, builder: CircuitBuilder, data: Any) -> None:
        values = np.asarray(data, dtype=float).ravel()
        count = max(0, min(values.size, self.n_qubits, builder.circuit.n_qubits))
        gates = builder.circuit.gates
        ry = GateType.RY
        pi = math.pi
        for qubit, value in enumerate(values[:count].tolist()):
            gates.append(QuantumGate(ry, [qubit], {"angle": pi * value}))

    def _angles(self, start_idx: int, count: int) -> list[float]:
        """``count`` consecutive parameters from ``start_idx``, as floats; an index error past the end."""
        angles = np.asarray(self.parameters[start_idx : start_idx + count], dtype=float).tolist()
        if len(angles) < count:
            raise IndexError(
                f"index {start_idx + len(angles)} is out of bounds for axis 0 with size "
                f"{len(self.parameters)}"
            )
        return angles

    def _rotations(self, builder: CircuitBuilder, start_idx: int, width: int) -> int:
        """RX, RY, RZ on each of qubits 0 … width − 1 from consecutive angles; the next index."""
        end = start_idx + 3 * width
        angles = self._angles(start_idx, 3 * width)
        gates = builder.circuit.gates
        rx, ry, rz = GateType.RX, GateType.RY, GateType.RZ
        for qubit in range(width):
            a = 3 * qubit
            gates.append(QuantumGate(rx, [qubit], {"angle": angles[a]}))
            gates.append(QuantumGate(ry, [qubit], {"angle": angles[a + 1]}))
            gates.append(QuantumGate(rz, [qubit], {"angle": angles[a + 2]}))
        return end

    @checked(start_idx=int)
    def _add_rotation_layer(self, builder: CircuitBuilder, start_idx: int) -> int:
        return self._rotations(builder, start_idx, self.n_qubits)

    def _entangling_pairs(self) -> list[tuple[int, int]]:
        n = self.n_qubits
        pattern = self.entanglement
        if pattern == "linear":
            return [(i, i + 1) for i in range(n - 1)]
        if pattern == "circular":
            pairs = [(i, i + 1) for i in range(n - 1)]
            if n > 1:
                pairs.append((n - 1, 0))
            return pairs
        if pattern == "full":
            return [(i, j) for i in range(n) for j in range(i + 1, n)]
        raise ValueError(f"Unknown entanglement pattern: {pattern}")

    def _add_entanglement_layer(self, builder: CircuitBuilder) -> None:
        gates = builder.circuit.gates
        cnot = GateType.CNOT
        for control, target in self._entangling_pairs():
            gates.append(QuantumGate(cnot, [control, target]))

    def build_circuit(self, input_data: Any = None) -> QuantumCircuit:
        """A fresh circuit from the current ``parameters``; angles are copied into the gates."""
        builder = CircuitBuilder(self.n_qubits)
        if input_data is not None:
            self._add_encoding_layer(builder, input_data)
        index = 0
        for _ in range(self.depth):
            index = self._add_rotation_layer(builder, index)
            self._add_entanglement_layer(builder)
        gates = builder.circuit.gates
        qubits = range(self.n_qubits)
        if self.measurement_basis == "hadamard":
            hadamard = GateType.HADAMARD
            gates.extend([QuantumGate(hadamard, [q]) for q in qubits])
        measure = GateType.MEASURE
        gates.extend([QuantumGate(measure, [q]) for q in qubits])
        return builder.build()

    # -- execution ------------------------------------------------------------------------------

    @checked(shots=at_least(1))
    async def forward(self, x: Any, shots: int = 1000) -> np.ndarray:
        circuit = self.build_circuit(x)
        result = await self.backend.execute_circuit(circuit, shots=shots)
        return self._process_measurements(result)

    def _process_measurements(self, result: ExecutionResult) -> np.ndarray:
        return z_expectations(result.counts, self.n_qubits, result.total_shots)

    def _process_measurements_batch(self, results: list[ExecutionResult]) -> list[np.ndarray]:
        """``_process_measurements`` of each result; vectorised unless a subclass or the instance
        replaced it."""
        own = getattr(self._process_measurements, "__func__", None)
        if own is not QuantumLayer._process_measurements:
            return [self._process_measurements(result) for result in results]
        return z_expectations_many(results, self.n_qubits)

    # -- parameters and state -------------------------------------------------------------------

    @checked(indices=list)
    def freeze_parameters(self, indices: list[int]) -> None:
        self._frozen_params.update(indices)
        logger.info(f"Frozen {len(indices)} parameters")

    def unfreeze_parameters(self) -> None:
        self._frozen_params.clear()
        logger.info("Unfrozen all parameters")

    def update_parameters(self, new_params: Any) -> None:
        if len(new_params) != self.n_parameters:
            raise ValueError(f"Expected {self.n_parameters} parameters, got {len(new_params)}")
        values = np.asarray(new_params, dtype=float)
        if not (isinstance(self.parameters, np.ndarray) and self.parameters.dtype == np.float64):
            # Written into an integer vector every update would be truncated (a list would refuse it).
            self.parameters = np.array(self.parameters, dtype=np.float64)
        mask = np.ones(self.n_parameters, dtype=bool)
        frozen = [i for i in self._frozen_params if isinstance(i, numbers.Integral)]
        frozen = [int(i) for i in frozen if 0 <= i < self.n_parameters]
        mask[frozen] = False
        writable = np.flatnonzero(mask)
        self.parameters[writable] = values[writable]

    def get_parameters(self) -> np.ndarray:
        return self.parameters.copy()

    def compute_entanglement_entropy(self) -> float:
        """Closed-form estimate: 0.5 per CNOT of the circuit."""
        n, d = self.n_qubits, self.depth
        if self.entanglement == "linear":
            return 0.5 * d * (n - 1)
        if self.entanglement == "circular":
            return 0.5 * d * n if n > 1 else 0.0
        if self.entanglement == "full":
            return 0.5 * d * n * (n - 1) / 2
        return 0.0

    def get_config(self) -> LayerConfig:
        return LayerConfig(
            n_qubits=self.n_qubits,
            depth=self.depth,
            entanglement=self.entanglement,
            measurement_basis=self.measurement_basis,
            trainable=len(self._frozen_params) < self.n_parameters,
        )

    def save_state(self) -> dict[str, Any]:
        return {
            "parameters": np.asarray(self.parameters, dtype=float).tolist(),
            "frozen_params": [int(i) if isinstance(i, numbers.Integral) else i for i in self._frozen_params],
            "config": {
                "n_qubits": self.n_qubits,
                "depth": self.depth,
                "entanglement": self.entanglement,
                "measurement_basis": self.measurement_basis,
            },
        }

    @checked(state=dict)
    def load_state(self, state: dict[str, Any]) -> None:
        self.parameters = np.array(state["parameters"], dtype=float)
        self._frozen_params = set(state["frozen_params"])
        logger.info(f"Loaded layer state with {self.n_parameters} parameters")


class QuantumConvolutionalLayer(QuantumLayer):
    """Slides a ``kernel_size``-qubit circuit over the input positions with step ``stride``.

    Every window shares the same ``3 * kernel_size * depth`` angles and yields the mean Pauli-Z
    expectation of its qubits.
    """

    kernel_size = setting(at_least(1))
    stride = setting(at_least(1))

    @checked(n_qubits=int, depth=int, kernel_size=int, stride=int)
    def __init__(
        self,
        n_qubits: int,
        depth: int,
        backend: QuantumBackend,
        kernel_size: int = 2,
        stride: int = 1,
        **kwargs: Any,
    ) -> None:
        super().__init__(n_qubits, depth, backend, **kwargs)
        self.kernel_size = kernel_size
        self.stride = stride
        self.n_parameters = 3 * kernel_size * depth
        self.parameters = self._initialize_parameters()

    def build_circuit(self, input_data: Any = None) -> QuantumCircuit:
        """The whole-register circuit, available only while the shared angles cover it."""
        needed = 3 * self.n_qubits * self.depth
        if needed > len(self.parameters):
            raise ValueError(
                f"A whole-register circuit needs {needed} parameters (3 * n_qubits * depth) but "
                f"this convolutional layer holds {len(self.parameters)} "
                f"(kernel_size={self.kernel_size}); run windows through forward instead"
            )
        return super().build_circuit(input_data)

    def _window_circuit(self, window: np.ndarray) -> QuantumCircuit:
        builder = CircuitBuilder(self.kernel_size)
        self._add_encoding_layer(builder, window)
        index = 0
        for _ in range(self.depth):
            index = self._rotations(builder, index, self.kernel_size)
        return builder.measure_all().build()

    @checked(shots=at_least(1))
    async def forward(self, x: Any, shots: int = 1000) -> np.ndarray:
        values = np.asarray(x, dtype=float).ravel()
        outputs = []
        for start in range(0, self.n_qubits - self.kernel_size + 1, self.stride):
            circuit = self._window_circuit(values[start : start + self.kernel_size])
            result = await self.backend.execute_circuit(circuit, shots=shots)
            expectations = z_expectations(result.counts, self.kernel_size, result.total_shots)
            outputs.append(float(np.mean(expectations)))
        return np.array(outputs, dtype=float)


class QuantumPoolingLayer:
    """Classical pooling: maximum or mean of consecutive windows of ``pool_size`` values."""

    pool_size = setting(at_least(1))

    @checked(pool_size=int, method=str)
    def __init__(self, pool_size: int = 2, method: str = "max") -> None:
        self.pool_size = pool_size
        self.method = method

    async def forward(self, x: Any) -> np.ndarray:
        values = np.asarray(x)
        pooled = []
        for start in range(0, len(values), self.pool_size):
            window = values[start : start + self.pool_size]
            if self.method == "max":
                pooled.append(np.max(window))
            elif self.method == "average":
                pooled.append(np.mean(window))
            else:
                raise ValueError(f"Unknown pooling method: {self.method}")
        return np.array(pooled)
