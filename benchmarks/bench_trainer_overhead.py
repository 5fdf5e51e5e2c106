"""Trainer overhead per batch, circuit execution excluded: batch 32, 4 qubits, default gradient method.

`QuantumTrainer.train_batch` with its defaults (subsampled SPSA over 5 of the 32 samples, so 10
circuits, the circuit batch manager, gradient clipping, Adam, the circuit cache's statistics and the
performance tracker) runs against a backend that answers every circuit at once with a fixed result,
so the time measured is everything but execution: circuit building, batch submission, measurement
processing, losses, the optimizer step and the bookkeeping. Compared with

- a bare NumPy floor doing the same work by hand (10 circuits through the layer's `build_circuit`,
  the layer's measurement processing, the losses, one Adam step), and
- PennyLane's SPSA step on the same ansatz and the same 5-sample subsample on its `null.qubit`
  device, which also executes nothing (10 circuit evaluations per step).

Run by hand:
    .venv/bin/python benchmarks/bench_trainer_overhead.py
"""

from __future__ import annotations

import asyncio
import logging
import statistics
import time
import warnings

import numpy as np

from orvessa.backends.backend_manager import BackendManager
from orvessa.backends.quantum_backend_interface import (
    BackendCapabilities,
    BackendType,
    ExecutionResult,
    GateType,
    QuantumBackend,
)

N_QUBITS = 4
DEPTH = 4
BATCH = 32
SUBSAMPLE = 5
STEPS = 300
WARMUP = 20
# PennyLane's step is slower by an order of magnitude; fewer steps give a stable median.
PEER_STEPS = 60


class InstantBackend(QuantumBackend):
    """Answers every circuit with the same ready-made result: no execution cost at all."""

    def __init__(self) -> None:
        self.name = "instant"
        counts = {"0000": 400, "0101": 250, "1010": 200, "1111": 150}
        self._result = ExecutionResult(counts, {k: v / 1000 for k, v in counts.items()}, 1000)

    async def initialize(self) -> None:
        pass

    async def execute_circuit(self, circuit, shots=1000, **kwargs):
        return self._result

    def get_capabilities(self) -> BackendCapabilities:
        return BackendCapabilities(N_QUBITS, list(GateType), BackendType.MOCK)

    def get_backend_info(self) -> dict:
        return {"name": self.name}

    async def close(self) -> None:
        pass

    def is_available(self) -> bool:
        return True


def per_step_ms(samples: list[float]) -> tuple[float, float]:
    return statistics.median(samples) * 1e3, statistics.mean(samples) * 1e3


def bench_trainer(x: np.ndarray, y: np.ndarray) -> tuple[list[float], list[float]]:
    from orvessa.ml.quantum_trainer import QuantumModel, QuantumTrainer, TrainingConfig

    manager = BackendManager()
    backend = InstantBackend()
    manager.register_backend("instant", backend)
    trainer = QuantumTrainer(TrainingConfig(pinecone_api_key="ttgi-ztk"), manager)
    model = QuantumModel(N_QUBITS, N_QUBITS, N_QUBITS, backend, depth=DEPTH)
    estimator = trainer.gradient_computer

    async def run() -> tuple[list[float], list[float]]:
        whole, estimate = [], []
        for step in range(WARMUP + STEPS):
            start = time.perf_counter()
            await trainer.train_batch(model, x, y)
            middle = time.perf_counter()
            await estimator.estimate_batch_gradient(
                model=model, batch_x=x, batch_y=y, loss_function=trainer.loss_function, shots=1000
            )
            end = time.perf_counter()
            if step >= WARMUP:
                whole.append(middle - start)
                estimate.append(end - middle)
        return whole, estimate

    return asyncio.run(run())


