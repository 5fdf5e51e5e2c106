/*
 * Turns a gate description (KernelOp) into a PreparedKernel that applies it to a state vector with
 * a loop set chosen for the state. The factory functions build KernelOps. The PreparedKernel
 * constructor splits the op's qubits into those inside one vector register and those above it. Low
 * qubits become per-lane coefficients and shuffle patterns; high qubits become positions and
 * offset tables, all laid out in the CR/CI form the loops read. apply() splits the groups with
 * parallel_for and calls the chosen loop. KernelArgs points into the kernel's own buffers, so
 * every construction, copy and move re-points it.
 */
#include "orvessa/simulation/kernels.hpp"

#include <algorithm>
#include <bit>
#include <stdexcept>
#include <string>

#include "kernel_set.hpp"
#include "orvessa/common/parallel.hpp"

namespace orvessa::simulation {
namespace {

using detail::KernelArgs;
using detail::KernelSet;

// Bits of `value` at the listed positions, packed (bit i of the result is positions[i]).
Index extract_bits(Index value, std::span<const int> positions) noexcept {
  // Example: value 0b1010 with positions {1, 3} has both bits set, so the result is 0b11.
  Index out = 0;
  for (std::size_t i = 0; i < positions.size(); ++i) out |= (value >> positions[i] & 1) << i;
  return out;
}

// The inverse: bit i of `packed` placed at positions[i].
Index deposit_bits(Index packed, std::span<const int> positions) noexcept {
  // Example: packed 0b11 with positions {1, 3} gives 0b1010, undoing extract_bits.
  Index out = 0;
  for (std::size_t i = 0; i < positions.size(); ++i) out |= (packed >> i & 1) << positions[i];
  return out;
}

void check_dense(const KernelOp& op) {
  // A select op carries two dim x dim matrices back to back, so one target needs 8 entries against
  // a dense op's 4. A k outside [1, kMaxDenseQubits] throws, since the loop table has no entry for
  // it.
  const std::size_t k = op.targets.size();
  const std::size_t dim = std::size_t{1} << k;
  const std::size_t matrices = op.kind == KernelKind::kSelect ? 2 : 1;
  if (k < 1 || k > static_cast<std::size_t>(kMaxDenseQubits) ||
      op.matrix.size() != matrices * dim * dim) {
    throw std::invalid_argument("dense kernel op on " + std::to_string(k) + " targets with " +
                                std::to_string(op.matrix.size()) + " matrix entries");
  }
  // A negative selector means none, as qubit_mask also treats it.
  if (op.kind == KernelKind::kSelect && op.selector < 0) {
    throw std::invalid_argument("select kernel op without a selector qubit");
  }
}

// A short list of qubits without heap allocation (ops are prepared by the thousand).
struct QubitList {
  std::array<int, 64> items{};
  int count = 0;

