// The kernel loops in plain C++: one complex number per "register". The reference the vector
// variants are tested against, and the fallback on CPUs without AVX2.
#include <algorithm>
#include <bit>
#include <utility>

#include "kernel_set.hpp"

namespace orvessa::simulation::detail {

struct PlainVector {
  static constexpr int kLaneBits = 0;
  struct Reg {
    double re, im;
  };
  using Shuffle = int;

  static Reg load(const double* p) { return {p[0], p[1]}; }
  static void store(double* p, Reg v) {
    p[0] = v.re;
    p[1] = v.im;
  }
  static Reg zero() { return {0.0, 0.0}; }
  static Reg fmadd(Reg a, Reg b, Reg c) { return {a.re * b.re + c.re, a.im * b.im + c.im}; }
  static Reg mul(Reg a, Reg b) { return {a.re * b.re, a.im * b.im}; }
  static Reg add(Reg a, Reg b) { return {a.re + b.re, a.im + b.im}; }
  static Reg swap_parts(Reg v) { return {v.im, v.re}; }
  static Shuffle shuffle_of(const std::int64_t*, int) { return 0; }
  static Reg shuffle(Reg v, Shuffle) { return v; }
};

#include "kernel_loops.hpp"

namespace {
constexpr KernelSet kPlain = make_kernel_set<PlainVector>("plain");
}  // namespace

const KernelSet& plain_kernels() noexcept { return kPlain; }

const KernelSet& kernel_set() noexcept {
  static const KernelSet* chosen = [] {
    if (const KernelSet* widest = avx512_kernels()) return widest;
    if (const KernelSet* avx2 = avx2_kernels()) return avx2;
    return &kPlain;
  }();
  return *chosen;
}

}  // namespace orvessa::simulation::detail
