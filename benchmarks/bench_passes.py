"""Optimization passes on a 10,000-gate circuit: our chain against Qiskit's preset level-1 pass manager.

Input: a seeded 20-qubit circuit of H, X, Y, Z, S, T, RX, RY, RZ, CNOT and CZ, in which one gate in
five repeats the last gate on a randomly chosen qubit (same kind, qubits and angle), so there are
pairs to cancel and runs to merge. Ours: peephole templates, rotation merge, gate fusion and the
reordering for parallelism, then the parallel layers and the execution-time estimate of the
result. Peer: ``generate_preset_pass_manager(optimization_level=1)`` with our kinds as basis gates.
The two alternate in one run; each figure is the best of five. The engine state of our result is
compared with that of the input (fidelity). Timings come from a shared machine.

Run by hand:  python benchmarks/bench_passes.py [--gates N] [--repeats R]
"""

from __future__ import annotations

import argparse
import os
import random
import time
from collections.abc import Callable

import numpy as np

from orvessa import _engine
from orvessa.core import GateType, UnifiedCircuit
from orvessa.optimization import _gate_table
from orvessa.optimization.gate_fusion import GateFuser
from orvessa.optimization.parallelization import (
    compute_circuit_depth,
    estimate_execution_time,
    find_parallel_layers,
    optimize_for_parallelism,
)
from orvessa.optimization.template_matching import apply_peephole_optimization, optimize_rotation_sequences

N_QUBITS = 20
ONE_QUBIT = [GateType.H, GateType.X, GateType.Y, GateType.Z, GateType.S, GateType.T]
ROTATIONS = [GateType.RX, GateType.RY, GateType.RZ]
TWO_QUBIT = [GateType.CNOT, GateType.CZ]
QISKIT_NAMES = {
    GateType.H: "h", GateType.X: "x", GateType.Y: "y", GateType.Z: "z", GateType.S: "s", GateType.T: "t",
    GateType.RX: "rx", GateType.RY: "ry", GateType.RZ: "rz", GateType.CNOT: "cx", GateType.CZ: "cz",
}  # fmt: skip

Spec = tuple[GateType, list[int], float | None]


def gate_specs(n_gates: int, seed: int = 2024) -> list[Spec]:
    rng = random.Random(seed)
    specs: list[Spec] = []
    last_on: dict[int, Spec] = {}
    while len(specs) < n_gates:
        qubit = rng.randrange(N_QUBITS)
        if rng.random() < 0.2 and qubit in last_on:
            kind, targets, angle = last_on[qubit]
            spec = (kind, list(targets), angle)
        else:
            kind = rng.choice(ONE_QUBIT + ROTATIONS + TWO_QUBIT)
            if kind in TWO_QUBIT:
                targets = [qubit, rng.choice([q for q in range(N_QUBITS) if q != qubit])]
            else:
                targets = [qubit]
            angle = rng.uniform(-np.pi, np.pi) if kind in ROTATIONS else None
            spec = (kind, targets, angle)
        specs.append(spec)
        for q in spec[1]:
            last_on[q] = spec
    return specs


def build_ours(specs: list[Spec]) -> UnifiedCircuit:
    circuit = UnifiedCircuit(N_QUBITS)
    for kind, targets, angle in specs:
        circuit.add_gate(kind, targets, parameters=None if angle is None else {"angle": angle})
    return circuit


def build_qiskit(specs: list[Spec]):
    from qiskit import QuantumCircuit

    circuit = QuantumCircuit(N_QUBITS)
    for kind, targets, angle in specs:
        getattr(circuit, QISKIT_NAMES[kind])(*([angle] if angle is not None else []), *targets)
    return circuit


def best_of(repeats: int, runs: list[Callable[[], object]]) -> list[float]:
    """Best wall time (ms) of each callable, the callables alternating round by round."""
    best = [float("inf")] * len(runs)
    for _ in range(repeats):
        for k, run in enumerate(runs):
            start = time.perf_counter()
            run()
            best[k] = min(best[k], (time.perf_counter() - start) * 1e3)
    return best


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--gates", type=int, default=10_000)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()

    from qiskit.transpiler import generate_preset_pass_manager

    specs = gate_specs(args.gates)
    circuit = build_ours(specs)
    peer_input = build_qiskit(specs)
    manager = generate_preset_pass_manager(optimization_level=1, basis_gates=list(QISKIT_NAMES.values()))

    stages: dict[str, Callable[[UnifiedCircuit], object]] = {
        "peephole templates": apply_peephole_optimization,
        "rotation merge": optimize_rotation_sequences,
        "gate fusion": lambda c: GateFuser(c).apply_fusions(),
        "reordering": optimize_for_parallelism,
        "parallel layers": find_parallel_layers,
        "execution time": estimate_execution_time,
    }
    # Each stage's input is the previous circuit-returning stage's output.
    inputs: dict[str, UnifiedCircuit] = {}
    current = circuit
    for name, stage in stages.items():
        inputs[name] = current
        result = stage(current)
        if isinstance(result, UnifiedCircuit):
            current = result
    final = current

    def chain() -> None:
        result = circuit
        for stage in stages.values():
            out = stage(result)
            if isinstance(out, UnifiedCircuit):
                result = out

    def add_gate_rebuild() -> None:
        rebuilt = UnifiedCircuit(N_QUBITS)
        for gate in circuit.gates:
            rebuilt.add_gate(gate.gate_type, gate.targets, gate.controls, gate.parameters)

    def engine_copy() -> None:
        order = np.arange(len(circuit.gates))
        _gate_table.build(N_QUBITS, circuit.gates, _gate_table.Plan(order), True)

    runs = [lambda name=name, stage=stage: stage(inputs[name]) for name, stage in stages.items()]
    scale = [lambda: _gate_table.pack(circuit.gates), engine_copy, add_gate_rebuild]
    load_before = os.getloadavg()[0]
    times = best_of(args.repeats, [chain, lambda: manager.run(peer_input), *runs, *scale])
    load_after = os.getloadavg()[0]
    ours, peer, stage_times, scale_times = times[0], times[1], times[2:-3], times[-3:]
    peer_result = manager.run(peer_input)

    fidelity = abs(np.vdot(_engine.statevector(circuit), _engine.statevector(final))) ** 2
    print(
        f"{args.gates} gates on {N_QUBITS} qubits, best of {args.repeats}, ours on one thread; shared machine, "
        f"load average {load_before:.1f} before, {load_after:.1f} after"
    )
    print(f"{'stage':<22}{'ms':>10}")
    for name, ms in zip(stages, stage_times, strict=True):
        print(f"{name:<22}{ms:>10.2f}")
    print(f"{'ours, whole chain':<22}{ours:>10.2f}")
    print(
        f"  for scale: reading the input into the table {scale_times[0]:.2f} ms, copying it as engine-made "
        f"records {scale_times[1]:.2f} ms, rebuilding it by add_gate {scale_times[2]:.2f} ms"
    )
    print(f"{'qiskit level 1':<22}{peer:>10.2f}")
    print(f"ratio ours / qiskit: {ours / peer:.2f}")
    print(f"gates after: ours {len(final.gates)}, qiskit {peer_result.size()}")
    print(f"depth after: ours {compute_circuit_depth(final)}, qiskit {peer_result.depth()}")
    print(
        f"engine-state fidelity of our result with the input: {fidelity:.12f} (|1 - F| = {abs(1 - fidelity):.1e})"
    )


if __name__ == "__main__":
    main()
