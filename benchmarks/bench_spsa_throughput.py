"""Circuits per second through ``ParallelSPSAEstimator.estimate_batch_gradient`` on the mock backend.

Batch 32 (64 circuits per estimate), 4 qubits, depth 2, 1000 shots, the trainer's mean-squared-error
loss, one core. The time of an estimate is split into circuit building (the layer's
``build_circuit``), execution (the batch manager's ``execute_batch`` on the mock backend) and result
processing (counts to expectations and the losses); the remainder is the estimator's own work.

Peers, on the same ansatz and batch, one SPSA step = 64 circuit runs of 1000 shots each:
- PennyLane: the 64 perturbed tapes run with ``qml.execute`` on ``null.qubit`` (no simulation, so
  framework overhead alone, like the mock backend) and on ``default.qubit`` (sampled simulation).

Run by hand:  .venv/bin/python benchmarks/bench_spsa_throughput.py [--quick]
"""

from __future__ import annotations

import argparse
import asyncio
import statistics
import time

import numpy as np

from orvessa.backends.backend_manager import MockQuantumBackend
from orvessa.ml.parallel_spsa_estimator import ParallelSPSAEstimator
from orvessa.ml.quantum_layer import QuantumLayer

BATCH = 32
N_QUBITS = 4
DEPTH = 2
SHOTS = 1000
CIRCUITS = 2 * BATCH


def mse(outputs: np.ndarray, target: np.ndarray) -> float:
    return float(np.mean((outputs - target) ** 2))


class Model:
    def __init__(self, layer: QuantumLayer) -> None:
        self.quantum_layer = layer
        self.output_dim = N_QUBITS


def make_setup():
    np.random.seed(7)
    backend = MockQuantumBackend()
    model = Model(QuantumLayer(N_QUBITS, DEPTH, backend))
    estimator = ParallelSPSAEstimator(backend)
    x = np.random.rand(BATCH, N_QUBITS)
    y = np.random.uniform(-1, 1, (BATCH, N_QUBITS))
    return estimator, model, x, y


async def timed_estimates(estimator, model, x, y, count: int) -> list[float]:
    times = []
    for _ in range(count):
        start = time.perf_counter()
        await estimator.estimate_batch_gradient(model, x, y, mse, shots=SHOTS)
        times.append(time.perf_counter() - start)
    return times


def bench_ours(rounds: int, per_round: int) -> list[float]:
    """Best seconds per estimate of each round."""
    estimator, model, x, y = make_setup()

    async def run():
        await timed_estimates(estimator, model, x, y, 5)
        return [
            statistics.median(await timed_estimates(estimator, model, x, y, per_round)) for _ in range(rounds)
        ]

    return asyncio.run(run())


def bench_shares(rounds: int, count: int) -> dict[str, float]:
    """Seconds per estimate spent in each stage, measured with wrappers around the stages."""
    estimator, model, x, y = make_setup()
    spent = {"build": 0.0, "execute": 0.0, "process": 0.0}
    layer = model.quantum_layer
    build = layer.build_circuit

    def timed_build(data=None):
        start = time.perf_counter()
        try:
            return build(data)
        finally:
            spent["build"] += time.perf_counter() - start

    execute = estimator.batch_manager.execute_batch

    async def timed_execute(*args, **kwargs):
        start = time.perf_counter()
        try:
            return await execute(*args, **kwargs)
        finally:
            spent["execute"] += time.perf_counter() - start

    mean_loss = estimator._mean_loss

    def timed_mean_loss(*args, **kwargs):
        start = time.perf_counter()
        try:
            return mean_loss(*args, **kwargs)
        finally:
            spent["process"] += time.perf_counter() - start

    layer.build_circuit = timed_build
    estimator.batch_manager.execute_batch = timed_execute
    estimator._mean_loss = timed_mean_loss

    async def run():
        await timed_estimates(estimator, model, x, y, 5)
        best: dict[str, float] = {}
        for _ in range(rounds):
            for key in spent:
                spent[key] = 0.0
            total = sum(await timed_estimates(estimator, model, x, y, count))
            # Keep the quietest round: other load on the machine only ever adds time.
            if not best or total / count < best["total"]:
                best = {key: value / count for key, value in spent.items()}
                best["total"] = total / count
        return best

    return asyncio.run(run())


