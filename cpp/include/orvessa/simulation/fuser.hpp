#pragma once
// Turns a circuit with bound angles into kernel ops, fusing gates so that the state is swept
// fewer times and each sweep does more work per amplitude loaded.
//
// With fusion on:
// 1. Runs of uncontrolled one-qubit gates on a qubit become one 2x2 matrix, carried to the next
//    gate on more qubits that touches the qubit (or, at the end, into the last one).
// 2. Each gate on several qubits takes the matrices waiting on its qubits and becomes the
//    cheapest of: itself as a controlled kernel (the waiting matrices alone before it); a select
//    (a gate and the singly controlled gate after it, in one pass); one dense block on all its
//    qubits; or a diagonal when everything involved is diagonal.
// 3. Neighbouring blocks merge (past blocks they commute with) into dense blocks of
//    up to kMaxDenseQubits qubits, diagonals of up to kMaxDiagonalQubits, or one select, where
//    the cost model says the merged block is cheaper than its parts.
//
// The cost model prices one pass per amplitude, in units of a dense one-qubit pass: it grows
// with the dense block's width (2^k multiply-adds per amplitude), shrinks with each control
// above the vector lanes (the loop visits only where the controls are 1) and adds a little for
// targets within the lanes (they need lane permutations).

#include <span>
#include <vector>

#include "orvessa/simulation/circuit.hpp"
#include "orvessa/simulation/kernels.hpp"

namespace orvessa::simulation {

// Relative cost of one pass of the op over the state.
double fusion_cost(const KernelOp& op) noexcept;

// Steps 1 and 2 (each gate on one qubit folded away, each gate on several qubits realised);
// without fusion, every gate as its own kernel op.
std::vector<KernelOp> kernel_ops(const Circuit& circuit, std::span<const double> params, bool fuse);

// Step 3, which the block planner runs on each block's ops (so that merged blocks do not widen
// what the planner has to fit).
std::vector<KernelOp> merge_neighbours(std::vector<KernelOp> ops);

// Which later ops may move before ops left in place: past ops on other qubits, and diagonals
// past diagonals (all diagonal matrices commute).
class OrderGuard {
 public:
  bool may_move(const KernelOp& op) const noexcept {
    const Index mask = op.qubit_mask();
    const bool diagonal = op.kind == KernelKind::kDiagonal;
    return (mask & (diagonal ? held_ : held_ | held_diagonal_)) == 0;
  }
  // Records an op that keeps its place.
  void stays(const KernelOp& op) noexcept {
    (op.kind == KernelKind::kDiagonal ? held_diagonal_ : held_) |= op.qubit_mask();
  }
  // Qubits no later op can run on.
  Index blocked() const noexcept { return held_; }

 private:
  Index held_ = 0;
  Index held_diagonal_ = 0;
};

}  // namespace orvessa::simulation
