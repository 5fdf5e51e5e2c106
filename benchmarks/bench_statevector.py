"""State-vector simulation of layered circuits: the engine against PennyLane lightning.qubit,
qsimcirq and Cirq's simulator, with one thread and with all threads.

Each layer is RX, RY, RZ on every qubit and a CNOT chain; 10 layers. Every simulator computes
the full final state from |0...0> (qsim in single precision, the others in double). Each thread
setting runs in its own process with OMP_NUM_THREADS set, so every OpenMP runtime sees it.

    .venv/bin/python benchmarks/bench_statevector.py [--sizes 12 16 20 24] [--cirq-max 24]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _layered import backend_circuit, cirq_circuit, layered_angles, pennylane_tape_ops  # noqa: E402

PEERS = ("lightning.qubit", "qsimcirq", "cirq")


def best_time(run, repeats: int) -> float:
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times)


def measure(n_qubits: int, threads: int, cirq_max: int) -> dict[str, float | None]:
    from orvessa import _engine, _native

    angles = layered_angles(n_qubits)
    repeats = 3 if n_qubits <= 20 else 2
    results: dict[str, float | None] = {}

    circuit = backend_circuit(angles)
    _native.simulation.set_num_threads(threads)

    def ours():
        _native.simulation.simulate(_engine.lower_circuit(circuit).native)

    ours()  # first touch of the allocator and the kernels
    results["orvessa"] = best_time(ours, repeats)

    import pennylane as qml

    device = qml.device("lightning.qubit", wires=n_qubits)
    ops = pennylane_tape_ops(angles)

    @qml.qnode(device)
    def lightning_state():
        for op in ops:
            qml.apply(op)
        return qml.state()

    lightning_state()
    results["lightning.qubit"] = best_time(lightning_state, repeats)

    import cirq
    import qsimcirq

    cirq_ops, qubits = cirq_circuit(angles)
    qsim = qsimcirq.QSimSimulator(qsim_options={"t": threads})
    qsim.simulate(cirq_ops, qubit_order=qubits)
    results["qsimcirq"] = best_time(lambda: qsim.simulate(cirq_ops, qubit_order=qubits), repeats)

    if n_qubits <= cirq_max:
        simulator = cirq.Simulator(dtype=np.complex128)
        cirq_repeats = 1 if n_qubits >= 20 else repeats
        results["cirq"] = best_time(lambda: simulator.simulate(cirq_ops, qubit_order=qubits), cirq_repeats)
    else:
        results["cirq"] = None
    return results


def worker(args: argparse.Namespace) -> None:
    for n in args.sizes:
        print(
            json.dumps({"n": n, "threads": args.threads, "times": measure(n, args.threads, args.cirq_max)}),
            flush=True,
        )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[12, 16, 20, 24])
    parser.add_argument("--threads", type=int, nargs="+", default=[1, os.cpu_count() or 1])
    parser.add_argument("--cirq-max", type=int, default=24, help="largest size run on Cirq's simulator")
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        args.threads = args.threads[0]
        worker(args)
        return

    rows = []
    for threads in args.threads:
        env = dict(os.environ, OMP_NUM_THREADS=str(threads))
        command = [
            sys.executable,
            __file__,
            "--worker",
            "--threads",
            str(threads),
            "--cirq-max",
            str(args.cirq_max),
        ]
        command += ["--sizes", *map(str, args.sizes)]
        output = subprocess.run(command, env=env, check=True, capture_output=True, text=True).stdout
        rows += [json.loads(line) for line in output.splitlines() if line.startswith("{")]

    header = f"{'qubits':>6} {'threads':>7} {'orvessa':>10}" + "".join(f" {p:>16}" for p in PEERS)
    print(header + f" {'ours/fastest':>13}")
    for row in rows:
        times = row["times"]
        peers = [times[p] for p in PEERS if times.get(p) is not None]
        cells = "".join(f" {times[p]:>15.4f}s" if times.get(p) is not None else f" {'-':>16}" for p in PEERS)
        ratio = times["orvessa"] / min(peers)
        print(f"{row['n']:>6} {row['threads']:>7} {times['orvessa']:>9.4f}s{cells} {ratio:>13.2f}")


if __name__ == "__main__":
    main()
