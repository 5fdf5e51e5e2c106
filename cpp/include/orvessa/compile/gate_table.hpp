#pragma once
// The gates of a circuit as compilation sees them: per gate its target qubits and its control
// qubits, both in compressed rows (gate i owns targets[target_offsets[i] .. target_offsets[i+1])).
// Qubit numbers are plain 64-bit integers: logical numbers come from the caller unchecked, and
// every stage reports a bad one itself.

#include <cstddef>
#include <cstdint>
#include <span>

namespace orvessa::compile {

using Qubit = std::int64_t;

class GateTable {
 public:
  // Throws std::invalid_argument when the offsets do not describe the same number of gates or do
  // not index their qubit arrays in ascending order.
  GateTable(std::span<const std::int64_t> target_offsets, std::span<const Qubit> targets,
            std::span<const std::int64_t> control_offsets, std::span<const Qubit> controls);

  std::size_t size() const noexcept { return size_; }
  std::span<const Qubit> targets(std::size_t gate) const noexcept {
    return row(target_offsets_, targets_, gate);
  }
  std::span<const Qubit> controls(std::size_t gate) const noexcept {
    return row(control_offsets_, controls_, gate);
  }

 private:
  static std::span<const Qubit> row(std::span<const std::int64_t> offsets,
                                    std::span<const Qubit> qubits, std::size_t gate) noexcept {
    const auto begin = static_cast<std::size_t>(offsets[gate]);
    const auto end = static_cast<std::size_t>(offsets[gate + 1]);
    return qubits.subspan(begin, end - begin);
  }

  std::span<const std::int64_t> target_offsets_;
  std::span<const Qubit> targets_;
  std::span<const std::int64_t> control_offsets_;
  std::span<const Qubit> controls_;
  std::size_t size_;
};

// The two qubits a gate couples, in routing order, when it couples exactly two: its two targets
// (first, second), or its one control and its one target (control first). Other gates couple none.
struct CoupledPair {
  bool present = false;
  Qubit first = 0;
  Qubit second = 0;
};
CoupledPair coupled_pair(const GateTable& gates, std::size_t gate) noexcept;

}  // namespace orvessa::compile
