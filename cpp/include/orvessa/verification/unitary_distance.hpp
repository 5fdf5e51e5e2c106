#pragma once
// How far apart two unitaries are once their global phases are aligned.

#include <cstddef>
#include <span>

#include "orvessa/common/types.hpp"

namespace orvessa::verification {

// ||U1 - e^{i phi} U2||_F / sqrt(dim), where e^{i phi} is the phase of tr(U2^dagger U1) (taken as
// 1 when that trace vanishes). Both spans hold dim x dim entries in the same order; row- or
// column-major does not matter as long as the two agree. The difference is summed directly: the
// shortcut sqrt(2 - 2 |tr| / dim) loses about 1e-8 to cancellation and misses phase-only
// differences below it. No third matrix is formed. Throws std::invalid_argument when dim is 0 or
// a span does not hold dim * dim entries.
double phase_aligned_distance(std::span<const Complex> u1, std::span<const Complex> u2,
                              std::size_t dim);

}  // namespace orvessa::verification
