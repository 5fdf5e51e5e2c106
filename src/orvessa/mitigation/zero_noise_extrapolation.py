"""Zero-noise extrapolation: run a circuit at amplified noise and extrapolate back to zero noise.

Noise is amplified by unitary folding, gate by gate: a fold turns G into G G^-1 G. Noise is counted
per gate, and gates of different widths (one-qubit, two-qubit, ...) carry very different errors on
hardware, so each width class is scaled on its own to one common scale: a class of m_w gates folded
K_w times runs at 1 + 2 K_w / m_w, and the scale s = 1 + 2 j / g (g the greatest common divisor of
the class sizes) is the finest that every class reaches exactly. A factor f runs at the s nearest to
it (halves rounding up); the folds of a class go round its foldable gates, K_w // d_w each (d_w
foldable gates) and K_w % d_w of them, spread evenly over the class, once more. Gates without a fold
rule here (S, T, GPI, GPI2, MS, CCX, CSWAP) are never folded, so the foldable gates of their class
carry their share; a class with no foldable gate stays at scale 1 (with a warning) and the scale
reported is the mean over all gates. A rotation whose angle is a ``Parameter`` is inverted as P G P
with a Pauli P that anticommutes with its axis (Z for RX and RY, X for RZ), so the fold keeps binding
by name; those two Pauli gates are not counted in the scale. A factor whose folded circuit would hold
more than 1,000,000 gates is refused naming it.

``mitigate`` fits on the reached scales (values at equal scales averaged) and reports them in
``reached_scales``; ``raw_values`` and ``noise_factors`` keep one entry per requested factor. When
every measured value lies in [-1, 1] (expectation values of Pauli observables), a polynomial,
exponential or Richardson fit whose zero-noise value leaves [-1, 1] or is not finite is replaced by
the linear fit, with a warning. Non-finite measured values are refused.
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

from orvessa._checks import at_least, checked
from orvessa.core import GateType, UnifiedCircuit
from orvessa.core.unified_circuit import Gate, Parameter, _qubits_of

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


# A folded circuit holds at most this many gates (a factor of 1e9 would otherwise exhaust memory).
_MAX_FOLDED_GATES = 1_000_000


def _check_factor(noise_factor: float) -> None:
    if not (math.isfinite(noise_factor) and noise_factor >= 1.0):
        raise ValueError(
            f"Argument 'noise_factor' must be a finite number of at least 1.0, got {noise_factor}"
        )


def _width(gate: Any) -> int:
    """Distinct qubits a gate acts on, controls included."""
    return len(set(_qubits_of(gate)))


class _FoldPlan:
    """What folding reads of a circuit whatever the factor, worked out once for all its factors: each
    gate's inverse (None when it cannot fold), the positions of each width class, and of its
    foldable gates."""

    def __init__(self, circuit: UnifiedCircuit, inverse_of: Callable[[Any], Optional[list[Any]]]) -> None:
        gates = circuit.gates
        self.inverses = [inverse_of(gate) for gate in gates]
        classes: dict[int, list[int]] = {}  # width -> positions of its gates
        for position, gate in enumerate(gates):
            classes.setdefault(_width(gate), []).append(position)
        self.classes = classes
        inverses = self.inverses
        self.foldable = {
            width: [i for i in positions if inverses[i] is not None] for width, positions in classes.items()
        }
        self.folding = [width for width in classes if self.foldable[width]]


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

    @checked(polynomial_degree=at_least(1), noise_factors=(list, None))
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
        for factor in factors:
            if not math.isfinite(factor):
                raise ValueError(f"All noise factors must be finite, got {factor}")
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

    def _fold(
        self, circuit: UnifiedCircuit, noise_factor: float, plan: Optional[_FoldPlan] = None
    ) -> tuple[UnifiedCircuit, float]:
        """(folded circuit, the noise scale it reached); ``plan`` is the circuit's, when made already."""
        _check_factor(noise_factor)
        if noise_factor == 1.0:
            return circuit, 1.0
        gates = circuit.gates
        n_gates = len(gates)
        if plan is None:
            plan = _FoldPlan(circuit, self._inverse_gates)
        inverses, classes, foldable, folding = plan.inverses, plan.classes, plan.foldable, plan.folding
        if not folding:
            logger.warning(f"No gate of the circuit can fold: noise factor {noise_factor} runs at scale 1.0")
            return circuit, 1.0
        step = math.gcd(*(len(classes[width]) for width in folding))
        steps = math.floor((noise_factor - 1) * step / 2 + 0.5)
        if steps < 1:
            logger.warning(f"Noise factor {noise_factor} too small, using factor 1.0")
            return circuit, 1.0
        class_folds = {width: steps * len(classes[width]) // step for width in folding}
        total = sum(class_folds.values())
        if n_gates + 2 * total > _MAX_FOLDED_GATES:
            raise ValueError(
                f"noise factor {noise_factor} would fold this circuit of {n_gates} gates to "
                f"{n_gates + 2 * total} gates, more than {_MAX_FOLDED_GATES}"
            )
        for width in classes:
            if width not in class_folds:
                logger.warning(f"No gate acting on {width} qubit(s) can fold: they stay at noise scale 1")
        folds = [0] * n_gates
        for width, count in class_folds.items():
            members = foldable[width]
            rounds, extra = divmod(count, len(members))
            for i in members:
                folds[i] = rounds
            for k in _spread(extra, len(members)):
                folds[members[k]] += 1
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
        logger.debug("Cannot fold gate %s, skipping", kind)  # formatted only when logged: once per gate
        return None

    @checked(noise_factors=list, measured_values=list)
    def extrapolate(self, noise_factors: list[float], measured_values: list[float]) -> tuple[float, float]:
        """(value at noise factor 0, fit quality) by the extrapolator's method.

        When every value lies in [-1, 1], a polynomial, exponential or Richardson value outside it
        (or not finite) gives way to the linear fit, with a warning.
        """
        x = np.array(noise_factors)
        y = np.array(measured_values)
        for factor, value in zip(noise_factors, measured_values):
            if not math.isfinite(value):
                raise ValueError(f"measured value {value} at noise factor {factor} is not finite")
        method = self.extrapolation_method
        fits = {
            ExtrapolationMethod.LINEAR: self._linear_extrapolation,
            ExtrapolationMethod.POLYNOMIAL: self._polynomial_extrapolation,
            ExtrapolationMethod.EXPONENTIAL: self._exponential_extrapolation,
            ExtrapolationMethod.RICHARDSON: self._richardson_extrapolation,
        }
        fit = next((fit for member, fit in fits.items() if method == member), None)
        if fit is None:
            raise ValueError(f"Unknown extrapolation method: {method}")
        distinct = len(set(noise_factors))
        # Richardson's table divides by every ratio of factors: a repeated one divides by zero.
        needed = (
            len(noise_factors)
            if method == ExtrapolationMethod.RICHARDSON
            else _points_needed(method, self.polynomial_degree)
        )
        if distinct < needed:
            raise ValueError(
                f"noise factors {noise_factors} hold {distinct} distinct value(s); "
                f"a {getattr(method, 'value', method)} fit needs {needed}"
            )
        fitted = fit(x, y)
        if method == ExtrapolationMethod.LINEAR:
            return fitted
        value = fitted[0]
        if y.size and np.all(np.abs(y) <= 1.0) and not (math.isfinite(value) and abs(value) <= 1.0):
            # Expectation values of Pauli observables: a zero-noise value past them is the fit's own
            # artefact (close factors, few points), not a better estimate.
            logger.warning(
                f"The {getattr(method, 'value', method)} fit gives {value} at zero noise, outside [-1, 1] "
                "where every measured value lies; falling back to the linear fit"
            )
            return self._linear_extrapolation(x, y)
        return fitted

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
        # The gates' inverses and width classes serve every factor.
        plan = _FoldPlan(circuit, self._inverse_gates) if any(f != 1.0 for f in self.noise_factors) else None
        folds = [self._fold(circuit, noise_factor, plan) for noise_factor in self.noise_factors]
        scales = [scale for _, scale in folds]
        distinct = sorted(set(scales))
        needed = _points_needed(self.extrapolation_method, self.polynomial_degree)
        if len(distinct) < needed:
            raise ValueError(
                f"Noise factors {self.noise_factors} reach the noise scales {scales} on this circuit: "
                f"{len(distinct)} distinct, and a {getattr(self.extrapolation_method, 'value', '')} fit "
                f"needs {needed}; every gate width reaches the same scale, so the scales step by "
                "2 / (greatest common divisor of the width classes' gate counts): give factors further "
                "apart or a circuit with more foldable gates"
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


@checked(polynomial_degree=at_least(1), noise_factors=(list, None), method=str)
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
