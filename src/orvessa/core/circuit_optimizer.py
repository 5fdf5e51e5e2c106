"""Strategy-based circuit optimizer for ``UnifiedCircuit``.

The passes are peephole rewrites over the gate list; every pass returns a new circuit that shares
the input's kept ``Gate`` objects and ``Parameter`` records and leaves the input unchanged. Loading
this module attaches ``optimize`` to ``UnifiedCircuit``.
"""

from __future__ import annotations

import heapq
import numbers
from collections.abc import Callable
from dataclasses import dataclass
from typing import Optional

from orvessa._checks import checked

from .unified_circuit import Gate, GateType, UnifiedCircuit, _controls_of, _qubits_of

__all__ = ["OptimizationMetrics", "CircuitOptimizer", "optimize"]

_SELF_INVERSE = frozenset({GateType.H, GateType.X, GateType.Y, GateType.Z, GateType.CNOT, GateType.SWAP})
_ROTATION_GATES = frozenset({GateType.RX, GateType.RY, GateType.RZ})
_Z_GATES = frozenset({GateType.Z, GateType.RZ, GateType.S, GateType.T})


@dataclass
class OptimizationMetrics:
    """Metrics for circuit optimization"""

    original_gate_count: int
    optimized_gate_count: int
    original_depth: int
    optimized_depth: int
    gates_removed: int
    gates_added: int

    @property
    def gate_reduction_percent(self) -> float:
        if self.original_gate_count == 0:
            return 0.0
        return 100 * (self.original_gate_count - self.optimized_gate_count) / self.original_gate_count

    @property
    def depth_reduction_percent(self) -> float:
        if self.original_depth == 0:
            return 0.0
        return 100 * (self.original_depth - self.optimized_depth) / self.original_depth

    def __repr__(self) -> str:
        return "\n".join(
            [
                "OptimizationMetrics(",
                f"  Gates: {self.original_gate_count} \u2192 {self.optimized_gate_count} "
                f"({self.gate_reduction_percent:.1f}% reduction)",
                f"  Depth: {self.original_depth} \u2192 {self.optimized_depth} "
                f"({self.depth_reduction_percent:.1f}% reduction)",
                f"  Changes: -{self.gates_removed} gates, +{self.gates_added} gates",
                ")",
            ]
        )


def _is_number(value: object) -> bool:
    return isinstance(value, numbers.Real)


def _same_controls(gate1: Gate, gate2: Gate) -> bool:
    """Whether two gates act under the same control qubits (none and [] alike, order aside)."""
    controls1, controls2 = gate1.controls, gate2.controls
    if controls1 is None and controls2 is None:
        return True
    return sorted(_controls_of(gate1)) == sorted(_controls_of(gate2))


