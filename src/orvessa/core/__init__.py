"""Circuit model: ``UnifiedCircuit`` with its gate records, converters and optimizer.

Loading the package loads the converter and optimizer modules, which attach ``to_cirq``,
``to_qiskit``, ``to_ionq_native``, ``from_cirq``, ``from_qiskit`` and ``optimize`` to
``UnifiedCircuit`` wherever the class is imported from.
"""

from . import circuit_converters as circuit_converters
from .circuit_optimizer import CircuitOptimizer
from .unified_circuit import Gate, GateType, Parameter, UnifiedCircuit

__all__ = ["UnifiedCircuit", "Gate", "GateType", "Parameter", "CircuitOptimizer"]
