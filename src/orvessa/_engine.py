"""Lowering of circuits to the C++ engine's compact form, and the small conversions around it.

Both circuit models lower here: the backend-side ``QuantumCircuit`` and the framework-neutral
``UnifiedCircuit``. A gate becomes one engine op (kind, target qubits, control qubits, one
angle); controlled kinds become their base kind with controls, so CNOT is X controlled by its
first target and CCX is X on its last target controlled by all the others. A gate's unitary is
the one its Cirq conversion gives (GPI2 uses Cirq's X**0.5, MS is Cirq's XX**(angle/pi)).

Every engine area is a module attribute of the same name (``passes``, ``compile``, ``mitigation``,
...): a subsystem calls its own area's kernels through it, as the optimization passes do with gate
tables packed by ``orvessa.optimization._gate_table``; calls that several subsystems share are
the wrapper functions here.

Bit order of the engine: amplitude index k has qubit q on bit q (qubit 0 least significant).
``outcome_strings`` writes sampled outcomes with qubit 0 first or qubit 0 last.
"""

from __future__ import annotations

import decimal
import functools
import math
import numbers
import operator
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np

from orvessa import _native
from orvessa._angles import real_angle
from orvessa._checks import real_array
from orvessa._parameters import Parameter
from orvessa._random import engine_seed
from orvessa.backends.quantum_backend_interface import GateType as BackendGateType
from orvessa.backends.quantum_backend_interface import QuantumCircuit

__all__ = [
    "LoweredCircuit",
    "lower_circuit",
    "lower_backend_circuit",
    "lower_unified_circuit",
    "parameter_table",
    "simulation",
    "quantum_info",
    "operators",
    "tomography",
    "verification",
    "passes",
    "compile",
    "mitigation",
    "runtime",
    "statevector",
    "batch_states",
    "circuit_states",
    "inner_product",
    "fidelity_matrix",
    "STATE_BUDGET_BYTES",
    "states_per_block",
    "adjoint_jacobian",
    "adjoint_vjp",
    "outcome_strings",
    "sample_counts",
    "sample_mock_outcomes",
    "MAX_UNITARY_QUBITS",
    "check_unitary_width",
    "circuit_unitary",
    "unitary_distance",
    "UnboundParameterError",
    "applied",
    "pauli_expectations",
    "partial_trace",
    "pauli_sum_matrix",
    "pauli_coefficients",
    "pauli_expansion",
    "linear_inversion",
    "maximum_likelihood",
]

# The engine's submodules, one per area, under the engine's own names. A subsystem calls its own
# area's kernels as ``_engine.<area>.<call>``; the functions below serve calls several share.
simulation = _native.simulation
quantum_info = _native.quantum_info
operators = _native.operators
tomography = _native.tomography
verification = _native.verification
passes = _native.passes
compile = _native.compile  # the area's own name; this module never calls the builtin
mitigation = _native.mitigation
runtime = _native.runtime

# The engine's op table, row k for op code k: (name, number of targets, parameterised).
_CODES: dict[str, int] = {name: code for code, (name, _, _) in enumerate(simulation.OP_FACTS)}
_ARITY: dict[str, int] = {name: arity for name, arity, _ in simulation.OP_FACTS}

# Backend kind -> (engine kind, number of leading qubits that are controls, reads "angle").
_BACKEND_OPS: dict[BackendGateType, tuple[str, int, bool]] = {
    BackendGateType.HADAMARD: ("H", 0, False),
    BackendGateType.PAULI_X: ("X", 0, False),
    BackendGateType.PAULI_Y: ("Y", 0, False),
    BackendGateType.PAULI_Z: ("Z", 0, False),
    BackendGateType.PHASE: ("PHASE", 0, True),
    BackendGateType.S: ("S", 0, False),
    BackendGateType.T: ("T", 0, False),
    BackendGateType.RX: ("RX", 0, True),
    BackendGateType.RY: ("RY", 0, True),
    BackendGateType.RZ: ("RZ", 0, True),
    BackendGateType.CNOT: ("X", 1, False),
    BackendGateType.CZ: ("Z", 1, False),
    BackendGateType.SWAP: ("SWAP", 0, False),
    BackendGateType.TOFFOLI: ("X", 2, False),
}

