"""Quantum process tomography implementation.

A process (channel) E is characterised from pairs of input and output density matrices. Pauli
strings are indexed in base 4, digit q being the letter on qubit q (I, X, Y, Z), and qubit q is bit q
of every matrix index, as in state tomography. The Pauli transfer matrix is
R[i, j] = tr(P_i E(P_j)) / 2^n, fitted by least squares to the Pauli coefficients of the pairs (the
inputs must span all 4^n directions); the chi matrix is the one with E(rho) = sum chi[m, n] P_m rho
P_n, of trace 1 for a trace-preserving process. Input and output states may be any matrices of the
right size (the fit is linear), but a NaN or infinite entry is refused naming the state.
"""

from __future__ import annotations

import itertools
from collections.abc import Callable
from typing import Any, Optional

import numpy as np

from .. import _engine
from .._checks import checked
from .._states import check_density_matrix
from ..core import UnifiedCircuit  # noqa: F401  # the circuit model the processes come from

__all__ = [
    "ProcessTomography",
    "generate_input_states",
    "pauli_transfer_matrix",
    "chi_matrix_reconstruction",
    "reconstruct_process",
]

# 4^5 input states and a 1024 x 1024 transfer matrix; wider processes are refused.
_MAX_QUBITS = 5

_ZERO = np.array([[1, 0], [0, 0]], dtype=complex)
_ONE = np.array([[0, 0], [0, 1]], dtype=complex)
_PLUS = np.array([[0.5, 0.5], [0.5, 0.5]], dtype=complex)
_PLUS_I = np.array([[0.5, -0.5j], [0.5j, 0.5]], dtype=complex)
_MINUS = np.array([[0.5, -0.5], [-0.5, 0.5]], dtype=complex)
_MINUS_I = np.array([[0.5, 0.5j], [-0.5j, 0.5]], dtype=complex)
_SPANNING = (_ZERO, _ONE, _PLUS, _PLUS_I)
_EIGENSTATES = (_ZERO, _ONE, _PLUS, _PLUS_I, _MINUS, _MINUS_I)


def _check_width(n_qubits: int) -> None:
    if n_qubits < 0 or n_qubits > _MAX_QUBITS:
        raise ValueError(f"process tomography handles 0 to {_MAX_QUBITS} qubits, got n_qubits={n_qubits}")


def _products(states: tuple[np.ndarray, ...], n_qubits: int) -> list[np.ndarray]:
    """Every product of the one-qubit states; entry q of the choice goes to qubit q, and the first
    qubit's choice varies slowest."""
    _check_width(n_qubits)
    products = []
    for choice in itertools.product(range(len(states)), repeat=n_qubits):
        matrix = np.ones((1, 1), dtype=complex)
        for qubit in range(n_qubits):  # qubit q is bit q: the later factor is the less significant
            matrix = np.kron(states[choice[qubit]], matrix)
        products.append(matrix)
    return products


def _stacked(matrices: list[Any], dim: int, what: str) -> np.ndarray:
    """The matrices as one (k, dim, dim) array; a wrong shape or a NaN or infinite entry is refused
    naming the state, since it would pass silently into every figure fitted from it."""
    for index, matrix in enumerate(matrices):
        if np.shape(matrix) != (dim, dim):
            raise ValueError(f"{what} {index} has shape {np.shape(matrix)}, expected ({dim}, {dim})")
    stacked = np.stack([np.asarray(matrix) for matrix in matrices])
    finite = np.isfinite(stacked).reshape(len(matrices), -1).all(axis=1)
    if not finite.all():
        raise ValueError(f"{what} {int(np.flatnonzero(~finite)[0])} has non-finite entries")
    return stacked


def _pauli_rows(matrices: list[np.ndarray], dim: int, what: str) -> np.ndarray:
    return _engine.pauli_coefficients(_stacked(matrices, dim, what))


def _real_if_real(values: np.ndarray) -> np.ndarray:
    scale = max(1.0, float(np.max(np.abs(values), initial=0.0)))
    return values.real.copy() if np.max(np.abs(values.imag), initial=0.0) <= 1e-12 * scale else values


