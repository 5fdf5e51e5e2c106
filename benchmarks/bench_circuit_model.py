"""Circuit model on 10,000-gate circuits: build, depth, serialize, read back, optimize, convert.

The last rows read circuits from Qiskit: the same circuit, and one fifth as many operations that the
importer hands to Qiskit's transpiler (one call per circuit, each distinct operation checked against
its matrix), against one transpile of that circuit.

The circuit is a fixed random mix on 20 qubits of H, X, RX, RY, RZ (numeric angles), CNOT and CZ,
with 10% of the gates repeated right away so the optimizer has pairs to cancel and merge. Each row
times our operation and, where one exists, the nearest Qiskit operation on the same circuit:
building it with ``QuantumCircuit`` methods, ``depth()``, QPY and OpenQASM 2 for the text form, and
a preset level-1 pass manager (single-qubit resynthesis and inverse cancellation) for optimization.

Run by hand:  .venv/bin/python benchmarks/bench_circuit_model.py [--gates N]
"""

from __future__ import annotations

import argparse
import io
import random
import time
from collections.abc import Callable

from orvessa.core import CircuitOptimizer, GateType, UnifiedCircuit

N_QUBITS = 20
REPEATS = 5

Spec = tuple[GateType, list[int], float | str | None]


def gate_specs(n_gates: int, seed: int = 7) -> list[Spec]:
    rng = random.Random(seed)
    kinds = [GateType.H, GateType.X, GateType.RX, GateType.RY, GateType.RZ, GateType.CNOT, GateType.CZ]
    specs: list[Spec] = []
    while len(specs) < n_gates:
        kind = rng.choice(kinds)
        if kind in (GateType.CNOT, GateType.CZ):
            targets = rng.sample(range(N_QUBITS), 2)
        else:
            targets = [rng.randrange(N_QUBITS)]
        angle = rng.uniform(-3.0, 3.0) if kind in (GateType.RX, GateType.RY, GateType.RZ) else None
        specs.append((kind, targets, angle))
        if rng.random() < 0.1 and len(specs) < n_gates:
            specs.append((kind, list(targets), angle))
    return specs


def build_ours(specs: list[Spec]) -> UnifiedCircuit:
    circuit = UnifiedCircuit(N_QUBITS)
    for kind, targets, angle in specs:
        circuit.add_gate(kind, targets, parameters=None if angle is None else {"angle": angle})
    return circuit


def symbolic(specs: list[Spec]) -> list[Spec]:
    """The same gates with every rotation angle a parameter of its own ("p0", "p1", ...)."""
    return [
        (kind, targets, None if angle is None else f"p{i}") for i, (kind, targets, angle) in enumerate(specs)
    ]


def build_qiskit(specs: list[Spec]):
    from qiskit import QuantumCircuit
    from qiskit.circuit import Parameter

    circuit = QuantumCircuit(N_QUBITS)
    for kind, targets, angle in specs:
        if isinstance(angle, str):
            angle = Parameter(angle)
        if kind is GateType.H:
            circuit.h(targets[0])
        elif kind is GateType.X:
            circuit.x(targets[0])
        elif kind is GateType.RX:
            circuit.rx(angle, targets[0])
        elif kind is GateType.RY:
            circuit.ry(angle, targets[0])
        elif kind is GateType.RZ:
            circuit.rz(angle, targets[0])
        elif kind is GateType.CNOT:
            circuit.cx(targets[0], targets[1])
        else:
            circuit.cz(targets[0], targets[1])
    return circuit


def kit_rewritten(n_operations: int, seed: int = 7):
    """Operations the importer has no rule for (ECR, iSWAP, DCX, XX+YY with varying angles), which
    it hands to Qiskit's transpiler and checks against their matrices."""
    from qiskit import QuantumCircuit
    from qiskit.circuit.library import XXPlusYYGate

    rng = random.Random(seed)
    circuit = QuantumCircuit(N_QUBITS)
    for index in range(n_operations):
        pair = rng.sample(range(N_QUBITS), 2)
        choice = index % 4
        if choice == 0:
            circuit.ecr(*pair)
        elif choice == 1:
            circuit.iswap(*pair)
        elif choice == 2:
            circuit.dcx(*pair)
        else:
            circuit.append(XXPlusYYGate(round(rng.uniform(-3, 3), 1), 0.2), pair)
    return circuit