class CircuitOptimizer:
    """Optimizes circuits by a named strategy:

    - "none": No optimization
    - "basic": Gate cancellation and simple reductions
    - "aggressive": Deep optimization with gate rewriting
    - "ionq_native": Optimize for IonQ native gates
    - "depth": Minimize circuit depth
    - "gate_count": Minimize number of gates
    - "auto": Automatically select based on backend
    """

    @checked(strategy=str, target_backend=(str, None))
    def __init__(self, strategy: str = "auto", target_backend: Optional[str] = None) -> None:
        self.strategy = strategy
        self.target_backend = target_backend
        self.metrics: Optional[OptimizationMetrics] = None

    def optimize(self, circuit: UnifiedCircuit) -> UnifiedCircuit:
        """A new, optimized circuit; the run's before-and-after figures replace ``metrics``."""
        original_gate_count = len(circuit.gates)
        original_depth = circuit.depth
        strategy = self._auto_select_strategy() if self.strategy == "auto" else self.strategy

        if strategy == "none":
            result = circuit.copy()
        elif strategy == "basic":
            result = self._basic_optimization(circuit)
        elif strategy == "aggressive":
            result = self._aggressive_optimization(circuit)
        elif strategy == "ionq_native":
            result = self._ionq_native_optimization(circuit)
        elif strategy == "depth":
            result = self._depth_optimization(circuit)
        elif strategy == "gate_count":
            result = self._gate_count_optimization(circuit)
        else:
            raise ValueError(f"Unknown optimization strategy: {strategy}")

        optimized_gate_count = len(result.gates)
        optimized_depth = result.depth
        self.metrics = OptimizationMetrics(
            original_gate_count,
            optimized_gate_count,
            original_depth,
            optimized_depth,
            max(original_gate_count - optimized_gate_count, 0),
            max(optimized_gate_count - original_gate_count, 0),
        )
        return result

    def get_metrics(self) -> Optional[OptimizationMetrics]:
        return self.metrics

    def _auto_select_strategy(self) -> str:
        if self.target_backend is None:
            return "basic"
        backend = self.target_backend.lower()
        if "ionq" in backend:
            return "ionq_native"
        if "simulator" in backend or "local" in backend:
            return "aggressive"
        return "basic"

    # Passes ------------------------------------------------------------------------------------

    def _basic_optimization(self, circuit: UnifiedCircuit) -> UnifiedCircuit:
        """One scan that cancels self-inverse pairs and merges rotation pairs of neighbours."""
        result = circuit._with_gates([])
        gates = list(circuit.gates)
        kept = result.gates
        count = len(gates)
        i = 0
        while i < count:
            current = gates[i]
            if i + 1 < count:
                following = gates[i + 1]
                if self._gates_cancel(current, following):
                    i += 2
                    continue
                merged = self._try_merge_rotations(current, following)
                if merged is not None:
                    kept.append(merged)
                    i += 2
                    continue
            kept.append(current)
            i += 1
        return result

    def _gates_cancel(self, gate1: Gate, gate2: Gate) -> bool:
        # Gates under different controls are different operations: X with control 1 then X is no identity.
        if gate1.targets != gate2.targets:
            return False
        if gate1.gate_type != gate2.gate_type or gate1.gate_type not in _SELF_INVERSE:
            return False
        return _same_controls(gate1, gate2)

    def _try_merge_rotations(self, gate1: Gate, gate2: Gate) -> Optional[Gate]:
        if gate1.gate_type != gate2.gate_type or gate1.targets != gate2.targets:
            return None
        if gate1.gate_type not in _ROTATION_GATES:
            return None
        if gate1.parameters is None or gate2.parameters is None:
            return None
        angle1 = gate1.parameters.get("angle")
        angle2 = gate2.parameters.get("angle")
        if not _is_number(angle1) or not _is_number(angle2):
            return None
        if not _same_controls(gate1, gate2):
            return None
        # Rotations about one axis under the same controls add up; the sum keeps those controls.
        controls = _controls_of(gate1)
        if controls:
            shared = gate1.controls if type(gate1.controls) is list else controls
            return Gate(gate1.gate_type, gate1.targets, shared, {"angle": angle1 + angle2})
        return Gate(gate_type=gate1.gate_type, targets=gate1.targets, parameters={"angle": angle1 + angle2})

    def _aggressive_optimization(self, circuit: UnifiedCircuit) -> UnifiedCircuit:
        result = self._basic_optimization(circuit)
        result = self._apply_gate_patterns(result)
        result = self._commute_gates(result)
        return CircuitOptimizer(strategy="basic").optimize(result)

    def _apply_gate_patterns(self, circuit: UnifiedCircuit) -> UnifiedCircuit:
        """H(t) CNOT(c, t) H(t) becomes CZ(c, t), for gates without controls only."""
        result = circuit._with_gates([])
        gates = list(circuit.gates)
        count = len(gates)
        i = 0
        while i < count:
            if i + 2 < count:
                first, middle, last = gates[i], gates[i + 1], gates[i + 2]
                if (
                    first.gate_type == GateType.H
                    and middle.gate_type == GateType.CNOT
                    and last.gate_type == GateType.H
                ):
                    target = middle.targets[1]
                    if (
                        first.targets == [target]
                        and last.targets == [target]
                        and not _controls_of(first)
                        and not _controls_of(middle)
                        and not _controls_of(last)
                    ):
                        result.add_gate(GateType.CZ, middle.targets)
                        i += 3
                        continue
            result.gates.append(gates[i])
            i += 1
        return result

    def _commute_gates(self, circuit: UnifiedCircuit) -> UnifiedCircuit:
        """Reorder gates, moving a gate only past gates it commutes with, so that gates on the same
        qubits meet and the next basic scan can cancel or merge them.

        The order is total: among the gates free to go next, the one on the lowest qubit goes first
        (ties by position). That is the fixed point of neighbour swaps of commuting gates that are
        out of this order, reached directly: every gate waits only for the earlier gates it does
        not commute with, so the pass ends on every input and keeps the order of a circuit in which
        no neighbours commute.
        """
        result = circuit._with_gates([])
        gates = list(circuit.gates)
        if type(self)._can_commute is not CircuitOptimizer._can_commute:
            # A subclass's own commutation rule is honoured by asking it about every pair.
            result.gates = _order_by_pairs(gates, self._can_commute)
            return result
        count = len(gates)
        successors: list[list[int]] = [[] for _ in range(count)]
        waiting = [0] * count
        # Heap keys pack (lowest qubit + 1, position) into one integer: cheaper to compare than tuples.
        keys = [0] * count
        shift = count.bit_length()
        # Per qubit: the current group of mutually commuting gates (diagonal gates on one qubit
        # set, or a single other gate) and the group before it, which its members wait for.
        groups: dict[int, tuple[object, list[int], list[int]]] = {}
        z_gates = _Z_GATES
        for position, gate in enumerate(gates):
            targets = gate.targets
            controls = gate.controls
            # An integer control (even 0) is an occupied qubit, as in ``_can_commute``.
            if (controls is None or controls == []) and len(targets) == 1:
                qubit = targets[0]
                keys[position] = ((qubit + 1) << shift) | position
                signature = qubit if gate.gate_type in z_gates else None
                group = groups.get(qubit)
                if group is None:
                    groups[qubit] = (signature, [position], [])
                    continue
                if signature is not None and group[0] == signature:
                    predecessors = group[2]
                    group[1].append(position)
                else:
                    predecessors = group[1]
                    groups[qubit] = (signature, [position], predecessors)
            else:
                qubits = frozenset(_qubits_of(gate))
                keys[position] = ((min(qubits, default=-1) + 1) << shift) | position
                signature = qubits if gate.gate_type in z_gates else None
                if len(qubits) == 1 and signature is not None:
                    signature = next(iter(qubits))  # same signature as the fast path above
                union: set[int] = set()
                for qubit in qubits:
                    group = groups.get(qubit)
                    if group is None:
                        groups[qubit] = (signature, [position], [])
                    elif signature is not None and group[0] == signature:
                        union.update(group[2])
                        group[1].append(position)
                    else:
                        union.update(group[1])
                        groups[qubit] = (signature, [position], group[1])
                predecessors = union
            waiting[position] = len(predecessors)
            for predecessor in predecessors:
                successors[predecessor].append(position)

        mask = (1 << shift) - 1
        ready = [keys[position] for position in range(count) if waiting[position] == 0]
        heapq.heapify(ready)
        ordered = []
        pop, push = heapq.heappop, heapq.heappush
        while ready:
            position = pop(ready) & mask
            ordered.append(gates[position])
            for successor in successors[position]:
                waiting[successor] -= 1
                if waiting[successor] == 0:
                    push(ready, keys[successor])
        result.gates = ordered
        return result

    def _can_commute(self, gate1: Gate, gate2: Gate) -> bool:
        qubits1 = set(_qubits_of(gate1))
        qubits2 = set(_qubits_of(gate2))
        if not qubits1 & qubits2:
            return True
        return qubits1 == qubits2 and gate1.gate_type in _Z_GATES and gate2.gate_type in _Z_GATES

    def _ionq_native_optimization(self, circuit: UnifiedCircuit) -> UnifiedCircuit:
        from .circuit_converters import decompose_to_native

        result = self._basic_optimization(circuit)
        # Run for its checks only: a gate the hardware form cannot take fails here. Rotation angles
        # may still be symbolic: they are bound before the circuit is converted and sent.
        decompose_to_native(result, symbolic_rotations=True)
        return result

    def _depth_optimization(self, circuit: UnifiedCircuit) -> UnifiedCircuit:
        return self._parallelize_gates(self._aggressive_optimization(circuit))

    def _parallelize_gates(self, circuit: UnifiedCircuit) -> UnifiedCircuit:
        result = circuit._with_gates([])
        result.gates = list(circuit.gates)
        return result

    def _gate_count_optimization(self, circuit: UnifiedCircuit) -> UnifiedCircuit:
        return self._aggressive_optimization(circuit)


