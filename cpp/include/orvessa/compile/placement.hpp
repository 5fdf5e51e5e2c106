#pragma once
// Initial placement of logical qubits on physical qubits.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "orvessa/compile/gate_table.hpp"

namespace orvessa::compile {

// The pair of logical qubits (lower first) that the most gates couple (see coupled_pair); among
// equal counts the pair that appears first. None when no gate couples two qubits.
std::optional<std::pair<Qubit, Qubit>> top_interaction(const GateTable& gates);

// Places every logical qubit 0 .. n_logical-1 that is not in `placed`, in increasing order, on the
// lowest physical qubit in [0, n_physical) that is neither in `used` nor given out before. Qubits
// left when the device runs out stay unplaced (they are not in the result).
std::vector<std::pair<Qubit, Qubit>> fill_placement(std::int64_t n_logical, std::int64_t n_physical,
                                                    std::span<const Qubit> placed,
                                                    std::span<const Qubit> used);

}  // namespace orvessa::compile
