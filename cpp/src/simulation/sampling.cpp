/*
 * Turns state vectors into outcome probabilities and samples counts from such weights.
 * sample_counts draws batches of uniform numbers scaled to the weights' sum, sorts them, lets walk
 * count them against the running cumulative sum, and merges each batch's ascending counts into the
 * result; format_outcomes renders outcome indices as bit strings.
 */
#include "orvessa/simulation/sampling.hpp"

#include <algorithm>
#include <bit>
#include <stdexcept>
#include <string>

#include "orvessa/common/parallel.hpp"
#include "orvessa/common/qubit_checks.hpp"
#include "orvessa/common/rng.hpp"

namespace orvessa::simulation {

namespace {

// 2^22 draws per batch, about 32 MiB of doubles; 10,000,000 shots run as 4,194,304 + 4,194,304 +
// 1,611,392.
constexpr std::int64_t kDrawBatch = std::int64_t{1} << 22;

// Counts of sorted draws against the cumulative weights.
SampledCounts walk(std::span<const double> weights, const std::vector<double>& draws) {
  SampledCounts result;
  double cumulative = 0.0;
  std::size_t next = 0;
  Index last_nonzero = 0;
  for (Index outcome = 0; outcome < weights.size() && next < draws.size(); ++outcome) {
    // Zero weights are skipped and so never get hits, and only outcomes that were hit are
    // recorded, ascending. Weights {0.5, 0, 0.5} with draws {0.1, 0.7, 0.9} give outcome 0 once
    // and outcome 2 twice.
    if (weights[outcome] <= 0.0) continue;
    last_nonzero = outcome;
    cumulative += weights[outcome];
    std::int64_t hits = 0;
    while (next < draws.size() && draws[next] < cumulative) {
      ++hits;
      ++next;
    }
    if (hits > 0) {
      result.outcomes.push_back(outcome);
      result.counts.push_back(hits);
    }
  }
  if (next < draws.size()) {  // rounding left draws past the last sum: they fall on its outcome
    const auto rest = static_cast<std::int64_t>(draws.size() - next);
    // last_nonzero is at least every recorded outcome, so adding to the last entry or appending
    // keeps the list ascending; sample_counts ensures a positive weight exists.
    if (!result.outcomes.empty() && result.outcomes.back() == last_nonzero) {
      result.counts.back() += rest;
    } else {
      result.outcomes.push_back(last_nonzero);
      result.counts.push_back(rest);
    }
  }
  return result;
}

// Sum of two count lists, both ascending by outcome.
SampledCounts merge(SampledCounts a, SampledCounts b) {
  // The first batch merges into an empty result and is returned as is.
  if (a.outcomes.empty()) return b;
  SampledCounts out;
  std::size_t i = 0, j = 0;
  while (i < a.outcomes.size() || j < b.outcomes.size()) {
    const bool take_a =
        j == b.outcomes.size() || (i < a.outcomes.size() && a.outcomes[i] <= b.outcomes[j]);
    // Equal outcomes collapse into one summed entry: {1:3, 4:2} and {4:1, 7:5} give {1:3, 4:3,
    // 7:5}.
    const bool both =
        take_a && j < b.outcomes.size() && i < a.outcomes.size() && a.outcomes[i] == b.outcomes[j];
    if (take_a) {
      out.outcomes.push_back(a.outcomes[i]);
      out.counts.push_back(a.counts[i] + (both ? b.counts[j] : 0));
      ++i;
      if (both) ++j;
    } else {
      out.outcomes.push_back(b.outcomes[j]);
      out.counts.push_back(b.counts[j]);
      ++j;
    }
  }
  return out;
}

}  // namespace

std::vector<double> probabilities(ConstStateView state) {
  std::vector<double> out(state.size());
  parallel_for(state.size(), state.size(), [&](Index begin, Index end) {
    for (Index i = begin; i < end; ++i) out[i] = std::norm(state.data[i]);
  });
  return out;
}

std::vector<double> marginal_probabilities(ConstStateView state, std::span<const int> qubits) {
  check_qubit_list(qubits, state.n_qubits, "measured qubits");
  const int k = static_cast<int>(qubits.size());
  std::vector<double> out(Index{1} << k, 0.0);
  // Scatter table: outcome bit of every state qubit (or none).
  std::vector<Index> outcome_bit(static_cast<std::size_t>(state.n_qubits), 0);
  // Measured qubit qubits[i] sets bit i of the outcome; unmeasured qubits map to 0 and drop out.
  for (int i = 0; i < k; ++i) outcome_bit[static_cast<std::size_t>(qubits[i])] = Index{1} << i;
  const Index size = state.size();
  const auto outcome_of = [&](Index index) {
    Index outcome = 0;
    // Visits only the set bits of index, clearing the lowest each turn: with qubits {2, 0}, index
    // 0b101 maps to 2 | 1 = 3.
    for (Index rest = index; rest != 0; rest &= rest - 1) {
      outcome |= outcome_bit[static_cast<std::size_t>(std::countr_zero(rest))];
    }
    return outcome;
  };
  for (Index i = 0; i < size; ++i) out[outcome_of(i)] += std::norm(state.data[i]);
  return out;
}

SampledCounts sample_counts(std::span<const double> weights, std::int64_t shots,
                            std::uint64_t seed) {
  if (shots < 0)
    throw std::invalid_argument("shot number must be >= 0, got " + std::to_string(shots));
  SampledCounts result;
  // Zero shots or no weights return empty counts before the weights are checked.
  if (shots == 0 || weights.empty()) return result;
  double total = 0.0;
  for (double w : weights) {
    // The negated test also rejects NaN, which compares false to everything.
    if (!(w >= 0.0)) throw std::invalid_argument("probabilities must be non-negative numbers");
    total += w;
  }
  if (!(total > 0.0)) throw std::invalid_argument("probabilities sum to zero");
  // Sorted uniform draws walked against the cumulative sum: one pass over the distribution per
  // batch of draws; batches bound the memory of large shot numbers.
  Rng rng(seed);
  std::vector<double> draws;
  for (std::int64_t done = 0; done < shots;) {
    const std::int64_t batch = std::min<std::int64_t>(shots - done, kDrawBatch);
    draws.resize(static_cast<std::size_t>(batch));
    // Scaling by total lets the weights be unnormalized.
    for (double& u : draws) u = rng.uniform() * total;
    std::sort(draws.begin(), draws.end());
    result = merge(std::move(result), walk(weights, draws));
    done += batch;
  }
  return result;
}

std::string format_outcomes(std::span<const Index> outcomes, int n_bits, BitOrder order) {
  if (n_bits < 0 || n_bits > 64) throw std::invalid_argument("outcomes have 0 to 64 bits");
  std::string text(outcomes.size() * static_cast<std::size_t>(n_bits), '0');
  for (std::size_t k = 0; k < outcomes.size(); ++k) {
    char* out = text.data() + k * static_cast<std::size_t>(n_bits);
    for (int b = 0; b < n_bits; ++b) {
      // kQubit0First puts bit 0 first, otherwise last: n_bits = 3 and outcome 6 give "011" or
      // "110".
      const int position = order == BitOrder::kQubit0First ? b : n_bits - 1 - b;
      if (outcomes[k] >> b & 1) out[position] = '1';
    }
  }
  return text;
}

}  // namespace orvessa::simulation
