"""Runs `UnifiedCircuit`s with PyTorch parameter values on the engine.

`execute` returns the Pauli-Z expectation of every qubit, exact when `shots` is None and estimated
from that many sampled shots otherwise, as a tensor in the parameters' floating-point type. The
executor's `backend` also offers `adjoint_gradient`: the derivatives of those expectations in each
named parameter, by the adjoint method on the exact state (also when `shots` is set).
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

import numpy as np
import torch

from orvessa import _engine
from orvessa._checks import at_least, checked, optional
from orvessa.ml.quantum_layer import z_expectations

__all__ = ["PyTorchCircuitExecutor", "SimulatorBackend"]

BACKENDS = ("simulator",)


def _z_strings(n_qubits: int) -> list[str]:
    return ["I" * qubit + "Z" for qubit in range(n_qubits)]


def _output_dtype(parameters: Mapping[str, Any]) -> torch.dtype:
    """The promoted floating type of the tensor values; the default type when there is none."""
    dtype = None
    for value in parameters.values():
        if isinstance(value, torch.Tensor) and value.is_floating_point():
            dtype = value.dtype if dtype is None else torch.promote_types(dtype, value.dtype)
    return dtype if dtype is not None else torch.get_default_dtype()


def _prepared(circuit: Any, parameters: Mapping[str, Any]) -> tuple[_engine.LoweredCircuit, np.ndarray]:
    """The circuit lowered with its symbolic parameters as slots, and the one-row value table."""
    lowered = _engine.lower_circuit(circuit, symbolic=True)
    values = {name: float(parameters[name]) for name in lowered.parameter_names if name in parameters}
    return lowered, _engine.parameter_table(lowered, values)


class SimulatorBackend:
    """The engine as the executor's backend: exact with `shots` None, else sampled (at least 1)."""

    @checked(shots=optional(at_least(1)))
    def __init__(self, shots: int | None) -> None:
        self.shots = shots

    def expectations(self, circuit: Any, parameters: Mapping[str, Any]) -> np.ndarray:
        """<Z_q> for every qubit q (float64)."""
        lowered, table = _prepared(circuit, parameters)
        state = _engine.batch_states(lowered, table)[0]
        if self.shots is None:
            return _engine.pauli_expectations(state, _z_strings(lowered.n_qubits))
        counts = _engine.sample_counts(state, self.shots, qubit0_first=True)
        return z_expectations(counts, lowered.n_qubits, self.shots)

    def adjoint_gradient(self, circuit: Any, parameters: Mapping[str, Any]) -> dict[str, torch.Tensor]:
        """name -> d<Z_q>/d name for every qubit q; a name the circuit does not use gets zeros."""
        lowered, table = _prepared(circuit, parameters)
        _, jacobian = _engine.adjoint_jacobian(lowered, table, _z_strings(lowered.n_qubits))
        dtype = _output_dtype(parameters)
        slots = {name: slot for slot, name in enumerate(lowered.parameter_names)}
        zeros = np.zeros(lowered.n_qubits)
        return {
            name: torch.as_tensor(jacobian[0, :, slots[name]] if name in slots else zeros, dtype=dtype)
            for name in parameters
        }


class PyTorchCircuitExecutor:
    """Executes circuits for the PyTorch gradient functions: `execute(circuit, {name: tensor})`."""

    @checked(backend=str, shots=optional(at_least(1)))
    def __init__(self, backend: str = "simulator", shots: int | None = None) -> None:
        if backend not in BACKENDS:
            raise ValueError(f"Unknown backend: {backend}. Available backends: {', '.join(BACKENDS)}")
        self.backend_name = backend
        self.shots = shots
        self.backend = SimulatorBackend(shots)

    def execute(self, circuit: Any, parameters: Mapping[str, Any]) -> torch.Tensor:
        """Per-qubit <Z> of the circuit with the given parameter values (not differentiable itself)."""
        values = self.backend.expectations(circuit, parameters)
        return torch.as_tensor(values, dtype=_output_dtype(parameters))
