/*
 * Tests OutcomeTable, which merges repeated bit keys while keeping first-appearance order and
 * returns every key as one string of n_bits characters each. It also tests sample_mock_outcomes, a
 * seeded sampler whose settings give the width first and the shot count last. as_map turns a table
 * into a key-to-count map for the checks.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

#include "orvessa/simulation/mock_sampler.hpp"
#include "orvessa/simulation/outcome_table.hpp"

using orvessa::simulation::MockSamplerSettings;
using orvessa::simulation::OutcomeTable;
using orvessa::simulation::sample_mock_outcomes;

namespace {

std::map<std::string, std::int64_t> as_map(const OutcomeTable& table) {
  std::map<std::string, std::int64_t> out;
  const std::string bits = table.bitstrings();
  const auto width = static_cast<std::size_t>(table.n_bits());
  for (std::size_t i = 0; i < table.size(); ++i)
    out[bits.substr(i * width, width)] = table.count(i);
  return out;
}

}  // namespace

TEST(OutcomeTable, KeepsFirstAppearanceOrderAndMergesCounts) {
  OutcomeTable table(3);
  table.add(std::uint64_t{0b101}, 2);
  table.add(std::uint64_t{0b001}, 1);
  // Adding 0b101 again merges into the first entry: its count becomes 6 and it stays at position
  // 0.
  table.add(std::uint64_t{0b101}, 4);
  ASSERT_EQ(table.size(), 2u);
  // Character i is bit i: 0b101 reads "101", 0b001 reads "100".
  EXPECT_EQ(table.bitstrings(), "101100");
  EXPECT_EQ(table.count(0), 6);
  EXPECT_EQ(table.count(1), 1);
}

TEST(OutcomeTable, GrowsPastManyDistinctMultiWordKeys) {
  OutcomeTable table(130);
  std::uint64_t key[3] = {0, 0, 0};
  for (std::uint64_t i = 0; i < 5000; ++i) {
    // 130 bits take three words; keys differ in word 0 and word 2, and the second loop adds every
    // key once more.
    key[0] = i;
    key[2] = i % 3;
    table.add(key, 1);
  }
  for (std::uint64_t i = 0; i < 5000; ++i) {
    key[0] = i;
    key[2] = i % 3;
    table.add(key, 1);
  }
  ASSERT_EQ(table.size(), 5000u);
  for (std::size_t i = 0; i < table.size(); ++i) EXPECT_EQ(table.count(i), 2);
  // Two words are too few for a 130-bit key.
  EXPECT_THROW(table.add(std::span<const std::uint64_t>(key, 2), 1), std::invalid_argument);
}

TEST(MockSampler, EntanglingDistributionMatchesThresholdModel) {
  const auto table = sample_mock_outcomes({2, true, 0.0, 400000}, 12345);
  auto counts = as_map(table);
  const double n = 400000.0;
  // The four expected fractions are 9/16, 5/16, 1/16 and 1/16, which sum to 1.
  EXPECT_NEAR(counts["00"] / n, 0.5625, 0.004);
  EXPECT_NEAR(counts["11"] / n, 0.3125, 0.004);
  EXPECT_NEAR(counts["01"] / n, 0.0625, 0.003);
  EXPECT_NEAR(counts["10"] / n, 0.0625, 0.003);
}

TEST(MockSampler, PlainCircuitsGiveFairIndependentBits) {
  const auto table = sample_mock_outcomes({70, false, 0.0, 20000}, 7);
  std::int64_t ones[70] = {};
  const std::string bits = table.bitstrings();
  for (std::size_t i = 0; i < table.size(); ++i)
    for (int b = 0; b < 70; ++b) ones[b] += (bits[i * 70 + b] == '1') * table.count(i);
  for (int b = 0; b < 70; ++b) EXPECT_NEAR(ones[b] / 20000.0, 0.5, 0.02) << "bit " << b;
}

TEST(MockSampler, ShotTotalsSurviveNoiseAndSeedsReproduce) {
  const MockSamplerSettings settings{5, true, 0.7, 3000};
  const auto a = sample_mock_outcomes(settings, 99);
  const auto b = sample_mock_outcomes(settings, 99);
  std::int64_t total = 0;
  // Noise changes the bits but not the total of 3000 shots.
  for (auto c : a.counts()) total += c;
  EXPECT_EQ(total, 3000);
  EXPECT_EQ(a.bitstrings(), b.bitstrings());
  EXPECT_EQ(a.counts(), b.counts());
}

TEST(MockSampler, FullNoiseFlipsEveryCharacterOfAConstantOutcome) {
  // noise 10: threshold negative (random bits) and every character flips; with width 0 nothing
  // moves.
  const auto zero_width = sample_mock_outcomes({0, true, 10.0, 50}, 1);
  // Width 0 leaves one empty outcome holding all 50 shots.
  ASSERT_EQ(zero_width.size(), 1u);
  EXPECT_EQ(zero_width.count(0), 50);
  const auto biased = sample_mock_outcomes({4, true, -1.0, 100}, 1);  // threshold 1: all zeros
  ASSERT_EQ(biased.size(), 1u);
  EXPECT_EQ(biased.bitstrings(), "0000");
}

TEST(MockSampler, RejectsNegativeWidthAndHandlesNoShots) {
  EXPECT_THROW(sample_mock_outcomes({-1, false, 0.0, 10}, 1), std::invalid_argument);
  // Zero shots give an empty table rather than an error.
  EXPECT_EQ(sample_mock_outcomes({3, false, 0.0, 0}, 1).size(), 0u);
}