# Circuit-model kind name -> (engine kind, parameter key, default when the key is absent).
# Rotations without an angle are left out, as their Cirq conversion leaves them out.
_UNIFIED_OPS: dict[str, tuple[str, str | None, float | None]] = {
    "H": ("H", None, None),
    "X": ("X", None, None),
    "Y": ("Y", None, None),
    "Z": ("Z", None, None),
    "S": ("S", None, None),
    "T": ("T", None, None),
    "RX": ("RX", "angle", None),
    "RY": ("RY", "angle", None),
    "RZ": ("RZ", "angle", None),
    "CNOT": ("X", None, None),
    "CZ": ("Z", None, None),
    "SWAP": ("SWAP", None, None),
    "GPI": ("GPI", "phi", 0.0),
    "GPI2": ("GPI2", "phi", 0.0),
    "MS": ("MS", "angle", math.pi / 4),
    "CCX": ("X", None, None),
    "CSWAP": ("SWAP", None, None),
}


@dataclass(frozen=True)
class LoweredCircuit:
    """A circuit in engine form; slot i of a parameter vector is ``parameter_names[i]``."""

    native: Any
    n_qubits: int
    parameter_names: tuple[str, ...] = ()
    measured_qubits: tuple[int, ...] = ()


class _OpTable:
    """Columns of the compact form, filled gate by gate."""

    def __init__(self, n_qubits: int) -> None:
        self.n_qubits = n_qubits
        self.codes: list[int] = []
        self.offsets: list[int] = [0]
        self.qubits: list[int] = []
        self.control_counts: list[int] = []
        self.angles: list[float] = []
        self.slots: list[int] = []

    def add(
        self, kind: str, controls: Sequence[int], targets: Sequence[int], angle: float = 0.0, slot: int = -1
    ) -> None:
        self.codes.append(_CODES[kind])
        self.qubits.extend(controls)
        self.qubits.extend(targets)
        self.offsets.append(len(self.qubits))
        self.control_counts.append(len(controls))
        self.angles.append(angle)
        self.slots.append(slot)

    def build(self) -> Any:
        return simulation.Circuit(
            self.n_qubits,
            np.asarray(self.codes, dtype=np.int32),
            np.asarray(self.offsets, dtype=np.int64),
            np.asarray(self.qubits, dtype=np.int32),
            np.asarray(self.control_counts, dtype=np.int32),
            np.asarray(self.angles, dtype=np.float64),
            np.asarray(self.slots, dtype=np.int32),
        )


def _qubit_list(values: Any, n_qubits: int, where: str) -> list[int]:
    """Qubit indices as ints, each checked against the width (never wrapped)."""
    if values is None:
        return []
    if isinstance(values, numbers.Integral):
        values = [values]
    qubits = []
    for value in values:
        try:
            q = operator.index(value)
        except TypeError:
            raise TypeError(f"{where}: qubit index {value!r} is not an integer") from None
        if q < 0 or q >= n_qubits:
            raise ValueError(f"{where} acts on qubit {q}; qubit indices must be in range [0, {n_qubits})")
        qubits.append(q)
    return qubits


def _engine_width(n_qubits: Any) -> int:
    width = operator.index(n_qubits)
    if width < 1 or width > simulation.MAX_QUBITS:
        raise ValueError(f"the engine simulates 1 to {simulation.MAX_QUBITS} qubits, got {width}")
    return width


