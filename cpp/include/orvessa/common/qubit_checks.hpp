#pragma once
// Checks of caller-given qubit lists, so that no index reaches a loop unchecked.

#include <span>
#include <string_view>

namespace orvessa {

// Throws std::invalid_argument unless every qubit lies in [0, n_qubits) and none repeats.
void check_qubit_list(std::span<const int> qubits, int n_qubits, std::string_view what);

}  // namespace orvessa
