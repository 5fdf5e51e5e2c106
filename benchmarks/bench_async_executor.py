"""Async executor throughput against a plain ``asyncio.gather`` of the same per-circuit runs.

Input: 2,000 distinct 8-qubit circuits (4 layers of RY on every qubit, each followed by a CNOT
chain; 60 gates, random angles), 1024 shots, ``SimulatorClient``.

- ours: ``AsyncQuantumExecutor.submit_batch`` on a fresh executor (``batch_size`` 100, then 20;
  ``max_concurrent`` 100), so every circuit is keyed, queued, sent in a job and polled to its end;
- peer: ``asyncio.gather`` of the client's own per-circuit run, each circuit in the loop's default
  thread pool (``run_in_executor(None, ...)``), seeds drawn the same way.

Runs alternate ours and the peer; the median of 3 runs of each is reported as circuits per
second, with the ratio ours / peer (goal: at least 0.8 at ``batch_size`` 100). Also reported: the
executor's own cost per circuit with a job client that completes at once (keying, queueing,
batching, polling and resolving, no simulation), and per circuit for an all-hits resubmission of
the same 2,000 circuits to the executor that ran them.

Also printed: single-threaded ``to_json``, keying (``ResultCache.generate_key``, which hashes the
``to_json`` text) and client-run cost per circuit.

Run by hand:  python benchmarks/bench_async_executor.py [--runs N] [--circuits N]
"""

from __future__ import annotations

import argparse
import asyncio
import os
import statistics
import time

import numpy as np

from orvessa._random import engine_seed
from orvessa.core import GateType, UnifiedCircuit
from orvessa.runtime.async_executor import AsyncQuantumExecutor
from orvessa.runtime.backend_client import SimulatorClient
from orvessa.runtime.result_cache import ResultCache

N_QUBITS = 8
LAYERS = 4
SHOTS = 1024


def layered_circuit(rng: np.random.Generator) -> UnifiedCircuit:
    circuit = UnifiedCircuit(N_QUBITS)
    for _ in range(LAYERS):
        for qubit in range(N_QUBITS):
            circuit.add_gate(GateType.RY, [qubit], parameters={"angle": float(rng.uniform(0, 2 * np.pi))})
        for qubit in range(N_QUBITS - 1):
            circuit.add_gate(GateType.CNOT, [qubit, qubit + 1])
    return circuit


async def run_ours(circuits: list, batch_size: int) -> tuple[float, AsyncQuantumExecutor]:
    executor = AsyncQuantumExecutor(
        "simulator",
        max_concurrent=100,
        batch_size=batch_size,
        cache_size=len(circuits),
        backend_kwargs={"shots": SHOTS},
    )
    start = time.perf_counter()
    results = await executor.submit_batch(circuits)
    elapsed = time.perf_counter() - start
    await executor.shutdown()
    assert len(results) == len(circuits)
    return elapsed, executor


async def run_peer(circuits: list) -> float:
    client = SimulatorClient(shots=SHOTS)
    loop = asyncio.get_running_loop()
    start = time.perf_counter()
    seeds = [engine_seed() for _ in circuits]
    results = await asyncio.gather(
        *(
            loop.run_in_executor(None, client._run_circuit, circuit, seed)
            for circuit, seed in zip(circuits, seeds)
        )
    )
    elapsed = time.perf_counter() - start
    assert len(results) == len(circuits)
    return elapsed


class InstantClient:
    """A job client whose jobs are complete as soon as they are sent."""

    def __init__(self) -> None:
        self.jobs: dict[str, list] = {}
        self.count = 0

    async def submit_batch(self, circuits: list) -> str:
        self.count += 1
        job_id = f"job{self.count}"
        self.jobs[job_id] = [{"counts": {}} for _ in circuits]
        return job_id

    async def get_status(self, job_id: str) -> str:
        return "completed"

    async def get_results(self, job_id: str) -> list:
        return self.jobs.pop(job_id)

    async def cancel_job(self, job_id: str) -> None:
        pass


async def executor_cost(circuits: list) -> float:
    executor = AsyncQuantumExecutor(max_concurrent=100, batch_size=100, backend_instance=InstantClient())
    start = time.perf_counter()
    await executor.submit_batch(circuits)
    elapsed = time.perf_counter() - start
    await executor.shutdown()
    return elapsed / len(circuits)


async def resubmission_cost(executor: AsyncQuantumExecutor, circuits: list) -> float:
    start = time.perf_counter()
    await executor.submit_batch(circuits)
    elapsed = time.perf_counter() - start
    assert executor.stats["cache_hits"] >= len(circuits)
    return elapsed / len(circuits)


def split_costs(circuits: list) -> tuple[float, float, float]:
    """(``to_json`` alone, keying, one client run) per circuit, single-threaded, over the first
    200 circuits."""
    sample = circuits[:200]
    start = time.perf_counter()
    for circuit in sample:
        circuit.to_json()
    text = (time.perf_counter() - start) / len(sample)
    start = time.perf_counter()
    for circuit in sample:
        ResultCache.generate_key(circuit)
    keying = (time.perf_counter() - start) / len(sample)
    client = SimulatorClient(shots=SHOTS)
    start = time.perf_counter()
    for circuit in sample:
        client._run_circuit(circuit, engine_seed())
    run = (time.perf_counter() - start) / len(sample)
    return text, keying, run


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--circuits", type=int, default=2000)
    args = parser.parse_args()
    rng = np.random.default_rng(7)
    circuits = [layered_circuit(rng) for _ in range(args.circuits)]
    n = len(circuits)
    print(f"{n} circuits of {N_QUBITS} qubits, {len(circuits[0].gates)} gates, {SHOTS} shots")
    print(f"os.cpu_count() = {os.cpu_count()}; default pool threads = {min(32, (os.cpu_count() or 1) + 4)}")
    print(f"load average at start: {os.getloadavg()}")

    # Warm-up: imports, engine and thread pool.
    asyncio.run(run_peer(circuits[:100]))
    asyncio.run(run_ours(circuits[:100], 100))

    print("\n| batch_size | ours (circuits/s) | peer (circuits/s) | ours / peer |")
    print("|---|---|---|---|")
    last_executor = None
    for batch_size in (100, 20):
        ours, peer = [], []
        for _ in range(args.runs):
            elapsed, last = asyncio.run(run_ours(circuits, batch_size))
            ours.append(n / elapsed)
            if batch_size == 100:
                last_executor = last
            peer.append(n / asyncio.run(run_peer(circuits)))
        o, p = statistics.median(ours), statistics.median(peer)
        print(f"| {batch_size} | {o:.0f} | {p:.0f} | {o / p:.2f} |")

    costs = [asyncio.run(executor_cost(circuits)) for _ in range(args.runs)]
    print(f"\nexecutor cost per circuit, instant client: {statistics.median(costs) * 1e6:.1f} us (median)")
    hits = [asyncio.run(resubmission_cost(last_executor, circuits)) for _ in range(args.runs)]
    print(f"all-hits resubmission per circuit: {statistics.median(hits) * 1e6:.1f} us (median)")
    splits = [split_costs(circuits) for _ in range(args.runs)]
    text = statistics.median(t for t, _, _ in splits)
    keying = statistics.median(k for _, k, _ in splits)
    run = statistics.median(r for _, _, r in splits)
    print(
        f"single-threaded per circuit: to_json {text * 1e6:.1f} us, keying {keying * 1e6:.1f} us, "
        f"client run {run * 1e6:.1f} us"
    )
    print(f"load average at end: {os.getloadavg()}")


if __name__ == "__main__":
    main()
