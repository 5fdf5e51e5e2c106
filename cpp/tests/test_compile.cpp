/*
 * Tests the compile stage: shortest paths and coupling checks on CouplingGraph, placement's
 * busiest pair and filling of free qubits, routing that inserts swaps along paths, depth counting
 * and GateTable's offset checks. Gates builds gate lists in the offset-array form a GateTable
 * reads. graph_of builds adjacency from an edge list in insertion order, so the expected paths
 * follow that neighbour order.
 */
#include <gtest/gtest.h>

#include <vector>

#include "orvessa/compile/coupling.hpp"
#include "orvessa/compile/depth.hpp"
#include "orvessa/compile/gate_table.hpp"
#include "orvessa/compile/placement.hpp"
#include "orvessa/compile/routing.hpp"

namespace orvessa::compile {
namespace {

using Qubits = std::vector<Qubit>;

// Gates as (targets, controls); owns the arrays a GateTable views.
struct Gates {
  // Both offset arrays start at 0; gate g's targets are targets[target_offsets[g] ..
  // target_offsets[g + 1]), and its controls likewise.
  std::vector<std::int64_t> target_offsets{0}, control_offsets{0};
  Qubits targets, controls;

  // Returns *this so calls chain, one gate per call.
  Gates& add(const Qubits& t, const Qubits& c = {}) {
    targets.insert(targets.end(), t.begin(), t.end());
    controls.insert(controls.end(), c.begin(), c.end());
    target_offsets.push_back(static_cast<std::int64_t>(targets.size()));
    control_offsets.push_back(static_cast<std::int64_t>(controls.size()));
    return *this;
  }
  GateTable table() const { return {target_offsets, targets, control_offsets, controls}; }
};

// Adjacency lists in edge-insertion order, as a graph library builds them from an edge list.
CouplingGraph graph_of(std::int64_t n, const std::vector<std::pair<Qubit, Qubit>>& edges) {
  std::vector<Qubits> adjacency(static_cast<std::size_t>(n));
  Qubits pairs;
  for (const auto& [a, b] : edges) {
    auto& la = adjacency[static_cast<std::size_t>(a)];
    // Duplicate edges are dropped, and the a != b check below keeps a self loop from listing the
    // qubit twice.
    if (std::find(la.begin(), la.end(), b) == la.end()) la.push_back(b);
    auto& lb = adjacency[static_cast<std::size_t>(b)];
    if (a != b && std::find(lb.begin(), lb.end(), a) == lb.end()) lb.push_back(a);
    // Every edge goes into pairs in both directions, duplicates included.
    pairs.insert(pairs.end(), {a, b, b, a});
  }
  std::vector<std::int64_t> offsets{0};
  Qubits flat;
  for (const auto& list : adjacency) {
    flat.insert(flat.end(), list.begin(), list.end());
    offsets.push_back(static_cast<std::int64_t>(flat.size()));
  }
  // offsets has n + 1 entries; qubit i's neighbours are flat[offsets[i] .. offsets[i + 1]).
  return {n, offsets, flat, pairs};
}

CouplingGraph line(std::int64_t n) {
  std::vector<std::pair<Qubit, Qubit>> edges;
  // A line of n qubits: edges (0, 1), (1, 2) and so on up to (n - 2, n - 1).
  for (Qubit i = 0; i + 1 < n; ++i) edges.emplace_back(i, i + 1);
  return graph_of(n, edges);
}

TEST(CouplingGraph, PicksTheSamePathAsTheBidirectionalSearchOfNetworkX) {
  // Two 4-cycles joined at 0 and 4; from 2 to 6 both ways round the first cycle are as short.
  const auto g =
      graph_of(8, {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {0, 4}, {4, 5}, {5, 6}, {6, 7}, {7, 4}});
  // Qubit 2's neighbours are [1, 3] in insertion order, so of the two equally short routes to 0
  // the path goes through 1.
  EXPECT_EQ(g.shortest_path(2, 6), (Qubits{2, 1, 0, 4, 5, 6}));
  EXPECT_EQ(g.shortest_path(3, 3), (Qubits{3}));
  EXPECT_EQ(g.shortest_path(0, 1), (Qubits{0, 1}));
  EXPECT_TRUE(g.is_coupled(3, 0));
  EXPECT_TRUE(g.is_coupled(0, 3));
  EXPECT_FALSE(g.is_coupled(0, 2));
  // A qubit outside the graph gives false rather than an exception.
  EXPECT_FALSE(g.is_coupled(0, 99));
}

TEST(CouplingGraph, RefusesMissingPathsAndQubits) {
  const auto g = graph_of(4, {{0, 1}, {2, 3}});
  try {
    // Qubits 0 and 3 lie in different components.
    g.shortest_path(0, 3);
    FAIL() << "no path expected";
  } catch (const NoPathError& e) {
    EXPECT_STREQ(e.what(), "No path between qubits 0 and 3");
  }
  // Qubit 4 is outside a four-qubit graph, so this is out_of_range rather than NoPathError.
  EXPECT_THROW(g.shortest_path(0, 4), std::out_of_range);
  const std::vector<std::int64_t> offsets{0, 1, 1};
  const Qubits bad{5};
  // A neighbour 5 on a two-qubit graph is refused at construction.
  EXPECT_THROW(CouplingGraph(2, offsets, bad, {}), std::invalid_argument);
}

TEST(Placement, TopPairCountsEitherOrderAndKeepsTheEarliestOfEqualCounts) {
  Gates busy;
  // (1, 2) and (2, 1) count as one pair, seen twice against once for (0, 1).
  busy.add({1, 2}).add({2, 1}).add({0, 1});
  EXPECT_EQ(top_interaction(busy.table()), (std::pair<Qubit, Qubit>{1, 2}));
  Gates tie;
  tie.add({3, 4}).add({0, 1});
  EXPECT_EQ(top_interaction(tie.table()), (std::pair<Qubit, Qubit>{3, 4}));
  Gates controlled;  // one target under one control couples them; wider gates couple nothing
  // The two single-control gates couple (0, 2) twice and the two-target gate couples (0, 1) once,
  // so (0, 2) wins.
  controlled.add({0}, {2}).add({2}, {0}).add({0, 1}).add({0, 1, 2}).add({1}, {0, 2});
  EXPECT_EQ(top_interaction(controlled.table()), (std::pair<Qubit, Qubit>{0, 2}));
  Gates single;
  single.add({0}).add({1});
  // With no two-qubit interaction there is no top pair.
  EXPECT_FALSE(top_interaction(single.table()).has_value());
}

TEST(Placement, FillsTheLowestFreeQubitsAndStopsWhenTheDeviceIsFull) {
  const Qubits placed{1, 2}, used{0, 1};
  const auto filled = fill_placement(4, 4, placed, used);
  // The unplaced qubits 0 and 3 take the lowest free qubits 2 and 3, in order.
  EXPECT_EQ(filled, (std::vector<std::pair<Qubit, Qubit>>{{0, 2}, {3, 3}}));
  EXPECT_EQ(fill_placement(3, 1, {}, Qubits{0}).size(), 0u);
}

TEST(Routing, MovesTheFirstQubitAlongThePathAndKeepsTheSwaps) {
  auto device = line(3);
  Gates gates;
  gates.add({1, 2}).add({2, 1}).add({0, 1});
  // logical[i] sits on physical[i]: logical 1 on 0, 2 on 1 and 0 on 2.
  const Qubits logical{1, 2, 0}, physical{0, 1, 2};
  const Routing r = route(gates.table(), logical, physical, device);
  // Each output gate names its input gate, or kInsertedSwap; gate 2 acts on physical 2 and 0,
  // which a line does not couple, so one swap precedes it.
  EXPECT_EQ(r.sources, (std::vector<std::int64_t>{0, 1, kInsertedSwap, 2}));
  // Two qubits per output gate: (0, 1), (1, 0), the swap (2, 1) moving logical 0 onto 1, then gate
  // 2 on (1, 0).
  EXPECT_EQ(r.qubits, (Qubits{0, 1, 1, 0, 2, 1, 1, 0}));
  // Listed in the order of the logical input, so logical 0 ends on physical 1.
  EXPECT_EQ(r.final_physical, (Qubits{0, 2, 1}));
  EXPECT_EQ(r.swap_count, 1);
}

TEST(Routing, PassesThroughEmptyQubitsAndRoutesAControlBeforeItsTarget) {
  auto device = line(4);
  Gates gates;
  gates.add({0, 1});
  const Qubits logical{0, 1}, physical{0, 3};
  const Routing r = route(gates.table(), logical, physical, device);
  // Logical 0 walks 0 to 1 to 2 through the empty middle qubits with two swaps, then the gate runs
  // on (2, 3).
  EXPECT_EQ(r.qubits, (Qubits{0, 1, 1, 2, 2, 3}));
  EXPECT_EQ(r.final_physical, (Qubits{2, 3}));
  EXPECT_EQ(r.swap_count, 2);

  Gates controlled;  // X on 1 under control 0: the control walks, the output keeps targets first
  controlled.add({1}, {0}).add({0, 1, 2}, {3});
  const Qubits keys{0, 1, 2, 3}, places{0, 2, 3, 1};
  const Routing c = route(controlled.table(), keys, places, device);
  EXPECT_EQ(c.sources, (std::vector<std::int64_t>{kInsertedSwap, 0, 1}));
  // Swap (0, 1) brings logical 0 beside its target on 2; gate 0 runs on (2, 1), targets first;
  // gate 1 runs unchanged with targets 1, 2, 3 and control 0.
  EXPECT_EQ(c.qubits, (Qubits{0, 1, 2, 1, 1, 2, 3, 0}));
  EXPECT_EQ(c.final_physical, (Qubits{1, 2, 3, 0}));
}

TEST(Routing, ReportsUnplacedQubitsAndMissingPaths) {
  auto device = graph_of(4, {{0, 1}, {2, 3}});
  Gates gates;
  // The second gate names logical 5, which has no placement.
  gates.add({0}).add({5, 0});
  const Qubits logical{0, 1}, physical{0, 2};
  try {
    route(gates.table(), logical, physical, device);
    FAIL() << "unplaced qubit expected";
  } catch (const UnplacedQubitError& e) {
    EXPECT_EQ(e.logical(), 5);
  }
  Gates far;
  far.add({0, 1});
  // Logical 0 and 1 sit on 0 and 2, which lie in different components.
  EXPECT_THROW(route(far.table(), logical, physical, device), NoPathError);
}

TEST(Depth, CountsTargetsOnly) {
  Gates gates;
  gates.add({0}).add({0, 1}).add({1}).add({2}, {1});
  // Qubit 0 takes layers 1 and 2, then {1} is layer 3; the controlled gate counts only its target
  // 2, at layer 1, so the depth is 3, not 4.
  EXPECT_EQ(circuit_depth(gates.table(), 3), 3);
  EXPECT_EQ(circuit_depth(Gates{}.table(), 3), 0);
  Gates wide;
  wide.add({3});
  EXPECT_THROW(circuit_depth(wide.table(), 3), std::out_of_range);
  Gates negative;
  negative.add({-1});
  EXPECT_THROW(circuit_depth(negative.table(), 3), std::out_of_range);
  Gates none;
  // A gate with no targets is refused.
  none.add({});
  EXPECT_THROW(circuit_depth(none.table(), 3), std::invalid_argument);
}

TEST(GateTable, RefusesOffsetsThatDoNotMatch) {
  const std::vector<std::int64_t> two{0, 1, 2}, one{0, 0};
  const Qubits qubits{0, 1};
  // Target offsets describe two gates while control offsets describe one.
  EXPECT_THROW(GateTable(two, qubits, one, {}), std::invalid_argument);
  const std::vector<std::int64_t> short_end{0, 1};
  // Offsets end at 1 while two qubits are given.
  EXPECT_THROW(GateTable(short_end, qubits, std::vector<std::int64_t>{0, 0}, {}),
               std::invalid_argument);
}

}  // namespace
}  // namespace orvessa::compile
