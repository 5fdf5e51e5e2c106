"""Every circuit-returning pass keeps what a circuit computes: on seeded random circuits of up to
five qubits with controls, the result's unitary equals the input's up to a global phase (the
reordering exactly), by the engine and by an independent NumPy reference, and the input is left
as it was."""

import random

import numpy as np
import pytest

from orvessa.core import GateType, UnifiedCircuit
from orvessa.optimization.gate_fusion import GateFuser, fuse_rotation_gates, fuse_single_qubit_gates
from orvessa.optimization.parallelization import optimize_for_parallelism
from orvessa.optimization.template_matching import apply_peephole_optimization, optimize_rotation_sequences
from support import circuits

SEEDS = range(60)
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


# GPI2's global phase differs between the engine (Cirq's) and the reference, so each unitary of a
# result is compared with the same method's unitary of its input.
UNITARIES = (circuits.engine_unitary, circuits.reference_unitary)


@pytest.fixture(scope="module")
def inputs():
    """(circuit, its unitaries) for every seed, computed once for all passes."""
    made = [random_pass_circuit(seed) for seed in SEEDS]
    return [(circuit, [unitary(circuit) for unitary in UNITARIES]) for circuit in made]


@pytest.mark.parametrize("name", PASSES)
def test_pass_keeps_the_unitary(name, inputs):
    run = PASSES[name]
    removed = 0
    for seed, (circuit, expectations) in zip(SEEDS, inputs, strict=True):
        before = circuit.to_json()
        result = run(circuit)
        assert circuit.to_json() == before, seed
        for unitary, expected in zip(UNITARIES, expectations, strict=True):
            actual = unitary(result)
            if name == "reordering":
                assert np.allclose(actual, expected, atol=1e-9), seed
            else:
                assert circuits.equal_up_to_phase(actual, expected), seed
        removed += len(circuit.gates) - len(result.gates)
    if name != "reordering":
        assert removed > 20  # the circuits give each pass work to do
