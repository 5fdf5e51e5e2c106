"""Zero-noise extrapolation: run a circuit at amplified noise and extrapolate back to zero noise.

Noise is amplified by unitary folding, gate by gate: G becomes G (G^-1 G)^n, which scales the
noise of the foldable gates by 2n + 1 with n = floor((f - 1) / 2) for a requested factor f. So
factors 1 and 2 both run the circuit unfolded and 3 and 4 both fold once; ``mitigate`` therefore
fits on the scales folding reaches (values at equal scales averaged), while ``raw_values`` and
``noise_factors`` keep one entry per requested factor. Gates without a fold rule here (S, T, GPI,
GPI2, MS, CCX, CSWAP) are never folded, so their noise is not amplified at all.
"""

from __future__ import annotations

import logging
import math
from collections.abc import Callable
from dataclasses import dataclass
from enum import Enum
from typing import Any, Optional

import numpy as np
from scipy.optimize import curve_fit

from orvessa._checks import checked
from orvessa.core import GateType, UnifiedCircuit

__all__ = ["ExtrapolationMethod", "ZNEResult", "ZeroNoiseExtrapolator", "create_zne_mitigator"]

logger = logging.getLogger(__name__)


class ExtrapolationMethod(str, Enum):  # noqa: UP042 - members compare equal to their text values
    """Methods for extrapolating to zero noise."""

    LINEAR = "linear"
    POLYNOMIAL = "polynomial"
    EXPONENTIAL = "exponential"
    RICHARDSON = "richardson"


@dataclass
class ZNEResult:
    mitigated_value: float
    raw_values: list[float]
    noise_factors: list[float]
    extrapolation_method: str
    fit_quality: float
    metadata: dict[str, Any]


_SELF_INVERSE = (GateType.H, GateType.X, GateType.Y, GateType.Z, GateType.CNOT, GateType.CZ, GateType.SWAP)
_ROTATIONS = (GateType.RX, GateType.RY, GateType.RZ)


def _fold_count(noise_factor: float) -> int:
    """Folds per gate for a requested factor (truncated toward zero; NaN and infinity raise)."""
    return int((noise_factor - 1) / 2)


def _reached_scale(noise_factor: float) -> int:
    """The noise scale folding reaches for a requested factor: 2n + 1, and 1 below one fold."""
    folds = _fold_count(float(noise_factor))
    return 2 * folds + 1 if folds >= 1 else 1


def _r_squared(y: np.ndarray, fitted: np.ndarray) -> float:
    ss_res = np.sum((y - fitted) ** 2)
    ss_tot = np.sum((y - np.mean(y)) ** 2)
    return float(1 - ss_res / ss_tot) if ss_tot > 0 else 0.0


