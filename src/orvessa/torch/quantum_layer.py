"""A variational circuit as a PyTorch module, differentiable in its inputs and weights.

Circuit on n qubits: RY(x_q) on qubit q for input feature q; then per layer l and qubit q the
rotations RZ(w[l, q, 0]), RY(w[l, q, 1]), RZ(w[l, q, 2]) in that order, followed by a CNOT ring
q -> q + 1 (mod n) (no CNOT on one qubit). Output column 3q, 3q + 1 and 3q + 2 hold <X_q>, <Y_q>
and <Z_q>. The "simulator" backend computes them exactly on the engine, in double precision, for
the whole batch in one call (in blocks of rows when their states would pass the engine's memory
budget); the backward pass is one adjoint sweep per sample (a vector-Jacobian product), so a
batch costs about three forward simulations whatever the number of weights. When
PyTorch asks for a graph of the gradient (second derivatives, gradient penalties), the backward pass
is the parameter shift written with differentiable runs of the layer, exact at every order, at
2·(inputs + weights) simulations per sample. The layer copies and pickles: its lowered circuit is
rebuilt from the sizes.
"""

from __future__ import annotations

import math
from typing import Any

import numpy as np
import torch
from torch import nn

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
        self.n_layers = n_layers
        self.paulis = ["I" * q + letter for q in range(n_qubits) for letter in "XYZ"]

    def __reduce__(self) -> tuple[Any, ...]:
        # The engine's lowered circuit does not pickle; copies and saved models rebuild it.
        return (_CircuitPlan, (self.n_inputs, self.n_layers))


class _LayerFunction(torch.autograd.Function):
    """Expectations for a table of parameter rows (inputs then weights, float64)."""

    @staticmethod
    def forward(ctx: Any, table: torch.Tensor, plan: _CircuitPlan) -> torch.Tensor:
        ctx.plan = plan
        ctx.save_for_backward(table)
        if table.shape[0] == 0:
            return table.new_zeros((0, len(plan.paulis)))
        rows = table.detach().cpu().numpy()
        # States in blocks within the engine's memory budget; each block's states go before the next.
        step = _engine.states_per_block(plan.lowered.n_qubits)
        values = np.concatenate(
            [
                _engine.pauli_expectations(
                    _engine.batch_states(plan.lowered, rows[i : i + step]), plan.paulis
                )
                for i in range(0, len(rows), step)
            ]
        )
        return torch.from_numpy(values).to(table.device)

    @staticmethod
    def backward(ctx: Any, grad_output: torch.Tensor) -> tuple[Any, ...]:
        plan: _CircuitPlan = ctx.plan
        (table,) = ctx.saved_tensors
        if torch.is_grad_enabled():  # a graph of the gradient is asked for
            return _shifted_vjp(table, grad_output, plan), None
        cotangents = grad_output.detach().cpu().numpy().astype(np.float64, copy=False)
        grads = _engine.adjoint_vjp(plan.lowered, table.detach().cpu().numpy(), plan.paulis, cotangents)
        return torch.from_numpy(grads).to(grad_output.device), None


def _shifted_vjp(table: torch.Tensor, grad_output: torch.Tensor, plan: _CircuitPlan) -> torch.Tensor:
    """sum_t grad_output[b, t] d<P_t>/d slot j, as differentiable runs of the layer: every slot is the
    angle of one uncontrolled RY or RZ, so d/dθ_j = (f(θ + π/2 e_j) - f(θ - π/2 e_j)) / 2 exactly."""
    rows, slots = table.shape
    steps = torch.eye(slots, dtype=table.dtype, device=table.device) * (math.pi / 2)
    shifted = torch.stack([table[:, None, :] + steps, table[:, None, :] - steps], dim=1)
    values = _LayerFunction.apply(shifted.reshape(-1, slots), plan).reshape(rows, 2, slots, -1)
    derivatives = (values[:, 0] - values[:, 1]) / 2
    return torch.einsum("bt,bjt->bj", grad_output.to(derivatives.dtype), derivatives)


class QuantumLayer(nn.Module):
    """`n_qubits` inputs (batch, n_qubits) or (n_qubits,) -> 3·n_qubits expectations; weights of
    shape (n_layers, n_qubits, 3), drawn uniformly from [0, 2π) with PyTorch's generator.

    Only the exact "simulator" backend exists; `shots` is kept for sampling backends and must be at
    least 1. `n_qubits` is at least 1; `n_layers` 0 is meaningful (the expectations of the input
    encoding alone, no weights). Computation runs in float64; the output has the weights'
    floating-point type.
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
        weights = self.weights.to(torch.float64).reshape(1, -1)
        table = torch.cat([batch, weights.expand(batch.shape[0], -1)], dim=1)
        out = _LayerFunction.apply(table, self._plan)
        out = out.to(self.weights.dtype)
        return out[0] if inputs.dim() == 1 else out
