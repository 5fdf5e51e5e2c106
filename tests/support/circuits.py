"""Random circuits, circuits written out as gate tuples, and independent NumPy references for
their unitaries and states."""

import random

import numpy as np

from orvessa.core import GateType, UnifiedCircuit


def build(n_qubits: int, *gates: tuple) -> UnifiedCircuit:
    """Circuit from (kind, targets[, parameters[, controls[, name]]]) tuples, each added by ``add_gate``."""
    circuit = UnifiedCircuit(n_qubits)
    for kind, targets, *rest in gates:
        parameters, controls, name = rest + [None] * (3 - len(rest))
        circuit.add_gate(kind, targets, controls, parameters, name)
    return circuit


def _rotation(pauli: np.ndarray, angle: float) -> np.ndarray:
    return np.cos(angle / 2) * np.eye(2) - 1j * np.sin(angle / 2) * pauli


_X = np.array([[0, 1], [1, 0]], dtype=complex)
_Y = np.array([[0, -1j], [1j, 0]], dtype=complex)
_Z = np.diag([1, -1]).astype(complex)
_FIXED = {
    GateType.H: np.array([[1, 1], [1, -1]], dtype=complex) / np.sqrt(2),
    GateType.X: _X,
    GateType.Y: _Y,
    GateType.Z: _Z,
    GateType.S: np.diag([1, 1j]),
    GateType.T: np.diag([1, np.exp(1j * np.pi / 4)]),
    GateType.CNOT: np.array([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 0, 1], [0, 0, 1, 0]], dtype=complex),
    GateType.CZ: np.diag([1, 1, 1, -1]).astype(complex),
    GateType.SWAP: np.array([[1, 0, 0, 0], [0, 0, 1, 0], [0, 1, 0, 0], [0, 0, 0, 1]], dtype=complex),
}


def gate_matrix(gate) -> np.ndarray:
    """The matrix each kind stands for, written from the gates' textbook and IonQ definitions."""
    kind, params = gate.gate_type, gate.parameters or {}
    if kind in _FIXED:
        return _FIXED[kind]
    if kind in (GateType.RX, GateType.RY, GateType.RZ):
        pauli = {GateType.RX: _X, GateType.RY: _Y, GateType.RZ: _Z}[kind]
        return _rotation(pauli, params["angle"])
    if kind is GateType.GPI:
        phi = params.get("phi", 0)
        return np.array([[0, np.exp(-1j * phi)], [np.exp(1j * phi), 0]])
    if kind is GateType.GPI2:
        phi = params.get("phi", 0)
        return np.array([[1, -1j * np.exp(-1j * phi)], [-1j * np.exp(1j * phi), 1]]) / np.sqrt(2)
    if kind is GateType.MS:
        theta = params.get("angle", np.pi / 4)
        return np.cos(theta / 2) * np.eye(4) - 1j * np.sin(theta / 2) * np.kron(_X, _X)
    raise ValueError(f"no matrix for {kind}")


def _controlled(matrix: np.ndarray, n_controls: int) -> np.ndarray:
    """``matrix`` acting when all of ``n_controls`` leading qubits are 1 (they are most significant)."""
    size = matrix.shape[0] << n_controls
    full = np.eye(size, dtype=complex)
    full[size - matrix.shape[0] :, size - matrix.shape[0] :] = matrix
    return full


def gate_operator(gate) -> tuple[np.ndarray, list[int]]:
    """(matrix, qubits) of a gate with its controls, qubits listed most significant first.

    CCX is X on its last target under the other targets, CSWAP is SWAP on its last two targets
    under the others; any ``controls`` come first.
    """
    kind = gate.gate_type
    targets = list(gate.targets)
    controls = list(gate.controls or [])
    if kind is GateType.CCX:
        controls, targets, base = controls + targets[:-1], targets[-1:], _X
    elif kind is GateType.CSWAP:
        controls, targets, base = controls + targets[:-2], targets[-2:], _FIXED[GateType.SWAP]
    else:
        base = gate_matrix(gate)
    return _controlled(base, len(controls)), controls + targets


def apply_operator(total: np.ndarray, matrix: np.ndarray, qubits: list[int], n: int) -> np.ndarray:
    """``matrix`` on ``qubits`` applied to the rows of ``total`` (qubit 0 most significant)."""
    k = len(qubits)
    columns = total.shape[1]
    state = total.reshape([2] * n + [columns])
    state = np.tensordot(matrix.reshape([2] * (2 * k)), state, axes=(list(range(k, 2 * k)), qubits))
    state = np.moveaxis(state, list(range(k)), qubits)
    return state.reshape(2**n, columns)


def reference_unitary(circuit: UnifiedCircuit) -> np.ndarray:
    """Unitary of a circuit (controls included) with qubit 0 as the most significant bit (Cirq's order)."""
    n = circuit.n_qubits
    total = np.eye(2**n, dtype=complex)
    for gate in circuit.gates:
        matrix, qubits = gate_operator(gate)
        total = apply_operator(total, matrix, qubits, n)
    return total