def bench_pennylane(device_name: str, rounds: int, per_round: int) -> list[float] | None:
    try:
        import pennylane as qml
    except ImportError:
        return None
    np.random.seed(7)
    x = np.random.rand(BATCH, N_QUBITS)
    theta = np.random.randn(DEPTH, N_QUBITS, 3) * 0.1
    device = qml.device(device_name, wires=N_QUBITS)

    def tape(inputs, weights):
        ops = [qml.RY(np.pi * inputs[q], wires=q) for q in range(N_QUBITS)]
        for layer in range(DEPTH):
            for q in range(N_QUBITS):
                a = weights[layer, q]
                ops += [qml.RX(a[0], wires=q), qml.RY(a[1], wires=q), qml.RZ(a[2], wires=q)]
            ops += [qml.CNOT(wires=[q, q + 1]) for q in range(N_QUBITS - 1)]
        measurements = [qml.expval(qml.PauliZ(q)) for q in range(N_QUBITS)]
        return qml.tape.QuantumScript(ops, measurements, shots=SHOTS)

    def step():
        delta = np.random.choice([-1, 1], size=theta.shape)
        tapes = [tape(row, theta + 0.1 * delta) for row in x] + [tape(row, theta - 0.1 * delta) for row in x]
        return qml.execute(tapes, device)

    step()
    results = []
    for _ in range(rounds):
        times = []
        for _ in range(per_round):
            start = time.perf_counter()
            step()
            times.append(time.perf_counter() - start)
        results.append(statistics.median(times))
    return results


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer rounds")
    args = parser.parse_args()
    rounds, per_round = (3, 10) if args.quick else (7, 30)

    ours = min(bench_ours(rounds, per_round))
    shares = bench_shares(rounds, per_round)
    print(
        f"Batch SPSA estimate: batch {BATCH} ({CIRCUITS} circuits), {N_QUBITS} qubits, depth {DEPTH}, {SHOTS} shots"
    )
    print()
    print(f"{'implementation':<44} {'ms/estimate':>12} {'circuits/s':>12} {'ratio':>8}")
    print(
        f"{'orvessa ParallelSPSAEstimator, mock backend':<44} {ours * 1e3:>12.2f} {CIRCUITS / ours:>12,.0f} {1.0:>8.2f}"
    )
    for label, device in (
        ("PennyLane qml.execute, null.qubit", "null.qubit"),
        ("PennyLane qml.execute, default.qubit", "default.qubit"),
    ):
        peer = bench_pennylane(device, max(1, rounds // 2), max(3, per_round // 5))
        if peer is None:
            print(f"{label:<44} {'n/a (pennylane not installed)':>34}")
            continue
        best = min(peer)
        print(f"{label:<44} {best * 1e3:>12.2f} {CIRCUITS / best:>12,.0f} {ours / best:>8.2f}")
    print()
    total = shares["total"]
    other = total - shares["build"] - shares["execute"] - shares["process"]
    print(f"{'stage (instrumented run)':<44} {'ms/estimate':>12} {'share':>8} {'us/circuit':>12}")
    for label, value in (
        ("circuit building (build_circuit)", shares["build"]),
        ("execution (execute_batch, mock backend)", shares["execute"]),
        ("result processing (expectations + loss)", shares["process"]),
        ("estimator's own work", other),
    ):
        print(f"{label:<44} {value * 1e3:>12.2f} {value / total:>8.1%} {value / CIRCUITS * 1e6:>12.1f}")


if __name__ == "__main__":
    main()
