#pragma once
// In-place gate kernels on one state buffer. A kernel op is a gate (or a fused block of gates)
// already reduced to the shape its loop needs:
// - dense: a 2^k x 2^k matrix on k = 1..kMaxDenseQubits targets; control qubits restrict the
//   loop to the indices where every control is 1;
// - select: a dense matrix on the targets chosen by the value of one selector qubit, so a gate
//   and the controlled gate after it cost one pass;
// - diagonal: one phase per setting of up to kMaxDiagonalQubits qubits (controls folded in);
// - swap and flip: amplitude moves only (SWAP, and X under controls as in CNOT or Toffoli).
//
// Targets are kept ascending; bit i of a matrix row or column index is the i-th target.
// PreparedKernel turns an op into its loop once (the variant for this CPU, the coefficients laid
// out for its vector width), so plans applied to many blocks or states prepare each op once.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "orvessa/common/aligned.hpp"
#include "orvessa/common/types.hpp"
#include "orvessa/simulation/gate_matrices.hpp"

namespace orvessa::simulation {

inline constexpr int kMaxDenseQubits = 4;
inline constexpr int kMaxDiagonalQubits = 10;

enum class KernelKind : std::uint8_t { kDense, kSelect, kDiagonal, kSwap, kFlip };

struct KernelOp {
  KernelKind kind = KernelKind::kDense;
  std::vector<int> targets;  // ascending
  std::vector<int> controls;
  int selector = -1;  // kSelect only
  // kDense: dim x dim row-major (dim = 2^targets); kSelect: the matrix where the selector is 0,
  // then the one where it is 1; kDiagonal: dim entries; kSwap, kFlip: empty.
  std::vector<Complex> matrix;

  // Bit mask of every qubit the op touches.
  Index qubit_mask() const noexcept;
};

// One-qubit matrix on `target`, as a dense op (or the flip of X).
KernelOp one_qubit_op(int target, const Matrix2& m, std::vector<int> controls = {});
// Two-qubit matrix whose index bit 0 is target0 and bit 1 is target1 (in any order).
KernelOp two_qubit_op(int target0, int target1, const Matrix4& m, std::vector<int> controls = {});
KernelOp swap_op(int target0, int target1, std::vector<int> controls = {});
// when_zero on `target` where `selector` is 0 and when_one where it is 1, in one pass.
KernelOp select_op(int target, int selector, const Matrix2& when_zero, const Matrix2& when_one);
// Dense op on ascending targets (matrix bit i is targets[i]).
KernelOp dense_op(std::vector<int> targets, std::vector<Complex> matrix,
                  std::vector<int> controls = {});
// Diagonal op on ascending qubits (entry bit i is qubits[i]).
KernelOp diagonal_op(std::vector<int> qubits, std::vector<Complex> entries);

namespace detail {

struct KernelSet;

// What a prepared op's loop reads. The loop runs over groups: one group per setting of the
// qubits neither in `positions` nor within the vector lanes, with zero bits inserted at
// `positions` (ascending) and control_bits set.
struct KernelArgs {
  std::array<int, 64> positions{};
  int n_positions = 0;
  Index control_bits = 0;
  Index selector_bit = 0;  // a selector above the lanes: the group runs once at 0, once at 1
  int high = 0;            // targets above the lanes (diagonal: its qubits above the lanes)
  int low = 0;             // targets within the lanes
  std::array<Index, 2> move_bits{};  // swap: the two targets; flip: the target
  const Index* offsets = nullptr;    // state offset of every setting of the targets above lanes
  const double* coeffs = nullptr;
  const std::int64_t* shuffles = nullptr;  // per lane-XOR pattern: vector element sources
};

}  // namespace detail

// Vector instruction set of the kernels this CPU runs: "avx512", "avx2" or "plain".
const char* kernel_isa() noexcept;

class PreparedKernel {
 public:
  // The best variant this CPU supports for a state of n_qubits qubits. The op's qubits must lie
  // inside that state (callers validate).
  PreparedKernel(const KernelOp& op, int n_qubits);
  PreparedKernel(const KernelOp& op, const detail::KernelSet& variant);
  PreparedKernel(const PreparedKernel& other);
  PreparedKernel& operator=(const PreparedKernel& other);
  PreparedKernel(PreparedKernel&& other) noexcept;
  PreparedKernel& operator=(PreparedKernel&& other) noexcept;

  // Applies the op in place to a state of at least the qubits it was prepared for; large
  // states split the work over threads (common/parallel.hpp).
  void apply(StateView state) const;

 private:
  // Tables of small ops (most of them) live inside the object: no allocation per op.
  static constexpr std::size_t kInlineCoefficients = 256;
  static constexpr std::size_t kInlineOffsets = 16;

  double* coefficients(std::size_t count);
  Index* offsets(std::size_t count);
  void point_args() noexcept;

  KernelKind kind_;
  const detail::KernelSet* variant_;
  detail::KernelArgs args_;
  std::size_t n_coefficients_ = 0;
  std::size_t n_offsets_ = 0;
  alignas(64) std::array<double, kInlineCoefficients> inline_coefficients_;
  std::array<Index, kInlineOffsets> inline_offsets_;
  std::array<std::int64_t, 32> shuffles_;
  AlignedVector<double> heap_coefficients_;
  std::vector<Index> heap_offsets_;
};

// Applies the op to the state in place (prepares it first).
void apply_kernel(StateView state, const KernelOp& op);

}  // namespace orvessa::simulation
