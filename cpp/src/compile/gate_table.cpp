/*
 * Validates a gate list laid out in compressed form, where gate g's targets are
 * targets[target_offsets[g]] up to target_offsets[g + 1], and likewise for controls. It then reads
 * each gate's qubits as a coupled pair.
 */
#include "orvessa/compile/gate_table.hpp"

#include <stdexcept>
#include <string>

namespace orvessa::compile {
namespace {

// Offsets must start at 0, never decrease and end at the flat array's length, so every gate's
// slice lies inside it. For example, {0, 2, 3} over three qubits describes two gates.
void check_offsets(std::span<const std::int64_t> offsets, std::size_t n_qubits, const char* what) {
  if (offsets.empty() || offsets.front() != 0) {
    throw std::invalid_argument(std::string(what) + " offsets must start at 0");
  }
  for (std::size_t i = 1; i < offsets.size(); ++i) {
    if (offsets[i] < offsets[i - 1]) {
      throw std::invalid_argument(std::string(what) + " offsets decrease at entry " +
                                  std::to_string(i));
    }
  }
  if (static_cast<std::size_t>(offsets.back()) != n_qubits) {
    throw std::invalid_argument(std::string(what) + " offsets end at " +
                                std::to_string(offsets.back()) + ", not at the " +
                                std::to_string(n_qubits) + " qubits given");
  }
}

}  // namespace

GateTable::GateTable(std::span<const std::int64_t> target_offsets, std::span<const Qubit> targets,
                     std::span<const std::int64_t> control_offsets, std::span<const Qubit> controls)
    : target_offsets_(target_offsets),
      targets_(targets),
      control_offsets_(control_offsets),
      controls_(controls),
      size_(target_offsets.empty() ? 0 : target_offsets.size() - 1) {
  check_offsets(target_offsets, targets.size(), "target");
  check_offsets(control_offsets, controls.size(), "control");
  // Both offset arrays must describe the same number of gates; a gate without controls repeats its
  // control offset.
  if (control_offsets.size() != target_offsets.size()) {
    throw std::invalid_argument("target offsets describe " + std::to_string(size_) +
                                " gates, control offsets " +
                                std::to_string(control_offsets.size() - 1));
  }
}

// Two targets give those targets in order, whatever the controls; one target with exactly one
// control gives (control, target). Any other shape gives the default pair, marked not present.
CoupledPair coupled_pair(const GateTable& gates, std::size_t gate) noexcept {
  const auto targets = gates.targets(gate);
  if (targets.size() == 2) return {true, targets[0], targets[1]};
  const auto controls = gates.controls(gate);
  if (targets.size() == 1 && controls.size() == 1) return {true, controls[0], targets[0]};
  return {};
}

}  // namespace orvessa::compile