class ZeroNoiseExtrapolator:
    """Runs a circuit at several noise factors and extrapolates the values to factor 0."""

    @checked(polynomial_degree=int, noise_factors=(list, None))
    def __init__(
        self,
        noise_factors: Optional[list[float]] = None,
        extrapolation_method: ExtrapolationMethod = ExtrapolationMethod.LINEAR,
        polynomial_degree: int = 2,
    ) -> None:
        factors = [1.0, 2.0, 3.0] if not noise_factors else list(noise_factors)
        self.noise_factors = factors
        self.extrapolation_method = extrapolation_method
        self.polynomial_degree = polynomial_degree
        if not all(f >= 1.0 for f in factors):
            raise ValueError("All noise factors must be >= 1.0")
        if not any(f == 1.0 for f in factors):
            logger.warning("Adding baseline noise factor 1.0")
            factors = [1.0, *factors]
        distinct: list[float] = []
        for factor in factors:
            if not any(factor == kept for kept in distinct):
                distinct.append(factor)
        self.noise_factors = sorted(distinct)

    @checked(noise_factor=float)
    def amplify_noise(self, circuit: UnifiedCircuit, noise_factor: float) -> UnifiedCircuit:
        """The circuit itself at factor 1 or below one fold, else a new circuit with every foldable
        gate G followed by (G^-1 G) n times; gate objects are shared with the input."""
        if noise_factor == 1.0:
            return circuit
        n_folds = _fold_count(noise_factor)
        if n_folds < 1:
            logger.warning(f"Noise factor {noise_factor} too small, using factor 1.0")
            return circuit
        folded = UnifiedCircuit(n_qubits=circuit.n_qubits)
        out = folded.gates
        for gate in circuit.gates:
            out.append(gate)
            for _ in range(n_folds):
                inverse = self._get_inverse_gate(gate)
                if inverse is not None:
                    out.append(inverse)
                    out.append(gate)
        return folded

    def _get_inverse_gate(self, gate: Any) -> Any:
        """G^-1 for the self-inverse kinds (the gate itself) and rotations (angle negated)."""
        kind = gate.gate_type
        if kind in _SELF_INVERSE:
            return gate
        if kind in _ROTATIONS:
            from orvessa.core.unified_circuit import Gate

            parameters = gate.parameters
            inverse_parameters = {"angle": -parameters.get("angle", 0.0)} if parameters else None
            return Gate(
                gate_type=kind, targets=gate.targets, controls=gate.controls, parameters=inverse_parameters
            )
        logger.debug(f"Cannot fold gate {kind}, skipping")
        return None

    @checked(noise_factors=list, measured_values=list)
    def extrapolate(self, noise_factors: list[float], measured_values: list[float]) -> tuple[float, float]:
        """(value at noise factor 0, fit quality) by the extrapolator's method."""
        x = np.array(noise_factors)
        y = np.array(measured_values)
        method = self.extrapolation_method
        if method == ExtrapolationMethod.LINEAR:
            return self._linear_extrapolation(x, y)
        if method == ExtrapolationMethod.POLYNOMIAL:
            return self._polynomial_extrapolation(x, y)
        if method == ExtrapolationMethod.EXPONENTIAL:
            return self._exponential_extrapolation(x, y)
        if method == ExtrapolationMethod.RICHARDSON:
            return self._richardson_extrapolation(x, y)
        raise ValueError(f"Unknown extrapolation method: {method}")

    def _linear_extrapolation(self, x: np.ndarray, y: np.ndarray) -> tuple[float, float]:
        coefficients = np.polyfit(x, y, 1)
        fitted = np.polyval(coefficients, x)
        return float(coefficients[1]), _r_squared(y, fitted)

    def _polynomial_extrapolation(self, x: np.ndarray, y: np.ndarray) -> tuple[float, float]:
        coefficients = np.polyfit(x, y, self.polynomial_degree)
        fitted = np.polyval(coefficients, x)
        return float(coefficients[-1]), _r_squared(y, fitted)

    def _exponential_extrapolation(self, x: np.ndarray, y: np.ndarray) -> tuple[float, float]:
        def exp_func(x: np.ndarray, a: float, b: float, c: float) -> np.ndarray:
            return a * np.exp(-b * x) + c

        try:
            p0 = [y[0] - y[-1], 0.5, y[-1]]
            params, _ = curve_fit(exp_func, x, y, p0=p0, maxfev=10000)
            fitted = exp_func(x, *params)
            return float(params[0] + params[2]), _r_squared(y, fitted)
        except Exception as error:
            logger.warning(f"Exponential fit failed: {error}, falling back to linear")
            return self._linear_extrapolation(x, y)

    def _richardson_extrapolation(self, x: np.ndarray, y: np.ndarray) -> tuple[float, float]:
        n = len(x)
        if n < 2:
            return float(y[0]), 1.0
        table = np.zeros((n, n))
        table[:, 0] = y
        for j in range(1, n):
            for i in range(n - j):
                ratio_power = (x[i + j] / x[i]) ** j
                table[i, j] = (ratio_power * table[i, j - 1] - table[i + 1, j - 1]) / (ratio_power - 1)
        value = table[0, n - 1]
        if n > 2:
            change = abs(value - table[0, n - 2]) / (abs(value) + 1e-10)
            quality = 1.0 - change
            quality = 0.0 if math.isnan(quality) else max(0.0, quality)
        else:
            quality = 0.8
        return float(value), float(quality)

    @checked(metadata=(dict, None))
    def mitigate(
        self,
        circuit: UnifiedCircuit,
        executor: Callable[[UnifiedCircuit], float],
        metadata: Optional[dict[str, Any]] = None,
    ) -> ZNEResult:
        """Runs the executor once per noise factor, in order, and extrapolates to zero noise.

        The fit runs on the scales folding reaches, each with the mean of the values measured there.
        """
        raw_values: list[Any] = []
        for noise_factor in self.noise_factors:
            value = executor(self.amplify_noise(circuit, noise_factor))
            raw_values.append(value)
            logger.debug(f"Noise factor {noise_factor}: value = {value}")

        by_scale: dict[int, list[Any]] = {}
        for noise_factor, value in zip(self.noise_factors, raw_values):
            by_scale.setdefault(_reached_scale(noise_factor), []).append(value)
        scales = sorted(by_scale)
        means = [float(np.mean(by_scale[scale])) for scale in scales]
        mitigated, quality = self.extrapolate([float(s) for s in scales], means)

        raw = raw_values[0]
        logger.info(f"ZNE: raw={raw:.4f}, mitigated={mitigated:.4f}, improvement={abs(mitigated - raw):.4f}")
        return ZNEResult(
            mitigated_value=mitigated,
            raw_values=raw_values,
            noise_factors=self.noise_factors,
            extrapolation_method=self.extrapolation_method.value,
            fit_quality=quality,
            metadata=metadata if metadata else {},
        )


@checked(polynomial_degree=int, noise_factors=(list, None), method=str)
def create_zne_mitigator(
    noise_factors: Optional[list[float]] = None, method: str = "linear", polynomial_degree: int = 2
) -> ZeroNoiseExtrapolator:
    values = {member.value: member for member in ExtrapolationMethod}
    chosen = values.get(method)
    if chosen is None:
        logger.warning(f"Unknown method '{method}', using 'linear'")
        chosen = ExtrapolationMethod.LINEAR
    return ZeroNoiseExtrapolator(
        noise_factors=noise_factors, extrapolation_method=chosen, polynomial_degree=polynomial_degree
    )
