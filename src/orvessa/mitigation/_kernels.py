"""Counts maps to and from the engine's arrays, and quasi-probability draws."""

from __future__ import annotations

from typing import Any

import numpy as np

from orvessa import _engine

__all__ = ["counts_by_index", "zero_reading_weight", "counts_from_probabilities", "draw_operations"]


def _columns(counts: dict) -> tuple[list, np.ndarray]:
    return list(counts), np.fromiter(counts.values(), dtype=np.float64, count=len(counts))


def counts_by_index(counts: dict, n_qubits: int) -> np.ndarray:
    """Counts summed per basis index of ``n_qubits`` qubits (keys in base 2, qubit 0 last)."""
    keys, values = _columns(counts)
    return _engine.mitigation.counts_by_index(keys, values, n_qubits)


def zero_reading_weight(counts: dict, qubit: int) -> float:
    """Counts of the keys that read 0 on ``qubit``; keys too short to reach it read 1."""
    keys, values = _columns(counts)
    return _engine.mitigation.zero_reading_weight(keys, values, qubit)


def counts_from_probabilities(probabilities: np.ndarray, shots: int, n_qubits: int) -> dict[str, int]:
    return _engine.mitigation.counts_from_probabilities(probabilities, shots, n_qubits)


def draw_operations(uniforms: np.ndarray, offsets: np.ndarray, cdfs: np.ndarray, weights: np.ndarray) -> Any:
    """(operation index per sample and gate, weight per sample) for a block of uniforms."""
    return _engine.mitigation.draw_operations(uniforms, offsets, cdfs, weights)
