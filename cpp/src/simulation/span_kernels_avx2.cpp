// AVX2+FMA variant of the span kernels. Only this file's functions are compiled for AVX2;
// callers reach them through span_kernels(), which checks the CPU first, so the default build
// runs on any x86-64 machine.
#include "span_kernels.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define ORVESSA_HAVE_AVX2_KERNELS 1
#endif

namespace orvessa::simulation::detail {

#ifdef ORVESSA_HAVE_AVX2_KERNELS
namespace {

#define ORVESSA_AVX2 __attribute__((target("avx2,fma"), always_inline)) inline

// Two complex numbers per register: [re0, im0, re1, im1].
ORVESSA_AVX2 __m256d swap_parts(__m256d v) { return _mm256_permute_pd(v, 0b0101); }

// v * c for a complex c given as real parts cr and imaginary parts ci (per lane pair).
ORVESSA_AVX2 __m256d cmul(__m256d v, __m256d cr, __m256d ci) {
  return _mm256_fmaddsub_pd(v, cr, _mm256_mul_pd(swap_parts(v), ci));
}

// v * c + w * d, with vs and ws the part-swapped v and w.
ORVESSA_AVX2 __m256d cmul2(__m256d v, __m256d vs, __m256d cr, __m256d ci, __m256d w, __m256d ws,
                           __m256d dr, __m256d di) {
  const __m256d cross = _mm256_fmadd_pd(ws, di, _mm256_mul_pd(vs, ci));
  return _mm256_fmadd_pd(w, dr, _mm256_fmaddsub_pd(v, cr, cross));
}

struct Broadcast {
  __m256d r[4];
  __m256d i[4];
};

ORVESSA_AVX2 Broadcast broadcast(const Coeffs2& m) {
  Broadcast b;
  for (int k = 0; k < 4; ++k) {
    b.r[k] = _mm256_set1_pd(m.r[k]);
    b.i[k] = _mm256_set1_pd(m.i[k]);
  }
  return b;
}

// Two consecutive pairs: one register of a, one of b.
template <Shape shape>
ORVESSA_AVX2 void step_update(double* a, double* b, const Broadcast& c) {
  const __m256d va = _mm256_loadu_pd(a), vb = _mm256_loadu_pd(b);
  if constexpr (shape == Shape::kDense) {
    const __m256d sa = swap_parts(va), sb = swap_parts(vb);
    _mm256_storeu_pd(a, cmul2(va, sa, c.r[0], c.i[0], vb, sb, c.r[1], c.i[1]));
    _mm256_storeu_pd(b, cmul2(va, sa, c.r[2], c.i[2], vb, sb, c.r[3], c.i[3]));
  } else if constexpr (shape == Shape::kDiagonal) {
    _mm256_storeu_pd(a, cmul(va, c.r[0], c.i[0]));
    _mm256_storeu_pd(b, cmul(vb, c.r[3], c.i[3]));
  } else {
    _mm256_storeu_pd(a, cmul(vb, c.r[1], c.i[1]));
    _mm256_storeu_pd(b, cmul(va, c.r[2], c.i[2]));
  }
}

// Adjacent pairs (t = 0), two at a time: regroup [a0 b0] [a1 b1] into [a0 a1] [b0 b1] and update
// as a run. The matrix is given per 128-bit lane: pair j and pair j + 1 of each step get the low
// and the high lanes of c; an odd last pair is left to the caller.
ORVESSA_AVX2 void adjacent_mixed(double* p, Index n_pairs, const Broadcast& c) {
  for (Index j = 0; j + 2 <= n_pairs; j += 2) {
    const __m256d v0 = _mm256_loadu_pd(p + 4 * j), v1 = _mm256_loadu_pd(p + 4 * j + 4);
    const __m256d va = _mm256_permute2f128_pd(v0, v1, 0x20);
    const __m256d vb = _mm256_permute2f128_pd(v0, v1, 0x31);
    const __m256d sa = swap_parts(va), sb = swap_parts(vb);
    const __m256d oa = cmul2(va, sa, c.r[0], c.i[0], vb, sb, c.r[1], c.i[1]);
    const __m256d ob = cmul2(va, sa, c.r[2], c.i[2], vb, sb, c.r[3], c.i[3]);
    _mm256_storeu_pd(p + 4 * j, _mm256_permute2f128_pd(oa, ob, 0x20));
    _mm256_storeu_pd(p + 4 * j + 4, _mm256_permute2f128_pd(oa, ob, 0x31));
  }
}

// Pairs on qubit 0: one register holds [a, b]; per-lane coefficients give
// [m0 a + m1 b, m2 a + m3 b].
template <Shape shape>
ORVESSA_AVX2 void adjacent_update(double* p, Index n_pairs, const Coeffs2& m) {
  if constexpr (shape == Shape::kDense) {
    // Two pairs at a time (the same matrix in both lanes), then an odd last pair.
    adjacent_mixed(p, n_pairs, broadcast(m));
    if (n_pairs & 1) pair_update<shape>(p + 4 * (n_pairs - 1), p + 4 * (n_pairs - 1) + 2, m);
  } else if constexpr (shape == Shape::kDiagonal) {
    const __m256d cr = _mm256_setr_pd(m.r[0], m.r[0], m.r[3], m.r[3]);
    const __m256d ci = _mm256_setr_pd(m.i[0], m.i[0], m.i[3], m.i[3]);
    for (Index j = 0; j < n_pairs; ++j) {
      _mm256_storeu_pd(p + 4 * j, cmul(_mm256_loadu_pd(p + 4 * j), cr, ci));
    }
  } else {
    const __m256d cr = _mm256_setr_pd(m.r[1], m.r[1], m.r[2], m.r[2]);
    const __m256d ci = _mm256_setr_pd(m.i[1], m.i[1], m.i[2], m.i[2]);
    for (Index j = 0; j < n_pairs; ++j) {
      const __m256d v = _mm256_loadu_pd(p + 4 * j);
      _mm256_storeu_pd(p + 4 * j, cmul(_mm256_permute2f128_pd(v, v, 0x01), cr, ci));
    }
  }
}

// The walks step two pairs at a time. With the target (or the lowest op qubit) above qubit 0,
// pairs i and i + 1 (i even) sit side by side in memory, so each step is one register of a
// and one of b, and the index arithmetic overlaps the floating-point work. `begin` and `end`
// are even (work is split at multiples of 64).
template <Shape shape>
__attribute__((target("avx2,fma"))) void uncontrolled_avx2(double* p, int t, Index begin, Index end,
                                                           const Coeffs2& m) {
  if (t == 0) {
    adjacent_update<shape>(p + 4 * begin, end - begin, m);
    return;
  }
  const Broadcast c = broadcast(m);
  const Index stride = Index{1} << t;
  for (Index i = begin; i < end; i += 2) {
    double* a = p + 2 * insert_zero_bit(i, t);
    step_update<shape>(a, a + 2 * stride, c);
  }
}

template <Shape shape>
__attribute__((target("avx2,fma"))) void controlled_avx2(double* p, const Layout& layout, int t,
                                                         Index begin, Index end, const Coeffs2& m) {
  const Broadcast c = broadcast(m);
  const Index bit = Index{1} << t;
  const bool paired = layout.run_length() >= 2;
  if (layout.count == 2) {  // one condition qubit: the base index unrolled
    const int p0 = layout.positions[0], p1 = layout.positions[1];
    const Index bits = layout.control_bits;
    if (paired) {
      for (Index i = begin; i < end; i += 2) {
        const Index base = insert_zero_bit(insert_zero_bit(i, p0), p1) | bits;
        step_update<shape>(p + 2 * base, p + 2 * (base | bit), c);
      }
    } else {
      for (Index i = begin; i < end; ++i) {
        const Index base = insert_zero_bit(insert_zero_bit(i, p0), p1) | bits;
        pair_update<shape>(p + 2 * base, p + 2 * (base | bit), m);
      }
    }
    return;
  }
  if (paired) {
    for (Index i = begin; i < end; i += 2) {
      const Index base = layout.base(i);
      step_update<shape>(p + 2 * base, p + 2 * (base | bit), c);
    }
  } else {
    for (Index i = begin; i < end; ++i) {
      const Index base = layout.base(i);
      pair_update<shape>(p + 2 * base, p + 2 * (base | bit), m);
    }
  }
}

// m0 in the low two lanes (one complex), m1 in the high two.
ORVESSA_AVX2 Broadcast lane_mix(const Coeffs2& m0, const Coeffs2& m1) {
  Broadcast b;
  for (int k = 0; k < 4; ++k) {
    b.r[k] = _mm256_setr_pd(m0.r[k], m0.r[k], m1.r[k], m1.r[k]);
    b.i[k] = _mm256_setr_pd(m0.i[k], m0.i[k], m1.i[k], m1.i[k]);
  }
  return b;
}

__attribute__((target("avx2,fma"))) void select_avx2(double* p, int t, int s, Index begin,
                                                     Index end, const Coeffs2& m0,
                                                     const Coeffs2& m1) {
  const Broadcast c0 = broadcast(m0), c1 = broadcast(m1);
  if (t == 0) {
    if (s == 1) {  // consecutive pairs alternate between the matrices
      adjacent_mixed(p + 4 * begin, end - begin, lane_mix(m0, m1));
      return;
    }
    const Index run = Index{1} << (s - 1);  // pairs sharing the selector bit
    for (Index i = begin; i < end; i += run) {
      const bool one = (i << 1) >> s & 1;
      adjacent_update<Shape::kDense>(p + 4 * i, std::min(run, end - i), one ? m1 : m0);
    }
    return;
  }
  const Broadcast mixed = lane_mix(m0, m1);
  const Index stride = Index{1} << t;
  for (Index i = begin; i < end; i += 2) {
    const Index i0 = insert_zero_bit(i, t);
    // s = 0: the register holds one pair of each kind; else both pairs share bit s.
    const Broadcast& c = s == 0 ? mixed : ((i0 >> s & 1) ? c1 : c0);
    step_update<Shape::kDense>(p + 2 * i0, p + 2 * (i0 + stride), c);
  }
}

constexpr SpanKernels kAvx2{{uncontrolled_avx2<Shape::kDense>, uncontrolled_avx2<Shape::kDiagonal>,
                             uncontrolled_avx2<Shape::kAntiDiagonal>},
                            {controlled_avx2<Shape::kDense>, controlled_avx2<Shape::kDiagonal>,
                             controlled_avx2<Shape::kAntiDiagonal>},
                            select_avx2};

}  // namespace

const SpanKernels* avx2_span_kernels() noexcept {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return &kAvx2;
  return nullptr;
}

#else

const SpanKernels* avx2_span_kernels() noexcept { return nullptr; }

#endif

}  // namespace orvessa::simulation::detail
