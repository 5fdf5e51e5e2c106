"""Probabilistic error cancellation under depolarizing noise.

Noise model: after each gate on k targets, Λ(ρ) = (1-ε)ρ + ε/D Σ_P PρP over the D = 4^k - 1
non-identity Pauli strings on the targets (ε the single-qubit rate for k = 1, the two-qubit rate
otherwise); Pauli corrections themselves are taken as noise-free. Its exact inverse is
a·id + b·Σ_P P·P with a = (D-ε)/(D-(D+1)ε) and b = -ε/(D-(D+1)ε), and since Σ_P P·P commutes with
every unitary on the targets, the ideal gate is a·noisy(G) + b·Σ_P noisy(G∘P): the gate itself,
and for each Pauli string the Pauli gates followed by the gate. The overhead is Σ|α| =
1 + 2Dε/(D-(D+1)ε) below ε = D/(D+1), where the channel stops being invertible. For a gate with
control qubits the noise and corrections act on its targets only, and the identity holds for
uncontrolled gates only (a controlled gate does not commute with the Pauli sum on its targets).

A sampled operation acts on its gate's own targets, in order; its copy of the gate keeps the gate's
parameters, controls and name.

Error rates must be numbers in [0, 1). A gate on k targets has 4^k operations, so gates on more than
``MAX_GATE_QUBITS`` (4) qubits are refused before anything is built.

``AdaptivePEC`` pools its batches into one sample: the unbiased variance of all signed estimates,
taken no lower than the signs of the draws alone imply. The quasi-probabilities sum to 1, so the
mean sign is 1/γ for a total overhead γ, and with the sampled values independent of the signs the
variance is at least E[X²](1 - 1/γ²) - a floor that holds where a batch happened to draw no negative
weight. It stops once it has ``MIN_SAMPLES_FOR_STOP`` samples and the standard error, taken from a
one-sided 99 % upper confidence bound of the variance, is at or under the target.
"""

from __future__ import annotations

import itertools
import logging
import math
import numbers
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any, Optional

import numpy as np

from orvessa._checks import at_least_one, checked
from orvessa.core import Gate, GateType, UnifiedCircuit

from ._kernels import draw_operations

__all__ = [
    "MAX_GATE_QUBITS",
    "MIN_SAMPLES_FOR_STOP",
    "QuasiProbabilityDecomposition",
    "PECResult",
    "ProbabilisticErrorCanceller",
    "AdaptivePEC",
    "create_pec_mitigator",
]

logger = logging.getLogger(__name__)

Executor = Callable[[UnifiedCircuit], float]

_PAULIS = (None, GateType.X, GateType.Y, GateType.Z)
_RATE_KEYS = ("single_qubit_error_rate", "two_qubit_error_rate")
# A gate on k qubits has 4^k operations: 256 at this width.
MAX_GATE_QUBITS = 4
# Samples an adaptive run has before its variance is trusted for the stopping test.
MIN_SAMPLES_FOR_STOP = 30
# One-sided confidence level of the variance bound in the stopping test.
_STOP_CONFIDENCE = 0.99
# Uniforms drawn per block: one row per sample, so blocks of whole rows keep the draw order.
_BLOCK_DRAWS = 1 << 20


@dataclass
class QuasiProbabilityDecomposition:
    operations: list[UnifiedCircuit]
    coefficients: list[float]
    sampling_overhead: float


@dataclass
class PECResult:
    mitigated_value: float
    raw_value: float
    sampling_overhead: float
    n_samples_used: int
    variance: float
    metadata: dict[str, Any]


def _placed_operation(operation: UnifiedCircuit, gate: Gate) -> list[Gate]:
    """An operation's gates on the input gate's targets (operation qubit j is targets[j]); its last
    gate of the input's kind is the input gate itself, with its parameters, controls and name."""
    targets = gate.targets
    kind = gate.gate_type
    op_gates = operation.gates
    main = max((i for i, g in enumerate(op_gates) if g.gate_type == kind), default=-1)
    placed = []
    for i, op_gate in enumerate(op_gates):
        mapped = [targets[q] for q in op_gate.targets]
        if i == main:
            placed.append(Gate(kind, mapped, gate.controls, gate.parameters, gate.name))
        else:
            controls = None if op_gate.controls is None else [targets[q] for q in op_gate.controls]
            placed.append(Gate(op_gate.gate_type, mapped, controls, op_gate.parameters, op_gate.name))
    return placed


def _checked_rate(noise_model: dict[str, Any], key: str) -> float:
    """The model's rate under ``key``; a missing key raises KeyError, a value outside [0, 1) is refused."""
    rate = noise_model[key]
    if isinstance(rate, bool) or not isinstance(rate, numbers.Real) or not 0.0 <= rate < 1.0:
        raise ValueError(f"Noise model entry '{key}' must be a number in [0, 1), got {rate!r}")
    return rate


