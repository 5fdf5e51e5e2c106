#pragma once
// The passes' gate table as the bindings hold it: columns read in one sweep from a list of
// circuit-model `Gate` records, and what that sweep found out about them.

#include <cstdint>
#include <vector>

#include "orvessa/passes/gate_table.hpp"

namespace orvessa::bindings {

struct PackedTable {
  std::vector<std::int32_t> kinds;
  std::vector<std::int64_t> target_offsets{0}, targets, control_offsets{0}, controls;
  std::vector<double> angles;  // empty unless the angles were read
  std::vector<std::uint8_t> angle_states;
  // Every gate is a record of exactly the circuit model's class that meets its own checks (a
  // known kind, the target count it needs, exact lists of qubits, a parameter map or none) and
  // holds only real numbers as parameter values; the qubit range is left to `plain`.
  bool plain_shape = true;
  std::int64_t lowest_qubit = 0, highest_qubit = -1;

  passes::GateTable view() const {
    return {kinds, target_offsets, targets, control_offsets, controls, angles, angle_states};
  }
  // The view, checked to carry the angle columns.
  passes::GateTable with_angles() const {
    auto table = view();
    table.check(true);
    return table;
  }
  // Whether a circuit of `n_qubits` rebuilt from these gates needs none of `add_gate`'s checks.
  bool plain(std::int64_t n_qubits) const noexcept {
    return plain_shape && lowest_qubit >= 0 && highest_qubit < n_qubits;
  }
};

}  // namespace orvessa::bindings