def lower_backend_circuit(circuit: QuantumCircuit) -> LoweredCircuit:
    """Lowers a backend-side circuit; MEASURE gates only mark qubits as measured."""
    n_qubits = _engine_width(circuit.n_qubits)
    table = _OpTable(n_qubits)
    measured: dict[int, None] = {}
    for index, gate in enumerate(circuit.gates):
        where = f"Gate {index} ({gate.gate_type.value})"
        qubits = _qubit_list(gate.qubits, n_qubits, where)
        if gate.gate_type is BackendGateType.MEASURE:
            measured.update(dict.fromkeys(qubits))
            continue
        kind, n_controls, has_angle = _BACKEND_OPS[gate.gate_type]
        arity = _ARITY[kind]
        if len(qubits) != n_controls + arity:
            raise ValueError(f"{where} needs {n_controls + arity} qubit(s), got {len(qubits)}")
        angle = 0.0
        if has_angle:
            value = (gate.parameters or {}).get("angle")
            if value is None:
                raise ValueError(f"{where} needs an 'angle' parameter")
            angle = real_angle(value, where, "angle")
        table.add(kind, qubits[:n_controls], qubits[n_controls:], angle)
    return LoweredCircuit(table.build(), n_qubits, (), tuple(measured))


class UnboundParameterError(ValueError):
    """A symbolic angle met where every angle must be a number."""


def _text(where: Any) -> str:
    return where() if callable(where) else where


def _is_bound(entry: Any) -> bool:
    """A registry entry holding a value (the test ``_resolve`` applies to a gate's record)."""
    return isinstance(entry, Parameter) and entry.value is not None and not entry.is_symbolic


def _resolve(value: Any, where: Any, slots: dict[str, int] | None, key: str = "angle") -> tuple[float, int]:
    """(angle, slot): a finite real number, a bound parameter, or a symbol given a slot when allowed.

    ``where`` names the gate in messages: text, or a function that makes it on error only; ``key``
    names the parameter.
    """
    if isinstance(value, Parameter):
        if _is_bound(value):
            return real_angle(value.value, where, key), -1
        name = value.name
    elif isinstance(value, str):
        name = value
    elif isinstance(value, (numbers.Number, decimal.Decimal)):
        return real_angle(value, where, key), -1
    else:
        try:
            return real_angle(value, where, key), -1  # a 0-d array or a tensor scalar
        except TypeError:
            raise TypeError(
                f"{_text(where)}: parameter '{key}' value {value!r} is not a number or a Parameter"
            ) from None
    if slots is None:
        raise UnboundParameterError(
            f"{_text(where)}: parameter '{name}' is unbound; bind it before simulating"
        )
    return 0.0, slots.setdefault(name, len(slots))


# Kind name -> (engine code, parameter key, default, number of target qubits of the engine kind,
# targets required: exactly this many for the fixed kinds, at least the engine arity for CCX and
# CSWAP, whose leading targets are controls).
_UNIFIED_KINDS: dict[str, tuple[int, str | None, float | None, int, int, bool]] = {
    name: (
        _CODES[kind],
        key,
        default,
        _ARITY[kind],
        2 if name in ("CNOT", "CZ") else _ARITY[kind],
        name in ("CCX", "CSWAP"),
    )
    for name, (kind, key, default) in _UNIFIED_OPS.items()
}


def _gate_where(index: int, gate: Any) -> str:
    return f"Gate {index} ({gate.gate_type})"


def _plain_qubits(values: Any, n_qubits: int) -> list[int] | None:
    """The list itself when it holds only in-range ints (the common case), else None."""
    if values is None:
        return []
    if type(values) is not list:
        return None
    for q in values:
        if type(q) is not int or q < 0 or q >= n_qubits:
            return None
    return values


