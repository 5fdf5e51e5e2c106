/*
 * Draws one operation per gate for every sample by inverse-CDF lookup on caller-supplied uniforms,
 * and multiplies the chosen operations' weights into one weight per sample. Gate g's cumulative
 * probabilities and operation weights sit in cdfs and op_weights between offsets[g] and
 * offsets[g+1]. Uniforms and choices are laid out sample-major: entry s * gates + g.
 */
#include "orvessa/mitigation/quasi_sampling.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace orvessa::mitigation {

Draws draw_operations(std::span<const double> uniforms, std::int64_t samples,
                      std::span<const std::int64_t> offsets, std::span<const double> cdfs,
                      std::span<const double> op_weights) {
  // The offsets must start at 0, end at the column length and never decrease, so every gate's
  // slice lies inside cdfs and op_weights.
  if (offsets.empty() || offsets.front() != 0 ||
      static_cast<std::size_t>(offsets.back()) != cdfs.size() || cdfs.size() != op_weights.size() ||
      !std::is_sorted(offsets.begin(), offsets.end())) {
    throw std::invalid_argument("operation offsets do not index the cumulative probabilities");
  }
  const std::size_t gates = offsets.size() - 1;
  if (samples < 0 || uniforms.size() != static_cast<std::size_t>(samples) * gates) {
    throw std::invalid_argument(std::to_string(uniforms.size()) + " uniforms for " +
                                std::to_string(samples) + " samples of " + std::to_string(gates) +
                                " gates");
  }
  for (std::size_t g = 0; g < gates; ++g) {
    if (offsets[g] == offsets[g + 1]) {
      throw std::invalid_argument("gate " + std::to_string(g) + " has no operations");
    }
  }
  Draws out;
  out.choices.resize(uniforms.size());
  out.weights.resize(static_cast<std::size_t>(samples));
  for (std::size_t s = 0; s < static_cast<std::size_t>(samples); ++s) {
    double weight = 1.0;
    for (std::size_t g = 0; g < gates; ++g) {
      const auto begin = cdfs.begin() + offsets[g];
      const auto end = cdfs.begin() + offsets[g + 1];
      const double u = uniforms[s * gates + g];
      // side="right": the first entry strictly above u; u below 1 = the last entry never runs off.
      auto found = std::upper_bound(begin, end, u);
      // A u at or above the last cumulative value is clamped to the last operation; e.g. cdf {0.3,
      // 1.0} with u = 1.0 finds end and picks index 1.
      if (found == end) --found;
      const auto choice = found - begin;
      out.choices[s * gates + g] = choice;
      // choice counts from the start of the gate's slice, so offsets[g] is added to reach its
      // weight.
      weight *= op_weights[static_cast<std::size_t>(offsets[g] + choice)];
    }
    out.weights[s] = weight;
  }
  return out;
}

}  // namespace orvessa::mitigation
