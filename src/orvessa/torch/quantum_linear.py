"""A quantum stand-in for a linear layer: `QuantumLayer` with three outputs per qubit and an
optional trainable bias."""

from __future__ import annotations

import torch
from torch import nn

from orvessa._checks import checked
from orvessa.torch.quantum_layer import QuantumLayer

__all__ = ["QuantumLinear"]


class QuantumLinear(QuantumLayer):
    """`out_features` = 3·`n_qubits` outputs, plus a bias of that width when `bias` is true."""

    @checked(n_qubits=int, n_layers=int, bias=bool, backend=str, shots=int)
    def __init__(
        self,
        n_qubits: int,
        n_layers: int = 2,
        bias: bool = False,
        backend: str = "simulator",
        shots: int = 1024,
    ) -> None:
        super().__init__(n_qubits=n_qubits, n_layers=n_layers, backend=backend, shots=shots)
        self.use_bias = bias
        self.out_features = n_qubits * 3
        if self.use_bias:
            self.bias = nn.Parameter(torch.zeros(self.out_features), requires_grad=True)
        else:
            self.register_parameter("bias", None)

    def forward(self, inputs: torch.Tensor) -> torch.Tensor:
        output = super().forward(inputs)
        if self.use_bias:
            output = output + self.bias
        return output
