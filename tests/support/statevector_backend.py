"""A coroutine backend whose results are the engine's exact state of each circuit, for tests of
training and gradients that need real circuit outputs (the mock backend simulates no state)."""

from __future__ import annotations

import numpy as np

from orvessa._engine import statevector
from orvessa.backends.quantum_backend_interface import ExecutionResult


def probabilities(circuit) -> np.ndarray:
    """Exact outcome probabilities from the engine, indexed with qubit 0 as the most significant
    (leftmost) bit, the way the layers read counts keys."""
    n = circuit.n_qubits
    p = np.abs(statevector(circuit)) ** 2
    # The engine keeps qubit q on bit q; reversing the axes puts qubit 0 first.
    return p.reshape((2,) * n).transpose(tuple(range(n - 1, -1, -1))).reshape(-1)


def exact_z(circuit) -> np.ndarray:
    """Exact Pauli-Z expectation of every qubit."""
    p = probabilities(circuit)
    n = circuit.n_qubits
    bits = (np.arange(2**n)[:, None] >> (n - 1 - np.arange(n))) & 1
    return p @ (1 - 2 * bits)


class StateVectorBackend:
    """Runs circuits on the engine: counts are the exact probabilities times the shots (``exact``),
    or a multinomial draw of the shots (NumPy's global generator)."""

    def __init__(self, exact: bool = True, default_shots: int = 1000) -> None:
        self.exact = exact
        self.default_shots = default_shots
        self.runs = 0

    async def execute_circuit(self, circuit, shots=None, **kwargs) -> ExecutionResult:
        self.runs += 1
        shots = self.default_shots if shots is None else shots
        p = probabilities(circuit)
        keys = [format(i, f"0{circuit.n_qubits}b") for i in range(len(p))]
        counts = p * shots if self.exact else np.random.multinomial(shots, p / p.sum())
        return ExecutionResult(dict(zip(keys, counts.tolist())), dict(zip(keys, p.tolist())), shots)

    def get_backend_info(self) -> dict:
        return {"name": "statevector", "exact": self.exact}
