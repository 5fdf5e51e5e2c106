import math

import networkx as nx
import pytest

from orvessa.compiler.topology import (
    GOOGLE_SYCAMORE,
    IBM_BROOKLYN,
    RIGETTI_ASPEN,
    DeviceTopology,
    create_topology,
)


@pytest.mark.parametrize(
    "kind, n, kwargs, name, edges",
    [
        ("linear", 5, {}, "linear_5", [(0, 1), (1, 2), (2, 3), (3, 4)]),
        ("linear", 4.9, {}, "linear_4", [(0, 1), (1, 2), (2, 3)]),
        ("linear", 1, {}, "linear_1", []),
        ("ring", 5, {}, "ring_5", [(0, 1), (1, 2), (2, 3), (3, 4), (4, 0)]),
        ("ring", 2, {}, "ring_2", [(0, 1), (1, 0)]),
        ("grid", 5, {"rows": 2, "cols": 2}, "grid_2x2", [(0, 1), (2, 3), (0, 2), (1, 3)]),
        ("grid", None, {"rows": 1, "cols": 3}, "grid_1x3", [(0, 1), (1, 2)]),
        ("heavy_hex", 5, {}, "heavy_hex_5", [(0, 1), (1, 2), (2, 3), (3, 4)]),
        ("heavy_hex", 4, {}, "heavy_hex_4", [(0, 1), (1, 2), (2, 3)]),
        ("all_to_all", 4, {}, "all_to_all_4", [(0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3)]),
        ("custom", 3, {"edges": [(0, 2)], "name": "ignored"}, "custom", [(0, 2)]),
    ],
)
def test_kinds(kind, n, kwargs, name, edges):
    topology = create_topology(kind, n, **kwargs)
    assert (topology.name, topology.edges) == (name, edges)
    assert topology.to_dict() == {"n_qubits": topology.n_qubits, "edges": edges, "name": name}


def test_grid_of_three_by_three():
    grid = create_topology("grid", rows=3, cols=3)
    assert grid.n_qubits == 9 and grid.name == "grid_3x3"
    assert grid.edges == [
        (0, 1),
        (1, 2),
        (3, 4),
        (4, 5),
        (6, 7),
        (7, 8),
        (0, 3),
        (1, 4),
        (2, 5),
        (3, 6),
        (4, 7),
        (5, 8),
    ]
    assert grid.get_neighbors(4) == [3, 5, 1, 7] and grid.degree(4) == 4 and grid.distance(0, 8) == 4


@pytest.mark.parametrize(
    "kind, n, kwargs, message",
    [
        ("linear", None, {}, "linear topology requires n_qubits"),
        ("ring", None, {}, "ring topology requires n_qubits"),
        ("grid", 9, {"cols": 3}, "grid topology requires rows and cols"),
        ("heavy_hex", None, {}, "heavy_hex topology requires n_qubits"),
        ("all_to_all", None, {}, "all_to_all topology requires n_qubits"),
        ("custom", 3, {}, "custom topology requires n_qubits and edges"),
        ("Grid", 3, {}, "Unknown topology type: Grid"),
    ],
)
def test_factory_refusals(kind, n, kwargs, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        create_topology(kind, n, **kwargs)


def test_factory_argument_kinds():
    with pytest.raises(TypeError, match=r"Argument 'n_qubits' has incorrect type \(expected int, got str\)"):
        create_topology("linear", "4")
    with pytest.raises(
        TypeError, match=r"Argument 'topology_type' has incorrect type \(expected str, got NoneType\)"
    ):
        create_topology(None, 4)


def test_queries_on_chains_and_rings():
    line = create_topology("linear", 5)
    assert line.distance(0, 4) == 4 and line.diameter() == 4 and line.shortest_path(0, 3) == [0, 1, 2, 3]
    assert line.is_connected(1, 2) and line.is_connected(2, 1) and not line.is_connected(0, 2)
    single = create_topology("linear", 1)
    assert single.is_fully_connected() and single.diameter() == 0
    with pytest.raises(nx.NetworkXPointlessConcept):
        create_topology("linear", 0).is_fully_connected()
    ring = create_topology("ring", 5)
    assert ring.get_neighbors(0) == [1, 4] and ring.diameter() == 2
    loop = create_topology("ring", 1)
    assert loop.is_connected(0, 0) and loop.get_neighbors(0) == [0] and loop.degree(0) == 2
    assert create_topology("ring", 2).degree(0) == 1
    assert create_topology("all_to_all", 4).get_neighbors(2) == [0, 1, 3]
    assert create_topology("all_to_all", 4).diameter() == 1
    assert create_topology("ring", 3).to_dict() == {
        "n_qubits": 3,
        "edges": [(0, 1), (1, 2), (2, 0)],
        "name": "ring_3",
    }
    assert line.shortest_path(2.7, 2) == [2] and line.distance(2, 2) == 0
    with pytest.raises(TypeError, match="Argument 'qubit1' has incorrect type"):
        line.distance("0", 1)


def test_presets_are_disconnected_placeholders():
    with pytest.raises(ValueError, match="^No path between qubits 0 and 5$"):
        IBM_BROOKLYN.shortest_path(0, 5)
    assert IBM_BROOKLYN.distance(0, 5) == math.inf and IBM_BROOKLYN.shortest_path(0, 4) == [0, 1, 2, 3, 4]
    assert not IBM_BROOKLYN.is_connected(4, 5)
    assert all(p.diameter() == math.inf for p in (IBM_BROOKLYN, GOOGLE_SYCAMORE, RIGETTI_ASPEN))
    assert RIGETTI_ASPEN.get_neighbors(0) == [1, 7] and RIGETTI_ASPEN.distance(0, 4) == 4
    assert GOOGLE_SYCAMORE.get_neighbors(1) == [0, 2, 6] and GOOGLE_SYCAMORE.degree(1) == 3


def test_records_and_missing_nodes():
    odd = DeviceTopology(4, [(0, 7)])
    assert sorted(odd.graph.nodes) == [0, 1, 2, 3, 7] and not odd.is_fully_connected()
    assert not odd.is_connected(5, 99)
    for query in (lambda: odd.get_neighbors(99), lambda: odd.degree(99)):
        with pytest.raises((nx.NetworkXError, KeyError)):
            query()
    with pytest.raises(nx.NodeNotFound):
        odd.shortest_path(0, 99)
    with pytest.raises(nx.NodeNotFound):
        odd.distance(0, 99)
    edges = [(0, 1)]
    record = DeviceTopology(2, edges, "pair")
    assert record.edges is edges and record == DeviceTopology(2, [(0, 1)], "pair")
    assert repr(record) == "DeviceTopology(n_qubits=2, edges=[(0, 1)], name='pair')"
    edges.append((1, 0))
    assert record.graph.number_of_edges() == 1
    with pytest.raises(TypeError):
        hash(record)
    with pytest.raises((TypeError, ValueError)):
        DeviceTopology(3, [(0, 1, 2)])
