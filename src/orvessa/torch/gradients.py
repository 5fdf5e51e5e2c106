"""Gradients of circuits inside PyTorch: an autograd function with parameter-shift gradients,
parameter-shift and adjoint gradient objects, and the choice between the two methods.

Every circuit run goes through the caller's executor (`execute(circuit, {name: tensor})`). The
parameter shift moves one angle by ±π/2 and divides the difference by 2, which is exact for a
rotation exp(-iθP/2) used once. A name that several gates of a `UnifiedCircuit` read is shifted one
use at a time: the executor then gets a copy of the circuit in which that use reads a fresh
symbolic name, with the fresh name in the parameter map, and the terms of all uses are summed.

`AdjointGradient` keeps its silent fallback: any ordinary exception of the adjoint attempt (also
an executor whose backend cannot run it) gives the parameter-shift result without a message.
Without PyTorch the module still loads, with `HAS_TORCH` false and the four public names None.
"""

from __future__ import annotations

import math
from typing import Any

from orvessa._checks import as_bool, exactly

try:
    import torch
    from torch.autograd import Function

    HAS_TORCH = True
except ImportError:
    HAS_TORCH = False

__all__ = [
    "HAS_TORCH",
    "AdjointGradient",
    "ParameterShiftGradient",
    "QuantumExecution",
    "select_gradient_method",
]

_SHIFT = math.pi / 2
_DIVISOR = 2.0
_ADJOINT_THRESHOLD = 10


def _uses(circuit: Any, name: str) -> list[tuple[int, str]]:
    """(gate index, parameter key) of every angle of `circuit` that reads `name` from the map."""
    from orvessa.core import Parameter

    uses = []
    for index, gate in enumerate(circuit.gates):
        for key, value in (gate.parameters or {}).items():
            if isinstance(value, Parameter):
                reads_map = value.name == name and (value.is_symbolic or value.value is None)
            else:
                reads_map = isinstance(value, str) and value == name
            if reads_map:
                uses.append((index, key))
    return uses


def _with_fresh_name(circuit: Any, use: tuple[int, str], fresh: str) -> Any:
    """A copy of `circuit` whose angle at `use` reads the symbolic name `fresh`."""
    from orvessa.core import Parameter

    rewritten = circuit.copy()
    index, key = use
    gate = rewritten.gates[index]
    parameter = Parameter(fresh, None, True)
    gate.parameters = {**gate.parameters, key: parameter}
    rewritten.parameters[fresh] = parameter
    return rewritten


def _fresh_name(circuit: Any, parameters: dict[str, Any], name: str) -> str:
    fresh, k = f"{name}__shifted", 0
    while fresh in parameters or fresh in circuit.parameters:
        k += 1
        fresh = f"{name}__shifted{k}"
    return fresh


def _shift_terms(executor: Any, circuit: Any, parameters: dict[str, Any], name: str, value: Any) -> list[Any]:
    """(f(+shift) - f(-shift)) / 2 per use of `name`: one term when it is read once (or the circuit
    is not a `UnifiedCircuit`), one term per gate otherwise."""
    from orvessa.core import UnifiedCircuit

    uses = _uses(circuit, name) if isinstance(circuit, UnifiedCircuit) else []
    if len(uses) <= 1:
        targets = [(circuit, name)]
    else:
        fresh = _fresh_name(circuit, parameters, name)
        targets = [(_with_fresh_name(circuit, use, fresh), fresh) for use in uses]
    terms = []
    for run_circuit, shifted_name in targets:
        params_plus = dict(parameters)
        params_minus = dict(parameters)
        params_plus[shifted_name] = value + _SHIFT
        params_minus[shifted_name] = value - _SHIFT
        plus = executor.execute(run_circuit, params_plus)
        minus = executor.execute(run_circuit, params_minus)
        terms.append((plus - minus) / _DIVISOR)
    return terms


