"""A NumPy density-matrix simulator with depolarizing noise, and readout with a known confusion.

Qubit 0 is the most significant bit of a matrix index (as in ``support.circuits``); counts keys
put qubit 0 last, as the readout mitigator reads them. Channels are matrices on row-stacked
density matrices: rho -> A rho A^dagger is kron(A, conj(A)). Products go through ``einsum``
without BLAS, whose threads crawl on these small matrices when the machine is busy.
"""

import itertools

import numpy as np

from support.circuits import apply_operator, gate_operator

_PAULI = {
    "I": np.eye(2, dtype=complex),
    "X": np.array([[0, 1], [1, 0]], dtype=complex),
    "Y": np.array([[0, -1j], [1j, 0]], dtype=complex),
    "Z": np.diag([1, -1]).astype(complex),
}


def _full_matrix(matrix: np.ndarray, qubits: list[int], n: int) -> np.ndarray:
    return apply_operator(np.eye(2**n, dtype=complex), matrix, list(qubits), n)


def _product(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    return np.einsum("ij,j...->i...", a, b)


def _gate_key(gate) -> tuple:
    parameters = tuple(sorted((gate.parameters or {}).items()))
    return gate.gate_type, tuple(gate.targets), tuple(gate.controls or ()), parameters


def depolarizing_channel(epsilon: float, qubits: list[int], n: int) -> np.ndarray:
    """(1 - eps) rho + eps / D sum_P P rho P over the D non-identity Pauli strings on ``qubits``."""
    strings = [s for s in itertools.product("IXYZ", repeat=len(qubits)) if set(s) != {"I"}]
    channel = (1 - epsilon) * np.eye(4**n, dtype=complex)
    for string in strings:
        pauli = _PAULI[string[0]]
        for letter in string[1:]:
            pauli = np.kron(pauli, _PAULI[letter])
        full = _full_matrix(pauli, qubits, n)
        channel += epsilon / len(strings) * np.kron(full, full.conj())
    return channel


class DepolarizingSimulator:
    """After every gate not in ``noiseless`` its targets are depolarized with the one-qubit rate
    (one target) or the multi-qubit rate (more)."""

    def __init__(self, single: float, multi: float, noiseless=()):
        self.single = single
        self.multi = multi
        self.noiseless = frozenset(noiseless)
        self._channels = {}

    def gate_channel(self, gate, n: int) -> np.ndarray:
        key = (n, _gate_key(gate))
        found = self._channels.get(key)
        if found is None:
            matrix, qubits = gate_operator(gate)
            u = _full_matrix(matrix, qubits, n)
            found = np.kron(u, u.conj())
            if gate.gate_type not in self.noiseless:
                rate = self.single if len(gate.targets) == 1 else self.multi
                found = _product(depolarizing_channel(rate, list(gate.targets), n), found)
            self._channels[key] = found
        return found

    def channel(self, circuit) -> np.ndarray:
        total = np.eye(4**circuit.n_qubits, dtype=complex)
        for gate in circuit.gates:
            total = _product(self.gate_channel(gate, circuit.n_qubits), total)
        return total

    def density(self, circuit) -> np.ndarray:
        n = circuit.n_qubits
        rho = np.zeros(4**n, dtype=complex)
        rho[0] = 1
        for gate in circuit.gates:
            rho = _product(self.gate_channel(gate, n), rho)
        return rho.reshape(2**n, 2**n)


def z_observable(n: int, qubits: list[int]) -> np.ndarray:
    """Diagonal of the product of Z on ``qubits``."""
    indices = np.arange(2**n)
    parity = np.zeros(2**n, dtype=int)
    for q in qubits:
        parity ^= (indices >> (n - 1 - q)) & 1
    return 1 - 2 * parity


def expectation_executor(simulator: DepolarizingSimulator, qubits: list[int]):
    """An executor of <Z...Z> on ``qubits`` under the simulator, caching equal circuits."""
    cache = {}

    def run(circuit) -> float:
        key = (circuit.n_qubits, tuple(_gate_key(g) for g in circuit.gates))
        if key not in cache:
            rho = simulator.density(circuit)
            cache[key] = float(np.real(np.diag(rho)) @ z_observable(circuit.n_qubits, qubits))
        return cache[key]

    return run


def prepared_index(circuit) -> int:
    """Basis index (qubit q on bit q) a calibration circuit prepares with its X gates."""
    index = 0
    for gate in circuit.gates:
        index ^= 1 << gate.targets[0]
    return index


def readout_executor(confusion: np.ndarray, shots: float = 1e6):
    """Counts of a readout with ``confusion[measured, prepared]`` and no sampling noise."""
    n = int(np.log2(confusion.shape[0]))

    def run(circuit) -> dict:
        column = confusion[:, prepared_index(circuit)]
        return {format(m, f"0{n}b"): shots * p for m, p in enumerate(column) if p > 0}

    return run


def counts_of(distribution: np.ndarray, shots: float = 1e6) -> dict:
    n = int(np.log2(len(distribution)))
    return {format(m, f"0{n}b"): shots * p for m, p in enumerate(distribution) if p > 0}
