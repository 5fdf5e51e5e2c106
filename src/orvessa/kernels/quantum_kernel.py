"""Quantum kernels: k(x1, x2) = |<psi(x1)|psi(x2)>|^2 for the states the feature-map circuits
prepare, computed by the engine, and utilities for kernel matrices.

`compute_matrix` builds each sample's circuit once (not once per pair), computes all states in one
engine call and the Gram matrix as one complex matrix product. The default kernel's ZZ feature map
is lowered once with a parameter slot per rotation and the samples are bound as rows of one batched
call, which gives the same circuits without building one per sample. A subclass that redefines
`evaluate` or `_compute_overlap` gets the pair-by-pair loop through its own operations instead.

Data sets are sequences of vectors, the rows of a two-dimensional array; a table with a `to_numpy`
(a pandas DataFrame, whose iteration would give its column labels) is taken as its values. NaN and
infinite data are refused on every path, as the circuits refuse them as angles.

A kernel deep-copies and pickles: the default feature map's lowered template is engine state, which
is left out and lowered again on first use.

When the states of every sample together exceed `orvessa._engine.STATE_BUDGET_BYTES`, the matrix is
filled block by block: a block of row states is held while the column states stream past in smaller
blocks (made again for each row block), so memory stays within the budget at any sample count.
"""

from __future__ import annotations

from collections.abc import Callable, Sequence
from typing import Any

import numpy as np

from orvessa import _engine
from orvessa._checks import at_least, checked, optional
from orvessa.core import UnifiedCircuit
from orvessa.embeddings import ZZFeatureMap

__all__ = [
    "QuantumKernel",
    "center_kernel",
    "compute_kernel_matrix",
    "compute_kernel_variance",
    "create_default_kernel",
    "kernel_alignment",
    "kernel_target_alignment",
    "normalize_kernel",
]

FeatureMap = Callable[[Any], UnifiedCircuit]


def _rows(data: Any) -> Any:
    """A table's values (pandas and the like iterate over their column labels); anything else as is."""
    to_numpy = getattr(data, "to_numpy", None)
    if callable(to_numpy) and not isinstance(data, np.ndarray) and getattr(data, "ndim", None) == 2:
        return to_numpy()
    return data


def _refuse_non_finite(table: np.ndarray) -> None:
    finite = np.isfinite(table)
    if not finite.all():
        row, column = np.argwhere(~finite)[0]
        raise ValueError(
            f"data must hold finite numbers, got {table[row, column]} at row {row}, column {column}"
        )


def _width_mismatch(first: int, second: int) -> ValueError:
    return ValueError(f"Feature-map circuits have different qubit counts: {first} and {second}")


class QuantumKernel:
    """Kernel over the circuits that `feature_map` builds for data vectors."""

    @checked(n_qubits=optional(at_least(1)))
    def __init__(self, feature_map: FeatureMap, n_qubits: int | None = None) -> None:
        self.feature_map = feature_map
        self.n_qubits = n_qubits
        self._kernel_cache: dict[Any, Any] = {}

    def evaluate(self, x1: Any, x2: Any) -> float:
        circuit1 = self.feature_map(x1)
        circuit2 = self.feature_map(x2)
        if self.n_qubits is None:
            self.n_qubits = circuit1.n_qubits
        overlap = self._compute_overlap(circuit1, circuit2)
        return float(abs(overlap) ** 2)

    def compute_matrix(self, X: Sequence[Any], Y: Sequence[Any] | None = None) -> np.ndarray:
        X = _rows(X)
        same = Y is None
        Y = X if same else _rows(Y)
        cls = type(self)
        if (
            cls.evaluate is not QuantumKernel.evaluate
            or cls._compute_overlap is not QuantumKernel._compute_overlap
        ):
            K = np.zeros((len(X), len(Y)))
            for i, x1 in enumerate(X):
                for j, x2 in enumerate(Y):
                    K[i, j] = self.evaluate(x1, x2)
            return K
        if len(X) == 0 or len(Y) == 0:
            return np.zeros((len(X), len(Y)))
        make_x, width_x = self._state_maker(X)
        make_y, width_y = (make_x, width_x) if same else self._state_maker(Y)
        if width_x != width_y:
            raise _width_mismatch(width_x, width_y)
        n_x, n_y = len(X), len(Y)
        if n_x + (0 if same else n_y) <= _engine.states_per_block(width_x):
            states_x = make_x(0, n_x)
            return _engine.fidelity_matrix(states_x, states_x if same else make_y(0, n_y))
        return _blocked_gram(make_x, n_x, make_y, n_y, same, _engine.states_per_block(width_x))

    def _compute_overlap(self, circuit1: UnifiedCircuit, circuit2: UnifiedCircuit) -> complex:
        """<psi1|psi2> of the two circuits' states from |0...0>."""
        if circuit1.n_qubits != circuit2.n_qubits:
            raise _width_mismatch(circuit1.n_qubits, circuit2.n_qubits)
        states = _engine.circuit_states([_engine.lower_circuit(circuit1), _engine.lower_circuit(circuit2)])
        return complex(_engine.inner_product(states[0], states[1]))

    def _state_maker(self, data: Sequence[Any]) -> tuple[Callable[[int, int], np.ndarray], int]:
        """(make, qubit count) for a non-empty data set: make(start, stop) computes the states of
        rows start to stop in one engine call. Circuits are built and lowered once, up front."""
        batched = self._batched_template(data)
        if batched is not None:
            lowered, table = batched
            width = lowered.n_qubits

            def make(start: int, stop: int) -> np.ndarray:
                return _engine.batch_states(lowered, table[start:stop])

        else:
            circuits = [self.feature_map(x) for x in data]
            width = circuits[0].n_qubits
            for circuit in circuits:
                if circuit.n_qubits != width:
                    raise _width_mismatch(width, circuit.n_qubits)
            natives = [_engine.lower_circuit(circuit) for circuit in circuits]

            def make(start: int, stop: int) -> np.ndarray:
                return _engine.circuit_states(natives[start:stop])

        if self.n_qubits is None:
            self.n_qubits = width
        return make, width

    def _batched_template(self, data: Sequence[Any]) -> tuple[_engine.LoweredCircuit, np.ndarray] | None:
        """(slotted circuit, angle table) when the feature map offers a slot template and the data
        are a real table of the right width; None sends the data through the feature map itself
        (which also reports malformed data in its own words)."""
        template_of = getattr(self.feature_map, "_slot_template", None)
        if template_of is None:
            return None
        try:
            table = np.asarray(data)
        except (ValueError, TypeError):
            return None
        # Integer data are exact in float64; other float kinds round differently per sample.
        if table.ndim != 2 or not (table.dtype.kind in "biu" or table.dtype == np.float64):
            return None
        template = template_of()
        if template is None or table.shape[1] != template[0].n_qubits:
            return None
        lowered, angles = template
        table = table.astype(np.float64)
        _refuse_non_finite(table)
        return lowered, angles(table)


