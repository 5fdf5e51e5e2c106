"""Random circuits that give every optimization pass work to do."""

import random

from orvessa.core import GateType, UnifiedCircuit
from orvessa.optimization.gate_fusion import GateFuser, fuse_rotation_gates, fuse_single_qubit_gates
from orvessa.optimization.parallelization import optimize_for_parallelism
from orvessa.optimization.template_matching import apply_peephole_optimization, optimize_rotation_sequences
from support import circuits

KINDS = circuits.CONTROLLABLE + [GateType.CNOT, GateType.CZ, GateType.SWAP]
UNCONTROLLED = [GateType.GPI, GateType.GPI2]


def random_pass_circuit(seed: int) -> UnifiedCircuit:
    """Controlled and plain gates, CCX, and repeats of the previous gate (some with the opposite
    angle), so that every pass finds work."""
    rng = random.Random(seed)
    n_qubits = rng.randint(2, 5)
    circuit = UnifiedCircuit(n_qubits)
    previous = None
    for _ in range(rng.randint(12, 30)):
        draw = rng.random()
        if previous is not None and draw < 0.35:
            kind, targets, controls, params = previous
            if params and "angle" in params and rng.random() < 0.5:
                params = {"angle": -params["angle"]}
        elif draw < 0.45 and n_qubits >= 3:
            kind, targets, controls, params = GateType.CCX, rng.sample(range(n_qubits), 3), None, None
        elif draw < 0.55:
            kind = rng.choice(UNCONTROLLED)
            targets, controls, params = [rng.randrange(n_qubits)], None, {"phi": rng.uniform(-3, 3)}
        else:
            kind = rng.choice(KINDS)
            width = 2 if kind in (GateType.CNOT, GateType.CZ, GateType.SWAP) else 1
            n_controls = rng.choice((0, 0, 0, 1, 1, 2))
            kind, targets, controls, params = circuits.random_controlled_gate(
                rng, [kind], n_qubits, min(n_controls, n_qubits - width)
            )
        circuit.add_gate(kind, list(targets), None if controls is None else list(controls), params)
        previous = (kind, targets, controls, params)
    return circuit


# Every pass that returns a circuit, by name.
PASSES = {
    "peephole": apply_peephole_optimization,
    "rotation merge": optimize_rotation_sequences,
    "fusion": lambda c: GateFuser(c).apply_fusions(),
    "fusion of the found records": lambda c: GateFuser(c).apply_fusions(
        GateFuser(c).find_fusion_opportunities()
    ),
    "single-qubit fusion": fuse_single_qubit_gates,
    "rotation fusion": fuse_rotation_gates,
    "reordering": optimize_for_parallelism,
}
