#pragma once
// Rotation merging: runs of list-adjacent RX (or RY, or RZ) gates on the one target of the run's
// first gate become one rotation by the sum of their angles. A controlled rotation neither starts
// nor joins a run: it is another operation than the plain rotation of its kind.

#include <cstdint>
#include <vector>

#include "orvessa/passes/gate_table.hpp"

namespace orvessa::passes {

// Entry k of a plan covers gates [starts[k], stops[k]).
enum class RunState : std::uint8_t {
  kCopy = 0,        // one gate that starts no run, copied as it is
  kKeep = 1,        // a run whose float sum `sums[k]` exceeds the threshold: one rotation
  kDrop = 2,        // a run whose sum is at most the threshold: removed
  kCallerSums = 3,  // a run holding a value that is not a float: the caller sums the angles
};

inline constexpr double kRotationThreshold = 1e-10;

struct RotationMergePlan {
  std::vector<std::int64_t> starts;
  std::vector<std::int64_t> stops;
  std::vector<std::uint8_t> states;
  std::vector<double> sums;
};

// Sums add the angles in list order in binary64, an absent angle counting 0.
RotationMergePlan merge_rotation_runs(const GateTable& table);

}  // namespace orvessa::passes
