"""Patterns for putting quantum circuits into classical machine-learning workflows.

A hybrid model chains an optional classical preprocessing stage, a quantum stage and an optional
classical postprocessing stage; the wrappers turn a caller's functions into named stages. The
stages are the caller's callables: this module runs no circuit itself.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any, Optional

import numpy as np

from .._checks import checked
from ..core import UnifiedCircuit

__all__ = [
    "QuantumClassicalHybrid",
    "QuantumPreprocessor",
    "QuantumLayer",
    "ClassicalPostprocessor",
    "create_hybrid_model",
]


class QuantumClassicalHybrid:
    """preprocessor (optional) -> quantum component -> postprocessor (optional)."""

    def __init__(
        self,
        quantum_component: Callable[[Any], Any],
        classical_preprocessor: Optional[Callable[[Any], Any]] = None,
        classical_postprocessor: Optional[Callable[[Any], Any]] = None,
    ) -> None:
        self.quantum_component = quantum_component
        self.classical_preprocessor = classical_preprocessor
        self.classical_postprocessor = classical_postprocessor

    def forward(self, x: Any) -> Any:
        if self.classical_preprocessor is not None:
            x = self.classical_preprocessor(x)
        output = self.quantum_component(x)
        if self.classical_postprocessor is not None:
            output = self.classical_postprocessor(output)
        return output

    def __call__(self, x: Any) -> Any:
        return self.forward(x)


class QuantumPreprocessor:
    """Classical data to an encoding circuit."""

    @checked(n_qubits=int)
    def __init__(self, encoding_circuit: Callable[[np.ndarray], UnifiedCircuit], n_qubits: int) -> None:
        self.encoding_circuit = encoding_circuit
        self.n_qubits = n_qubits

    def encode(self, data: Any) -> UnifiedCircuit:
        return self.encoding_circuit(data)

    def __call__(self, data: Any) -> UnifiedCircuit:
        return self.encode(data)


class QuantumLayer:
    """A parameterised circuit builder with its own parameters, started at 0.1 * N(0, 1) draws."""

    @checked(n_qubits=int, n_parameters=int)
    def __init__(
        self,
        circuit_builder: Callable[[Any, np.ndarray], UnifiedCircuit],
        n_qubits: int,
        n_parameters: int,
    ) -> None:
        self.circuit_builder = circuit_builder
        self.n_qubits = n_qubits
        self.n_parameters = n_parameters
        self.parameters = np.random.randn(n_parameters) * 0.1

    def forward(self, x: Any) -> UnifiedCircuit:
        """The builder's circuit for ``x`` and the layer's own parameter array (not a copy)."""
        return self.circuit_builder(x, self.parameters)

    def update_parameters(self, new_parameters: Any) -> None:
        count = len(new_parameters)
        if count != self.n_parameters:
            raise ValueError(f"Expected {self.n_parameters} parameters, got {count}")
        self.parameters = np.array(new_parameters, copy=True)

    def get_parameters(self) -> np.ndarray:
        return self.parameters.copy()

    def __call__(self, x: Any) -> UnifiedCircuit:
        return self.forward(x)


class ClassicalPostprocessor:
    """Classical processing of quantum results."""

    def __init__(self, processing_function: Callable[[Any], Any]) -> None:
        self.processing_function = processing_function

    def process(self, quantum_output: Any) -> Any:
        return self.processing_function(quantum_output)

    def __call__(self, quantum_output: Any) -> Any:
        return self.process(quantum_output)


def create_hybrid_model(
    quantum_circuit: Callable[[Any], Any],
    preprocessing: Optional[Callable[[Any], Any]] = None,
    postprocessing: Optional[Callable[[Any], Any]] = None,
) -> QuantumClassicalHybrid:
    return QuantumClassicalHybrid(
        quantum_component=quantum_circuit,
        classical_preprocessor=preprocessing,
        classical_postprocessor=postprocessing,
    )
