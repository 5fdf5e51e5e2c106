"""Variational quantum eigensolver over Pauli-string Hamiltonians, with two ansatz factories.

A Hamiltonian is a list of (coefficient, Pauli string) pairs; character q of a string acts on qubit
q, and qubit q is bit q of a state's index. Coefficients are real numbers: a complex one whose
imaginary part is rounding (as Qiskit's Pauli sums hold them) is taken as real; NaN, an infinity or
a larger imaginary part is refused naming the term, before the minimizer runs. Without a backend the solver simulates each ansatz
circuit in the engine (every gate kind, controls included; RX, RY, RZ are exp(-i angle P / 2), as
in the converters) and measures all strings in one engine call. A backend is asked only for
``execute(circuit)``, whose return value is taken as the state vector.
"""

from __future__ import annotations

import numbers
from collections.abc import Callable
from dataclasses import dataclass
from types import SimpleNamespace
from typing import Any, Optional

import numpy as np
from scipy.optimize import minimize

from .. import _engine
from .._checks import as_int, as_text, at_least, checked, coefficients, positive
from ..core import Gate, GateType, UnifiedCircuit

__all__ = ["VQE", "VQEResult", "create_hardware_efficient_ansatz", "create_uccsd_ansatz"]

# Longest parameter vector tried when a factory's parameter count has to be found by probing.
_MAX_PROBED_LENGTH = 4096
_PAULI_LETTERS = frozenset("IXYZ")


@dataclass
class VQEResult:
    """Outcome of one run; ``n_iterations`` counts energy evaluations, not minimizer iterations."""

    eigenvalue: float
    optimal_parameters: np.ndarray
    optimal_circuit: UnifiedCircuit
    iteration_history: list
    n_iterations: int
    success: bool
    message: str


def _within(pauli_string: Any, n_qubits: int) -> str:
    """The string cut to the state's width; X or Y past it has no qubit to act on."""
    pauli_string = as_text(pauli_string, "pauli_string")
    if not _PAULI_LETTERS.issuperset(pauli_string):
        unknown = sorted(set(pauli_string) - _PAULI_LETTERS)
        raise ValueError(
            f"Pauli string {pauli_string!r} has letter(s) {', '.join(map(repr, unknown))}; "
            "only I, X, Y, Z are Pauli letters"
        )
    if len(pauli_string) <= n_qubits:
        return pauli_string
    tail = pauli_string[n_qubits:]
    for offset, letter in enumerate(tail):
        if letter in "XY":
            raise IndexError(
                f"Pauli string {pauli_string!r} puts {letter} on qubit {n_qubits + offset} "
                f"of a {n_qubits}-qubit state"
            )
    return pauli_string[:n_qubits]


def _state_array(state: Any) -> tuple[np.ndarray, int]:
    array = np.ascontiguousarray(state, dtype=np.complex128)
    if array.ndim != 1 or array.size == 0 or array.size & (array.size - 1):
        raise ValueError(f"a state vector needs 2^n amplitudes in one dimension, got shape {array.shape}")
    if not np.isfinite(array).all():
        # Its energy would be NaN, which minimizers take as a value and may report as converged.
        raise ValueError("the state vector has non-finite amplitudes")
    return array, array.size.bit_length() - 1


def _hamiltonian_terms(hamiltonian: list) -> tuple[np.ndarray, list[str]]:
    """(real coefficients, Pauli strings) of the (coefficient, string) pairs."""
    pairs = [(coefficient, pauli_string) for coefficient, pauli_string in hamiltonian]
    values = coefficients(
        [coefficient for coefficient, _ in pairs],
        lambda k: f"Hamiltonian term {k} (coefficient {pairs[k][0]}, {pairs[k][1]!r})",
        real=True,
    )
    return values, [pauli_string for _, pauli_string in pairs]


def _simulated(run: Callable[[], np.ndarray]) -> np.ndarray:
    try:
        return run()
    except _engine.UnboundParameterError as error:
        # A symbolic angle cannot be used as a number.
        raise TypeError(str(error)) from None