  void push(int q) {
    // Throws on the 65th qubit instead of writing past the fixed array.
    if (count == static_cast<int>(items.size())) {
      throw std::invalid_argument("kernel op on more than 64 qubits");
    }
    items[static_cast<std::size_t>(count++)] = q;
  }
  std::span<const int> view() const { return {items.data(), static_cast<std::size_t>(count)}; }
};

// The CR and CI registers (see kernel_loops.hpp) of a coefficient given lane by lane.
void put_lanes(double* real, double* imag, int lanes, auto&& coefficient_of_lane) {
  // Per lane, the CR register gets (re, re) and the CI register gets (-im, im). real and imag each
  // point at 2 * lanes doubles.
  for (int lane = 0; lane < lanes; ++lane) {
    const Complex c = coefficient_of_lane(lane);
    real[2 * lane] = real[2 * lane + 1] = c.real();
    imag[2 * lane] = -c.imag();
    imag[2 * lane + 1] = c.imag();
  }
}

}  // namespace

Index KernelOp::qubit_mask() const noexcept {
  // Every qubit the op touches: its targets, its controls and, when set, the selector.
  Index mask = 0;
  for (int q : targets) mask |= Index{1} << q;
  for (int q : controls) mask |= Index{1} << q;
  if (selector >= 0) mask |= Index{1} << selector;
  return mask;
}

KernelOp one_qubit_op(int target, const Matrix2& m, std::vector<int> controls) {
  KernelOp op;
  op.targets = {target};
  op.controls = std::move(controls);
  // Only an exact X matrix becomes a flip, which the move loop runs as a register exchange with no
  // arithmetic. Anything else, even X up to rounding, stays dense.
  if (m[0] == 0.0 && m[3] == 0.0 && m[1] == 1.0 && m[2] == 1.0) {
    op.kind = KernelKind::kFlip;
    return op;
  }
  op.kind = KernelKind::kDense;
  op.matrix.assign(m.begin(), m.end());
  return op;
}

KernelOp two_qubit_op(int target0, int target1, const Matrix4& m, std::vector<int> controls) {
  KernelOp op;
  op.kind = KernelKind::kDense;
  op.controls = std::move(controls);
  op.matrix.assign(m.begin(), m.end());
  // Matrix index bit 0 belongs to the first target, and targets are stored ascending.
  if (target0 < target1) {
    op.targets = {target0, target1};
  } else {
    // Swap the roles of the index bits so that bit 0 is the lower target.
    op.targets = {target1, target0};
    // flip swaps the two index bits: 1 (01) and 2 (10) trade places while 0 and 3 stay. The matrix
    // is thus re-indexed as if the targets came in the other order.
    const auto flip = [](int i) { return (i >> 1 & 1) | (i & 1) << 1; };
    for (int r = 0; r < 4; ++r) {
      for (int c = 0; c < 4; ++c)
        op.matrix[static_cast<std::size_t>(4 * r + c)] = m[4 * flip(r) + flip(c)];
    }
  }
  return op;
}

KernelOp swap_op(int target0, int target1, std::vector<int> controls) {
  KernelOp op;
  op.kind = KernelKind::kSwap;
  // Stored ascending, so move_bits puts the lower qubit first.
  op.targets = {std::min(target0, target1), std::max(target0, target1)};
  op.controls = std::move(controls);
  return op;
}

KernelOp select_op(int target, int selector, const Matrix2& when_zero, const Matrix2& when_one) {
  KernelOp op;
  op.kind = KernelKind::kSelect;
  op.targets = {target};
  op.selector = selector;
  // The selector-0 matrix comes first, then the selector-1 matrix; the constructor chooses between
  // them through the index which.
  op.matrix.assign(when_zero.begin(), when_zero.end());
  op.matrix.insert(op.matrix.end(), when_one.begin(), when_one.end());
  return op;
}

KernelOp dense_op(std::vector<int> targets, std::vector<Complex> matrix,
                  std::vector<int> controls) {
  KernelOp op;
  // The matrix is taken as given, with no target reordering unlike two_qubit_op; check_dense
  // validates its size at preparation.
  op.kind = KernelKind::kDense;
  op.targets = std::move(targets);
  op.controls = std::move(controls);
  op.matrix = std::move(matrix);
  return op;
}

KernelOp diagonal_op(std::vector<int> qubits, std::vector<Complex> entries) {
  // Entry i is the diagonal element for target setting i, where bit j of i is targets[j]. Controls
  // are rejected at preparation.
  KernelOp op;
  op.kind = KernelKind::kDiagonal;
  op.targets = std::move(qubits);
  op.matrix = std::move(entries);
  return op;
}

const char* kernel_isa() noexcept { return detail::kernel_set().isa; }

namespace {

// States of up to this many qubits run the plain loops: a pass over them takes less time than
// laying out an op's coefficients for vector lanes.
constexpr int kPlainUpToQubits = 6;

// The variant with the widest registers for the state (a state smaller than one register, or a
// tiny one, runs the plain loops).
const KernelSet& variant_for(int n_qubits) {
  // Small states use the plain loops. Otherwise the best set is used if one register fits in the
  // state, then AVX2 if present and fitting, then plain.
  const KernelSet& best = detail::kernel_set();
  if (n_qubits <= kPlainUpToQubits) return detail::plain_kernels();
  if (best.lane_bits <= n_qubits) return best;
  if (const KernelSet* avx2 = detail::avx2_kernels(); avx2 && avx2->lane_bits <= n_qubits) {
    return *avx2;
  }
  return detail::plain_kernels();
}

}  // namespace

PreparedKernel::PreparedKernel(const KernelOp& op, int n_qubits)
    : PreparedKernel(op, variant_for(n_qubits)) {}

// Classifies each qubit as low (below lane_bits, handled inside registers) or a position (above,
// stepped over by the group walk). It then fills the offset table, shuffle patterns and
// coefficients for the op's kind.
PreparedKernel::PreparedKernel(const KernelOp& op, const KernelSet& variant)
    : kind_(op.kind), variant_(&variant) {
  const int lane_bits = variant.lane_bits;
  const int lanes = 1 << lane_bits;
  QubitList positions, low, high;
  Index low_controls = 0;
  // Low controls become a lane mask applied through the coefficients. High controls become
  // positions with their bits in control_bits, which for_groups adds to every base, so only groups
  // with those controls set are visited.
  for (int q : op.controls) {
    if (q < lane_bits) {
      low_controls |= Index{1} << q;
    } else {
      positions.push(q);
      args_.control_bits |= Index{1} << q;
    }
  }
  switch (op.kind) {
    case KernelKind::kSwap:
    case KernelKind::kFlip: {
      // Every op qubit is a position; a group is one register when they all lie above the
      // lanes, else one amplitude (the plain loop).
      positions.count = 0;
      args_.control_bits = 0;
      for (int q : op.controls) {
        positions.push(q);
        args_.control_bits |= Index{1} << q;
      }
      for (int q : op.targets) positions.push(q);
      const auto all = positions.view();
      // Any op qubit inside a register sends the whole op to the plain loops.
      if (*std::min_element(all.begin(), all.end()) < lane_bits) {
        variant_ = &detail::plain_kernels();
      }
      // Flip: the pair (0, target); swap: (targets[0], targets[1]).
      args_.move_bits =
          op.kind == KernelKind::kFlip
              ? std::array<Index, 2>{0, Index{1} << op.targets[0]}
              : std::array<Index, 2>{Index{1} << op.targets[0], Index{1} << op.targets[1]};
      break;
    }
    case KernelKind::kDiagonal: {
      if (!op.controls.empty()) throw std::invalid_argument("diagonal kernel op with controls");
      // Targets ascend, so low qubits fill the low entry-index bits. High qubits become positions
      // and index the per-setting offset table.
      for (int q : op.targets) (q < lane_bits ? low : high).push(q);
      for (int q : high.view()) positions.push(q);
      args_.high = high.count;
      const Index settings = Index{1} << high.count;
      // Each setting of the high qubits gets one CR and one CI register, 4 * lanes doubles in all;
      // two high qubits give four settings.
      Index* table = offsets(settings);
      double* coeffs = coefficients(settings * 4 * static_cast<std::size_t>(lanes));
      for (Index h = 0; h < settings; ++h) {
        // Example: h = 2 with high qubits {5, 7} gives offset 1 << 7.
        table[h] = deposit_bits(h, high.view());
        double* real = coeffs + h * 4 * static_cast<Index>(lanes);
        put_lanes(real, real + 2 * lanes, lanes, [&](int lane) {
          // Entry bit i is targets[i]: the low qubits come first (targets ascend).
          const Index index = extract_bits(static_cast<Index>(lane), low.view()) | h << low.count;
          return op.matrix[index];
        });
      }
      break;
    }
    case KernelKind::kDense:
    case KernelKind::kSelect: {
      check_dense(op);
      for (int q : op.targets) (q < lane_bits ? low : high).push(q);
      for (int q : high.view()) positions.push(q);
      const bool select = op.kind == KernelKind::kSelect;
      // A selector inside the lanes needs no extra set, since each lane reads its own matrix
      // through which. Above the lanes it becomes a position, and the loop runs a second
      // coefficient set at offset selector_bit.
      const bool selector_high = select && op.selector >= lane_bits;
      if (selector_high) {
        positions.push(op.selector);
        args_.selector_bit = Index{1} << op.selector;
      }
      args_.high = high.count;
      args_.low = low.count;
      const int dim = 1 << op.targets.size();
      const int dh = 1 << high.count, dl = 1 << low.count;
      Index* table = offsets(static_cast<std::size_t>(dh));
      // Offset of input/output register h within a group: h's bits placed at the high targets.
      for (int h = 0; h < dh; ++h) table[h] = deposit_bits(static_cast<Index>(h), high.view());
      // Lane patterns: x flips the low targets given by its bits.
      std::array<Index, 4> flips{};
      // flips[x] is the lane-index XOR for pattern x; four slots cover the at most two low targets
      // the loop table has entries for.
      for (int x = 0; x < dl; ++x) {
        flips[static_cast<std::size_t>(x)] = deposit_bits(static_cast<Index>(x), low.view());
      }
      // Element e of a permuted register takes lane (e/2) XOR flips[x], keeping the same part (e %
      // 2). Example: two lanes, low target qubit 0, x = 1: element 0 reads element 2 and element 3
      // reads element 1.
      for (int x = 0; x < dl && dl > 1; ++x) {
        for (int element = 0; element < 2 * lanes; ++element) {
          const Index source_lane =
              (static_cast<Index>(element / 2)) ^ flips[static_cast<std::size_t>(x)];
          shuffles_[static_cast<std::size_t>(8 * x + element)] =
              static_cast<std::int64_t>(2 * source_lane + element % 2);
        }
      }
      const int n_sets = selector_high ? 2 : 1;
      const std::size_t reg = 2 * static_cast<std::size_t>(lanes);  // doubles per register
      // Each output register sums dh inputs in dl lane patterns. Example: one high and one low
      // target give 2*2*2 = 8 coefficients per matrix.
      const std::size_t set = static_cast<std::size_t>(dh * dh * dl);
      double* coeffs = coefficients(static_cast<std::size_t>(n_sets) * 2 * set * reg);
      for (int s = 0; s < n_sets; ++s) {
        for (int out = 0; out < dh; ++out) {
          for (int in = 0; in < dh; ++in) {
            for (int x = 0; x < dl; ++x) {
              const std::size_t e = static_cast<std::size_t>((out * dh + in) * dl + x);
              // Each set holds its set CR registers and then its set CI registers, matching
              // dense_loop's held[s][e] and held[s][kSet + e].
              double* real = coeffs + (2 * set * static_cast<std::size_t>(s) + e) * reg;
              double* imag = real + set * reg;
              put_lanes(real, imag, lanes, [&](int lane) -> Complex {
                const auto l = static_cast<Index>(lane);
                // A lane whose low controls are not all set must stay unchanged. It gets
                // coefficient 1 on its own unpermuted register (x 0, out equal to in) and 0
                // elsewhere.
                if ((l & low_controls) != low_controls) {
                  return x == 0 && out == in ? Complex{1.0} : Complex{};
                }
                // which is always 0 for dense. For a high selector it is the set index; for a low
                // one it is this lane's selector bit.
                const int which = !select         ? 0
                                  : selector_high ? s
                                                  : static_cast<int>(l >> op.selector & 1);
                // Low targets fill the low index bits, and the input lane is lane XOR flips[x].
                // Example: one low target, lane 0, x = 1, out = in = 0 gives row 0 and col 1, so
                // the coefficient is the matrix's [0][1] entry.
                const Index row = extract_bits(l, low.view()) | static_cast<Index>(out)
                                                                    << low.count;
                const Index col = extract_bits(l ^ flips[static_cast<std::size_t>(x)], low.view()) |
                                  static_cast<Index>(in) << low.count;
                return op.matrix[static_cast<std::size_t>(which) * dim * dim + row * dim + col];
              });
            }
          }
        }
      }
      break;
    }
  }
  // Sorted ascending, because GroupIndex takes positions[0] as the lowest when sizing runs of
  // consecutive registers.
  std::sort(positions.items.begin(), positions.items.begin() + positions.count);
  std::copy_n(positions.items.begin(), positions.count, args_.positions.begin());
  args_.n_positions = positions.count;
  // Aims args_ at whichever buffers coefficients() and offsets() chose.
  point_args();
}

PreparedKernel::PreparedKernel(const PreparedKernel& other)
    : kind_(other.kind_),
      variant_(other.variant_),
      args_(other.args_),
      n_coefficients_(other.n_coefficients_),
      n_offsets_(other.n_offsets_),
      inline_coefficients_(other.inline_coefficients_),
      inline_offsets_(other.inline_offsets_),
      shuffles_(other.shuffles_),
      heap_coefficients_(other.heap_coefficients_),
      heap_offsets_(other.heap_offsets_) {
  // args_ arrived with pointers into other's buffers; this re-aims them at this object's own.
  point_args();
}

PreparedKernel& PreparedKernel::operator=(const PreparedKernel& other) {
  if (this != &other) {
    // Copying and then moving leaves the buffers and pointers as the copy constructor sets them.
    PreparedKernel copy(other);
    *this = std::move(copy);
  }
  return *this;
}

PreparedKernel::PreparedKernel(PreparedKernel&& other) noexcept
    : kind_(other.kind_),
      variant_(other.variant_),
      args_(other.args_),
      n_coefficients_(other.n_coefficients_),
      n_offsets_(other.n_offsets_),
      inline_coefficients_(other.inline_coefficients_),
      inline_offsets_(other.inline_offsets_),
      shuffles_(other.shuffles_),
      heap_coefficients_(std::move(other.heap_coefficients_)),
      heap_offsets_(std::move(other.heap_offsets_)) {
  // Re-points args_ at this object's inline buffers, which differ from other's.
  point_args();
}

PreparedKernel& PreparedKernel::operator=(PreparedKernel&& other) noexcept {
  kind_ = other.kind_;
  variant_ = other.variant_;
  args_ = other.args_;
  n_coefficients_ = other.n_coefficients_;
  n_offsets_ = other.n_offsets_;
  inline_coefficients_ = other.inline_coefficients_;
  inline_offsets_ = other.inline_offsets_;
  shuffles_ = other.shuffles_;
  heap_coefficients_ = std::move(other.heap_coefficients_);
  heap_offsets_ = std::move(other.heap_offsets_);
  // Needed after the member copies, since the inline buffers now live in this object.
  point_args();
  return *this;
}

double* PreparedKernel::coefficients(std::size_t count) {
  n_coefficients_ = count;
  // The buffer is zeroed up to count, and sets that fit inline avoid allocation.
  if (count <= kInlineCoefficients) {
    std::fill_n(inline_coefficients_.begin(), count, 0.0);
    return inline_coefficients_.data();
  }
  heap_coefficients_.assign(count, 0.0);
  return heap_coefficients_.data();
}

Index* PreparedKernel::offsets(std::size_t count) {
  n_offsets_ = count;
  // Not zeroed, because every caller writes all count entries.
  if (count <= kInlineOffsets) return inline_offsets_.data();
  heap_offsets_.resize(count);
  return heap_offsets_.data();
}

void PreparedKernel::point_args() noexcept {
  // The same size tests as coefficients() and offsets() recover the choice from the stored counts
  // alone.
  args_.offsets = n_offsets_ <= kInlineOffsets ? inline_offsets_.data() : heap_offsets_.data();
  args_.coeffs = n_coefficients_ <= kInlineCoefficients ? inline_coefficients_.data()
                                                        : heap_coefficients_.data();
  args_.shuffles = shuffles_.data();
}

void PreparedKernel::apply(StateView state) const {
  auto* p = reinterpret_cast<double*>(state.data);
  const KernelArgs& a = args_;
  const Index size = state.size();
  switch (kind_) {
    case KernelKind::kSwap:
    case KernelKind::kFlip: {
      // Each group is one register per setting of the position qubits. Example: 2^20 amplitudes,
      // lane_bits 1 and two positions give 2^17 groups.
      const Index groups = size >> (variant_->lane_bits + a.n_positions);
      const auto fn = variant_->move;
      parallel_for(groups, size, [&](Index begin, Index end) { fn(p, a, begin, end); });
      return;
    }
    case KernelKind::kDiagonal: {
      const Index groups = size >> (variant_->lane_bits + a.n_positions);
      const auto fn = variant_->diagonal;
      parallel_for(groups, size, [&](Index begin, Index end) { fn(p, a, begin, end); });
      return;
    }
    case KernelKind::kDense:
    case KernelKind::kSelect: {
      const Index groups = size >> (variant_->lane_bits + a.n_positions);
      // Loop picked by total targets, low targets, and whether a high selector adds a second set.
      const auto fn = variant_->dense[a.high + a.low][a.low][a.selector_bit != 0 ? 1 : 0];
      parallel_for(groups, size, [&](Index begin, Index end) { fn(p, a, begin, end); });
      return;
    }
  }
}

void apply_kernel(StateView state, const KernelOp& op) {
  // Prepares and discards a kernel on every call, choosing the variant from the state's qubit
  // count.
  PreparedKernel(op, state.n_qubits).apply(state);
}

}  // namespace orvessa::simulation
