"""SWAP routing: SWAP counts and whole-compile time against Qiskit, on the same circuits.

SWAP counts: QFT-8 in CNOT form (H, CNOT, RZ) on a line of 8 and a 2x4 grid, and random 12-qubit
circuits (100 CNOT and 100 RY in random order, 5 seeds) on a line of 12 and a 3x4 grid. Ours is
``CircuitCompiler._route_circuit`` from our placement (greedy, one pair placed, no lookahead);
Qiskit's is ``transpile(optimization_level=1)`` (median of 3 transpiler seeds, SWAPs kept as
``swap`` gates), and "Sabre from ours" is Qiskit's ``SabreSwap`` router started from our placement.

Compile time: ``CircuitCompiler.compile`` at level 2 (placement, routing, the basic optimizer,
depths) against ``transpile(optimization_level=1)`` on random 16-qubit 10,000-gate circuits on a
4x4 grid and 20-qubit 4,000-gate circuits on a line (half CNOT, half RY). Runs alternate ours and
Qiskit's; the quietest (fastest) and the median run of each are reported, the ratio from the
quietest (the machine is shared, so slow runs measure other load).

Run by hand:  .venv/bin/python benchmarks/bench_routing.py [--runs N]
"""

from __future__ import annotations

import argparse
import math
import os
import random
import statistics
import time

from orvessa.compiler.circuit_compiler import CircuitCompiler
from orvessa.compiler.topology import DeviceTopology, create_topology
from orvessa.core import GateType, UnifiedCircuit

BASIS = ["cx", "ry", "rz", "h", "swap"]


def qft_cnot_form(n: int) -> UnifiedCircuit:
    """QFT without the final reversal; each controlled phase as RZ, CNOT, RZ, CNOT, RZ."""
    circuit = UnifiedCircuit(n)
    for target in range(n):
        circuit.add_gate(GateType.H, [target])
        for control in range(target + 1, n):
            theta = math.pi / 2 ** (control - target)
            circuit.add_gate(GateType.RZ, [control], parameters={"angle": theta / 2})
            circuit.add_gate(GateType.CNOT, [control, target])
            circuit.add_gate(GateType.RZ, [target], parameters={"angle": -theta / 2})
            circuit.add_gate(GateType.CNOT, [control, target])
            circuit.add_gate(GateType.RZ, [target], parameters={"angle": theta / 2})
    return circuit


def random_cnot_ry(n: int, n_cnot: int, n_ry: int, seed: int) -> UnifiedCircuit:
    rng = random.Random(seed)
    kinds = [GateType.CNOT] * n_cnot + [GateType.RY] * n_ry
    rng.shuffle(kinds)
    circuit = UnifiedCircuit(n)
    for kind in kinds:
        if kind == GateType.CNOT:
            circuit.add_gate(kind, rng.sample(range(n), 2))
        else:
            circuit.add_gate(kind, [rng.randrange(n)], parameters={"angle": rng.uniform(-3, 3)})
    return circuit


def coupling_of(topology: DeviceTopology):
    from qiskit.transpiler import CouplingMap

    return CouplingMap([list(edge) for edge in topology.edges] + [[b, a] for a, b in topology.edges])


def our_swaps(circuit: UnifiedCircuit, topology: DeviceTopology) -> tuple[int, dict]:
    compiler = CircuitCompiler(topology)
    mapping = compiler._initial_placement(circuit)
    _, _, swaps = compiler._route_circuit(circuit, mapping)
    return swaps, mapping


def qiskit_swaps(circuit: UnifiedCircuit, topology: DeviceTopology) -> float:
    from qiskit import transpile

    qc = circuit.to_qiskit()
    counts = []
    for seed in range(3):
        out = transpile(
            qc,
            coupling_map=coupling_of(topology),
            basis_gates=BASIS,
            optimization_level=1,
            seed_transpiler=seed,
        )
        counts.append(out.count_ops().get("swap", 0))
    return statistics.median(counts)