class VQE:
    """Minimizes <psi(theta)|H|psi(theta)> over the parameters of an ansatz with SciPy."""

    @checked(hamiltonian=list, optimizer_method=str, max_iterations=at_least(1), tol=positive)
    def __init__(
        self,
        hamiltonian: list,
        ansatz_factory: Callable[[np.ndarray], Any],
        optimizer_method: str = "COBYLA",
        max_iterations: int = 1000,
        tol: float = 1e-6,
    ) -> None:
        self.hamiltonian = hamiltonian
        self.ansatz_factory = ansatz_factory
        self.optimizer_method = optimizer_method
        self.max_iterations = max_iterations
        self.tol = tol
        self.iteration_history: list = []
        self.n_evals = 0

    def run(self, initial_parameters: Optional[np.ndarray] = None, backend: Any = None) -> VQEResult:
        """One minimization from ``initial_parameters`` (drawn uniformly from [0, 2 pi) when absent)."""
        # A bad coefficient is refused before anything runs; the checked terms serve the whole run.
        terms = _hamiltonian_terms(self.hamiltonian)
        if initial_parameters is None:
            initial_parameters = np.random.uniform(0.0, 2.0 * np.pi, self._parameter_count())
        self.iteration_history = []
        self.n_evals = 0

        def objective(parameters: np.ndarray) -> Any:
            energy = self._energy(parameters, backend, terms)
            self.iteration_history.append((np.array(parameters, copy=True), energy))
            self.n_evals += 1
            return energy

        if np.size(initial_parameters) == 0:
            # Nothing to minimize over (SciPy refuses an empty vector): the energy is the answer.
            start = np.asarray(initial_parameters, dtype=np.float64).reshape(0)
            return VQEResult(
                eigenvalue=objective(start),
                optimal_parameters=start,
                optimal_circuit=self.ansatz_factory(start),
                iteration_history=self.iteration_history,
                n_iterations=self.n_evals,
                success=True,
                message="the ansatz has no parameters; its energy was evaluated once",
            )
        result = minimize(
            objective,
            initial_parameters,
            method=self.optimizer_method,
            options={"maxiter": self.max_iterations},
            tol=self.tol,
        )
        return VQEResult(
            eigenvalue=result.fun,
            optimal_parameters=result.x,
            optimal_circuit=self.ansatz_factory(result.x),
            iteration_history=self.iteration_history,
            n_iterations=self.n_evals,
            success=bool(result.success),
            message=result.message,
        )

    def _parameter_count(self) -> int:
        """The factory's ``n_parameters`` when it declares one; else the symbolic parameters of
        its circuit; else the shortest parameter vector it builds a circuit from."""
        factory = self.ansatz_factory
        declared = getattr(factory, "n_parameters", None)
        if declared is not None:
            return max(0, as_int(declared, "n_parameters"))

        def builds(length: int) -> Any:
            try:
                return factory(np.zeros(length))
            except IndexError:
                return None

        low, high = -1, 0  # vectors of length `low` fail, of length `high` build
        circuit = builds(0)
        while circuit is None:
            low, high = high, max(1, 2 * high)
            if high > _MAX_PROBED_LENGTH:
                raise ValueError(
                    f"the ansatz factory builds no circuit from up to {_MAX_PROBED_LENGTH} parameters; "
                    "pass initial_parameters"
                )
            circuit = builds(high)
        symbolic = getattr(circuit, "n_parameters", 0)
        if isinstance(symbolic, numbers.Real) and symbolic > 0:
            return int(symbolic)
        while high - low > 1:
            middle = (low + high) // 2
            if builds(middle) is None:
                low = middle
            else:
                high = middle
        return high

    def _compute_expectation(self, parameters: np.ndarray, backend: Any = None) -> Any:
        """Energy sum_k c_k <P_k> of the ansatz state for ``parameters``."""
        return self._energy(parameters, backend, _hamiltonian_terms(self.hamiltonian))

    def _energy(self, parameters: np.ndarray, backend: Any, terms: tuple[np.ndarray, list[str]]) -> float:
        weights, strings = terms
        circuit = self.ansatz_factory(parameters)
        state = backend.execute(circuit) if backend is not None else self._simulate_circuit(circuit)
        if not strings:
            return 0.0
        state, n_qubits = _state_array(state)
        values = _engine.pauli_expectations(state, [_within(s, n_qubits) for s in strings])
        return float(weights @ values)

    @staticmethod
    def _simulate_circuit(circuit: Any) -> np.ndarray:
        """The circuit's state from |0...0> (qubit q on bit q of the index)."""
        # A rotation without an angle is refused rather than run as the identity.
        return _simulated(lambda: _engine.statevector(circuit, require_angles=True))

    @staticmethod
    @checked(n_qubits=int)
    def _apply_gate(state: np.ndarray, gate: Gate, n_qubits: int) -> np.ndarray:
        """A new state: ``gate`` applied to a copy of ``state`` (sized by the state, not n_qubits)."""
        state, width = _state_array(state)
        one_gate = SimpleNamespace(n_qubits=width, gates=[gate], parameters={})
        return _simulated(lambda: _engine.applied(state, one_gate, require_angles=True))

    @staticmethod
    def _pauli_expectation(state: np.ndarray, pauli_string: str) -> float:
        """<psi|P|psi>; the string holds only the letters I, X, Y, Z."""
        state, n_qubits = _state_array(state)
        return float(_engine.pauli_expectations(state, [_within(pauli_string, n_qubits)])[0])