def _order_by_pairs(gates: list[Gate], can_commute: Callable[[Gate, Gate], bool]) -> list[Gate]:
    """The same order as ``_commute_gates`` (lowest qubit first among the gates free to go next),
    with each gate waiting for every earlier gate that ``can_commute`` says it does not commute with.
    """
    count = len(gates)
    successors: list[list[int]] = [[] for _ in range(count)]
    waiting = [0] * count
    for later in range(count):
        for earlier in range(later):
            if not can_commute(gates[earlier], gates[later]):
                successors[earlier].append(later)
                waiting[later] += 1
    keys = [(min(_qubits_of(gate), default=-1), position) for position, gate in enumerate(gates)]
    ready = [keys[position] for position in range(count) if waiting[position] == 0]
    heapq.heapify(ready)
    ordered = []
    while ready:
        position = heapq.heappop(ready)[1]
        ordered.append(gates[position])
        for successor in successors[position]:
            waiting[successor] -= 1
            if waiting[successor] == 0:
                heapq.heappush(ready, keys[successor])
    return ordered


@checked(strategy=str, target_backend=(str, None))
def optimize(
    circuit: UnifiedCircuit, strategy: str = "auto", target_backend: Optional[str] = None
) -> tuple[UnifiedCircuit, Optional[OptimizationMetrics]]:
    """Optimize ``circuit`` with a fresh optimizer; returns the circuit and the run's metrics."""
    optimizer = CircuitOptimizer(strategy=strategy, target_backend=target_backend)
    optimized = optimizer.optimize(circuit)
    return optimized, optimizer.get_metrics()


def _add_optimize_method() -> None:
    @checked(strategy=str, target_backend=(str, None))
    def optimize_circuit(
        self: UnifiedCircuit, strategy: str = "auto", target_backend: Optional[str] = None
    ) -> UnifiedCircuit:
        """Optimize this circuit"""
        optimizer = CircuitOptimizer(strategy=strategy, target_backend=target_backend)
        return optimizer.optimize(self)

    UnifiedCircuit.optimize = optimize_circuit


_add_optimize_method()
