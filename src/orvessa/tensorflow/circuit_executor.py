"""Runs batches of `UnifiedCircuit`s on a simulator backend from inside TensorFlow.

Each circuit is compiled with the circuit optimizer (kept in a cache under a hash of its whole
JSON form), run with the executor's shot count on the backend named at construction, and turned
into one row of per-qubit values, measured from the counts: "Z" directly, "X" after an H and "Y"
after RZ(-π/2) and H, appended to a copy of the compiled circuit for that run. A qubit the backend
did not measure (qsim measures only qubits some gate acts on) is still in |0>, so its <Z> is 1.
Other observable names give 0.0.

`execute_batch` hands the circuits to TensorFlow as a string tensor of their JSON, read when the
graph runs, through one graph function with a fixed input signature: a changed circuit runs in its
current form and a new batch does not retrace.

Parameters bound with `bind_parameters` run as the constants they hold; the executor takes no
parameter values, so a circuit with an unbound name is refused, naming it, before the graph runs.

Backend names resolve through a fixed table: "qsim" -> `QsimBackend`, "lightning" ->
`LightningBackend`. Without TensorFlow the module loads with `HAS_TENSORFLOW` false.
"""

from __future__ import annotations

import hashlib
from collections.abc import Callable
from typing import Any

import numpy as np

from orvessa._checks import at_least, checked, exactly, setting
from orvessa.backends import BackendManager  # noqa: F401 - the registry the contract names
from orvessa.backends._simulator_runs import unbound_parameters
from orvessa.core import GateType, UnifiedCircuit
from orvessa.ml.quantum_layer import z_expectations

try:
    import tensorflow as tf

    HAS_TENSORFLOW = True
except ImportError:
    tf = None
    HAS_TENSORFLOW = False


__all__ = ["HAS_TENSORFLOW", "TensorFlowCircuitExecutor", "circuit_to_tensor", "tensor_to_circuit"]

_MISSING = "TensorFlow is required. Install with: pip install tensorflow"


def _plain_python(func: Callable[..., Any]) -> Callable[..., Any]:
    """Keeps TensorFlow's AutoGraph from rewriting a method that a graph only calls."""
    return tf.autograph.experimental.do_not_convert(func) if HAS_TENSORFLOW else func


def _qsim() -> Any:
    from orvessa.backends.qsim_backend import QsimBackend

    return QsimBackend()


def _lightning() -> Any:
    from orvessa.backends.lightning_backend import LightningBackend

    return LightningBackend()


# Backend name -> factory; nothing is imported from the name itself.
BACKENDS: dict[str, Callable[[], Any]] = {"qsim": _qsim, "lightning": _lightning}


def _resolve_backend(name: str) -> Any:
    factory = BACKENDS.get(name)
    if factory is None:
        raise ValueError(f"Unknown backend: {name}. Available backends: {', '.join(BACKENDS)}")
    return factory()


def _require_bound(circuits: list[UnifiedCircuit]) -> None:
    """Every parameter bound: this executor has no values to give an unbound one."""
    for index, circuit in enumerate(circuits):
        missing = unbound_parameters(circuit) if isinstance(circuit, UnifiedCircuit) else []
        if missing:
            raise ValueError(
                f"circuits[{index}] has unbound parameter(s) {', '.join(map(repr, missing))}: "
                "bind them with bind_parameters before running it"
            )


def _acted_on(circuit: UnifiedCircuit) -> list[int]:
    """Qubits some gate of the circuit acts on (targets or controls), ascending."""
    qubits: set[int] = set()
    for gate in circuit.gates:
        qubits.update(gate.targets)
        if gate.controls:
            qubits.update([gate.controls] if isinstance(gate.controls, int) else gate.controls)
    return sorted(qubits)


def _measured_qubits(counts: dict[str, int], run: UnifiedCircuit) -> list[int]:
    """The qubits the characters of the counts keys stand for: every qubit when the keys are that
    long (Lightning), else the qubits some gate acts on (qsim measures only those)."""
    width = len(next(iter(counts))) if counts else run.n_qubits
    return list(range(run.n_qubits)) if width == run.n_qubits else _acted_on(run)


def _basis_change(circuit: UnifiedCircuit, observables: list[str]) -> UnifiedCircuit:
    """A copy of `circuit` that maps the X or Y eigenbasis of each such qubit onto Z."""
    run = circuit.copy()
    for qubit, name in enumerate(observables):
        if name == "Y":
            run.add_gate(GateType.RZ, targets=[qubit], parameters={"angle": -np.pi / 2})
        if name in ("X", "Y"):
            run.add_gate(GateType.H, targets=[qubit])
    return run


