/*
 * Validates and reads the column layout of a GateTable: each gate's targets and controls are
 * stored flat and split by offset arrays, with one kind code per gate and optional angle and
 * angle-state columns. check verifies the offsets, angle columns and codes, after which the
 * accessors slice the columns without bounds checks. is_rotation and needed_targets classify kind
 * codes.
 */
#include "orvessa/passes/gate_table.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace orvessa::passes {
namespace {

void check_offsets(std::span<const std::int64_t> offsets, std::size_t n_gates,
                   std::size_t n_entries, const char* what) {
  // Offsets hold one entry more than there are gates: gate g owns entries [offsets[g],
  // offsets[g+1]).
  if (offsets.size() != n_gates + 1) {
    throw std::invalid_argument(std::string(what) + " offsets hold " +
                                std::to_string(offsets.size()) + " entries for " +
                                std::to_string(n_gates) + " gates");
  }
  if (offsets.front() != 0 || offsets.back() != static_cast<std::int64_t>(n_entries)) {
    throw std::invalid_argument(std::string(what) + " offsets must run from 0 to " +
                                std::to_string(n_entries));
  }
  // Non-decreasing offsets keep every slice length non-negative.
  for (std::size_t g = 0; g < n_gates; ++g) {
    if (offsets[g + 1] < offsets[g]) {
      throw std::invalid_argument(std::string(what) + " offsets decrease at gate " +
                                  std::to_string(g));
    }
  }
}

}  // namespace

bool is_rotation(std::int32_t kind) noexcept {
  return kind == static_cast<std::int32_t>(GateKind::kRX) ||
         kind == static_cast<std::int32_t>(GateKind::kRY) ||
         kind == static_cast<std::int32_t>(GateKind::kRZ);
}

std::int32_t needed_targets(std::int32_t kind) noexcept {
  switch (static_cast<GateKind>(kind)) {
    case GateKind::kCNOT:
    case GateKind::kCZ:
    case GateKind::kSWAP:
    case GateKind::kMS:
      return 2;
    case GateKind::kCCX:
    case GateKind::kCSWAP:
      // CCX and CSWAP give 0, the listed two-qubit kinds 2, any other code in [0, kGateKindCount)
      // 1, and anything else -1.
      return 0;
    default:
      return kind >= 0 && kind < kGateKindCount ? 1 : -1;
  }
}

// g is not range-checked; it must be below size() of a table that passed check.
std::span<const std::int64_t> GateTable::targets_of(std::size_t g) const noexcept {
  const auto begin = static_cast<std::size_t>(target_offsets[g]);
  const auto end = static_cast<std::size_t>(target_offsets[g + 1]);
  return targets.subspan(begin, end - begin);
}

std::span<const std::int64_t> GateTable::controls_of(std::size_t g) const noexcept {
  const auto begin = static_cast<std::size_t>(control_offsets[g]);
  const auto end = static_cast<std::size_t>(control_offsets[g + 1]);
  return controls.subspan(begin, end - begin);
}

// True only for a gate with exactly one target, equal to qubit; controls are not looked at.
bool GateTable::only_target_is(std::size_t g, std::int64_t qubit) const noexcept {
  const auto own = targets_of(g);
  return own.size() == 1 && own[0] == qubit;
}

// A qubit listed as either target or control counts.
bool GateTable::touches(std::size_t g, std::int64_t qubit) const noexcept {
  const auto own = targets_of(g);
  if (std::find(own.begin(), own.end(), qubit) != own.end()) return true;
  const auto ctrl = controls_of(g);
  return std::find(ctrl.begin(), ctrl.end(), qubit) != ctrl.end();
}

void GateTable::check(bool needs_angles) const {
  const std::size_t n = size();
  check_offsets(target_offsets, n, targets.size(), "target");
  check_offsets(control_offsets, n, controls.size(), "control");
  // The angle columns are either both empty or both one entry per gate.
  if (angles.size() != angle_states.size() || (!angles.empty() && angles.size() != n)) {
    throw std::invalid_argument("angle columns hold " + std::to_string(angles.size()) + " and " +
                                std::to_string(angle_states.size()) + " entries for " +
                                std::to_string(n) + " gates");
  }
  // Passes that read angles call this with needs_angles so an empty angle column is rejected.
  if (needs_angles && angles.size() != n) {
    throw std::invalid_argument("this pass needs the angle columns of the gate table");
  }
  for (std::size_t g = 0; g < angle_states.size(); ++g) {
    // States above kNotNumber are rejected.
    if (angle_states[g] > static_cast<std::uint8_t>(AngleState::kNotNumber)) {
      throw std::invalid_argument("gate " + std::to_string(g) + " has an unknown angle state " +
                                  std::to_string(angle_states[g]));
    }
  }
  for (std::size_t g = 0; g < n; ++g) {
    // Codes below kUnknownKind or at or above kGateKindCount are rejected.
    if (kinds[g] < kUnknownKind || kinds[g] >= kGateKindCount) {
      throw std::invalid_argument("gate " + std::to_string(g) + " has an unknown kind code " +
                                  std::to_string(kinds[g]));
    }
  }
}

}  // namespace orvessa::passes
