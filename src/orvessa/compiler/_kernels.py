"""Gate lists and device couplings as the arrays the engine's ``compile`` area reads."""

from __future__ import annotations

import itertools
import operator
from collections.abc import Iterable, Sequence
from typing import Any, Optional

import numpy as np

from orvessa import _engine
from orvessa.core.unified_circuit import _controls_of

from .topology import DeviceTopology

__all__ = ["GateArrays", "gate_arrays", "index_array", "coupling_graph"]

_EMPTY = np.zeros(0, dtype=np.int64)


def index_array(values: Iterable[Any]) -> np.ndarray:
    """Qubit numbers as int64; anything that is not an integer is refused (never truncated)."""
    items = values if type(values) is list else list(values)
    array = np.array(items)
    if array.dtype.kind in "iu" and array.ndim == 1:
        return array.astype(np.int64, copy=False)
    return np.fromiter(map(operator.index, items), dtype=np.int64, count=len(items))


def _offsets(rows: Sequence[Sequence[Any]]) -> np.ndarray:
    offsets = np.zeros(len(rows) + 1, dtype=np.int64)
    np.cumsum(np.fromiter(map(len, rows), dtype=np.int64, count=len(rows)), out=offsets[1:])
    return offsets


class GateArrays:
    """Targets and controls of a gate list in compressed rows (gate i owns its slice)."""

    def __init__(self, gates: Sequence[Any], with_controls: bool = True) -> None:
        target_rows = [gate.targets for gate in gates]
        self.target_offsets = _offsets(target_rows)
        self.targets = index_array(list(itertools.chain.from_iterable(target_rows)))
        control_fields = [gate.controls for gate in gates] if with_controls else []
        if control_fields.count(None) == len(control_fields):
            self.control_offsets = np.zeros(len(target_rows) + 1, dtype=np.int64)
            self.controls = _EMPTY
        else:
            control_rows = [
                () if field is None else _controls_of(gate) for gate, field in zip(gates, control_fields)
            ]
            self.control_offsets = _offsets(control_rows)
            self.controls = index_array(list(itertools.chain.from_iterable(control_rows)))

    def columns(self) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
        return self.target_offsets, self.targets, self.control_offsets, self.controls


def gate_arrays(gates: Sequence[Any], with_controls: bool = True) -> GateArrays:
    return GateArrays(gates, with_controls)


def coupling_graph(topology: Any) -> Optional[Any]:
    """The engine's copy of a plain ``DeviceTopology`` on qubits 0 .. n-1, or None.

    None when the engine cannot answer as the topology would: a subclass that answers
    ``is_connected`` or ``shortest_path`` itself, or a graph or coupling set naming other nodes.
    """
    if not isinstance(topology, DeviceTopology):
        return None
    kind = type(topology)
    if (
        kind.is_connected is not DeviceTopology.is_connected
        or kind.shortest_path is not DeviceTopology.shortest_path
    ):
        return None
    n = topology.n_qubits
    graph = topology.graph
    if type(n) is not int or n < 1 or graph.number_of_nodes() != n:
        return None
    adjacency = graph.adj
    try:
        rows = [list(adjacency[v]) for v in range(n)]
    except KeyError:
        return None
    pairs = list(itertools.chain.from_iterable(topology._bidirectional_edges))
    if not all(type(q) is int and 0 <= q < n for q in pairs):
        return None
    neighbors = list(itertools.chain.from_iterable(rows))
    if not all(type(q) is int for q in neighbors):
        return None
    return _engine.compile.CouplingGraph(
        n,
        _offsets(rows),
        np.asarray(neighbors, dtype=np.int64),
        np.asarray(pairs, dtype=np.int64),
    )
