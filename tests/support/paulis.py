"""Dense NumPy references for Pauli strings, states in the engine's bit order and channels."""

import numpy as np

PAULI = {
    "I": np.eye(2, dtype=complex),
    "X": np.array([[0, 1], [1, 0]], dtype=complex),
    "Y": np.array([[0, -1j], [1j, 0]], dtype=complex),
    "Z": np.diag([1, -1]).astype(complex),
}
LETTERS = "IXYZ"  # base-4 digit of a Pauli index


def string_matrix(letters: str) -> np.ndarray:
    """Character q on qubit q, qubit q being bit q of the index (the last Kronecker factor is qubit 0)."""
    matrix = np.eye(1, dtype=complex)
    for letter in letters:
        matrix = np.kron(PAULI.get(letter, PAULI["I"]), matrix)
    return matrix


def indexed_string(index: int, n_qubits: int) -> str:
    """The Pauli string of a base-4 index whose digit q is the letter of qubit q."""
    return "".join(LETTERS[(index >> (2 * q)) & 3] for q in range(n_qubits))


def hamiltonian_matrix(terms) -> np.ndarray:
    n = max(len(p) for _, p in terms)
    return sum(c * string_matrix(p.ljust(n, "I")) for c, p in terms)


def to_engine_order(state_msb_first: np.ndarray) -> np.ndarray:
    """A state written with qubit 0 most significant, re-indexed so that qubit 0 is bit 0."""
    n = int(np.log2(state_msb_first.size))
    return state_msb_first.reshape([2] * n).transpose(list(reversed(range(n)))).reshape(-1)


def random_state(rng: np.random.Generator, n_qubits: int) -> np.ndarray:
    psi = rng.normal(size=2**n_qubits) + 1j * rng.normal(size=2**n_qubits)
    return psi / np.linalg.norm(psi)


def random_density_matrix(rng: np.random.Generator, n_qubits: int, rank: int = 2) -> np.ndarray:
    d = 2**n_qubits
    a = rng.normal(size=(d, rank)) + 1j * rng.normal(size=(d, rank))
    rho = a @ a.conj().T
    return rho / np.trace(rho)
