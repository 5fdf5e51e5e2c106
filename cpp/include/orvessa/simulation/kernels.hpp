#pragma once
// In-place gate kernels on one state buffer. A kernel op is a gate already reduced to a matrix
// and sorted by shape, so each shape runs its own loop: diagonal and anti-diagonal one-qubit
// gates touch each amplitude once without a full matrix product, swaps only move amplitudes, and
// controls restrict the loop to the indices where every control bit is 1.

#include <array>
#include <cstdint>
#include <vector>

#include "orvessa/common/types.hpp"
#include "orvessa/simulation/gate_matrices.hpp"

namespace orvessa::simulation {

enum class KernelKind : std::uint8_t {
  kDense1,         // any 2x2 matrix on targets[0]
  kDiagonal1,      // diag(m[0], m[3])
  kAntiDiagonal1,  // [[0, m[1]], [m[2], 0]]
  kSwap,           // exchange targets[0] and targets[1]
  kDense2,         // any 4x4 matrix on (targets[0], targets[1])
  kSelect1,        // 2x2 matrix m[0..3] where qubit `selector` is 0, m[4..7] where it is 1
};

struct KernelOp {
  KernelKind kind = KernelKind::kDense1;
  std::array<int, 2> targets{-1, -1};
  std::vector<int> controls;
  int selector = -1;  // kSelect1 only
  Matrix4 matrix{};   // one-qubit kinds use the first four entries, row-major 2x2

  int n_targets() const noexcept { return targets[1] < 0 ? 1 : 2; }
  // Bit mask of every qubit the op touches.
  Index qubit_mask() const noexcept;
};

// Sorts a one-qubit matrix into the cheapest kernel shape.
KernelOp one_qubit_op(int target, const Matrix2& m, std::vector<int> controls = {});
KernelOp two_qubit_op(int target0, int target1, const Matrix4& m, std::vector<int> controls = {});
KernelOp swap_op(int target0, int target1, std::vector<int> controls = {});
// when_zero on `target` where `selector` is 0 and when_one where it is 1, in one pass.
KernelOp select_op(int target, int selector, const Matrix2& when_zero, const Matrix2& when_one);

// Applies the op to the state in place. Qubits must lie inside the state (callers validate).
// Large states split the work over threads (common/parallel.hpp).
void apply_kernel(StateView state, const KernelOp& op);

}  // namespace orvessa::simulation
