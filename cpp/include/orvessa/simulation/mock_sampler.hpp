#pragma once
// Outcome model of the mock backend: it simulates no state. Circuits without an entangling gate
// give fair random bits; entangling circuits favour all-zeros and all-ones; optional bit-flip noise
// then acts once per distinct outcome.

#include <cstdint>

#include "orvessa/simulation/outcome_table.hpp"

namespace orvessa::simulation {

struct MockSamplerSettings {
  int n_bits = 0;
  bool entangling = false;
  double noise_level = 0.0;
  std::int64_t shots = 0;
};

// Per shot: u1 < t gives all zeros, else u2 < t gives all ones, else random bits, with
// t = (1 - noise_level) / 2 (entangling circuits only). Afterwards, when noise_level > 0, every
// character of every distinct outcome flips with probability noise_level / 10 and equal keys merge.
OutcomeTable sample_mock_outcomes(const MockSamplerSettings& settings, std::uint64_t seed);

}  // namespace orvessa::simulation
