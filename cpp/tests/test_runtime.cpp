/*
 * Tests z_expectations, which turns bitstring keys and their counts into one Z expectation per
 * qubit, divided by the total shots. The cases fix four things: the character-to-qubit order,
 * taking the width from the first key, clamping of overfull counts while NaN passes through, and
 * which bad inputs throw which exception.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "orvessa/runtime/counts_expectations.hpp"

namespace orvessa::runtime {
namespace {

using Keys = std::vector<std::string_view>;
using Values = std::vector<double>;

TEST(CountsExpectations, QubitZeroIsTheFirstCharacter) {
  const Keys keys{"01"};
  const Values counts{1000};
  // All shots read '0' on qubit 0 (+1) and '1' on qubit 1 (-1).
  EXPECT_EQ(z_expectations(keys, counts, 1000), (Values{1.0, -1.0}));
}

TEST(CountsExpectations, BalancedCountsGiveZero) {
  const Keys keys{"00", "11"};
  const Values counts{500, 500};
  EXPECT_EQ(z_expectations(keys, counts, 1000), (Values{0.0, 0.0}));
}

TEST(CountsExpectations, WidthComesFromTheFirstKeyAndShortKeysSkipQubits) {
  // Qubit 0: +3 -2 +5 (the empty key reaches nothing); qubit 1: -3 +5; "x" reads 1.
  const Keys keys{"01", "x", "00", "", "0111"};
  // The zero count for "0111" adds nothing; qubit 0 is (3 - 2 + 5) / 10 = 0.6, qubit 1 is (-3 + 5)
  // / 10 = 0.2.
  const Values counts{3, 2, 5, 7, 0};
  const Values z = z_expectations(keys, counts, 10);
  ASSERT_EQ(z.size(), 2u);
  EXPECT_DOUBLE_EQ(z[0], 0.6);
  EXPECT_DOUBLE_EQ(z[1], 0.2);
}

TEST(CountsExpectations, ClampsOverfullCountsButKeepsNaN) {
  const Keys keys{"01"};
  const Values overfull{3000};
  // 3000 counts over 1000 shots would give +3 and -3; the results are clamped to the range [-1,
  // 1].
  EXPECT_EQ(z_expectations(keys, overfull, 1000), (Values{1.0, -1.0}));
  const Values nan{std::numeric_limits<double>::quiet_NaN()};
  const Values z = z_expectations(keys, nan, 1000);
  EXPECT_TRUE(std::isnan(z[0]));
  EXPECT_TRUE(std::isnan(z[1]));
}

TEST(CountsExpectations, EmptyCountsAndRefusals) {
  // Empty input with zero shots yields an empty result instead of throwing.
  EXPECT_TRUE(z_expectations({}, {}, 0).empty());
  const Keys keys{"0"};
  const Values counts{1};
  // Zero shots with nonempty counts is a domain error; more counts than keys is an invalid
  // argument.
  EXPECT_THROW(z_expectations(keys, counts, 0), std::domain_error);
  const Values two{1, 2};
  EXPECT_THROW(z_expectations(keys, two, 10), std::invalid_argument);
}

}  // namespace
}  // namespace orvessa::runtime
