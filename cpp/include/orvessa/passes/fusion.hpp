#pragma once
// Gate fusion: the scan for adjacent inverse pairs, rotation runs and single-qubit runs, and the
// plan that applies chosen opportunities without changing what the circuit computes.
//
// Members of an opportunity are the gates in its range that act on one of its qubits, as a target
// or as a control; for the scan's opportunities these are exactly the gates the scan collected.
// A controlled gate neither starts nor joins a run (on the run's qubit it ends the run), and an
// inverse pair needs equal controls (none and [] alike, order aside).

#include <cstdint>
#include <span>
#include <vector>

#include "orvessa/passes/gate_table.hpp"

namespace orvessa::passes {

enum class FusionKind : std::uint8_t {
  kInversePair = 0,
  kRotationRun = 1,
  kSingleQubitRun = 2,
};

// Opportunities in circuit order, never overlapping; runs pass over gates on other qubits.
struct FusionScan {
  std::vector<std::uint8_t> kinds;
  std::vector<std::int64_t> starts;
  std::vector<std::int64_t> ends;    // inclusive
  std::vector<std::int64_t> qubits;  // the run's qubit (a pair's qubits are its first gate's)
  std::vector<std::int64_t> member_offsets;
  std::vector<std::int64_t> members;

  std::size_t size() const noexcept { return kinds.size(); }
};

// The scan from position 0: at each position the inverse-pair, rotation-run and single-qubit-run
// finders are tried in this order; a found opportunity is recorded and the scan goes on after its
// last member's position, else at the next position.
FusionScan find_fusion_opportunities(const GateTable& table);

// One finder at one position; an opportunity has at least two members.
struct FoundRun {
  bool found = false;
  std::int64_t qubit = -1;
  std::vector<std::int64_t> members;
};
FoundRun find_inverse_pair(const GateTable& table, std::size_t start);
FoundRun find_rotation_run(const GateTable& table, std::size_t start);
FoundRun find_single_qubit_run(const GateTable& table, std::size_t start);

// Opportunities to apply, in the caller's order.
struct FusionRequest {
  std::span<const std::int64_t> starts;
  std::span<const std::int64_t> ends;
  std::span<const std::int64_t> qubit_offsets;  // size() + 1 entries into `qubits`
  std::span<const std::int64_t> qubits;
  std::span<const std::uint8_t> cancel_inverse;  // description "Cancel inverse gates"

  std::size_t size() const noexcept { return starts.size(); }
  // Throws std::invalid_argument unless the columns agree.
  void check() const;
};

// How a replacement gate carries its number.
enum class ValueKind : std::uint8_t {
  kNone = 0,
  kAngle = 1,       // {"angle": values[k]}
  kPhi = 2,         // {"phi": values[k]}
  kZeroAngle = 3,   // {"angle": 0}, the integer sum of angles that are all absent
  kCallerSums = 4,  // {"angle": the caller's sum of the members' angles of `opportunities[k]`}
};

// The rewritten list in circuit order. Entry k copies gate `sources[k]` when `kinds[k]` is -1;
// otherwise it is a new gate of kind `kinds[k]` on the targets of gate `sources[k]`, the first
// member of opportunity `opportunities[k]`, standing where that member stood.
//
// Replacement of an opportunity's members:
//  1. all uncontrolled rotations of one kind on one and the same single target: that rotation by
//     the sum of the angles (the caller sums when a value is not a float);
//  2. described as "Cancel inverse gates" and truly an inverse pair: nothing;
//  3. otherwise the product of the members' matrices, when every member is an uncontrolled
//     one-target gate on the same qubit with a numeric value: identity up to phase gives nothing,
//     a library gate equal up to phase gives that gate; anything else leaves the members as they
//     are (the opportunity is not applied).
// Opportunities are taken largest start first (equal starts in the caller's order); one whose
// members overlap those of an opportunity already taken is not applied.
struct FusionPlan {
  std::vector<std::int64_t> sources;
  std::vector<std::int32_t> kinds;
  std::vector<double> values;
  std::vector<std::uint8_t> value_kinds;
  std::vector<std::int64_t> opportunities;   // -1 for copies
  std::vector<std::int64_t> member_offsets;  // request.size() + 1 entries into `members`
  std::vector<std::int64_t> members;
  std::vector<std::uint8_t> applied;  // per requested opportunity
};

FusionPlan plan_fusions(const GateTable& table, const FusionRequest& request);

// The scan's own opportunities, those whose kind bit is set in `kind_mask`, as a request.
struct OwnedRequest {
  std::vector<std::int64_t> starts, ends, qubit_offsets, qubits;
  std::vector<std::uint8_t> cancel_inverse;
  FusionRequest view() const noexcept {
    return {starts, ends, qubit_offsets, qubits, cancel_inverse};
  }
};
OwnedRequest request_from_scan(const GateTable& table, const FusionScan& scan,
                               std::uint8_t kind_mask);

}  // namespace orvessa::passes
