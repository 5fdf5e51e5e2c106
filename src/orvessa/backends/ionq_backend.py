"""``IonQQuantumBackend``: a small synchronous IonQ backend on Cirq circuits, with a few circuit
builders, outside both backend contracts.

Cirq and cirq-ionq load with this module (it cannot load without them). Jobs run through the
service's ``run``, which blocks until the job has finished and returns a ``cirq.Result``; counts
come from its rows under the measurement key "result", keys in order of first occurrence with the
measured qubits in measurement order.

``amplitude_encode`` prepares the normalised vector exactly, real or complex, from gates the IonQ
serializer accepts: a tree of uniformly controlled RY rotations sets the magnitudes and uniformly
controlled RZ rotations set the phases, each decomposed into rotations and CNOTs along a Gray code.
``quantum_tunneling_circuit`` ignores ``target``: its oracle is a fixed phase flip on qubit 0.
"""

from __future__ import annotations

import cmath
import math
import numbers
from dataclasses import dataclass
from typing import Any

import cirq
import cirq_ionq as ionq
import numpy as np

from .._checks import checked
from .._redact import check_secret
from ..embeddings.amplitude_encoding import unit_vector
from ._ionq_common import DEFAULT_CALL_TIMEOUT, call_timeout_setting, kit_retry_seconds
from ._outcome_rows import count_rows

__all__ = ["CircuitResult", "IonQQuantumBackend"]

_KEY = "result"
_JOB_NAME = "orvessa_query"
_ZERO_ANGLE = 1e-12


@dataclass
class CircuitResult:
    """Counts and probabilities (count / requested shots) by bit string, in order of first occurrence."""

    counts: dict[str, int]
    total_shots: int
    probabilities: dict[str, float]


def _qubit_count(length: int) -> int:
    """Ceiling of log2 of a vector length (1 -> 0, 2 -> 1, 3 and 4 -> 2)."""
    return (length - 1).bit_length()


def _normalized(vector: Any, name: str) -> np.ndarray:
    values = np.asarray(vector)
    if values.ndim != 1 or values.size == 0:
        raise ValueError(f"{name} must be a non-empty one-dimensional vector, got shape {values.shape}")
    if not np.issubdtype(values.dtype, np.number):
        raise ValueError(f"{name} must hold numbers, got dtype {values.dtype}")
    values = values.astype(np.complex128)
    if not np.all(np.isfinite(values)):
        raise ValueError(f"{name} has non-finite entries")
    unit = unit_vector(values)  # scaled first: vectors of 1e-200 or 1e200 have a norm too
    if unit is None:
        raise ValueError(f"{name} has norm 0 and cannot be encoded")
    return unit


def _walsh_hadamard(values: np.ndarray) -> np.ndarray:
    """Unnormalised Walsh-Hadamard transform, one vectorised butterfly stage per bit."""
    out = np.array(values, dtype=np.float64)
    size, half = out.size, 1
    while half < size:
        blocks = out.reshape(-1, 2, half)
        out = np.stack((blocks[:, 0] + blocks[:, 1], blocks[:, 0] - blocks[:, 1]), axis=1).reshape(size)
        half *= 2
    return out


def _uniformly_controlled(rotation: Any, angles: np.ndarray, controls: list, target: Any) -> list:
    """Operations that rotate ``target`` by ``angles[j]`` when ``controls`` read j (first control
    the most significant bit): 2^k rotations alternating with 2^k CNOTs along a Gray code.

    With the i-th rotation's angle theta_i and the i-th Gray code g_i, control value j turns the
    target by sum_i (-1)^popcount(j & g_i) theta_i, so theta = (W alpha)[g] / 2^k for the
    Walsh-Hadamard matrix W.
    """
    if np.all(np.abs(angles) < _ZERO_ANGLE):
        return []
    if not controls or np.all(np.abs(angles - angles[0]) < _ZERO_ANGLE):
        # One angle for every control value: the controls play no part.
        return [rotation(float(angles[0])).on(target)]
    k, size = len(controls), angles.size
    index = np.arange(size)
    gray = index ^ (index >> 1)
    thetas = _walsh_hadamard(angles)[gray] / size
    # CNOT i flips the target on the control of the bit in which g_i and g_{i+1} differ; the last
    # one returns the code to 0 through its top bit.
    changed = np.append(np.log2(index[1:] & -index[1:]).astype(int), k - 1)
    operations = []
    for theta, bit in zip(thetas.tolist(), changed.tolist()):
        if abs(theta) >= _ZERO_ANGLE:
            operations.append(rotation(theta).on(target))
        operations.append(cirq.CNOT(controls[k - 1 - bit], target))
    return operations


