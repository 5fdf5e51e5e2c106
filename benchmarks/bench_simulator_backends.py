"""The Lightning and qsim backends against their own kits, driven directly, on the layered circuit
(RX, RY, RZ on every qubit and a CNOT chain per layer, 10 layers, bound angles).

- ``LightningBackend.execute`` against a fresh ``lightning.qubit`` device and quantum node sampling
  the same prebuilt PennyLane operations (``qml.sample``); ``get_state_vector`` against ``qml.state``
  and ``compute_expectation("Z")`` against ``qml.expval(qml.PauliZ(0))``.
- ``QsimBackend.execute`` against ``QSimSimulator.run`` of the same prebuilt Cirq circuit with its
  measurement, at the same thread count; ``get_state_vector`` and ``compute_expectation("Z")``
  against ``QSimSimulator.simulate``.
- The backend's split of one ``execute``: conversion, kit run, result building.

Ours and the peer alternate within each round after a warm-up round; the figures are medians.
The thread count goes to OpenMP (Lightning) and to qsim's options alike; it is set before the
kits load.

    .venv/bin/python benchmarks/bench_simulator_backends.py [--sizes 12 16 20] [--shots 1000]
        [--many-shots 100000] [--repeats 7] [--threads N]
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import time
from collections.abc import Callable
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))


def usable_cores() -> int:
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1


def parse() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[12, 16, 20])
    parser.add_argument("--shots", type=int, default=1000)
    parser.add_argument(
        "--many-shots", type=int, default=100_000, help="also run the largest size at this count"
    )
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--threads", type=int, default=usable_cores())
    return parser.parse_args()


ARGS = parse()
os.environ["OMP_NUM_THREADS"] = str(ARGS.threads)

import cirq  # noqa: E402
import numpy as np  # noqa: E402
import pennylane as qml  # noqa: E402
import qsimcirq  # noqa: E402
from _layered import cirq_circuit, layered_angles, pennylane_tape_ops  # noqa: E402

from orvessa.backends import _simulator_runs  # noqa: E402
from orvessa.backends.lightning_backend import LightningBackend  # noqa: E402
from orvessa.backends.qsim_backend import QsimBackend  # noqa: E402
from orvessa.core import GateType, UnifiedCircuit  # noqa: E402


def unified_circuit(angles: np.ndarray) -> UnifiedCircuit:
    n_layers, n_qubits, _ = angles.shape
    circuit = UnifiedCircuit(n_qubits)
    for layer in range(n_layers):
        for q in range(n_qubits):
            for axis, kind in enumerate((GateType.RX, GateType.RY, GateType.RZ)):
                circuit.add_gate(kind, q, parameters={"angle": float(angles[layer, q, axis])})
        for q in range(n_qubits - 1):
            circuit.add_gate(GateType.CNOT, [q, q + 1])
    return circuit


def alternate(ours: Callable[[], object], peer: Callable[[], object], repeats: int) -> tuple[float, float]:
    """Medians of ``repeats`` rounds, ours then the peer in each, after one warm-up round."""
    ours(), peer()
    mine, theirs = [], []
    for _ in range(repeats):
        for run, times in ((ours, mine), (peer, theirs)):
            start = time.perf_counter()
            run()
            times.append(time.perf_counter() - start)
    return statistics.median(mine), statistics.median(theirs)


def timed(run: Callable[[], object], repeats: int) -> float:
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def lightning_peers(angles: np.ndarray, shots: int) -> dict[str, Callable[[], object]]:
    n_qubits = angles.shape[1]
    operations = pennylane_tape_ops(angles)

    def node(measure: Callable[[], object], node_shots: int | None = None) -> Callable[[], object]:
        def run() -> object:
            device = qml.device("lightning.qubit", wires=n_qubits)

            def body() -> object:
                for operation in operations:
                    qml.apply(operation)
                return measure()

            qnode = qml.QNode(body, device)
            return (qml.set_shots(qnode, shots=node_shots) if node_shots else qnode)()

        return run

    return {
        "execute": node(qml.sample, shots),
        "state": node(qml.state),
        "expectation": node(lambda: qml.expval(qml.PauliZ(0))),
    }


def qsim_peers(angles: np.ndarray, shots: int, threads: int) -> dict[str, Callable[[], object]]:
    circuit, qubits = cirq_circuit(angles)
    measured = circuit + cirq.measure(*qubits, key="result")
    simulator = qsimcirq.QSimSimulator(qsimcirq.QSimOptions(cpu_threads=threads))
    simulate = lambda: simulator.simulate(circuit, qubit_order=qubits).final_state_vector  # noqa: E731
    return {
        "execute": lambda: simulator.run(measured, repetitions=shots),
        "state": simulate,
        "expectation": simulate,
    }


def split(backend: object, circuit: UnifiedCircuit, shots: int, repeats: int) -> tuple[float, float, float]:
    """Median conversion, kit run and result-building times of one ``execute``."""
    if isinstance(backend, LightningBackend):
        n_qubits = circuit.n_qubits

        def convert() -> object:
            return backend._unified_to_pennylane(circuit)

        operations = convert()

        def kit() -> object:
            device = backend._create_device(n_qubits)

            def body() -> object:
                for operation in operations:
                    qml.apply(operation)
                return qml.sample()

            return np.asarray(qml.set_shots(qml.QNode(body, device), shots=shots)()).reshape(shots, n_qubits)

    else:

        def convert() -> object:
            converted = backend._unified_to_cirq(circuit)
            converted.append(cirq.measure(*sorted(converted.all_qubits()), key="result"))
            return converted

        converted = convert()

        def kit() -> object:
            return backend.simulator.run(converted, repetitions=shots).measurements["result"]

    samples = kit()
    build = lambda: _simulator_runs.sampled_result(samples, shots, {})  # noqa: E731
    return timed(convert, repeats), timed(kit, repeats), timed(build, repeats)


def row(label: str, ours: float, peer: float) -> str:
    return f"| {label} | {ours * 1e3:.1f} | {peer * 1e3:.1f} | {ours / peer:.2f} |"


def compare(name: str, backend: object, n_qubits: int, shots: int) -> tuple[list[str], tuple]:
    """Table rows for one size and shot count, and the backend's execute split."""
    angles = layered_angles(n_qubits)
    circuit = unified_circuit(angles)
    peers = lightning_peers(angles, shots) if name == "lightning" else qsim_peers(angles, shots, ARGS.threads)
    rows = [
        row(
            f"execute, {n_qubits} qubits, {shots} shots",
            *alternate(lambda: backend.execute(circuit, shots), peers["execute"], ARGS.repeats),
        )
    ]
    if shots == ARGS.shots:
        rows.append(
            row(
                f"get_state_vector, {n_qubits} qubits",
                *alternate(lambda: backend.get_state_vector(circuit), peers["state"], ARGS.repeats),
            )
        )
        rows.append(
            row(
                f'compute_expectation("Z"), {n_qubits} qubits',
                *alternate(
                    lambda: backend.compute_expectation(circuit, "Z"), peers["expectation"], ARGS.repeats
                ),
            )
        )
    return rows, (n_qubits, shots, *split(backend, circuit, shots, ARGS.repeats))


def main() -> None:
    print(
        f"threads: {ARGS.threads} (OMP_NUM_THREADS for Lightning, cpu_threads for qsim); medians of {ARGS.repeats}"
    )
    backends = {"lightning": LightningBackend(), "qsim": QsimBackend(num_threads=ARGS.threads)}
    runs = [(n, ARGS.shots) for n in ARGS.sizes]
    if ARGS.many_shots:
        runs.append((max(ARGS.sizes), ARGS.many_shots))
    for name, backend in backends.items():
        print(f"\n## {name}\n")
        print("| run | ours (ms) | peer (ms) | ours/peer |")
        print("|---|---|---|---|")
        splits = []
        for n_qubits, shots in runs:
            rows, parts = compare(name, backend, n_qubits, shots)
            print("\n".join(rows), flush=True)
            splits.append(parts)
        print("\n| execute split | conversion (ms) | kit run (ms) | result building (ms) |")
        print("|---|---|---|---|")
        for n_qubits, shots, convert, kit, build in splits:
            print(
                f"| {n_qubits} qubits, {shots} shots | {convert * 1e3:.1f} | {kit * 1e3:.1f} | {build * 1e3:.1f} |"
            )


if __name__ == "__main__":
    main()