def _width_error(gate: str, width: int) -> ValueError:
    return ValueError(
        f"{gate} on {width} qubits would need {4**width} operations; "
        f"PEC decomposes gates on at most {MAX_GATE_QUBITS} qubits"
    )


def _draw_table(decomposition: QuasiProbabilityDecomposition) -> tuple[np.ndarray, np.ndarray]:
    """(cumulative probabilities, signed weights) of one decomposition, as NumPy's weighted choice
    builds its table."""
    coefficients = np.asarray(decomposition.coefficients, dtype=np.float64)
    n_operations = len(decomposition.operations)
    if n_operations == 0:
        raise ValueError("'a' cannot be empty unless no samples are taken")
    if coefficients.shape != (n_operations,):
        raise ValueError("'a' and 'p' must have same size")
    magnitudes = np.abs(coefficients)
    probabilities = magnitudes / np.sum(magnitudes)
    if not np.all(np.isfinite(probabilities)):
        raise ValueError("probabilities contain NaN")
    cdf = probabilities.cumsum()
    cdf /= cdf[-1]
    return cdf, np.sign(coefficients) * decomposition.sampling_overhead


class ProbabilisticErrorCanceller:
    """Mitigates expectation values by sampling quasi-probability decompositions of noisy gates."""

    @checked(max_overhead=float, n_samples=int, seed=(int, None), noise_model=(dict, None))
    def __init__(
        self,
        noise_model: Optional[dict[str, Any]] = None,
        max_overhead: float = 10.0,
        n_samples: int = 1000,
        seed: Optional[int] = None,
    ) -> None:
        self.noise_model = noise_model if noise_model else self._default_noise_model()
        for key in _RATE_KEYS:
            if key in self.noise_model:
                _checked_rate(self.noise_model, key)
        self.max_overhead = max_overhead
        self.n_samples = at_least_one(n_samples, "n_samples")
        self.rng = np.random.RandomState(seed)

    def _default_noise_model(self) -> dict[str, Any]:
        return {"type": "depolarizing", "single_qubit_error_rate": 0.001, "two_qubit_error_rate": 0.01}

    @checked(n_qubits=int)
    def decompose_noisy_gate(self, gate_type: GateType, n_qubits: int = 1) -> QuasiProbabilityDecomposition:
        """The ideal gate as a quasi-probability mixture of noisy implementable operations on
        qubits 0 .. n_qubits-1: the gate, then each Pauli string followed by the gate."""
        if n_qubits > MAX_GATE_QUBITS:
            raise _width_error(f"{gate_type}", n_qubits)
        ideal = UnifiedCircuit(n_qubits=n_qubits)
        ideal.add_gate(gate_type, targets=list(range(n_qubits)))
        epsilon = _checked_rate(self.noise_model, _RATE_KEYS[0] if n_qubits == 1 else _RATE_KEYS[1])
        n_paulis = 4**n_qubits - 1
        denominator = n_paulis - (n_paulis + 1) * epsilon
        if denominator == 0:
            raise ValueError(
                f"Error rate {epsilon} makes the depolarizing noise of a {n_qubits}-qubit gate "
                f"non-invertible (rate {n_paulis}/{n_paulis + 1}); PEC cannot cancel it"
            )
        operations = [ideal]
        for paulis in itertools.product(_PAULIS, repeat=n_qubits):
            if not any(paulis):
                continue
            operation = UnifiedCircuit(n_qubits=n_qubits)
            for qubit, pauli in enumerate(paulis):
                if pauli is not None:
                    operation.add_gate(pauli, targets=[qubit])
            operation.add_gate(gate_type, targets=list(range(n_qubits)))
            operations.append(operation)
        correction = -epsilon / denominator
        coefficients = [(n_paulis - epsilon) / denominator] + [correction] * n_paulis
        overhead = float(sum(abs(c) for c in coefficients))
        if overhead > self.max_overhead:
            logger.warning(
                f"Sampling overhead {overhead:.2f} exceeds max {self.max_overhead}. "
                "Consider using ZNE or reducing error rate."
            )
        return QuasiProbabilityDecomposition(
            operations=operations, coefficients=coefficients, sampling_overhead=overhead
        )

    def sample_from_decomposition(
        self, decomposition: QuasiProbabilityDecomposition
    ) -> tuple[UnifiedCircuit, float]:
        """One operation drawn by |coefficient| and its weight sign(coefficient) * overhead."""
        coefficients = np.asarray(decomposition.coefficients, dtype=np.float64)
        magnitudes = np.abs(coefficients)
        index = self.rng.choice(len(decomposition.operations), p=magnitudes / np.sum(magnitudes))
        weight = np.sign(coefficients[index]) * decomposition.sampling_overhead
        return decomposition.operations[index], float(weight)

    def mitigate_circuit(self, circuit: UnifiedCircuit, executor: Executor) -> PECResult:
        """Mean of ``n_samples`` weighted sample runs, then one raw run of the circuit itself."""
        n_samples = at_least_one(self.n_samples, "n_samples")
        gates = list(circuit.gates)
        for position, gate in enumerate(gates):
            if len(gate.targets) > MAX_GATE_QUBITS:
                raise _width_error(f"Circuit gate {position} ({gate.gate_type}) acts", len(gate.targets))
        decompositions = []
        total_overhead = 1.0
        for gate in gates:
            decomposition = self.decompose_noisy_gate(gate.gate_type, len(gate.targets))
            decompositions.append(decomposition)
            total_overhead *= decomposition.sampling_overhead
        logger.info(f"Total sampling overhead: {total_overhead:.2f}x")
        if total_overhead > self.max_overhead:
            logger.warning(
                f"Circuit overhead {total_overhead:.2f} exceeds max {self.max_overhead}. "
                "Results may have high variance."
            )

        if type(self).sample_from_decomposition is ProbabilisticErrorCanceller.sample_from_decomposition:
            values = self._run_block_draws(circuit, gates, decompositions, n_samples, executor)
        else:
            values = self._run_sampler_draws(circuit, gates, decompositions, n_samples, executor)
        mitigated = np.mean(values)
        variance = np.var(values)
        raw = executor(circuit)
        logger.info(f"PEC: raw={raw:.4f}, mitigated={mitigated:.4f}, variance={variance:.6f}")
        return PECResult(
            mitigated_value=float(mitigated),
            raw_value=float(raw),
            sampling_overhead=float(total_overhead),
            n_samples_used=self.n_samples,
            variance=float(variance),
            metadata={"n_gates": len(circuit.gates), "noise_model": self.noise_model},
        )

    def _sample_circuit(self, circuit: UnifiedCircuit, gates: list[Gate]) -> UnifiedCircuit:
        return circuit._with_gates(gates)  # the gates keep the input's parameter records

    def _run_block_draws(
        self,
        circuit: UnifiedCircuit,
        gates: list[Gate],
        decompositions: list[QuasiProbabilityDecomposition],
        n_samples: int,
        executor: Executor,
    ) -> list[Any]:
        """Draws whole rows of uniforms at once (the same stream as one weighted draw per gate per
        sample) and reuses each placed operation across samples."""
        tables = [_draw_table(d) for d in decompositions]
        offsets = np.zeros(len(tables) + 1, dtype=np.int64)
        np.cumsum([len(cdf) for cdf, _ in tables], out=offsets[1:])
        cdfs = np.concatenate([cdf for cdf, _ in tables]) if tables else np.zeros(0)
        weights = np.concatenate([w for _, w in tables]) if tables else np.zeros(0)
        placed: dict[tuple[int, int], list[Gate]] = {}
        n_gates = len(gates)
        rows_per_block = max(1, _BLOCK_DRAWS // max(n_gates, 1))
        values: list[Any] = []
        for start in range(0, n_samples, rows_per_block):
            rows = min(rows_per_block, n_samples - start)
            uniforms = self.rng.random_sample((rows, n_gates))
            choices, sample_weights = draw_operations(uniforms, offsets, cdfs, weights)
            for row, weight in zip(choices.tolist(), sample_weights.tolist()):
                sample_gates: list[Gate] = []
                for position, choice in enumerate(row):
                    found = placed.get((position, choice))
                    if found is None:
                        operation = decompositions[position].operations[choice]
                        found = placed[(position, choice)] = _placed_operation(operation, gates[position])
                    sample_gates.extend(found)
                values.append(weight * executor(self._sample_circuit(circuit, sample_gates)))
        return values

    def _run_sampler_draws(
        self,
        circuit: UnifiedCircuit,
        gates: list[Gate],
        decompositions: list[QuasiProbabilityDecomposition],
        n_samples: int,
        executor: Executor,
    ) -> list[Any]:
        """One ``sample_from_decomposition`` call per gate per sample (a subclass's own sampler)."""
        values: list[Any] = []
        for _ in range(n_samples):
            sample_gates: list[Gate] = []
            weight = 1.0
            for gate, decomposition in zip(gates, decompositions):
                operation, draw_weight = self.sample_from_decomposition(decomposition)
                sample_gates.extend(_placed_operation(operation, gate))
                weight *= draw_weight
            values.append(weight * executor(self._sample_circuit(circuit, sample_gates)))
        return values

    @checked(metadata=(dict, None))
    def mitigate(
        self, circuit: UnifiedCircuit, executor: Executor, metadata: Optional[dict[str, Any]] = None
    ) -> PECResult:
        result = self.mitigate_circuit(circuit, executor)
        if metadata:
            result.metadata.update(metadata)
        return result


class AdaptivePEC(ProbabilisticErrorCanceller):
    """Doubles the total sample count batch by batch until the standard error of the mitigated
    value is at or under ``target_precision`` or ``max_samples`` is reached."""

    @checked(
        max_overhead=float,
        initial_samples=int,
        max_samples=int,
        target_precision=float,
        seed=(int, None),
        noise_model=(dict, None),
    )
    def __init__(
        self,
        noise_model: Optional[dict[str, Any]] = None,
        max_overhead: float = 10.0,
        initial_samples: int = 100,
        max_samples: int = 10000,
        target_precision: float = 0.01,
        seed: Optional[int] = None,
    ) -> None:
        at_least_one(initial_samples, "initial_samples")
        super().__init__(
            noise_model=noise_model, max_overhead=max_overhead, n_samples=initial_samples, seed=seed
        )
        self.max_samples = at_least_one(max_samples, "max_samples")
        self.target_precision = target_precision

    def mitigate_circuit(self, circuit: UnifiedCircuit, executor: Executor) -> PECResult:
        """Pooled result of the batches: the mean and the unbiased variance of all their signed
        estimates (the spread between batch means included); raw value and metadata of the first."""
        result = super().mitigate_circuit(circuit, executor)
        pooled = _Pool(self.n_samples, result.mitigated_value, result.variance)
        # The quasi-probabilities sum to 1, so the mean sign of a draw is 1 / overhead.
        sign_spread = 1.0 - 1.0 / result.sampling_overhead**2
        while pooled.count < self.max_samples:
            if pooled.count >= MIN_SAMPLES_FOR_STOP:
                bound = max(pooled.variance_bound(), pooled.second_moment() * sign_spread)
                if math.sqrt(bound / pooled.count) <= self.target_precision:
                    logger.info(f"Target precision reached with {pooled.count} samples")
                    break
            added = min(pooled.count, self.max_samples - pooled.count)
            if added == 0:
                break
            self.n_samples = added
            batch = super().mitigate_circuit(circuit, executor)
            pooled.add(added, batch.mitigated_value, batch.variance)
            logger.debug(f"Added {added} samples, total: {pooled.count}")
        result.mitigated_value = pooled.mean
        result.n_samples_used = pooled.count
        result.variance = max(pooled.variance(), pooled.second_moment() * sign_spread)
        return result


class _Pool:
    """Count, mean and sum of squared deviations of samples pooled from batches (Chan's update)."""

    def __init__(self, count: int, mean: float, population_variance: float) -> None:
        self.count = count
        self.mean = mean
        self.squares = population_variance * count

    def add(self, count: int, mean: float, population_variance: float) -> None:
        total = self.count + count
        delta = mean - self.mean
        self.squares += population_variance * count + delta * delta * self.count * count / total
        self.mean += delta * count / total
        self.count = total

    def variance(self) -> float:
        """Unbiased variance of the pooled samples (0.0 for a single sample)."""
        return self.squares / (self.count - 1) if self.count > 1 else 0.0

    def variance_bound(self) -> float:
        """One-sided upper confidence bound of the variance, from the chi-square law of its estimate."""
        from scipy.stats import chi2  # loaded on first use: SciPy's statistics are slow to import

        return self.squares / float(chi2.ppf(1.0 - _STOP_CONFIDENCE, self.count - 1))

    def second_moment(self) -> float:
        return self.squares / self.count + self.mean * self.mean


@checked(max_overhead=float, n_samples=int, adaptive=bool, seed=(int, None), noise_model=(dict, None))
def create_pec_mitigator(
    noise_model: Optional[dict[str, Any]] = None,
    max_overhead: float = 10.0,
    n_samples: int = 1000,
    adaptive: bool = False,
    seed: Optional[int] = None,
) -> ProbabilisticErrorCanceller:
    if adaptive:
        return AdaptivePEC(
            noise_model=noise_model,
            max_overhead=max_overhead,
            initial_samples=min(100, n_samples),
            max_samples=n_samples,
            seed=seed,
        )
    return ProbabilisticErrorCanceller(
        noise_model=noise_model, max_overhead=max_overhead, n_samples=n_samples, seed=seed
    )
