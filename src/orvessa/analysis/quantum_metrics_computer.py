"""Quantum figures of a training run: a structural expressibility score of a circuit, the
entanglement entropy of chosen qubits of a small state, and the signal-to-noise ratio of recent
gradients.

Circuits are read by attribute tests (``n_qubits`` or ``num_qubits``, ``depth``, ``gates``), so any
circuit object works. States use the engine's bit order: qubit q is bit q of the basis index, and a
state vector is divided by its norm before its entropy is taken (a zero vector is refused). The
training orchestrator calls ``compute_expressibility``, ``_get_circuit_depth`` and
``_count_entangling_gates`` with a circuit alone on every update that carries one.
"""

from __future__ import annotations

import logging
import numbers
from typing import Any, Optional

import numpy as np

from .. import _engine
from .._checks import as_int, checked
from .._states import normalised_vector

__all__ = ["QuantumMetricsComputer", "compute_all_quantum_metrics"]

logger = logging.getLogger(__name__)

# Exact entropies build a 2^n x 2^n density matrix; past this width they are not attempted.
_MAX_EXACT_QUBITS = 6
_MISSING = object()


def _attribute(obj: Any, name: str) -> Any:
    """The attribute's value, or _MISSING when it cannot be read (other errors propagate)."""
    # getattr's default swallows AttributeError alone, without raising it for plain misses
    # (the orchestrator tests every gate of its circuit this way on each training step).
    return getattr(obj, name, _MISSING)


def _count(value: Any, what: str) -> Optional[int]:
    """A numeric result as an int (truncated), None passed through, anything else refused."""
    if value is None:
        return None
    if not isinstance(value, numbers.Real):
        raise TypeError(f"Expected int, got {type(value).__name__}")
    return as_int(value, what)


def _qubit_count(state_vector: np.ndarray) -> int:
    # An empty vector has no qubit count: int(-inf) raises OverflowError.
    with np.errstate(divide="ignore"):
        return int(np.log2(len(state_vector)))


