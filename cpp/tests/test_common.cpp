#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "orvessa/common/parallel.hpp"
#include "orvessa/common/qubit_checks.hpp"

namespace orvessa {
namespace {

// Threads for the duration of a test, so that the threaded paths run on any machine.
class ThreadCount {
 public:
  explicit ThreadCount(int n) {
#ifdef _OPENMP
    before_ = omp_get_max_threads();
    omp_set_num_threads(n);
#else
    (void)n;
#endif
  }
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
  for (const Index count : {Index{1}, Index{63}, Index{64}, Index{1000}, Index{1} << 16}) {
    for (const Index grain : {Index{1}, Index{8}, Index{64}}) {
      std::vector<std::atomic<int>> seen(count);
      std::atomic<int> calls{0};
      parallel_for(
          count, Index{1} << 20,
          [&](Index begin, Index end) {
            ++calls;
            EXPECT_EQ(begin % grain, 0u);
            EXPECT_TRUE(end == count || end % grain == 0);
            for (Index i = begin; i < end; ++i) ++seen[i];
          },
          grain);
      for (Index i = 0; i < count; ++i) ASSERT_EQ(seen[i].load(), 1) << count << " " << i;
#ifdef _OPENMP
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
  parallel_for(1000, kParallelAmplitudes - 1, [&](Index begin, Index end) {
    ++calls;
    EXPECT_EQ(begin, 0u);
    EXPECT_EQ(end, 1000u);
  });
  EXPECT_EQ(calls, 1);
  // Items of a large outer loop (each a big state) run one after another and split inside;
  // small items run side by side and their inner loops stay whole.
  std::atomic<int> inner_calls{0};
  parallel_for_each(64, 1024, [&](Index) {
    parallel_for(1000, Index{1} << 20, [&](Index, Index) { ++inner_calls; });
  });
  EXPECT_EQ(inner_calls.load(), 64);
#ifdef _OPENMP
  inner_calls = 0;
  parallel_for_each(2, Index{1} << 20, [&](Index) {
    parallel_for(1000, Index{1} << 20, [&](Index, Index) { ++inner_calls; });
  });
  EXPECT_EQ(inner_calls.load(), 8);
#endif
}

TEST(ParallelSum, SameBitsOnAnyThreadCount) {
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
  EXPECT_EQ(one, four);
  long double exact = 0.0L;
  for (double v : values) exact += v;
  EXPECT_NEAR(one, static_cast<double>(exact), 1e-9);
}

TEST(QubitChecks, RefuseOutOfRangeAndRepeatedQubits) {
  EXPECT_NO_THROW(check_qubit_list(std::vector<int>{2, 0, 1}, 3, "kept qubits"));
  EXPECT_THROW(check_qubit_list(std::vector<int>{3}, 3, "kept qubits"), std::invalid_argument);
  EXPECT_THROW(check_qubit_list(std::vector<int>{-1}, 3, "kept qubits"), std::invalid_argument);
  try {
    check_qubit_list(std::vector<int>{1, 1}, 3, "kept qubits");
    FAIL() << "a repeated qubit passed";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "kept qubits: qubit 1 is listed twice");
  }
}

}  // namespace
}  // namespace orvessa
