/*
 * Tests the shared helpers. parallel_for and parallel_for_each must split work over OpenMP threads
 * in grain-aligned chunks, or keep it on one thread when small or nested. parallel_sum must give
 * identical bits at any thread count. check_qubit_list must refuse bad qubit lists. JsonText must
 * write reals, integers, strings and indented layout as Python's repr and json.dumps do.
 * ThreadCount fixes the thread count for one scope and restores it afterwards.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "orvessa/common/json_text.hpp"
#include "orvessa/common/parallel.hpp"
#include "orvessa/common/qubit_checks.hpp"

namespace orvessa {
namespace {

// Threads for the duration of a test, so that the threaded paths run on any machine.
class ThreadCount {
 public:
  // Saves the previous maximum before setting n; without OpenMP the count is ignored.
  explicit ThreadCount(int n) {
#ifdef _OPENMP
    before_ = omp_get_max_threads();
    omp_set_num_threads(n);
#else
    (void)n;
#endif
  }
  // Runs on scope exit, including when an ASSERT returns early, so one test's thread count never
  // leaks into the next.
  ~ThreadCount() {
#ifdef _OPENMP
    omp_set_num_threads(before_);
#endif
  }

 private:
  int before_ = 1;
};

TEST(ParallelFor, CoversEveryItemOnceInGrainAlignedRanges) {
  const ThreadCount threads(4);
  // Counts below, at and just above the largest grain, plus a large one of 2^16.
  for (const Index count : {Index{1}, Index{63}, Index{64}, Index{1000}, Index{1} << 16}) {
    for (const Index grain : {Index{1}, Index{8}, Index{64}}) {
      std::vector<std::atomic<int>> seen(count);
      std::atomic<int> calls{0};
      parallel_for(
          count, Index{1} << 20,
          [&](Index begin, Index end) {
            ++calls;
            // Each chunk starts on a multiple of grain and ends on one unless it is the last, so
            // no grain-sized group is split between threads.
            EXPECT_EQ(begin % grain, 0u);
            EXPECT_TRUE(end == count || end % grain == 0);
            // Atomics because chunks run on different threads; every index must be counted exactly
            // once.
            for (Index i = begin; i < end; ++i) ++seen[i];
          },
          grain);
      for (Index i = 0; i < count; ++i) ASSERT_EQ(seen[i].load(), 1) << count << " " << i;
#ifdef _OPENMP
      // With four threads and at least four grains of work, exactly four chunks run, one per
      // thread.
      if (count >= 4 * grain) {
        EXPECT_EQ(calls.load(), 4) << count;
      }
#endif
    }
  }
}

TEST(ParallelFor, SmallAndNestedLoopsStayOnTheirThread) {
  const ThreadCount threads(4);
  int calls = 0;
  // A threshold one below kParallelAmplitudes keeps the loop as a single call over [0, 1000) on
  // the calling thread.
  parallel_for(1000, kParallelAmplitudes - 1, [&](Index begin, Index end) {
    ++calls;
    EXPECT_EQ(begin, 0u);
    EXPECT_EQ(end, 1000u);
  });
  EXPECT_EQ(calls, 1);
  // Items of a large outer loop (each a big state) run one after another and split inside;
  // small items run side by side and their inner loops stay whole.
  std::atomic<int> inner_calls{0};
  // Sixty-four small items run side by side, so each inner loop stays one call: 64 calls in all.
  parallel_for_each(64, 1024, [&](Index) {
    parallel_for(1000, Index{1} << 20, [&](Index, Index) { ++inner_calls; });
  });
  EXPECT_EQ(inner_calls.load(), 64);
#ifdef _OPENMP
  inner_calls = 0;
  // Two large items run one after another and each inner loop splits four ways: 2 * 4 = 8 calls.
  parallel_for_each(2, Index{1} << 20, [&](Index) {
    parallel_for(1000, Index{1} << 20, [&](Index, Index) { ++inner_calls; });
  });
  EXPECT_EQ(inner_calls.load(), 8);
#endif
}

TEST(ParallelSum, SameBitsOnAnyThreadCount) {
  // An odd count and values of mixed sign and size, so any change in the order of additions would
  // show in the low bits.
  std::vector<double> values(100'003);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = std::sin(0.37 * i) * 1e3 + 1e-7 * i;
  const auto sum = [&] {
    return parallel_sum<double>(values.size(), Index{1} << 20, [&](Index begin, Index end) {
      double s = 0.0;
      for (Index i = begin; i < end; ++i) s += values[i];
      return s;
    });
  };
  double one = 0.0, four = 0.0;
  {
    const ThreadCount threads(1);
    one = sum();
  }
  {
    const ThreadCount threads(4);
    four = sum();
  }
  // Exact equality: the reduction order must not depend on the thread count.
  EXPECT_EQ(one, four);
  // A long double sum gives a more precise reference than the double result.
  long double exact = 0.0L;
  for (double v : values) exact += v;
  EXPECT_NEAR(one, static_cast<double>(exact), 1e-9);
}

TEST(QubitChecks, RefuseOutOfRangeAndRepeatedQubits) {
  // Order is free: {2, 0, 1} is a valid list for three qubits.
  EXPECT_NO_THROW(check_qubit_list(std::vector<int>{2, 0, 1}, 3, "kept qubits"));
  EXPECT_THROW(check_qubit_list(std::vector<int>{3}, 3, "kept qubits"), std::invalid_argument);
  EXPECT_THROW(check_qubit_list(std::vector<int>{-1}, 3, "kept qubits"), std::invalid_argument);
  try {
    check_qubit_list(std::vector<int>{1, 1}, 3, "kept qubits");
    FAIL() << "a repeated qubit passed";
  } catch (const std::invalid_argument& error) {
    // The message starts with the caller's label, then names the repeated qubit.
    EXPECT_STREQ(error.what(), "kept qubits: qubit 1 is listed twice");
  }
}

// Expected texts are those of Python's repr and json.dumps(..., indent=2).
TEST(JsonText, RealsAsPythonWritesThem) {
  const double inf = std::numeric_limits<double>::infinity();
  // Covers the switch to exponent form at 1e16 and below 1e-4, shortest round-trip digits, the
  // smallest subnormal, the largest double, and NaN and infinities spelled as Python writes them.
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {100.0, "100.0"},
      {-2.5, "-2.5"},
      {123456789.0, "123456789.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {1e22, "1e+22"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {1e-05, "1e-05"},
      {-1.25e-05, "-1.25e-05"},
      {2.5e-300, "2.5e-300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.30000000000000004, "0.30000000000000004"},
      {std::nan(""), "NaN"},
      {inf, "Infinity"},
      {-inf, "-Infinity"},
  };
  for (const auto& [value, expected] : cases) {
    JsonText json;
    json.real(value);
    EXPECT_EQ(json.text(), expected) << value;
  }
}

TEST(JsonText, IntegersAndLayout) {
  JsonText json;
  json.raw('[');
  json.line(2);
  json.integer(std::numeric_limits<std::int64_t>::min());
  json.raw(',');
  json.line(2);
  json.integer(0);
  json.line(1);
  json.raw(']');
  json.raw('{');
  json.member("\"a\"", 1, true);
  json.integer(7);
  json.member("\"b\"", 1, false);
  json.raw("null");
  // line(k) writes a newline and 2k spaces, so line(2) gives four spaces; member(key, k, first)
  // writes a comma unless first, then line(k) and the key with ": ".
  EXPECT_EQ(json.text(), "[\n    -9223372036854775808,\n    0\n  ]{\n  \"a\": 7,\n  \"b\": null");
  // truncate(1) keeps only the first character of the text.
  json.truncate(1);
  EXPECT_EQ(json.text(), "[");
}

TEST(JsonText, StringsEscapedToAscii) {
  const std::vector<std::uint8_t> latin = {'a',  '"',  '\\', '\n', '\t', '\b', '\f',
                                           '\r', 0x01, 0x7f, 0xe9, '/',  ' ',  '~'};
  // A lone surrogate 0xd800 is written as its own escape rather than refused.
  const std::vector<std::uint16_t> wide = {0x3c6, 'x', 0xd800, 0x2028};
  const std::vector<std::uint32_t> astral = {0x1f600, 'z', 0x10ffff};
  JsonText json;
  json.string(latin);
  json.string(wide);
  json.string(astral);
  // An empty span still writes a pair of quotes.
  json.string(std::span<const std::uint8_t>());
  EXPECT_EQ(json.text(),
            "\"a\\\"\\\\\\n\\t\\b\\f\\r\\u0001\\u007f\\u00e9/ ~\""
            "\"\\u03c6x\\ud800\\u2028\""
            "\"\\ud83d\\ude00z\\udbff\\udfff\""
            "\"\"");
}

}  // namespace
}  // namespace orvessa
