// The kernel loops for AVX-512F: four complex numbers per register. Only this file is compiled
// for AVX-512; kernel_set() checks the CPU before handing its loops out, so the build still runs
// on AVX2-only machines.
#include <algorithm>
#include <bit>
#include <utility>

#include "kernel_set.hpp"

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define ORVESSA_HAVE_AVX512_KERNELS 1
#include <immintrin.h>
#pragma GCC push_options
#pragma GCC target("avx512f,fma")
#endif

namespace orvessa::simulation::detail {

#ifdef ORVESSA_HAVE_AVX512_KERNELS

struct Avx512Vector {
  static constexpr int kLaneBits = 2;
  using Reg = __m512d;
  using Shuffle = __m512i;  // source element of every element

  static Reg load(const double* p) { return _mm512_loadu_pd(p); }
  static void store(double* p, Reg v) { _mm512_storeu_pd(p, v); }
  static Reg zero() { return _mm512_setzero_pd(); }
  static Reg fmadd(Reg a, Reg b, Reg c) { return _mm512_fmadd_pd(a, b, c); }
  static Reg mul(Reg a, Reg b) { return _mm512_mul_pd(a, b); }
  static Reg add(Reg a, Reg b) { return _mm512_add_pd(a, b); }
  // The masked forms (all lanes written) spare GCC 12 a false "maybe uninitialized" warning that
  // the unmasked ones raise through their undefined pass-through operand.
  static Reg swap_parts(Reg v) { return _mm512_mask_permute_pd(v, 0xFF, v, 0x55); }
  static Shuffle shuffle_of(const std::int64_t* table, int x) {
    return _mm512_loadu_si512(table + 8 * x);
  }
  static Reg shuffle(Reg v, Shuffle s) { return _mm512_mask_permutexvar_pd(v, 0xFF, s, v); }
};

#include "kernel_loops.hpp"

namespace {
constexpr KernelSet kAvx512 = make_kernel_set<Avx512Vector>("avx512");
}  // namespace

const KernelSet* avx512_kernels() noexcept {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return &kAvx512;
  return nullptr;
}

#else

const KernelSet* avx512_kernels() noexcept { return nullptr; }

#endif

}  // namespace orvessa::simulation::detail

#ifdef ORVESSA_HAVE_AVX512_KERNELS
#pragma GCC pop_options
#endif
