// The kernel loops for AVX2+FMA: two complex numbers per register. Only this file is compiled
// for AVX2; kernel_set() checks the CPU before handing its loops out.
#include <algorithm>
#include <bit>
#include <utility>

#include "kernel_set.hpp"

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define ORVESSA_HAVE_AVX2_KERNELS 1
#include <immintrin.h>
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#endif

namespace orvessa::simulation::detail {

#ifdef ORVESSA_HAVE_AVX2_KERNELS

struct Avx2Vector {
  static constexpr int kLaneBits = 1;
  using Reg = __m256d;
  using Shuffle = int;  // the only lane pattern is x = 1: swap the two numbers

  static Reg load(const double* p) { return _mm256_loadu_pd(p); }
  static void store(double* p, Reg v) { _mm256_storeu_pd(p, v); }
  static Reg zero() { return _mm256_setzero_pd(); }
  static Reg fmadd(Reg a, Reg b, Reg c) { return _mm256_fmadd_pd(a, b, c); }
  static Reg mul(Reg a, Reg b) { return _mm256_mul_pd(a, b); }
  static Reg add(Reg a, Reg b) { return _mm256_add_pd(a, b); }
  static Reg swap_parts(Reg v) { return _mm256_permute_pd(v, 0b0101); }
  static Shuffle shuffle_of(const std::int64_t*, int) { return 1; }
  static Reg shuffle(Reg v, Shuffle) { return _mm256_permute2f128_pd(v, v, 0x01); }
};

#include "kernel_loops.hpp"

namespace {
constexpr KernelSet kAvx2 = make_kernel_set<Avx2Vector>("avx2");
}  // namespace

const KernelSet* avx2_kernels() noexcept {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return &kAvx2;
  return nullptr;
}

#else

const KernelSet* avx2_kernels() noexcept { return nullptr; }

#endif

}  // namespace orvessa::simulation::detail

#ifdef ORVESSA_HAVE_AVX2_KERNELS
#pragma GCC pop_options
#endif
