#pragma once
// Monte Carlo draws from quasi-probability decompositions: one operation per gate per sample.

#include <cstdint>
#include <span>
#include <vector>

namespace orvessa::mitigation {

struct Draws {
  std::vector<std::int64_t> choices;  // samples x gates, row per sample: the operation drawn
  std::vector<double> weights;        // per sample: product of the drawn operations' weights
};

// Gate g's operations own the entries [offsets[g], offsets[g+1]) of `cdfs` (its cumulative,
// normalised probabilities) and of `op_weights`. Uniform u in [0, 1) draws the first operation
// whose cumulative probability exceeds u, the rule of NumPy's weighted choice, so the uniforms of
// one row-major block give the same operations as one weighted draw per gate per sample. Weights
// multiply in gate order, starting from 1. Throws std::invalid_argument for mismatched sizes.
Draws draw_operations(std::span<const double> uniforms, std::int64_t samples,
                      std::span<const std::int64_t> offsets, std::span<const double> cdfs,
                      std::span<const double> op_weights);

}  // namespace orvessa::mitigation
