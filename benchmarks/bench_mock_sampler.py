"""Mock backend sampling: 100,000 shots of a 20-qubit entangling circuit.

Compares the backend's end-to-end `execute_circuit` (engine sampler + result maps) with a vectorised
NumPy sampler of the same distribution that also builds the counts map. Run by hand:
    .venv/bin/python benchmarks/bench_mock_sampler.py
"""

from __future__ import annotations

import asyncio
import time

import numpy as np

from orvessa.backends.backend_manager import MockQuantumBackend
from orvessa.backends.quantum_backend_interface import create_ghz_state_circuit

N_QUBITS = 20
SHOTS = 100_000
REPEATS = 7


def numpy_sampler(n_bits: int, shots: int, noise_level: float = 0.0) -> dict[str, int]:
    threshold = (1.0 - noise_level) * 0.5
    u1 = np.random.random(shots)
    u2 = np.random.random(shots)
    bits = np.random.randint(0, 2, size=(shots, n_bits), dtype=np.uint8)
    zeros = u1 < threshold
    ones = ~zeros & (u2 < threshold)
    bits[zeros] = 0
    bits[ones] = 1
    keys, counts = np.unique(np.packbits(bits, axis=1, bitorder="little"), axis=0, return_counts=True)
    unpacked = np.unpackbits(keys, axis=1, count=n_bits, bitorder="little")
    text = (unpacked + ord("0")).astype(np.uint8).tobytes()
    labels = np.frombuffer(text, dtype=f"S{n_bits}").astype(f"U{n_bits}").tolist()
    return dict(zip(labels, counts.tolist()))


def best_time(fn) -> float:
    times = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def main() -> None:
    np.random.seed(0)
    backend = MockQuantumBackend(max_qubits=N_QUBITS)
    circuit = create_ghz_state_circuit(N_QUBITS)
    ours = best_time(lambda: asyncio.run(backend.execute_circuit(circuit, SHOTS)))
    peer = best_time(lambda: numpy_sampler(N_QUBITS, SHOTS))
    print(f"{'sampler':<28}{'best of ' + str(REPEATS) + ' (ms)':>20}")
    print(f"{'orvessa mock (C++)':<28}{ours * 1e3:>20.2f}")
    print(f"{'vectorised NumPy':<28}{peer * 1e3:>20.2f}")
    print(f"{'ratio ours/NumPy':<28}{ours / peer:>20.2f}")


if __name__ == "__main__":
    main()
