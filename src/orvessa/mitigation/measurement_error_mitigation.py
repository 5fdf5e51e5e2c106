"""Readout-error mitigation: measure the readout confusion once, then remove it from counts.

Bit order: a counts key has one character per qubit with qubit 0 last, so read in base 2 it is the
basis index. Matrices are confusion[measured, prepared]; both modes build a dense 2^n x 2^n matrix,
so memory and time grow as 4^n. Keys of equal base-2 value ("1", "01") are one reading and add up.
"""

from __future__ import annotations

import logging
import math
import numbers
import warnings
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import numpy as np
from scipy.linalg import LinAlgWarning, inv, lstsq

from orvessa._checks import checked
from orvessa._shot_counts import apportion
from orvessa.core import GateType, UnifiedCircuit

from ._kernels import counts_by_index, counts_from_probabilities, zero_reading_weight

__all__ = ["CalibrationData", "MitigationResult", "MeasurementErrorMitigator", "create_measurement_mitigator"]

logger = logging.getLogger(__name__)

CountsExecutor = Callable[[UnifiedCircuit], dict]

# Entries of a probability vector at or below this get no counts key (the engine's key writer agrees).
_KEPT_PROBABILITY = 1e-10


@dataclass
class CalibrationData:
    confusion_matrix: np.ndarray
    mitigation_matrix: np.ndarray
    n_qubits: int
    condition_number: float
    tensored: bool


@dataclass
class MitigationResult:
    mitigated_probabilities: np.ndarray
    raw_probabilities: np.ndarray
    total_variation_distance: float
    condition_number: float
    metadata: dict[str, Any]


def _check_counts(counts: dict, source: str) -> None:
    """Every count must be a finite, non-negative number (a Boolean is none); the first that is not
    is refused by its key. Plain numeric maps are checked in one pass over an array."""
    values = np.array(list(counts.values()))
    kinds = set(map(type, counts.values()))
    if values.dtype.kind in "iuf" and bool not in kinds and np.bool_ not in kinds:
        bad = np.flatnonzero(~(np.isfinite(values) & (values >= 0)))
        if len(bad) == 0:
            return
        candidates = [list(counts)[bad[0]]]
    else:
        candidates = list(counts)
    for key in candidates:
        value = counts[key]
        if isinstance(value, bool) or not isinstance(value, numbers.Real) or not 0 <= value < math.inf:
            raise ValueError(
                f"Count of {key!r} in {source} must be a finite non-negative number, got {value!r}"
            )


def _total(counts: dict, source: str) -> float:
    """Total count of an executor's or caller's counts map; an empty map and bad counts are refused."""
    if not counts:
        raise ValueError("Counts map is empty: there is no measurement to normalise")
    _check_counts(counts, source)
    total = sum(counts.values())
    if total == 0:
        raise ZeroDivisionError("Counts sum to zero: there is no measurement to normalise")
    return total


def _invert(confusion: np.ndarray) -> tuple[np.ndarray, float]:
    """(inverse, 2-norm condition number), or (pseudo-inverse, inf) for a singular matrix.

    SciPy may only warn on an exactly singular matrix and return a meaningless huge "inverse", so
    its warning counts as singular too.
    """
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("error", LinAlgWarning)
            inverse = inv(confusion)
        return inverse, float(np.linalg.cond(confusion))
    except (np.linalg.LinAlgError, LinAlgWarning):
        logger.warning("Confusion matrix singular, using pseudo-inverse")
        return np.linalg.pinv(confusion), float("inf")