def lower_unified_circuit(
    circuit: Any, symbolic: bool = False, require_angles: bool = False
) -> LoweredCircuit:
    """Lowers a ``UnifiedCircuit``.

    With ``symbolic`` false every angle must be a number or a bound parameter (an unbound one raises
    ``UnboundParameterError``). With ``symbolic`` true, unbound parameters become slots of a
    parameter vector: the circuit's registered unbound names first, in registry order, then any other
    names in order of first use. A bound parameter is a constant in either case and takes no slot (a
    circuit partly bound by ``bind_parameters`` asks only for its unbound names). A rotation without
    an angle is left out, or with ``require_angles`` a ``KeyError`` naming the gate.
    """
    n_qubits = _engine_width(circuit.n_qubits)
    slots: dict[str, int] | None = None
    if symbolic:
        unbound = [name for name, entry in circuit.parameters.items() if not _is_bound(entry)]
        slots = {name: i for i, name in enumerate(unbound)}
    codes: list[int] = []
    offsets: list[int] = [0]
    qubits: list[int] = []
    control_counts: list[int] = []
    angles: list[float] = []
    param_slots: list[int] = []
    kinds = _UNIFIED_KINDS
    for index, gate in enumerate(circuit.gates):
        gate_type = gate.gate_type
        facts = kinds.get(gate_type) if isinstance(gate_type, str) else None
        if facts is None:
            facts = kinds.get(getattr(gate_type, "name", None) or str(gate_type))
            if facts is None:
                raise ValueError(f"{_gate_where(index, gate)}: unknown gate kind")
        code, key, default, arity, required, multi = facts
        targets = _plain_qubits(gate.targets, n_qubits)
        if targets is None:
            targets = _qubit_list(gate.targets, n_qubits, _gate_where(index, gate))
        controls = _plain_qubits(gate.controls, n_qubits)
        if controls is None:
            controls = _qubit_list(gate.controls, n_qubits, _gate_where(index, gate))
        angle, slot = 0.0, -1
        if key is not None:
            value = (gate.parameters or {}).get(key)
            if value is None:
                if default is None:
                    if require_angles:
                        raise KeyError(_no_angle_text(index, gate, key))
                    continue  # a rotation without an angle does nothing
                angle = default
            elif isinstance(value, (float, int)):
                angle = float(value)  # NumPy floats are floats too
            else:
                angle, slot = _resolve(value, functools.partial(_gate_where, index, gate), slots, key)
        n_targets = len(targets)
        if multi:
            if n_targets < arity:
                raise ValueError(
                    f"{_gate_where(index, gate)} needs at least {arity} target qubit(s), got {n_targets}"
                )
        elif n_targets != required:
            raise ValueError(f"{_gate_where(index, gate)} needs {required} target qubit(s), got {n_targets}")
        # Leading targets of the controlled kinds are their controls.
        split = n_targets - arity
        if split:
            qubits.extend(targets[:split])
        if controls:
            qubits.extend(controls)
        qubits.extend(targets[split:])
        codes.append(code)
        offsets.append(len(qubits))
        control_counts.append(split + len(controls))
        angles.append(angle)
        param_slots.append(slot)
    angle_column = np.array(angles, dtype=np.float64)
    if not np.isfinite(angle_column).all():
        _refuse_held_non_finite(circuit)
    native = simulation.Circuit(
        n_qubits,
        np.array(codes, dtype=np.int32),
        np.array(offsets, dtype=np.int64),
        np.array(qubits, dtype=np.int32),
        np.array(control_counts, dtype=np.int32),
        angle_column,
        np.array(param_slots, dtype=np.int32),
    )
    names = tuple(slots) if slots is not None else ()
    return LoweredCircuit(native, n_qubits, names)


def _refuse_held_non_finite(circuit: Any) -> None:
    """Names the first gate holding a NaN or infinite number (lowering takes plain numbers as they
    are and checks the whole angle column at once)."""
    for index, gate in enumerate(circuit.gates):
        facts = _UNIFIED_KINDS.get(getattr(gate.gate_type, "name", None) or str(gate.gate_type))
        key = facts[1] if facts is not None else None
        value = (gate.parameters or {}).get(key) if key is not None else None
        if isinstance(value, (float, int)):
            real_angle(value, functools.partial(_gate_where, index, gate), key)


