"""Compilation of a circuit onto a device: placement, SWAP routing, decomposition, optimization.

The engine does the counting, placement bookkeeping, routing and depth over integer arrays; this
module builds the ``Gate`` objects from what it returns, so derived gates share the input gates'
``parameters`` maps. A topology subclass that answers ``is_connected`` or ``shortest_path`` itself
is asked gate by gate instead, and every stage is called through the compiler, so an override of a
stage takes effect.

Routing follows one rule and looks no further ahead than the current gate: the first qubit of a
coupled pair walks along a shortest path to its partner. A coupled pair is a gate's two targets,
or one target with one control (control first); gates on three or more qubits are mapped but not
routed.
"""

from __future__ import annotations

import logging
import numbers
from dataclasses import dataclass
from typing import Any, Optional

import numpy as np

from orvessa import _engine
from orvessa._checks import as_int, checked
from orvessa.core import Gate, GateType, UnifiedCircuit

from ._kernels import GateArrays, coupling_graph, gate_arrays, index_array
from .gate_decomposition import GateDecomposer
from .topology import DeviceTopology, create_topology

__all__ = ["CompilationResult", "CircuitCompiler", "compile_circuit"]

logger = logging.getLogger(__name__)


@dataclass
class CompilationResult:
    """Result from circuit compilation."""

    compiled_circuit: UnifiedCircuit
    initial_mapping: dict[int, int]
    final_mapping: dict[int, int]
    swap_count: int
    original_depth: int
    compiled_depth: int
    gate_count_original: int
    gate_count_compiled: int
    metadata: dict[str, Any]


def _check_edges(topology: Any) -> None:
    """Refuse a coupling that names a qubit the device does not have."""
    n = topology.n_qubits
    for edge in getattr(topology, "edges", ()):
        for qubit in edge:
            if not isinstance(qubit, numbers.Integral) or not 0 <= qubit < n:
                raise ValueError(
                    f"Topology edge {edge!r} names qubit {qubit!r}; the device's qubits are 0 to {n - 1}"
                )


class CircuitCompiler:
    """Compiles circuits for one device topology with one decomposer.

    Every optimization level above 0 runs the circuit model's basic optimizer, so levels 1, 2 and 3
    compile alike and differ only in the level recorded; 0 and below skip it.
    """

    @checked(optimization_level=int, native_gates=(set, None))
    def __init__(
        self, topology: DeviceTopology, native_gates: Optional[set] = None, optimization_level: int = 2
    ) -> None:
        self.topology = topology
        self.decomposer = GateDecomposer(native_gates)
        self.optimization_level = optimization_level
        # The input's gate arrays while a compile runs: its stages all read the same gate list.
        self._input_arrays: Optional[tuple[list, GateArrays]] = None

    def compile(self, circuit: UnifiedCircuit) -> CompilationResult:
        circuit_qubits = circuit.n_qubits
        device_qubits = self.topology.n_qubits
        if circuit_qubits > device_qubits:
            raise ValueError(f"Circuit has {circuit_qubits} qubits but device only has {device_qubits}")
        _check_edges(self.topology)
        logger.info(f"Compiling circuit with {len(circuit.gates)} gates")

        self._input_arrays = (circuit.gates, gate_arrays(circuit.gates))
        try:
            initial_mapping = self._initial_placement(circuit)
            logger.debug(f"Initial placement: {initial_mapping}")
            routed, final_mapping, swap_count = self._route_circuit(circuit, initial_mapping)
            logger.info(f"Routing added {swap_count} SWAP gates")

            decomposed = self.decomposer.decompose(routed)
            if self.optimization_level > 0:
                from orvessa.core import CircuitOptimizer

                compiled = CircuitOptimizer().optimize(decomposed)
            else:
                compiled = decomposed

            original_depth = self._calculate_depth(circuit)
            compiled_depth = self._calculate_depth(compiled)
        finally:
            self._input_arrays = None
        return CompilationResult(
            compiled_circuit=compiled,
            initial_mapping=initial_mapping,
            final_mapping=final_mapping,
            swap_count=swap_count,
            original_depth=original_depth,
            compiled_depth=compiled_depth,
            gate_count_original=len(circuit.gates),
            gate_count_compiled=len(compiled.gates),
            metadata={"topology": self.topology.name, "optimization_level": self.optimization_level},
        )

    def _initial_placement(self, circuit: UnifiedCircuit) -> dict[int, int]:
        """Logical to physical: the most coupled pair on physical 0 and its first free partner, then
        every other logical qubit, in increasing order, on the lowest free physical qubit."""
        arrays = self._arrays_of(circuit.gates)
        mapping: dict[int, int] = {}
        used: set[int] = set()
        top = _engine.compile.top_interaction(*arrays.columns())
        if top is not None:
            low, high = top
            mapping[low] = 0
            used.add(0)
            partner = self._find_connected_qubit(0, used)
            mapping[high] = partner
            used.add(partner)
        logical, physical = _engine.compile.fill_placement(
            as_int(circuit.n_qubits, "n_qubits"),
            as_int(self.topology.n_qubits, "n_qubits"),
            index_array(mapping),
            index_array(used),
        )
        mapping.update(zip(logical.tolist(), physical.tolist()))
        return mapping

    def _arrays_of(self, gates: list, with_controls: bool = True) -> GateArrays:
        memo = getattr(self, "_input_arrays", None)
        if memo is not None and memo[0] is gates:
            return memo[1]
        return gate_arrays(gates, with_controls)

    @checked(qubit=int, used=set)
    def _find_connected_qubit(self, qubit: int, used: set) -> int:
        """The first neighbour of ``qubit`` not in ``used``, else the lowest free qubit, else qubit + 1."""
        for neighbor in self.topology.get_neighbors(qubit):
            if neighbor not in used:
                return as_int(neighbor, "qubit")
        for candidate in range(self.topology.n_qubits):
            if candidate not in used:
                return candidate
        return qubit + 1

    @checked(initial_mapping=dict)
    def _route_circuit(
        self, circuit: UnifiedCircuit, initial_mapping: dict
    ) -> tuple[UnifiedCircuit, dict[int, int], int]:
        """(routed circuit on the device's qubits, final mapping, SWAP count)."""
        topology = self.topology
        gates = circuit.gates
        arrays = self._arrays_of(gates)
        logical = index_array(initial_mapping)
        physical = index_array(initial_mapping.values())
        graph = coupling_graph(topology)
        if graph is not None and (
            physical.size == 0 or (physical.min() >= 0 and physical.max() < graph.n_qubits)
        ):
            sources, qubits, final, swap_count = _engine.compile.route(
                *arrays.columns(), logical, physical, graph
            )
        else:
            sources, qubits, final, swap_count = _engine.compile.route_on(
                *arrays.columns(), logical, physical, topology
            )
        routed = circuit._with_gates(_derived_gates(gates, arrays, sources, qubits), topology.n_qubits)
        routed._depth = _model_depth(arrays, sources, qubits, routed.n_qubits)
        final_mapping = dict(zip(initial_mapping, final.tolist()))
        return routed, final_mapping, int(swap_count)

    def _calculate_depth(self, circuit: UnifiedCircuit) -> int:
        """Layers of the circuit, counting targets only (controls neither delay nor are delayed)."""
        gates = circuit.gates
        if not gates:
            return 0
        arrays = self._arrays_of(gates, with_controls=False)
        return int(
            _engine.compile.circuit_depth(
                arrays.target_offsets, arrays.targets, as_int(circuit.n_qubits, "n_qubits")
            )
        )