class MeasurementErrorMitigator:
    """Calibrates the readout confusion of ``n_qubits`` qubits and corrects counts with it."""

    @checked(n_qubits=int, shots_per_calibration=int, tensored=bool)
    def __init__(self, n_qubits: int, tensored: bool = True, shots_per_calibration: int = 10000) -> None:
        self.n_qubits = n_qubits
        self.tensored = tensored
        self.shots_per_calibration = shots_per_calibration
        self.calibration_data: CalibrationData | None = None

    def _basis_circuit(self, prepared: int) -> UnifiedCircuit:
        """The circuit preparing basis index ``prepared``: X on each qubit whose bit is set."""
        circuit = UnifiedCircuit(n_qubits=self.n_qubits)
        for qubit in range(self.n_qubits):
            if prepared >> qubit & 1:
                circuit.add_gate(GateType.X, targets=[qubit])
        return circuit

    @checked(qubit_index=int)
    def calibrate_single_qubit(self, qubit_index: int, executor: CountsExecutor) -> np.ndarray:
        """2 x 2 confusion of one qubit, from the all-|0> circuit and the X circuit on it."""
        matrix = np.zeros((2, 2))
        counts0 = executor(UnifiedCircuit(n_qubits=self.n_qubits))
        total0 = _total(counts0, f"the executor's counts of the all-|0> circuit (qubit {qubit_index})")
        p0_given0 = zero_reading_weight(counts0, qubit_index) / total0
        matrix[0, 0] = p0_given0
        matrix[1, 0] = 1 - p0_given0
        flipped = UnifiedCircuit(n_qubits=self.n_qubits)
        flipped.add_gate(GateType.X, targets=[qubit_index])
        counts1 = executor(flipped)
        total1 = _total(counts1, f"the executor's counts of the X circuit on qubit {qubit_index}")
        p0_given1 = zero_reading_weight(counts1, qubit_index) / total1
        matrix[0, 1] = p0_given1
        matrix[1, 1] = 1 - p0_given1
        return matrix

    def calibrate_tensored(self, executor: CountsExecutor) -> CalibrationData:
        """Independent per-qubit readout errors: confusion = M_{n-1} (x) ... (x) M_0."""
        n = self.n_qubits
        if n < 1:
            raise ValueError(f"Tensored calibration needs at least 1 qubit, got n_qubits={n}")
        logger.info(f"Calibrating {n} qubits (tensored mode)")
        matrices = []
        for qubit in range(n):
            matrix = self.calibrate_single_qubit(qubit, executor)
            logger.debug(f"Qubit {qubit} confusion matrix:\n{matrix}")
            matrices.append(matrix)
        confusion = matrices[n - 1]
        for qubit in range(n - 2, -1, -1):
            confusion = np.kron(confusion, matrices[qubit])
        return self._finish(confusion, tensored=True)

    def calibrate_full(self, executor: CountsExecutor) -> CalibrationData:
        """Every basis state prepared and read: captures correlated readout errors too."""
        n = self.n_qubits
        dim = 2**n if n >= 0 else 1  # below one qubit the first circuit refuses the width
        confusion = np.zeros((dim, dim))
        logger.info(f"Calibrating {n} qubits (full mode, {dim} states)")
        for prepared in range(dim):
            counts = executor(self._basis_circuit(prepared))
            total = _total(counts, f"the executor's counts of basis state {prepared}")
            confusion[:, prepared] = counts_by_index(counts, n) / total
        return self._finish(confusion, tensored=False)

    def _finish(self, confusion: np.ndarray, tensored: bool) -> CalibrationData:
        mitigation, condition = _invert(confusion)
        if condition > 100:
            logger.warning(
                f"High condition number {condition:.2f} - mitigation may amplify statistical noise"
            )
        return CalibrationData(
            confusion_matrix=confusion,
            mitigation_matrix=mitigation,
            n_qubits=self.n_qubits,
            condition_number=condition,
            tensored=tensored,
        )

    def calibrate(self, executor: CountsExecutor) -> CalibrationData:
        """Calibrates in the current mode and stores the result in ``calibration_data``."""
        data = self.calibrate_tensored(executor) if self.tensored else self.calibrate_full(executor)
        self.calibration_data = data
        return data

    def get_calibration_circuits(self) -> list[UnifiedCircuit]:
        """The circuits ``calibrate`` would run, in its order, without running them."""
        if self.tensored:
            circuits = []
            for qubit in range(self.n_qubits):
                circuits.append(UnifiedCircuit(n_qubits=self.n_qubits))
                flipped = UnifiedCircuit(n_qubits=self.n_qubits)
                flipped.add_gate(GateType.X, targets=[qubit])
                circuits.append(flipped)
            return circuits
        n = self.n_qubits
        return [self._basis_circuit(prepared) for prepared in range(2**n if n >= 0 else 1)]

    @checked(counts=dict)
    def _counts_to_probabilities(self, counts: dict) -> np.ndarray:
        """Probability vector of a counts map; an empty map is refused."""
        total = _total(counts, "the counts")
        return counts_by_index(counts, self.n_qubits) / total

    @checked(shots=int)
    def _probabilities_to_counts(self, probabilities: Any, shots: int) -> dict[str, int]:
        """Counts of the entries p above 1e-10, keys in index order: the quotas p × shots rounded by
        largest remainder, so they add up to the shots when the entries sum to 1; an entry rounded
        to no shot has no key."""
        vector = np.fromiter(probabilities, dtype=np.float64)
        keys = counts_from_probabilities(vector, shots, self.n_qubits)  # keys of the kept entries
        kept = vector[vector > _KEPT_PROBABILITY]
        return {key: count for key, count in zip(keys, apportion(kept * shots).tolist()) if count}

    @checked(measured_counts=dict, method=str)
    def mitigate_counts(self, measured_counts: dict, method: str = "least_squares") -> MitigationResult:
        """The counts' distribution with the calibrated readout errors removed, clipped at 0 and
        renormalised, with its total variation distance from the measured one."""
        data = self.calibration_data
        if data is None:
            raise ValueError("Must calibrate before mitigation")
        raw = self._counts_to_probabilities(measured_counts)
        if method == "inversion":
            corrected = data.mitigation_matrix @ raw
        elif method == "least_squares":
            corrected = lstsq(data.confusion_matrix, raw)[0]
        else:
            raise ValueError(f"Unknown method: {method}")
        corrected = np.maximum(corrected, 0)
        total = corrected.sum()
        if not total > 0:
            raise ValueError(
                f"No probability is left after clipping the corrected distribution at 0 ({method}); "
                "the counts are inconsistent with the calibration"
            )
        corrected = corrected / total
        tvd = 0.5 * np.sum(np.abs(corrected - raw))
        logger.info(f"Mitigation: TVD={tvd:.4f}, condition={data.condition_number:.2f}")
        return MitigationResult(
            mitigated_probabilities=corrected,
            raw_probabilities=raw,
            total_variation_distance=float(tvd),
            condition_number=data.condition_number,
            metadata={"method": method, "n_qubits": self.n_qubits, "tensored": data.tensored},
        )

    def mitigate(self, measured_counts: dict, method: str = "least_squares") -> MitigationResult:
        return self.mitigate_counts(measured_counts, method)


@checked(n_qubits=int, shots_per_calibration=int, tensored=bool)
def create_measurement_mitigator(
    n_qubits: int, tensored: bool = True, shots_per_calibration: int = 10000
) -> MeasurementErrorMitigator:
    return MeasurementErrorMitigator(
        n_qubits=n_qubits, tensored=tensored, shots_per_calibration=shots_per_calibration
    )