def _no_angle_text(index: int, gate: Any, key: str) -> str:
    kind = getattr(gate.gate_type, "value", gate.gate_type)
    return f"Gate {index} ({kind}) has no '{key}' in its parameters {gate.parameters!r}"


def lower_circuit(circuit: Any, symbolic: bool = False, require_angles: bool = False) -> LoweredCircuit:
    """Lowers either circuit model (an already lowered circuit passes through); ``require_angles``
    as for ``lower_unified_circuit``."""
    if isinstance(circuit, LoweredCircuit):
        return circuit
    if isinstance(circuit, QuantumCircuit):
        return lower_backend_circuit(circuit)
    return lower_unified_circuit(circuit, symbolic, require_angles)


def parameter_table(lowered: LoweredCircuit, values: Any) -> np.ndarray:
    """Parameter vectors as a float64 table: a mapping of name to value (one row), a mapping of
    name to a sequence of values (one row per entry), or an array already in slot order."""
    if isinstance(values, Mapping):
        missing = [name for name in lowered.parameter_names if name not in values]
        if missing:
            raise ValueError(f"no value for parameter(s) {', '.join(missing)}")
        columns = [
            np.atleast_1d(real_array(values[name], f"parameter '{name}'")) for name in lowered.parameter_names
        ]
        if not columns:
            return np.zeros((1, 0))
        table = np.ascontiguousarray(np.stack(np.broadcast_arrays(*columns), axis=1))
    else:
        table = real_array(values, "parameter table")
        if table.ndim == 1:
            table = table[np.newaxis, :]
        if table.ndim != 2 or table.shape[1] != len(lowered.parameter_names):
            raise ValueError(
                f"parameter table of shape {table.shape} does not match {len(lowered.parameter_names)} parameters"
            )
        table = np.ascontiguousarray(table)
    finite = np.isfinite(table)
    if not finite.all():
        row, column = np.argwhere(~finite)[0]
        raise ValueError(
            f"parameter '{lowered.parameter_names[column]}' must be a finite angle, got {table[row, column]}"
        )
    return table


def statevector(circuit: Any, params: Any = None, *, require_angles: bool = False) -> np.ndarray:
    """The circuit's state from |0...0> (complex128, engine bit order)."""
    lowered = lower_circuit(circuit, symbolic=params is not None, require_angles=require_angles)
    if params is None:
        return simulation.simulate(lowered.native)
    return simulation.simulate(lowered.native, parameter_table(lowered, params)[0])


def batch_states(lowered: LoweredCircuit, table: np.ndarray) -> np.ndarray:
    """States of one slotted circuit for each row of a parameter table: shape (rows, 2^n)."""
    return simulation.batch_states(lowered.native, np.ascontiguousarray(table, dtype=np.float64))


def circuit_states(lowered: Sequence[LoweredCircuit]) -> np.ndarray:
    """States of several fixed-angle circuits of one width, computed in one engine call."""
    return simulation.circuit_states([circuit.native for circuit in lowered])


def inner_product(a: np.ndarray, b: np.ndarray) -> complex:
    """<a|b> of two states of one width."""
    return simulation.inner_product(
        np.ascontiguousarray(a, dtype=np.complex128), np.ascontiguousarray(b, dtype=np.complex128)
    )


