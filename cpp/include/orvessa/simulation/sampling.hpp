#pragma once
// Measurement: probabilities of all or some qubits and sampled counts.
//
// Outcome bit order: bit i of an outcome index is the i-th qubit of the list measured (all
// qubits: bit q is qubit q). format_outcomes turns outcome indices into text for either
// convention consumers use: qubit 0 first (character i is bit i) or qubit 0 last (character i
// is bit n_bits - 1 - i, the usual big-endian text of the index).

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "orvessa/common/types.hpp"

namespace orvessa::simulation {

enum class BitOrder { kQubit0First, kQubit0Last };

// |amplitude|^2 of every basis state.
std::vector<double> probabilities(ConstStateView state);

// Marginal distribution of the listed qubits (distinct, in range; else std::invalid_argument).
std::vector<double> marginal_probabilities(ConstStateView state, std::span<const int> qubits);

struct SampledCounts {
  std::vector<Index> outcomes;       // ascending, each drawn at least once
  std::vector<std::int64_t> counts;  // matching counts, summing to the shot number
};

// Draws `shots` outcomes from a distribution (weights need not sum exactly to 1; they are
// normalised by their total). Same seed, same counts.
SampledCounts sample_counts(std::span<const double> weights, std::int64_t shots,
                            std::uint64_t seed);

// Every outcome as n_bits characters '0'/'1', outcome after outcome.
std::string format_outcomes(std::span<const Index> outcomes, int n_bits, BitOrder order);

}  // namespace orvessa::simulation
