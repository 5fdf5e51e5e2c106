"""Cost of consulting the adaptive-training policies once per step, next to the step itself.

Per step, timed separately and side by side in one run:

- the step: `QuantumTrainer.train_batch` on the mock backend (batch 32, 4 qubits, depth 2, 1000
  shots, the default subsampled SPSA estimator);
- the policies: `TrainingOrchestrator.update` (a 4-qubit, depth-2 backend circuit from the layer, a
  1,000-component gradient, a falling loss), `AdaptiveShotAllocator.update_gradient_history` and
  `get_shots_for_batch`, and `AdaptiveBatchScheduler.get_batch_size` and `record_execution`;
- the same statistics hand-written in NumPy with no argument checks, records or logging (window
  variance and signal-to-noise, the expressibility heuristic, the phase, depth and plateau rules,
  the spread of the allocator's norms, the scheduler's target and smoothing).

Goal: (step + policies) / step ≤ 1.20. Medians over the timed steps after warm-up; of several rounds
the quietest (quickest step) is shown, with every round's ratio.

Run by hand:
    .venv/bin/python benchmarks/bench_adaptive_policies.py
"""

from __future__ import annotations

import asyncio
import logging
import os
import statistics
import tempfile
import time
from collections import deque

import numpy as np

N_QUBITS = 4
DEPTH = 2
BATCH = 32
SHOTS = 1000
GRADIENT_SIZE = 1000
WARMUP = 30
STEPS = 400
TOTAL_EPOCHS = 20
STEPS_PER_EPOCH = 25
ROUNDS = 3


def falling_loss(step: int) -> float:
    return 2.0 - 0.001 * step


def make_gradient(rng: np.random.Generator, step: int) -> np.ndarray:
    return rng.normal(0.0, 0.05, GRADIENT_SIZE) + 0.5 / (1 + 0.01 * step)


class HandWritten:
    """The policies' statistics in plain NumPy: no checks, no records, no log lines."""

    def __init__(self) -> None:
        self.window = np.empty((10, GRADIENT_SIZE))
        self.filled = 0
        self.losses: deque[float] = deque(maxlen=20)
        self.variances: deque[float] = deque(maxlen=20)
        self.records = 0
        self.phase = 0
        self.depth = 3
        self.last_increase = 0
        self.history: list[np.ndarray] = []
        self.current = 1
        self.latencies: deque[float] = deque(maxlen=100)

    def step(self, step: int, epoch: int, loss: float, gradient: np.ndarray, circuit) -> tuple:
        self.window[self.filled % 10] = gradient
        self.filled += 1
        rows = self.window[: min(self.filled, 10)]
        mean = rows.mean(axis=0)
        variance_per = np.square(rows - mean).mean(axis=0)
        variance = float(variance_per.mean())
        snr = float(np.mean(np.abs(mean) / (np.sqrt(variance_per) + 1e-8)))
        norm = float(np.sqrt(gradient @ gradient))

        gates = circuit.gates
        entangling = sum(1 for g in gates if len(g.qubits) >= 2)
        score = (min(len(gates) / 10, 1.0) + min(entangling / (3 * circuit.n_qubits), 1.0)) / 2

        self.records += 1
        self.losses.append(loss)
        self.variances.append(variance)
        if self.phase == 0 and step > 100:
            self.phase = 1
        elif self.phase == 1 and self.records >= 50 and np.mean(self.variances) < 0.05:
            self.phase = 2
        if score < 0.3 and self.depth < 8 and step - self.last_increase >= 50:
            self.depth += 1
            self.last_increase = step
        plateau = False
        if len(self.losses) == 20:
            losses = list(self.losses)
            plateau = abs(np.mean(losses[:5]) - np.mean(losses[-5:])) < 0.01

        self.history.append(gradient.copy())
        if len(self.history) > 10:
            self.history = self.history[-5:]
        progress = epoch / TOTAL_EPOCHS
        shots = 500 if progress < 0.3 else 1000 if progress < 0.7 else 2000
        recent = self.history[-5:]
        if len(recent) >= 3:
            spread = np.std([np.sqrt(g @ g) for g in recent])
            shots = int(shots * 1.5) if spread > 0.1 else int(shots * 0.75) if spread < 0.01 else shots
        shots = min(max(shots, 500), 2000)

        target = min(BATCH, 50)
        if len(self.latencies) > 10:
            average = np.mean(self.latencies)
            target = int(target * 0.8) if average > 150 else int(target * 1.2) if average < 50 else target
        self.current = int(0.9 * self.current + 0.1 * max(1, min(100, target)))
        self.latencies.append(0.8)
        return norm, variance, snr, score, plateau, shots, self.current


