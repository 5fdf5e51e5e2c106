#pragma once
// Per-qubit Z expectation values read from a counts map of measured bit strings. A key has one
// character per qubit with qubit 0 first: '0' reads outcome 0, any other character outcome 1.
// The number of qubits is the length of the first key; a key too short to reach a qubit adds
// nothing for it, and characters past that length are not read.

#include <span>
#include <string_view>
#include <vector>

namespace orvessa::runtime {

// <Z_q> = p0_q - p1_q, where p0_q (p1_q) sums count / total_shots over the keys reading 0 (1)
// on qubit q, in key order. Values beyond [-1, 1] (counts summing past the shots) are clamped;
// a NaN stays NaN. No keys give no values. Throws std::invalid_argument when the key and count
// lists differ in length, std::domain_error when total_shots is 0 and there are keys.
std::vector<double> z_expectations(std::span<const std::string_view> keys,
                                   std::span<const double> counts, double total_shots);

}  // namespace orvessa::runtime