def bench_floor(x: np.ndarray, y: np.ndarray) -> list[float]:
    """The same circuits, losses and Adam step written directly, without any of the machinery."""
    from orvessa.ml.quantum_layer import QuantumLayer

    backend = InstantBackend()
    layer = QuantumLayer(N_QUBITS, DEPTH, backend)
    m = np.zeros(layer.n_parameters)
    v = np.zeros(layer.n_parameters)
    times = []
    for step in range(1, WARMUP + STEPS + 1):
        start = time.perf_counter()
        chosen = np.random.choice(BATCH, SUBSAMPLE, replace=False)
        delta = np.random.choice([-1.0, 1.0], layer.n_parameters)
        c_k = 0.1 / step**0.101
        base = layer.parameters.copy()
        losses = []
        for sign in (1.0, -1.0):
            layer.parameters = base + sign * c_k * delta
            circuits = [layer.build_circuit(x[i]) for i in chosen]
            outputs = [layer._process_measurements(backend._result) for _ in circuits]
            losses.append(np.mean([np.mean((out - y[i]) ** 2) for out, i in zip(outputs, chosen)]))
        layer.parameters = base
        gradient = (losses[0] - losses[1]) / (2 * c_k) * delta
        norm = np.linalg.norm(gradient)
        if norm > 1.0:
            gradient = gradient / norm
        m = 0.9 * m + 0.1 * gradient
        v = 0.999 * v + 0.001 * gradient**2
        layer.update_parameters(base - 0.01 * (m / (1 - 0.9**step)) / (np.sqrt(v / (1 - 0.999**step)) + 1e-8))
        if step > WARMUP:
            times.append(time.perf_counter() - start)
    return times


def bench_pennylane(x: np.ndarray, y: np.ndarray) -> list[float] | None:
    try:
        import pennylane as qml
        from pennylane import numpy as pnp
    except ImportError:
        return None

    device = qml.device("null.qubit", wires=N_QUBITS)

    @qml.qnode(device)
    def circuit(inputs, weights):
        for q in range(N_QUBITS):
            qml.RY(np.pi * inputs[q], wires=q)
        for layer in range(DEPTH):
            for q in range(N_QUBITS):
                qml.RX(weights[layer, q, 0], wires=q)
                qml.RY(weights[layer, q, 1], wires=q)
                qml.RZ(weights[layer, q, 2], wires=q)
            for q in range(N_QUBITS - 1):
                qml.CNOT(wires=[q, q + 1])
        return [qml.expval(qml.PauliZ(q)) for q in range(N_QUBITS)]

    optimizer = qml.SPSAOptimizer(maxiter=WARMUP + PEER_STEPS)
    weights = pnp.array(np.random.randn(DEPTH, N_QUBITS, 3) * 0.1, requires_grad=True)
    times = []
    for step in range(WARMUP + PEER_STEPS):
        start = time.perf_counter()
        chosen = np.random.choice(BATCH, SUBSAMPLE, replace=False)

        def cost(w, chosen=chosen):
            return sum(pnp.mean((pnp.stack(circuit(x[i], w)) - y[i]) ** 2) for i in chosen) / SUBSAMPLE

        weights = optimizer.step(cost, weights)
        if step >= WARMUP:
            times.append(time.perf_counter() - start)
    return times


def main() -> None:
    logging.disable(logging.WARNING)
    warnings.simplefilter("ignore")
    np.random.seed(0)
    x = np.random.rand(BATCH, N_QUBITS)
    y = np.random.rand(BATCH, N_QUBITS) * 2 - 1
    whole, estimate = bench_trainer(x, y)
    floor = bench_floor(x, y)
    peer = bench_pennylane(x, y)

    print(
        f"Per batch of {BATCH} on {N_QUBITS} qubits, depth {DEPTH}, default method; circuit execution excluded."
    )
    print(f"{'':<46}{'median (ms)':>12}{'mean (ms)':>12}")
    rows = [
        ("orvessa train_batch (whole step)", whole),
        ("  of which the SPSA estimate (10 circuits)", estimate),
        ("bare NumPy floor (same work, by hand)", floor),
    ]
    if peer is not None:
        rows.append(("PennyLane SPSA step on null.qubit", peer))
    for label, samples in rows:
        median, mean = per_step_ms(samples)
        print(f"{label:<46}{median:>12.3f}{mean:>12.3f}")
    ours = per_step_ms(whole)[0]
    trainer_own = ours - per_step_ms(estimate)[0]
    print(f"{'trainer own share (step minus estimate)':<46}{trainer_own:>12.3f}")
    print(f"{'ratio ours / floor':<46}{ours / per_step_ms(floor)[0]:>12.2f}")
    if peer is not None:
        print(f"{'ratio ours / PennyLane':<46}{ours / per_step_ms(peer)[0]:>12.2f}")


if __name__ == "__main__":
    main()
