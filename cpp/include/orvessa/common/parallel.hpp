#pragma once
// The engine's one way to spread a loop over threads. Whether a loop forks is decided by the
// number of amplitudes it touches: below kParallelAmplitudes the fork costs more than it saves.
// A loop started inside another parallel loop (a batch row, a unitary column, a cache block)
// stays on its thread, since the outer loop already keeps every thread busy.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "orvessa/common/types.hpp"

#ifdef _OPENMP
#include <omp.h>
#endif

namespace orvessa {

// 2^14 amplitudes (256 KiB): about 10 microseconds of memory traffic per pass, where a fork and
// join of the thread team starts to pay off.
inline constexpr Index kParallelAmplitudes = Index{1} << 14;

// Threads a loop touching `amplitudes` amplitudes runs on.
inline int loop_threads(Index amplitudes) noexcept {
#ifdef _OPENMP
  if (amplitudes < kParallelAmplitudes || omp_get_level() > 0) return 1;
  return omp_get_max_threads();
#else
  (void)amplitudes;
  return 1;
#endif
}

// Calls body(begin, end) on ranges covering [0, count) once each, one contiguous range per
// thread. Range bounds are multiples of `grain` (but for the end of the last), so vector loops
// can step several items at a time.
template <class Body>
void parallel_for(Index count, Index amplitudes, Body&& body, Index grain = 1) {
  if (count == 0) return;
  const Index grains = (count + grain - 1) / grain;
  const auto parts = static_cast<std::int64_t>(
      std::min<Index>(grains, static_cast<Index>(loop_threads(amplitudes))));
  if (parts <= 1) {
    body(Index{0}, count);
    return;
  }
#pragma omp parallel for schedule(static, 1) num_threads(static_cast<int>(parts))
  for (std::int64_t k = 0; k < parts; ++k) {
    const auto part = static_cast<Index>(k), n_parts = static_cast<Index>(parts);
    const Index begin = grains * part / n_parts * grain;
    const Index end = std::min(count, grains * (part + 1) / n_parts * grain);
    body(begin, end);
  }
}

// body(i) for every item of [0, count), each item being a whole state of `item_amplitudes`
// (batch rows, unitary columns): small items run side by side on threads, each on its own;
// large items run one after another and split their own loops.
template <class Body>
void parallel_for_each(Index count, Index item_amplitudes, Body&& body) {
  const Index amplitudes = item_amplitudes < kParallelAmplitudes ? count * item_amplitudes : 0;
  parallel_for(count, amplitudes, [&](Index begin, Index end) {
    for (Index i = begin; i < end; ++i) body(i);
  });
}

// Sum of term(begin, end) over [0, count). Partial sums are taken over fixed ranges and added
// in order, so the result does not depend on the thread count.
template <class T, class Term>
T parallel_sum(Index count, Index amplitudes, Term&& term) {
  constexpr Index kRange = Index{1} << 12;
  if (count <= kRange) return term(Index{0}, count);
  std::vector<T> partial((count + kRange - 1) / kRange);
  parallel_for(partial.size(), amplitudes, [&](Index begin, Index end) {
    for (Index r = begin; r < end; ++r)
      partial[r] = term(r * kRange, std::min(count, (r + 1) * kRange));
  });
  T total{};
  for (const T& value : partial) total += value;
  return total;
}

}  // namespace orvessa
