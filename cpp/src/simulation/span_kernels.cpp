/*
 * Builds the plain C++ set of one-qubit span kernels and picks, once per process, between it and
 * the AVX2 set. The uncontrolled and controlled loops take each run of consecutive pairs from the
 * shared walkers and update it with the scalar pair_update of the chosen shape. The select loop
 * picks the matrix separately for each pair.
 */
#include "span_kernels.hpp"

namespace orvessa::simulation::detail {
namespace {

template <Shape shape>
void uncontrolled_plain(double* p, int t, Index begin, Index end, const Coeffs2& m) {
  walk_uncontrolled(
      p, t, begin, end,
      [&](double* a, double* b, Index len) {
        for (Index j = 0; j < len; ++j) pair_update<shape>(a + 2 * j, b + 2 * j, m);
      },
      [&](double* q, Index n_pairs) {
        // With target 0 the two members of a pair are adjacent, so pair j takes four doubles from
        // q + 4j: a at offset 0 and b at offset 2.
        for (Index j = 0; j < n_pairs; ++j) pair_update<shape>(q + 4 * j, q + 4 * j + 2, m);
      });
}

template <Shape shape>
void controlled_plain(double* p, const Layout& layout, int t, Index begin, Index end,
                      const Coeffs2& m) {
  walk_controlled(p, layout, t, begin, end, [&](double* a, double* b, Index len) {
    for (Index j = 0; j < len; ++j) pair_update<shape>(a + 2 * j, b + 2 * j, m);
  });
}

void select_plain(double* p, int t, int selector, Index begin, Index end, const Coeffs2& m0,
                  const Coeffs2& m1) {
  const Index stride = Index{1} << t;
  for (Index i = begin; i < end; ++i) {
    const Index i0 = insert_zero_bit(i, t);
    // The selector bit is read after the target bit has been inserted, so selector counts qubits
    // of the full state. For example, t = 1, selector = 0 and i = 3 give i0 = 5; bit 0 is 1, so
    // the pair gets m1.
    const Coeffs2& m = (i0 >> selector & 1) ? m1 : m0;
    pair_update<Shape::kDense>(p + 2 * i0, p + 2 * (i0 + stride), m);
  }
}

constexpr SpanKernels kPlain{
    {uncontrolled_plain<Shape::kDense>, uncontrolled_plain<Shape::kDiagonal>,
     uncontrolled_plain<Shape::kAntiDiagonal>},
    {controlled_plain<Shape::kDense>, controlled_plain<Shape::kDiagonal>,
     controlled_plain<Shape::kAntiDiagonal>},
    select_plain};

}  // namespace

const SpanKernels& plain_span_kernels() noexcept { return kPlain; }

const SpanKernels& span_kernels() noexcept {
  // A function-local static is initialised only once, so the CPU check runs on the first call and
  // every later call returns the same table.
  static const SpanKernels* chosen = [] {
    const SpanKernels* avx2 = avx2_span_kernels();
    return avx2 != nullptr ? avx2 : &kPlain;
  }();
  return *chosen;
}

}  // namespace orvessa::simulation::detail
