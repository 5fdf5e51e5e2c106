"""State-vector simulation, full final state from |0...0>: the engine (double precision, through
``orvessa._engine.statevector`` on a ``UnifiedCircuit``) against qsimcirq (single precision, its
default fusion), PennyLane lightning.qubit and Qiskit Aer (``method="statevector"``,
``precision="double"``, fusion on), with one thread and with all threads.

Families (see ``_families.py``): layered RX/RY/RZ + CNOT chain, random rotations + random CNOT
pairings, and the QFT. Before timing, every peer's state is checked against ours (fidelity at
least 1 - 1e-9). Each thread setting runs in its own process with OMP_NUM_THREADS set (qsim also
gets ``cpu_threads``, Aer ``max_parallel_threads``). Within a process the simulators alternate,
round after round; each figure is the quietest (fastest) of the rounds, and the load average is
printed with the table.

Finally the bandwidth lines: bytes per second of the engine's slowest (and median) sweep over the
state, read and written once, against a plain copy of the state on as many threads (the
machine's limit).

    python benchmarks/bench_statevector.py [--sizes 16 20 22 24] [--threads 1 8] [--rounds 3]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import _families  # noqa: E402

PEERS = ("qsimcirq", "lightning.qubit", "qiskit-aer")
DOUBLE_PEERS = ("lightning.qubit", "qiskit-aer")
MIN_FIDELITY = 1 - 1e-9


def ours_runner(gates, n: int):
    from orvessa import _engine

    circuit = _families.unified_circuit(gates, n)
    return lambda: _engine.statevector(circuit)


def qsim_runner(gates, n: int, threads: int):
    import qsimcirq

    circuit, qubits = _families.cirq_circuit(gates, n)
    simulator = qsimcirq.QSimSimulator(qsimcirq.QSimOptions(cpu_threads=threads))
    return lambda: simulator.simulate(circuit, qubit_order=qubits).final_state_vector


def lightning_runner(gates, n: int):
    import pennylane as qml

    device = qml.device("lightning.qubit", wires=n)
    ops = _families.pennylane_ops(gates)

    @qml.qnode(device)
    def state():
        for op in ops:
            qml.apply(op)
        return qml.state()

    return state


def aer_runner(gates, n: int, threads: int):
    from qiskit_aer import AerSimulator

    circuit = _families.qiskit_circuit(gates, n)
    circuit.save_statevector()
    simulator = AerSimulator(
        method="statevector", precision="double", fusion_enable=True, max_parallel_threads=threads
    )
    return lambda: np.asarray(simulator.run(circuit).result().get_statevector())


def engine_order(state: np.ndarray, n: int, qubit0_first: bool) -> np.ndarray:
    """A peer's state in the engine's bit order (qubit 0 least significant)."""
    state = np.asarray(state, dtype=np.complex128).reshape(-1)
    if not qubit0_first:
        return state
    return np.ascontiguousarray(state.reshape([2] * n).transpose(list(range(n))[::-1]).reshape(-1))


def fidelity(a: np.ndarray, b: np.ndarray) -> float:
    return abs(np.vdot(a, b)) ** 2 / (np.vdot(a, a).real * np.vdot(b, b).real)


def measure(family: str, n: int, threads: int, rounds: int) -> dict:
    gates = _families.family(family, n)
    runners = {
        "orvessa": ours_runner(gates, n),
        "qsimcirq": qsim_runner(gates, n, threads),
        "lightning.qubit": lightning_runner(gates, n),
        "qiskit-aer": aer_runner(gates, n, threads),
    }
    # Peers whose first qubit is the most significant bit: Cirq and PennyLane.
    big_endian = {"qsimcirq": True, "lightning.qubit": True, "qiskit-aer": False}
    ours = runners["orvessa"]()
    fidelities = {}
    for peer in PEERS:
        theirs = engine_order(runners[peer](), n, big_endian[peer])
        fidelities[peer] = fidelity(ours, theirs)
        if fidelities[peer] < MIN_FIDELITY:
            raise SystemExit(f"{family} n={n}: {peer} state differs from ours (fidelity {fidelities[peer]})")
    del ours, theirs
    times: dict[str, list[float]] = {name: [] for name in runners}
    load = [os.getloadavg()[0]]
    for _ in range(rounds):
        for name, run in runners.items():
            start = time.perf_counter()
            run()
            times[name].append(time.perf_counter() - start)
        load.append(os.getloadavg()[0])
    return {
        "family": family,
        "n": n,
        "threads": threads,
        "best": {name: min(values) for name, values in times.items()},
        "fidelity": fidelities,
        "load": [min(load), max(load)],
    }


def copy_rate(n: int, threads: int) -> float:
    """Bytes per second of a plain copy of a 2^n state, split over `threads` threads (NumPy
    releases the GIL while it copies): the machine's limit for one sweep of the state."""
    source = np.ones(2**n, dtype=np.complex128)
    target = np.empty_like(source)
    bounds = np.linspace(0, len(source), threads + 1).astype(int)
    parts = [slice(a, b) for a, b in zip(bounds[:-1], bounds[1:], strict=True)]
    best = float("inf")
    with ThreadPoolExecutor(threads) as pool:
        for _ in range(5):
            start = time.perf_counter()
            list(pool.map(lambda part: np.copyto(target[part], source[part]), parts))
            best = min(best, time.perf_counter() - start)
    return 2 * source.nbytes / best