def _model_depth(arrays: Any, sources: np.ndarray, qubits: np.ndarray, n_qubits: int) -> Optional[int]:
    """The circuit model's depth of the routed gates (controls occupy their qubits too), primed
    into its cache so the optimizer need not walk the gates for it; none when the engine cannot
    tell (a gate on no qubits, a qubit off the device), and the model then finds its own answer."""
    n_targets = np.diff(arrays.target_offsets)
    n_controls = np.diff(arrays.control_offsets)
    derived = sources >= 0
    widths = np.full(len(sources), 2, dtype=np.int64)
    widths[derived] = n_targets[sources[derived]] + n_controls[sources[derived]]
    offsets = np.zeros(len(sources) + 1, dtype=np.int64)
    np.cumsum(widths, out=offsets[1:])
    try:
        return int(_engine.compile.circuit_depth(offsets, qubits, n_qubits))
    except (ValueError, IndexError):
        return None


def _derived_gates(gates: list, arrays: Any, sources: np.ndarray, qubits: np.ndarray) -> list[Gate]:
    """The routed gate list: new gates of the input's kinds, parameter maps (shared) and names on
    the physical qubits the engine chose, and the SWAPs it inserted.

    A plain input gate's kind and target count were checked when it was made and the count is
    unchanged, so its copy skips the constructor's checks (this loop runs once per output gate);
    SWAPs are valid by construction. Any other gate goes through the constructor.
    """
    qubit_list = qubits.tolist()
    n_targets = np.diff(arrays.target_offsets).tolist()
    n_controls = np.diff(arrays.control_offsets).tolist()
    out: list[Gate] = []
    append = out.append
    new = object.__new__
    swap = GateType.SWAP
    position = 0
    for source in sources.tolist():
        gate = new(Gate)
        if source < 0:
            end = position + 2
            gate.gate_type = swap
            gate.targets = qubit_list[position:end]
            gate.controls = gate.parameters = gate.name = None
            append(gate)
            position = end
            continue
        original = gates[source]
        end = position + n_targets[source]
        controls = original.controls
        if controls is not None:
            stop = end + n_controls[source]
            controls = qubit_list[end:stop]
        else:
            stop = end
        kind = original.gate_type
        if type(original) is Gate and type(kind) is GateType:
            gate.gate_type = kind
            gate.targets = qubit_list[position:end]
            gate.controls = controls
            gate.parameters = original.parameters
            gate.name = original.name
        else:
            gate = Gate(
                kind,
                targets=qubit_list[position:end],
                controls=controls,
                parameters=original.parameters,
                name=original.name,
            )
        append(gate)
        position = stop
    return out


@checked(optimization_level=int, topology_type=str, native_gates=(set, None))
def compile_circuit(
    circuit: UnifiedCircuit,
    topology: Optional[DeviceTopology] = None,
    topology_type: str = "all_to_all",
    native_gates: Optional[set] = None,
    optimization_level: int = 2,
) -> CompilationResult:
    """Compiles ``circuit`` onto ``topology``, or onto a topology of ``topology_type`` made with the
    circuit's qubit count."""
    if topology is None:
        topology = create_topology(topology_type, n_qubits=circuit.n_qubits)
    compiler = CircuitCompiler(topology, native_gates, optimization_level)
    return compiler.compile(circuit)
