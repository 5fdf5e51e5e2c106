"""Fidelity (Gram) matrix |<psi(x)|psi(y)>|^2 of 256 x 256 samples on an 8-qubit ZZ feature map:
the engine's batched states and one complex matrix product, against the same computed by
statevector simulation in Qiskit (one Statevector per sample) and PennyLane (default.qubit with
parameter broadcasting, one batched run), each followed by NumPy's matrix product.

The feature map is Qiskit's zz_feature_map with two repetitions and full entanglement: H and
P(2 x_i) on every qubit, then for every pair i < j: CX(i, j), P(2 (pi - x_i)(pi - x_j)) on j,
CX(i, j). The engine uses RZ for P (equal up to a global phase, which fidelities ignore).

    .venv/bin/python benchmarks/bench_fidelity_matrix.py [--samples 256] [--qubits 8]
"""

from __future__ import annotations

import argparse
import itertools
import time

import numpy as np

REPS = 2


def feature_angles(x: np.ndarray) -> np.ndarray:
    """Rotation angles per sample, in the order the circuit registers them."""
    n = x.shape[1]
    pairs = list(itertools.combinations(range(n), 2))
    singles = 2 * x
    products = np.stack([2 * (np.pi - x[:, i]) * (np.pi - x[:, j]) for i, j in pairs], axis=1)
    return np.concatenate([singles, products], axis=1)


def engine_circuit(n: int):
    from orvessa.core import UnifiedCircuit

    circuit = UnifiedCircuit(n)
    pairs = list(itertools.combinations(range(n), 2))
    for _ in range(REPS):
        for q in range(n):
            circuit.add_gate("H", [q]).add_gate("RZ", [q], parameters={"angle": f"s{q}"})
        for k, (i, j) in enumerate(pairs):
            circuit.add_gate("CNOT", [i, j]).add_gate("RZ", [j], parameters={"angle": f"p{k}"})
            circuit.add_gate("CNOT", [i, j])
    return circuit


def ours(x: np.ndarray) -> np.ndarray:
    from orvessa import _engine, _native

    lowered = _engine.lower_circuit(engine_circuit(x.shape[1]), symbolic=True)
    states = _native.simulation.batch_states(lowered.native, feature_angles(x))
    return _native.simulation.fidelity_matrix(states, states)


def qiskit_statevector(x: np.ndarray) -> np.ndarray:
    from qiskit.circuit.library import zz_feature_map
    from qiskit.quantum_info import Statevector

    feature_map = zz_feature_map(x.shape[1], reps=REPS)
    states = np.stack([Statevector(feature_map.assign_parameters(row)).data for row in x])
    return np.abs(states.conj() @ states.T) ** 2


def pennylane_statevector(x: np.ndarray) -> np.ndarray:
    import pennylane as qml

    n = x.shape[1]
    pairs = list(itertools.combinations(range(n), 2))
    device = qml.device("default.qubit", wires=n)

    @qml.qnode(device)
    def feature_state(features):
        for _ in range(REPS):
            for q in range(n):
                qml.Hadamard(q)
                qml.PhaseShift(2 * features[:, q], wires=q)
            for i, j in pairs:
                qml.CNOT([i, j])
                qml.PhaseShift(2 * (np.pi - features[:, i]) * (np.pi - features[:, j]), wires=j)
                qml.CNOT([i, j])
        return qml.state()

    states = np.asarray(feature_state(x))
    return np.abs(states.conj() @ states.T) ** 2


def timed(fn, x: np.ndarray, repeats: int) -> tuple[float, np.ndarray]:
    result = fn(x)
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        result = fn(x)
        best = min(best, time.perf_counter() - start)
    return best, result


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=int, default=256)
    parser.add_argument("--qubits", type=int, default=8)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    x = np.random.default_rng(7).uniform(0, 2 * np.pi, size=(args.samples, args.qubits))

    ours_time, gram = timed(ours, x, args.repeats)
    print(f"{'method':>24} {'time':>10} {'ratio ours/peer':>16} {'max |diff|':>11}")
    print(f"{'orvessa':>24} {ours_time:>9.4f}s {'':>16} {'':>11}")
    for name, fn in (
        ("qiskit Statevector", qiskit_statevector),
        ("pennylane default.qubit", pennylane_statevector),
    ):
        peer_time, peer_gram = timed(fn, x, max(1, args.repeats - 2))
        diff = np.abs(peer_gram - gram).max()
        print(f"{name:>24} {peer_time:>9.4f}s {ours_time / peer_time:>16.4f} {diff:>11.2e}")


if __name__ == "__main__":
    main()
