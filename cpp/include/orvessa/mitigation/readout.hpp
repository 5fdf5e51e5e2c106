#pragma once
// Counts maps of measured bit strings and probability vectors of basis indices. A key has one
// character per qubit with qubit 0 last, so read as a base-2 number it is the basis index.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvessa::mitigation {

// Per basis index of n_qubits qubits, the sum of the counts of the keys that read as it (so "1"
// and "01" add up). An empty key reads as 0. Throws std::invalid_argument for a key with a
// character other than '0' and '1', std::out_of_range for a key that reads as 2^n or more.
std::vector<double> counts_by_index(std::span<const std::string_view> keys,
                                    std::span<const double> counts, int n_qubits);

// Sum of the counts of the keys that read 0 on `qubit`: keys longer than `qubit` characters
// whose character `qubit + 1` from the end is '0'. Shorter keys count as readings of 1.
double zero_reading_weight(std::span<const std::string_view> keys, std::span<const double> counts,
                           int qubit);

// Keys (basis index in base 2, padded to n_qubits characters) and counts, the integer part of
// p * shots, of the entries p above 1e-10, in index order. Throws std::overflow_error when a
// count does not fit a 64-bit integer.
std::pair<std::vector<std::string>, std::vector<std::int64_t>> counts_from_probabilities(
    std::span<const double> probabilities, std::int64_t shots, int n_qubits);

}  // namespace orvessa::mitigation
