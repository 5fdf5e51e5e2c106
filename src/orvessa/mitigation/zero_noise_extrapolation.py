"""Zero-noise extrapolation: run a circuit at amplified noise and extrapolate back to zero noise.

Noise is amplified by unitary folding, gate by gate: a fold turns G into G G^-1 G. Noise is counted
per gate, so a circuit of m gates folded K times in all runs at scale 1 + 2K/m; for a requested
factor f, K is (f - 1) m / 2 rounded to the nearest whole number, which puts the reached scale
within 1/m of f. The K folds go round the foldable gates: every one of them folds K // d times
(d foldable gates) and K % d of them, spread evenly over the circuit, once more. Gates without a
fold rule here (S, T, GPI, GPI2, MS, CCX, CSWAP) are never folded, so the foldable ones carry their
share. A rotation whose angle is a ``Parameter`` is inverted as P G P with a Pauli P that
anticommutes with its axis (Z for RX and RY, X for RZ), so the fold keeps binding by name; those
two Pauli gates are not counted in the scale.

``mitigate`` fits on the reached scales (values at equal scales averaged) and reports them in
``reached_scales``; ``raw_values`` and ``noise_factors`` keep one entry per requested factor.
"""

from __future__ import annotations

import logging
import math
from collections.abc import Callable
from dataclasses import dataclass, field
from enum import Enum
from typing import Any, Optional

import numpy as np
from scipy.optimize import curve_fit

from orvessa._checks import checked
from orvessa.core import GateType, UnifiedCircuit
from orvessa.core.unified_circuit import Gate, Parameter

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
    # The noise scale each factor's folded circuit reached, in the order of ``noise_factors``.
    reached_scales: list[float] = field(default_factory=list)


_SELF_INVERSE = (GateType.H, GateType.X, GateType.Y, GateType.Z, GateType.CNOT, GateType.CZ, GateType.SWAP)
_ROTATIONS = (GateType.RX, GateType.RY, GateType.RZ)
# A Pauli that anticommutes with each rotation's axis: P R(theta) P = R(-theta).
_FLIP = {GateType.RX: GateType.Z, GateType.RY: GateType.Z, GateType.RZ: GateType.X}


def _total_folds(noise_factor: float, n_gates: int) -> int:
    """Folds that bring ``n_gates`` gates nearest to the factor's scale (NaN and infinity raise)."""
    return math.floor((noise_factor - 1) * n_gates / 2 + 0.5)


def _spread(count: int, among: int) -> list[int]:
    """``count`` of ``among`` positions, evenly spread (distinct since count <= among)."""
    return [(2 * i + 1) * among // (2 * count) for i in range(count)]


def _points_needed(method: Any, degree: int) -> int:
    return degree + 1 if method == ExtrapolationMethod.POLYNOMIAL else 2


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
        """The circuit itself at factor 1 or when no fold brings it nearer, else a new circuit folded
        to the scale nearest the factor; gate objects are shared with the input."""
        return self._fold(circuit, noise_factor)[0]

    def _fold(self, circuit: UnifiedCircuit, noise_factor: float) -> tuple[UnifiedCircuit, float]:
        """(folded circuit, the noise scale it reached)."""
        if noise_factor == 1.0:
            return circuit, 1.0
        gates = circuit.gates
        n_gates = len(gates)
        total = _total_folds(noise_factor, n_gates)
        inverses = [self._inverse_gates(gate) for gate in gates] if total >= 1 else []
        foldable = [i for i, inverse in enumerate(inverses) if inverse is not None]
        if total < 1:
            logger.warning(f"Noise factor {noise_factor} too small, using factor 1.0")
            return circuit, 1.0
        if not foldable:
            logger.warning(f"No gate of the circuit can fold: noise factor {noise_factor} runs at scale 1.0")
            return circuit, 1.0
        rounds, extra = divmod(total, len(foldable))
        folds = [0] * n_gates
        for i in foldable:
            folds[i] = rounds
        for k in _spread(extra, len(foldable)):
            folds[foldable[k]] += 1
        # The gates keep the input's parameter records, so the fold binds by name like its input.
        folded = circuit._with_gates([])
        out = folded.gates
        for gate, inverse, count in zip(gates, inverses, folds):
            out.append(gate)
            for _ in range(count):
                out.extend(inverse)
                out.append(gate)
        return folded, 1.0 + 2.0 * total / n_gates

    def _inverse_gates(self, gate: Any) -> Optional[list[Any]]:
        """Gates whose product is G^-1, or None when G cannot fold."""
        kind = gate.gate_type
        if kind in _ROTATIONS and isinstance((gate.parameters or {}).get("angle"), Parameter):
            flip = Gate(gate_type=_FLIP[kind], targets=gate.targets, controls=gate.controls)
            return [flip, gate, flip]
        inverse = self._get_inverse_gate(gate)
        return None if inverse is None else [inverse]

    def _get_inverse_gate(self, gate: Any) -> Any:
        """G^-1 for the self-inverse kinds (the gate itself) and rotations (angle negated)."""
        kind = gate.gate_type
        if kind in _SELF_INVERSE:
            return gate
        if kind in _ROTATIONS:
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
        """Runs the executor once per noise factor, in order, on the circuit folded to the scale
        nearest that factor, and extrapolates the values to scale 0.

        The fit runs on the reached scales, each with the mean of the values measured there; when
        they are fewer than the fit needs, nothing is run and a ``ValueError`` says so.
        """
        folds = [self._fold(circuit, noise_factor) for noise_factor in self.noise_factors]
        scales = [scale for _, scale in folds]
        distinct = sorted(set(scales))
        needed = _points_needed(self.extrapolation_method, self.polynomial_degree)
        if len(distinct) < needed:
            raise ValueError(
                f"Noise factors {self.noise_factors} reach the noise scales {scales} on this circuit: "
                f"{len(distinct)} distinct, and a {getattr(self.extrapolation_method, 'value', '')} fit "
                f"needs {needed}; give factors further apart or a circuit with more foldable gates"
            )
        raw_values: list[Any] = []
        for noise_factor, (folded, _) in zip(self.noise_factors, folds):
            value = executor(folded)
            raw_values.append(value)
            logger.debug(f"Noise factor {noise_factor}: value = {value}")

        by_scale: dict[float, list[Any]] = {}
        for scale, value in zip(scales, raw_values):
            by_scale.setdefault(scale, []).append(value)
        means = [float(np.mean(by_scale[scale])) for scale in distinct]
        mitigated, quality = self.extrapolate(distinct, means)

        raw = raw_values[0]
        logger.info(f"ZNE: raw={raw:.4f}, mitigated={mitigated:.4f}, improvement={abs(mitigated - raw):.4f}")
        return ZNEResult(
            mitigated_value=mitigated,
            raw_values=raw_values,
            noise_factors=self.noise_factors,
            extrapolation_method=self.extrapolation_method.value,
            fit_quality=quality,
            metadata=metadata if metadata else {},
            reached_scales=scales,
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
