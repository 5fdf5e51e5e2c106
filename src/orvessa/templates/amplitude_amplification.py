"""Amplitude-amplification circuits built from a caller's state preparation and oracle.

``state_preparation`` and ``oracle`` are callables that append gates to the circuit they are
handed. The reflection about the prepared state |psi> = U|0...0> is U R0 U^dagger, R0 the
reflection about |0...0>; in circuit order: U^dagger, X layer, multi-controlled Z, X layer, U.
U^dagger is the exact adjoint of what the preparation appends to a scratch circuit, gate controls
kept.
Every block is exact at any width: a multi-controlled X over three or more controls is one X gate
carrying those controls. Widths past what the engine simulates (30 qubits) are refused before
anything is built: the default iteration count grows as 2^(n/2).
"""

from __future__ import annotations

import math
from collections.abc import Callable
from typing import Any

from .. import _engine
from .._checks import checked
from ..core import GateType, UnifiedCircuit

__all__ = [
    "amplitude_amplification",
    "fixed_point_amplification",
    "oblivious_amplitude_amplification",
]

Builder = Callable[[UnifiedCircuit], Any]

# Kinds that are their own inverse (GPI(phi) squared is the identity too).
_SELF_INVERSE = frozenset(
    {
        GateType.H,
        GateType.X,
        GateType.Y,
        GateType.Z,
        GateType.CNOT,
        GateType.CZ,
        GateType.SWAP,
        GateType.GPI,
        GateType.CCX,
        GateType.CSWAP,
    }
)
# Adjoints written as products of gates of the model: S^dagger = Z S, T^dagger = Z S T (all
# diagonal, so their order does not matter), GPI2^dagger = GPI2^3.
_ADJOINT_SEQUENCES = {
    GateType.S: (GateType.Z, GateType.S),
    GateType.T: (GateType.Z, GateType.S, GateType.T),
    GateType.GPI2: (GateType.GPI2, GateType.GPI2, GateType.GPI2),
}
_ROTATIONS = frozenset({GateType.RX, GateType.RY, GateType.RZ})


def _check_width(n_qubits: int) -> None:
    limit = _engine.simulation.MAX_QUBITS
    if n_qubits > limit:
        raise ValueError(
            f"amplitude amplification over {n_qubits} qubits is refused: the engine simulates at most "
            f"{limit} qubits"
        )


def _default_iterations(n_qubits: int) -> int:
    """max(1, floor(pi / 4 * sqrt(2^n))): the optimal count for one marked state of 2^n."""
    return max(1, int(math.pi / 4 * math.sqrt(2.0**n_qubits)))


@checked(n_qubits=int, n_iterations=(int, None))
def amplitude_amplification(
    n_qubits: int, state_preparation: Builder, oracle: Builder, n_iterations: int | None = None
) -> UnifiedCircuit:
    """The preparation, then ``n_iterations`` rounds of oracle and reflection about the prepared state."""
    _check_width(n_qubits)
    iterations = _default_iterations(n_qubits) if n_iterations is None else n_iterations
    circuit = UnifiedCircuit(n_qubits=n_qubits)
    state_preparation(circuit)
    for _ in range(iterations):
        oracle(circuit)
        _apply_inversion_about_state(circuit, state_preparation)
    return circuit


@checked(n_qubits=int, target_amplitude=float)
def fixed_point_amplification(
    n_qubits: int, state_preparation: Builder, oracle: Builder, target_amplitude: float = 1.0
) -> UnifiedCircuit:
    """Like ``amplitude_amplification`` with the default count, but iteration k rotates about the
    prepared state by pi / (2 (k + 1)) instead of reflecting. ``target_amplitude`` is accepted and
    does not change the circuit."""
    _check_width(n_qubits)
    iterations = _default_iterations(n_qubits)
    circuit = UnifiedCircuit(n_qubits=n_qubits)
    state_preparation(circuit)
    for k in range(iterations):
        oracle(circuit)
        _apply_rotation_about_state(circuit, state_preparation, math.pi / (2 * (k + 1)))
    return circuit


@checked(n_qubits=int, n_ancilla=int)
def oblivious_amplitude_amplification(
    n_qubits: int, n_ancilla: int, state_preparation: Builder, oracle: Builder
) -> UnifiedCircuit:
    """One iteration over n_qubits + n_ancilla qubits, the ancillas put in superposition first."""
    n_total = n_qubits + n_ancilla
    _check_width(n_total)
    circuit = UnifiedCircuit(n_qubits=n_total)
    for qubit in range(n_qubits, n_total):
        circuit.add_gate(GateType.H, [qubit])
    state_preparation(circuit)
    oracle(circuit)
    _apply_inversion_about_state(circuit, state_preparation)
    return circuit


