/*
 * Turns a counts map, passed as parallel arrays of bitstring keys and counts, into per-position Z
 * expectations, P(0) - P(1). The width is taken from the first key. Each character of each key
 * adds count / total_shots to the zero or one tally of its position.
 */
#include "orvessa/runtime/counts_expectations.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace orvessa::runtime {

std::vector<double> z_expectations(std::span<const std::string_view> keys,
                                   std::span<const double> counts, double total_shots) {
  if (keys.size() != counts.size()) {
    throw std::invalid_argument(std::to_string(keys.size()) + " keys and " +
                                std::to_string(counts.size()) + " counts");
  }
  if (keys.empty()) return {};
  // Empty input returns an empty vector before this check, so zero shots are rejected only when
  // keys exist.
  if (total_shots == 0.0) {
    throw std::domain_error("total_shots is 0 for a counts map of " + std::to_string(keys.size()) +
                            " keys");
  }
  const std::size_t n_qubits = keys.front().size();
  std::vector<double> zeros(n_qubits, 0.0);
  std::vector<double> ones(n_qubits, 0.0);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::string_view key = keys[i];
    const double probability = counts[i] / total_shots;
    // Shorter keys add nothing at their missing positions and longer keys are cut to the first
    // key's width; any character other than '0' counts as a one.
    const std::size_t reach = std::min(key.size(), n_qubits);
    for (std::size_t q = 0; q < reach; ++q) {
      (key[q] == '0' ? zeros[q] : ones[q]) += probability;
    }
  }
  std::vector<double> values(n_qubits);
  for (std::size_t q = 0; q < n_qubits; ++q) {
    // For example, {"00": 3, "01": 1} over 4 shots gives [1, 0.5]; the clamp bounds totals that do
    // not match the counts.
    const double value = zeros[q] - ones[q];
    // std::clamp would keep a NaN too, but only by accident of its comparisons; say it.
    values[q] = std::isnan(value) ? value : std::clamp(value, -1.0, 1.0);
  }
  return values;
}

}  // namespace orvessa::runtime
