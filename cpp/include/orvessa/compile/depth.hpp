#pragma once
// Layer count of a gate list: every gate takes one layer after the latest gate on any of its
// targets (controls take no part).

#include <cstdint>

#include "orvessa/compile/gate_table.hpp"

namespace orvessa::compile {

// 0 for no gates. Throws std::out_of_range for a target outside [0, n_qubits) and
// std::invalid_argument for a gate without targets.
std::int64_t circuit_depth(const GateTable& gates, std::int64_t n_qubits);

}  // namespace orvessa::compile
