/*
 * Converts between measurement counts keyed by bit strings and dense vectors indexed by basis
 * state. counts_by_index sums counts into a 2^n vector, zero_reading_weight totals the counts in
 * which one qubit reads 0, and counts_from_probabilities turns a probability vector back into
 * integer counts with zero-padded keys. In every case the rightmost key character is the least
 * significant bit, qubit 0.
 */
#include "orvessa/mitigation/readout.hpp"

#include <cmath>
#include <stdexcept>

namespace orvessa::mitigation {
namespace {

std::string quoted(std::string_view key) { return "'" + std::string(key) + "'"; }

// Basis index of a key, checked against the dimension 2^n_qubits. Every character is checked
// before the size, so a malformed key is reported as such whatever its length.
std::size_t index_of(std::string_view key, int n_qubits) {
  std::size_t value = 0;
  int bits = 0;  // significant bits read so far
  for (const char c : key) {
    if (c != '0' && c != '1') {
      throw std::invalid_argument("invalid literal for int() with base 2: " + quoted(key));
    }
    // Leading zeros are skipped, so '0011' and '11' both give 3 and a key of all zeros fits any
    // qubit count.
    if (bits == 0 && c == '0') continue;
    // Bits past n_qubits are counted but not shifted in, so value cannot overflow before the size
    // check; e.g. '101' with 2 qubits reaches bits = 3 and throws.
    if (++bits <= n_qubits) value = (value << 1) | static_cast<std::size_t>(c == '1');
  }
  if (bits > n_qubits) {
    throw std::out_of_range("bit string " + quoted(key) + " is no basis state of " +
                            std::to_string(n_qubits) + " qubits");
  }
  return value;
}

void check_sizes(std::size_t keys, std::size_t counts) {
  if (keys != counts) {
    throw std::invalid_argument(std::to_string(keys) + " keys and " + std::to_string(counts) +
                                " counts");
  }
}

}  // namespace

std::vector<double> counts_by_index(std::span<const std::string_view> keys,
                                    std::span<const double> counts, int n_qubits) {
  check_sizes(keys.size(), counts.size());
  // The limit keeps the vector at no more than 2^30 entries.
  if (n_qubits < 0 || n_qubits > 30) {
    throw std::invalid_argument("probability vectors hold 0 to 30 qubits, not " +
                                std::to_string(n_qubits));
  }
  std::vector<double> totals(std::size_t{1} << n_qubits, 0.0);
  for (std::size_t i = 0; i < keys.size(); ++i) totals[index_of(keys[i], n_qubits)] += counts[i];
  return totals;
}

double zero_reading_weight(std::span<const std::string_view> keys, std::span<const double> counts,
                           int qubit) {
  check_sizes(keys.size(), counts.size());
  if (qubit < 0) throw std::invalid_argument("qubit " + std::to_string(qubit));
  double weight = 0.0;
  const auto q = static_cast<std::size_t>(qubit);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::string_view key = keys[i];
    // Qubit q is the q-th character from the right; keys too short to reach it add nothing, e.g.
    // qubit 2 of '01' is skipped.
    if (key.size() > q && key[key.size() - 1 - q] == '0') weight += counts[i];
  }
  return weight;
}

std::pair<std::vector<std::string>, std::vector<std::int64_t>> counts_from_probabilities(
    std::span<const double> probabilities, std::int64_t shots, int n_qubits) {
  std::vector<std::string> keys;
  std::vector<std::int64_t> counts;
  const double scale = static_cast<double>(shots);
  for (std::size_t i = 0; i < probabilities.size(); ++i) {
    // The negated comparison also drops NaN entries along with values at or below 1e-10.
    if (!(probabilities[i] > 1e-10)) continue;
    // Counts are truncated toward zero, e.g. 0.25 with 1001 shots gives 250.
    const double value = std::trunc(probabilities[i] * scale);
    // The bound is 2^63, so a product that would not fit int64 raises instead of reaching the
    // cast.
    if (!(std::abs(value) < 9.2233720368547758e18)) {
      throw std::overflow_error("count " + std::to_string(probabilities[i]) + " x " +
                                std::to_string(shots) + " does not fit an integer");
    }
    std::string key;
    // Digits are prepended, least significant first, so the string reads most significant first; i
    // = 0 gives an empty string before padding.
    for (std::size_t rest = i; rest != 0; rest >>= 1) key.insert(key.begin(), rest & 1 ? '1' : '0');
    // Padding only adds zeros on the left; an index needing more digits keeps them all, e.g. index
    // 5 with 2 qubits gives '101'.
    if (key.size() < static_cast<std::size_t>(n_qubits)) {
      key.insert(0, static_cast<std::size_t>(n_qubits) - key.size(), '0');
    }
    keys.push_back(std::move(key));
    counts.push_back(static_cast<std::int64_t>(value));
  }
  return {std::move(keys), std::move(counts)};
}

}  // namespace orvessa::mitigation
