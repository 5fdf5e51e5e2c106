/*
 * Computes circuit depth as the longest chain of gates sharing qubits: each gate sits one layer
 * above the highest layer among its target qubits, and controls are not counted.
 */
#include "orvessa/compile/depth.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvessa::compile {

std::int64_t circuit_depth(const GateTable& gates, std::int64_t n_qubits) {
  // An empty table returns 0 before n_qubits is checked.
  if (gates.size() == 0) return 0;
  if (n_qubits < 0)
    throw std::invalid_argument("circuit of " + std::to_string(n_qubits) + " qubits");
  std::vector<std::int64_t> layer(static_cast<std::size_t>(n_qubits), 0);
  for (std::size_t g = 0; g < gates.size(); ++g) {
    const auto targets = gates.targets(g);
    if (targets.empty()) {
      throw std::invalid_argument("gate " + std::to_string(g) + " has no target qubits");
    }
    std::int64_t latest = 0;
    for (const Qubit q : targets) {
      if (q < 0 || q >= n_qubits) {
        throw std::out_of_range("gate " + std::to_string(g) + " acts on qubit " +
                                std::to_string(q) + " of a circuit of " + std::to_string(n_qubits) +
                                " qubits");
      }
      latest = std::max(latest, layer[static_cast<std::size_t>(q)]);
    }
    // Example: gates on (0, 1), (1, 2), then (0) give layers 1, 2 and 2, so the depth is 2.
    for (const Qubit q : targets) layer[static_cast<std::size_t>(q)] = latest + 1;
  }
  // With gates present and n_qubits 0, the first target fails the range test, so the vector is
  // never empty here.
  return *std::max_element(layer.begin(), layer.end());
}

}  // namespace orvessa::compile
