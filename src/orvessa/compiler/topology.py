"""Device topologies: which pairs of physical qubits can take part in a two-qubit gate.

The coupling graph is a ``networkx.Graph``; path, distance, connectivity and diameter queries go to
NetworkX on every call and its errors pass out unchanged (a missing node, the null graph).
"""

from __future__ import annotations

import logging
from dataclasses import dataclass
from typing import Any, Optional

import networkx as nx

from orvessa._checks import checked

__all__ = [
    "DeviceTopology",
    "create_topology",
    "IBM_BROOKLYN",
    "GOOGLE_SYCAMORE",
    "RIGETTI_ASPEN",
]

logger = logging.getLogger(__name__)


@dataclass
class DeviceTopology:
    """Physical qubits 0 .. n_qubits-1 and their undirected couplings.

    ``graph`` and ``_bidirectional_edges`` are made once, from the fields as they stand at
    creation; ``edges`` is held as passed (its order fixes the neighbour order).
    """

    n_qubits: int
    edges: list[tuple[int, int]]
    name: Optional[str] = None

    def __post_init__(self) -> None:
        self.graph = nx.Graph()
        self.graph.add_nodes_from(range(self.n_qubits))
        self.graph.add_edges_from(self.edges)
        # Both orientations, so the adjacency test is one lookup with no ordering of the pair.
        self._bidirectional_edges: set[tuple[Any, Any]] = set()
        for q1, q2 in self.edges:
            self._bidirectional_edges.add((q1, q2))
            self._bidirectional_edges.add((q2, q1))

    @checked(qubit1=int, qubit2=int)
    def is_connected(self, qubit1: int, qubit2: int) -> bool:
        return (qubit1, qubit2) in self._bidirectional_edges

    @checked(qubit=int)
    def get_neighbors(self, qubit: int) -> list[int]:
        """Neighbours in the order the edges first joined them to ``qubit``."""
        return list(self.graph.neighbors(qubit))

    @checked(qubit1=int, qubit2=int)
    def shortest_path(self, qubit1: int, qubit2: int) -> list[int]:
        try:
            return nx.shortest_path(self.graph, qubit1, qubit2)
        except nx.NetworkXNoPath:
            raise ValueError(f"No path between qubits {qubit1} and {qubit2}") from None

    @checked(qubit1=int, qubit2=int)
    def distance(self, qubit1: int, qubit2: int) -> float:
        """Edges on a shortest path; positive infinity when none joins the two."""
        try:
            return nx.shortest_path_length(self.graph, qubit1, qubit2)
        except nx.NetworkXNoPath:
            return float("inf")

    def is_fully_connected(self) -> bool:
        """Whether every node reaches every other (isolated qubits count as nodes)."""
        return nx.is_connected(self.graph)

    def diameter(self) -> float:
        if not self.is_fully_connected():
            return float("inf")
        return nx.diameter(self.graph)

    @checked(qubit=int)
    def degree(self, qubit: int) -> int:
        return self.graph.degree[qubit]

    def to_dict(self) -> dict[str, Any]:
        return {"n_qubits": self.n_qubits, "edges": self.edges, "name": self.name}


def _linear_edges(n: int) -> list[tuple[int, int]]:
    return [(i, i + 1) for i in range(n - 1)]


@checked(n_qubits=(int, None), topology_type=str)
def create_topology(topology_type: str, n_qubits: Optional[int] = None, **kwargs: Any) -> DeviceTopology:
    """A topology of one kind: "linear", "ring", "grid" (``rows``, ``cols``), "heavy_hex",
    "all_to_all" or "custom" (``edges``)."""
    if topology_type == "linear":
        if n_qubits is None:
            raise ValueError("linear topology requires n_qubits")
        return DeviceTopology(n_qubits=n_qubits, edges=_linear_edges(n_qubits), name=f"linear_{n_qubits}")
    if topology_type == "ring":
        if n_qubits is None:
            raise ValueError("ring topology requires n_qubits")
        edges = [(i, (i + 1) % n_qubits) for i in range(n_qubits)]
        return DeviceTopology(n_qubits=n_qubits, edges=edges, name=f"ring_{n_qubits}")
    if topology_type == "grid":
        rows, cols = kwargs.get("rows"), kwargs.get("cols")
        if rows is None or cols is None:
            raise ValueError("grid topology requires rows and cols")
        edges = [(r * cols + c, r * cols + c + 1) for r in range(rows) for c in range(cols - 1)]
        edges += [(r * cols + c, (r + 1) * cols + c) for r in range(rows - 1) for c in range(cols)]
        return DeviceTopology(n_qubits=int(rows * cols), edges=edges, name=f"grid_{rows}x{cols}")
    if topology_type == "heavy_hex":
        if n_qubits is None:
            raise ValueError("heavy_hex topology requires n_qubits")
        # Placeholder layout: the pairs of the linear chain, in its order.
        edges = []
        for i in range(0, n_qubits - 1, 2):
            edges.append((i, i + 1))
            if i + 2 < n_qubits:
                edges.append((i + 1, i + 2))
        return DeviceTopology(n_qubits=n_qubits, edges=edges, name=f"heavy_hex_{n_qubits}")
    if topology_type == "all_to_all":
        if n_qubits is None:
            raise ValueError("all_to_all topology requires n_qubits")
        edges = [(i, j) for i in range(n_qubits) for j in range(i + 1, n_qubits)]
        return DeviceTopology(n_qubits=n_qubits, edges=edges, name=f"all_to_all_{n_qubits}")
    if topology_type == "custom":
        edges = kwargs.get("edges")
        if n_qubits is None or edges is None:
            raise ValueError("custom topology requires n_qubits and edges")
        return DeviceTopology(n_qubits=n_qubits, edges=edges, name="custom")
    raise ValueError(f"Unknown topology type: {topology_type}")


# Placeholder presets: only qubits 0-9 are coupled, the rest are isolated, so none is connected.
IBM_BROOKLYN = DeviceTopology(
    n_qubits=65,
    edges=[(0, 1), (1, 2), (2, 3), (3, 4), (5, 6), (6, 7), (7, 8), (8, 9)],
    name="ibm_brooklyn",
)
GOOGLE_SYCAMORE = DeviceTopology(
    n_qubits=54,
    edges=[(0, 1), (1, 2), (2, 3), (0, 5), (1, 6), (2, 7), (3, 8)],
    name="google_sycamore",
)
RIGETTI_ASPEN = DeviceTopology(
    n_qubits=32,
    edges=[(0, 1), (1, 2), (2, 3), (3, 4), (0, 7), (4, 5), (5, 6), (6, 7)],
    name="rigetti_aspen",
)