def bandwidth(n: int, threads: int, families) -> dict:
    """Bytes per second of the engine's sweeps over a 2^n state against a plain copy.

    A sweep (a cache block, or an op run in place) reads and writes the state once: 2 x 16 x 2^n
    bytes, as many as a copy moves. The slowest sweep has the most work per amplitude; the
    median is the typical one."""
    from orvessa import _engine, _native

    moved = 2 * 16 * 2**n
    result = {"n": n, "copy": copy_rate(n, threads), "sweeps": {}}
    for family in families:
        lowered = _engine.lower_circuit(_families.unified_circuit(_families.family(family, n), n))
        best = None
        for _ in range(3):
            seconds = [row["seconds"] for row in _native.simulation.time_sweeps(lowered.native)]
            best = seconds if best is None else [min(a, b) for a, b in zip(best, seconds, strict=True)]
        rates = sorted(moved / t for t in best)
        result["sweeps"][family] = {
            "count": len(rates),
            "slowest": rates[0],
            "median": rates[len(rates) // 2],
        }
    return result


def worker(args: argparse.Namespace) -> None:
    for n in args.sizes:
        for family in args.families:
            print(json.dumps(measure(family, n, args.threads[0], args.rounds)), flush=True)
    if args.bandwidth:
        bandwidths = bandwidth(args.bandwidth, args.threads[0], args.families)
        record = {"bandwidth": bandwidths, "threads": args.threads[0]}
        print(json.dumps(record), flush=True)


def print_table(rows: list[dict]) -> None:
    header = f"{'family':>8} {'qubits':>6} {'thr':>3} {'orvessa':>9}" + "".join(f" {p:>15}" for p in PEERS)
    print(header + f" {'/qsim':>6} {'/double':>7} {'load':>9}")
    for row in rows:
        best = row["best"]
        cells = "".join(f" {best[p]:>14.4f}s" for p in PEERS)
        vs_qsim = best["orvessa"] / best["qsimcirq"]
        vs_double = best["orvessa"] / min(best[p] for p in DOUBLE_PEERS)
        low, high = row["load"]
        print(
            f"{row['family']:>8} {row['n']:>6} {row['threads']:>3} {best['orvessa']:>8.4f}s{cells}"
            f" {vs_qsim:>6.2f} {vs_double:>7.2f} {low:>4.1f}-{high:<4.1f}"
        )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[16, 20, 22, 24])
    parser.add_argument("--families", nargs="+", default=list(_families.FAMILIES), choices=_families.FAMILIES)
    parser.add_argument("--threads", type=int, nargs="+", default=[1, os.cpu_count() or 1])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--bandwidth", type=int, default=24, help="qubits of the bandwidth line (0: none)")
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(args)
        return

    from orvessa import _native

    print(f"engine kernels: {_native.simulation.KERNEL_ISA}; load average at start {os.getloadavg()[0]:.1f}")
    rows, lines = [], []
    for threads in args.threads:
        env = dict(os.environ, OMP_NUM_THREADS=str(threads))
        command = [
            sys.executable,
            __file__,
            "--worker",
            "--threads",
            str(threads),
            "--rounds",
            str(args.rounds),
        ]
        command += ["--sizes", *map(str, args.sizes), "--families", *args.families]
        command += ["--bandwidth", str(args.bandwidth)]
        output = subprocess.run(command, env=env, check=True, capture_output=True, text=True).stdout
        for line in output.splitlines():
            if line.startswith("{"):
                record = json.loads(line)
                (lines if "bandwidth" in record else rows).append(record)
    print_table(rows)
    for record in lines:
        bw = record["bandwidth"]
        print(
            f"bandwidth, {bw['n']} qubits, {record['threads']} thread(s): copy of the state "
            f"{bw['copy'] / 1e9:.1f} GB/s"
        )
        for family, sweeps in bw["sweeps"].items():
            print(
                f"  {family:8} {sweeps['count']:>3} sweeps: slowest {sweeps['slowest'] / 1e9:.1f} GB/s "
                f"({sweeps['slowest'] / bw['copy']:.2f} of the copy), median {sweeps['median'] / 1e9:.1f} GB/s "
                f"({sweeps['median'] / bw['copy']:.2f})"
            )


if __name__ == "__main__":
    main()
