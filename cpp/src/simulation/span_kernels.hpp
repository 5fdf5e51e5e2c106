#pragma once
// Loops of the one-qubit kernels over a range of work items. Two variants share this
// interface, plain C++ and AVX2+FMA; span_kernels() picks one once, by what the CPU supports.
// Both walk the amplitudes in runs of consecutive pairs (a[j] with b[j]) and differ only in
// how a run is updated.

#include <algorithm>
#include <array>

#include "orvessa/common/types.hpp"

namespace orvessa::simulation::detail {

// Row-major 2x2 matrix split into real and imaginary parts.
struct Coeffs2 {
  double r[4];
  double i[4];
};

enum class Shape { kDense, kDiagonal, kAntiDiagonal };

// Scalar update of one pair (a, b) by a matrix of the given shape; both variants use it (the
// AVX2 one for odd tails).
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

// Where the work items of a controlled op live: zero bits inserted at every op qubit
// (ascending), control bits set.
struct Layout {
  std::array<int, 66> positions{};
  int count = 0;
  Index control_bits = 0;

  Index base(Index i) const noexcept {
    for (int k = 0; k < count; ++k) i = insert_zero_bit(i, positions[k]);
    return i | control_bits;
  }
  // Consecutive work items map to consecutive amplitudes in runs of this length.
  Index run_length() const noexcept { return Index{1} << positions[0]; }
};

// Uncontrolled: work item i is the pair (insert(i, t), insert(i, t) + 2^t).
using UncontrolledFn = void (*)(double* p, int t, Index begin, Index end, const Coeffs2& m);
// Controlled: work item i is the pair (base(i), base(i) + 2^t).
using ControlledFn = void (*)(double* p, const Layout& layout, int t, Index begin, Index end,
                              const Coeffs2& m);

// Select: work item i is the pair along t at insert(i, t); the pair gets m0 where bit
// `selector` of insert(i, t) is 0 and m1 where it is 1.
using SelectFn = void (*)(double* p, int t, int selector, Index begin, Index end, const Coeffs2& m0,
                          const Coeffs2& m1);

struct SpanKernels {
  UncontrolledFn uncontrolled[3];  // by shape: dense, diagonal, anti-diagonal
  ControlledFn controlled[3];
  SelectFn select;
};

// Run walkers shared by the variants; `update(a, b, len)` handles one run of len pairs and
// `adjacent(p, n_pairs)` runs of pairs that share a 32-byte line (target qubit 0).
template <class Update, class Adjacent>
[[gnu::always_inline]] inline void walk_uncontrolled(double* p, int t, Index begin, Index end,
                                                     Update&& update, Adjacent&& adjacent) {
  if (t == 0) {
    adjacent(p + 4 * begin, end - begin);
    return;
  }
  const Index stride = Index{1} << t;
  Index i = begin;
  while (i < end) {
    const Index run_end = std::min(end, (i | (stride - 1)) + 1);
    double* a = p + 2 * insert_zero_bit(i, t);
    update(a, a + 2 * stride, run_end - i);
    i = run_end;
  }
}

template <class Update>
[[gnu::always_inline]] inline void walk_controlled(double* p, const Layout& layout, int t,
                                                   Index begin, Index end, Update&& update) {
  const Index run = layout.run_length();
  const Index bit = Index{1} << t;
  Index i = begin;
  while (i < end) {
    const Index run_end = std::min(end, (i | (run - 1)) + 1);
    const Index base = layout.base(i);
    update(p + 2 * base, p + 2 * (base | bit), run_end - i);
    i = run_end;
  }
}

const SpanKernels& span_kernels() noexcept;
const SpanKernels& plain_span_kernels() noexcept;
// Null when the CPU lacks AVX2 or FMA (or the compiler cannot target them).
const SpanKernels* avx2_span_kernels() noexcept;

}  // namespace orvessa::simulation::detail