if HAS_TORCH:
    from orvessa.backends import BackendManager  # noqa: F401 - the registry named by the contract
    from orvessa.core import UnifiedCircuit
    from orvessa.torch.circuit_executor import PyTorchCircuitExecutor

    class QuantumExecution(Function):
        """Runs a circuit with a parameter tensor; its backward pass uses the parameter shift."""

        @staticmethod
        def forward(
            ctx: Any,
            circuit: UnifiedCircuit,
            parameters: torch.Tensor,
            executor: PyTorchCircuitExecutor,
            param_names: list[str],
        ) -> torch.Tensor:
            exactly(param_names, "param_names", list)
            ctx.save_for_backward(parameters)
            ctx.circuit = circuit
            ctx.executor = executor
            ctx.param_names = param_names
            param_dict = {name: parameters[i] for i, name in enumerate(param_names)}
            return executor.execute(circuit, param_dict)

        @staticmethod
        def backward(ctx: Any, grad_output: torch.Tensor) -> tuple[Any, ...]:
            (parameters,) = ctx.saved_tensors
            circuit, executor, param_names = ctx.circuit, ctx.executor, ctx.param_names
            gradients = []
            for i, name in enumerate(param_names):
                base = {other: parameters[j] for j, other in enumerate(param_names)}
                terms = _shift_terms(executor, circuit, base, name, parameters[i])
                gradients.append(sum(torch.sum(grad_output * term) for term in terms))
            grad = torch.stack(gradients) if gradients else torch.zeros_like(parameters)
            return None, grad, None, None

    class ParameterShiftGradient:
        """A circuit's output and one parameter-shift gradient (output-shaped) per named parameter."""

        def __init__(self, executor: PyTorchCircuitExecutor) -> None:
            if not HAS_TORCH:
                raise ImportError("PyTorch is required for ParameterShiftGradient")
            self.executor = executor

        def compute_with_gradient(
            self, circuit: UnifiedCircuit, parameters: dict[str, torch.Tensor]
        ) -> tuple[torch.Tensor, dict[str, torch.Tensor]]:
            exactly(parameters, "parameters", dict)
            output = self.executor.execute(circuit, parameters)
            gradients = {}
            for name, value in parameters.items():
                terms = _shift_terms(self.executor, circuit, parameters, name, value)
                gradients[name] = sum(terms[1:], terms[0])
            return output, gradients

        def compute_batch(
            self, circuits: list[UnifiedCircuit], parameters_list: list[dict[str, torch.Tensor]]
        ) -> tuple[torch.Tensor, list[dict[str, torch.Tensor]]]:
            exactly(circuits, "circuits", list)
            exactly(parameters_list, "parameters_list", list)
            outputs, gradients_list = [], []
            for circuit, parameters in zip(circuits, parameters_list):
                output, gradients = self.compute_with_gradient(circuit, parameters)
                outputs.append(output)
                gradients_list.append(gradients)
            return torch.stack(outputs), gradients_list

    class AdjointGradient:
        """Adjoint gradients from the executor's backend, or the parameter shift when it cannot."""

        def __init__(self, executor: PyTorchCircuitExecutor) -> None:
            if not HAS_TORCH:
                raise ImportError("PyTorch is required for AdjointGradient")
            self.executor = executor
            self._fallback_gradient = ParameterShiftGradient(executor)

        def compute_with_gradient(
            self, circuit: UnifiedCircuit, parameters: dict[str, torch.Tensor]
        ) -> tuple[torch.Tensor, dict[str, torch.Tensor]]:
            exactly(parameters, "parameters", dict)
            backend = self.executor.backend
            if hasattr(backend, "adjoint_gradient"):
                try:
                    output = self.executor.execute(circuit, parameters)
                    gradients = backend.adjoint_gradient(circuit, parameters)
                    tensor_gradients = {
                        key: value
                        if isinstance(value, torch.Tensor)
                        else torch.tensor(value, dtype=torch.float32)
                        for key, value in gradients.items()
                    }
                    return output, tensor_gradients
                except Exception:  # noqa: BLE001 - the specified silent fallback
                    pass
            return self._fallback_gradient.compute_with_gradient(circuit, parameters)

    def select_gradient_method(
        circuit: UnifiedCircuit, backend_name: str, prefer_adjoint: bool = True
    ) -> str:
        """ "adjoint" for more than 10 parameterised gates on a simulator when preferred, else
        "parameter_shift"."""
        exactly(backend_name, "backend_name", str)
        n_param_gates = sum(1 for gate in circuit.gates if gate.parameters)
        if n_param_gates > _ADJOINT_THRESHOLD and as_bool(prefer_adjoint, "prefer_adjoint"):
            if "simulator" in backend_name.lower():
                return "adjoint"
        return "parameter_shift"

else:
    QuantumExecution = None  # type: ignore[assignment,misc]
    ParameterShiftGradient = None  # type: ignore[assignment,misc]
    AdjointGradient = None  # type: ignore[assignment,misc]
    select_gradient_method = None  # type: ignore[assignment]