def run() -> dict[str, list[float]]:
    from orvessa.backends.backend_manager import BackendManager, MockQuantumBackend
    from orvessa.ml.adaptive_shot_allocator import AdaptiveShotAllocator
    from orvessa.ml.adaptive_training_controller import TrainingOrchestrator
    from orvessa.ml.quantum_trainer import QuantumModel, QuantumTrainer, TrainingConfig
    from orvessa.optimization.adaptive_scheduler import AdaptiveBatchScheduler

    np.random.seed(0)
    rng = np.random.default_rng(1)
    x = np.random.rand(BATCH, N_QUBITS)
    y = np.random.rand(BATCH, N_QUBITS) * 2 - 1

    manager = BackendManager()
    backend = MockQuantumBackend(name="mock", max_qubits=N_QUBITS)
    manager.register_backend("mock", backend)
    config = TrainingConfig(
        pinecone_api_key="ttgi-ztk",
        batch_size=BATCH,
        n_qubits=N_QUBITS,
        circuit_depth=DEPTH,
        shots_per_circuit=SHOTS,
    )
    trainer = QuantumTrainer(config, manager)
    model = QuantumModel(N_QUBITS, N_QUBITS, N_QUBITS, backend, depth=DEPTH)
    circuit = model.quantum_layer.build_circuit(x[0])

    orchestrator = TrainingOrchestrator()
    allocator = AdaptiveShotAllocator()
    scheduler = AdaptiveBatchScheduler()
    hand = HandWritten()
    times: dict[str, list[float]] = {"step": [], "policies": [], "numpy": []}

    async def loop() -> None:
        latency_ms = 1.0
        for step in range(WARMUP + STEPS):
            epoch = step // STEPS_PER_EPOCH
            loss = falling_loss(step)
            gradient = make_gradient(rng, step)

            start = time.perf_counter()
            await trainer.train_batch(model, x, y)
            after_step = time.perf_counter()
            orchestrator.update(step, epoch, loss, gradient, circuit)
            allocator.update_gradient_history(gradient)
            allocator.get_shots_for_batch(epoch, TOTAL_EPOCHS)
            size = scheduler.get_batch_size(BATCH)
            scheduler.record_execution(size, latency_ms)
            after_policies = time.perf_counter()
            hand.step(step, epoch, loss, gradient, circuit)
            end = time.perf_counter()

            latency_ms = (after_step - start) * 1e3
            if step >= WARMUP:
                times["step"].append(after_step - start)
                times["policies"].append(after_policies - after_step)
                times["numpy"].append(end - after_policies)

    asyncio.run(loop())
    return times


def main() -> None:
    logging.disable(logging.WARNING)
    rounds = []
    with tempfile.TemporaryDirectory() as scratch:
        os.chdir(scratch)  # the trainer's performance log lands here
        for _ in range(ROUNDS):
            times = run()
            rounds.append({name: statistics.median(samples) * 1e3 for name, samples in times.items()})
    # The machine is shared: the round with the quickest step is the quietest.
    median = min(rounds, key=lambda r: r["step"])
    ratios = ", ".join(f"{(r['step'] + r['policies']) / r['step']:.2f}" for r in rounds)
    print(
        f"Per step: batch {BATCH}, {N_QUBITS} qubits, depth {DEPTH}, {SHOTS} shots on the mock backend; "
        f"{GRADIENT_SIZE}-component gradient; medians of {STEPS} steps after {WARMUP} warm-up, quietest of "
        f"{ROUNDS} rounds; one thread."
    )
    print(f"{'':<52}{'median (ms)':>12}")
    print(f"{'train_batch (the step)':<52}{median['step']:>12.3f}")
    print(f"{'policies: orchestrator + allocator + scheduler':<52}{median['policies']:>12.3f}")
    print(f"{'same statistics hand-written in NumPy':<52}{median['numpy']:>12.3f}")
    ratio = (median["step"] + median["policies"]) / median["step"]
    print(f"{'(step + policies) / step (goal <= 1.20)':<52}{ratio:>12.2f}")
    print(f"{'policies / hand-written NumPy':<52}{median['policies'] / median['numpy']:>12.2f}")
    print(f"(step + policies) / step in each of the {ROUNDS} rounds: {ratios}")


if __name__ == "__main__":
    main()