def sabre_from_ours(circuit: UnifiedCircuit, topology: DeviceTopology, mapping: dict) -> int:
    from qiskit.transpiler import Layout, PassManager
    from qiskit.transpiler.passes import (
        ApplyLayout,
        EnlargeWithAncilla,
        FullAncillaAllocation,
        SabreSwap,
        SetLayout,
    )

    qc = circuit.to_qiskit()
    layout = Layout({qc.qubits[logical]: physical for logical, physical in mapping.items()})
    coupling = coupling_of(topology)
    manager = PassManager(
        [
            SetLayout(layout),
            FullAncillaAllocation(coupling),
            EnlargeWithAncilla(),
            ApplyLayout(),
            SabreSwap(coupling, heuristic="lookahead", seed=0),
        ]
    )
    return manager.run(qc).count_ops().get("swap", 0)


def swap_table() -> None:
    cases = [
        ("QFT-8, line 8", qft_cnot_form(8), create_topology("linear", 8)),
        ("QFT-8, grid 2x4", qft_cnot_form(8), create_topology("grid", rows=2, cols=4)),
    ]
    for seed in range(5):
        cases.append(
            (f"random-12 s{seed}, line 12", random_cnot_ry(12, 100, 100, seed), create_topology("linear", 12))
        )
        cases.append(
            (
                f"random-12 s{seed}, grid 3x4",
                random_cnot_ry(12, 100, 100, seed),
                create_topology("grid", rows=3, cols=4),
            )
        )
    print(f"{'case':32} {'ours':>6} {'qiskit L1':>10} {'ratio':>7} {'sabre from ours':>16}")
    ratios = []
    for name, circuit, topology in cases:
        ours, mapping = our_swaps(circuit, topology)
        peer = qiskit_swaps(circuit, topology)
        sabre = sabre_from_ours(circuit, topology, mapping)
        ratio = ours / peer if peer else float("inf")
        ratios.append(ratio)
        print(f"{name:32} {ours:6d} {peer:10.1f} {ratio:7.2f} {sabre:16d}")
    geo = math.exp(sum(math.log(r) for r in ratios) / len(ratios))
    print(f"geometric-mean ratio {geo:.2f}, worst {max(ratios):.2f} (goal <= 2.5 and <= 3.0)")


def random_mix(n: int, n_gates: int, seed: int) -> UnifiedCircuit:
    return random_cnot_ry(n, n_gates // 2, n_gates - n_gates // 2, seed)


def time_table(runs: int) -> None:
    from qiskit import transpile

    cases = [
        (
            "16 qubits, 10,000 gates, grid 4x4",
            random_mix(16, 10_000, 1),
            create_topology("grid", rows=4, cols=4),
        ),
        ("20 qubits, 4,000 gates, line 20", random_mix(20, 4_000, 2), create_topology("linear", 20)),
    ]
    print(f"\n{'case':36} {'ours ms':>16} {'qiskit ms':>16} {'ratio':>7}")
    print(f"{'':36} {'best / median':>16} {'best / median':>16}")
    for name, circuit, topology in cases:
        qc = circuit.to_qiskit()
        coupling = coupling_of(topology)
        ours, peer = [], []
        for run in range(runs):
            start = time.perf_counter()
            CircuitCompiler(topology, optimization_level=2).compile(circuit)
            ours.append(time.perf_counter() - start)
            start = time.perf_counter()
            transpile(qc, coupling_map=coupling, basis_gates=BASIS, optimization_level=1, seed_transpiler=run)
            peer.append(time.perf_counter() - start)
        a, b = min(ours) * 1e3, min(peer) * 1e3
        a_mid, b_mid = statistics.median(ours) * 1e3, statistics.median(peer) * 1e3
        print(f"{name:36} {a:7.1f} / {a_mid:6.1f} {b:7.1f} / {b_mid:6.1f} {a / b:7.2f}")
    print("goal: ratio <= 0.5")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=11)
    args = parser.parse_args()
    print(f"cores: {os.cpu_count()}; ours single-threaded, Qiskit with its default threads")
    swap_table()
    time_table(args.runs)


if __name__ == "__main__":
    main()
