"""State visualization tools including Bloch sphere.

Renderings are text (lines joined by a line feed, none after the last). Multi-qubit labels write a
basis index k in base 2, most significant digit first, padded to n = floor(log2(length)) digits.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, Optional

import numpy as np

from .._checks import checked

__all__ = ["BlochVector", "BlochSphere", "StateVisualizer", "visualize_state"]

_SPHERE = (
    "        |z⟩",
    "         │",
    "         ●",
    "        ╱│╲",
    "       ╱ │ ╲",
    "      ╱  │  ╲",
    "  |y⟩───●───|x⟩",
    "      ╲  │  ╱",
    "       ╲ │ ╱",
    "        ╲│╱",
    "         ●",
    "         │",
    "       |-z⟩",
)


@dataclass
class BlochVector:
    """Bloch vector representation of a qubit state."""

    x: float
    y: float
    z: float

    @classmethod
    def from_state(cls, state: np.ndarray) -> BlochVector:
        """(<X>, <Y>, <Z>) of the normalised state alpha|0> + beta|1>."""
        if len(state) != 2:
            raise ValueError("State must be a 2-element vector for single qubit")
        with np.errstate(invalid="ignore", divide="ignore"):  # a zero vector gives NaN coordinates
            normalised = np.asarray(state) / np.linalg.norm(state)
        alpha, beta = normalised[0], normalised[1]
        coherence = np.conj(alpha) * beta
        x = 2 * np.real(coherence)
        y = 2 * np.imag(coherence)
        z = np.abs(alpha) ** 2 - np.abs(beta) ** 2
        return cls(x=float(x), y=float(y), z=float(z))

    def to_angles(self) -> tuple[float, float]:
        """(theta, phi): polar angle from z (clipped to [-1, 1] against rounding) and azimuth."""
        theta = math.acos(min(1.0, max(-1.0, self.z))) if not math.isnan(self.z) else math.nan
        phi = math.atan2(self.y, self.x)
        return float(theta), float(phi)


class BlochSphere:
    """Bloch sphere representation for single-qubit states."""

    def __init__(self) -> None:
        self.states: list[tuple[str, BlochVector]] = []

    @checked(label=str)
    def add_state(self, state: np.ndarray, label: str = "") -> None:
        self.states.append((label, BlochVector.from_state(state)))

    def clear(self) -> None:
        self.states = []

    def get_ascii_representation(self) -> str:
        lines = list(_SPHERE)
        if self.states:
            lines.append("\nStates:")
            for label, vector in self.states:
                theta, phi = vector.to_angles()
                lines.append(f"  {label}: θ={theta:.3f}, φ={phi:.3f}")
                lines.append(f"    (x={vector.x:.3f}, y={vector.y:.3f}, z={vector.z:.3f})")
        return "\n".join(lines)

    def get_state_data(self) -> list[dict[str, Any]]:
        data = []
        for label, vector in self.states:
            theta, phi = vector.to_angles()
            data.append(
                {"label": label, "x": vector.x, "y": vector.y, "z": vector.z, "theta": theta, "phi": phi}
            )
        return data


def _n_qubits(length: int) -> int:
    # An empty input has no qubit count: int(-inf) raises OverflowError.
    with np.errstate(divide="ignore"):
        return int(np.log2(length))


def _label(index: int, n_qubits: int) -> str:
    return format(index, f"0{n_qubits}b")


class StateVisualizer:
    """Visualizer for quantum states."""

    @checked(threshold=float)
    def visualize_statevector(self, state: np.ndarray, threshold: float = 1e-10) -> str:
        """One line per amplitude above ``threshold``: label, amplitude, probability."""
        n_qubits = _n_qubits(len(state))
        lines = [f"State vector (n_qubits={n_qubits}):", "=" * 50]
        for index, amplitude in enumerate(np.asarray(state)):
            if not abs(amplitude) > threshold:
                continue
            re, im = float(np.real(amplitude)), float(np.imag(amplitude))
            if abs(im) < threshold:
                text = f"{re:+.4f}"
            elif abs(re) < threshold:
                text = f"{im:+.4f}i"
            else:
                text = f"{re:+.4f}{im:+.4f}i"
            probability = abs(amplitude) ** 2
            lines.append(f"|{_label(index, n_qubits)}⟩: {text}  (prob: {probability:.4f})")
        return "\n".join(lines)

    @checked(threshold=float)
    def visualize_density_matrix(self, rho: np.ndarray, threshold: float = 1e-10) -> str:
        """Every entry, then the trace and the purity tr(rho^2)."""
        dim = rho.shape[0]
        n_qubits = _n_qubits(dim)
        lines = [f"Density matrix (n_qubits={n_qubits}, dim={dim}×{dim}):", "=" * 50]
        for i in range(dim):
            entries = []
            for j in range(dim):
                element = rho[i, j]
                if abs(element) > threshold:
                    re, im = float(np.real(element)), float(np.imag(element))
                    if abs(im) < threshold:
                        entries.append(f"{re:+.3f}")
                    elif abs(re) < threshold:
                        entries.append(f"{im:+.3f}i")
                    else:
                        entries.append(f"{re:.2f}{im:+.2f}i")
                else:
                    entries.append("  0  ")
            lines.append(" ".join(entries))
        trace = np.trace(rho)
        purity = np.trace(rho @ rho)
        lines.append("")
        lines.append(f"Trace: {trace:.4f}")
        lines.append(f"Purity: {purity:.4f}")
        return "\n".join(lines)

    @checked(top_k=(int, None))
    def visualize_probabilities(self, state: np.ndarray, top_k: Optional[int] = None) -> str:
        """Probabilities, largest first, each with a bar scaled to the largest kept one."""
        n_qubits = _n_qubits(len(state))
        probabilities = np.abs(np.asarray(state)) ** 2
        order = np.argsort(probabilities)[::-1]
        if top_k:
            order = order[:top_k]
        lines = [f"Measurement probabilities (n_qubits={n_qubits}):", "=" * 60]
        max_prob = probabilities[order[0]] if len(order) else 1.0
        for index in order:
            probability = probabilities[index]
            bar_length = int(40 * probability / max_prob) if max_prob > 0 else 0
            lines.append(f"|{_label(int(index), n_qubits)}⟩ {probability:.4f} {'█' * bar_length}")
        return "\n".join(lines)

    def create_bloch_sphere(self, state: np.ndarray) -> BlochSphere:
        if len(state) != 2:
            raise ValueError("Bloch sphere only for single-qubit states")
        sphere = BlochSphere()
        sphere.add_state(state, label="ψ")
        return sphere

    def compare_states(self, state1: np.ndarray, state2: np.ndarray) -> dict[str, Any]:
        """Overlap |<s1|s2>|, fidelity overlap^2 and trace distance sqrt(1 - fidelity) of the
        normalised pure states."""
        with np.errstate(invalid="ignore", divide="ignore"):  # a zero vector gives NaN figures
            s1 = np.asarray(state1) / np.linalg.norm(state1)
            s2 = np.asarray(state2) / np.linalg.norm(state2)
        overlap = float(np.abs(np.vdot(s1, s2)))
        fidelity = overlap**2
        trace_distance = math.sqrt(max(0.0, 1.0 - fidelity)) if not math.isnan(fidelity) else math.nan
        return {
            "overlap": overlap,
            "fidelity": fidelity,
            "trace_distance": trace_distance,
            "are_orthogonal": fidelity < 1e-10,
        }


@checked(mode=str)
def visualize_state(state: np.ndarray, mode: str = "statevector") -> str:
    """ "statevector", "density" or "probabilities" rendering with the default settings."""
    visualizer = StateVisualizer()
    if mode == "statevector":
        return visualizer.visualize_statevector(state)
    if mode == "density":
        return visualizer.visualize_density_matrix(state)
    if mode == "probabilities":
        return visualizer.visualize_probabilities(state)
    raise ValueError(f"Unknown mode: {mode}")
