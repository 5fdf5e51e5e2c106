/*
 * Tests the readout helpers, which convert between bitstring count keys and index-ordered count
 * vectors. It also tests the routine that draws operations for quasi-probability sampling. Keys
 * read qubit 0 as their last character.
 */
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "orvessa/mitigation/quasi_sampling.hpp"
#include "orvessa/mitigation/readout.hpp"

namespace orvessa::mitigation {
namespace {

TEST(Readout, KeysOfEqualValueAddAndQubitZeroIsLast) {
  const std::vector<std::string_view> keys{"01", "1", "10", "", "0011"};
  const std::vector<double> counts{3, 4, 5, 6, 7};
  // With two qubits, "01" and "1" both mean index 1 (3 + 4 = 7), "10" is 2, "" is 0, and "0011" is
  // 3 because leading zeros beyond the width are allowed.
  EXPECT_EQ(counts_by_index(keys, counts, 2), (std::vector<double>{6, 7, 5, 7}));
}

TEST(Readout, RefusesMalformedAndOversizedKeys) {
  const std::vector<double> one{1};
  const std::vector<std::string_view> bad{"0x1"}, big{"100"}, padded{"0001"};
  EXPECT_THROW(counts_by_index(bad, one, 2), std::invalid_argument);
  // "100" is index 4, past the four entries of two qubits.
  EXPECT_THROW(counts_by_index(big, one, 2), std::out_of_range);
  EXPECT_EQ(counts_by_index(padded, one, 1), (std::vector<double>{0, 1}));
}

TEST(Readout, ZeroReadingsCountShortKeysAsOnes) {
  const std::vector<std::string_view> keys{"10", "00", "1", "0"};
  const std::vector<double> counts{1, 2, 4, 8};
  EXPECT_EQ(zero_reading_weight(keys, counts, 0), 11.0);
  // Qubit 1 is the second character from the end; keys too short to reach it add nothing, so only
  // "00" counts.
  EXPECT_EQ(zero_reading_weight(keys, counts, 1), 2.0);
}

TEST(Readout, CountsFromProbabilitiesTruncateAndPad) {
  const std::vector<double> p{0.5, 0.25, 0.25, 1e-10, 0.0, -0.1};
  const auto [keys, counts] = counts_from_probabilities(p, 10, 2);
  EXPECT_EQ(keys, (std::vector<std::string>{"00", "01", "10"}));
  // Counts truncate toward zero, so 2.5 becomes 2, and the tiny, zero and negative entries give no
  // key.
  EXPECT_EQ(counts, (std::vector<std::int64_t>{5, 2, 2}));
  const std::vector<double> wide{0, 0, 0, 0, 0.5};
  // Index 4 needs three characters, so the key grows past the two-qubit width.
  EXPECT_EQ(counts_from_probabilities(wide, 2, 2).first, (std::vector<std::string>{"100"}));
  const std::vector<double> huge{1e300};
  EXPECT_THROW(counts_from_probabilities(huge, 10, 1), std::overflow_error);
}

TEST(QuasiSampling, DrawsByCumulativeProbabilityAndMultipliesWeights) {
  // Gate 0: two operations with probabilities 0.25, 0.75; gate 1: one operation.
  const std::vector<std::int64_t> offsets{0, 2, 3};
  const std::vector<double> cdfs{0.25, 1.0, 1.0};
  const std::vector<double> weights{-2.0, 2.0, 1.5};
  const std::vector<double> uniforms{0.1, 0.9, 0.25, 0.0};
  const Draws d = draw_operations(uniforms, 2, offsets, cdfs, weights);
  // Uniforms go two per sample, one per gate; a choice is the first operation whose cdf exceeds
  // the uniform, so 0.25 picks the second. Weights multiply per sample: -2 * 1.5 = -3 and 2 * 1.5
  // = 3.
  EXPECT_EQ(d.choices, (std::vector<std::int64_t>{0, 0, 1, 0}));
  EXPECT_EQ(d.weights, (std::vector<double>{-3.0, 3.0}));
  // Three samples need six uniforms; four are given.
  EXPECT_THROW(draw_operations(uniforms, 3, offsets, cdfs, weights), std::invalid_argument);
}

}  // namespace
}  // namespace orvessa::mitigation