def _chi_from_ptm(ptm: np.ndarray, n_qubits: int) -> np.ndarray:
    """chi through the Choi matrix: Choi[(a, r), (b, s)] = E(|a><b|)[r, s] and
    chi[m, n] = <<P_m|Choi|P_n>> / d^2 with |A>>[(a, r)] = A[r, a]."""
    d = 1 << n_qubits
    size = d * d
    units = np.zeros((size, d, d), dtype=complex)
    units[np.arange(size), np.arange(size) // d, np.arange(size) % d] = 1.0
    images = _engine.pauli_expansion(_engine.pauli_coefficients(units) @ ptm.T) / d
    choi = images.reshape(d, d, d, d).transpose(0, 2, 1, 3).reshape(size, size)
    # Row (a, r) of Choi as the matrix [b, s] gives sum_{b,s} Choi[(a,r),(b,s)] P_n[s, b] = tr(P_n K).
    half = _engine.pauli_coefficients(choi.reshape(size, d, d))
    columns = np.ascontiguousarray(half.reshape(d, d, size).transpose(2, 1, 0))
    return _engine.pauli_coefficients(columns).T / size


class ProcessTomography:
    """Quantum process tomography for reconstructing quantum channels."""

    @checked(n_qubits=int, input_states=(list, None))
    def __init__(self, n_qubits: int, input_states: Optional[list] = None) -> None:
        _check_width(n_qubits)
        self.n_qubits = n_qubits
        self.dim = 2**n_qubits
        self.input_states = input_states if input_states else self._default_input_states()
        self.input_output_pairs: list[tuple[Any, Any]] = []

    def _default_input_states(self) -> list[np.ndarray]:
        """The 4^n products of |0>, |1>, |+>, |+i>: the fewest product states spanning all Paulis."""
        return _products(_SPANNING, self.n_qubits)

    def add_input_output(self, input_state: Any, output_state: Any) -> None:
        self.input_output_pairs.append((input_state, output_state))

    def reconstruct_pauli_transfer_matrix(self) -> np.ndarray:
        """R[i, j] = tr(P_i E(P_j)) / 2^n, the least-squares fit to the collected pairs."""
        n_paulis = self.dim * self.dim
        if not self.input_output_pairs:
            raise ValueError("no input/output pairs collected; a process needs inputs spanning all Paulis")
        inputs = _real_if_real(
            _pauli_rows([pair[0] for pair in self.input_output_pairs], self.dim, "input state")
        )
        outputs = _real_if_real(
            _pauli_rows([pair[1] for pair in self.input_output_pairs], self.dim, "output state")
        )
        if np.iscomplexobj(inputs) != np.iscomplexobj(outputs):
            inputs, outputs = inputs.astype(complex), outputs.astype(complex)
        transposed, _, rank, _ = np.linalg.lstsq(inputs, outputs, rcond=None)
        if rank < n_paulis:
            raise ValueError(
                f"the input states span {rank} of the {n_paulis} Pauli directions of {self.n_qubits} "
                "qubit(s); the process is not determined"
            )
        return np.ascontiguousarray(transposed.T)

    def reconstruct_chi_matrix(self) -> np.ndarray:
        """chi with E(rho) = sum chi[m, n] P_m rho P_n (complex, 4^n x 4^n)."""
        return _chi_from_ptm(self.reconstruct_pauli_transfer_matrix(), self.n_qubits)

    def process_fidelity(self, target_process: np.ndarray) -> np.floating:
        """Re tr(chi chi_target); the target must be a Hermitian chi matrix of trace 1.

        The value is not clipped: a reconstruction that is not a process shows in it.
        """
        chi = self.reconstruct_chi_matrix()
        target = check_density_matrix(target_process, "target_process", chi.shape[0], kind="chi matrix")
        return np.real(np.trace(chi @ target))

    def average_gate_fidelity(self) -> Any:
        """Mean overlap Re tr(input output) over the collected pairs (0.0 without pairs)."""
        if not self.input_output_pairs:
            return 0.0
        inputs = _stacked([pair[0] for pair in self.input_output_pairs], self.dim, "input state")
        outputs = _stacked([pair[1] for pair in self.input_output_pairs], self.dim, "output state")
        return np.mean(np.einsum("kij,kji->k", inputs, outputs).real)


@checked(n_qubits=int)
def generate_input_states(n_qubits: int) -> list[np.ndarray]:
    """The 6^n products of the Pauli eigenstates |0>, |1>, |+>, |+i>, |->, |-i>."""
    return _products(_EIGENSTATES, n_qubits)


def _collected(pairs: list, n_qubits: int) -> ProcessTomography:
    tomography = ProcessTomography(n_qubits)
    for pair in pairs:
        input_state, output_state = pair
        tomography.add_input_output(input_state, output_state)
    return tomography


@checked(n_qubits=int, input_output_pairs=list)
def pauli_transfer_matrix(input_output_pairs: list, n_qubits: int) -> np.ndarray:
    return _collected(input_output_pairs, n_qubits).reconstruct_pauli_transfer_matrix()


@checked(n_qubits=int, input_output_pairs=list)
def chi_matrix_reconstruction(input_output_pairs: list, n_qubits: int) -> np.ndarray:
    return _collected(input_output_pairs, n_qubits).reconstruct_chi_matrix()


@checked(n_qubits=int, n_measurements=int)
def reconstruct_process(
    quantum_process: Callable[[np.ndarray], np.ndarray], n_qubits: int, n_measurements: int = 100
) -> dict[str, Any]:
    """Runs the process on the 6^n generated states: "chi_matrix", "ptm", "average_fidelity".
    ``n_measurements`` is accepted and has no effect (the process returns exact states)."""
    tomography = ProcessTomography(n_qubits)
    for state in generate_input_states(n_qubits):
        tomography.add_input_output(state, quantum_process(state))
    ptm = tomography.reconstruct_pauli_transfer_matrix()
    return {
        "chi_matrix": _chi_from_ptm(ptm, n_qubits),
        "ptm": ptm,
        "average_fidelity": tomography.average_gate_fidelity(),
    }
