"""NumPy references for comparing unitaries."""

import numpy as np


def phase_aligned_distance(u1: np.ndarray, u2: np.ndarray) -> float:
    """||U1 - e^{i phi} U2||_F / sqrt(d), e^{i phi} the phase of tr(U2^dagger U1) (1 when it is 0)."""
    trace = np.trace(u2.conj().T @ u1)
    phase = trace / abs(trace) if abs(trace) > 0 else 1.0
    return float(np.linalg.norm(u1 - phase * u2) / np.sqrt(u1.shape[0]))


def random_unitary(dim: int, seed: int) -> np.ndarray:
    """Haar-random: QR of a complex Gaussian matrix with the phases of R's diagonal taken out."""
    rng = np.random.default_rng(seed)
    q, r = np.linalg.qr(rng.normal(size=(dim, dim)) + 1j * rng.normal(size=(dim, dim)))
    return q * (np.diag(r) / abs(np.diag(r)))