def _x_layer(circuit: UnifiedCircuit) -> None:
    for qubit in range(circuit.n_qubits):
        circuit.add_gate(GateType.X, [qubit])


def _apply_inversion_about_state(circuit: UnifiedCircuit, state_preparation: Builder) -> None:
    """Appends I - 2|psi><psi| for |psi> the prepared state (the Grover diffusion up to sign)."""
    _apply_inverse_state_preparation(circuit, state_preparation)
    _x_layer(circuit)
    _apply_multi_controlled_z(circuit, list(range(circuit.n_qubits)))
    _x_layer(circuit)
    state_preparation(circuit)


def _apply_inverse_state_preparation(circuit: UnifiedCircuit, state_preparation: Builder) -> None:
    """Appends the adjoint of what the preparation appends to a scratch circuit of the same width."""
    scratch = UnifiedCircuit(circuit.n_qubits)
    state_preparation(scratch)
    for gate in reversed(scratch.gates):
        kind = gate.gate_type
        controls = list(gate.controls) if gate.controls else None
        targets = list(gate.targets)
        if kind in _ROTATIONS:
            parameters = gate.parameters.copy()
            parameters["angle"] = -parameters["angle"]
            circuit.add_gate(kind, targets, controls, parameters)
        elif kind is GateType.MS:
            parameters = dict(gate.parameters or {})
            parameters["angle"] = -parameters.get("angle", math.pi / 4)
            circuit.add_gate(kind, targets, controls, parameters)
        elif kind in _ADJOINT_SEQUENCES:
            for part in _ADJOINT_SEQUENCES[kind]:
                parameters = dict(gate.parameters) if gate.parameters is not None else None
                circuit.add_gate(part, targets, controls, parameters)
        elif kind in _SELF_INVERSE:
            parameters = dict(gate.parameters) if gate.parameters is not None else None
            circuit.add_gate(kind, targets, controls, parameters)
        else:
            raise ValueError(f"no adjoint known for gate kind {kind}")


def _distinct(qubits: list[int], what: str) -> None:
    if len(set(qubits)) != len(qubits):
        raise ValueError(f"{what} name a qubit more than once: {qubits}")


@checked(qubits=list)
def _apply_multi_controlled_z(circuit: UnifiedCircuit, qubits: list[int]) -> None:
    """Z on the last listed qubit, controlled by all the others (symmetric in the qubits)."""
    if not qubits:
        raise ValueError("a multi-controlled Z needs at least one qubit")
    if len(qubits) == 1:
        circuit.add_gate(GateType.Z, qubits)
    elif len(qubits) == 2:
        _distinct(qubits, "the qubits of a controlled Z")
        circuit.add_gate(GateType.CZ, qubits)
    else:
        target = qubits[-1]
        circuit.add_gate(GateType.H, [target])
        _apply_multi_controlled_x(circuit, qubits[:-1], target)
        circuit.add_gate(GateType.H, [target])


@checked(controls=list, target=int)
def _apply_multi_controlled_x(circuit: UnifiedCircuit, controls: list[int], target: int) -> None:
    """X on ``target`` where every control is 1: CNOT, CCX, or X carrying three or more controls."""
    if not controls:
        raise ValueError("a multi-controlled X needs at least one control")
    _distinct([*controls, target], "the controls and target of a multi-controlled X")
    if len(controls) == 1:
        circuit.add_gate(GateType.CNOT, [controls[0], target])
    elif len(controls) == 2:
        circuit.add_gate(GateType.CCX, [controls[0], controls[1], target])
    else:
        circuit.add_gate(GateType.X, [target], list(controls))


@checked(angle=float)
def _apply_rotation_about_state(circuit: UnifiedCircuit, state_preparation: Builder, angle: float) -> None:
    """Appends U (I + (e^{i angle} - 1)|0...0><0...0|) U^dagger up to a global phase.

    The phase on |1...1> between the X layers is a chain of controlled RZ gates: RZ(angle) on the
    last qubit under all the others, RZ(angle / 2) on the one before under the rest, and so on,
    whose leftover phases cancel to a global one. ``angle`` pi gives the reflection.
    """
    n_qubits = circuit.n_qubits
    _apply_inverse_state_preparation(circuit, state_preparation)
    _x_layer(circuit)
    for qubit in range(n_qubits - 1, -1, -1):
        controls = list(range(qubit)) or None
        share = angle / 2 ** (n_qubits - 1 - qubit)
        circuit.add_gate(GateType.RZ, [qubit], controls, {"angle": share})
    _x_layer(circuit)
    state_preparation(circuit)