class QuantumMetricsComputer:
    """Stateless calculator of circuit, state and gradient figures."""

    def __init__(self) -> None:
        logger.info("Initialized QuantumMetricsComputer")

    @checked(method=str)
    def compute_expressibility(self, circuit: Any, method: str = "heuristic") -> float:
        """A score in [0, 1] from depth and entangling gates ("heuristic"; no sampling method yet)."""
        if method == "heuristic":
            return self._compute_expressibility_heuristic(circuit)
        if method == "sampling":
            raise NotImplementedError("Sampling-based expressibility will be implemented in v4.2")
        raise ValueError(f"Unknown method: {method}")

    def _compute_expressibility_heuristic(self, circuit: Any) -> float:
        """(min(depth / 10, 1) + min(entangling / (3 n), 1)) / 2; structure only, nothing simulated."""
        n_qubits = self._get_n_qubits(circuit)
        depth = self._get_circuit_depth(circuit)
        n_entangling = self._count_entangling_gates(circuit)
        depth_score = min(depth / 10, 1.0)
        entanglement_score = 0.0 if not n_qubits > 0 else min(n_entangling / (n_qubits * 3), 1.0)
        expressibility = (depth_score + entanglement_score) / 2
        logger.debug(
            f"Expressibility (heuristic): {expressibility:.3f} "
            f"(depth={depth}, entangling={n_entangling}, qubits={n_qubits})"
        )
        return float(expressibility)

    @checked(subsystem_qubits=list, method=str)
    def compute_entanglement_entropy(
        self, state_vector: np.ndarray, subsystem_qubits: list[int], method: str = "exact"
    ) -> float:
        """Von Neumann entropy (bits) of the listed qubits of the normalised state; NaN past 6 qubits."""
        n_qubits = _qubit_count(state_vector)
        if n_qubits > _MAX_EXACT_QUBITS:
            logger.warning(
                f"System too large ({n_qubits} qubits) for exact entropy computation. "
                "Returning NaN. Approximation methods coming in v4.2."
            )
            return float("nan")
        if method == "exact":
            return self._compute_entropy_exact(state_vector, subsystem_qubits, n_qubits)
        raise NotImplementedError(f"Method '{method}' not yet implemented")

    @checked(subsystem_qubits=list, n_qubits=int)
    def _compute_entropy_exact(
        self, state_vector: np.ndarray, subsystem_qubits: list[int], n_qubits: int
    ) -> float:
        # Entries past 2^n (a length that is not a power of two) take no part.
        psi = np.asarray(state_vector)[: 1 << n_qubits] if n_qubits >= 0 else np.asarray(state_vector)
        psi = normalised_vector(psi, "state_vector")
        rho = np.outer(psi, np.conj(psi))
        reduced = self._partial_trace(rho, keep_qubits=subsystem_qubits, total_qubits=n_qubits)
        eigenvalues = np.linalg.eigvalsh(reduced)
        kept = eigenvalues[eigenvalues > 1e-12]
        if kept.size == 0:
            return 0.0
        entropy = -np.sum(kept * np.log2(kept))
        logger.debug(f"Entanglement entropy: {entropy:.3f} (subsystem size: {len(subsystem_qubits)})")
        return float(entropy)

    @checked(keep_qubits=list, total_qubits=int)
    def _partial_trace(
        self, density_matrix: np.ndarray, keep_qubits: list[int], total_qubits: int
    ) -> np.ndarray:
        """Density matrix of the kept qubits (bit i of its index is ``keep_qubits[i]``)."""
        k = len(keep_qubits)
        if k >= 3:
            raise NotImplementedError("Partial trace for large subsystems not yet optimized. Coming in v4.2.")
        if k != 1:
            logger.warning(f"Using general partial trace for {k} qubits. May be slow.")
        keep = []
        for qubit in keep_qubits:
            index = as_int(qubit, "keep_qubits")
            if index < 0:
                raise ValueError(f"kept qubit {index} is negative")
            if index >= total_qubits:
                raise IndexError(f"kept qubit {index} is outside a state of {total_qubits} qubits")
            keep.append(index)
        return _engine.partial_trace(density_matrix, total_qubits, keep)

    @checked(number=int, position=int, bit=int, total_bits=int)
    def _insert_bit(self, number: int, position: int, bit: int, total_bits: int) -> int:
        """``bit`` inserted at ``position``, higher bits of ``number`` moved up; total_bits unused."""
        return ((number >> position) << (position + 1)) | (bit << position) | (number & ((1 << position) - 1))

    @checked(gradient_history=list, window_size=int)
    def compute_gradient_snr(self, gradient_history: list, window_size: int = 10) -> float:
        """Mean over parameters of |mean| / (std + 1e-8) over the last ``window_size`` gradients."""
        if len(gradient_history) < 2:
            return 0.0
        recent = np.array(gradient_history[-window_size:])
        grad_mean = np.mean(recent, axis=0)
        grad_std = np.std(recent, axis=0)
        snr_per_param = np.abs(grad_mean) / (grad_std + 1e-8)
        return float(np.mean(snr_per_param))

    def _get_n_qubits(self, circuit: Any) -> Optional[int]:
        value = _attribute(circuit, "n_qubits")
        if value is _MISSING:
            value = _attribute(circuit, "num_qubits")
        return 0 if value is _MISSING else _count(value, "n_qubits")

    def _get_circuit_depth(self, circuit: Any) -> Optional[int]:
        """``depth`` (called when callable), else the number of gates, else 0."""
        depth = _attribute(circuit, "depth")
        if depth is not _MISSING:
            return _count(depth() if callable(depth) else depth, "depth")
        gates = _attribute(circuit, "gates")
        if gates is not _MISSING:
            return len(gates)
        return 0

    def _count_entangling_gates(self, circuit: Any) -> Optional[int]:
        gates = _attribute(circuit, "gates")
        if gates is _MISSING:
            return 0
        return sum(1 for gate in gates if self._is_two_qubit_gate(gate))

    def _is_two_qubit_gate(self, gate: Any) -> bool:
        """Whether the gate acts on two or more qubits: by ``num_qubits``, ``qubits``, a
        (name, qubits) pair, or the distinct qubits of ``targets`` and ``controls``."""
        # Called for every gate on every training step: getattr directly, not through _attribute.
        num_qubits = getattr(gate, "num_qubits", _MISSING)
        if num_qubits is not _MISSING:
            return num_qubits >= 2
        qubits = getattr(gate, "qubits", _MISSING)
        if qubits is not _MISSING:
            return len(qubits) >= 2
        if isinstance(gate, (list, tuple)):
            if len(gate) >= 2:
                second = gate[1]
                return isinstance(second, (list, tuple)) and len(second) >= 2
            return False
        targets = _attribute(gate, "targets")
        if targets is not _MISSING and targets is not None:
            controls = _attribute(gate, "controls")
            named = list(targets) if isinstance(targets, (list, tuple)) else [targets]
            if controls is not _MISSING and controls is not None:
                named += list(controls) if isinstance(controls, (list, tuple)) else [controls]
            return len(set(named)) >= 2
        return False


@checked(gradient_history=(list, None))
def compute_all_quantum_metrics(
    circuit: Any, state_vector: Optional[np.ndarray] = None, gradient_history: Optional[list] = None
) -> dict[str, Any]:
    """ "expressibility", "circuit_depth", "entangling_gates", "n_qubits", "entanglement_entropy"
    (qubit 0 against the rest, or None) and "gradient_snr" (or None), in that order."""
    computer = QuantumMetricsComputer()
    metrics: dict[str, Any] = {
        "expressibility": computer.compute_expressibility(circuit),
        "circuit_depth": computer._get_circuit_depth(circuit),
        "entangling_gates": computer._count_entangling_gates(circuit),
        "n_qubits": computer._get_n_qubits(circuit),
    }
    entropy = None
    if state_vector is not None and _qubit_count(state_vector) <= _MAX_EXACT_QUBITS:
        try:
            entropy = computer.compute_entanglement_entropy(state_vector, subsystem_qubits=[0])
        except Exception as error:
            logger.warning(f"Could not compute entanglement entropy: {error}")
    metrics["entanglement_entropy"] = entropy
    metrics["gradient_snr"] = computer.compute_gradient_snr(gradient_history) if gradient_history else None
    return metrics