def fidelity_matrix(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    """|<a_i|b_j>|^2 for two batches of states (rows)."""
    return simulation.fidelity_matrix(
        np.ascontiguousarray(a, dtype=np.complex128), np.ascontiguousarray(b, dtype=np.complex128)
    )


# The most memory the states of one blocked batch may take (kernel matrices, layer batches), so a
# call holds a few hundred MiB at any sample count instead of every state at once.
STATE_BUDGET_BYTES = 512 * 2**20


def states_per_block(n_qubits: int) -> int:
    """How many complex128 states of `n_qubits` fit ``STATE_BUDGET_BYTES``; at least 1."""
    return max(1, STATE_BUDGET_BYTES // (16 << n_qubits))


def adjoint_jacobian(
    lowered: LoweredCircuit, table: np.ndarray, paulis: Sequence[str]
) -> tuple[np.ndarray, np.ndarray]:
    """(values (rows, terms), jacobian (rows, terms, slots)) of Pauli expectations, by the adjoint
    method: one forward run and one backward sweep per parameter row."""
    return simulation.adjoint_jacobian(
        lowered.native, np.ascontiguousarray(table, dtype=np.float64), list(paulis)
    )


def adjoint_vjp(
    lowered: LoweredCircuit, table: np.ndarray, paulis: Sequence[str], cotangents: np.ndarray
) -> np.ndarray:
    """Per parameter row, sum_t cotangents[row, t] d<P_t>/d slots: shape (rows, slots)."""
    return simulation.adjoint_vjp(
        lowered.native,
        np.ascontiguousarray(table, dtype=np.float64),
        list(paulis),
        np.ascontiguousarray(cotangents, dtype=np.float64),
    )


def outcome_strings(outcomes: np.ndarray, n_bits: int, qubit0_first: bool) -> list[str]:
    """Sampled outcome indices as bit strings: qubit 0 as the first or as the last character."""
    return simulation.format_outcomes(np.ascontiguousarray(outcomes, dtype=np.uint64), n_bits, qubit0_first)


def sample_counts(
    state: np.ndarray,
    shots: int,
    qubits: Sequence[int] | None = None,
    qubit0_first: bool = True,
    seed: int | None = None,
) -> dict[str, int]:
    """Measures all or the listed qubits ``shots`` times: bit string -> count, outcomes ascending.

    Character order follows ``qubit0_first`` (for listed qubits, "qubit 0" is the first listed).
    Without a seed, one is drawn from NumPy's global generator, so ``np.random.seed`` makes
    runs reproducible.
    """
    chosen = None if qubits is None else [operator.index(q) for q in qubits]
    outcomes, counts = simulation.sample_state(
        np.ascontiguousarray(state, dtype=np.complex128),
        shots,
        engine_seed() if seed is None else seed,
        chosen,
    )
    n_bits = int(np.log2(len(state))) if chosen is None else len(chosen)
    return dict(zip(outcome_strings(outcomes, n_bits, qubit0_first), counts.tolist(), strict=True))


def sample_mock_outcomes(
    n_bits: int, entangling: bool, noise_level: float, shots: int, seed: int
) -> tuple[bytes, np.ndarray]:
    """The mock backend's per-shot draws: (bit strings joined, counts in first-appearance order)."""
    return simulation.sample_mock_outcomes(n_bits, entangling, noise_level, shots, seed)


def applied(state: np.ndarray, circuit: Any, *, require_angles: bool = False) -> np.ndarray:
    """A new state: ``circuit`` (any model, or already lowered) applied to a copy of ``state``."""
    lowered = lower_circuit(circuit, require_angles=require_angles)
    result = np.array(state, dtype=np.complex128, order="C", copy=True)
    simulation.apply_circuit(result, lowered.native)
    return result


def pauli_expectations(state: np.ndarray, paulis: Sequence[str]) -> np.ndarray:
    """<P> for every Pauli string (character q acts on qubit q; letters other than X, Y, Z are I)."""
    return simulation.pauli_expectations(np.ascontiguousarray(state, dtype=np.complex128), list(paulis))


def partial_trace(rho: np.ndarray, n_qubits: int, keep: Sequence[int]) -> np.ndarray:
    """Density matrix of the kept qubits (bit i of its index is ``keep[i]``), engine bit order."""
    return quantum_info.partial_trace(np.ascontiguousarray(rho, dtype=np.complex128), n_qubits, list(keep))


def pauli_sum_matrix(
    n_qubits: int, term_offsets: Sequence[int], bits: Sequence[int], letters: Sequence[int], coefficients: Any
) -> np.ndarray:
    """Dense sum of Pauli products: term t multiplies factors ``term_offsets[t]:term_offsets[t + 1]``
    left to right, factor f being letter ``letters[f]`` (0 I, 1 X, 2 Y, 3 Z) on index bit ``bits[f]``."""
    return operators.pauli_sum_matrix(
        n_qubits,
        np.asarray(term_offsets, dtype=np.int64),
        np.asarray(bits, dtype=np.int32),
        np.asarray(letters, dtype=np.uint8),
        np.asarray(coefficients, dtype=np.complex128),
    )


def pauli_coefficients(matrices: np.ndarray) -> np.ndarray:
    """tr(P_i A) for one matrix or a batch; base-4 digit q of i is the letter on qubit q (I, X, Y, Z)."""
    return tomography.pauli_coefficients(np.ascontiguousarray(matrices, dtype=np.complex128))


def pauli_expansion(coefficients: np.ndarray) -> np.ndarray:
    """sum_i c_i P_i for one coefficient vector or a batch, in the order of ``pauli_coefficients``."""
    return tomography.pauli_expansion(np.ascontiguousarray(coefficients, dtype=np.complex128))


def linear_inversion(n_qubits: int, letters: np.ndarray, probabilities: np.ndarray) -> np.ndarray:
    """Density matrix from Pauli-basis frequencies: ``letters`` (bases, n) with 1 X, 2 Y, 3 Z for
    qubit q in column q, ``probabilities`` (bases, 2^n) with outcome bit q for qubit q (0: the +1
    eigenvector); <P> is averaged over the bases that measure it."""
    return tomography.linear_inversion(
        n_qubits,
        np.ascontiguousarray(letters, dtype=np.uint8),
        np.ascontiguousarray(probabilities, dtype=np.float64),
    )


def maximum_likelihood(
    n_qubits: int,
    letters: np.ndarray,
    probabilities: np.ndarray,
    max_steps: int = 10_000,
    tolerance: float = 1e-10,
) -> tuple[np.ndarray, int, float]:
    """R rho R iterations from I / 2^n on the same data: (rho, steps, last Frobenius change)."""
    return tomography.maximum_likelihood(
        n_qubits,
        np.ascontiguousarray(letters, dtype=np.uint8),
        np.ascontiguousarray(probabilities, dtype=np.float64),
        max_steps,
        tolerance,
    )


MAX_UNITARY_QUBITS: int = simulation.MAX_UNITARY_QUBITS


def check_unitary_width(width: int) -> int:
    """Refuses a width above ``MAX_UNITARY_QUBITS`` (a value error naming both), before any allocation."""
    if width > MAX_UNITARY_QUBITS:
        raise ValueError(
            f"the unitary of a {width}-qubit circuit is not built; the limit is {MAX_UNITARY_QUBITS} qubits"
        )
    return width


def circuit_unitary(circuit: Any) -> np.ndarray:
    """The circuit's unitary in engine bit order (qubit q on bit q of row and column indices)."""
    check_unitary_width(operator.index(circuit.n_qubits))
    return simulation.circuit_unitary(lower_circuit(circuit).native)


def unitary_distance(u1: np.ndarray, u2: np.ndarray) -> float:
    """||U1 - e^{i phi} U2||_F / sqrt(d), e^{i phi} the phase of tr(U2^dagger U1); square matrices
    of one shape (checked by the caller)."""
    a = np.asarray(u1, dtype=np.complex128)
    b = np.asarray(u2, dtype=np.complex128)
    if a.flags.f_contiguous and b.flags.f_contiguous:
        # The distance is entry-wise, so a column-major pair (the engine's unitaries) goes in
        # transposed, without a copy.
        a, b = a.T, b.T
    return verification.phase_aligned_distance(np.ascontiguousarray(a), np.ascontiguousarray(b))