def _rotation(circuit: UnifiedCircuit, kind: GateType, qubit: int, angle: Any) -> None:
    # Numbers go straight into a gate record; anything else takes add_gate's path (a text angle
    # becomes a symbolic parameter of the circuit).
    if isinstance(angle, (float, int)) or isinstance(angle, numbers.Real):
        circuit.gates.append(Gate(kind, [qubit], None, {"angle": angle}))
    else:
        circuit.add_gate(kind, targets=[qubit], parameters={"angle": angle})


@checked(n_qubits=int, n_layers=int)
def create_hardware_efficient_ansatz(n_qubits: int, n_layers: int) -> Callable[[Any], UnifiedCircuit]:
    """Per layer: RY then RZ on every qubit, then CNOTs [q, q + 1] along a line.

    Layer L, qubit q takes RY angle ``params[2 * (L * n_qubits + q)]`` and RZ angle the next entry;
    the factory's ``n_parameters`` is 2 * n_qubits * n_layers.
    """

    def ansatz_factory(params: Any) -> UnifiedCircuit:
        circuit = UnifiedCircuit(n_qubits)
        k = 0
        for _ in range(n_layers):
            for qubit in range(n_qubits):
                _rotation(circuit, GateType.RY, qubit, params[k])
                _rotation(circuit, GateType.RZ, qubit, params[k + 1])
                k += 2
            for qubit in range(n_qubits - 1):
                circuit.gates.append(Gate(GateType.CNOT, [qubit, qubit + 1]))
        return circuit

    ansatz_factory.n_parameters = max(0, 2 * n_qubits * n_layers)
    return ansatz_factory


@checked(n_qubits=int, n_electrons=int)
def create_uccsd_ansatz(n_qubits: int, n_electrons: int) -> Callable[[Any], UnifiedCircuit]:
    """Hartree-Fock reference (X on qubits 0 .. n_electrons - 1), then for each occupied i and
    virtual a: CNOT [i, a], RY [a], CNOT [i, a]. Single excitations only, despite the name.

    Excitation i -> a takes ``params[i * (n_qubits - n_electrons) + (a - n_electrons)]``.
    """

    def ansatz_factory(params: Any) -> UnifiedCircuit:
        circuit = UnifiedCircuit(n_qubits)
        for occupied in range(n_electrons):
            circuit.add_gate(GateType.X, targets=[occupied])
        k = 0
        for occupied in range(n_electrons):
            for virtual in range(n_electrons, n_qubits):
                circuit.gates.append(Gate(GateType.CNOT, [occupied, virtual]))
                _rotation(circuit, GateType.RY, virtual, params[k])
                circuit.gates.append(Gate(GateType.CNOT, [occupied, virtual]))
                k += 1
        return circuit

    electrons = max(0, n_electrons)
    ansatz_factory.n_parameters = electrons * (n_qubits - electrons) if n_qubits > electrons else 0
    return ansatz_factory
