#include "orvessa/simulation/kernels.hpp"

#include <algorithm>
#include <bit>
#include <span>

#ifdef _OPENMP
#include <omp.h>
#endif

// Hot loops are compiled twice, for AVX2+FMA and for the baseline, and the loader picks one
// at run time, so the default build runs on any x86-64 machine.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_ADDRESS__)
#define ORVESSA_HOT __attribute__((target_clones("arch=haswell", "default")))
#else
#define ORVESSA_HOT
#endif

namespace orvessa::simulation {
namespace {

// Work items handed to one call of a range function; large enough that the run-time dispatch
// and OpenMP scheduling cost nothing next to the loop.
constexpr Index kChunk = Index{1} << 12;

struct Coeffs2 {
  double r[4];
  double i[4];
};

Coeffs2 split(const Complex* m, int count) {
  Coeffs2 c{};
  for (int k = 0; k < count; ++k) {
    c.r[k] = m[k].real();
    c.i[k] = m[k].imag();
  }
  return c;
}

// Runs fn(begin, end) over [0, total) in chunks, on OpenMP threads when asked.
template <class Fn>
void for_ranges(Index total, bool parallel, Fn&& fn) {
#ifdef _OPENMP
  if (parallel && total >= kParallelThreshold / 2 && omp_get_max_threads() > 1) {
    const auto chunks = static_cast<std::int64_t>((total + kChunk - 1) / kChunk);
#pragma omp parallel for schedule(static)
    for (std::int64_t c = 0; c < chunks; ++c) {
      const Index begin = static_cast<Index>(c) * kChunk;
      fn(begin, std::min(total, begin + kChunk));
    }
    return;
  }
#endif
  (void)parallel;
  fn(Index{0}, total);
}

// ---- uncontrolled one-qubit loops: pair index i -> amplitudes i0 = insert(i, t), i0 + 2^t.

enum class Shape { kDense, kDiagonal, kAntiDiagonal };

template <Shape shape>
[[gnu::always_inline]] inline void pair_update(double* a, double* b, const Coeffs2& m) {
  const double ar = a[0], ai = a[1], br = b[0], bi = b[1];
  if constexpr (shape == Shape::kDense) {
    a[0] = m.r[0] * ar - m.i[0] * ai + m.r[1] * br - m.i[1] * bi;
    a[1] = m.r[0] * ai + m.i[0] * ar + m.r[1] * bi + m.i[1] * br;
    b[0] = m.r[2] * ar - m.i[2] * ai + m.r[3] * br - m.i[3] * bi;
    b[1] = m.r[2] * ai + m.i[2] * ar + m.r[3] * bi + m.i[3] * br;
  } else if constexpr (shape == Shape::kDiagonal) {
    a[0] = m.r[0] * ar - m.i[0] * ai;
    a[1] = m.r[0] * ai + m.i[0] * ar;
    b[0] = m.r[3] * br - m.i[3] * bi;
    b[1] = m.r[3] * bi + m.i[3] * br;
  } else {
    a[0] = m.r[1] * br - m.i[1] * bi;
    a[1] = m.r[1] * bi + m.i[1] * br;
    b[0] = m.r[2] * ar - m.i[2] * ai;
    b[1] = m.r[2] * ai + m.i[2] * ar;
  }
}

template <Shape shape>
[[gnu::always_inline]] inline void one_qubit_loop(double* __restrict p, int t, const Coeffs2& m,
                                                  Index begin, Index end) {
  if (t == 0) {
    for (Index i = begin; i < end; ++i) pair_update<shape>(p + 4 * i, p + 4 * i + 2, m);
    return;
  }
  const Index stride = Index{1} << t;
  Index i = begin;
  while (i < end) {
    const Index run_end = std::min(end, (i | (stride - 1)) + 1);
    double* a = p + 2 * insert_zero_bit(i, t);
    double* b = a + 2 * stride;
    const Index len = run_end - i;
    for (Index j = 0; j < len; ++j) pair_update<shape>(a + 2 * j, b + 2 * j, m);
    i = run_end;
  }
}

ORVESSA_HOT void dense1_range(double* p, int t, const Coeffs2& m, Index begin, Index end) {
  one_qubit_loop<Shape::kDense>(p, t, m, begin, end);
}
ORVESSA_HOT void diagonal1_range(double* p, int t, const Coeffs2& m, Index begin, Index end) {
  one_qubit_loop<Shape::kDiagonal>(p, t, m, begin, end);
}
ORVESSA_HOT void anti_diagonal1_range(double* p, int t, const Coeffs2& m, Index begin, Index end) {
  one_qubit_loop<Shape::kAntiDiagonal>(p, t, m, begin, end);
}

// ---- general loops: base index i -> zero bits inserted at every op qubit, control bits set.

struct Layout {
  std::array<int, 66> positions{};  // sorted op qubits
  int count = 0;
  Index control_bits = 0;

