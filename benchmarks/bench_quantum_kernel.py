"""Kernel matrix of 256 samples on the 8-qubit ZZ feature map: `create_default_kernel(8).compute_matrix(X)`
(feature-map work included) against the same circuit in Qiskit Machine Learning's
`FidelityStatevectorKernel` and in PennyLane `default.qubit` with parameter broadcasting (one
batched run, then NumPy's matrix product).

The circuit is the library's ZZ map with two repetitions and full entanglement: H on every qubit,
RZ(2 x_i) on every qubit, CX(i, j) RZ(2 (pi - x_i)(pi - x_j)) on j CX(i, j) for every pair i < j,
then RZ(2 x_i) on every qubit again. The implementations run alternately in one process; the table
shows the median of the repeats, and the matrices are compared entry by entry.

    .venv/bin/python benchmarks/bench_quantum_kernel.py [--samples 256] [--qubits 8] [--repeats 7]
"""

from __future__ import annotations

import argparse
import itertools
import statistics
import time

import numpy as np

REPS = 2


def ours(n: int):
    from orvessa.kernels.quantum_kernel import create_default_kernel

    def run(x: np.ndarray) -> np.ndarray:
        return create_default_kernel(n).compute_matrix(x)

    return run


def qiskit_kernel(n: int):
    from qiskit import QuantumCircuit
    from qiskit.circuit import ParameterVector
    from qiskit_machine_learning.kernels import FidelityStatevectorKernel

    x = ParameterVector("x", n)
    circuit = QuantumCircuit(n)
    circuit.h(range(n))
    for rep in range(REPS):
        for i in range(n):
            circuit.rz(2 * x[i], i)
        if rep < REPS - 1:
            for i, j in itertools.combinations(range(n), 2):
                circuit.cx(i, j)
                circuit.rz(2 * (np.pi - x[i]) * (np.pi - x[j]), j)
                circuit.cx(i, j)
    kernel = FidelityStatevectorKernel(feature_map=circuit)
    return kernel.evaluate


def pennylane_kernel(n: int):
    import pennylane as qml

    pairs = list(itertools.combinations(range(n), 2))
    device = qml.device("default.qubit", wires=n)

    @qml.qnode(device)
    def feature_state(features):
        for q in range(n):
            qml.Hadamard(q)
        for rep in range(REPS):
            for q in range(n):
                qml.RZ(2 * features[:, q], wires=q)
            if rep < REPS - 1:
                for i, j in pairs:
                    qml.CNOT([i, j])
                    qml.RZ(2 * (np.pi - features[:, i]) * (np.pi - features[:, j]), wires=j)
                    qml.CNOT([i, j])
        return qml.state()

    def run(x: np.ndarray) -> np.ndarray:
        states = np.asarray(feature_state(x))
        return np.abs(states.conj() @ states.T) ** 2

    return run


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=int, default=256)
    parser.add_argument("--qubits", type=int, default=8)
    parser.add_argument("--repeats", type=int, default=7)
    args = parser.parse_args()
    x = np.random.default_rng(7).uniform(0, 2 * np.pi, size=(args.samples, args.qubits))

    from orvessa import _native

    runners = {
        "orvessa": ours(args.qubits),
        "qiskit-ml FidelityStatevectorKernel": qiskit_kernel(args.qubits),
        "pennylane default.qubit": pennylane_kernel(args.qubits),
    }
    times: dict[str, list[float]] = {name: [] for name in runners}
    results = {name: run(x) for name, run in runners.items()}  # warm-up, kept for the comparison
    for _ in range(args.repeats):
        for name, run in runners.items():
            start = time.perf_counter()
            run(x)
            times[name].append(time.perf_counter() - start)

    ours_time = statistics.median(times["orvessa"])
    print(
        f"{args.samples} samples, {args.qubits} qubits, engine threads {_native.simulation.get_num_threads()}"
    )
    print(f"{'method':>38} {'median':>9} {'min':>9} {'ours/peer':>10} {'max |diff|':>11}")
    for name, values in times.items():
        median = statistics.median(values)
        ratio = "" if name == "orvessa" else f"{ours_time / median:.3f}"
        diff = "" if name == "orvessa" else f"{np.abs(results[name] - results['orvessa']).max():.1e}"
        print(f"{name:>38} {median:>8.4f}s {min(values):>8.4f}s {ratio:>10} {diff:>11}")


if __name__ == "__main__":
    main()
