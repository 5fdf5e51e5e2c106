"""Circuits whose JSON text is pinned: every kind, controls, names, symbolic and bound parameters,
NumPy scalars, unusual numbers and text that needs escaping, and metadata."""

import math

import numpy as np

from orvessa.core import GateType, UnifiedCircuit
from orvessa.core.unified_circuit import Parameter


def pinned_circuit() -> UnifiedCircuit:
    circuit = UnifiedCircuit(5)
    circuit.add_gate(GateType.H, 0, name="hadamard")
    circuit.add_gate("X", [1], controls=0)
    circuit.add_gate(GateType.Y, [np.int64(2)])
    circuit.add_gate(GateType.Z, 3, controls=[])
    circuit.add_gate(GateType.S, 4, name='quote " and \\ back\tslash\x01')
    circuit.add_gate(GateType.T, 0, name="\u03b8-gate \u2603 \U0001f600")
    circuit.add_gate(GateType.RX, 1, parameters={"angle": 0.1})
    circuit.add_gate(GateType.RY, 2, parameters={"angle": "theta"})
    circuit.add_gate(GateType.RZ, 3, parameters={"angle": Parameter("bound", 0.75, False)})
    circuit.add_gate(GateType.RX, 4, controls=[0, 1], parameters={"angle": "phi"})
    circuit.add_gate(GateType.CNOT, [0, 1], controls=[2])
    circuit.add_gate(GateType.CZ, [1, 2])
    circuit.add_gate(GateType.SWAP, [3, 4], name="swap")
    circuit.add_gate(GateType.GPI, 0, parameters={"phi": np.float64(0.3)})
    circuit.add_gate(GateType.GPI2, 1, parameters={"phi": np.float32(0.1)})
    circuit.add_gate(GateType.MS, [2, 3], parameters={"angle": np.int64(7)})
    circuit.add_gate(GateType.MS, [0, 4])
    circuit.add_gate(GateType.CCX, [0, 1, 2], controls=[3], name="toffoli")
    circuit.add_gate(GateType.CSWAP, [4, 0, 1])
    numbers = [math.nan, math.inf, -math.inf, -0.0, 1e16, 1e-07, 123456789.0, 2.5e-300, 3, True, 2**70]
    for position, value in enumerate(numbers):
        circuit.add_gate(GateType.RY, position % 5, parameters={"angle": value})
    circuit.add_gate(GateType.RZ, 0, parameters={"angle": "\u03c6_unicode", "extra": 1.5})
    circuit.add_gate(GateType.RX, 2, parameters={})
    circuit = circuit.bind_parameters({"phi": np.float64(0.5), "unused": 1.0})
    circuit._metadata = {
        "author": "\u00e9",
        "shots": 10,
        "nested": {"list": [1, 2.5, None, True, "x"], "empty": {}, "none": []},
        "ratio": np.float64(0.5),
    }
    return circuit
