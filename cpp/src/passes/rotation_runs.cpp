/*
 * Splits the gate table into consecutive segments and records each segment's start, stop, state
 * and summed angle in four parallel arrays of the plan. A segment is either a single gate to copy
 * as is, or a run of uncontrolled gates of one rotation kind acting only on one qubit. For a run,
 * the float angles are added up so that the caller can keep one merged gate, drop the run, or do
 * the summing itself.
 */
#include "orvessa/passes/rotation_runs.hpp"

#include <cmath>

namespace orvessa::passes {

RotationMergePlan merge_rotation_runs(const GateTable& table) {
  RotationMergePlan plan;
  const std::size_t n = table.size();
  const auto starts_run = [&](std::size_t g) {
    return is_rotation(table.kind(g)) && !table.has_controls(g) && !table.targets_of(g).empty();
  };
  for (std::size_t i = 0; i < n;) {
    plan.starts.push_back(static_cast<std::int64_t>(i));
    if (!starts_run(i)) {
      plan.stops.push_back(static_cast<std::int64_t>(i + 1));
      plan.states.push_back(static_cast<std::uint8_t>(RunState::kCopy));
      plan.sums.push_back(0.0);
      ++i;
      continue;
    }
    const std::int32_t kind = table.kind(i);
    const std::int64_t qubit = table.targets_of(i)[0];
    std::size_t stop = i + 1;
    // The run grows while the next gate has the same kind, no controls and acts only on the first
    // gate's first target; a gate that breaks the pattern starts the next segment.
    while (stop < n && table.kind(stop) == kind && !table.has_controls(stop) &&
           table.only_target_is(stop, qubit)) {
      ++stop;
    }
    double sum = 0.0;
    bool floats_only = true;
    for (std::size_t g = i; g < stop; ++g) {
      const AngleState state = table.angle_state(g);
      if (state == AngleState::kFloat) {
        sum += table.angles[g];
      } else if (state != AngleState::kAbsent) {
        floats_only = false;
      }
    }
    // Any angle state other than float or absent leaves the summing to the caller, and absent
    // angles add nothing. With floats only, a run whose sum stays within the threshold, such as
    // +0.3 and -0.3, is dropped.
    RunState state = RunState::kCallerSums;
    if (floats_only) state = std::abs(sum) > kRotationThreshold ? RunState::kKeep : RunState::kDrop;
    plan.stops.push_back(static_cast<std::int64_t>(stop));
    plan.states.push_back(static_cast<std::uint8_t>(state));
    plan.sums.push_back(sum);
    i = stop;
  }
  return plan;
}

}  // namespace orvessa::passes
