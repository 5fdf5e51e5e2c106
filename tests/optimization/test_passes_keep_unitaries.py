"""Every circuit-returning pass keeps what a circuit computes: on seeded random circuits of up to
five qubits with controls, the result's unitary equals the input's up to a global phase (the
reordering exactly), by the engine and by an independent NumPy reference, and the input is left
as it was."""

import numpy as np
import pytest

from support import circuits
from support.pass_circuits import PASSES, random_pass_circuit

SEEDS = range(60)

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
