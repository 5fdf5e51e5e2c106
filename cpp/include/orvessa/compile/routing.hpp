#pragma once
// SWAP routing: rewrites a gate list onto physical qubits, inserting SWAPs along shortest paths so
// that every coupled pair (see coupled_pair) lands on coupled physical qubits. The first qubit of
// a pair walks toward the second; SWAPs stay in effect for every later gate. Gates that couple
// three or more qubits are mapped but not routed.

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvessa/compile/coupling.hpp"
#include "orvessa/compile/gate_table.hpp"

namespace orvessa::compile {

// A gate names a logical qubit that the mapping does not place.
class UnplacedQubitError : public std::out_of_range {
 public:
  explicit UnplacedQubitError(Qubit logical)
      : std::out_of_range("logical qubit " + std::to_string(logical) + " has no place"),
        logical_(logical) {}
  Qubit logical() const noexcept { return logical_; }

 private:
  Qubit logical_;
};

inline constexpr std::int64_t kInsertedSwap = -1;

struct Routing {
  // Per emitted gate: the index of the input gate it is derived from, or kInsertedSwap.
  std::vector<std::int64_t> sources;
  // The emitted gates' physical qubits, gate after gate: a derived gate has its input gate's
  // number of targets then of controls, in the input's order; an inserted SWAP has two.
  std::vector<Qubit> qubits;
  // Physical qubit of every mapping key after routing, in the order of the keys given.
  std::vector<Qubit> final_physical;
  std::int64_t swap_count = 0;
};

// `logical[i]` is placed on `physical[i]`; keys keep their order. When several keys share a
// physical qubit the last one is the one found there. Throws UnplacedQubitError for the first
// qubit looked up that has no place, and whatever `coupling` throws.
Routing route(const GateTable& gates, std::span<const Qubit> logical,
              std::span<const Qubit> physical, Coupling& coupling);

}  // namespace orvessa::compile
