"""Gradients of circuits inside PyTorch: an autograd function with parameter-shift gradients,
parameter-shift and adjoint gradient objects, and the choice between the two methods.

Every circuit run goes through the caller's executor (`execute(circuit, {name: tensor})`). A shift
rule writes df/dθ as sum_k c_k (f(θ + s_k) - f(θ - s_k)); which rule is exact depends on how the
angle enters the gate, so each use of a name in a `UnifiedCircuit` gets its kind's rule: ±π/2 and a
divisor of 2 for exp(-iθP/2) and MS, four terms for a controlled rotation, the doubled frequencies
of GPI and GPI2 (see `_RULES`). A name that several gates read is shifted one use at a time: the
executor then gets a copy of the circuit in which that use reads a fresh symbolic name, with the
fresh name in the parameter map, and the terms of all uses are summed. Other circuits (and keys a
kind does not read) get the ±π/2 rule.

`QuantumExecution` gives derivatives of any order: when PyTorch asks for a graph of the gradient,
the backward pass writes the shift rule with differentiable runs of itself.

`AdjointGradient` keeps its silent fallback: any ordinary exception of the adjoint attempt (also
an executor whose backend cannot run it) gives the parameter-shift result without a message.
Without PyTorch the module still loads, with `HAS_TORCH` false and the four public names None.
"""

from __future__ import annotations

import math
import numbers
from collections import Counter
from collections.abc import Collection
from dataclasses import dataclass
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

Rule = tuple[tuple[float, float], ...]

# An expectation is a trigonometric polynomial in a gate's angle whose frequencies are the gaps
# between the eigenvalues of the angle's generator; each rule is exact for one set of frequencies.
_D_PLUS = (math.sqrt(2) + 1) / (4 * math.sqrt(2))
_D_MINUS = (math.sqrt(2) - 1) / (4 * math.sqrt(2))
_TWO_TERM: Rule = ((_SHIFT, 1 / _DIVISOR),)  # frequency 1
_DOUBLED: Rule = ((_SHIFT / 2, 1.0),)  # frequency 2
_FOUR_TERM: Rule = ((_SHIFT, _D_PLUS), (3 * _SHIFT, -_D_MINUS))  # frequencies 1/2 and 1
_FOUR_TERM_DOUBLED: Rule = ((_SHIFT / 2, 2 * _D_PLUS), (3 * _SHIFT / 2, -2 * _D_MINUS))  # 1 and 2

# Kind -> (key it reads, rule alone, rule under controls). exp(-iθP/2) has frequency 1, and under
# a control (generator |1><1| (x) P/2, eigenvalues 0, ±1/2) also 1/2. GPI(φ) = RZ(2φ)·X has 2, and
# under a control also 1. GPI2(φ) = RZ(φ)·X**0.5·RZ(-φ) reads φ twice: 1 and 2. MS = XX**(θ/π) =
# P+ + e^{iθ} P- moves one eigenphase, so frequency 1 alone and under controls.
_RULES: dict[str, tuple[str, Rule, Rule]] = {
    "RX": ("angle", _TWO_TERM, _FOUR_TERM),
    "RY": ("angle", _TWO_TERM, _FOUR_TERM),
    "RZ": ("angle", _TWO_TERM, _FOUR_TERM),
    "GPI": ("phi", _DOUBLED, _FOUR_TERM_DOUBLED),
    "GPI2": ("phi", _FOUR_TERM_DOUBLED, _FOUR_TERM_DOUBLED),
    "MS": ("angle", _TWO_TERM, _TWO_TERM),
}


@dataclass(frozen=True)
class _Use:
    """One gate's reading of a name: the circuit to run, the name to shift in it, and the rule."""

    circuit: Any
    name: str
    rule: Rule


def _rule(gate: Any, key: str) -> Rule:
    kind = gate.gate_type
    facts = _RULES.get(getattr(kind, "value", kind))
    if facts is None or facts[0] != key:
        return _TWO_TERM  # a key the kind does not read: the circuit does not depend on it
    controls = gate.controls  # a list, or one integer qubit
    return facts[2] if isinstance(controls, numbers.Integral) or controls else facts[1]


def _uses_by_name(circuit: Any) -> dict[str, list[tuple[int, str, Rule]]]:
    """name -> (gate index, parameter key, rule) of every angle of `circuit` read from the map."""
    from orvessa.core import Parameter

    uses: dict[str, list[tuple[int, str, Rule]]] = {}
    for index, gate in enumerate(circuit.gates):
        for key, value in (gate.parameters or {}).items():
            if isinstance(value, Parameter):
                name = value.name if value.is_symbolic or value.value is None else None
            else:
                name = value if isinstance(value, str) else None
            if name is not None:
                uses.setdefault(name, []).append((index, key, _rule(gate, key)))
    return uses