def reference_state(circuit: UnifiedCircuit) -> np.ndarray:
    """State from |0...0> with qubit 0 as the most significant bit."""
    n = circuit.n_qubits
    state = np.zeros((2**n, 1), dtype=complex)
    state[0, 0] = 1
    for gate in circuit.gates:
        matrix, qubits = gate_operator(gate)
        state = apply_operator(state, matrix, qubits, n)
    return state[:, 0]


def equal_up_to_phase(a: np.ndarray, b: np.ndarray) -> bool:
    index = np.unravel_index(np.argmax(np.abs(b)), b.shape)
    phase = a[index] / b[index]
    return abs(abs(phase) - 1) < 1e-9 and np.allclose(a, phase * b, atol=1e-9)


CONVERTIBLE = [
    GateType.H, GateType.X, GateType.Y, GateType.Z, GateType.S, GateType.T, GateType.RX, GateType.RY,
    GateType.RZ, GateType.CNOT, GateType.CZ, GateType.SWAP, GateType.GPI, GateType.GPI2, GateType.MS,
]  # fmt: skip


# Every kind of the circuit model, the three-qubit ones included (they need n_qubits >= 3).
ALL_KINDS = [*CONVERTIBLE, GateType.CCX, GateType.CSWAP]


def random_circuit(seed: int, kinds=CONVERTIBLE, n_qubits: int = 3, n_gates: int = 24) -> UnifiedCircuit:
    rng = random.Random(seed)
    circuit = UnifiedCircuit(n_qubits)
    for qubit in range(n_qubits):  # every qubit carries a gate, so reading back keeps the width
        circuit.add_gate(GateType.H, qubit)
    for _ in range(n_gates):
        kind = rng.choice(kinds)
        angle = rng.uniform(-np.pi, np.pi)
        if kind in (GateType.CNOT, GateType.CZ, GateType.SWAP, GateType.MS):
            targets = rng.sample(range(n_qubits), 2)
        elif kind in (GateType.CCX, GateType.CSWAP):  # the leading targets control the rest
            targets = rng.sample(range(n_qubits), rng.randint(3, n_qubits))
        else:
            targets = [rng.randrange(n_qubits)]
        if kind in (GateType.RX, GateType.RY, GateType.RZ, GateType.MS):
            circuit.add_gate(kind, targets, parameters={"angle": angle})
        elif kind in (GateType.GPI, GateType.GPI2):
            circuit.add_gate(kind, targets, parameters={"phi": angle})
        else:
            circuit.add_gate(kind, targets)
    return circuit


CONTROLLABLE = [
    GateType.X, GateType.Y, GateType.Z, GateType.H, GateType.RX, GateType.RY, GateType.RZ, GateType.S, GateType.T,
]  # fmt: skip
_PAIRS = (GateType.CNOT, GateType.CZ, GateType.SWAP, GateType.MS)


def random_controlled_gate(rng: random.Random, kinds, n_qubits: int, n_controls: int) -> tuple:
    """(kind, targets, controls, parameters) of one gate under ``n_controls`` control qubits."""
    kind = rng.choice(kinds)
    width = 2 if kind in _PAIRS else 1
    qubits = rng.sample(range(n_qubits), width + n_controls)
    if kind in (GateType.RX, GateType.RY, GateType.RZ, GateType.MS):
        params = {"angle": rng.uniform(-np.pi, np.pi)}
    elif kind in (GateType.GPI, GateType.GPI2):
        params = {"phi": rng.uniform(-np.pi, np.pi)}
    else:
        params = None
    return kind, qubits[:width], qubits[width:] or None, params


def random_controlled_circuit(
    seed: int, kinds=CONTROLLABLE, n_qubits: int = 4, n_gates: int = 16
) -> UnifiedCircuit:
    """Mostly gates under one or two controls; every qubit carries a gate, so reading back keeps the width."""
    rng = random.Random(seed)
    circuit = UnifiedCircuit(n_qubits)
    for qubit in range(n_qubits):
        circuit.add_gate(GateType.H, qubit)
    for _ in range(n_gates):
        kind, targets, controls, params = random_controlled_gate(
            rng, kinds, n_qubits, rng.choice((0, 1, 1, 2, 2))
        )
        circuit.add_gate(kind, targets, controls, params)
    return circuit


def engine_unitary(circuit: UnifiedCircuit) -> np.ndarray:
    """The engine's unitary of a circuit, with qubit 0 as the most significant bit (Cirq's order)."""
    from orvessa._native import simulation

    from orvessa import _engine

    matrix = simulation.circuit_unitary(_engine.lower_circuit(circuit).native)
    n = circuit.n_qubits
    # The engine puts qubit q on bit q, so its qubit axes come out in reverse order.
    axes = [*reversed(range(n)), *(n + axis for axis in reversed(range(n)))]
    return matrix.reshape([2] * (2 * n)).transpose(axes).reshape(2**n, 2**n)
