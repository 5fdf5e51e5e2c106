#include "orvessa/simulation/kernels.hpp"

#include <algorithm>
#include <bit>
#include <span>

#include "orvessa/common/parallel.hpp"
#include "span_kernels.hpp"

namespace orvessa::simulation {
namespace {

// Work ranges split on multiples of this, so vector loops may step several items at a time.
constexpr Index kGrain = 64;

using detail::Coeffs2;

Coeffs2 split(const Complex* m, int count) {
  Coeffs2 c{};
  for (int k = 0; k < count; ++k) {
    c.r[k] = m[k].real();
    c.i[k] = m[k].imag();
  }
  return c;
}

using detail::Layout;

Layout layout_of(const KernelOp& op) {
  Layout layout;
  for (int q : op.controls) {
    layout.positions[layout.count++] = q;
    layout.control_bits |= Index{1} << q;
  }
  for (int k = 0; k < op.n_targets(); ++k) layout.positions[layout.count++] = op.targets[k];
  std::sort(layout.positions.begin(), layout.positions.begin() + layout.count);
  return layout;
}

// Calls fn(base, len) for each run of work items in [begin, end).
template <class Fn>
inline void for_runs(const Layout& layout, Index begin, Index end, Fn&& fn) {
  const Index run = layout.run_length();
  Index i = begin;
  while (i < end) {
    const Index run_end = std::min(end, (i | (run - 1)) + 1);
    fn(layout.base(i), run_end - i);
    i = run_end;
  }
}

void swap_range(Complex* psi, const Layout& layout, Index bit0, Index bit1, Index begin,
                Index end) {
  for_runs(layout, begin, end, [&](Index base, Index len) {
    std::swap_ranges(psi + (base | bit0), psi + (base | bit0) + len, psi + (base | bit1));
  });
}

void dense2_range(double* p, const Layout& layout, Index bit0, Index bit1, const double* mr,
                  const double* mi, Index begin, Index end) {
  for (Index i = begin; i < end; ++i) {
    const Index base = layout.base(i);
    const Index index[4] = {base, base | bit0, base | bit1, base | bit0 | bit1};
    double vr[4], vi[4];
    for (int k = 0; k < 4; ++k) {
      vr[k] = p[2 * index[k]];
      vi[k] = p[2 * index[k] + 1];
    }
    for (int row = 0; row < 4; ++row) {
      double sr = 0.0, si = 0.0;
      for (int k = 0; k < 4; ++k) {
        sr += mr[4 * row + k] * vr[k] - mi[4 * row + k] * vi[k];
        si += mr[4 * row + k] * vi[k] + mi[4 * row + k] * vr[k];
      }
      p[2 * index[row]] = sr;
      p[2 * index[row] + 1] = si;
    }
  }
}

int shape_of(KernelKind kind) {
  switch (kind) {
    case KernelKind::kDiagonal1:
      return 1;
    case KernelKind::kAntiDiagonal1:
      return 2;
    default:
      return 0;
  }
}

}  // namespace

Index KernelOp::qubit_mask() const noexcept {
  Index mask = Index{1} << targets[0];
  if (targets[1] >= 0) mask |= Index{1} << targets[1];
  for (int q : controls) mask |= Index{1} << q;
  if (selector >= 0) mask |= Index{1} << selector;
  return mask;
}

KernelOp one_qubit_op(int target, const Matrix2& m, std::vector<int> controls) {
  KernelOp op;
  op.targets = {target, -1};
  op.controls = std::move(controls);
  std::copy(m.begin(), m.end(), op.matrix.begin());
  const Complex zero{0.0, 0.0};
  if (m[1] == zero && m[2] == zero) {
    op.kind = KernelKind::kDiagonal1;
  } else if (m[0] == zero && m[3] == zero) {
    op.kind = KernelKind::kAntiDiagonal1;
  } else {
    op.kind = KernelKind::kDense1;
  }
  return op;
}

KernelOp two_qubit_op(int target0, int target1, const Matrix4& m, std::vector<int> controls) {
  KernelOp op;
  op.kind = KernelKind::kDense2;
  op.targets = {target0, target1};
  op.controls = std::move(controls);
  op.matrix = m;
  return op;
}

KernelOp select_op(int target, int selector, const Matrix2& when_zero, const Matrix2& when_one) {
  KernelOp op;
  op.kind = KernelKind::kSelect1;
  op.targets = {target, -1};
  op.selector = selector;
  std::copy(when_zero.begin(), when_zero.end(), op.matrix.begin());
  std::copy(when_one.begin(), when_one.end(), op.matrix.begin() + 4);
  return op;
}

KernelOp swap_op(int target0, int target1, std::vector<int> controls) {
  KernelOp op;
  op.kind = KernelKind::kSwap;
  op.targets = {target0, target1};
  op.controls = std::move(controls);
  return op;
}

void apply_kernel(StateView state, const KernelOp& op) {
  auto* p = reinterpret_cast<double*>(state.data);
  const int arity = op.n_targets() + static_cast<int>(op.controls.size());
  const Index work = state.size() >> arity;
  const auto for_ranges = [&](auto&& fn) { parallel_for(work, state.size(), fn, kGrain); };
  switch (op.kind) {
    case KernelKind::kDense1:
    case KernelKind::kDiagonal1:
    case KernelKind::kAntiDiagonal1: {
      const Coeffs2 m = split(op.matrix.data(), 4);
      const int t = op.targets[0];
      const auto& kernels = detail::span_kernels();
      const int shape = shape_of(op.kind);
      if (op.controls.empty()) {
        const auto fn = kernels.uncontrolled[shape];
        for_ranges([&](Index begin, Index end) { fn(p, t, begin, end, m); });
      } else {
        const Layout layout = layout_of(op);
        const auto fn = kernels.controlled[shape];
        for_ranges([&](Index begin, Index end) { fn(p, layout, t, begin, end, m); });
      }
      break;
    }
    case KernelKind::kSelect1: {
      const Coeffs2 m0 = split(op.matrix.data(), 4);
      const Coeffs2 m1 = split(op.matrix.data() + 4, 4);
      const auto fn = detail::span_kernels().select;
      const int t = op.targets[0], selector = op.selector;
      for_ranges([&](Index begin, Index end) { fn(p, t, selector, begin, end, m0, m1); });
      break;
    }
    case KernelKind::kSwap: {
      const Layout layout = layout_of(op);
      const Index bit0 = Index{1} << op.targets[0], bit1 = Index{1} << op.targets[1];
      for_ranges(
          [&](Index begin, Index end) { swap_range(state.data, layout, bit0, bit1, begin, end); });
      break;
    }
    case KernelKind::kDense2: {
      const Layout layout = layout_of(op);
      const Index bit0 = Index{1} << op.targets[0], bit1 = Index{1} << op.targets[1];
      double mr[16], mi[16];
      for (int k = 0; k < 16; ++k) {
        mr[k] = op.matrix[k].real();
        mi[k] = op.matrix[k].imag();
      }
      for_ranges(
          [&](Index begin, Index end) { dense2_range(p, layout, bit0, bit1, mr, mi, begin, end); });
      break;
    }
  }
}

}  // namespace orvessa::simulation
