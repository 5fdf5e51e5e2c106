"""A variational circuit as a PyTorch module, differentiable in its inputs and weights.

Circuit on n qubits: RY(x_q) on qubit q for input feature q; then per layer l and qubit q the
rotations RZ(w[l, q, 0]), RY(w[l, q, 1]), RZ(w[l, q, 2]) in that order, followed by a CNOT ring
q -> q + 1 (mod n) (no CNOT on one qubit). Output column 3q, 3q + 1 and 3q + 2 hold <X_q>, <Y_q>
and <Z_q>. The "simulator" backend computes them exactly on the engine, in double precision, for
the whole batch in one call; the backward pass is one adjoint sweep per sample (a vector-Jacobian
product), so a batch costs about three forward simulations whatever the number of weights.
"""

from __future__ import annotations

import math
from typing import Any

import numpy as np
import torch
from torch import nn
from torch.autograd.function import once_differentiable

from orvessa import _engine
from orvessa._checks import checked
from orvessa.core import GateType, UnifiedCircuit

__all__ = ["QuantumLayer"]

BACKENDS = ("simulator",)


class _CircuitPlan:
    """The layer's circuit lowered once: slots are the inputs, then the weights in (l, q, k) order."""

    def __init__(self, n_qubits: int, n_layers: int) -> None:
        circuit = UnifiedCircuit(n_qubits=n_qubits)
        for q in range(n_qubits):
            circuit.add_gate(GateType.RY, targets=[q], parameters={"angle": f"x_{q}"})
        ring = [(q, (q + 1) % n_qubits) for q in range(n_qubits)] if n_qubits > 1 else []
        for layer in range(n_layers):
            for q in range(n_qubits):
                for k, kind in enumerate((GateType.RZ, GateType.RY, GateType.RZ)):
                    circuit.add_gate(kind, targets=[q], parameters={"angle": f"w_{layer}_{q}_{k}"})
            for control, target in ring:
                circuit.add_gate(GateType.CNOT, targets=[control, target])
        self.circuit = circuit
        self.lowered = _engine.lower_circuit(circuit, symbolic=True)
        self.n_inputs = n_qubits
        self.paulis = ["I" * q + letter for q in range(n_qubits) for letter in "XYZ"]

    def table(self, inputs: np.ndarray, weights: np.ndarray) -> np.ndarray:
        rows = inputs.shape[0]
        return np.concatenate([inputs, np.broadcast_to(weights.reshape(1, -1), (rows, weights.size))], axis=1)


class _LayerFunction(torch.autograd.Function):
    @staticmethod
    def forward(ctx: Any, inputs: torch.Tensor, weights: torch.Tensor, plan: _CircuitPlan) -> torch.Tensor:
        table = plan.table(inputs.detach().cpu().numpy(), weights.detach().cpu().numpy())
        ctx.plan, ctx.table, ctx.weight_shape = plan, table, weights.shape
        if table.shape[0] == 0:
            return inputs.new_zeros((0, len(plan.paulis)))
        states = _engine.batch_states(plan.lowered, table)
        values = _engine.pauli_expectations(states, plan.paulis)
        return torch.from_numpy(values).to(inputs.device)

    @staticmethod
    @once_differentiable
    def backward(ctx: Any, grad_output: torch.Tensor) -> tuple[Any, ...]:
        plan: _CircuitPlan = ctx.plan
        cotangents = grad_output.detach().cpu().numpy().astype(np.float64, copy=False)
        grads = torch.from_numpy(_engine.adjoint_vjp(plan.lowered, ctx.table, plan.paulis, cotangents))
        grads = grads.to(grad_output.device)
        grad_inputs = grads[:, : plan.n_inputs] if ctx.needs_input_grad[0] else None
        grad_weights = None
        if ctx.needs_input_grad[1]:
            grad_weights = grads[:, plan.n_inputs :].sum(dim=0).reshape(ctx.weight_shape)
        return grad_inputs, grad_weights, None


class QuantumLayer(nn.Module):
    """`n_qubits` inputs (batch, n_qubits) or (n_qubits,) -> 3·n_qubits expectations; weights of
    shape (n_layers, n_qubits, 3), drawn uniformly from [0, 2π) with PyTorch's generator.

    Only the exact "simulator" backend exists; `shots` is kept for sampling backends and must be at
    least 1. Computation runs in float64; the output has the weights' floating-point type.
    """

    @checked(n_qubits=int, n_layers=int, backend=str, shots=int)
    def __init__(
        self, n_qubits: int, n_layers: int = 2, backend: str = "simulator", shots: int = 1024
    ) -> None:
        super().__init__()
        if n_qubits < 1:
            raise ValueError(f"n_qubits must be at least 1, got: {n_qubits}")
        if n_layers < 0:
            raise ValueError(f"n_layers must not be negative, got: {n_layers}")
        if backend not in BACKENDS:
            raise ValueError(f"Unknown backend: {backend}. Available backends: {', '.join(BACKENDS)}")
        if shots < 1:
            raise ValueError(f"shots must be at least 1, got: {shots}")
        self.n_qubits = n_qubits
        self.n_layers = n_layers
        self.backend = backend
        self.shots = shots
        self.weights = nn.Parameter(torch.empty(n_layers, n_qubits, 3).uniform_(0.0, 2 * math.pi))
        self._plan = _CircuitPlan(n_qubits, n_layers)

    @property
    def circuit(self) -> UnifiedCircuit:
        """The layer's circuit with symbolic angles x_q and w_l_q_k."""
        return self._plan.circuit

    def forward(self, inputs: torch.Tensor) -> torch.Tensor:
        inputs = torch.as_tensor(inputs)
        if inputs.dim() not in (1, 2) or inputs.shape[-1] != self.n_qubits:
            raise ValueError(
                f"inputs must have shape (batch, {self.n_qubits}) or ({self.n_qubits},), got {tuple(inputs.shape)}"
            )
        batch = inputs.reshape(-1, self.n_qubits).to(torch.float64)
        out = _LayerFunction.apply(batch, self.weights.to(torch.float64), self._plan)
        out = out.to(self.weights.dtype)
        return out[0] if inputs.dim() == 1 else out