def _with_fresh_name(circuit: Any, index: int, key: str, fresh: str) -> Any:
    """A copy of `circuit` whose angle `key` of gate `index` reads the symbolic name `fresh`."""
    from orvessa.core import Parameter

    rewritten = circuit.copy()
    gate = rewritten.gates[index]
    parameter = Parameter(fresh, None, True)
    gate.parameters = {**gate.parameters, key: parameter}
    rewritten.parameters[fresh] = parameter
    return rewritten


def _fresh_name(circuit: Any, names: Collection[str], name: str) -> str:
    fresh, k = f"{name}__shifted", 0
    while fresh in names or fresh in circuit.parameters:
        k += 1
        fresh = f"{name}__shifted{k}"
    return fresh


def _shifted_uses(
    circuit: Any, names: Collection[str], name: str, uses: dict[str, list[tuple[int, str, Rule]]] | None
) -> list[_Use]:
    """The runs that make up the derivative in `name`: one per use when several gates read it
    (`uses` is None for a circuit that is not a `UnifiedCircuit`)."""
    found = uses.get(name, []) if uses is not None else []
    if len(found) <= 1:
        return [_Use(circuit, name, found[0][2] if found else _TWO_TERM)]
    fresh = _fresh_name(circuit, names, name)
    return [_Use(_with_fresh_name(circuit, index, key, fresh), fresh, rule) for index, key, rule in found]


def _circuit_uses(circuit: Any) -> dict[str, list[tuple[int, str, Rule]]] | None:
    from orvessa.core import UnifiedCircuit

    return _uses_by_name(circuit) if isinstance(circuit, UnifiedCircuit) else None


def _shift_terms(
    executor: Any,
    circuit: Any,
    parameters: dict[str, Any],
    name: str,
    value: Any,
    uses: dict[str, list[tuple[int, str, Rule]]] | None,
) -> list[Any]:
    """c·(f(+s) - f(-s)) for every use of `name` and every term of its rule."""
    terms = []
    for use in _shifted_uses(circuit, parameters, name, uses):
        for shift, coefficient in use.rule:
            params_plus = dict(parameters)
            params_minus = dict(parameters)
            params_plus[use.name] = value + shift
            params_minus[use.name] = value - shift
            plus = executor.execute(use.circuit, params_plus)
            minus = executor.execute(use.circuit, params_minus)
            terms.append((plus - minus) * coefficient)
    return terms


def _check_names(param_names: list[str]) -> None:
    repeated = [name for name, count in Counter(param_names).items() if count > 1]
    if repeated:
        raise ValueError(
            f"param_names must name each parameter once; repeated: {', '.join(map(repr, repeated))}"
        )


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
            _check_names(param_names)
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
            uses = _circuit_uses(circuit)
            gradients = []
            if torch.is_grad_enabled():  # a graph of the gradient is asked for
                for i in range(len(param_names)):
                    terms = _graph_terms(circuit, parameters, executor, param_names, i, uses)
                    gradients.append(sum(torch.sum(grad_output * term) for term in terms))
            else:
                for i, name in enumerate(param_names):
                    base = {other: parameters[j] for j, other in enumerate(param_names)}
                    terms = _shift_terms(executor, circuit, base, name, parameters[i], uses)
                    gradients.append(sum(torch.sum(grad_output * term) for term in terms))
            grad = torch.stack(gradients) if gradients else torch.zeros_like(parameters)
            return None, grad, None, None

    def _graph_terms(
        circuit: Any,
        parameters: torch.Tensor,
        executor: Any,
        param_names: list[str],
        i: int,
        uses: dict[str, list[tuple[int, str, Rule]]] | None,
    ) -> list[torch.Tensor]:
        """The shift terms of entry i as runs of `QuantumExecution`, so they differentiate again:
        the rule holds at every θ, so its derivative is the exact next derivative."""
        terms = []
        for use in _shifted_uses(circuit, param_names, param_names[i], uses):
            for shift, coefficient in use.rule:
                outputs = []
                for step in (shift, -shift):
                    if use.name == param_names[i]:
                        delta = torch.zeros_like(parameters)
                        delta[i] = step
                        shifted, names = parameters + delta, param_names
                    else:  # the use reads a fresh name, appended after the others
                        shifted = torch.cat([parameters, (parameters[i] + step).unsqueeze(0)])
                        names = [*param_names, use.name]
                    outputs.append(QuantumExecution.apply(use.circuit, shifted, executor, names))
                terms.append((outputs[0] - outputs[1]) * coefficient)
        return terms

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
            uses = _circuit_uses(circuit)
            gradients = {}
            for name, value in parameters.items():
                terms = _shift_terms(self.executor, circuit, parameters, name, value, uses)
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