def best_time(fn: Callable[[], object]) -> float:
    times = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def fresh_depth(circuit: UnifiedCircuit) -> int:
    circuit._depth = None  # time the computation, not the cache
    return circuit.depth


def qpy_round(circuit) -> None:
    from qiskit import qpy

    buffer = io.BytesIO()
    qpy.dump(circuit, buffer)
    buffer.seek(0)
    qpy.load(buffer)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--gates", type=int, default=10_000)
    n_gates = parser.parse_args().gates

    from qiskit import qasm2, qpy, transpile
    from qiskit.transpiler import generate_preset_pass_manager

    specs = gate_specs(n_gates)
    ours = build_ours(specs)
    theirs = build_qiskit(specs)
    text = ours.to_json()
    ours_symbolic = build_ours(symbolic(specs))
    theirs_symbolic = build_qiskit(symbolic(specs))
    values = {name: 0.5 for name in ours_symbolic.get_parameter_names()}
    qiskit_values = {parameter: 0.5 for parameter in theirs_symbolic.parameters}
    qpy_buffer = io.BytesIO()
    qpy.dump(theirs, qpy_buffer)
    pass_manager = generate_preset_pass_manager(optimization_level=1)
    kit_ops = kit_rewritten(n_gates // 5)

    rows: list[tuple[str, float, str, float | None]] = [
        ("build", best_time(lambda: build_ours(specs)), "QuantumCircuit methods", best_time(lambda: build_qiskit(specs))),
        ("depth", best_time(lambda: fresh_depth(ours)), "QuantumCircuit.depth()", best_time(theirs.depth)),
        ("to_json", best_time(ours.to_json), "qasm2.dumps", best_time(lambda: qasm2.dumps(theirs))),
        ("to_json + from_json", best_time(lambda: UnifiedCircuit.from_json(ours.to_json())), "qpy dump + load", best_time(lambda: qpy_round(theirs))),
        ("bind_parameters", best_time(lambda: ours_symbolic.bind_parameters(values)), "assign_parameters", best_time(lambda: theirs_symbolic.assign_parameters(qiskit_values))),
        ("optimize basic", best_time(lambda: CircuitOptimizer("basic").optimize(ours)), "", None),
        ("optimize aggressive", best_time(lambda: CircuitOptimizer("aggressive").optimize(ours)), "preset pass manager, level 1", best_time(lambda: pass_manager.run(theirs))),
        ("to_qiskit", best_time(ours.to_qiskit), "", None),
        ("to_cirq", best_time(ours.to_cirq), "", None),
        ("to_ionq_native", best_time(ours.to_ionq_native), "", None),
        ("from_qiskit", best_time(lambda: UnifiedCircuit.from_qiskit(theirs)), "", None),
        ("from_qiskit, kit-rewritten ops", best_time(lambda: UnifiedCircuit.from_qiskit(kit_ops)), "transpile, level 0", best_time(lambda: transpile(kit_ops, basis_gates=["u", "cx"], optimization_level=0))),
    ]  # fmt: skip

    optimized = CircuitOptimizer("aggressive").optimize(ours)
    print(f"{n_gates} gates on {N_QUBITS} qubits, depth {ours.depth}; JSON {len(text) / 1e6:.1f} MB")
    print(f"bind_parameters binds {len(values)} parameters")
    print(f"aggressive leaves {len(optimized)} gates (depth {optimized.depth}); ", end="")
    print(f"Qiskit level 1 leaves {len(pass_manager.run(theirs))} instructions\n")
    print(f"{'operation':<30}{'orvessa ms':>12}  {'Qiskit peer':<30}{'peer ms':>10}{'ours/peer':>11}")
    for name, mine, peer_name, peer in rows:
        peer_text = f"{peer * 1e3:>10.2f}{mine / peer:>11.2f}" if peer is not None else f"{'-':>10}{'-':>11}"
        print(f"{name:<30}{mine * 1e3:>12.2f}  {peer_name or '-':<30}{peer_text}")


if __name__ == "__main__":
    main()