def _blocked_gram(
    make_x: Callable[[int, int], np.ndarray],
    n_x: int,
    make_y: Callable[[int, int], np.ndarray],
    n_y: int,
    same: bool,
    budget: int,
) -> np.ndarray:
    """The Gram matrix with at most `budget` states alive (two when the budget is below two): a row
    block of most of the budget stays while column blocks of a quarter of it stream past, which
    keeps the states made again to about n_x·n_y / budget. For one data set only the blocks on and
    above the diagonal are made; the others are their transposes."""
    column_rows = max(1, budget // 4)
    row_rows = max(1, budget - column_rows)
    K = np.empty((n_x, n_y))
    for i in range(0, n_x, row_rows):
        i_end = min(i + row_rows, n_x)
        rows = make_x(i, i_end)
        if same:
            K[i:i_end, i:i_end] = _engine.fidelity_matrix(rows, rows)
        for j in range(i_end if same else 0, n_y, column_rows):
            j_end = min(j + column_rows, n_y)
            block = _engine.fidelity_matrix(rows, make_y(j, j_end))
            K[i:i_end, j:j_end] = block
            if same:
                K[j:j_end, i:i_end] = block.T
        del rows  # the next row block takes its place
    return K


class _DefaultFeatureMap:
    """The default kernel's feature map: x -> ZZFeatureMap(n_qubits, reps=2).encode(x); its slot
    template is lowered once and kept."""

    def __init__(self, n_qubits: int) -> None:
        self.n_qubits = n_qubits
        self._template: tuple[_engine.LoweredCircuit, Callable[[np.ndarray], np.ndarray]] | None = None

    def __call__(self, x: Any) -> UnifiedCircuit:
        return ZZFeatureMap(self.n_qubits, reps=2).encode(x)

    def __getstate__(self) -> dict[str, Any]:
        # The lowered template is engine state, which neither copies nor pickles: lowered again on use.
        return {**self.__dict__, "_template": None}

    def _slot_template(self) -> tuple[_engine.LoweredCircuit, Callable[[np.ndarray], np.ndarray]] | None:
        if self._template is None:
            template = ZZFeatureMap(self.n_qubits, reps=2)._slot_template()
            if template is None:
                return None
            circuit, angles = template
            self._template = (_engine.lower_circuit(circuit, symbolic=True), angles)
        return self._template


def compute_kernel_matrix(
    X: Sequence[Any], feature_map: FeatureMap, Y: Sequence[Any] | None = None
) -> np.ndarray:
    """`QuantumKernel(feature_map).compute_matrix(X, Y)` on a new kernel."""
    return QuantumKernel(feature_map).compute_matrix(X, Y)


def kernel_alignment(K1: np.ndarray, K2: np.ndarray) -> float:
    """<K1, K2>_F / (|K1|_F |K2|_F); 0.0 when either matrix is zero."""
    inner = np.sum(K1 * K2)
    norm1 = np.sqrt(np.sum(K1 * K1))
    norm2 = np.sqrt(np.sum(K2 * K2))
    if norm1 == 0 or norm2 == 0:
        return 0.0
    return float(inner / (norm1 * norm2))


def kernel_target_alignment(K: np.ndarray, y: Any) -> float:
    """Alignment of K with the label products y_i·y_j."""
    column = np.asarray(y).reshape(-1, 1)
    return kernel_alignment(K, column @ column.T)


def compute_kernel_variance(K: np.ndarray) -> float:
    """Variance of all entries together (divided by their number)."""
    return float(np.var(K))


def normalize_kernel(K: np.ndarray) -> np.ndarray:
    """K_ij / sqrt(K_ii K_jj); entries whose diagonal product is zero stay as they are."""
    d = np.diag(K)
    with np.errstate(invalid="ignore"):  # a negative product gives NaN for its entry
        scale = np.sqrt(np.outer(d, d))
    scale[scale == 0] = 1
    return K / scale


def center_kernel(K: np.ndarray) -> np.ndarray:
    """H K H with H = I - 1/n."""
    n = K.shape[0]
    one_n = np.ones((n, n)) / n
    return K - one_n @ K - K @ one_n + one_n @ K @ one_n


@checked(n_features=at_least(1), n_qubits=optional(at_least(1)))
def create_default_kernel(n_features: int, n_qubits: int | None = None) -> QuantumKernel:
    """A kernel over the ZZ feature map with two repetitions on `n_qubits` (default `n_features`)."""
    if n_qubits is None:
        n_qubits = n_features
    return QuantumKernel(_DefaultFeatureMap(n_qubits), n_qubits)