def _before_terminal_measurements(circuit: Any, operations: list) -> cirq.Circuit:
    """A copy of ``circuit`` with ``operations`` after its gates and before its terminal measurements."""
    terminal = [
        (index, operation)
        for index, operation in circuit.findall_operations(cirq.is_measurement)
        if circuit.next_moment_operating_on(operation.qubits, index + 1) is None
    ]
    changed = circuit.unfreeze(copy=True)
    changed.batch_remove(terminal)
    changed.append(operations)
    changed.append([operation for _, operation in terminal])
    return changed


def _refuse_non_finite(circuit: Any) -> None:
    """A NaN or infinite exponent, angle or phase in a gate would be sent as such: refused by
    operation and attribute before the job is."""
    for index, operation in enumerate(circuit.all_operations()):
        fields = getattr(getattr(operation, "gate", None), "__dict__", {})
        for name, value in fields.items():
            if (
                isinstance(value, numbers.Number)
                and not isinstance(value, bool)
                and not cmath.isfinite(value)
            ):
                raise ValueError(
                    f"Operation {index} ({operation}): '{name.lstrip('_')}' must be a finite angle, got {value}"
                )


class IonQQuantumBackend:
    """Cirq circuits on the IonQ service; the API key lives only in the service object.

    ``call_timeout`` (seconds, above 0) bounds the kit's retries of one request: its retry window is
    a quarter of it, as for the coroutine IonQ backends, so an unreachable service fails a job
    within about half of it instead of after the kit's hour.
    """

    @checked(api_key=str, target=str, call_timeout=call_timeout_setting)
    def __init__(
        self, api_key: str, target: str = "simulator", call_timeout: float = DEFAULT_CALL_TIMEOUT
    ) -> None:
        self.call_timeout = call_timeout
        self.service = ionq.Service(
            api_key=check_secret(api_key, "api_key"),
            default_target=target,
            max_retry_seconds=kit_retry_seconds(call_timeout),
        )
        self.target = target

    def __repr__(self) -> str:
        return f"{type(self).__name__}(target={self.target!r}, api_key=<hidden>)"

    def __getstate__(self) -> dict[str, Any]:
        # The service carries the key: copies and pickles go without it.
        state = dict(self.__dict__)
        state["service"] = None
        return state

    @checked(repetitions=int)
    def execute_circuit(self, circuit: Any, repetitions: int = 1000) -> CircuitResult:
        """Runs the circuit unchanged as one job named "orvessa_query" on the default target."""
        if self.service is None:
            raise RuntimeError(
                "This backend has no IonQ service (copies carry no API key); construct a new one"
            )
        if repetitions < 1:
            raise ValueError(f"repetitions must be at least 1, got: {repetitions}")
        _refuse_non_finite(circuit)
        result = self.service.run(circuit=circuit, repetitions=repetitions, name=_JOB_NAME)
        return self._process_results(result, repetitions)

    def amplitude_encode(self, vector: Any) -> cirq.Circuit:
        """A circuit preparing ``vector / |vector|`` (zero-padded to a power of two) on line qubits
        0.. (qubit 0 the most significant bit), up to a global phase."""
        normalized = _normalized(vector, "vector")
        n_qubits = _qubit_count(normalized.size)
        padded = np.zeros(1 << n_qubits, dtype=np.complex128)
        padded[: normalized.size] = normalized
        circuit = cirq.Circuit()
        circuit.append(self._decompose_to_native_gates(padded, cirq.LineQubit.range(n_qubits)))
        return circuit

    def create_entangled_state(self, vectors: list) -> cirq.Circuit:
        """Each vector encoded on its own block of qubits, then H on qubit 0 and a CNOT from the
        first qubit of each block to the first of the next."""
        if not isinstance(vectors, list) or not vectors:
            raise ValueError("vectors must be a non-empty list of vectors")
        qubits_per_vector = _qubit_count(np.asarray(vectors[0]).size)
        if qubits_per_vector == 0:
            raise ValueError("the first vector needs at least two entries to give each block a qubit")
        n_vectors = len(vectors)
        register = cirq.LineQubit.range(n_vectors * qubits_per_vector)
        circuit = cirq.Circuit()
        for i, vector in enumerate(vectors):
            encoding = self.amplitude_encode(vector)
            needed = _qubit_count(np.asarray(vector).size)
            if needed > qubits_per_vector:
                raise ValueError(
                    f"vector {i} needs {needed} qubits but each block has {qubits_per_vector} "
                    "(set by the first vector)"
                )
            block = register[i * qubits_per_vector : (i + 1) * qubits_per_vector]
            mapping = {cirq.LineQubit(j): block[j] for j in range(qubits_per_vector)}
            circuit.append(encoding.transform_qubits(mapping))
        circuit.append(cirq.H(register[0]))
        for i in range(n_vectors - 1):
            circuit.append(cirq.CNOT(register[i * qubits_per_vector], register[(i + 1) * qubits_per_vector]))
        return circuit

    @checked(barrier=float)
    def quantum_tunneling_circuit(self, source: Any, target: Any, barrier: float) -> cirq.Circuit:
        """Grover-style iterations over the encoded ``source`` with a barrier-dependent RY on every
        qubit, then a measurement of all qubits under "result". ``target`` is not used."""
        if not math.isfinite(barrier) or barrier < 0:
            raise ValueError(f"barrier must be a finite height of at least 0, got: {barrier}")
        n_qubits = _qubit_count(np.asarray(source).size)
        qubits = cirq.LineQubit.range(n_qubits)
        circuit = cirq.Circuit()
        circuit.append(self.amplitude_encode(source))
        iterations = int(np.pi / 4 * np.sqrt(2**n_qubits))
        kappa = np.sqrt(2 * barrier)
        transmission = np.exp(-2 * kappa)
        angle = 2 * np.arcsin(np.sqrt(transmission))
        for _ in range(iterations):
            circuit.append(cirq.Z(qubits[0]))
            circuit.append([cirq.H(q) for q in qubits])
            circuit.append([cirq.X(q) for q in qubits])
            if n_qubits >= 2:
                circuit.append(cirq.Z(qubits[-1]).controlled_by(*qubits[:-1]))
            circuit.append([cirq.X(q) for q in qubits])
            circuit.append([cirq.H(q) for q in qubits])
            for q in qubits:
                circuit.append(cirq.ry(angle).on(q))
        circuit.append(cirq.measure(*qubits, key=_KEY))
        return circuit

    @checked(basis=str)
    def measure_in_basis(self, circuit: cirq.Circuit, basis: str = "computational") -> CircuitResult:
        """Runs the circuit at 1000 shots; "hadamard" runs a copy with H on each of its qubits just
        before its terminal measurements (the IonQ serializer refuses gates after them)."""
        if basis == "hadamard":
            circuit = _before_terminal_measurements(
                circuit, [cirq.H(q) for q in sorted(circuit.all_qubits())]
            )
        return self.execute_circuit(circuit)

    def _decompose_to_native_gates(self, state: np.ndarray, qubits: list) -> list:
        """Operations preparing ``state`` (length 2^len(qubits), normalised) from all zeros.

        Level l splits each amplitude block of the first l qubits between qubit l = 0 and 1 with
        an RY of 2 atan2(|lower half|, |upper half|); then, from the last qubit up, an RZ by the
        phase difference of each pair moves the pair's mean phase one level up (the last mean is
        a global phase).
        """
        n_qubits = len(qubits)
        state = np.asarray(state, dtype=np.complex128)
        if state.size != 1 << n_qubits:
            raise ValueError(f"state of length {state.size} does not fit {n_qubits} qubits")
        weights = np.abs(state) ** 2
        operations: list = []
        for level in range(n_qubits):
            split = np.sqrt(weights.reshape(1 << (level + 1), -1).sum(axis=1))
            angles = 2 * np.arctan2(split[1::2], split[0::2])
            operations += _uniformly_controlled(cirq.ry, angles, qubits[:level], qubits[level])
        phases = np.where(np.abs(state) > 0, np.angle(state), 0.0)
        for level in range(n_qubits - 1, -1, -1):
            pairs = phases.reshape(-1, 2)
            operations += _uniformly_controlled(
                cirq.rz, pairs[:, 1] - pairs[:, 0], qubits[:level], qubits[level]
            )
            phases = pairs.mean(axis=1)
        return operations

    def _process_results(self, results: Any, total_shots: int) -> CircuitResult:
        """Counts of the rows under "result" of a ``cirq.Result``; their absence is an error, not
        an empty count."""
        measurements = results.measurements
        if _KEY not in measurements:
            raise ValueError(
                f"IonQ result has no measurement under '{_KEY}' (keys present: {sorted(measurements)})"
            )
        keys, counts = count_rows(measurements[_KEY], first_seen=True)
        counted = dict(zip(keys, counts.tolist()))
        probabilities = {key: count / total_shots for key, count in counted.items()}
        return CircuitResult(counts=counted, total_shots=total_shots, probabilities=probabilities)
