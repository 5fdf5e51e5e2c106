"""Equivalence of two 10-qubit circuits: ``verify_circuit_identity(a, b, "equivalent")`` against
Qiskit's ``Operator(a).equiv(Operator(b))``, with one thread and with all.

Circuit a: 10 layers of RX, RY, RZ on every qubit followed by a CNOT chain (390 gates); circuit b:
the same with every CNOT written as H . CZ . H on its target (570 gates). Both pairs are also
checked with a small rotation appended to b, which must make them unequal. Circuits are built
outside the timed region; each timed call turns both circuits into unitaries and compares them.
Ours and Qiskit's runs alternate; the table shows medians.

    .venv/bin/python benchmarks/bench_equivalence.py [--qubits 10] [--layers 10] [--repeats 5]
"""

from __future__ import annotations

import argparse
import os
import statistics
import time

import numpy as np
from _layered import layered_angles
from threadpoolctl import threadpool_limits


def ours_pair(angles: np.ndarray, nudge: float):
    from orvessa.core import GateType, UnifiedCircuit

    n_layers, n_qubits, _ = angles.shape
    a, b = UnifiedCircuit(n_qubits), UnifiedCircuit(n_qubits)
    for layer in range(n_layers):
        for q in range(n_qubits):
            for kind, angle in zip((GateType.RX, GateType.RY, GateType.RZ), angles[layer, q]):
                a.add_gate(kind, q, parameters={"angle": float(angle)})
                b.add_gate(kind, q, parameters={"angle": float(angle)})
        for q in range(n_qubits - 1):
            a.add_gate(GateType.CNOT, [q, q + 1])
            b.add_gate(GateType.H, q + 1).add_gate(GateType.CZ, [q, q + 1]).add_gate(GateType.H, q + 1)
    if nudge:
        b.add_gate(GateType.RZ, 0, parameters={"angle": nudge})
    return a, b


def qiskit_pair(angles: np.ndarray, nudge: float):
    from qiskit import QuantumCircuit

    n_layers, n_qubits, _ = angles.shape
    a, b = QuantumCircuit(n_qubits), QuantumCircuit(n_qubits)
    for layer in range(n_layers):
        for q in range(n_qubits):
            for circuit in (a, b):
                circuit.rx(angles[layer, q, 0], q)
                circuit.ry(angles[layer, q, 1], q)
                circuit.rz(angles[layer, q, 2], q)
        for q in range(n_qubits - 1):
            a.cx(q, q + 1)
            b.h(q + 1)
            b.cz(q, q + 1)
            b.h(q + 1)
    if nudge:
        b.rz(nudge, 0)
    return a, b


def ours(pair) -> bool:
    from orvessa.verification.formal import verify_circuit_identity

    return verify_circuit_identity(*pair, "equivalent")["verified"]


def qiskit(pair) -> bool:
    from qiskit.quantum_info import Operator

    return Operator(pair[0]).equiv(Operator(pair[1]))


def alternate(runs, repeats: int) -> dict[str, list[float]]:
    """Runs each (name, fn, argument) in turn, ``repeats`` rounds, after one warm-up round."""
    times: dict[str, list[float]] = {name: [] for name, _, _ in runs}
    for round_ in range(repeats + 1):
        for name, fn, argument in runs:
            start = time.perf_counter()
            fn(argument)
            if round_:
                times[name].append(time.perf_counter() - start)
    return times


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--qubits", type=int, default=10)
    parser.add_argument("--layers", type=int, default=10)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()

    from orvessa import _native

    angles = layered_angles(args.qubits, args.layers)
    our_pair, peer_pair = ours_pair(angles, 0.0), qiskit_pair(angles, 0.0)
    print(f"{args.qubits} qubits: {len(our_pair[0].gates)} and {len(our_pair[1].gates)} gates")
    for nudge in (0.0, 1e-3):
        verdicts = ours(ours_pair(angles, nudge)), qiskit(qiskit_pair(angles, nudge))
        print(f"appended RZ({nudge:g}): equivalent? orvessa {verdicts[0]}, qiskit {verdicts[1]}")
        assert verdicts[0] == verdicts[1] == (nudge == 0.0)

    print(f"{'threads':>8} {'orvessa':>10} {'qiskit':>10} {'ratio':>8}")
    for threads in (1, os.cpu_count()):
        _native.simulation.set_num_threads(threads)
        with threadpool_limits(threads):
            times = alternate([("orvessa", ours, our_pair), ("qiskit", qiskit, peer_pair)], args.repeats)
        mine, peer = statistics.median(times["orvessa"]), statistics.median(times["qiskit"])
        print(f"{threads:>8} {mine:>9.3f}s {peer:>9.3f}s {mine / peer:>8.3f}")


if __name__ == "__main__":
    main()
