/*
 * Validates a list of qubit indices against a register of n_qubits and throws
 * std::invalid_argument, prefixed by `what`, at the first index out of range or listed twice.
 */
#include "orvessa/common/qubit_checks.hpp"

#include <stdexcept>
#include <string>
#include <vector>

namespace orvessa {

void check_qubit_list(std::span<const int> qubits, int n_qubits, std::string_view what) {
  // A negative n_qubits gives an empty table, and every index then fails the range test before the
  // table is read.
  std::vector<bool> seen(static_cast<std::size_t>(n_qubits > 0 ? n_qubits : 0), false);
  for (int q : qubits) {
    if (q < 0 || q >= n_qubits) {
      throw std::invalid_argument(std::string(what) + ": qubit " + std::to_string(q) +
                                  " is outside [0, " + std::to_string(n_qubits) + ")");
    }
    if (seen[static_cast<std::size_t>(q)]) {
      throw std::invalid_argument(std::string(what) + ": qubit " + std::to_string(q) +
                                  " is listed twice");
    }
    seen[static_cast<std::size_t>(q)] = true;
  }
}

}  // namespace orvessa
