#pragma once
// What routing asks of a device: whether two physical qubits are coupled, and a shortest path of
// couplings between them.

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvessa/compile/gate_table.hpp"

namespace orvessa::compile {

// No chain of couplings joins the two qubits.
class NoPathError : public std::invalid_argument {
 public:
  NoPathError(Qubit a, Qubit b)
      : std::invalid_argument("No path between qubits " + std::to_string(a) + " and " +
                              std::to_string(b)) {}
};

class Coupling {
 public:
  virtual ~Coupling() = default;
  virtual bool coupled(Qubit a, Qubit b) = 0;
  // Both ends included; {a} when a == b. Throws NoPathError (or the device's own error).
  virtual std::vector<Qubit> path(Qubit a, Qubit b) = 0;
};

// A device of qubits 0 .. n-1 given by its adjacency lists, in the order the caller's graph
// library lists neighbours, and by its set of coupled ordered pairs. Paths are those of a
// bidirectional breadth-first search that expands the smaller frontier first (the forward one on
// ties) and stops at the first node both searches have reached, so among equally short paths it
// picks the one NetworkX's unweighted shortest_path picks.
class CouplingGraph final : public Coupling {
 public:
  // `neighbor_offsets` has n + 1 entries; `pairs` holds (a, b) couples flattened. Throws
  // std::invalid_argument for a neighbour or pair member outside [0, n).
  CouplingGraph(std::int64_t n_qubits, std::span<const std::int64_t> neighbor_offsets,
                std::span<const Qubit> neighbors, std::span<const Qubit> pairs);

  std::int64_t n_qubits() const noexcept { return n_; }
  std::span<const Qubit> neighbors(Qubit q) const;

  bool coupled(Qubit a, Qubit b) override;
  std::vector<Qubit> path(Qubit a, Qubit b) override { return shortest_path(a, b); }

  bool is_coupled(Qubit a, Qubit b) const noexcept;
  // Throws std::out_of_range for a qubit outside [0, n), NoPathError when none joins them.
  std::vector<Qubit> shortest_path(Qubit a, Qubit b) const;

 private:
  void check_node(Qubit q) const;

  std::int64_t n_;
  std::vector<std::int64_t> offsets_;
  std::vector<Qubit> neighbors_;
  std::vector<std::uint64_t> pair_keys_;  // sorted a * n + b
};

}  // namespace orvessa::compile