  Index base(Index i) const noexcept {
    for (int k = 0; k < count; ++k) i = insert_zero_bit(i, positions[k]);
    return i | control_bits;
  }
};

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

template <Shape shape>
[[gnu::always_inline]] inline void controlled1_loop(double* p, const Layout& layout, int t,
                                                    const Coeffs2& m, Index begin, Index end) {
  const Index bit = Index{1} << t;
  for (Index i = begin; i < end; ++i) {
    const Index i0 = layout.base(i);
    pair_update<shape>(p + 2 * i0, p + 2 * (i0 | bit), m);
  }
}

ORVESSA_HOT void controlled1_range(double* p, const Layout& layout, int t, const Coeffs2& m,
                                   Shape shape, Index begin, Index end) {
  switch (shape) {
    case Shape::kDense:
      controlled1_loop<Shape::kDense>(p, layout, t, m, begin, end);
      break;
    case Shape::kDiagonal:
      controlled1_loop<Shape::kDiagonal>(p, layout, t, m, begin, end);
      break;
    case Shape::kAntiDiagonal:
      controlled1_loop<Shape::kAntiDiagonal>(p, layout, t, m, begin, end);
      break;
  }
}

ORVESSA_HOT void swap_range(Complex* psi, const Layout& layout, Index bit0, Index bit1, Index begin,
                            Index end) {
  for (Index i = begin; i < end; ++i) {
    const Index base = layout.base(i);
    std::swap(psi[base | bit0], psi[base | bit1]);
  }
}

ORVESSA_HOT void dense2_range(double* p, const Layout& layout, Index bit0, Index bit1,
                              const double* mr, const double* mi, Index begin, Index end) {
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

Shape shape_of(KernelKind kind) {
  switch (kind) {
    case KernelKind::kDiagonal1:
      return Shape::kDiagonal;
    case KernelKind::kAntiDiagonal1:
      return Shape::kAntiDiagonal;
    default:
      return Shape::kDense;
  }
}

}  // namespace

Index KernelOp::qubit_mask() const noexcept {
  Index mask = Index{1} << targets[0];
  if (targets[1] >= 0) mask |= Index{1} << targets[1];
  for (int q : controls) mask |= Index{1} << q;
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

KernelOp swap_op(int target0, int target1, std::vector<int> controls) {
  KernelOp op;
  op.kind = KernelKind::kSwap;
  op.targets = {target0, target1};
  op.controls = std::move(controls);
  return op;
}

void apply_kernel(StateView state, const KernelOp& op, bool parallel) {
  auto* p = reinterpret_cast<double*>(state.data);
  const int n = state.n_qubits;
  const int arity = op.n_targets() + static_cast<int>(op.controls.size());
  const Index work = state.size() >> arity;
  switch (op.kind) {
    case KernelKind::kDense1:
    case KernelKind::kDiagonal1:
    case KernelKind::kAntiDiagonal1: {
      const Coeffs2 m = split(op.matrix.data(), 4);
      const int t = op.targets[0];
      if (op.controls.empty()) {
        for_ranges(work, parallel, [&](Index begin, Index end) {
          if (op.kind == KernelKind::kDense1) {
            dense1_range(p, t, m, begin, end);
          } else if (op.kind == KernelKind::kDiagonal1) {
            diagonal1_range(p, t, m, begin, end);
          } else {
            anti_diagonal1_range(p, t, m, begin, end);
          }
        });
      } else {
        const Layout layout = layout_of(op);
        const Shape shape = shape_of(op.kind);
        for_ranges(work, parallel, [&](Index begin, Index end) {
          controlled1_range(p, layout, t, m, shape, begin, end);
        });
      }
      break;
    }
    case KernelKind::kSwap: {
      const Layout layout = layout_of(op);
      const Index bit0 = Index{1} << op.targets[0], bit1 = Index{1} << op.targets[1];
      for_ranges(work, parallel, [&](Index begin, Index end) {
        swap_range(state.data, layout, bit0, bit1, begin, end);
      });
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
      for_ranges(work, parallel, [&](Index begin, Index end) {
        dense2_range(p, layout, bit0, bit1, mr, mi, begin, end);
      });
      break;
    }
  }
  (void)n;
}

}  // namespace orvessa::simulation
