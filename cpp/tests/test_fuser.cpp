/*
 * Tests the gate fuser. Circuits shaped to reach each fused kernel kind run through apply_circuit
 * at several block sizes and must match a dense reference. The kinds and widths of kernels in
 * make_plan's stages are collected to show every kind came up. circuit_unitary and batch_states
 * must also match the reference, and fusion_cost must let merge_neighbours merge only where one
 * pass is cheaper.
 */
#include <gtest/gtest.h>

#include <numbers>
#include <random>
#include <set>
#include <utility>

#include "orvessa/simulation/batch.hpp"
#include "orvessa/simulation/block_plan.hpp"
#include "orvessa/simulation/fuser.hpp"
#include "orvessa/simulation/simulator.hpp"
#include "orvessa/simulation/unitary.hpp"
#include "reference.hpp"

namespace orvessa::simulation {
namespace {

using testing::max_difference;
using testing::reference_state;

// Targets, controls and angle in that order, with controls and angle defaulting to none and zero.
Op gate(OpCode code, std::vector<int> targets, std::vector<int> controls = {}, double angle = 0.0) {
  return Op{code, std::move(targets), std::move(controls), angle, -1};
}

// Circuits shaped to reach every way the fuser realises and merges gates: one-qubit runs folded
// into two-qubit gates (dense and select), diagonal ladders, gates piling up on a few qubits
// (dense blocks of three and four qubits), moves and many controls.
std::vector<std::pair<const char*, Circuit>> shaped_circuits(int n, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> angle(-3.0, 3.0);
  const OpCode rotations[] = {OpCode::kRX, OpCode::kRY, OpCode::kRZ};
  std::vector<std::pair<const char*, Circuit>> out;

  // Three layers of RX, RY and RZ on every qubit, each followed by a ladder of X on q + 1
  // controlled by q.
  Circuit layered(n);
  for (int layer = 0; layer < 3; ++layer) {
    for (int q = 0; q < n; ++q) {
      for (OpCode r : rotations) layered.add(gate(r, {q}, {}, angle(rng)));
    }
    for (int q = 0; q + 1 < n; ++q) layered.add(gate(OpCode::kX, {q + 1}, {q}));
  }
  out.emplace_back("layered", layered);

  Circuit pairs(n);
  for (int layer = 0; layer < 4; ++layer) {
    // Each layer pairs qubits in a fresh random order, then places disjoint controlled-X gates on
    // those pairs.
    std::vector<int> order(static_cast<std::size_t>(n));
    for (int q = 0; q < n; ++q) order[static_cast<std::size_t>(q)] = q;
    std::shuffle(order.begin(), order.end(), rng);
    for (int q = 0; q < n; ++q) pairs.add(gate(rotations[rng() % 3], {q}, {}, angle(rng)));
    for (int k = 0; k + 1 < n; k += 2) {
      pairs.add(gate(OpCode::kX, {order[static_cast<std::size_t>(k + 1)]},
                     {order[static_cast<std::size_t>(k)]}));
    }
  }
  out.emplace_back("pairs", pairs);

  Circuit fourier(n);
  for (int q = 0; q < n; ++q) {
    fourier.add(gate(OpCode::kH, {q}));
    for (int c = q + 1; c < n; ++c) {
      // Controlled RZ by pi / 2^(c - q): pi/2 for neighbours, pi/4 two apart; all are diagonal.
      fourier.add(gate(OpCode::kRZ, {q}, {c}, std::numbers::pi / (1 << (c - q))));
    }
  }
  // Swaps reverse the qubit order at the end.
  for (int q = 0; q < n / 2; ++q) fourier.add(gate(OpCode::kSwap, {q, n - 1 - q}));
  out.emplace_back("fourier", fourier);

  Circuit piled(n);
  // With n = 9 these are qubits 1, 2, 7 and 8, and every gate of this circuit touches only them.
  const std::vector<int> few = {1, 2, n - 2, n - 1};
  for (int k = 0; k < 24; ++k) {
    std::vector<int> chosen = few;
    std::shuffle(chosen.begin(), chosen.end(), rng);
    // Cycles through an MS on two qubits, a GPI2, a singly controlled RY and a doubly controlled
    // Y.
    switch (k % 4) {
      case 0:
        piled.add(gate(OpCode::kMS, {chosen[0], chosen[1]}, {}, angle(rng)));
        break;
      case 1:
        piled.add(gate(OpCode::kGPI2, {chosen[0]}, {}, angle(rng)));
        break;
      case 2:
        piled.add(gate(OpCode::kRY, {chosen[0]}, {chosen[1]}, angle(rng)));
        break;
      default:
        piled.add(gate(OpCode::kY, {chosen[0]}, {chosen[1], chosen[2]}));
    }
  }
  out.emplace_back("piled", piled);

  Circuit mixed(n);
  for (int q = 0; q < n; ++q) mixed.add(gate(OpCode::kH, {q}));
  // Gates with up to three controls, a controlled swap and controlled phases.
  mixed.add(gate(OpCode::kX, {n - 1}, {0, 1, 2}));
  mixed.add(gate(OpCode::kSwap, {1, n - 2}, {0}));
  mixed.add(gate(OpCode::kT, {3}));
  mixed.add(gate(OpCode::kSdg, {n - 1}));
  mixed.add(gate(OpCode::kPhase, {2}, {n - 1}, angle(rng)));
  mixed.add(gate(OpCode::kGPI, {n - 1}, {1, 2, 3}, angle(rng)));
  mixed.add(gate(OpCode::kZ, {0}, {n - 1}));
  mixed.add(gate(OpCode::kS, {n - 1}));
  mixed.add(gate(OpCode::kTdg, {0}));
  out.emplace_back("mixed", mixed);
  return out;
}

TEST(Fuser, EveryFusedPathMatchesTheDenseReference) {
  std::mt19937_64 rng(21);
  const int n = 9;
  std::set<std::pair<KernelKind, std::size_t>> kinds;
  for (const auto& [name, circuit] : shaped_circuits(n, rng)) {
    const auto start = testing::random_state(n, rng);
    const auto expected = reference_state(circuit, {}, start);
    for (int block_qubits : {0, 3, 4, 6, 8}) {
      std::vector<Complex> state = start;
      apply_circuit({state.data(), n}, circuit, {}, {true, block_qubits});
      ASSERT_LT(max_difference(state.data(), expected), 1e-12) << name << " block " << block_qubits;
      // Rebuilds the plan at the same block size to record each stage's kernel kind and target
      // count.
      for (const Stage& stage : make_plan(kernel_ops(circuit, {}, true), n, block_qubits)) {
        for (const KernelOp& op : stage.ops) kinds.emplace(op.kind, op.targets.size());
      }
    }
  }
  // Every shape the fuser can produce came up, so none of the checks above was vacuous.
  for (std::size_t k = 1; k <= kMaxDenseQubits; ++k) {
    EXPECT_TRUE(kinds.count({KernelKind::kDense, k})) << "dense on " << k << " qubits";
  }
  EXPECT_TRUE(kinds.count({KernelKind::kSelect, 1}));
  EXPECT_TRUE(kinds.count({KernelKind::kFlip, 1}));
  EXPECT_TRUE(kinds.count({KernelKind::kSwap, 2}));
  bool wide_diagonal = false;
  // At least one diagonal kernel must span three or more targets.
  for (const auto& [kind, k] : kinds) wide_diagonal |= kind == KernelKind::kDiagonal && k >= 3;
  EXPECT_TRUE(wide_diagonal);
}

TEST(Fuser, UnitaryAndBatchesRunTheFusedPlan) {
  std::mt19937_64 rng(22);
  const int n = 5;
  for (const auto& [name, circuit] : shaped_circuits(n, rng)) {
    const StateVector u = circuit_unitary(circuit, {});
    const Index dim = Index{1} << n;
    for (Index j = 0; j < dim; ++j) {
      std::vector<Complex> basis(dim);
      basis[j] = 1.0;
      // The block at j * dim must equal the circuit applied to basis state j.
      ASSERT_LT(max_difference(u.data() + j * dim, reference_state(circuit, {}, basis)), 1e-12)
          << name;
    }
  }
  // A parameterised layered circuit, one row per parameter vector.
  Circuit circuit(n);
  // The last field alternates 0 and 1 across qubits, and RZ below takes the opposite value, so
  // both values of each row are used.
  for (int q = 0; q < n; ++q) circuit.add(Op{OpCode::kRY, {q}, {}, 0.0, q % 2});
  for (int q = 0; q + 1 < n; ++q) circuit.add(gate(OpCode::kX, {q + 1}, {q}));
  for (int q = 0; q < n; ++q) circuit.add(Op{OpCode::kRZ, {q}, {}, 0.0, 1 - q % 2});
  const std::vector<double> params = {0.4, -1.1, 2.0, 0.3};
  // Two rows of two values, flattened: row 0 is {0.4, -1.1} and row 1 is {2.0, 0.3}.
  const StateVector rows = batch_states(circuit, params, 2, 2);
  for (Index row = 0; row < 2; ++row) {
    const std::vector<double> p(params.begin() + 2 * row, params.begin() + 2 * row + 2);
    const auto expected = reference_state(circuit, p, testing::zero_state(n));
    // Row r starts at r * 2^n, that is r * 32 for five qubits.
    ASSERT_LT(max_difference(rows.data() + row * (Index{1} << n), expected), 1e-12);
  }
}

TEST(Fuser, CostModelPrefersFewerWiderPassesOnlyWhenCheaper) {
  // Two dense one-qubit passes cost more than one dense pass on both qubits ...
  const Matrix2 h = single_qubit_matrix(OpCode::kH, 0.0);
  const KernelOp a = one_qubit_op(3, h), b = one_qubit_op(5, h);
  // Two one-qubit H ops on qubits 3 and 5 merge into one op on both.
  const auto merged = merge_neighbours({a, b});
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].targets, (std::vector<int>{3, 5}));
  EXPECT_LT(fusion_cost(merged[0]), fusion_cost(a) + fusion_cost(b));
  // ... while two dense two-qubit blocks sharing one qubit stay apart, and a controlled gate
  // keeps its controls rather than growing into a wide dense block.
  std::vector<Complex> m4(16);
  // m4 is i times the 4 by 4 identity: entries 0, 5, 10 and 15.
  for (int i = 0; i < 4; ++i) m4[static_cast<std::size_t>(5 * i)] = Complex{0.0, 1.0};
  // Merging blocks on {2, 4} and {4, 6} would give a three-qubit block, which is not cheaper, so
  // both stay.
  EXPECT_EQ(merge_neighbours({dense_op({2, 4}, m4), dense_op({4, 6}, m4)}).size(), 2u);
  // A one-qubit op under three controls costs less than a dense op on the same four qubits.
  EXPECT_LT(fusion_cost(one_qubit_op(4, h, {5, 6, 7})), fusion_cost(dense_op({4, 5, 6, 7}, {})));
}

}  // namespace
}  // namespace orvessa::simulation