class TensorFlowCircuitExecutor:
    """Batch execution of circuits on a simulator backend, with a compiled-circuit cache."""

    # Read again for every circuit, so a later assignment is checked too.
    shots = setting(at_least(1))

    @checked(backend=str, cache_circuits=bool)
    def __init__(self, backend: str = "qsim", shots: int = 1000, cache_circuits: bool = True) -> None:
        if not HAS_TENSORFLOW:
            raise ImportError(_MISSING)
        self.backend_name = backend
        self.shots = shots
        self.cache_circuits = cache_circuits
        self.backend = _resolve_backend(backend)
        self._circuit_cache: dict[str, UnifiedCircuit] = {}
        self._graph_function = tf.function(
            self._run_tensors,
            input_signature=[
                tf.TensorSpec([None], tf.string),
                tf.TensorSpec([None], tf.string),
                tf.TensorSpec([], tf.bool),
                tf.TensorSpec([], tf.int32),
            ],
        )

    @_plain_python
    def execute_batch(self, circuits: list[UnifiedCircuit], observables: list[str] | None = None) -> Any:
        """float32 tensor [len(circuits), qubits of the first circuit] of per-qubit values."""
        exactly(circuits, "circuits", list)
        exactly(observables, "observables", list, allow_none=True)
        _require_bound(circuits)
        texts = tf.constant(
            [circuit.to_json() for circuit in circuits], dtype=tf.string, shape=[len(circuits)]
        )
        names = tf.constant(observables or [], dtype=tf.string, shape=[len(observables or [])])
        n_qubits = circuits[0].n_qubits if circuits else 0
        result = self._graph_function(
            texts, names, tf.constant(observables is not None), tf.constant(n_qubits)
        )
        return tf.ensure_shape(result, [len(circuits), n_qubits])

    @_plain_python
    def _run_tensors(self, texts: Any, names: Any, has_observables: Any, n_qubits: Any) -> Any:
        values = tf.py_function(
            func=self._run_from_tensors, inp=[texts, names, has_observables], Tout=tf.float32
        )
        return tf.reshape(values, tf.stack([tf.shape(texts)[0], n_qubits]))

    @_plain_python
    def _run_from_tensors(self, texts: Any, names: Any, has_observables: Any) -> np.ndarray:
        circuits = [UnifiedCircuit.from_json(text.decode("utf-8")) for text in texts.numpy().tolist()]
        observables = (
            [name.decode("utf-8") for name in names.numpy().tolist()] if bool(has_observables) else None
        )
        return self._execute_batch_python(circuits, observables)

    def _execute_batch_python(
        self, circuits: list[UnifiedCircuit], observables: list[str] | None = None
    ) -> np.ndarray:
        exactly(circuits, "circuits", list)
        exactly(observables, "observables", list, allow_none=True)
        _require_bound(circuits)
        rows = []
        for circuit in circuits:
            key = self._hash_circuit(circuit)
            compiled = self._circuit_cache.get(key) if self.cache_circuits else None
            if compiled is None:
                compiled = self._compile_circuit(circuit)
                if self.cache_circuits:
                    self._circuit_cache[key] = compiled
            names = ["Z"] * circuit.n_qubits if observables is None else observables[: circuit.n_qubits]
            run = _basis_change(compiled, names)
            result = self.backend.execute(run, shots=self.shots)
            measured = _measured_qubits(result.counts, run)
            rows.append(self._compute_expectations(result, circuit.n_qubits, names, measured_qubits=measured))
        if not rows:
            return np.zeros(0, dtype=np.float32)
        return np.array(rows, dtype=np.float32)

    def _compile_circuit(self, circuit: UnifiedCircuit) -> UnifiedCircuit:
        from orvessa.core import CircuitOptimizer

        return CircuitOptimizer(strategy="auto", target_backend=self.backend_name).optimize(circuit)

    def _hash_circuit(self, circuit: UnifiedCircuit) -> str:
        """SHA-256 of the circuit's JSON: gates, angles, parameters and metadata all count."""
        return hashlib.sha256(circuit.to_json().encode("utf-8")).hexdigest()

    @checked(n_qubits=int)
    def _compute_expectations(
        self,
        measurement_result: Any,
        n_qubits: int,
        observables: list[str] | None = None,
        measured_qubits: list[int] | None = None,
    ) -> np.ndarray:
        """Per-qubit values from a result's counts. Character i of a counts key is
        `measured_qubits[i]` (all qubits in order when not given); an unmeasured qubit reads <Z> = 1.
        The observable of each qubit is taken as already rotated onto Z by the run."""
        names = ["Z"] * n_qubits if observables is None else list(observables[:n_qubits])
        values = np.zeros(max(n_qubits, 0), dtype=np.float32)
        if not any(name in ("X", "Y", "Z") for name in names):
            return values
        counts = measurement_result.counts
        measured = list(range(n_qubits)) if measured_qubits is None else measured_qubits
        widths = {len(key) for key in counts}
        if widths and widths != {len(measured)}:
            raise RuntimeError(
                f"counts keys of {sorted(widths)} characters for {len(measured)} measured qubits"
            )
        per_qubit = np.ones(n_qubits)
        if measured:
            per_qubit[measured] = z_expectations(counts, len(measured), sum(counts.values()))
        for qubit, name in enumerate(names):
            if name in ("X", "Y", "Z"):
                values[qubit] = per_qubit[qubit]
        return values

    def clear_cache(self) -> None:
        self._circuit_cache.clear()

    def get_cache_stats(self) -> dict[str, Any]:
        return {"cached_circuits": len(self._circuit_cache), "cache_enabled": self.cache_circuits}


def circuit_to_tensor(circuit: UnifiedCircuit) -> Any:
    """A scalar string tensor holding the circuit's JSON."""
    if not HAS_TENSORFLOW:
        raise ImportError(_MISSING)
    return tf.constant(circuit.to_json(), dtype=tf.string)


def tensor_to_circuit(tensor: Any) -> UnifiedCircuit:
    """The circuit whose JSON a scalar string tensor holds."""
    if not HAS_TENSORFLOW:
        raise ImportError(_MISSING)
    return UnifiedCircuit.from_json(tensor.numpy().decode("utf-8"))
